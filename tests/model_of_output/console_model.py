#!/usr/bin/python3
"""Reference model of pdcnn's console output, in numpy float32.

    /usr/bin/python3 tests/model_of_output/console_model.py WORKDIR [-o FILE] [--dump DIR]
    /usr/bin/python3 tests/model_of_output/console_model.py --self-test

The first form prints, as GBK bytes, the complete standard output that pdcnn
must produce when it is started in WORKDIR: the ten parameter loads with
their reports and progress bars, the eleven record reports, the switch to the
signal set split_3, the inference result and the completion line.  The one
thing that differs from run to run, the array address of a record report, is
printed as the token 0X{ADDRESS} (a record without an array prints 0X0).

--dump DIR also writes every intermediate buffer of the inference as raw
little-endian float32 (image.f32, conv1.f32, pool1.f32, ..., hidden.f32,
scores.f32, in the program's feature-map layout), to find the first stage at
which a build of pdcnn departs from the reference.

This is written from the program's documented behaviour, not from its C++
source, so the two can be compared byte for byte. The computation itself is
the package's numpy forward pass (python/pdcnn/reference/forward.py: float32 in the
program's order); this file adds the loads, the console reports and the
checks of those stages against literal loops.

Input files are assumed to hold one well-formed decimal number per line (as
make_demo_dataset and numpy's savetxt write them); anything else (words,
blank lines, lines over 109 characters, hexadecimal forms) is refused with a
message instead of being modelled.  Missing files are modelled.

--self-test checks the vectorised stages against plain element-by-element
float32 loops, checks that those loops tell a wrong summation order apart,
and checks the documented edge cases of the gate, the head and the loader's
progress bars.
"""

import ctypes
import os
import re
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "python"))
from pdcnn.reference.forward import (F32, calculate_label, calculate_probabilities,  # noqa: E402
                                     calculate_statistics, check_threshold, convolution, dense, expand, expf,
                                     generate_matrix, magnitudes, network, pooling, sequential_sum)

ADDRESS_TOKEN = "0X{ADDRESS}"
_ADDRESS_LINE = re.compile(rb"(model\.array\.address is: )0X[0-9A-F]+(\r?)")


def mask_addresses(output, expected):
    """pdcnn's output bytes with each record address replaced by the token
    where the expected output (this reference's) has the token.

    Only the low 32 bits of an address are printed, so an array that happens
    to sit at a multiple of 2^32 prints 0X0 just as a missing array does;
    such a line counts as an address wherever the reference has an array.
    A 0X0 where the reference has none stays as it is."""
    want = expected.split(b"\n")
    lines = output.split(b"\n")
    for i, line in enumerate(lines):
        m = _ADDRESS_LINE.fullmatch(line)
        if m and (not line.endswith((b"0X0", b"0X0\r")) or
                  (i < len(want) and ADDRESS_TOKEN.encode() in want[i])):
            lines[i] = m.group(1) + ADDRESS_TOKEN.encode() + m.group(2)
    return b"\n".join(lines)

# Registry order: name, capacity, channel, num_kernels.
RECORDS = [
    ("conv1_bias", 32, 0, 0),
    ("conv1_weight", 288, 1, 32),
    ("conv2_bias", 64, 0, 0),
    ("conv2_weight", 18432, 32, 64),
    ("conv3_bias", 128, 0, 0),
    ("conv3_weight", 73728, 64, 128),
    ("fc1_bias", 128, 0, 0),
    ("fc1_weight", 2359296, 0, 0),
    ("fc2_bias", 4, 0, 0),
    ("fc2_weight", 512, 0, 4),
    ("data", 1300000, 0, 0),
]
NETWORK = [r[0] for r in RECORDS[:10]]
BAR_MIN_LENGTH = 73728  # records of at least this capacity draw progress bars
LINE_BUFFER = 111       # the loader reads at most 110 characters per entry



def _strtof(text, end):
    """C's strtof, looked up in the running C library on first use."""
    if not _STRTOF:
        f = ctypes.CDLL(None).strtof
        f.restype = ctypes.c_float
        f.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]
        _STRTOF.append(f)
    return _STRTOF[0](text, end)


_STRTOF = []


def cfmt(v):
    """printf's "%f" of a float widened to double (glibc's text for NaN/inf)."""
    v = float(v)
    if v != v:
        return "-nan" if np.signbit(v) else "nan"
    return "%f" % v


class Unsupported(Exception):
    pass


# ----------------------------------------------------------------------------
# Files


def read_values(path, capacity):
    """The values the loader stores from a file: the first `capacity` numbers,
    each parsed to the nearest float32 (strtof's result)."""
    raw = open(path, "rb").read()
    if not raw:
        return np.zeros(0, F32)
    if b"\0" in raw:
        raise Unsupported("%s: NUL bytes are not modelled" % path)
    newlines = np.flatnonzero(np.frombuffer(raw, np.uint8) == 10)
    starts = np.concatenate(([0], newlines + 1))
    ends = np.concatenate((newlines, [len(raw)]))
    if len(raw) and raw[-1:] == b"\n":
        starts, ends = starts[:-1], ends[:-1]
    if len(ends) and int((ends - starts).max()) > LINE_BUFFER - 2:
        raise Unsupported("%s: lines over 109 characters are not modelled" % path)
    lines = raw.split(b"\n")[: min(len(starts), capacity)]
    try:
        dbl = np.array(lines, dtype=np.bytes_).astype(np.float64) if lines else np.zeros(0)
    except ValueError:
        raise Unsupported("%s: only one plain decimal number per line is modelled" % path)
    if b"_" in raw:  # Python reads 1_0 as 10, strtof as 1
        raise Unsupported("%s: underscores are not modelled" % path)
    vals = dbl.astype(F32)
    # A decimal whose nearest double is a float32 has that float as its
    # nearest float; only the others risk double rounding: ask strtof.
    inexact = np.flatnonzero((vals.astype(np.float64) != dbl) & ~np.isnan(dbl))
    for i in inexact:
        vals[i] = F32(_strtof(lines[i], None))
    return vals


def readable(path):
    if os.path.isdir(path):
        raise Unsupported("%s is a directory: not modelled" % path)
    try:
        with open(path, "rb"):
            return True
    except OSError:
        return False


def progress_bars(maxlength, stored):
    """(value number, percent) of every bar a load of `stored` values draws."""
    bars = []
    if maxlength < BAR_MIN_LENGTH:
        return bars
    step = maxlength // 10
    times = 0
    progress = 0
    larr = 1
    while larr <= stored:
        nxt = max(larr, (step * times) & 0xFFFFFFFF)
        if nxt > stored:
            break
        larr = nxt
        if larr < maxlength:
            progress = 0 if times == 0 else progress + 10
            times = (times + 1) & 0xFF
        else:
            progress = 100
        bars.append((larr, progress))
        larr += 1
    return bars


def bar_text(progress):
    return "\r\n[" + "".join("=" if j < progress // 2 else " " for j in range(50)) + "] %d%%" % progress


# ----------------------------------------------------------------------------
# The store and its console reports


class Record:
    def __init__(self, name, maxlength, channel, num_kernels):
        self.name = name
        self.dname = "data" if name == "data" else None
        self.maxlength = maxlength
        self.channel = channel
        self.num_kernels = num_kernels
        self.realength = 0
        self.array = np.zeros(maxlength, F32)  # created zero-filled


class Store:
    def __init__(self, workdir, out):
        self.workdir = workdir
        self.out = out
        self.records = {r[0]: Record(*r) for r in RECORDS}

    def path(self, rel):
        return os.path.join(self.workdir, rel)

    def model_info(self, name):
        r = self.records[name]
        addr = ADDRESS_TOKEN if r.array is not None else "0X0"
        self.out.append("\r\nmodel.name is: %s\r\n" % r.name)
        self.out.append("model.array.address is: %s\r\n" % addr)
        self.out.append("model.maxlength is: %d\r\n" % r.maxlength)
        self.out.append("model.realength is: %d\r\n" % r.realength)

    def model_write(self, name):
        out = self.out
        r = self.records.get(name)
        if r is None or name == "data":
            if not readable(self.path("./dataset/_data/%s.txt" % name)):
                out.append("\r\n输入了一个无效的模型或Data数据集的名字\r\n")
                return 199
            r = self.records["data"]
            r.dname = name
        if r.dname is None:
            ppath = "./dataset/%s.txt" % r.name
            if not readable(self.path(ppath)):
                out.append("预设里没有这个模型：[%s]\r\n" % ppath)
                return 4
        if r.array is None:
            r.array = np.zeros(r.maxlength, F32)
        load = "./dataset/_data/%s.txt" % r.dname if r.dname else "./dataset/%s.txt" % r.name
        shown = r.dname if r.dname else r.name
        if not readable(self.path(load)):
            out.append("文件[%s]无法打开\r\n" % shown)
            return 199
        out.append("写入的模型参数名字是：%s\r\n" % r.name)
        if r.dname:
            out.append("写入的Data数据集是：%s\r\n" % r.dname)
        out.append("写入模型参数数组的最大长度为：%d\r\n" % r.maxlength)
        out.append("目前数组存活的元素数量为：%d" % r.realength)
        out.append("\r\n正在写入模型参数'%s'，请稍后......\r\n" % shown)
        vals = read_values(self.path(load), r.maxlength)
        r.array[: len(vals)] = vals
        r.realength = len(vals)  # a load restarts the count
        for _, progress in progress_bars(r.maxlength, len(vals)):
            out.append(bar_text(progress))
        out.append("\r\n模型参数[%s]已写入到内存中! 模型长度为 %d\r\n" % (shown, r.realength))
        return 0

    def model_write_all(self):
        for name in NETWORK:
            self.model_write(name)
        for name, *_ in RECORDS:
            self.model_info(name)

    def model_switchdata(self, data_name):
        d = self.records["data"]
        if d.array is not None:
            d.array = None
            d.realength = 0
        path = "./dataset/_data/%s.txt" % data_name
        if not readable(self.path(path)):
            self.out.append("\r\nData数据集[%s]不存在\r\n" % data_name)
            return 0
        if self.model_write(data_name) != 0:
            self.out.append("Data数据集[%s]切换失败！！\r\n" % data_name)
            return 0
        self.out.append("Data数据集[%s]切换成功！\r\n" % data_name)
        self.out.append("data_name的长度为：%d\r\n_path的长度为：%d\r\n_path为：%s\r\n"
                        % (len(data_name.encode()), len(data_name.encode()) + 21, path))
        return 1


# ----------------------------------------------------------------------------
# Inference stages (float32 throughout; every function returns float32)


def print_rslt(values, row):
    text = "[0:0]"
    tmp = 0
    for i, v in enumerate(values):
        text += cfmt(v) + " "
        if (i + 1) % row == 0:
            tmp += 1
            text += "\n[%d:%d]" % (tmp, i + 1)
    return text + "\r\n"


def cnn_run(store, keep=lambda name, buf: None):
    out = store.out
    data = store.records["data"]
    if data.array is None:
        out.append("Data数据集未加载，跳过推理\r\n")
        return
    value = calculate_statistics(data.array)
    if not check_threshold(data.array, value):
        out.append("未放电！最大值:%s 平均值:%s 标准差:%s\r\n" % tuple(cfmt(v) for v in value))
        return
    params = {name: store.records[name].array for name in NETWORK}
    scores = list(network(params, generate_matrix(data.array, value), keep))
    out.append("概率：%s\r\n" % cfmt(calculate_probabilities(scores)))
    label = calculate_label(scores)
    out.append(print_rslt(scores, len(scores)))
    out.append("Label is:%d\r\n" % label)


def reference_output(workdir, dump=None):
    with np.errstate(all="ignore"):
        return _reference_output(workdir, dump)


def _reference_output(workdir, dump):
    def keep(name, buf):
        if dump:
            os.makedirs(dump, exist_ok=True)
            buf.astype("<f4").tofile(os.path.join(dump, name + ".f32"))

    out = []
    store = Store(workdir, out)
    store.model_write_all()
    store.model_switchdata("split_3")
    cnn_run(store, keep)
    out.append("\r\n运行完成\r\n")
    return "".join(out).encode("gbk")


# ----------------------------------------------------------------------------
# Self-test: the vectorised stages against literal float32 loops


def loop_statistics(a):
    a = [magnitudes(np.array([v], F32))[0] for v in a]
    vmax = a[0]
    s = F32(0)
    sq = F32(0)
    for v in a:
        if v > vmax:
            vmax = v
        s = F32(s + v)
        sq = F32(F32(v * v) + sq)
    n = F32(len(a))
    mean = F32(s / n)
    var = F32(F32(sq / n) - F32(mean * mean))
    return [vmax, mean, F32(np.sqrt(var))]


def loop_matrix(arr, value):
    img = np.zeros(10000, F32)
    x = (len(arr) // 100) & 0xFFFF
    y = F32(value[0] / F32(100.0))
    for i, v in enumerate(arr):
        av = magnitudes(np.array([v], F32))[0]
        if av == 0:
            continue
        xi = min(i // x, 99)
        q = F32(av / y)
        yi = 0 if (np.isnan(q) or q >= 2147483648.0 or q < -2147483648.0) else int(q)
        yi = min(max(yi, 0), 99)
        img[yi * 100 + xi] = F32(img[yi * 100 + xi] + F32(1))
    return img


def loop_convolution(w, channels, kernels, b, m, side, per_channel=True):
    r = side - 2
    out = np.zeros(kernels * r * r, F32)
    for k in range(kernels):
        for row in range(r):
            for col in range(r):
                total = F32(0)
                for c in range(channels):
                    part = F32(0) if per_channel else total
                    for i in range(3):
                        for j in range(3):
                            p = F32(w[(k * channels + c) * 9 + 3 * i + j] * m[c * side * side + (row + i) * side + col + j])
                            part = F32(part + p)
                    total = F32(total + part) if per_channel else part
                s = F32(total + b[k])
                out[k * r * r + row * r + col] = s if s > 0 else F32(0)
    return out


def loop_pooling(kernels, m, side):
    h = side // 2
    out = np.zeros(kernels * h * h, F32)
    for n in range(kernels):
        for row in range(h):
            for col in range(h):
                t = F32(0)
                for i in (0, 1):
                    for j in (0, 1):
                        v = m[n * side * side + (2 * row + i) * side + 2 * col + j]
                        if v >= t:
                            t = v
                out[n * h * h + row * h + col] = t
    return out


def loop_dense(w, v, b, n_out, n_in, rectify):
    out = np.zeros(n_out, F32)
    for n in range(n_out):
        acc = F32(0)
        for i in range(n_in):
            acc = F32(acc + F32(w[n * n_in + i] * v[i]))
        s = F32(acc + b[n])
        out[n] = (s if s > 0 else F32(0)) if rectify else s
    return out


def self_test():
    rng = np.random.default_rng(20240611)
    results = []

    def check(name, ok):
        results.append(ok)
        print("%-6s %s" % ("ok" if ok else "FAILED", name))

    def same_bits(a, b):
        a = np.asarray(a, F32)
        b = np.asarray(b, F32)
        return a.dtype == F32 and a.shape == b.shape and bool(np.array_equal(a.view(np.uint32), b.view(np.uint32)))

    def rand(n, scale=1.0):
        return (rng.standard_normal(n) * scale).astype(F32)

    # Gate: statistics against the loop, bit for bit, on several signals.
    for label, sig in [
        ("random", rand(3000)),
        ("spikes", np.concatenate((rand(2000, 0.01), F32([5.0, -7.5]), rand(1000, 0.01)))),
        ("negative zero first", np.concatenate((F32([-0.0]), rand(500)))),
        ("NaN inside", np.concatenate((rand(100), F32([np.nan]), rand(100)))),
        ("NaN first", np.concatenate((F32([np.nan]), rand(100)))),
        ("infinity", np.concatenate((rand(100), F32([-np.inf]), rand(100)))),
    ]:
        st = calculate_statistics(sig)
        check("statistics match the loop (%s)" % label,
              same_bits(st, loop_statistics(sig)) and all(type(v) is F32 for v in st))
    # Teeth: a sum where the order matters. Sequentially 2^24 + 1 rounds back
    # to 2^24 every time; numpy's pairwise np.sum adds the ones first.
    crafted = np.concatenate((F32([2.0 ** 24]), np.ones(1000, F32)))
    check("sequential sum differs from pairwise np.sum on a crafted signal",
          sequential_sum(crafted) == F32(2.0 ** 24) and np.sum(crafted) != F32(2.0 ** 24)
          and loop_statistics(crafted)[1] == calculate_statistics(crafted)[1])
    # Documented verdicts on the full length.
    n = 1300000
    for k, verdict in [(1, 1), (3241, 1), (3242, 0)]:
        sig = np.zeros(n, F32)
        sig[:k] = 1.0
        v = calculate_statistics(sig)
        check("%d unit entries among zeros: verdict %d" % (k, verdict), check_threshold(sig, v) == verdict)
    sig = np.zeros(n, F32)
    sig[650000] = 1000.0
    v = calculate_statistics(sig)
    score = (F32(1000.0) - v[1]) / v[2]
    img = generate_matrix(sig, v)
    check("one spike scores about 1140.17 and lands at row 99, column 50",
          abs(float(score) - 1140.17) < 0.01 and img[99 * 100 + 50] == 1 and img.sum() == 1)
    sig = rand(5000)
    check("signal and its negation give the same triple and image",
          same_bits(calculate_statistics(sig), calculate_statistics(-sig))
          and same_bits(generate_matrix(sig, calculate_statistics(sig)), generate_matrix(-sig, calculate_statistics(-sig))))
    big = np.zeros(1000, F32)
    big[3] = 3e19
    v = calculate_statistics(big)
    check("a square overflowing to inf gives an infinite deviation and verdict 0",
          np.isinf(v[2]) and check_threshold(big, v) == 0)
    check("all zeros: triple 0, 0, 0, verdict 0",
          same_bits(calculate_statistics(np.zeros(100, F32)), [0, 0, 0]) and check_threshold(np.zeros(100, F32), [F32(0)] * 3) == 0)

    # Image against the loop, including zeros, NaN, exact bin edges, the clamp.
    sig = rand(1050)
    sig[::7] = 0.0
    sig[11] = -0.0
    sig[500] = np.nan
    v = calculate_statistics(sig)
    y = v[0] / F32(100.0)
    sig[20] = y                       # exactly one bin width: row 1
    sig[21] = np.nextafter(y, F32(0))  # just below: row 0
    img = generate_matrix(sig, v)
    check("image matches the loop (zeros, NaN, bin edges, last column clamp)", same_bits(img, loop_matrix(sig, v)))
    check("a magnitude equal to the bin width lands in row 1, just below in row 0",
          generate_matrix(sig[20:21].repeat(100), v)[100:200].sum() == 100
          and generate_matrix(sig[21:22].repeat(100), v)[0:100].sum() == 100)
    tiny = np.full(1000, 1e-45, F32)
    vt = calculate_statistics(tiny)
    check("an underflowed bin width puts every count in row 0",
          vt[0] / F32(100.0) == 0 and generate_matrix(tiny, vt)[:100].sum() == 1000
          and same_bits(generate_matrix(tiny, vt), loop_matrix(tiny, vt)))

    # Convolution against the loop, several shapes, NaN included.
    for c, k, side in [(1, 3, 6), (3, 4, 7), (5, 2, 5)]:
        w, b = rand(k * c * 9), rand(k, 0.5)
        m = expand(np.abs(rand(c * (side - 2) ** 2)), side - 2, c)
        if c == 3:
            m[1 * side * side + 2 * side + 3] = np.nan
        check("convolution matches the loop (C=%d K=%d side %d)" % (c, k, side),
              same_bits(convolution(w, c, k, b, m, side), loop_convolution(w, c, k, b, m, side)))
    # Teeth: per-channel nine-term sums, then channels: 1e8 + 8, not 1e8.
    w = np.ones(18, F32)
    m = np.zeros(2 * 9, F32)
    m[0] = 1e8
    m[9:] = 1.0
    got = convolution(w, 2, 1, np.zeros(1, F32), m, 3)
    check("two-channel accumulation gives 1e8 + 8; one running sum would give 1e8",
          got[0] == F32(1e8 + 8) and same_bits(got, loop_convolution(w, 2, 1, np.zeros(1, F32), m, 3))
          and loop_convolution(w, 2, 1, np.zeros(1, F32), m, 3, per_channel=False)[0] == F32(1e8))
    got = convolution(np.ones(9, F32), 1, 1, F32([-9.0]), np.ones(9, F32), 3)
    check("a bias bringing the sum to zero gives +0.0", same_bits(got, [0.0]))

    # Pooling against the loop: negatives, NaN, odd side.
    for k, side in [(2, 6), (3, 7), (1, 25)]:
        m = rand(k * side * side)
        m[::5] = np.nan
        check("pooling matches the loop (K=%d side %d)" % (k, side), same_bits(pooling(k, m, side), loop_pooling(k, m, side)))
    check("pooling windows: negatives 0, NaN/2/NaN/1 gives 2, all NaN 0",
          same_bits(pooling(1, F32([-1, -2, -3, -4]), 2), [0])
          and same_bits(pooling(1, F32([np.nan, 2, np.nan, 1]), 2), [2])
          and same_bits(pooling(1, np.full(4, np.nan, F32), 2), [0]))

    # Dense layers against the loop; teeth against BLAS/pairwise.
    w, v, b = rand(5 * 300), np.abs(rand(300)), rand(5)
    check("dense + rectify matches the loop", same_bits(dense(w, v, b, 5, 300, True), loop_dense(w, v, b, 5, 300, True)))
    check("dense without rectify matches the loop", same_bits(dense(w, v, b, 5, 300, False), loop_dense(w, v, b, 5, 300, False)))
    v = np.concatenate((F32([2.0 ** 24]), np.ones(999, F32)))
    w = np.ones(1000, F32)
    check("dense sums sequentially: 2^24 + 999 ones stays 2^24; a pairwise sum does not",
          dense(w, v, np.zeros(1, F32), 1, 1000, False)[0] == F32(2.0 ** 24)
          and loop_dense(w, v, np.zeros(1, F32), 1, 1000, False)[0] == F32(2.0 ** 24)
          and np.sum(w * v) != F32(2.0 ** 24))
    check("all-zero inputs give the biases (rectified for the hidden layer)",
          same_bits(dense(rand(4 * 8), np.zeros(8, F32), F32([1, -1, 0.5, -0.0]), 4, 8, True), [1, 0, 0.5, 0])
          and same_bits(dense(rand(4 * 8), np.zeros(8, F32), F32([1, -1, 0.5, -2]), 4, 8, False), [1, -1, 0.5, -2]))

    # Head: confidence, label, score lines.
    def head(scores):
        s = [F32(x) for x in scores]
        return cfmt(calculate_probabilities(s)), calculate_label(s)

    for scores, conf, label in [
        ([1, 1, 0, 0], None, 1),
        ([0, 100, 0, 200], "100.000000", 3),
        ([-200] * 4, "25.000000", 0),
        ([-150, -120, -110, -101], None, 0),
        ([np.nan, 1, 2, -300], "100.000000", 2),
        ([np.nan, -200, -300, -400], "100.000000", 0),
        ([np.inf, 1, 2, 3], "100.000000", 0),
        ([1, np.inf, 2, np.inf], "50.000000", 3),
    ]:
        got_conf, got_label = head(scores)
        check("head %s: confidence %s, label %d" % (scores, got_conf, label),
              got_label == label and (conf is None or got_conf == conf))
    p = calculate_probabilities([F32(1), F32(1), F32(0), F32(0)])
    check("scores 1, 1, 0, 0: confidence about 36.55, a float32", type(p) is F32 and abs(float(p) - 36.55) < 0.01)
    # The exponential against e^x in 60-digit decimal arithmetic.
    def nearest_float_to_exp(x):
        from decimal import Decimal, localcontext
        if abs(x) > 200:  # e^200 > float32's largest; e^-200 < half its smallest
            return F32(np.inf) if x > 0 else F32(0)
        with localcontext() as ctx:
            ctx.prec = 60
            e = Decimal(float(x)).exp()
            if e > Decimal(float(np.finfo(F32).max)) * (1 + Decimal(2) ** -25):
                return F32(np.inf)
            f = F32(float(e))
            around = [np.nextafter(f, F32(-np.inf)), f, np.nextafter(f, F32(np.inf))]
            return min((g for g in around if np.isfinite(g)), key=lambda g: abs(Decimal(float(g)) - e))

    edges = [F32(x) for x in (0.0, -0.0, 1.0, -1.0, 1e-45, -1e-45, 2.0 ** -24, -(2.0 ** -25),
                              float.fromhex("0x1.62e42ep+6"), float.fromhex("0x1.62e430p+6"), -87.33655, -100.0,
                              float.fromhex("-0x1.9fe368p+6"), float.fromhex("-0x1.9fe36ap+6"), -104.0,
                              np.inf, -np.inf, np.finfo(F32).max, -np.finfo(F32).max)]
    edges += [np.uint32(u).view(F32) for u in (0x4202422F, 0xC27C65D9, 0x37FF7F01)]  # C libraries misround these
    spread = rng.uniform(-104, 89, 3000).astype(F32)
    check("the exponential is e^x correctly rounded: edges, and 3000 values across the range",
          same_bits([expf(x) for x in edges], [nearest_float_to_exp(x) for x in edges])
          and same_bits([expf(x) for x in spread], [nearest_float_to_exp(x) for x in spread]))
    check("the exponential of a NaN is a NaN", np.isnan(expf(F32(np.nan))))
    check("score lines: four values, row label, CR LF",
          print_rslt([F32(1.5), F32(-2), F32(0), F32(3.25)], 4) == "[0:0]1.500000 -2.000000 0.000000 3.250000 \n[1:4]\r\n")
    check("score lines: eight values in two rows; none at all",
          print_rslt([F32(0)] * 8, 4) == "[0:0]" + "0.000000 " * 4 + "\n[1:4]" + "0.000000 " * 4 + "\n[2:8]\r\n"
          and print_rslt([], 4) == "[0:0]\r\n")
    check("special values print as glibc prints them",
          [cfmt(x) for x in (np.nan, -np.float32(np.nan), np.inf, -np.inf)] == ["nan", "-nan", "inf", "-inf"])

    # Loader progress bars.
    for maxlen, last in [(73728, 73720), (2359296, 2359290), (1300000, 1300000)]:
        bars = progress_bars(maxlen, maxlen)
        check("%d values: eleven bars 0..100, the last after value %d" % (maxlen, last),
              [p for _, p in bars] == list(range(0, 101, 10)) and bars[-1][0] == last and bars[0][0] == 1)
    check("no bars under 73,728 values; a short file stops early",
          progress_bars(18432, 18432) == [] and [p for _, p in progress_bars(1300000, 260000)] == [0, 10, 20])
    check("bar drawing", bar_text(30) == "\r\n[" + "=" * 15 + " " * 35 + "] 30%")

    # No silent widening: every stage keeps float32.
    img = generate_matrix(rand(2000), calculate_statistics(rand(2000)))
    e = expand(img, 100, 1)
    c = convolution(rand(9 * 2), 1, 2, rand(2), e, 102)
    pl = pooling(2, c, 100)
    check("every stage returns float32",
          all(a.dtype == F32 for a in (img, e, c, pl, dense(rand(8), rand(4), rand(2), 2, 4, True))))

    failed = results.count(False)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 0 if failed == 0 else 1


def main(argv):
    np.seterr(all="ignore")  # IEEE results (inf, NaN) are wanted, not warnings
    if argv[1:] == ["--self-test"]:
        return self_test()
    import argparse
    ap = argparse.ArgumentParser(prog="console_model.py", description="pdcnn's expected console output")
    ap.add_argument("workdir")
    ap.add_argument("-o", dest="output", help="write the output here instead of standard output")
    ap.add_argument("--dump", help="directory for the inference's intermediate buffers")
    args = ap.parse_args(argv[1:])
    try:
        text = reference_output(args.workdir, args.dump)
    except Unsupported as e:
        sys.stderr.write("console_model.py: %s\n" % e)
        return 3
    if args.output:
        with open(args.output, "wb") as f:
            f.write(text)
    else:
        sys.stdout.buffer.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
