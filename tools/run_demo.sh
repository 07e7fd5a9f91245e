#!/usr/bin/env bash
# Builds pdcnn and the demo generator (no tests), writes the demo dataset
# (again whenever it is incomplete) and classifies it. The program writes
# GBK on both streams; this script shows them as UTF-8 unless --raw is given.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tools/common.sh"

ensure_packages cmake ninja-build g++
configure_and_build build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPDCNN_BATCH=OFF -- pdcnn make_demo_dataset

# The checksums are written last: a dataset whose files do not match them
# (an interrupted write, a truncated file) is written anew.
demo="$ROOT/build/demo"
if ! (cd "$demo" 2>/dev/null && sha256sum --check --status SHA256SUMS 2>/dev/null); then
    echo "Writing the demo dataset to $demo ..." >&2
    rm -rf "$demo"
    "$ROOT/build/make_demo_dataset" "$demo" >&2
    (cd "$demo" && find dataset -type f -print0 | sort -z | xargs -0 sha256sum >SHA256SUMS.tmp &&
        mv SHA256SUMS.tmp SHA256SUMS)
fi

cd "$demo"
if [ "${1:-}" = "--raw" ]; then
    exec "$ROOT/build/pdcnn"
fi
"$ROOT/build/pdcnn" 2>&1 | iconv -f GBK -t UTF-8
