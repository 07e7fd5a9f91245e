#!/usr/bin/env bash
# Builds pdcnn (no tests) and classifies a synthetic recording with the
# trained network.
#   tools/run_demo.sh [--raw] [--class internal|corona|surface|floating] [--seed N]
# The trained parameters come from models/pdcnn-demo.tar.xz, unpacked into
# build/demo-trained (again whenever they are incomplete or the artifact is
# newer); the recording is made by pdcnn.signals as the class asked for
# (default corona), so the label to expect is known. The program writes GBK
# on both streams; this script shows them as UTF-8 unless --raw is given.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tools/common.sh"

usage="usage: tools/run_demo.sh [--raw] [--class internal|corona|surface|floating] [--seed N]
Builds build/pdcnn and classifies a synthetic recording with the shipped model.
  --class C   the class of the synthetic recording (default corona)
  --seed N    its seed (default 7)
  --raw       the program's GBK bytes unchanged (default: shown as UTF-8)"
raw=0 kind=corona seed=7
while [ $# -gt 0 ]; do
    case $1 in
        --raw) raw=1 ;;
        --class|--seed)
            [ $# -ge 2 ] || { echo "$1 needs a value" >&2; echo "$usage" >&2; exit 2; }
            if [ "$1" = --class ]; then kind=$2; else seed=$2; fi
            shift ;;
        -h|--help) echo "$usage"; exit 0 ;;
        *) not_an_option "$1" "$usage" --raw --class --seed --help ;;
    esac
    shift
done

case $kind in
    internal|corona|surface|floating|[0-3]) ;;
    *) echo "--class $kind: the demo needs a discharge class: internal, corona, surface, floating (or 0-3)" >&2
       exit 2 ;;
esac
[[ $seed =~ ^[0-9]+$ ]] || { echo "--seed $seed: a whole number is needed" >&2; exit 2; }

ensure_packages cmake ninja-build g++ python3 python3-numpy xz-utils
configure_and_build release -- pdcnn  # the folder and flags of tools/run_tests.sh; only the program

# The checksums are written last: parameter files that do not match them (an
# interrupted unpack, a truncated file) are unpacked anew.
demo="$ROOT/build/demo-trained"
model="$ROOT/models/pdcnn-demo.tar.xz"
if [ "$model" -nt "$demo/SHA256SUMS" ] || ! (cd "$demo" 2>/dev/null && sha256sum --check --status SHA256SUMS 2>/dev/null); then
    echo "Unpacking the trained parameters to $demo/dataset ..." >&2
    rm -rf "$demo" && mkdir -p "$demo"
    tar -xJf "$model" -C "$demo"
    (cd "$demo" && find dataset -maxdepth 1 -type f -print0 | sort -z | xargs -0 sha256sum >SHA256SUMS.tmp &&
        mv SHA256SUMS.tmp SHA256SUMS)
fi
mkdir -p "$demo/dataset/_data"
made_as=$(PYTHONPATH="$ROOT/python" /usr/bin/python3 -c '
import sys
from pdcnn import signals, write_values
kind = int(sys.argv[1]) if sys.argv[1].isdigit() else sys.argv[1]
cls = signals.class_index(kind)
if cls < 0:
    sys.exit("the demo needs a discharge class: " + ", ".join(signals.CLASSES))
write_values(sys.argv[3], signals.recording(cls, seed=int(sys.argv[2])))
print("%d (%s)" % (cls, signals.CLASSES[cls]))
' "$kind" "$seed" "$demo/dataset/_data/split_3.txt")
echo "Synthetic recording (pdcnn.signals, seed $seed) made as class $made_as; expect that label." >&2

cd "$demo"
if [ $raw = 1 ]; then
    exec "$ROOT/build/pdcnn"
fi
"$ROOT/build/pdcnn" 2>&1 | iconv -f GBK -t UTF-8
echo "The recording was made as class $made_as."
