"""Held-out accuracy of an exported model, measured through the C++ program,
per condition: each synthetic recording is written as the program's signal
file and classified by running pdcnn on it, or, with --batch, written as
.npy and classified by pdcnn-batch (the same numbers, one model load for
many recordings), or, with neither, classified in this process by the
extension pdcnn._core (the same numbers again, no files written); the
Python model plays no part in the labels.

    /usr/bin/python3 -m pdcnn.evaluate --batch build/pdcnn-batch --model DIR [--count 400] [--conditions all]
    /usr/bin/python3 -m pdcnn.evaluate --pdcnn build/pdcnn --model DIR
    /usr/bin/python3 -m pdcnn.evaluate --model DIR    # in this process, through the extension pdcnn._core

The recordings come from the held-out seed stream of pdcnn.train, which no
training recording shares; each condition remakes the same recordings under
it (pdcnn.signals' keywords). A recording that the gate passes over under a
condition is replaced by the next one of its seed, as in training.

Besides the accuracy with its 95 % (Wilson) interval, each row counts the
recordings the gate passed over, those whose printed label differs from the
argmax of the printed scores (the program ignores scores below -100), and,
when the model folder holds ood.txt (pdcnn.ood), those pdcnn-batch flags
as unlike the training data (its ood_flag column). Two probes that are no class at all follow: background
noise with one 3,000-count glitch, and a silent line (zeros) with one
impulse; there the column to read is the OOD flag.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from collections import namedtuple
from multiprocessing import Pool
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from . import ood, program, signals
from .train import HELD_OUT_STREAM, labelled_recording, recording_seed

Log = Callable[[str], None]
Pair = Tuple[int, int]  # (true class or -1, printed label or -1)
Scores = Optional[Sequence[float]]  # the printed scores [4], None without a discharge
# A pdcnn-batch run on a chunk: (process, its table, {file name: true class}, folder).
BatchRun = Tuple["subprocess.Popen[bytes]", str, Dict[str, int], str]

# name: (what the table says, keywords of signals.recording)
CONDITIONS: Dict[str, Tuple[str, Dict[str, Any]]] = {
    "clean": ("clean", {}),
    "offset10": ("DC offset 10 sigma", {"offset": 10.0}),
    "noise2": ("noise x2", {"noise": 2.0}),
    "noise4": ("noise x4", {"noise": 4.0}),
    "noise0.5": ("noise x0.5", {"noise": 0.5}),
    "glitch": ("one glitch (0.2-1 x peak)", {"glitches": 1}),
    "scale0.01": ("amplitude x0.01", {"scale": 0.01}),
    "scale100": ("amplitude x100", {"scale": 100.0}),
    "shift": ("time shift (random)", {"shift": None}),  # None: drawn per recording
}
DEFAULT_CONDITIONS = "clean,offset10,noise2,noise4,glitch"
PROBES = {
    "glitch-in-noise": "noise + one 3,000-count glitch",
    "impulse": "zeros + one 1,000-count impulse",
}
PROBE_STREAM = 3  # seeds of the probes

Row = namedtuple("Row", "name count right silent label_not_argmax flagged confusion printed")
Row.__doc__ = """One line of the table: recordings classified (count), right,
passed over by the gate (silent), label != argmax, OOD-flagged (None without
ood.txt), confusion int [4, 5] (true class x printed label, last column: no
discharge), printed int [4]: how often each label was printed. For a probe,
right and confusion count nothing (no class)."""


def wilson(right: int, count: int, z: float = 1.959964) -> Tuple[float, float]:
    """(low, high) 95 % Wilson score interval of a proportion right/count."""
    if count == 0:
        return float("nan"), float("nan")
    p = right / count
    centre = (p + z * z / (2 * count)) / (1 + z * z / count)
    half = z * np.sqrt(p * (1 - p) / count + z * z / (4 * count * count)) / (1 + z * z / count)
    return centre - half, centre + half


def condition_keywords(name: str, index: int) -> Dict[str, Any]:
    """signals.recording keywords of condition `name` for recording `index`."""
    kw = dict(CONDITIONS[name][1])
    if "shift" in kw and kw["shift"] is None:
        kw["shift"] = int(np.random.default_rng(recording_seed(0, 99, index)).integers(1, signals.LENGTH))
    return kw


def probe_recording(name: str, index: int) -> npt.NDArray[np.float32]:
    """Probe recording `index` of kind name (see PROBES); float32 [LENGTH]."""
    rng = np.random.default_rng(recording_seed(index, PROBE_STREAM, 0))
    where = int(rng.integers(0, signals.LENGTH))
    if name == "glitch-in-noise":
        x = signals.recording("noise", rng=rng)
        x[where] = 3000.0
    elif name == "impulse":
        x = np.zeros(signals.LENGTH, np.float32)
        x[where] = 1000.0
    else:
        raise ValueError("unknown probe %r: one of %s" % (name, ", ".join(PROBES)))
    return x


def held_out(seed: int, condition: str, count: int) -> Iterator[Tuple[npt.NDArray[np.float32], int]]:
    """(recording, true class) of the held-out stream under a condition, or
    of a probe (true class -1)."""
    for i in range(count):
        if condition in PROBES:
            yield probe_recording(condition, i), -1
        else:
            x, _, cls = labelled_recording(seed, HELD_OUT_STREAM, i, make_image=False,
                                           **condition_keywords(condition, i))
            yield x, cls


def _row(name: str, pairs: Sequence[Pair], scores: Sequence[Scores], ood_flags: Optional[Sequence[bool]] = None) -> Row:
    """A Row of (true class, printed label or -1) pairs, printed scores and
    the batch's ood_flag of each classified recording (None: no OOD fit)."""
    confusion = np.zeros((len(signals.CLASSES), len(signals.CLASSES) + 1), np.int64)
    for cls, label in pairs:
        if cls >= 0:
            confusion[cls, label] += 1
    right = sum(1 for cls, label in pairs if cls == label and cls >= 0)
    silent = sum(1 for _, label in pairs if label < 0)
    differ = sum(1 for (cls, label), s in zip(pairs, scores)
                 if s is not None and label >= 0 and label != int(np.argmax(s)))
    flagged = None if ood_flags is None else sum(1 for f in ood_flags if f)
    printed = np.bincount([label for _, label in pairs if label >= 0], minlength=len(signals.CLASSES))
    return Row(name, len(pairs), right, silent, differ, flagged, confusion, printed)


def evaluate_batch(exe: str, model: str, count: int, seed: int, condition: str = "clean", chunk: int = 50,
                   log: Log = print) -> Row:
    """Row of `count` recordings of a condition (or probe), through
    pdcnn-batch, `chunk` at a time; the next chunk is made while the batch
    program classifies the last one."""
    from .results import read_table
    # read_if_present refuses a file of another format
    ood_flags: Optional[List[bool]] = [] if ood.read_if_present(model) is not None else None
    pairs: List[Pair] = []
    scores: List[Scores] = []
    running: Optional[BatchRun] = None

    def collect(run: BatchRun) -> None:
        proc, table, truth, folder = run
        err = proc.communicate()[1]
        if proc.returncode not in (0, 1):
            raise RuntimeError("pdcnn-batch exited with %d: %s" % (proc.returncode, err.decode()[-2000:]))
        for row in read_table(table):
            name = os.path.basename(row["path"])
            pairs.append((truth[name], row["label"] if row["discharge"] else -1))
            scores.append([row["score%d" % k] for k in range(4)] if row["discharge"] else None)
            if ood_flags is not None and row["discharge"]:
                ood_flags.append(row["ood_flag"])
        for name in truth:
            os.remove(os.path.join(folder, name))

    with tempfile.TemporaryDirectory(prefix="pdcnn-eval-") as work:
        source = held_out(seed, condition, count)
        for first in range(0, count, chunk):
            folder = os.path.join(work, "r%d" % first)
            os.makedirs(folder)
            truth = {}
            for i in range(first, min(first + chunk, count)):
                x, cls = next(source)
                name = "r%05d.npy" % i
                np.save(os.path.join(folder, name), x)
                truth[name] = cls
            if running is not None:
                collect(running)
            table = os.path.join(folder, "table.csv")
            proc = subprocess.Popen([exe, "--model", model, "--output", table, folder],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            running = (proc, table, truth, folder)
            log("  %s: %d of %d made" % (condition, min(first + chunk, count), count))
        if running is not None:
            collect(running)
    return _row(condition, pairs, scores, ood_flags)


def evaluate_in_process(model: str, count: int, seed: int, condition: str = "clean", chunk: int = 50,
                        log: Log = print) -> Row:
    """Row of `count` recordings of a condition (or probe), classified in
    this process by the C++ core (pdcnn.Classifier: the program's numbers
    without writing a file), `chunk` recordings at a time."""
    from .classifier import Classifier
    clf = Classifier(model)  # with the folder's ood.txt, if any
    pairs: List[Pair] = []
    scores: List[Scores] = []
    flags: List[bool] = []
    source = held_out(seed, condition, count)
    for first in range(0, count, chunk):
        batch = [next(source) for _ in range(first, min(first + chunk, count))]
        table = clf.classify_many([x for x, _ in batch])
        for (x, cls), row in zip(batch, table.itertuples(index=False)):
            pairs.append((cls, int(row.label) if row.discharge else -1))
            scores.append([row.score0, row.score1, row.score2, row.score3] if row.discharge else None)
            if row.discharge and clf.ood_fit is not None:
                flags.append(bool(row.ood_flag))
        log("  %s: %d of %d classified in process" % (condition, first + len(batch), count))
    return _row(condition, pairs, scores, flags if clf.ood_fit is not None else None)


_work: Dict[str, str] = {}  # this worker process's folder


def _classify(job: Tuple[str, str, str, int, str, int]) -> Tuple[int, int, Scores]:
    exe, model, parent, seed, condition, index = job
    if "dir" not in _work:
        _work["dir"] = tempfile.mkdtemp(prefix="worker-", dir=parent)
        program.prepare(_work["dir"], model)
    if condition in PROBES:
        x, cls = probe_recording(condition, index), -1
    else:
        x, _, cls = labelled_recording(seed, HELD_OUT_STREAM, index, make_image=False,
                                       **condition_keywords(condition, index))
    r = program.run(exe, _work["dir"], x)
    return cls, (r.label if r.discharge else -1), (r.scores if r.discharge else None)


def evaluate(exe: str, model: str, count: int, seed: int, condition: str = "clean", jobs: int = 2,
             log: Log = print) -> Row:
    """Row of a condition through pdcnn, run once per recording (no OOD
    column: use --batch for it)."""
    done: List[Tuple[int, int, Scores]] = []
    with tempfile.TemporaryDirectory(prefix="pdcnn-eval-") as parent:
        work = [(exe, model, parent, seed, condition, i) for i in range(count)]
        with Pool(jobs) as pool:
            for k, r in enumerate(pool.imap(_classify, work, chunksize=4)):
                done.append(r)
                if (k + 1) % 20 == 0 or k + 1 == count:
                    log("  %s: %d of %d classified by pdcnn" % (condition, k + 1, count))
    return _row(condition, [(c, l) for c, l, _ in done], [s for _, _, s in done])


def table_lines(rows: Sequence[Row]) -> List[str]:
    """The table of Rows as text lines."""
    out = ["%-28s %6s %6s %9s %17s %7s %8s %8s" % ("condition", "count", "right", "accuracy", "95 % interval",
                                                    "no disch", "lbl!=max", "OOD flag")]
    for r in rows:
        label = CONDITIONS[r.name][0] if r.name in CONDITIONS else PROBES[r.name]
        flag = "-" if r.flagged is None else "%d (%.1f%%)" % (r.flagged, 100.0 * r.flagged / max(1, r.count - r.silent))
        if r.name in PROBES:
            acc = interval = right = "-"
        else:
            lo, hi = wilson(r.right, r.count)
            acc, interval, right = "%.2f %%" % (100.0 * r.right / r.count), "%.2f-%.2f %%" % (100 * lo, 100 * hi), r.right
        out.append("%-28s %6d %6s %9s %17s %7d %8d %8s" % (label[:28], r.count, right, acc, interval, r.silent,
                                                            r.label_not_argmax, flag))
    return out


def main(argv: Optional[Sequence[str]] = None) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m pdcnn.evaluate", description=__doc__.split("\n")[0],
                                 epilog="conditions: " + ", ".join("%s (%s)" % (k, v[0]) for k, v in CONDITIONS.items())
                                 + "; probes: " + ", ".join("%s (%s)" % kv for kv in PROBES.items()),
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    how = ap.add_mutually_exclusive_group()
    how.add_argument("--pdcnn", help="the program, e.g. build/pdcnn, run once per recording")
    how.add_argument("--batch", help="the batch program, e.g. build/pdcnn-batch")
    ap.add_argument("--model", required=True, help="folder of the ten parameter files (and ood.txt)")
    ap.add_argument("--count", type=int, default=400, help="recordings per condition")
    ap.add_argument("--conditions", default=DEFAULT_CONDITIONS,
                    help="comma-separated condition names, or all (default %(default)s)")
    ap.add_argument("--probes", type=int, default=50, help="recordings per probe (0: none)")
    ap.add_argument("--seed", type=int, default=1, help="the training seed (held-out stream)")
    ap.add_argument("--jobs", type=int, default=2, help="parallel pdcnn runs (without --batch)")
    a = ap.parse_args(argv)
    if not (a.pdcnn or a.batch):
        from .classifier import NO_EXTENSION_HINT, available
        if not available():
            ap.error("give --pdcnn or --batch: " + NO_EXTENSION_HINT)
    names = list(CONDITIONS) if a.conditions == "all" else [c.strip() for c in a.conditions.split(",") if c.strip()]
    for n in names:
        if n not in CONDITIONS:
            ap.error("unknown condition %r: one of %s" % (n, ", ".join(CONDITIONS)))
    work = [(n, a.count) for n in names] + ([(p, a.probes) for p in PROBES] if a.probes > 0 else [])
    model = os.path.abspath(a.model)
    start = time.time()
    log = lambda s: print(s, file=sys.stderr, flush=True)
    rows = []
    for name, count in work:
        if a.batch:
            rows.append(evaluate_batch(os.path.abspath(a.batch), model, count, a.seed, name, log=log))
        elif not a.pdcnn:
            rows.append(evaluate_in_process(model, count, a.seed, name, log=log))
        else:
            rows.append(evaluate(os.path.abspath(a.pdcnn), model, count, a.seed, name, a.jobs, log=log))
    print("held-out recordings through %s, model %s, seed %d (%.0f s):" % (a.batch or a.pdcnn or "pdcnn._core",
                                                                           a.model, a.seed,
                                                                           time.time() - start))
    print("\n".join(table_lines(rows)))
    print("true class -> printed label (%s; last column: no discharge), per condition:" % ", ".join(signals.CLASSES))
    for r in rows:
        if r.name in CONDITIONS and r.right != r.count:
            print("  %s: %s" % (r.name, " | ".join(" ".join("%d" % v for v in row) for row in r.confusion)))
    for r in rows:
        if r.name in PROBES:
            print("probe %s: printed labels %s" % (r.name, " ".join("%d:%d" % kv for kv in enumerate(r.printed))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
