#!/usr/bin/env bash
# Installs what is missing, builds and runs the test suite.
#   BUILD_DIR     the build folder (default ./build)
#   CMAKE_ARGS    configure options, as for build.sh (for example
#                 "-DTANDREL_WERROR=ON -DTANDREL_SANITIZE=ON")
#   BUILD_TARGETS what to build, blank-separated (default everything; for
#                 example tandrel_tests, the test executables alone)
# Further arguments go to ctest (for example -L 'core|engine').
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
targets=()
for t in ${BUILD_TARGETS:-}; do
  targets+=(--target "$t")
done
"$root/scripts/build.sh" "${targets[@]}"
cd "${BUILD_DIR:-$root/build}"
ctest --output-on-failure -j"$(nproc)" --timeout 900 "$@"
