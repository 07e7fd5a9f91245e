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
that class: 6,000 by default, of the calibration seed stream
(SeedSequence([seed, 6, ...]) of the training seed), which neither
training (stream 1) nor pdcnn.evaluate (stream 2) uses. The fraction is
the largest of 2 %, 1.5 %, 1 %, 0.8 %, ... 0.1 %, 0 whose two-fold false
alarms (each half of every class flagged by limits fitted on the other
half) have a 95 % Wilson upper bound of at most 1 % in every class;
--flagged sets it instead. Every step is one float32 operation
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

    /usr/bin/python3 -m pdcnn.ood fit --model MODEL_DIR [--count 6000] [--seed 1] [--flagged F]

The file `ood.txt` beside the ten parameter files holds the fit as plain
numbers, one per line, written as the parameter files are (each float32's
shortest decimal); the program ignores it:

    line 1       3        format version
    line 2       4        class scores the score reads
    lines 3-6    top_limit of classes 0-3
    lines 7-10   margin_limit of classes 0-3
    line 11      the fraction of the held-out clean recordings flagged by
                 the limits fitted on them all
    line 12      how many held-out clean recordings it was chosen on

A file of another format is refused with a message saying what it holds
and how to fit it again.
"""

import os
import sys
from typing import TYPE_CHECKING, Callable, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from ..core.ood_score import (CLASSES, DEFAULT_COUNT, FALSE_ALARM_TARGET, FILE_NAME, FORMAT_VERSION,  # noqa: F401
                              FRACTIONS, F32Array, LABEL_FLOOR, OLD_FORMATS, OodFit, Path, REFIT, VALUES,
                              chosen_fraction, cross_fitted_false_alarms, fit_scores, flags, lower_limit,
                              network_outputs, ood_score, ood_scores, program_labels, read, read_if_present,
                              top_and_margin, wilson, write)

if TYPE_CHECKING:
    from .model import PDCNN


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


def held_out_scores(model: "PDCNN", count: int = DEFAULT_COUNT, seed: int = 1, workers: int = 2,
                    log: Optional[Callable[[str], None]] = None) -> Tuple[F32Array, F32Array]:
    """pdcnn.train.held_out_scores: (class scores float32 [count, 4], images
    float32 [count, 100, 100]) of `count` held-out clean recordings by the
    torch model `model` (torch loaded on first use)."""
    from . import train
    return train.held_out_scores(model, count, seed, workers, log)


def main(argv: Optional[Sequence[str]] = None) -> int:
    from .. import cli
    ap = cli.ArgumentParser("pdcnn-ood", "The out-of-distribution score: its limits fitted for a model folder.",
                            epilog=__doc__.split("\n\n")[0] + "\n\n" + __doc__[__doc__.index("With `top`"):])
    sub = ap.add_subparsers(dest="command", required=True, metavar="fit")
    f = sub.add_parser("fit", help="fit the limits of a model folder and write its ood.txt.",
                       description="Fits the per-class limits on held-out clean recordings and writes ood.txt\n"
                                   "into the model folder.")
    f.add_argument("folder", nargs="?", help="the model folder, as --model gives it (either form).")
    f.add_argument("--model", help="folder of the ten parameter files; ood.txt is written there.")
    f.add_argument("--count", type=int, default=DEFAULT_COUNT,
                   help="held-out clean recordings (of the calibration stream).")
    f.add_argument("--seed", type=int, default=1, help="the training seed.")
    f.add_argument("--flagged", type=float,
                   help="fraction of each class's held-out recordings the limits flag (default: the largest "
                        "whose two-fold false alarms stay within 1 %% in every class; pdcnn-ood --help says how).")
    f.add_argument("--threads", type=int, default=2, help="processes making the images.")
    a = ap.parse_args(argv)
    if (a.folder is None) == (a.model is None):
        f.error("name the model folder once: --model DIR (or as the one argument)")
    folder = a.model if a.model is not None else a.folder
    if not (a.flagged is None or 0.0 <= a.flagged < 1.0) or a.count < 1:
        f.error("--flagged must lie in [0, 1) and --count be at least 1")
    from ..reference.network import model_folder_problem
    problem = model_folder_problem(folder)
    if problem:
        f.error(problem)
    from .model import load
    log = lambda s: print(s, flush=True)
    try:
        model = load(folder)
    except (OSError, ValueError) as e:
        f.error("%s: %s" % (folder, e))
    scores, _ = held_out_scores(model, a.count, a.seed, a.threads, log)
    fraction = chosen_fraction(scores) if a.flagged is None else a.flagged
    fit = fit_scores(scores, fraction)
    write(folder, fit)
    flagged, count = cross_fitted_false_alarms(scores, fraction)
    log("fraction %g: two-fold false alarms per class %s"
        % (fraction, ", ".join("%d/%d" % fc for fc in zip(flagged, count))))
    log("%s: flags %d of %d held-out clean recordings; top-score limits %s, margin limits %s"
        % (os.path.join(folder, FILE_NAME), round(fit.flagged_fraction * fit.count), fit.count,
           " ".join("%.4g" % v for v in fit.top_limit), " ".join("%.4g" % v for v in fit.margin_limit)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
