#!/usr/bin/python3
"""The roofline table: each stage and the whole mix against this machine's floor.

    bench/roofline.py [--build build] [--model DIR]

Makes the bench mix -- 20 synthetic recordings (pdcnn.signals): four each of
the four discharge classes and four of noise -- as float32 .npy files in a
temporary folder, unpacks the shipped model (models/pdcnn-demo.tar.xz) unless
--model names a folder of the ten parameter files, prints the commit and the
machine's load, and runs BUILD/bench_roofline on them (see bench/roofline.cpp
for what it measures). Run it nice'd on a shared machine; the ratios are the
figures to quote, with the load printed beside them.
"""

import argparse
import os
import subprocess
import sys
import tarfile
import tempfile

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "python"))
import pdcnn.signals  # noqa: E402

KINDS = ["internal", "corona", "surface", "floating", "noise"]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder holding bench_roofline")
    ap.add_argument("--model", help="folder of the ten parameter files (default: the shipped model)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        model = args.model
        if model is None:
            with tarfile.open(os.path.join(ROOT, "models", "pdcnn-demo.tar.xz")) as tar:
                tar.extractall(tmp)
            model = os.path.join(tmp, "dataset")
        paths = []
        for i in range(20):
            path = os.path.join(tmp, "r%02d.npy" % i)
            np.save(path, pdcnn.signals.recording(KINDS[i % len(KINDS)], seed=100 + i))
            paths.append(path)
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True).stdout.strip()
        print("commit %s; load: %s" % (commit, subprocess.run(["uptime"], capture_output=True,
                                                              text=True).stdout.strip()))
        sys.stdout.flush()
        subprocess.run([os.path.join(args.build, "bench_roofline"), model] + paths, check=True)
        print("load after: %s" % subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
