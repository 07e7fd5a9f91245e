"""The program's signal gate and amplitude-time image, in numpy.

Training data must be prepared with `image`: the network only ever sees what
this function returns, and it equals the program's own image bit for bit
(the tests check it against the program).
"""

from __future__ import annotations

import warnings
from collections import namedtuple

import numpy as np
import numpy.typing as npt

from . import forward
from ..core.geometry import IMAGE_SIDE, SIGNAL_LENGTH

Gate = namedtuple("Gate", "max mean std discharge image")
Gate.__doc__ = """What the program computes from a recording before the network runs.

max, mean, std  float32 statistics of the sample magnitudes
discharge       True when some sample lies more than 20 standard deviations
                above the mean magnitude (the program then classifies)
image           float32 [100, 100]: row r = amplitude bin r (row 0 the
                smallest magnitudes), column = time bin; cell = sample count
"""


class Truncated(UserWarning):
    """A recording longer than the program reads: only its start is used."""


def float_signal(signal: npt.ArrayLike, what: str = "the signal") -> npt.NDArray[np.floating]:
    """signal as a 1-D array [n] of floats, any float dtype in either byte
    order (as numpy compares dtypes: a pickled or copied float32 array is
    float32), not converted; ValueError naming `what` for any other shape or
    dtype (integers, complex, bool, text: not a recording) and for an empty
    array (as pdcnn-batch says of an empty .npy). The one rule of classify,
    classify_many, predict and image."""
    a = np.asarray(signal)
    if a.ndim != 1:
        raise ValueError("%s has shape %s; a recording is one-dimensional" % (what, a.shape))
    if a.dtype.kind != "f":
        raise ValueError("%s has dtype %s; a recording holds floats" % (what, a.dtype))
    if not len(a):
        raise ValueError("%s: the array is empty" % what)
    return a


def as_recording(signal: npt.ArrayLike) -> npt.NDArray[np.float32]:
    """The float32 array [SIGNAL_LENGTH] the program holds after reading
    `signal`, a 1-D array: values past the length are never read (a
    Truncated warning says so), a shorter signal leaves zeros. Other dtypes
    are rounded to float32 (to nearest), as the program's text parser
    rounds. A signal of another shape is refused (ValueError): a batch
    [k, n] is k recordings, not one."""
    x = np.asarray(signal)
    if x.ndim != 1:
        raise ValueError("a recording is one-dimensional; this signal has shape %s (for several recordings, "
                         "classify one row at a time)" % (x.shape,))
    x = float_signal(x)
    if len(x) > SIGNAL_LENGTH:
        warnings.warn("the recording has %d samples; only the first %d are read, as the program reads them"
                      % (len(x), SIGNAL_LENGTH), Truncated, stacklevel=3)
    if x.dtype != np.float32 or not x.dtype.isnative:
        x = x.astype(np.float32)
    if len(x) == SIGNAL_LENGTH:
        return x
    out = np.zeros(SIGNAL_LENGTH, np.float32)
    n = min(len(x), SIGNAL_LENGTH)
    out[:n] = x[:n]
    return out


def image(signal: npt.ArrayLike, make_image: bool = True) -> Gate:
    """Gate statistics, verdict and the 100x100 amplitude-time image of a
    recording, exactly as the program computes them (see Gate).

    NaN and infinite samples are handled as the program handles them; the
    image is returned also when there is no discharge, though the program
    then does not classify. With make_image=False only the gate runs and
    image is None."""
    x = as_recording(signal)
    stats = forward.calculate_statistics(x)
    verdict = forward.check_threshold(x, stats)
    img = forward.generate_matrix(x, stats).reshape(IMAGE_SIDE, IMAGE_SIDE) if make_image else None
    return Gate(stats[0], stats[1], stats[2], bool(verdict), img)
