#!/usr/bin/env bash
# Configures and builds into ./build (or $BUILD_DIR). CMAKE_ARGS adds
# configure options, split at blanks (for example "-DTANDREL_WERROR=ON");
# further arguments go to the build (for example --target tandrel_tests).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
read -r -a configure <<<"${CMAKE_ARGS:-}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${configure[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" "$@"
