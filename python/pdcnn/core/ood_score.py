"""The out-of-distribution score of a recording and its fitted limits
(the file ood.txt): what pdcnn.Classifier, the engine and the station
compute with, numpy only. pdcnn.ood describes the score and the file and
fits the limits; it offers every name here too.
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
FORMAT_VERSION = 3
CLASSES = CLASS_COUNT  # class scores the score reads
VALUES = 2 + 2 * CLASSES + 2  # numbers in the file
DEFAULT_COUNT = 6000  # held-out clean recordings the limits are chosen on (1,500 per class)
FALSE_ALARM_TARGET = 0.01  # no class's clean false-alarm rate above this (its 95 % upper bound, two-fold)
FRACTIONS = (0.02, 0.015, 0.01, 0.008, 0.006, 0.005, 0.004, 0.003, 0.002, 0.001, 0.0)  # tried, largest first
LABEL_FLOOR = np.float32(-100.0)  # the program's label ignores scores below this
REFIT = "fit it again with: pdcnn-ood fit --model %s"
OLD_FORMATS = {
    1: "a distance of the 128 hidden values to the class centres",
    2: "one threshold on the top class score for all classes",
}

OodFit = namedtuple("OodFit", "top_limit margin_limit flagged_fraction count")
OodFit.__doc__ = """The fitted score: top_limit and margin_limit, a tuple of four
float32 values each (per class, see pdcnn.ood), the fraction of the
held-out clean recordings flagged (float) and their count (int)."""


def program_labels(s: F32Array) -> npt.NDArray[np.int64]:
    """The program's label int [N] of class scores float32 [N, 4]: the first
    largest score not below -100, 0 when every score is below it."""
    label = np.zeros(len(s), np.int64)
    best = np.full(len(s), LABEL_FLOOR, np.float32)
    with np.errstate(invalid="ignore"):
        for k in range(s.shape[1]):
            take = s[:, k] >= best
            best = np.where(take, s[:, k], best)
            label[take] = k
    return label


def top_and_margin(scores: npt.ArrayLike) -> Tuple[F32Array, F32Array]:
    """(top float32 [N], margin float32 [N]) of class scores float [N, 4]:
    the largest score and its lead over the second largest; NaN when any
    score is NaN."""
    s = _checked(scores)
    with np.errstate(invalid="ignore"):
        ordered = np.sort(s, axis=1)  # NaN sorts last
        nan = np.isnan(s).any(axis=1)
        top = np.where(nan, np.float32(np.nan), ordered[:, -1]).astype(np.float32)
        margin = (top - ordered[:, -2]).astype(np.float32)
    return top, margin


def _checked(scores: npt.ArrayLike) -> F32Array:
    s = np.atleast_2d(np.asarray(scores, np.float32))
    if s.ndim != 2 or s.shape[1] != CLASSES:
        raise ValueError("class scores have shape %s; expected [N, %d]" % (np.shape(scores), CLASSES))
    return s


def ood_scores(scores: npt.ArrayLike, fit: "OodFit") -> Union[float, F32Array]:
    """ood_score float32 [N] of class scores float [N, 4] (or [4]: a float)
    under fit; NaN when any score is NaN."""
    s = _checked(scores)
    top, margin = top_and_margin(s)
    c = program_labels(s)
    tl = np.asarray(fit.top_limit, np.float32)[c]
    ml = np.asarray(fit.margin_limit, np.float32)[c]
    with np.errstate(invalid="ignore"):
        a = (tl - top).astype(np.float32)
        b = (ml - margin).astype(np.float32)
        out = np.where(np.isnan(a) | np.isnan(b), np.float32(np.nan), np.where(b > a, b, a)).astype(np.float32)
    return float(out[0]) if np.ndim(scores) == 1 else out


def flags(ood_score: npt.ArrayLike) -> npt.NDArray[np.bool_]:
    """Whether each ood_score (float or array) is above 0; NaN is."""
    with np.errstate(invalid="ignore"):
        return ~(np.asarray(ood_score, np.float32) <= np.float32(0.0))


def ood_score(scores: npt.ArrayLike, fit: OodFit) -> Tuple[float, bool]:
    """(ood_score, flagged) of one recording's class scores float [4]."""
    if np.ndim(scores) != 1:
        raise ValueError("ood_score takes one recording's class scores [%d]; ood_scores takes [N, %d]"
                         % (CLASSES, CLASSES))
    s = ood_scores(scores, fit)
    assert isinstance(s, float)
    return s, bool(flags(s))


def lower_limit(values: npt.ArrayLike, fraction: float) -> float:
    """The float32 value below which `fraction` of the finite values float
    [N] lie (the quantile, rounded to float32); -inf without values."""
    v = np.asarray(values, np.float64)
    v = v[np.isfinite(v)]
    if len(v) == 0:
        return float("-inf")
    return float(np.float32(np.quantile(v, fraction, method="lower")))  # a value held: at most fraction below it


def wilson(right: int, count: int, z: float = 1.959964) -> Tuple[float, float]:
    """(low, high) 95 % Wilson score interval of a proportion right/count;
    NaN for a count of 0."""
    if count == 0:
        return float("nan"), float("nan")
    p = right / count
    centre = (p + z * z / (2 * count)) / (1 + z * z / count)
    half = z * np.sqrt(p * (1 - p) / count + z * z / (4 * count * count)) / (1 + z * z / count)
    return centre - half, centre + half


def _limits(s: F32Array, fraction: float) -> OodFit:
    """Per class (the program's label), the limits below which fraction / 2
    of its top scores and of its margins lie; flagged_fraction left 0."""
    top, margin = top_and_margin(s)
    c = program_labels(s)
    tl = tuple(lower_limit(top[c == k], fraction / 2) for k in range(CLASSES))
    ml = tuple(lower_limit(margin[c == k], fraction / 2) for k in range(CLASSES))
    return OodFit(tl, ml, 0.0, len(s))


def cross_fitted_false_alarms(held_out_class_scores: npt.ArrayLike,
                              fraction: float) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """(flagged int [4], count int [4]) per class of clean recordings' class
    scores float [N, 4], each half flagged by limits fitted at `fraction` on
    the other half (every other recording of each class): the false alarms
    the fit makes on recordings it was not fitted on."""
    s = _checked(held_out_class_scores)
    label = program_labels(s)
    first = np.zeros(len(s), bool)
    for k in range(CLASSES):
        first[np.flatnonzero(label == k)[::2]] = True
    flagged = np.zeros(CLASSES, np.int64)
    count = np.zeros(CLASSES, np.int64)
    for half in (first, ~first):
        flag = flags(ood_scores(s[half], _limits(s[~half], fraction)))
        for k in range(CLASSES):
            flagged[k] += int(flag[label[half] == k].sum())
            count[k] += int((label[half] == k).sum())
    return flagged, count


def chosen_fraction(held_out_class_scores: npt.ArrayLike, target: float = FALSE_ALARM_TARGET) -> float:
    """The largest of FRACTIONS whose two-fold false alarms
    (cross_fitted_false_alarms) have a 95 % upper bound of at most `target`
    in every class; 0 when none has."""
    for fraction in FRACTIONS:
        flagged, count = cross_fitted_false_alarms(held_out_class_scores, fraction)
        if all(n == 0 or wilson(int(f), int(n))[1] <= target for f, n in zip(flagged, count)):
            return fraction
    return 0.0


def fit_scores(held_out_class_scores: npt.ArrayLike, flagged_fraction: Optional[float] = None) -> OodFit:
    """OodFit of the class scores float [N, 4] of held-out clean recordings:
    per class (the program's label), the limits below which flagged_fraction
    / 2 of its top scores and of its margins lie; flagged_fraction None:
    chosen_fraction of the same scores."""
    s = _checked(held_out_class_scores)
    if not np.isfinite(s).all(axis=1).any():
        raise ValueError("no finite held-out scores to fit the limits on")
    fit = _limits(s, chosen_fraction(s) if flagged_fraction is None else flagged_fraction)
    return fit._replace(flagged_fraction=float(np.float32(flags(ood_scores(s, fit)).mean())))  # as the file holds it


def write(folder: Path, fit: OodFit) -> None:
    """Writes fit as folder/ood.txt (see pdcnn.ood)."""
    write_values(os.path.join(folder, FILE_NAME),
                 [FORMAT_VERSION, CLASSES, *fit.top_limit, *fit.margin_limit, fit.flagged_fraction, fit.count])


def read(folder_or_file: Path) -> OodFit:
    """The OodFit of ood.txt (a folder holding it, or the file itself);
    ValueError in plain words for another format or a damaged file."""
    path = os.fspath(folder_or_file)
    if os.path.isdir(path):
        path = os.path.join(path, FILE_NAME)
    v = read_values(path)
    refit = REFIT % (os.path.dirname(path) or ".")
    if len(v) == 0:
        raise ValueError("%s holds no numbers; %s" % (path, refit))
    if v[0] in OLD_FORMATS:
        raise ValueError("%s is an OOD file of format %d (%s); pdcnn reads format %d (limits of the top score "
                         "and its margin per class); %s" % (path, v[0], OLD_FORMATS[int(v[0])], FORMAT_VERSION, refit))
    if v[0] != FORMAT_VERSION:
        raise ValueError("%s is not an OOD file of format %d (first line: %s); %s"
                         % (path, FORMAT_VERSION, v[0], refit))
    if len(v) != VALUES or v[1] != CLASSES or np.isnan(v[2:2 + 2 * CLASSES]).any():
        raise ValueError("%s: format %d holds %d numbers, the second %d, then %d limits that are not NaN; "
                         "found %d numbers; %s" % (path, FORMAT_VERSION, VALUES, CLASSES, 2 * CLASSES, len(v), refit))
    f32 = [float(np.float32(x)) for x in v]
    return OodFit(tuple(f32[2:2 + CLASSES]), tuple(f32[2 + CLASSES:2 + 2 * CLASSES]), float(v[-2]), int(v[-1]))


def read_if_present(folder: Optional[Path]) -> Optional[OodFit]:
    """read(folder) when folder holds ood.txt, else None."""
    if folder is None or not os.path.isfile(os.path.join(os.fspath(folder), FILE_NAME)):
        return None
    return read(os.fspath(folder))


def network_outputs(arrays: Mapping[str, npt.ArrayLike], img: npt.ArrayLike) -> Tuple[F32Array, F32Array]:
    """(scores float32 [4], hidden values float32 [128]) of a 100x100 image,
    bit for bit the program's; arrays as pdcnn.network.load_arrays gives."""
    from ..reference import forward
    flat = {n: np.ascontiguousarray(a, np.float32).ravel() for n, a in arrays.items()}
    kept: Dict[str, F32Array] = {}
    with np.errstate(all="ignore"):
        forward.network(flat, np.ascontiguousarray(img, np.float32).ravel(),
                        keep=lambda name, buf: kept.__setitem__(name, np.array(buf, np.float32)))
    return kept["scores"], kept["hidden"]
