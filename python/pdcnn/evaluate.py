"""Held-out accuracy of an exported model, measured through the C++ program:
each synthetic recording is written as the program's signal file and
classified by running pdcnn on it; the Python model plays no part.

    /usr/bin/python3 -m pdcnn.evaluate --pdcnn build/pdcnn --model DIR [--count 400] [--seed 1]

The recordings come from the held-out seed stream of pdcnn.train, which no
training recording shares.
"""

import argparse
import os
import sys
import tempfile
import time
from multiprocessing import Pool

import numpy as np

from . import program, signals
from .train import HELD_OUT_STREAM, labelled_recording

_work = {}


def _classify(job):
    exe, model, seed, index = job
    if "dir" not in _work:
        _work["dir"] = tempfile.mkdtemp(prefix="pdcnn-eval-")
        program.prepare(_work["dir"], model)
    x, _, cls = labelled_recording(seed, HELD_OUT_STREAM, index)
    r = program.run(exe, _work["dir"], x)
    return cls, (r.label if r.discharge else -1), r.confidence


def evaluate(exe, model, count, seed, jobs=2, log=print):
    """(accuracy, confusion [true class][printed label, -1 = no discharge])."""
    work = [(exe, model, seed, i) for i in range(count)]
    with Pool(jobs) as pool:
        done = pool.map(_classify, work, chunksize=4)
    confusion = np.zeros((len(signals.CLASSES), len(signals.CLASSES) + 1), np.int64)
    for cls, label, _ in done:
        confusion[cls, label] += 1  # -1: the last column
    right = sum(1 for cls, label, _ in done if cls == label)
    return right / count, confusion


def main(argv):
    ap = argparse.ArgumentParser(prog="python3 -m pdcnn.evaluate", description=__doc__.split("\n")[0])
    ap.add_argument("--pdcnn", required=True, help="the program, e.g. build/pdcnn")
    ap.add_argument("--model", required=True, help="folder of the ten parameter files")
    ap.add_argument("--count", type=int, default=400)
    ap.add_argument("--seed", type=int, default=1, help="the training seed (held-out stream)")
    ap.add_argument("--jobs", type=int, default=2)
    a = ap.parse_args(argv)
    start = time.time()
    acc, confusion = evaluate(os.path.abspath(a.pdcnn), os.path.abspath(a.model), a.count, a.seed, a.jobs)
    print("true class -> printed label (%s; last column: no discharge)" % ", ".join(signals.CLASSES))
    for cls, row in enumerate(confusion):
        print("  %d %-9s %s" % (cls, signals.CLASSES[cls], " ".join("%4d" % v for v in row)))
    print("held-out accuracy through %s: %.2f %% of %d recordings (%.0f s)"
          % (a.pdcnn, 100 * acc, a.count, time.time() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
