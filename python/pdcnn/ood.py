"""How unlike the training data a recording looks, from the network's own
class scores: the out-of-distribution (OOD) score is minus the largest of
the four raw scores (the last layer's outputs, before the softmax),

    ood_score = -max(score0, score1, score2, score3)      float32, exact
    flagged   = not (ood_score <= threshold)               (NaN is flagged)

A recording of a trained class drives one class score high; a recording
the network has no class for leaves all four low, although the softmax,
which only sees their differences, can still give one of them 100 %. The
threshold is chosen on held-out clean recordings (their own seed stream,
which neither training nor pdcnn.evaluate uses) so that a set fraction of
them, 0.5 % by default, scores above it.

pdcnn-batch (from --model's ood.txt) and pdcnn.Classifier (for a model
folder) write the score and the flag beside each classified recording, the
same bits both ways: the maximum of four float32 values and a comparison
with a float32 threshold involve no rounding.

Measured on the committed model (README, "Out-of-distribution score"):
it flags every single-glitch-in-noise and every lone-impulse probe, and
about 0.5 % of clean held-out recordings.

What it catches: inputs that excite none of the classes strongly, such as
background noise with a lone glitch, a lone impulse on a silent line, and
more often than clean data, recordings whose noise level is well above
what the network was trained on. What it cannot catch: a recording that
looks to the network like a trained class although it is something else
(a new discharge type whose image resembles a known one gets a high class
score and passes); anything the network's image does not show (the image
counts magnitudes only); and, with a threshold that flags 0.5 % of clean
data, inputs whose top score lands among the lowest of the clean ones.
The score depends on the last layer's biases, so a model whose biases
change (retraining, pdcnn.train's shift) needs its threshold fitted again:

    /usr/bin/python3 -m pdcnn.ood fit MODEL_DIR [--count 1000] [--seed 1] [--flagged 0.005]

The file `ood.txt` beside the ten parameter files holds the fit as plain
numbers, one per line, written as the parameter files are (each float32's
shortest decimal); the program ignores it:

    line 1   2          format version
    line 2   4          class scores the score reads
    line 3   threshold
    line 4   the fraction of the held-out clean recordings above the threshold
    line 5   how many held-out clean recordings it was chosen on

Format 1 (a distance of the 128 hidden values to class centres, 644
numbers) is refused with a message saying how to refit.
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
FORMAT_VERSION = 2
CLASSES = 4
DEFAULT_FLAGGED = 0.005  # fraction of held-out clean recordings the threshold flags
DEFAULT_COUNT = 2000     # held-out clean recordings the threshold is chosen on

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
    """Writes fit as folder/ood.txt (see the module text)."""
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
    images, _ = train.make_images(count, seed, train.CALIBRATION_STREAM, workers, False, log)
    return train.forward(model, images)[0], images


def main(argv: Sequence[str]) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m pdcnn.ood", description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    f = sub.add_parser("fit", help="fit the threshold of a model folder and write its ood.txt")
    f.add_argument("model", help="folder of the ten parameter files; ood.txt is written there")
    f.add_argument("--count", type=int, default=DEFAULT_COUNT, help="held-out clean recordings (default %(default)s)")
    f.add_argument("--seed", type=int, default=1, help="the training seed (default %(default)s)")
    f.add_argument("--flagged", type=float, default=DEFAULT_FLAGGED,
                   help="fraction of them the threshold flags (default %(default)s)")
    f.add_argument("--threads", type=int, default=2, help="processes making the images")
    a = ap.parse_args(argv)
    if not 0.0 <= a.flagged < 1.0 or a.count < 1:
        ap.error("--flagged must lie in [0, 1) and --count be at least 1")
    from .model import load
    log = lambda s: print(s, flush=True)
    scores, _ = held_out_scores(load(a.model), a.count, a.seed, a.threads, log)
    fit = fit_scores(scores, a.flagged)
    write(a.model, fit)
    log("%s: threshold %.9g flags %d of %d held-out clean recordings"
        % (os.path.join(a.model, FILE_NAME), fit.threshold, round(fit.flagged_fraction * fit.count), fit.count))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
