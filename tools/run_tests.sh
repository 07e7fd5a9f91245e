#!/usr/bin/env bash
# Builds pdcnn and its tests and runs them all, each stage with its CMake
# preset (CMakePresets.json: the flags, the build folder, which tests run).
#   tools/run_tests.sh             optimised build in build/
#   tools/run_tests.sh --sanitize  address + undefined-behaviour sanitizers in build-asan/
#   tools/run_tests.sh --clang     optimised build with clang in build-clang/
#   tools/run_tests.sh --tsan      thread sanitizer with 8 workers in build-tsan/: the unit
#                                  tests and whole runs of both builds
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

. "$ROOT/tools/common.sh"

usage="usage: tools/run_tests.sh [--sanitize | --clang | --tsan]
Builds pdcnn and its tests and runs them all (default: the optimised build in build/).
  --sanitize  address + undefined-behaviour sanitizers, in build-asan/
  --clang     the optimised build with clang, in build-clang/
  --tsan      thread sanitizer with 8 workers, in build-tsan/"
# The thread-sanitizer stage (preset tsan) leaves out, by label: what has no
# threads to race (the numpy reference, the generator, runs with threads
# refused), what repeats under 8 workers what every test there runs with, and
# the tests of memory use and memory limits, which the sanitizer's own memory
# decides; also, to keep the run short, the comparisons with the numpy
# reference and the awkward-text twins, which pass under that build too.
case $# in
    0) preset=release ;;
    1) case $1 in
           --sanitize) preset=asan ;;
           --clang) preset=clang ;;
           --tsan) preset=tsan ;;
           -h|--help) echo "$usage"; exit 0 ;;
           *) not_an_option "$1" "$usage" --sanitize --clang --tsan --help ;;
       esac ;;
    *) echo "one option at most" >&2; echo "$usage" >&2; exit 2 ;;
esac

# One install (one apt-get update): the build and its tests, what the Python
# package's tests need (ctest runs pytest: python/tests; the monitoring station's
# store, PostgreSQL server and browser for python/tests/monitor), and clang for --clang.
packages=(cmake ninja-build g++ libgtest-dev libmpfr-dev python3 python3-numpy libpng-dev libcli11-dev parallel
          python3-torch python3-matplotlib python3-pytest python3-pandas python3-h5py python3-scipy xz-utils
          pybind11-dev python3-pybind11 python3-dev python3-distributed
          python3-sqlalchemy python3-psycopg2 python3-watchdog python3-flask python3-waitress python3-argon2
          python3-selenium chromium chromium-driver postgresql python3-pil  # python3-pil: the monitor tests compare pictures
          python3-paho-mqtt mosquitto python3-prometheus-client  # the station's MQTT and metrics tests
          libxxhash-dev libssl-dev  # the content hash (XXH3-128; sha256 for old rows) of pdcnn-batch and the extension
          xxhash  # xxh128sum: the content hash tests' reference
          help2man  # the Debian package's manual pages
          mypy  # mypy: python_mypy checks the package's type hints
          mkdocs mkdocs-material  # docs_mkdocs builds the manual
          python3-venv)  # the build test installs the package with pip into fresh venvs
if [ "$preset" = clang ]; then
    packages+=(clang)
fi
ensure_packages "${packages[@]}"

configure_and_build "$preset"
cd "$ROOT"
ctest --preset "$preset"
