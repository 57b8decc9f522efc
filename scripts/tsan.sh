#!/usr/bin/env bash
# The vault library's concurrency tests on a build with ThreadSanitizer: its
# item locks, the walks and deletes of many threads, several opens of one
# file, calls that run while the vault closes, two vault objects written by
# threads at once. Any report fails the run.
#   BUILD_DIR  the build folder (default ./build-tsan)
#   JOBS       parallel compiles and tests (default: the number of cores)
# Further arguments go to ctest (for example -R tst_vaultthreads).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-tsan}
jobs=${JOBS:-$(nproc)}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTANDREL_WERROR=ON \
  -DTANDREL_LINE_TABLES=ON -DTANDREL_GUI_TESTS=OFF -DTANDREL_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
tests=(tst_vaultthreads tst_vaultitems tst_vaultapi tst_vaultwrites)
targets=()
for t in "${tests[@]}"; do
  targets+=(--target "vault_$t")
done
cmake --build "$build" -j"$jobs" "${targets[@]}"
cd "$build"
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$root/tests/support/tsan.supp ${TSAN_OPTIONS:-}" \
  ctest --output-on-failure -j"$jobs" --timeout 900 -R "^vault/($(IFS='|'; echo "${tests[*]}"))\$" "$@"
