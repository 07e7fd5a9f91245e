"""Held-out accuracy of an exported model, measured through the C++ program:
each synthetic recording is written as the program's signal file and
classified by running pdcnn on it, or, with --batch, written as .npy and
classified by pdcnn-batch (the same numbers, one model load for many
recordings); the Python model plays no part.

    /usr/bin/python3 -m pdcnn.evaluate --pdcnn build/pdcnn --model DIR [--count 400] [--seed 1]
    /usr/bin/python3 -m pdcnn.evaluate --batch build/pdcnn-batch --model DIR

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
    exe, model, parent, seed, index = job
    if "dir" not in _work:
        _work["dir"] = tempfile.mkdtemp(prefix="worker-", dir=parent)
        program.prepare(_work["dir"], model)
    x, _, cls = labelled_recording(seed, HELD_OUT_STREAM, index, make_image=False)
    r = program.run(exe, _work["dir"], x)
    return cls, (r.label if r.discharge else -1)


def _tally(results, count):
    """(accuracy, confusion) of (true class, printed label) pairs."""
    confusion = np.zeros((len(signals.CLASSES), len(signals.CLASSES) + 1), np.int64)
    for cls, label in results:
        confusion[cls, label] += 1  # -1: the last column
    right = sum(1 for cls, label in results if cls == label)
    return right / count, confusion


def evaluate(exe, model, count, seed, jobs=2):
    """(accuracy, confusion [true class][printed label, -1 = no discharge])."""
    with tempfile.TemporaryDirectory(prefix="pdcnn-eval-") as parent:
        work = [(exe, model, parent, seed, i) for i in range(count)]
        with Pool(jobs) as pool:
            done = pool.map(_classify, work, chunksize=4)
    return _tally(done, count)


def evaluate_batch(exe, model, count, seed, chunk=50, log=print):
    """evaluate's result, through pdcnn-batch, `chunk` recordings at a time."""
    import subprocess
    from .results import read_table
    done = []
    with tempfile.TemporaryDirectory(prefix="pdcnn-eval-") as work:
        for first in range(0, count, chunk):
            folder = os.path.join(work, "r%d" % first)
            os.makedirs(folder)
            truth = {}
            for i in range(first, min(first + chunk, count)):
                x, _, cls = labelled_recording(seed, HELD_OUT_STREAM, i, make_image=False)
                np.save(os.path.join(folder, "r%04d.npy" % i), x)
                truth["r%04d.npy" % i] = cls
            table = os.path.join(work, "table.csv")
            r = subprocess.run([exe, "--model", model, "--output", table, folder],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if r.returncode not in (0, 1):
                raise RuntimeError("pdcnn-batch exited with %d: %s" % (r.returncode, r.stderr.decode()[-2000:]))
            for row in read_table(table):
                done.append((truth[os.path.basename(row["path"])], row["label"] if row["discharge"] else -1))
            for name in truth:
                os.remove(os.path.join(folder, name))
            right = sum(1 for cls, label in done if cls == label)
            log("%d of %d classified, %d right" % (min(first + chunk, count), count, right))
    return _tally(done, count)


def main(argv):
    ap = argparse.ArgumentParser(prog="python3 -m pdcnn.evaluate", description=__doc__.split("\n")[0])
    how = ap.add_mutually_exclusive_group(required=True)
    how.add_argument("--pdcnn", help="the program, e.g. build/pdcnn, run once per recording")
    how.add_argument("--batch", help="the batch program, e.g. build/pdcnn-batch")
    ap.add_argument("--model", required=True, help="folder of the ten parameter files")
    ap.add_argument("--count", type=int, default=400)
    ap.add_argument("--seed", type=int, default=1, help="the training seed (held-out stream)")
    ap.add_argument("--jobs", type=int, default=2)
    a = ap.parse_args(argv)
    start = time.time()
    if a.batch:
        acc, confusion = evaluate_batch(os.path.abspath(a.batch), os.path.abspath(a.model), a.count, a.seed,
                                        log=lambda s: print(s, flush=True))
    else:
        acc, confusion = evaluate(os.path.abspath(a.pdcnn), os.path.abspath(a.model), a.count, a.seed, a.jobs)
    print("true class -> printed label (%s; last column: no discharge)" % ", ".join(signals.CLASSES))
    for cls, row in enumerate(confusion):
        print("  %d %-9s %s" % (cls, signals.CLASSES[cls], " ".join("%4d" % v for v in row)))
    print("held-out accuracy through %s: %.2f %% of %d recordings (%.0f s)"
          % (a.batch or a.pdcnn, 100 * acc, a.count, time.time() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
