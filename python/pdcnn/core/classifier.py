"""The C++ core in-process: `Classifier(model)` holds one network and
classifies recordings in memory with the program's own code, bit for bit
what `pdcnn` prints and `pdcnn-batch` writes.

    clf = pdcnn.Classifier("run1/dataset")   # or a PDCNN, its state_dict, a dict of arrays
    r = clf.classify(signal)                  # one recording: r.label, r.confidence, ...
    table = clf.classify_many(signals)        # pandas.DataFrame, the batch table's columns

Needs the extension `pdcnn._core`, built by the project's CMake build into
this folder (`cmake --build build`); without it, `pdcnn.predict` is the
numpy path.
"""

from __future__ import annotations

import hashlib
import os
import sys
import types
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from . import ood_score as ood
from ..reference.forward import LabelRuleWarning, label_note
from ..reference.imaging import float_signal
from .results import COLUMN_KINDS, COLUMNS

if TYPE_CHECKING:
    import pandas

_core: Optional[types.ModuleType]
try:
    from .. import _core
except ImportError:  # the extension is not built
    _core = None

NO_EXTENSION_HINT = ("pdcnn._core is not built (cmake --build build, with pybind11-dev and python3-dev); "
                     "pdcnn.predict is the numpy path")

ModelLike = Union[str, "os.PathLike[str]", Mapping[str, Any], Any]


def available() -> bool:
    """Whether the C++ extension is built and importable."""
    return _core is not None


def _need_core() -> types.ModuleType:
    if _core is None:
        raise ImportError(NO_EXTENSION_HINT)
    return _core


def tensor_table() -> List[Tuple[str, Tuple[int, ...]]]:
    """[(file name, shape)] of the ten tensors in file order, from the C++
    table (pdcnn.PARAMETERS must equal it)."""
    return [(name, tuple(dims)) for name, dims in _need_core().tensor_table()]


@dataclass(frozen=True)
class Classification:
    """One recording's result, with the batch table's fields.

    samples     values passed in (as the batch's samples: what the recording held)
    used        of those, the values classified: the first 1,300,000 at most,
                zeros after a shorter signal
    nonfinite   NaN or infinite values among those used (any makes the
                gate's figures NaN, and so no discharge can be found)
    max, mean, std  the gate's magnitude statistics (float32 values)
    discharge   the gate's verdict
    confidence  softmax of the top class in percent, None without a discharge
    scores      float32 [4] raw class scores, None without a discharge
    label       0-3, None without a discharge
    ood_score   pdcnn.ood's score (how far the top class score or its lead
                falls below the fit's limits for the label, a float32 value),
                None without a discharge or without an OOD fit
    ood_flag    whether ood_score is above 0 (unlike the training data, or
                a label the network was torn over), None when ood_score is
    note        pdcnn-batch's note: only part of the values used, or a label
                that is not the largest score (every score below -100)
    """

    samples: int
    used: int
    nonfinite: int
    max: float
    mean: float
    std: float
    discharge: bool
    confidence: Optional[float]
    scores: Optional[np.ndarray]
    label: Optional[int]
    ood_score: Optional[float] = None
    ood_flag: Optional[bool] = None
    note: Optional[str] = None


def _ood_of(scores: Optional[np.ndarray], fit: Optional[ood.OodFit]) -> Tuple[Optional[float], Optional[bool]]:
    """(ood_score, ood_flag) of a discharge's float32 [4] scores, as
    pdcnn-batch writes them; (None, None) without scores or fit."""
    if scores is None or fit is None:
        return None, None
    return ood.ood_score(scores, fit)


def _result(t: tuple, fit: Optional[ood.OodFit] = None) -> Classification:
    given, samples, mx, mean, std, discharge, confidence, scores, label, nonfinite, _image = t
    if not discharge:
        confidence, scores, label = None, None, None
    else:
        scores = np.array(scores, np.float32)
    score, flag = _ood_of(scores, fit)
    notes = [_need_core().row_note(given, samples, std, nonfinite)]  # the batch's note of the reading
    notes += [label_note(scores, label) if scores is not None else None]
    return Classification(samples=given, used=samples, nonfinite=nonfinite, max=mx, mean=mean, std=std,
                          discharge=discharge, confidence=confidence, scores=scores, label=label,
                          ood_score=score, ood_flag=flag, note="; ".join(n for n in notes if n) or None)


def _signal(signal: Any, what: str = "the signal") -> np.ndarray:
    """signal as a 1-D C-contiguous float32 or float64 array: float32 as it
    is (no copy), float64 left for the core to round to float32 recording by
    recording, other float dtypes (and the other byte order) rounded here.
    ValueError as pdcnn.imaging.float_signal says."""
    a = float_signal(signal, what)
    if not a.dtype.isnative or a.dtype not in (np.float32, np.float64):
        a = a.astype(np.float32)  # float16, longdouble, other byte order: rounded to nearest
    return np.ascontiguousarray(a)


def _state_name(key: str) -> str:
    """state_dict key or file name -> file name: conv1.weight -> conv1_weight."""
    return key.replace(".", "_")


def _arrays_of(model: Any) -> List[np.ndarray]:
    """The ten float32 tensors, flat, in table order, from a PDCNN, a
    state_dict or a dict of arrays (keys as file names or state_dict keys),
    each checked against the table's shape."""
    if hasattr(model, "state_dict") and callable(model.state_dict):
        model = model.state_dict()
    if not isinstance(model, Mapping):
        raise TypeError("a model is a folder, a pdcnn.PDCNN, its state_dict or a dict of arrays, not %s"
                        % type(model).__name__)
    given = {_state_name(str(k)): v for k, v in model.items()}
    table = tensor_table()
    names = [name for name, _ in table]
    missing = [n for n in names if n not in given]
    extra = sorted(set(given) - set(names))
    if missing or extra:
        raise ValueError("model tensors: missing %s, unexpected %s" % (missing or "none", extra or "none"))
    out = []
    for name, shape in table:
        v = given[name]
        if hasattr(v, "detach"):  # a torch tensor
            v = v.detach().cpu().numpy()
        a = np.asarray(v)
        if tuple(a.shape) != shape:
            raise ValueError("%s has shape %s, expected %s" % (name, tuple(a.shape), shape))
        if a.dtype.kind != "f":
            raise ValueError("%s has dtype %s, expected floats" % (name, a.dtype))
        out.append(np.ascontiguousarray(a.astype(np.float32, copy=False)).ravel())
    return out


def _thread_count(threads: Optional[int]) -> int:
    """threads as given (a whole number >= 1), or the machine's CPUs for
    None or 0."""
    if threads is None or (threads == 0 and not isinstance(threads, (bool, float))):
        return os.cpu_count() or 1
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)):
        raise TypeError("threads is a whole number of threads (or None), not %r" % (threads,))
    if threads < 1:
        raise ValueError("threads is at least 1, not %d" % threads)
    return int(threads)


class Classifier:
    """One network in the C++ core; classifies in-memory recordings exactly
    as the program does. Several may live at once; each may be used from
    several threads; it pickles as its ten tensors (Dask, multiprocessing).

    model: a folder of the ten parameter files (the batch's strict rules: a
    missing or short file is a ValueError naming it), a pdcnn.PDCNN, its
    state_dict, or a dict of arrays keyed by file names (conv1_weight) or
    state_dict keys (conv1.weight), shapes as pdcnn.PARAMETERS.
    threads: threads classify_many splits recordings over, a whole number
    (default, or 0: the machine's CPUs).
    ood_fit: the pdcnn.ood.OodFit behind ood_score and ood_flag; default
    the model folder's ood.txt (as pdcnn-batch reads it; a file of another
    format is a ValueError), none for a model given as tensors.
    """

    def __init__(self, model: ModelLike, threads: Optional[int] = None, ood_fit: Optional[ood.OodFit] = None):
        core = _need_core()
        self.notes: List[str] = []  # the folder load's remarks (lines without a number, ...)
        if isinstance(model, (str, os.PathLike)):
            folder = os.fspath(model)
            if not os.path.exists(folder):
                raise ValueError("model folder %s does not exist" % folder)
            if not os.path.isdir(folder):
                raise ValueError("model folder %s is not a folder (a model is a folder of the ten parameter files)"
                                 % folder)
            self._network, self.notes = core.Network.from_folder(folder)
            if ood_fit is None:
                ood_fit = ood.read_if_present(folder)
        else:
            self._network = core.Network.from_arrays(_arrays_of(model))
        self.threads = _thread_count(threads)
        self._fingerprint: Optional[str] = None
        self.ood_fit = ood_fit
        if isinstance(model, (str, os.PathLike)):
            self._check_probe(os.fspath(model))

    def _check_probe(self, folder: str) -> None:
        """Warns (LabelRuleWarning, also on standard error) when the model
        gives a probe recording (one synthetic recording per class) a label
        that is not its largest score."""
        from ..training.signals import probe_recordings
        notes = [r.note for r in self.classify_many(probe_recordings()).itertuples() if r.note]
        if notes:
            text = ("model %s: %d of %d probe recordings get every class score below -100, where the program's "
                    "label is not the largest score (%s); refit the last layer's biases (pdcnn.train shifts them)"
                    % (folder, len(notes), len(probe_recordings()), notes[0]))
            print("pdcnn.Classifier: WARNING: " + text, file=sys.stderr, flush=True)
            warnings.warn(text, LabelRuleWarning, stacklevel=3)

    # Pickled as the ten tensors, so that it travels to machines without the folder.
    def __reduce__(self) -> Tuple[Any, ...]:
        return (_from_arrays, (self.arrays(), self.threads, self.ood_fit))

    def arrays(self) -> Dict[str, np.ndarray]:
        """{file name: float32 tensor of its shape}: copies of the network."""
        return {name: a.reshape(shape) for (name, shape), a in zip(tensor_table(), self._network.arrays())}

    def fingerprint(self) -> str:
        """A hex digest of the ten tensors (SHA-256, 16 digits): equal for
        equal models, whatever they were made from."""
        if self._fingerprint is None:
            digest = hashlib.sha256()
            for a in self._network.arrays():
                digest.update(a.tobytes())
            self._fingerprint = digest.hexdigest()[:16]
        return self._fingerprint

    def classify(self, signal: Any) -> Classification:
        """signal: 1-D float array ([n]); a float32 C-contiguous one is read
        in place. The first 1,300,000 values count, zeros after a shorter one."""
        return _result(_need_core().classify(self._network, _signal(signal)), self.ood_fit)

    def image(self, signal: Any) -> np.ndarray:
        """The program's amplitude-time image of signal: float32 [100, 100]
        counts, row 0 the smallest magnitudes, a column per time bin."""
        return _need_core().classify(self._network, _signal(signal), want_image=True)[-1]

    def classify_many(self, signals: Union[np.ndarray, Sequence[Any], Iterable[Any]],
                      paths: Optional[Sequence[str]] = None) -> "pandas.DataFrame":
        """A table with pdcnn-batch's columns, one row per recording in the
        order given. signals: a 2-D array [recordings, samples] or a list of
        1-D arrays; paths: the path column (default: the row numbers). The
        recordings are split over self.threads threads."""
        if isinstance(signals, np.ndarray) and signals.ndim != 2:
            raise ValueError("signals has shape %s; expected [recordings, samples] or a list of 1-D arrays"
                             % (signals.shape,))
        arrays = [_signal(s, "recording %d" % i) for i, s in enumerate(signals)]
        if paths is None:
            paths = [str(i) for i in range(len(arrays))]
        if len(paths) != len(arrays):
            raise ValueError("%d paths for %d recordings" % (len(paths), len(arrays)))
        rows = [_result(t, self.ood_fit) for t in _need_core().classify_many(self._network, arrays, self.threads)]
        return results_frame(paths, rows)

    def classify_files(self, paths: Sequence[Union[str, "os.PathLike[str]"]],
                       pictures: Optional[Sequence[Optional[str]]] = None) -> "pandas.DataFrame":
        """pdcnn-batch's table for recording files (.txt and .npy, read by the
        batch's own reader, so the rows hold the same values it writes): one
        row per path in the order given, a file that cannot be read gives its
        error row. pictures: a PNG path per recording (None for none) where
        its amplitude-time picture is written, as pdcnn-batch --images draws
        it, never over an existing file (one with the very same bytes is no
        error); a failed write ("File exists", a full disk) is the row's
        error and leaves nothing behind. Split over self.threads
        threads, without the interpreter lock."""
        names = [os.fspath(p) for p in paths]
        return files_frame(names, self.file_rows(names, pictures), self.ood_fit)

    def file_rows(self, paths: Sequence[Union[str, "os.PathLike[str]"]],
                  pictures: Optional[Sequence[Optional[str]]] = None) -> List[Dict[str, Any]]:
        """classify_files' rows before they become a table: one dict per
        path by the batch table's column names (the core's field list), None
        where the batch writes an empty field; ood_score and ood_flag are
        left to files_frame (or file_record)."""
        pngs = [] if pictures is None else [os.fsencode(p) if p else b"" for p in pictures]
        return _need_core().classify_files(self._network, [os.fsencode(p) for p in paths], self.threads, pngs)

    def file_rows_hashed(self, paths: Sequence[Union[str, "os.PathLike[str]"]],
                         pictures: Optional[Sequence[Optional[str]]] = None) -> Tuple[List[Dict[str, Any]], List[str]]:
        """file_rows' dicts and each file's sha256 (hex; "" for a file that
        could not be opened), made from the same read of the file. A picture
        path ending in "/" is a folder: the picture is named there by the
        hash's first 32 digits."""
        pngs = [] if pictures is None else [os.fsencode(p) if p else b"" for p in pictures]
        return _need_core().classify_files_hashed(self._network, [os.fsencode(p) for p in paths], self.threads, pngs)


def _from_arrays(arrays: Dict[str, np.ndarray], threads: int, ood_fit: Optional[ood.OodFit] = None) -> Classifier:
    return Classifier(arrays, threads, ood_fit)


def results_frame(paths: Sequence[str], rows: Sequence[Classification]) -> "pandas.DataFrame":
    """pdcnn-batch's table (pdcnn.results.COLUMNS) for in-memory recordings:
    floats as float64 (NaN where a field does not apply), counts and labels
    as nullable integers; the file's line counts are empty, note says when
    only the first 1,300,000 values were used or the gate's standard
    deviation is NaN though every value is finite, error is empty."""
    import pandas as pd
    nan = float("nan")
    data: Dict[str, Any] = {
        "path": list(paths),
        "samples": pd.array([r.samples for r in rows], dtype="Int64"),
        "bad_lines": pd.array([None] * len(rows), dtype="Int64"),
        "long_lines": pd.array([None] * len(rows), dtype="Int64"),
        "extra_text_lines": pd.array([None] * len(rows), dtype="Int64"),
        "nonfinite_samples": pd.array([r.nonfinite for r in rows], dtype="Int64"),
        "max": [float(r.max) for r in rows],
        "mean": [float(r.mean) for r in rows],
        "std": [float(r.std) for r in rows],
        "discharge": [bool(r.discharge) for r in rows],
        "confidence": [float(r.confidence) if r.confidence is not None else nan for r in rows],
    }
    for k in range(4):
        data["score%d" % k] = [float(r.scores[k]) if r.scores is not None else nan for r in rows]
    data["label"] = pd.array([r.label if r.discharge else None for r in rows], dtype="Int64")
    data["note"] = [r.note for r in rows]
    data["error"] = [None] * len(rows)
    data["ood_score"] = [nan if r.ood_score is None else float(r.ood_score) for r in rows]
    data["ood_flag"] = pd.array([r.ood_flag for r in rows], dtype="boolean")
    return pd.DataFrame(data, columns=list(COLUMNS))


def file_record(path: str, row: Mapping[str, Any], ood_fit: Optional[ood.OodFit] = None) -> Dict[str, Any]:
    """One of classify_files' rows (a dict by column, None where the batch
    writes an empty field) with path as its path and ood_score/ood_flag from
    ood_fit (pdcnn.ood; None without it or without a discharge)."""
    rec = dict(row)
    rec["path"] = path
    verdict = rec.get("discharge") and rec.get("label") is not None
    scores = np.array([rec["score%d" % k] for k in range(4)], np.float32) if verdict else None
    rec["ood_score"], rec["ood_flag"] = _ood_of(scores, ood_fit)
    return rec


def files_frame(paths: Sequence[str], rows: Sequence[Mapping[str, Any]],
                ood_fit: Optional[ood.OodFit] = None) -> "pandas.DataFrame":
    """pdcnn-batch's table from classify_files' rows: the same values the
    batch writes, None/NaN where it writes an empty field; ood_score and
    ood_flag from ood_fit (pdcnn.ood), empty without it. Columns and their
    types come from the core's declaration (pdcnn.results.COLUMN_KINDS)."""
    import pandas as pd
    nan = float("nan")
    records = [file_record(p, r, ood_fit) for p, r in zip(paths, rows)]
    for rec in records:
        for c in COLUMNS:
            if COLUMN_KINDS[c] == "number" and rec.get(c) is None:
                rec[c] = nan
    frame = pd.DataFrame.from_records(records, columns=list(COLUMNS))
    for c, kind in COLUMN_KINDS.items():
        if kind == "count":
            frame[c] = pd.array(frame[c].tolist(), dtype="Int64")
    frame["ood_flag"] = pd.array(frame["ood_flag"].tolist(), dtype="boolean")
    return frame
