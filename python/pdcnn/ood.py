"""How unlike the training data a recording looks, from the network's own
features: the 128 hidden values after the first dense layer and its
rectification (the input of the last layer).

The score is the distance of those values to the nearest class centre,
each unit scaled by its spread on the training set:

    z[k]      = (hidden[k] - centre[c][k]) / spread[k]          k = 0..127
    d[c]      = sqrt(sum over k of z[k]^2 / 128)                c = 0..3
    ood_score = min over c of d[c]          flagged: ood_score > threshold

centre[c] is the mean hidden vector of the training images of class c,
spread[k] the root mean square of hidden[k] - centre[class][k] over all
training images (floored at 1e-3 of the largest spread, so that a unit that
never fires on training data counts, but not infinitely), and threshold the
quantile of the scores of held-out clean recordings chosen at training time
(see pdcnn.train). A training image scores about 1.

What it catches: inputs whose image the network maps far from every class it
was trained on, in units of the training set's own spread. Measured on the
committed model, that spread is wide (the training data is augmented), and
a lone glitch in background noise (score 1.26) or a lone impulse on a silent
line (1.49) stays under its threshold (1.81): this score does not flag
them. What it cannot catch: a recording that looks like a trained class although it is
something else (a new discharge type whose image resembles a known one), or
anything the network's features do not see, since the score only measures
the features; a threshold set for <= 1 % false alarms also lets through
inputs that sit just outside the training clusters.

The file `ood.txt` beside the ten parameter files holds the fit as plain
numbers, one per line, as the parameter files are written (each float32's
shortest decimal; the program and pdcnn-batch ignore the file):

    line 1            1            format version
    line 2            128          H, hidden values
    line 3            4            C, classes
    line 4            threshold
    lines 5..        H values     spread[0..H-1]
    then             C*H values   centre[0][0..H-1], centre[1][0..H-1], ...

1 + 1 + 1 + 1 + 128 + 512 = 644 lines. The score is computed in double from
the float32 values, summing over k in index order.
"""

import os
from collections import namedtuple

import numpy as np

from .files import read_values, write_values

FILE_NAME = "ood.txt"
FORMAT_VERSION = 1

OodFit = namedtuple("OodFit", "threshold spread centres")
OodFit.__doc__ = """The fitted score: threshold (float), spread float32 [H],
centres float32 [C, H]."""


def fit(hidden, labels, spread_floor=1e-3):
    """OodFit (threshold still NaN) of training hidden values float [N, H]
    and their classes int [N]: class centres and per-unit spread."""
    h = np.asarray(hidden, np.float64)
    labels = np.asarray(labels)
    classes = int(labels.max()) + 1
    centres = np.stack([h[labels == c].mean(0) for c in range(classes)])
    spread = np.sqrt(((h - centres[labels]) ** 2).mean(0))
    spread = np.maximum(spread, spread_floor * spread.max())
    return OodFit(float("nan"), spread.astype(np.float32), centres.astype(np.float32))


def ood_scores(hidden, fit):
    """ood_score float64 [N] of hidden values float [N, H] (or [H]: a float)."""
    h = np.asarray(hidden, np.float64)
    one = h.ndim == 1
    h = np.atleast_2d(h)
    z = (h[:, None, :] - fit.centres.astype(np.float64)[None]) / fit.spread.astype(np.float64)
    d = np.sqrt((z * z).sum(2) / h.shape[1])
    s = d.min(1)
    return float(s[0]) if one else s


def ood_score(hidden, fit):
    """(ood_score, flagged) of one recording's hidden values float [H]:
    flagged when the score is above the fit's threshold."""
    s = ood_scores(hidden, fit)
    return s, bool(s > fit.threshold)


def choose_threshold(held_out_scores, flagged_fraction=0.005):
    """The threshold that flags `flagged_fraction` of held-out clean scores."""
    return float(np.quantile(np.asarray(held_out_scores, np.float64), 1.0 - flagged_fraction))


def write(folder, fit):
    """Writes fit as folder/ood.txt (see the module text)."""
    centres = np.asarray(fit.centres, np.float32)
    head = [FORMAT_VERSION, centres.shape[1], centres.shape[0], fit.threshold]
    write_values(os.path.join(folder, FILE_NAME),
                 np.concatenate([np.float32(head), np.asarray(fit.spread, np.float32), centres.ravel()]))


def read(folder_or_file):
    """The OodFit of ood.txt (a folder holding it, or the file itself)."""
    path = folder_or_file
    if os.path.isdir(path):
        path = os.path.join(path, FILE_NAME)
    v = read_values(path)
    if len(v) < 4 or v[0] != FORMAT_VERSION:
        raise ValueError("%s is not an OOD file of format %d (first line: %s)"
                         % (path, FORMAT_VERSION, v[0] if len(v) else "none"))
    h, c = int(v[1]), int(v[2])
    if h <= 0 or c <= 0 or len(v) != 4 + h + c * h:
        raise ValueError("%s holds %d values; H=%d, C=%d need %d" % (path, len(v), h, c, 4 + h + c * h))
    return OodFit(float(v[3]), v[4:4 + h].copy(), v[4 + h:].reshape(c, h).copy())


def hidden_values(arrays, img):
    """The 128 hidden values float32 [128] of a 100x100 image, bit for bit the
    program's (its float32 arithmetic and summation order; slow: seconds)."""
    return network_outputs(arrays, img)[1]


def network_outputs(arrays, img):
    """(scores float32 [4], hidden values float32 [128]) of a 100x100 image,
    bit for bit the program's; arrays as pdcnn.network.load_arrays gives."""
    from . import forward
    flat = {n: np.ascontiguousarray(a, np.float32).ravel() for n, a in arrays.items()}
    kept = {}
    with np.errstate(all="ignore"):
        forward.network(flat, np.ascontiguousarray(img, np.float32).ravel(),
                        keep=lambda name, buf: kept.__setitem__(name, np.array(buf, np.float32)))
    return kept["scores"], kept["hidden"]
