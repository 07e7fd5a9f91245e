#!/usr/bin/env bash
# Builds pdcnn and its tests and runs them all.
#   tools/run_tests.sh             optimised build in build/
#   tools/run_tests.sh --sanitize  address + undefined-behaviour sanitizers in build-asan/
#   tools/run_tests.sh --clang     optimised build with clang in build-clang/
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tools/common.sh"

ensure_packages cmake ninja-build g++ libgtest-dev libmpfr-dev python3 python3-numpy libpng-dev libcli11-dev parallel
# The Python package's tests (ctest runs pytest: python/tests).
ensure_packages python3-torch python3-matplotlib python3-pytest xz-utils

if [ "${1:-}" = "--sanitize" ]; then
    dir=build-asan
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPDCNN_SANITIZE=ON
elif [ "${1:-}" = "--clang" ]; then
    ensure_packages clang
    dir=build-clang
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++
else
    dir=build
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DPDCNN_BATCH=ON  # run_demo.sh turns them off here
fi
cd "$ROOT/$dir"
ctest --output-on-failure -j2
