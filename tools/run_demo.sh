#!/usr/bin/env bash
# Builds pdcnn, writes the demo dataset (once) and classifies it.
# The program writes GBK; this script shows it as UTF-8 unless --raw is given.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tools/common.sh"

ensure_packages cmake ninja-build g++ libgtest-dev
configure_and_build build -DCMAKE_BUILD_TYPE=Release

demo="$ROOT/build/demo"
if [ ! -f "$demo/dataset/_data/split_3.txt" ]; then
    echo "Writing the demo dataset to $demo ..." >&2
    "$ROOT/build/make_demo_dataset" "$demo"
fi

cd "$demo"
if [ "${1:-}" = "--raw" ]; then
    exec "$ROOT/build/pdcnn"
fi
"$ROOT/build/pdcnn" | iconv -f GBK -t UTF-8
