"""The out-of-distribution score of a recording and its fitted threshold
(the file ood.txt): what pdcnn.Classifier and the station compute with,
numpy only. pdcnn.ood describes the score and fits the threshold; it
offers every name here too.
"""

import os
from collections import namedtuple
from typing import Dict, Mapping, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from .files import read_values, write_values
from .geometry import CLASS_COUNT

Path = Union[str, "os.PathLike[str]"]
F32Array = npt.NDArray[np.float32]

FILE_NAME = "ood.txt"
FORMAT_VERSION = 2
CLASSES = CLASS_COUNT  # class scores the score reads
DEFAULT_FLAGGED = 0.005  # fraction of held-out clean recordings the threshold flags
DEFAULT_COUNT = 1000     # held-out clean recordings the threshold is chosen on

OodFit = namedtuple("OodFit", "threshold flagged_fraction count")
OodFit.__doc__ = """The fitted score: threshold (a float32 value), the fraction of
the held-out clean recordings it flagged (float) and their count (int)."""


def ood_scores(scores: npt.ArrayLike) -> Union[float, F32Array]:
    """ood_score float32 [N] of class scores float [N, 4] (or [4]: a float):
    minus the largest score, NaN when any score is NaN."""
    s = np.asarray(scores, np.float32)
    out = _row_scores(np.atleast_2d(s))
    return float(out[0]) if s.ndim == 1 else out


def _row_scores(s: F32Array) -> F32Array:
    """ood_score float32 [N] of class scores float32 [N, 4]."""
    if s.shape[1] != CLASSES:
        raise ValueError("class scores have shape %s; expected [N, %d]" % (s.shape, CLASSES))
    with np.errstate(invalid="ignore"):
        return -s.max(axis=1)  # NaN propagates


def flags(ood_score: npt.ArrayLike, threshold: float) -> npt.NDArray[np.bool_]:
    """Whether each ood_score (float or array) is above threshold; NaN is."""
    with np.errstate(invalid="ignore"):
        return ~(np.asarray(ood_score, np.float32) <= np.float32(threshold))


def ood_score(scores: npt.ArrayLike, fit: OodFit) -> Tuple[float, bool]:
    """(ood_score, flagged) of one recording's class scores float [4]."""
    s = ood_scores(scores)
    if not isinstance(s, float):
        raise ValueError("ood_score takes one recording's class scores [%d]; ood_scores takes [N, %d]"
                         % (CLASSES, CLASSES))
    return s, bool(flags(s, fit.threshold))


def choose_threshold(held_out_scores: npt.ArrayLike, flagged_fraction: float = DEFAULT_FLAGGED) -> float:
    """The float32 threshold above which `flagged_fraction` of the held-out
    clean ood_scores float [N] lie (the quantile, rounded to float32)."""
    s = np.asarray(held_out_scores, np.float64)
    s = s[np.isfinite(s)]
    if len(s) == 0:
        raise ValueError("no finite held-out scores to choose a threshold on")
    return float(np.float32(np.quantile(s, 1.0 - flagged_fraction)))


def fit_scores(held_out_class_scores: npt.ArrayLike, flagged_fraction: float = DEFAULT_FLAGGED) -> OodFit:
    """OodFit of the class scores float [N, 4] of held-out clean recordings."""
    s = _row_scores(np.atleast_2d(np.asarray(held_out_class_scores, np.float32)))
    t = choose_threshold(s, flagged_fraction)
    return OodFit(t, float(flags(s, t).mean()), len(s))


def write(folder: Path, fit: OodFit) -> None:
    """Writes fit as folder/ood.txt (see pdcnn.ood)."""
    write_values(os.path.join(folder, FILE_NAME),
                 [FORMAT_VERSION, CLASSES, fit.threshold, fit.flagged_fraction, fit.count])


def read(folder_or_file: Path) -> OodFit:
    """The OodFit of ood.txt (a folder holding it, or the file itself);
    ValueError in plain words for another format or a damaged file."""
    path = folder_or_file
    if os.path.isdir(path):
        path = os.path.join(path, FILE_NAME)
    v = read_values(path)
    refit = "fit it again with: python3 -m pdcnn.ood fit MODEL_DIR"
    if len(v) == 0:
        raise ValueError("%s holds no numbers; %s" % (path, refit))
    if v[0] == 1:
        raise ValueError("%s is an OOD file of format 1 (a distance of the hidden values), which this version "
                         "no longer computes; %s" % (path, refit))
    if v[0] != FORMAT_VERSION:
        raise ValueError("%s is not an OOD file of format %d (first line: %s); %s"
                         % (path, FORMAT_VERSION, v[0], refit))
    if len(v) != 5 or v[1] != CLASSES or not np.isfinite(v[2]):
        raise ValueError("%s: format %d holds 5 numbers, the second %d and a finite threshold third; found %d "
                         "numbers; %s" % (path, FORMAT_VERSION, CLASSES, len(v), refit))
    return OodFit(float(v[2]), float(v[3]), int(v[4]))


def read_if_present(folder: Optional[Path]) -> Optional[OodFit]:
    """read(folder) when folder holds ood.txt, else None."""
    if folder is None or not os.path.isfile(os.path.join(os.fspath(folder), FILE_NAME)):
        return None
    return read(os.fspath(folder))


def network_outputs(arrays: Mapping[str, npt.ArrayLike], img: npt.ArrayLike) -> Tuple[F32Array, F32Array]:
    """(scores float32 [4], hidden values float32 [128]) of a 100x100 image,
    bit for bit the program's; arrays as pdcnn.network.load_arrays gives."""
    from . import forward  # the numpy network, loaded on first use
    flat = {n: np.ascontiguousarray(a, np.float32).ravel() for n, a in arrays.items()}
    kept: Dict[str, F32Array] = {}
    with np.errstate(all="ignore"):
        forward.network(flat, np.ascontiguousarray(img, np.float32).ravel(),
                        keep=lambda name, buf: kept.__setitem__(name, np.array(buf, np.float32)))
    return kept["scores"], kept["hidden"]
