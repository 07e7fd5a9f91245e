#!/usr/bin/env bash
# Release build, then pdcnn-batch's figures: text and .npy recordings per
# second and the peak memory of a 1,000-recording run, beside pdcnn run once
# per recording.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tools/common.sh"

ensure_packages cmake ninja-build g++ libpng-dev libcli11-dev python3-numpy time
configure_and_build bench
/usr/bin/python3 "$ROOT/bench/batch_bench.py" "$ROOT/build-bench" "$@"
