#!/usr/bin/env bash
# Fuzzing with libFuzzer, AddressSanitizer and UBSan in a build of its own.
#   scripts/fuzz.sh TARGET SECONDS [LIBFUZZER OPTIONS...]
#                                    runs one target (see tests/fuzz/CMakeLists.txt)
#   scripts/fuzz.sh seeds            rewrites the seed corpora (normal build)
#   scripts/fuzz.sh list             names the targets
# New inputs go to $FUZZ_WORK/<target>/ (default build-fuzz/work), never into
# the kept corpus; a crash leaves its reproducer in $FUZZ_WORK/<target>-found/.
# Runs with its own HOME and XDG folders. Build the targets one at a time:
# two runs that start together would build the same libraries at once
# (FUZZ_NO_BUILD=1 runs what is built).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
work=${FUZZ_WORK:-$build/work}
corpus=$root/tests/fuzz/corpus

targets() { sed -n 's/^  \([a-z]*\):.*/\1/p' "$root/tests/fuzz/CMakeLists.txt"; }

case "${1:-}" in
list)
  targets
  exit 0
  ;;
seeds)
  normal=${BUILD_DIR:-$root/build}
  cmake --build "$normal" --target fuzz_make_seeds
  "$root/tests/support/isolate.sh" "$normal/tests/fuzz/fuzz_make_seeds" "$corpus"
  exit 0
  ;;
"" | -h | --help)
  sed -n '2,10p' "$0"
  exit 2
  ;;
esac

target=$1
seconds=${2:?seconds}
shift 2
targets | grep -qx "$target" || { echo "unknown target $target" >&2; exit 2; }

# clang, and the runtime package that holds libFuzzer and the sanitizers.
if ! command -v clang++ >/dev/null || ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends clang libclang-rt-dev
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTANDREL_FUZZ=ON -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
fi
[ -n "${FUZZ_NO_BUILD:-}" ] || cmake --build "$build" --target "fuzz_$target"

mkdir -p "$work/$target" "$work/$target-found"
# The readers write and sync small files for every input: in memory where
# there is a tmpfs, the disk would bound the speed.
scratch=${FUZZ_TMP:-/dev/shm}
[ -d "$scratch" ] && [ -w "$scratch" ] || scratch=${TMPDIR:-/tmp}
home=$(mktemp -d "$scratch/tandrel-fuzz.XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/config" "$home/data" "$home/tmp"
cd "$work/$target"
# Leaks are found as any other fault; tests/fuzz/lsan.supp names the few that
# lie in the libraries, each with its reason. The toolkit is built without
# frame pointers, so the quick unwinder stops at its first frame: the targets
# that read JSON unwind fully (about four times slower), so that the
# suppressed parser frame is seen.
unwind=1
case "$target" in dropbox | dropboxrequests) unwind=0 ;; esac
HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data TMPDIR=$home/tmp \
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:fast_unwind_on_malloc=$unwind} \
  LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/fuzz/lsan.supp:print_suppressions=0} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
  -rss_limit_mb=2048 -malloc_limit_mb=256 -timeout=20 -artifact_prefix="$work/$target-found/" \
  "$@" "$work/$target" "$corpus/$target"
