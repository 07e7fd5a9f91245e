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
it (pdcnn.signals' keywords; "reverse" and "invert" reverse or negate the
clean recording). A recording that the gate passes over under a
condition is replaced by the next one of its seed, as in training.

The table has a line per condition and, under it, one per class (the
recordings' true class). Its columns:

    count       recordings made
    right       printed labels that are the true class (for "mixed": either
                of the two classes superimposed)
    accuracy    right / gate-passed recordings, with its 95 % (Wilson)
                interval: the gate is the program's rule, and a recording it
                passes over gets no label
    no disch    recordings the gate passed over (after 20 attempts of a
                recording's seed all failed under the condition)
    lbl!=max    printed labels that differ from the argmax of the printed
                scores: the program's label ignores scores below -100, and
                pdcnn-batch's note says so on such a row
    OOD flag    recordings pdcnn-batch flags (its ood_flag column, when the
                model folder holds ood.txt: pdcnn.ood), of the gate-passed
    wrong flagged   wrong labels flagged, of the wrong labels
    right|flag  gate-passed recordings labelled right or flagged

After the table: over all conditions, the wrong labels flagged and the
AUROC of the OOD score for telling wrong labels from right ones. Two
probes that are no class at all follow the conditions: background noise
with one 3,000-count glitch, and a silent line (zeros) with one impulse;
there the column to read is the OOD flag.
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

from ..core import program
from ..core.ood_score import wilson  # noqa: F401 (evaluate.wilson: part of this interface)
from . import ood, signals
from .. import cli
from .train import HELD_OUT_STREAM, labelled_recording, recording_seed

Log = Callable[[str], None]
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
    "glitch3": ("three glitches (0.2-1 x peak)", {"glitches": 3}),
    "scale0.01": ("amplitude x0.01", {"scale": 0.01}),
    "scale100": ("amplitude x100", {"scale": 100.0}),
    "shift": ("time shift (random)", {"shift": None}),  # None: drawn per recording
    "reverse": ("time reversed", {"reverse": True}),  # applied to the made recording
    "invert": ("sign inverted", {"invert": True}),
    "offset30": ("DC offset 30 sigma", {"offset": 30.0}),
    "noise8": ("noise x8", {"noise": 8.0}),
    "clip0.5": ("ADC clipped at 1/2 of peak", {"clip": 0.5}),
    "clip0.33": ("ADC clipped at 1/3 of peak", {"clip": 1.0 / 3.0}),
    "clip0.2": ("ADC clipped at 1/5 of peak", {"clip": 0.2}),
    "hum-1cycle": ("50 Hz hum 20 sigma, 1 cycle", {"hum": 20.0, "hum_cycles": 1.0}),
    "hum-1s": ("50 Hz hum 20 sigma, 1 s", {"hum": 20.0}),
    "hum60-harmonics": ("60 Hz hum 20 sigma+harmonics", {"hum": 20.0, "hum_freq": 60.0, "harmonics": 0.3}),
    "drift20": ("baseline drift +-20 sigma", {"drift": 20.0}),
    "rate0.1": ("pulse rate x0.1", {"rate": 0.1}),
    "rate10": ("pulse rate x10", {"rate": 10.0}),
    "mixed": ("two classes (either right)", {"mix": None}),  # None: another class per recording
}
DEFAULT_CONDITIONS = "clean,offset10,noise2,noise4,glitch"
ATTEMPTS = 20  # seeds of a recording tried before the gate's verdict on the last one is taken
PROBES = {
    "glitch-in-noise": "noise + one 3,000-count glitch",
    "impulse": "zeros + one 1,000-count impulse",
}
PROBE_STREAM = 3  # seeds of the probes

Row = namedtuple("Row", "name count right silent label_not_argmax flagged confusion printed classes")
Row.__doc__ = """One line of the table: recordings classified (count), right,
passed over by the gate (silent), label != argmax, OOD-flagged (None without
ood.txt), confusion int [4, 5] (true class x printed label, last column: no
discharge), printed int [4]: how often each label was printed, classes: a
Tally per true class. For a probe, right and confusion count nothing (no
class)."""

Tally = namedtuple("Tally", "count right silent flagged wrong wrong_flagged right_or_flagged ood_scores wrong_labels")
Tally.__doc__ = """The counts of a set of recordings: count, right, silent (no
discharge), flagged, wrong (gate-passed, not right), wrong_flagged,
right_or_flagged (None without an OOD fit); ood_scores float [passed] and
wrong_labels bool [passed] of the gate-passed ones (for the AUROC; empty
without an OOD fit)."""

# A classified recording: (true class or -1, printed label or -1, printed scores or None,
# ood_flag or None, ood_score or None, the other class of a mixed recording or -1)
Record = Tuple[int, int, Scores, Optional[bool], Optional[float], int]


def condition_keywords(name: str, index: int) -> Dict[str, Any]:
    """signals.recording keywords of condition `name` for recording `index`
    (of class index % 4)."""
    kw = dict(CONDITIONS[name][1])
    if "shift" in kw and kw["shift"] is None:
        kw["shift"] = int(np.random.default_rng(recording_seed(0, 99, index)).integers(1, signals.LENGTH))
    if "mix" in kw and kw["mix"] is None:
        kw["mix"] = other_class(index)
    return kw


def other_class(index: int) -> int:
    """The class superimposed on mixed recording `index` (of class index % 4):
    each of the three others in turn."""
    n = len(signals.CLASSES)
    return (index % n + 1 + (index // n) % (n - 1)) % n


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


def one_held_out(seed: int, condition: str, index: int) -> Tuple[npt.NDArray[np.float32], int]:
    """(recording, true class) number `index` of the held-out stream under a
    condition, or of a probe (true class -1)."""
    if condition in PROBES:
        return probe_recording(condition, index), -1
    kw = condition_keywords(condition, index)
    reverse, invert = kw.pop("reverse", False), kw.pop("invert", False)  # what is done to the made recording
    x, _, cls = labelled_recording(seed, HELD_OUT_STREAM, index, make_image=False, attempts=ATTEMPTS,
                                   strict=False, **kw)
    if reverse:
        x = np.ascontiguousarray(x[::-1])
    if invert:
        x = -x
    return x, cls


def held_out(seed: int, condition: str, count: int) -> Iterator[Tuple[npt.NDArray[np.float32], int]]:
    """(recording, true class) of the held-out stream under a condition, or
    of a probe (true class -1)."""
    for i in range(count):
        yield one_held_out(seed, condition, i)


def _alternative(condition: str, index: int) -> int:
    """The other class that counts as right for recording `index`, or -1."""
    return other_class(index) if "mix" in CONDITIONS.get(condition, ("", {}))[1] else -1


def _tally(records: Sequence[Record], fitted: bool) -> Tally:
    is_right = [r[1] >= 0 and r[1] in (r[0], r[5]) for r in records]
    right = [r for r, ok in zip(records, is_right) if ok]
    passed = [r for r in records if r[1] >= 0]
    wrong = [r for r, ok in zip(records, is_right) if r[1] >= 0 and not ok]
    flagged = wrong_flagged = right_or_flagged = None
    if fitted:
        flagged = sum(1 for r in passed if r[3])
        wrong_flagged = sum(1 for r in wrong if r[3])
        right_or_flagged = len(right) + wrong_flagged
    scores = np.array([r[4] for r in passed] if fitted else [], np.float64)
    wrong_labels = np.array([not ok for r, ok in zip(records, is_right) if r[1] >= 0] if fitted else [], bool)
    return Tally(len(records), len(right), len(records) - len(passed), flagged, len(wrong), wrong_flagged,
                 right_or_flagged, scores, wrong_labels)


def _row(name: str, records: Sequence[Record], fitted: bool) -> Row:
    """A Row of the classified recordings (see Record); fitted: whether an
    OOD fit gave their flags."""
    confusion = np.zeros((len(signals.CLASSES), len(signals.CLASSES) + 1), np.int64)
    for cls, label, *_ in records:
        if cls >= 0:
            confusion[cls, label] += 1
    differ = sum(1 for _, label, s, *_ in records if s is not None and label >= 0 and label != int(np.argmax(s)))
    printed = np.bincount([r[1] for r in records if r[1] >= 0], minlength=len(signals.CLASSES))
    total = _tally(records, fitted)
    classes = tuple(_tally([r for r in records if r[0] == k], fitted) for k in range(len(signals.CLASSES)))
    right = 0 if name in PROBES else total.right
    return Row(name, total.count, right, total.silent, differ, total.flagged, confusion, printed, classes)


def evaluate_batch(exe: str, model: Optional[str], count: int, seed: int, condition: str = "clean", chunk: int = 50,
                   log: Log = print, keep: Optional[str] = None) -> Optional[Row]:
    """Row of `count` recordings of a condition (or probe), through
    pdcnn-batch, `chunk` at a time; the next chunk is made while the batch
    program classifies the last one. keep: a folder the recordings stay in
    (KEEP/seed<N>/<condition>/r<first>/), where those made before are used
    again; with model None they are only made (no Row)."""
    from ..core.results import read_table
    fitted = model is not None and ood.read_if_present(model) is not None  # refuses a file of another format
    records: List[Record] = []
    running: Optional[BatchRun] = None

    def collect(run: BatchRun) -> None:
        proc, table, truth, folder = run
        err = proc.communicate()[1]
        if proc.returncode not in (0, 1):
            raise RuntimeError("pdcnn-batch exited with %d: %s" % (proc.returncode, err.decode()[-2000:]))
        for row in read_table(table):
            name = os.path.basename(row["path"])
            d = bool(row["discharge"])
            records.append((truth[name], row["label"] if d else -1,
                            [row["score%d" % k] for k in range(4)] if d else None,
                            row["ood_flag"] if d and fitted else None, row["ood_score"] if d and fitted else None,
                            _alternative(condition, int(name[1:6]))))
        if keep is None:
            for name in truth:
                os.remove(os.path.join(folder, name))

    with tempfile.TemporaryDirectory(prefix="pdcnn-eval-") as work:
        base = os.path.join(keep, "seed%d" % seed, condition) if keep else work
        for first in range(0, count, chunk):
            folder = os.path.join(base, "r%d" % first)
            made = os.path.join(folder, "made-%d" % min(chunk, count - first))  # the chunk is complete
            truth = {}
            if not os.path.exists(made):
                os.makedirs(folder, exist_ok=True)
                for i in range(first, min(first + chunk, count)):
                    x, cls = one_held_out(seed, condition, i)
                    np.save(os.path.join(folder, "r%05d.npy" % i), x)
                if keep:
                    open(made, "w").close()
                log("  %s: %d of %d made" % (condition, min(first + chunk, count), count))
            for i in range(first, min(first + chunk, count)):
                truth["r%05d.npy" % i] = -1 if condition in PROBES else i % len(signals.CLASSES)
            if running is not None:
                collect(running)
                running = None
            if model is None:
                continue
            table = os.path.join(work, "table-%d.csv" % first)  # not in a kept folder: runs may share those
            proc = subprocess.Popen([exe, "--model", model, "--output", table, folder],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            running = (proc, table, truth, folder)
        if running is not None:
            collect(running)
    return None if model is None else _row(condition, records, fitted)


def evaluate_in_process(model: str, count: int, seed: int, condition: str = "clean", chunk: int = 50,
                        log: Log = print) -> Row:
    """Row of `count` recordings of a condition (or probe), classified in
    this process by the C++ core (pdcnn.Classifier: the program's numbers
    without writing a file), `chunk` recordings at a time."""
    from ..core.classifier import Classifier
    clf = Classifier(model)  # with the folder's ood.txt, if any
    fitted = clf.ood_fit is not None
    records: List[Record] = []
    source = held_out(seed, condition, count)
    for first in range(0, count, chunk):
        batch = [next(source) for _ in range(first, min(first + chunk, count))]
        table = clf.classify_many([x for x, _ in batch])
        for i, ((x, cls), row) in enumerate(zip(batch, table.itertuples(index=False))):
            d = bool(row.discharge)
            records.append((cls, int(row.label) if d else -1,
                            [row.score0, row.score1, row.score2, row.score3] if d else None,
                            bool(row.ood_flag) if d and fitted else None,
                            float(row.ood_score) if d and fitted else None, _alternative(condition, first + i)))
        log("  %s: %d of %d classified in process" % (condition, first + len(batch), count))
    return _row(condition, records, fitted)


_work: Dict[str, str] = {}  # this worker process's folder


def _classify(job: Tuple[str, str, str, int, str, int]) -> Tuple[int, int, Scores]:
    exe, model, parent, seed, condition, index = job
    if "dir" not in _work:
        _work["dir"] = tempfile.mkdtemp(prefix="worker-", dir=parent)
        program.prepare(_work["dir"], model)
    x, cls = one_held_out(seed, condition, index)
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
    return _row(condition, [(c, l, s, None, None, _alternative(condition, i)) for i, (c, l, s) in enumerate(done)],
                False)


def _percent(k: Optional[int], n: int) -> str:
    return "-" if k is None else "%d (%.1f%%)" % (k, 100.0 * k / n) if n else "%d" % k


def _line(label: str, t: Tally, probe: bool, differ: Optional[int]) -> str:
    passed = t.count - t.silent
    if probe or passed == 0:
        acc = interval = "-"
    else:
        lo, hi = wilson(t.right, passed)
        acc, interval = "%.2f %%" % (100.0 * t.right / passed), "%.2f-%.2f %%" % (100 * lo, 100 * hi)
    wrong = "-" if t.wrong_flagged is None or probe else "%d/%d" % (t.wrong_flagged, t.wrong)
    either = "-" if t.right_or_flagged is None or probe or not passed else "%.1f %%" % (100.0 * t.right_or_flagged
                                                                                        / passed)
    return ("%-30s %6d %6s %9s %17s %7d %8s %13s %9s %10s"
            % (label[:30], t.count, "-" if probe else t.right, acc, interval, t.silent,
               "" if differ is None else differ, _percent(t.flagged, passed), wrong, either))


BatchJob = Tuple[str, Optional[str], int, int, str, Optional[str]]  # exe, model, count, seed, condition, keep


def _batch_row(job: BatchJob) -> Optional[Row]:
    """evaluate_batch of job (exe, model, count, seed, condition, keep) in a
    worker process, logging to standard error."""
    exe, model, count, seed, condition, keep = job
    return evaluate_batch(exe, model, count, seed, condition, keep=keep,
                          log=lambda s: print(s, file=sys.stderr, flush=True))


def table_lines(rows: Sequence[Row], per_class: bool = True) -> List[str]:
    """The table of Rows as text lines (see the module text), with a line
    per class under each condition when per_class."""
    out = ["%-30s %6s %6s %9s %17s %7s %8s %13s %9s %10s" % (
        "condition", "count", "right", "accuracy", "95 % interval", "no disch", "lbl!=max", "OOD flag",
        "wrong flg", "right|flag")]
    for r in rows:
        label = CONDITIONS[r.name][0] if r.name in CONDITIONS else PROBES[r.name]
        probe = r.name in PROBES
        total = _tally([], False)._replace(count=r.count, right=r.right, silent=r.silent, flagged=r.flagged,
                                           wrong=sum(t.wrong for t in r.classes),
                                           wrong_flagged=None if r.flagged is None
                                           else sum(t.wrong_flagged for t in r.classes),
                                           right_or_flagged=None if r.flagged is None
                                           else sum(t.right_or_flagged for t in r.classes))
        if probe:
            total = total._replace(flagged=r.flagged)
        out.append(_line(label, total, probe, r.label_not_argmax))
        if per_class and not probe:
            for k, t in enumerate(r.classes):
                out.append(_line("  " + signals.CLASSES[k], t, False, None))
    return out


def summary_lines(rows: Sequence[Row]) -> List[str]:
    """The OOD score's figures over the conditions' rows: wrong labels
    flagged, right ones flagged, the AUROC for wrong labels, and the clean
    false alarms per class."""
    rows = [r for r in rows if r.name in CONDITIONS and r.flagged is not None]
    if not rows:
        return []
    scores = np.concatenate([t.ood_scores for r in rows for t in r.classes])
    wrong = np.concatenate([t.wrong_labels for r in rows for t in r.classes])
    wf = sum(t.wrong_flagged for r in rows for t in r.classes)
    nw = sum(t.wrong for r in rows for t in r.classes)
    right_flagged = sum(t.flagged - t.wrong_flagged for r in rows for t in r.classes)
    nr = sum(t.right for r in rows for t in r.classes)
    lo, hi = wilson(wf, nw)
    out = ["OOD score over the %d conditions above: %d of %d wrong labels flagged (%s, 95 %% %.1f-%.1f %%), "
           "%d of %d right ones (%s); AUROC for a wrong label %.4f"
           % (len(rows), wf, nw, "%.1f %%" % (100.0 * wf / nw) if nw else "-", 100 * lo, 100 * hi,
              right_flagged, nr, "%.2f %%" % (100.0 * right_flagged / nr) if nr else "-",
              ood.auroc(scores, wrong))]
    for r in rows:
        if r.name == "clean":
            parts = []
            for k, t in enumerate(r.classes):
                passed = t.count - t.silent
                a, b = wilson(t.flagged, passed)
                parts.append("%s %d/%d (%.2f %%, 95 %% %.2f-%.2f %%)" % (signals.CLASSES[k], t.flagged, passed,
                                                                        100.0 * t.flagged / max(passed, 1),
                                                                        100 * a, 100 * b))
            out.append("clean false alarms per class: " + "; ".join(parts))
    return out


def _argument_parser() -> cli.ArgumentParser:
    """The command line's options, with the conditions and probes in its help."""
    ap = cli.ArgumentParser("pdcnn-evaluate", "Held-out accuracy of an exported model, per condition.",
                            epilog=__doc__.split("\n\n")[0] + "\n\n" + __doc__[__doc__.index("The table has"):]
                            + "\nconditions: " + ", ".join("%s (%s)" % (k, v[0]) for k, v in CONDITIONS.items())
                            + ".\nprobes: " + ", ".join("%s (%s)" % kv for kv in PROBES.items()) + ".")
    how = ap.add_mutually_exclusive_group()
    how.add_argument("--pdcnn", help="the program, e.g. build/pdcnn, run once per recording.")
    how.add_argument("--batch", help="the batch program, e.g. build/pdcnn-batch.")
    ap.add_argument("--model", required=True, help="folder of the ten parameter files (and ood.txt).")
    ap.add_argument("--count", type=int, default=400, help="recordings per condition.")
    ap.add_argument("--conditions", default=DEFAULT_CONDITIONS, help="comma-separated condition names, or all.")
    ap.add_argument("--probes", type=int, default=50, help="recordings per probe (0: none).")
    ap.add_argument("--seed", type=int, default=1, help="the training seed (held-out stream).")
    ap.add_argument("--jobs", type=int, default=2, help="parallel pdcnn runs; with --batch, conditions made and "
                                                        "classified at once.")
    ap.add_argument("--no-per-class", dest="per_class", action="store_false",
                    help="one line per condition, without the lines per class.")
    ap.add_argument("--keep", help="with --batch: a folder the recordings stay in, used again by the next run "
                                   "with the same seed (several models measured on the same recordings).")
    ap.add_argument("--make-only", action="store_true", help="with --keep: make the recordings, classify none.")
    return ap


def _checked_conditions(ap: cli.ArgumentParser, a: argparse.Namespace) -> List[str]:
    """The condition names asked for, once the options, the model folder
    and the programs are found usable (ap.error in plain words otherwise)."""
    if (a.keep or a.make_only) and not a.batch:
        ap.error("--keep and --make-only go with --batch")
    if a.make_only and not a.keep:
        ap.error("--make-only needs --keep, the folder the recordings are made in")
    if not (a.pdcnn or a.batch):
        from ..core.classifier import NO_EXTENSION_HINT, available
        if not available():
            ap.error("give --pdcnn or --batch: " + NO_EXTENSION_HINT)
    from ..reference.network import model_folder_problem
    problem = model_folder_problem(a.model)
    if problem:
        ap.error(problem)
    try:
        ood.read_if_present(a.model)
    except ValueError as e:
        ap.error(str(e))
    for exe in (a.pdcnn, a.batch):
        if exe and not os.access(exe, os.X_OK):
            ap.error("%s is not a program that can be run (build it first: tools/run_tests.sh)" % exe)
    names = list(CONDITIONS) if a.conditions == "all" else [c.strip() for c in a.conditions.split(",") if c.strip()]
    for n in names:
        if n not in CONDITIONS:
            ap.error("unknown condition %r: one of %s" % (n, ", ".join(CONDITIONS)))
    return names


def _measured_rows(a: argparse.Namespace, work: List[Tuple[str, int]], jobs: List[BatchJob], model: str,
                   start: float, log: Log) -> List[Row]:
    """A Row per (name, count) of work, in work's order: through the batch
    program (conditions side by side with --jobs), the program run per
    recording, or the extension in this process."""
    rows = []
    if a.batch and a.jobs > 1:
        with Pool(a.jobs) as pool:  # each row logged when done, the table in the conditions' order at the end
            done = {}
            for row in pool.imap_unordered(_batch_row, jobs, chunksize=1):
                assert row is not None
                done[row.name] = row
                log("\n".join(["done (%.0f s):" % (time.time() - start)] + table_lines([row], a.per_class)[1:]))
        rows = [done[name] for name, _ in work]
        work = []
    for job, (name, count) in zip(jobs, work):
        if a.batch:
            row = _batch_row(job)
            assert row is not None
            rows.append(row)
        elif not a.pdcnn:
            rows.append(evaluate_in_process(model, count, a.seed, name, log=log))
        else:
            rows.append(evaluate(os.path.abspath(a.pdcnn), model, count, a.seed, name, a.jobs, log=log))
    return rows


def _print_report(rows: Sequence[Row], a: argparse.Namespace, start: float) -> None:
    """The table, its summary, the confusions of the conditions not all
    right and the probes' printed labels, on stdout."""
    print("held-out recordings through %s, model %s, seed %d (%.0f s):" % (a.batch or a.pdcnn or "pdcnn._core",
                                                                           a.model, a.seed,
                                                                           time.time() - start))
    print("\n".join(table_lines(rows, a.per_class)))
    print("\n".join(summary_lines(rows)))
    print("true class -> printed label (%s; last column: no discharge), per condition:" % ", ".join(signals.CLASSES))
    for r in rows:
        if r.name in CONDITIONS and r.right != r.count:
            print("  %s: %s" % (r.name, " | ".join(" ".join("%d" % v for v in row) for row in r.confusion)))
    for r in rows:
        if r.name in PROBES:
            print("probe %s: printed labels %s" % (r.name, " ".join("%d:%d" % kv for kv in enumerate(r.printed))))


def main(argv: Optional[Sequence[str]] = None) -> int:
    ap = _argument_parser()
    a = ap.parse_args(argv)
    names = _checked_conditions(ap, a)
    work = [(n, a.count) for n in names] + ([(p, a.probes) for p in PROBES] if a.probes > 0 else [])
    model = os.path.abspath(a.model)
    start = time.time()
    log = lambda s: print(s, file=sys.stderr, flush=True)
    jobs = [(os.path.abspath(a.batch or ""), None if a.make_only else model, count, a.seed, name,
             os.path.abspath(a.keep) if a.keep else None) for name, count in work]
    if a.make_only:
        with Pool(max(1, a.jobs)) as pool:
            pool.map(_batch_row, jobs, chunksize=1)
        log("recordings made in %s (%.0f s)" % (a.keep, time.time() - start))
        return 0
    rows = _measured_rows(a, work, jobs, model, start, log)
    _print_report(rows, a, start)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
