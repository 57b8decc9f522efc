#!/usr/bin/env bash
# The code's shape in a few figures, to set beside the same figures of an
# earlier commit (run it in a checkout of each):
#   functions over 60 and over 100 lines (definitions, by ctags' start and
#   end lines), files over 500 and over 1,000 lines, in src/; then the
#   longest functions and files.
#   scripts/shape.sh [FOLDER]   default src
# Needs universal-ctags (Debian: universal-ctags).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-src}
command -v ctags >/dev/null || { echo "ctags is missing (Debian: universal-ctags)" >&2; exit 2; }

# One line a function definition: length, file:line, scope::name.
functions=$(ctags -R --languages=C++ --kinds-C++=f --fields=+neZ --output-format=json -o - "$dir" |
  sed -n 's/.*"name": "\([^"]*\)", "path": "\([^"]*\)".*"line": \([0-9]*\).*"end": \([0-9]*\).*/\3 \4 \2 \1/p' |
  awk '{ print $2 - $1 + 1, $3 ":" $1, $4 }' | sort -rn)
files=$(git ls-files -- "$dir/*.cpp" "$dir/*.h" | xargs wc -l | grep -v ' total$' | sort -rn)

count() { awk -v n="$2" '$1 > n' <<<"$1" | wc -l; }
echo "functions over 60 lines:  $(count "$functions" 60)"
echo "functions over 100 lines: $(count "$functions" 100)"
echo "files over 500 lines:     $(count "$files" 500)"
echo "files over 1,000 lines:   $(count "$files" 1000)"
echo "-- functions over 100 lines"
awk '$1 > 100' <<<"$functions"
echo "-- files over 1,000 lines"
awk '$1 > 1000' <<<"$files"
