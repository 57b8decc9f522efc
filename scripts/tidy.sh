#!/usr/bin/env bash
# clang-tidy with the checks of .clang-tidy over the project's own sources
# (src/, vault/, bench/ and tests/), with the compile commands of a build
# ($BUILD_DIR, default ./build, built once for its generated headers):
#   scripts/tidy.sh               every source
#   scripts/tidy.sh --since REV   the sources changed since REV (for example
#                                 HEAD~3 or a merge base), and for each
#                                 changed header the source of its name, or
#                                 else one that includes it, since a header's
#                                 findings show in the units that include it
#   scripts/tidy.sh FILE...       those sources
# Any finding fails the run. $TIDY_JOBS parallel runs (default: the number of
# cores). The whole tree takes some 35 minutes of one core (7 to 8.5 s a
# source, most of it parsing the toolkit's headers), too long for CI, which
# runs --since the change's base: a few files, a minute or less.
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
  base=${2:?revision}
  declare -A seen=()
  add() {
    [ -n "${seen[$1]:-}" ] && return
    seen[$1]=1
    patterns+=("^$(escape "$root/$1")\$")
  }
  cd "$root"
  while IFS= read -r f; do
    case "$f" in
    *.cpp | *.c) add "$f" ;;
    *.h)
      if [ -f "${f%.h}.cpp" ]; then
        add "${f%.h}.cpp"
      else
        # The include as the sources write it: from src/, or from the root.
        name=${f#src/}
        user=$(git grep -l -F -e "#include \"$name\"" -e "#include \"$f\"" -- \
          'src/*.cpp' 'vault/*.cpp' 'bench/*.cpp' 'tests/*.cpp' | head -n1 || true)
        [ -z "$user" ] || add "$user"
      fi
      ;;
    esac
  done < <(git diff --name-only --diff-filter=d "$base" -- 'src/*.cpp' 'vault/*.cpp' 'bench/*.cpp' \
    'tests/*.cpp' 'tests/*.c' 'src/*.h' 'vault/*.h' 'bench/*.h' 'tests/*.h')
  [ ${#patterns[@]} -gt 0 ] || { echo "no source changed since $base"; exit 0; }
  echo "clang-tidy over ${#patterns[@]} sources changed since $(git rev-parse --short "$base")"
  ;;
*)
  for f in "$@"; do
    patterns+=("^$(escape "$(realpath "$f")")\$")
  done
  ;;
esac
run-clang-tidy -quiet -p "$build" -j "${TIDY_JOBS:-$(nproc)}" "${patterns[@]}"
