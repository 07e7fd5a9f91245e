#!/usr/bin/env bash
# Builds pdcnn and its tests and runs them all.
#   tools/run_tests.sh             optimised build in build/
#   tools/run_tests.sh --sanitize  address + undefined-behaviour sanitizers in build-asan/
#   tools/run_tests.sh --clang     optimised build with clang in build-clang/
#   tools/run_tests.sh --tsan      thread sanitizer with 8 workers in build-tsan/: the unit
#                                  tests and whole runs of both builds
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tools/common.sh"

# One install (one apt-get update): the build and its tests, what the Python
# package's tests need (ctest runs pytest: python/tests; the monitoring station's
# store, PostgreSQL server and browser for python/tests/monitor), and clang for --clang.
packages=(cmake ninja-build g++ libgtest-dev libmpfr-dev python3 python3-numpy libpng-dev libcli11-dev parallel
          python3-torch python3-matplotlib python3-pytest python3-pandas python3-h5py python3-scipy xz-utils
          pybind11-dev python3-pybind11 python3-dev python3-distributed
          python3-sqlalchemy python3-psycopg2 python3-watchdog python3-flask python3-selenium chromium
          chromium-driver postgresql python3-pil)
if [ "${1:-}" = "--clang" ]; then
    packages+=(clang)
fi
ensure_packages "${packages[@]}"

skip=
if [ "${1:-}" = "--sanitize" ]; then
    dir=build-asan
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPDCNN_SANITIZE=ON
elif [ "${1:-}" = "--clang" ]; then
    dir=build-clang
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++
elif [ "${1:-}" = "--tsan" ]; then
    dir=build-tsan
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPDCNN_TSAN=ON
    # More workers than cores, so that slices really overlap; any report fails the test.
    export PDCNN_WORKERS=8 TSAN_OPTIONS=halt_on_error=1
    # Left out: what has no threads to race (the numpy reference, the generator, runs with
    # threads refused), what repeats under 8 workers what every test now runs with, and the
    # tests of memory use and memory limits, which the sanitizer's own memory decides.
    # Also left out, to keep this run short: the comparisons with the numpy reference
    # (e2e_run_) and the messy twins (e2e_twins_messy), which pass under this build too.
    skip='e2e_run_|e2e_reference|e2e_generator|e2e_twins_messy|_0_threads|_8_workers_all_|fast_network_8_'
    skip+='|LoaderUnderPressure[.](ShortOfMemory|BadLines)'
else
    dir=build
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DPDCNN_BATCH=ON  # run_demo.sh turns them off here
fi
cd "$ROOT/$dir"
ctest --output-on-failure -j2 ${skip:+-E "$skip"}
