"""The program's computation in numpy float32, bit for bit: the gate's
statistics and verdict, the amplitude-time image, the network's stages and
scores, the confidence (softmax of the top class) and the label.

Every float operation happens in single precision in the program's order:
the sums are sequential loops or accumulations (never numpy's pairwise
np.sum or a BLAS dot product), every product is rounded to float32 before it
is added, and the exponential is e^x correctly rounded to float32, computed
with the same double operations in the same order as the program's.
IEEE results (inf, NaN) are wanted here, so each public function computes
with numpy's warnings off, inside np.errstate.

Flat arrays throughout: an image is float32 [10000] (row-major 100x100), a
feature map [kernels * side * side].
"""

from __future__ import annotations

import functools
import math
import struct
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, TypeVar, Union, cast

import numpy as np
import numpy.typing as npt

from ..core.geometry import IMAGE_SIDE

F32 = np.float32
F32Array = npt.NDArray[np.float32]
_Function = TypeVar("_Function", bound=Callable[..., Any])


def _quiet(f: _Function) -> _Function:
    """f computed with numpy's floating-point warnings off (locally)."""
    @functools.wraps(f)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        with np.errstate(all="ignore"):
            return f(*args, **kwargs)
    return cast(_Function, wrapper)


# The exponential: e^x = 2^(k/8) e^r with x = k ln2/8 + r, carried as a pair of
# doubles and rounded once to float32. Python floats are IEEE doubles and
# each operation below is rounded on its own, as in the program.
_POW2_EIGHTHS = [(float.fromhex(h), float.fromhex(l)) for h, l in [  # 2^(j/8) = hi + lo
    ("0x1.0000000000000p+0", "0x0.0p+0"),
    ("0x1.172b83c7d517bp+0", "-0x1.19041b9d78a76p-55"),
    ("0x1.306fe0a31b715p+0", "0x1.6f46ad23182e4p-55"),
    ("0x1.4bfdad5362a27p+0", "0x1.d4397afec42e2p-56"),
    ("0x1.6a09e667f3bcdp+0", "-0x1.bdd3413b26456p-54"),
    ("0x1.8ace5422aa0dbp+0", "0x1.6e9f156864b27p-54"),
    ("0x1.ae89f995ad3adp+0", "0x1.7a1cd345dcc81p-54"),
    ("0x1.d5818dcfba487p+0", "0x1.2ed02d75b3707p-55"),
]]
_INV_LN2_X8 = float.fromhex("0x1.71547652b82fep+3")   # 8 / ln2
_ROUND_SHIFT = float.fromhex("0x1.8p52")              # rounds to an integer
_LN2_A = float.fromhex("0x1.62e42fefa3800p-4")        # ln2/8 = a + b + c
_LN2_B = float.fromhex("0x1.ef35793c76000p-48")
_LN2_C = float.fromhex("0x1.cc01f97b57a08p-90")
_INV_FACT = [float.fromhex(h) for h in [                 # 1/n!, n = 3..10
    "0x1.5555555555555p-3", "0x1.5555555555555p-5", "0x1.1111111111111p-7", "0x1.6c16c16c16c17p-10",
    "0x1.a01a01a01a01ap-13", "0x1.a01a01a01a01ap-16", "0x1.71de3a556c734p-19", "0x1.27e4fb7789f5cp-22"]]
_LARGEST_FINITE = float.fromhex("0x1.62e42ep+6")      # largest x with a finite e^x


def _two_sum(a: float, b: float) -> Tuple[float, float]:
    """a + b = s + err exactly."""
    s = a + b
    bb = s - a
    return s, (a - (s - bb)) + (b - bb)


def _split(a: float) -> Tuple[float, float]:
    t = 134217729.0 * a  # 2^27 + 1
    hi = t - (t - a)
    return hi, a - hi


def _two_product(a: float, b: float) -> Tuple[float, float]:
    """a * b = p + err exactly (Dekker)."""
    p = a * b
    ah, al = _split(a)
    bh, bl = _split(b)
    return p, ((ah * bh - p) + ah * bl + al * bh) + al * bl


@_quiet
def expf(v: Union[float, np.floating[Any]]) -> np.float32:
    """e^v correctly rounded to float32."""
    x = F32(v)
    if x != x:
        return x
    if x > _LARGEST_FINITE:
        return F32(np.inf)
    if x < -104.0:
        return F32(0.0)
    xd = float(x)
    kd = (xd * _INV_LN2_X8 + _ROUND_SHIFT) - _ROUND_SHIFT
    k = int(kd)
    r1 = xd - kd * _LN2_A
    rh, rl = _two_sum(r1, -(kd * _LN2_B))
    rl = rl - kd * _LN2_C
    ph, pl = _two_product(rh, rh)
    p = _INV_FACT[7]
    for c in reversed(_INV_FACT[:7]):
        p = c + rh * p
    cubic = (ph * rh) * p
    sh, sl = _two_sum(rh, ph * 0.5)
    sl = sl + (((cubic + rh * rl) + pl * 0.5) + rl)
    j = k % 8
    th, tl = _POW2_EIGHTHS[j]
    qh, ql = _two_product(th, sh)
    yh, yl = _two_sum(th, qh)
    yl = yl + (((tl * sh + ql) + th * sl) + tl)
    zh, zl = _two_sum(yh, yl)
    # Round the pair's sum to odd in double, then to float32: one correct rounding.
    u = struct.unpack("<Q", struct.pack("<d", math.ldexp(zh, (k - j) // 8)))[0]
    if zl != 0.0 and u & 1 == 0:
        u = u + 1 if zl > 0.0 else u - 1
    return F32(struct.unpack("<d", struct.pack("<Q", u))[0])


def magnitudes(x: npt.ArrayLike) -> F32Array:
    """fabsf: clears the sign bit, NaN stays NaN."""
    return (np.asarray(x, F32).view(np.uint32) & np.uint32(0x7FFFFFFF)).view(F32)


def sequential_sum(terms: F32Array) -> np.float32:
    """+0.0 + t0 + t1 + ... strictly left to right, in float32."""
    return np.add.accumulate(np.concatenate((np.zeros(1, F32), terms)), dtype=F32)[-1]


@_quiet
def calculate_statistics(arr: F32Array) -> List[np.float32]:
    _f32(arr)
    a = magnitudes(arr)
    if np.isnan(a[0]):
        vmax = a[0]
    else:
        vmax = np.fmax.reduce(a)  # the largest non-NaN magnitude
    total = sequential_sum(a)
    total_sq = sequential_sum(a * a)  # each square rounded, then added
    n = F32(len(a))
    mean = total / n
    variance = (total_sq / n) - (mean * mean)
    std = np.sqrt(variance)
    return [vmax, mean, std]


@_quiet
def over_threshold(arr: F32Array, value: Sequence[np.float32]) -> npt.NDArray[np.bool_]:
    """The samples more than 20 deviations above the mean magnitude."""
    k = (magnitudes(arr) - value[1]) / value[2]
    return k > F32(20.0)


@_quiet
def check_threshold(arr: F32Array, value: Sequence[np.float32]) -> int:
    return 1 if bool(np.any(over_threshold(arr, value))) else 0


@_quiet
def generate_matrix(arr: F32Array, value: Sequence[np.float32]) -> F32Array:
    a = magnitudes(arr)
    y = value[0] / F32(100.0)
    q = a / y  # >= 0 or NaN: magnitudes and the largest of them
    inside = (q >= F32(-2147483648.0)) & (q < F32(2147483648.0))  # False for NaN
    row = np.where(inside, np.clip(np.trunc(q), F32(0), F32(99)), F32(0)).astype(np.int32)
    cell = row * 100 + time_bins(len(a))
    img = np.bincount(cell[a != F32(0)], minlength=10000).astype(F32)  # NaN is counted
    return img


_time_bins: Dict[int, npt.NDArray[np.int32]] = {}


def time_bins(n: int) -> npt.NDArray[np.int32]:
    """The image column of each of n samples: index // (n // 100 in 16 bits), at most 99."""
    if n not in _time_bins:
        x = (n // 100) & 0xFFFF
        _time_bins.clear()
        _time_bins[n] = np.minimum(np.arange(n, dtype=np.int32) // x, 99)
    return _time_bins[n]


def _f32(*arrays: npt.NDArray[Any]) -> None:
    for a in arrays:
        if a.dtype != F32:
            raise TypeError("float32 expected, got %s" % a.dtype)


def expand(m: F32Array, n: int, layers: int) -> F32Array:
    _f32(m)
    p = n + 2
    out = np.zeros((layers, p, p), F32)
    out[:, 1:-1, 1:-1] = np.asarray(m, F32).reshape(layers, n, n)
    return out.reshape(-1)


def convolution(w: F32Array, channels: int, kernels: int, b: F32Array, m: F32Array, side: int) -> F32Array:
    _f32(w, b, m)
    r = side - 2
    x = m.reshape(channels, side, side)
    w = w[: kernels * channels * 9].reshape(kernels, channels, 3, 3)
    total = np.zeros((kernels, r, r), F32)
    for c in range(channels):
        part = np.zeros((kernels, r, r), F32)
        for i in range(3):
            for j in range(3):
                part += w[:, c, i, j][:, None, None] * x[c, i:i + r, j:j + r][None, :, :]
        total += part
    s = total + b[:kernels][:, None, None]
    return np.where(s > F32(0), s, F32(0)).astype(F32).reshape(-1)


def pooling(kernels: int, m: F32Array, side: int) -> F32Array:
    _f32(m)
    h = side // 2
    x = m.reshape(kernels, side, side)
    p = np.zeros((kernels, h, h), F32)
    for i in (0, 1):
        for j in (0, 1):
            v = x[:, i:2 * h:2, j:2 * h:2]
            p = np.where(v >= p, v, p)
    return p.astype(F32).reshape(-1)


def dense(w: F32Array, v: F32Array, b: F32Array, n_out: int, n_in: int, rectify: bool) -> F32Array:
    """out[n] = (+0.0 + w[n,0]*v[0] + ... + w[n,n_in-1]*v[n_in-1]) + b[n]."""
    _f32(w, v, b)
    wt = np.ascontiguousarray(w[: n_out * n_in].reshape(n_out, n_in).T)
    acc = np.zeros(n_out, F32)
    for i in range(n_in):
        acc += wt[i] * v[i]
    s = acc + b[:n_out]
    if rectify:
        s = np.where(s > F32(0), s, F32(0))
    return s.astype(F32)


@_quiet
def calculate_probabilities(scores: Sequence[np.float32]) -> np.float32:
    def probabilities(terms: Sequence[np.float32]) -> Tuple[np.float32, List[np.float32]]:
        total = F32(0)
        for t in terms:
            total = total + t
        res = []
        for t in terms:
            q = t / total
            res.append(F32(1.0) if np.isnan(q) else q)
        return total, res

    temp = [expf(s) for s in scores]
    total, result = probabilities(temp)
    if (np.isinf(total) and total > 0 or total == 0) and not any(np.isnan(s) for s in scores):
        top = max(scores)
        temp = [F32(1.0) if s == top else expf(s - top) for s in scores]
        total, result = probabilities(temp)
    best = 0
    for k in range(1, len(result)):
        if result[k] > result[best]:
            best = k
    return result[best] * F32(100.0)


LABEL_FLOOR = F32(-100.0)  # the program's label ignores scores below this


class LabelRuleWarning(UserWarning):
    """Some class score fell below -100, where the program's label stops
    following the largest score."""


def label_note(scores: Sequence[float], label: int) -> Optional[str]:
    """The note of a classification whose label contradicts its float32
    scores [4]: every score below -100, where the program's rule gives label
    0, and the largest score another class's; None otherwise. pdcnn-batch's
    note column says the same (label_note in src/batch/classify_file.h)."""
    s = [F32(v) for v in scores]
    top = 0
    for k in range(1, len(s)):
        if s[k] > s[top]:
            top = k
    if not all(v < LABEL_FLOOR for v in s) or top == label:
        return None
    return ("every class score is below -100, so the label is %d by the program's rule, not %d of the highest score"
            % (label, top))


def calculate_label(scores: Sequence[np.float32]) -> int:
    max_temp = F32(-100.0)
    label = 0
    for n, s in enumerate(scores):
        if s >= max_temp:
            max_temp = s
            label = n
    return label


@_quiet
def network(params: Mapping[str, F32Array], image: F32Array,
            keep: Callable[[str, F32Array], None] = lambda name, buf: None) -> F32Array:
    """The class scores float32 [classes] of a flat float32 [10000] image;
    params maps each tensor's file name (conv1_weight, ...) to its flat
    float32 array, whose sizes give the kernels and channels of each layer.
    keep(name, buffer) is handed every intermediate buffer."""
    keep("image", image)
    m = image
    side = IMAGE_SIDE
    for blk in (1, 2, 3):
        kernels = len(params["conv%d_bias" % blk])
        channels = len(params["conv%d_weight" % blk]) // (9 * kernels)
        e = expand(m, side, channels)
        c = convolution(params["conv%d_weight" % blk], channels, kernels, params["conv%d_bias" % blk], e, side + 2)
        m = pooling(kernels, c, side)
        keep("conv%d" % blk, c)
        keep("pool%d" % blk, m)
        side //= 2
    n_hidden = len(params["fc1_bias"])
    hidden = dense(params["fc1_weight"], m, params["fc1_bias"], n_hidden, len(m), True)
    n = len(params["fc2_bias"])
    scores = dense(params["fc2_weight"], hidden, params["fc2_bias"], n, n_hidden, False)
    keep("hidden", hidden)
    keep("scores", scores)
    return scores
