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
from typing import TYPE_CHECKING, Callable, Optional, Sequence, Tuple

from .ood_score import (CLASSES, DEFAULT_COUNT, DEFAULT_FLAGGED, FILE_NAME, FORMAT_VERSION,  # noqa: F401
                        F32Array, OodFit, Path, choose_threshold, fit_scores, flags, network_outputs, ood_score,
                        ood_scores, read, read_if_present, write)

if TYPE_CHECKING:
    from .model import PDCNN


def held_out_scores(model: "PDCNN", count: int = DEFAULT_COUNT, seed: int = 1, workers: int = 2,
                    log: Optional[Callable[[str], None]] = None) -> Tuple[F32Array, F32Array]:
    """pdcnn.train.held_out_scores: (class scores float32 [count, 4], images
    float32 [count, 100, 100]) of `count` held-out clean recordings by the
    torch model `model` (torch loaded on first use)."""
    from . import train
    return train.held_out_scores(model, count, seed, workers, log)


def main(argv: Optional[Sequence[str]] = None) -> int:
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
