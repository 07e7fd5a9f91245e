#!/usr/bin/env bash
# Release build, demo dataset if missing, then the timing table:
# pdcnn against its plain-loop build, whole runs and per stage.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tools/common.sh"

ensure_packages cmake ninja-build g++ libbenchmark-dev python3 time
configure_and_build bench
python3 "$ROOT/bench/run_bench.py" "$ROOT/build-bench" "$@"
