#!/usr/bin/python3
"""pdcnn.Classifier.classify_many beside pdcnn-batch on the same recordings.

    bench/classify_many_bench.py --model DIR --batch BUILD/pdcnn-batch [--recordings 1000] [--threads N]

Makes 20 synthetic recordings (pdcnn.signals: the four discharge classes and
noise), cycles through them to --recordings in memory and as float32 .npy
links (the files stay in the page cache, so pdcnn-batch's figure is parse
and inference, not disk), then prints recordings per second: classify_many
on the in-memory list, and pdcnn-batch on the files, its one model load
excluded (a run with one recording is timed and subtracted). Both must give
the same rows. Quote the machine load printed with the figures.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import pdcnn  # noqa: E402
from pdcnn.results import read_table  # noqa: E402

KINDS = ["internal", "corona", "surface", "floating", "noise"]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--model", required=True, help="folder of the ten parameter files")
    ap.add_argument("--batch", required=True, help="the pdcnn-batch program")
    ap.add_argument("--recordings", type=int, default=1000)
    ap.add_argument("--threads", type=int, default=None, help="classify_many's threads (default: every CPU)")
    args = ap.parse_args()

    distinct = [pdcnn.signals.recording(KINDS[i % len(KINDS)], seed=100 + i) for i in range(20)]
    signals = [distinct[i % len(distinct)] for i in range(args.recordings)]
    clf = pdcnn.Classifier(args.model, threads=args.threads)

    with tempfile.TemporaryDirectory() as tmp:
        for i, s in enumerate(distinct):
            np.save(os.path.join(tmp, "d%02d.npy" % i), s)
        paths = []
        for i in range(args.recordings):
            link = os.path.join(tmp, "r%05d.npy" % i)
            os.symlink(os.path.join(tmp, "d%02d.npy" % (i % len(distinct))), link)
            paths.append(link)

        clf.classify_many(signals[:20])  # warm up
        start = time.perf_counter()
        frame = clf.classify_many(signals, paths=paths)
        many = time.perf_counter() - start

        def run_batch(files):
            out = os.path.join(tmp, "table.csv")
            start = time.perf_counter()
            subprocess.run([args.batch, "--model", args.model, "--output", out] + files, check=True)
            return time.perf_counter() - start, read_table(out)

        load, _ = run_batch(paths[:1])
        whole, rows = run_batch(paths)

    for row, (_, mine) in zip(rows, frame.iterrows()):  # the same rows, float32 for float32
        for k in ("max", "mean", "std", "confidence", "score0", "score3"):
            b = np.float32(np.nan if row[k] is None else row[k])
            assert np.float32(mine[k]).tobytes() == b.tobytes(), (row["path"], k, row[k], mine[k])
        assert (row["label"] is None and mine["label"] is pd.NA) or row["label"] == mine["label"], row["path"]
    print("load average: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    print("%d recordings, %d CPUs" % (args.recordings, os.cpu_count()))
    print("classify_many (in memory, %d threads): %7.1f recordings/s" % (clf.threads, args.recordings / many))
    print("pdcnn-batch (.npy, model load excluded): %7.1f recordings/s" % (args.recordings / max(whole - load, 1e-9)))


if __name__ == "__main__":
    main()
