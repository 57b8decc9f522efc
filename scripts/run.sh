#!/usr/bin/env bash
# Installs what is missing, builds the application (only what it needs, not
# the tests) and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" --target tandrel
exec "${BUILD_DIR:-$root/build}/src/tandrel" "$@"
