#!/usr/bin/env bash
# clang-tidy with the checks of .clang-tidy over the project's own sources
# (src/, vault/, bench/ and tests/), with the compile commands of a build
# ($BUILD_DIR, default ./build, built once for its generated headers):
#   scripts/tidy.sh               every source
#   scripts/tidy.sh --since REV   the .cpp files changed since REV, for
#                                 example HEAD~3
#   scripts/tidy.sh FILE...       those sources
# Any finding fails the run. CI does not run it: the whole tree takes some
# 35 minutes of one core (7 to 8.5 s a source, most of it parsing the
# toolkit's headers), which on CI's two cores would take it past its 40.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
[ -f "$build/compile_commands.json" ] || { echo "build first: $build/compile_commands.json is missing" >&2; exit 2; }
command -v run-clang-tidy >/dev/null || { echo "run-clang-tidy is missing (Debian: clang-tidy)" >&2; exit 2; }

# run-clang-tidy picks the compile commands' files by regular expression.
escape() { printf '%s' "$1" | sed 's/[][\.*^$+?(){}|]/\\&/g'; }
patterns=()
case "${1:-}" in
"") patterns=("^$(escape "$root")/(src|vault|bench|tests)/") ;;
--since)
  while IFS= read -r f; do
    patterns+=("^$(escape "$root/$f")\$")
  done < <(cd "$root" && git diff --name-only --diff-filter=d "${2:?revision}" -- \
    'src/*.cpp' 'vault/*.cpp' 'bench/*.cpp' 'tests/*.cpp')
  [ ${#patterns[@]} -gt 0 ] || { echo "no source changed since $2"; exit 0; }
  ;;
*)
  for f in "$@"; do
    patterns+=("^$(escape "$(realpath "$f")")\$")
  done
  ;;
esac
run-clang-tidy -quiet -p "$build" -j "$(nproc)" "${patterns[@]}"
