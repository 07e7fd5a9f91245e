"""How unlike the training data a recording looks, and how likely the
network's own label is wrong, from the network's four raw class scores
(the last layer's outputs, before the softmax).

With `top` the largest score, `second` the next and c the program's label:

    margin    = top - second                                   float32
    ood_score = max(top_limit[c] - top, margin_limit[c] - margin)   float32
    flagged   = not (ood_score <= 0)                           (NaN is flagged)

i.e. a recording is flagged when its top score or its lead over the
runner-up is lower than the fit accepts for the class it was given. A
recording of a trained class drives one class score high and well ahead
of the others; one the network has no class for leaves all four low (the
softmax, which sees only their differences, can still give one 100 %),
and one the network hesitates over leaves two close together, which is
where most of its wrong labels are. Each limit is the (fraction / 2)
quantile of its quantity over held-out clean recordings the network gave
that class (their own seed stream, which neither training nor
pdcnn.evaluate uses), so at most `fraction` (0.2 % by default) of each
class's clean recordings are flagged. Every step is one float32 operation
(a subtraction, a comparison), so pdcnn-batch (from --model's ood.txt),
pdcnn.Classifier, the station and this module give the same bits.

What it catches: inputs that excite no class strongly (background noise
with a lone glitch, a lone impulse on a silent line), recordings far
noisier or more distorted than the training data, and labels the network
was torn over. What it cannot catch: a recording that looks to the
network like a trained class although it is something else (a new
discharge type whose image resembles a known one gets a high score with
a wide margin and passes), anything the network's image does not show
(the image counts magnitudes only), and a wrong label given with a
clean recording's assurance. The score depends on the last layer, so a
model whose parameters change needs its limits fitted again:

    /usr/bin/python3 -m pdcnn.ood fit --model MODEL_DIR [--count 2000] [--seed 1] [--flagged 0.002]

The file `ood.txt` beside the ten parameter files holds the fit as plain
numbers, one per line, written as the parameter files are (each float32's
shortest decimal); the program ignores it:

    line 1       3        format version
    line 2       4        class scores the score reads
    lines 3-6    top_limit of classes 0-3
    lines 7-10   margin_limit of classes 0-3
    line 11      the fraction of the held-out clean recordings flagged
    line 12      how many held-out clean recordings it was chosen on

A file of another format is refused with a message saying what it holds
and how to fit it again.
"""

import argparse
import os
import sys
from collections import namedtuple
from typing import TYPE_CHECKING, Callable, Dict, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from .files import read_values, write_values

if TYPE_CHECKING:
    from .model import PDCNN

Path = Union[str, "os.PathLike[str]"]
F32Array = npt.NDArray[np.float32]

FILE_NAME = "ood.txt"
FORMAT_VERSION = 3
CLASSES = 4
VALUES = 2 + 2 * CLASSES + 2  # numbers in the file
DEFAULT_FLAGGED = 0.002  # fraction of each class's held-out clean recordings the fit flags
DEFAULT_COUNT = 2000     # held-out clean recordings the limits are chosen on
LABEL_FLOOR = np.float32(-100.0)  # the program's label ignores scores below this
REFIT = "fit it again with: python3 -m pdcnn.ood fit --model %s"
OLD_FORMATS = {
    1: "a distance of the 128 hidden values to the class centres",
    2: "one threshold on the top class score for all classes",
}

OodFit = namedtuple("OodFit", "top_limit margin_limit flagged_fraction count")
OodFit.__doc__ = """The fitted score: top_limit and margin_limit, a tuple of four
float32 values each (per class, see the module text), the fraction of the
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


def fit_scores(held_out_class_scores: npt.ArrayLike, flagged_fraction: float = DEFAULT_FLAGGED) -> OodFit:
    """OodFit of the class scores float [N, 4] of held-out clean recordings:
    per class (the program's label), the limits below which flagged_fraction
    / 2 of its top scores and of its margins lie."""
    s = _checked(held_out_class_scores)
    if not np.isfinite(s).all(axis=1).any():
        raise ValueError("no finite held-out scores to fit the limits on")
    top, margin = top_and_margin(s)
    c = program_labels(s)
    tl = tuple(lower_limit(top[c == k], flagged_fraction / 2) for k in range(CLASSES))
    ml = tuple(lower_limit(margin[c == k], flagged_fraction / 2) for k in range(CLASSES))
    fit = OodFit(tl, ml, 0.0, len(s))
    return fit._replace(flagged_fraction=float(np.float32(flags(ood_scores(s, fit)).mean())))  # as the file holds it


def write(folder: Path, fit: OodFit) -> None:
    """Writes fit as folder/ood.txt (see the module text)."""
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


def auroc(score: npt.ArrayLike, wrong: npt.ArrayLike) -> float:
    """Area under the ROC curve of `score` float [N] for telling the wrong
    labels (bool [N]) from the right ones: the chance that a wrong one
    scores above a right one (ties count half; NaN scores rank highest).
    NaN when either group is empty."""
    s = np.nan_to_num(np.asarray(score, np.float64), nan=np.inf)
    w = np.asarray(wrong, bool)
    pos, neg = s[w], s[~w]
    if len(pos) == 0 or len(neg) == 0:
        return float("nan")
    from scipy.stats import rankdata
    ranks = rankdata(np.concatenate([pos, neg]))
    return float((ranks[:len(pos)].sum() - len(pos) * (len(pos) + 1) / 2) / (len(pos) * len(neg)))


def network_outputs(arrays: Mapping[str, npt.ArrayLike], img: npt.ArrayLike) -> Tuple[F32Array, F32Array]:
    """(scores float32 [4], hidden values float32 [128]) of a 100x100 image,
    bit for bit the program's; arrays as pdcnn.network.load_arrays gives."""
    from . import forward
    flat = {n: np.ascontiguousarray(a, np.float32).ravel() for n, a in arrays.items()}
    kept: Dict[str, F32Array] = {}
    with np.errstate(all="ignore"):
        forward.network(flat, np.ascontiguousarray(img, np.float32).ravel(),
                        keep=lambda name, buf: kept.__setitem__(name, np.array(buf, np.float32)))
    return kept["scores"], kept["hidden"]


def held_out_scores(model: "PDCNN", count: int = DEFAULT_COUNT, seed: int = 1, workers: int = 2,
                    log: Optional[Callable[[str], None]] = None) -> Tuple[F32Array, F32Array]:
    """(class scores float32 [count, 4], images float32 [count, 100, 100]) of
    `count` held-out clean recordings (pdcnn.train's calibration stream) by
    the torch model `model`, as pdcnn.train measures them."""
    from . import train
    if log:
        log("making %d held-out clean images for the OOD limits" % count)
    images, _ = train.make_images(count, seed, train.CALIBRATION_STREAM, workers, False, log)
    return train.forward(model, images)[0], images


def main(argv: Sequence[str]) -> int:
    from .cli import HelpFormatter
    ap = argparse.ArgumentParser(prog="python3 -m pdcnn.ood", description=__doc__.split("\n\n")[0],
                                 epilog=__doc__[__doc__.index("With `top`"):], formatter_class=HelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True, metavar="fit")
    f = sub.add_parser("fit", help="fit the limits of a model folder and write its ood.txt.",
                       description="Fits the per-class limits on held-out clean recordings and writes ood.txt "
                                   "into the model folder.",
                       formatter_class=HelpFormatter)
    f.add_argument("folder", nargs="?", help="the model folder, as --model gives it (either form).")
    f.add_argument("--model", help="folder of the ten parameter files; ood.txt is written there.")
    f.add_argument("--count", type=int, default=DEFAULT_COUNT, help="held-out clean recordings.")
    f.add_argument("--seed", type=int, default=1, help="the training seed.")
    f.add_argument("--flagged", type=float, default=DEFAULT_FLAGGED,
                   help="fraction of each class's held-out recordings the limits flag.")
    f.add_argument("--threads", type=int, default=2, help="processes making the images.")
    a = ap.parse_args(argv)
    if (a.folder is None) == (a.model is None):
        f.error("name the model folder once: --model DIR (or as the one argument)")
    folder = a.model if a.model is not None else a.folder
    if not 0.0 <= a.flagged < 1.0 or a.count < 1:
        f.error("--flagged must lie in [0, 1) and --count be at least 1")
    from .network import model_folder_problem
    problem = model_folder_problem(folder)
    if problem:
        f.error(problem)
    from . import train  # noqa: F401 (first: it caps torch's kernels before torch loads, as training does)
    from .model import load
    log = lambda s: print(s, flush=True)
    try:
        model = load(folder)
    except (OSError, ValueError) as e:
        f.error("%s: %s" % (folder, e))
    scores, _ = held_out_scores(model, a.count, a.seed, a.threads, log)
    fit = fit_scores(scores, a.flagged)
    write(folder, fit)
    log("%s: flags %d of %d held-out clean recordings; top-score limits %s, margin limits %s"
        % (os.path.join(folder, FILE_NAME), round(fit.flagged_fraction * fit.count), fit.count,
           " ".join("%.4g" % v for v in fit.top_limit), " ".join("%.4g" % v for v in fit.margin_limit)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
