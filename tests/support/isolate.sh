#!/bin/sh
# Runs one test with its own HOME, XDG folders and temporary folder, never the
# user's real ones, on the offscreen platform.
d=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-test.XXXXXX") || exit 1
mkdir -p "$d/home" "$d/data" "$d/config" "$d/cache" "$d/run" "$d/tmp"
chmod 700 "$d/run"
export HOME="$d/home" XDG_DATA_HOME="$d/data" XDG_CONFIG_HOME="$d/config" \
  XDG_CACHE_HOME="$d/cache" XDG_RUNTIME_DIR="$d/run" TMPDIR="$d/tmp" \
  QT_QPA_PLATFORM=offscreen
"$@"
rc=$?
rm -rf "$d"
exit $rc
