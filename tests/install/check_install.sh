#!/usr/bin/env bash
# Installs the build tree given as the argument into a scratch prefix, as a
# packager or `sudo cmake --install build` would, and checks what a desktop
# needs to list the program in its menu: a menu entry that desktop-file-validate
# accepts, whose command is the installed program and whose icon is in the
# icon theme, and an installed program that runs from there (it answers
# --version without a display).
set -euo pipefail
build=${1:?build folder}
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null
entry=$prefix/share/applications/tandrel.desktop
[ -f "$entry" ] || fail "no menu entry at $entry"
desktop-file-validate "$entry" || fail "desktop-file-validate refuses $entry"

command=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
[ -n "$command" ] || fail "the entry names no command"
[ -x "$prefix/bin/$command" ] || fail "the entry's command $command is not installed in bin/"

icon=$(sed -n 's/^Icon=//p' "$entry")
for file in scalable/apps/$icon.svg 64x64/apps/$icon.png 128x128/apps/$icon.png; do
  [ -s "$prefix/share/icons/hicolor/$file" ] || fail "icon $file is not installed"
done

version=$(sed -n 's/^project(Tandrel VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
answer=$("$prefix/bin/$command" --version) || fail "the installed program does not run"
[[ $answer == *"$version"* ]] || fail "the installed program answers '$answer', not version $version"
echo "installed and valid: $prefix"
