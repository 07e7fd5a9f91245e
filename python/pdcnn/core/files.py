"""Text files of float32 values, one per line, as the program reads them.

The program reads a file in entries: what one read into its 111-byte line
buffer takes, i.e. the bytes up to and including the next newline, but at
most 110 of them (a line of 110 characters or more is several entries). An
entry's text ends at its first NUL byte, and its value is what C's strtof
reads from the start of that text: leading blanks, a sign, decimals with or
without an exponent, hexadecimal floats, inf and nan; whatever follows the
number (a carriage return, a comment) is ignored. An entry without a number
(a blank line, a word) is skipped and counted. Values past the capacity are
not read.
"""

from __future__ import annotations

import ctypes
import functools
import os
import types
import warnings
from collections import namedtuple
from typing import List, Mapping, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

PathLike = Union[str, bytes, "os.PathLike[str]"]


ENTRY_MAX = 110  # bytes of one entry at most

LoadCounts = namedtuple("LoadCounts", "bad_lines long_lines")
LoadCounts.__doc__ = """What a text load met beside its values.

bad_lines   entries without a number, skipped
long_lines  lines of 110 characters or more (not counting the newline),
            each read as several entries
"""


@functools.lru_cache(maxsize=None)
def _c_strtof() -> "ctypes._NamedFuncPointer":
    """C's strtof from the C library the interpreter already runs on, looked
    up on first use rather than at import."""
    f = ctypes.CDLL(None).strtof
    f.restype = ctypes.c_float
    f.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
    return f


# Bytes of the lines numpy parses as strtof does, when it parses them at all:
# decimals with or without an exponent, inf, infinity and nan.
_PLAIN_BYTES = np.zeros(256, bool)
_PLAIN_BYTES[np.frombuffer(b"0123456789.+-eEiInNfFaAtTyY\n", np.uint8)] = True


def write_values(path: PathLike, values: npt.ArrayLike) -> None:
    """Writes float32 values one per line, each in the shortest decimal that
    reads back to the same float32 (for the trained model about 2x smaller than savetxt's %.18e).
    values: any shape, written in C order; the folder is made if missing."""
    v = np.ascontiguousarray(np.asarray(values, np.float32).ravel())
    folder = os.path.dirname(os.fspath(path))
    if folder:
        os.makedirs(folder, exist_ok=True)
    core = _core()
    with open(path, "wb") as f:
        f.write(core.value_lines(v) if core is not None else _lines(v))


def check_finite_parameters(arrays: Mapping[str, npt.ArrayLike]) -> None:
    """ValueError naming the first tensor (in the mapping's order) with a
    NaN or infinite value once rounded to float32, worded as the C++ load
    words it: a network with one gives confident labels from NaN scores."""
    for name, a in arrays.items():
        with np.errstate(over="ignore"):
            v = np.asarray(a, np.float32).ravel()
        bad = np.flatnonzero(~np.isfinite(v))
        if len(bad):
            raise ValueError("%s holds a NaN or infinite value (value %d of %d: %s)"
                             % (name, bad[0] + 1, len(v), v[bad[0]]))


def _lines(v: npt.NDArray[np.float32]) -> bytes:
    """The values as numpy's shortest decimals, each followed by a newline:
    fixed-width byte strings whose padding is dropped in one pass."""
    if not len(v):
        return b""
    text = v.astype("S32")  # numpy's float32 repr, at most 19 characters
    width = text.dtype.itemsize
    cells = np.zeros((len(v), width + 1), np.uint8)
    cells[:, :width] = np.frombuffer(text.tobytes(), np.uint8).reshape(len(v), width)
    lengths = np.count_nonzero(cells, axis=1)
    cells[np.arange(len(v)), lengths] = ord("\n")
    return cells[cells != 0].tobytes()


def read_values(path: PathLike, count: Optional[int] = None) -> npt.NDArray[np.float32]:
    """The float32 values [n] of a file of one number per line, each read as
    the program reads it (see the module text). With count, the file must
    hold at least that many values and the first count are returned, as the
    program takes them; lines without a number are skipped with a warning."""
    vals, counts = read_text(path, count)
    if count is not None and len(vals) != count:
        raise ValueError("%s holds %d values, %d expected" % (os.fsdecode(path), len(vals), count))
    if counts.bad_lines or counts.long_lines:
        warnings.warn(describe_counts(path, counts), stacklevel=2)
    return vals


def describe_counts(path: PathLike, counts: LoadCounts) -> str:
    """One sentence on the lines a load skipped or split."""
    parts = []
    if counts.bad_lines:
        parts.append("%d line(s) without a number skipped" % counts.bad_lines)
    if counts.long_lines:
        parts.append("%d line(s) of 110 characters or more, each read as several values" % counts.long_lines)
    return "%s: %s" % (os.fsdecode(path), "; ".join(parts))


def read_text(path: PathLike, capacity: Optional[int] = None,
              use_core: Optional[bool] = None) -> Tuple[npt.NDArray[np.float32], LoadCounts]:
    """(float32 values [n], LoadCounts) of a text file in the program's entry
    rules: at most `capacity` values (all without one). Read by the
    program's own loader when the extension is built (use_core None or
    True), else by parse_text, which follows the same rules in numpy (and is
    tested against the loader on awkward files)."""
    if use_core is None:
        use_core = _core() is not None
    if use_core:
        return _read_text_in_core(path, capacity)
    with open(path, "rb") as f:
        raw = f.read()
    return parse_text(raw, capacity)


def _core() -> Optional[types.ModuleType]:
    """The extension when it is built and has the text functions (an older
    build may not), else None."""
    try:
        from .. import _core
    except ImportError:  # the extension is not built
        return None
    return _core if hasattr(_core, "read_text") and hasattr(_core, "value_lines") else None


def _read_text_in_core(path: PathLike, capacity: Optional[int]) -> Tuple[npt.NDArray[np.float32], LoadCounts]:
    """read_text through the extension's loader."""
    path = os.fspath(path)
    if capacity is None:  # a value takes at least one byte; pages never written are never touched
        capacity = os.path.getsize(path)
    core = _core()
    if core is None:
        raise ImportError("pdcnn._core is not built or has no text loader: read with use_core=False")
    values, bad, long_lines = core.read_text(path, min(capacity, 2 ** 32 - 1))
    return values, LoadCounts(bad, long_lines)


def parse_text(raw: bytes, capacity: Optional[int] = None) -> Tuple[npt.NDArray[np.float32], LoadCounts]:
    """read_text's result for the bytes of a file."""
    starts, ends, long_starts = _entries(raw)
    long_lines = len(long_starts)
    plain = None if long_lines else _plain_lines(raw)
    if plain is not None:
        vals = _parse_plain(plain)
        if vals is not None:
            return vals[:capacity], LoadCounts(0, long_lines)
    vals = np.empty(len(starts), np.float32)
    good = np.zeros(len(starts), bool)
    strtof = _c_strtof()
    end = ctypes.c_void_p()
    stored = 0
    for i, (s, e) in enumerate(zip(starts.tolist(), ends.tolist())):
        if capacity is not None and stored >= capacity:
            break
        text = ctypes.c_char_p(raw[s:e])  # the text ends at a NUL, as in C
        v = strtof(text, ctypes.byref(end))
        if end.value != ctypes.cast(text, ctypes.c_void_p).value:
            vals[i] = v
            good[i] = True
            stored += 1
    # Entries after the last value stored are not read, so not counted.
    last = np.flatnonzero(good)[-1] + 1 if stored and stored == capacity else len(starts)
    bad = int(last - np.count_nonzero(good[:last]))
    read_to = ends[last - 1] if last else 0
    return vals[good], LoadCounts(bad, int(np.count_nonzero(long_starts < read_to)))


def _entries(raw: bytes) -> Tuple[npt.NDArray[np.intp], npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    """(starts, ends) of the entries of a file's bytes, and the starts of its
    long lines."""
    buf = np.frombuffer(raw, np.uint8)
    newlines = np.flatnonzero(buf == 10)
    line_starts = np.concatenate((np.zeros(1, np.intp), newlines + 1))
    line_ends = np.concatenate((newlines + 1, np.array([len(raw)], np.intp)))  # past the newline
    if line_starts[-1] == len(raw):  # nothing after the last newline
        line_starts, line_ends = line_starts[:-1], line_ends[:-1]
    size = line_ends - line_starts
    text_length = size - (buf[line_ends - 1] == 10)  # without the newline
    long_starts = line_starts[text_length >= ENTRY_MAX]
    if not len(long_starts):
        return line_starts, line_ends, long_starts
    pieces = (size + ENTRY_MAX - 1) // ENTRY_MAX
    first = np.repeat(np.cumsum(pieces) - pieces, pieces)
    offset = (np.arange(int(pieces.sum())) - first) * ENTRY_MAX
    starts = np.repeat(line_starts, pieces) + offset
    ends = np.minimum(starts + ENTRY_MAX, np.repeat(line_ends, pieces))
    return starts, ends, long_starts


def _plain_lines(raw: bytes) -> Optional[List[bytes]]:
    """The lines of a file without long lines (each line one entry) when
    they hold only the characters of plain numbers (a CR LF ending allowed);
    None otherwise."""
    text = raw.replace(b"\r\n", b"\n")
    if not _PLAIN_BYTES[np.frombuffer(text, np.uint8)].all():
        return None
    lines = text.split(b"\n")
    return lines[:-1] if text.endswith(b"\n") else lines


def _parse_plain(lines: List[bytes]) -> Optional[npt.NDArray[np.float32]]:
    """float32 values of plain decimal lines, strtof's results; None when a
    line is not one number (numpy then refuses it)."""
    if not lines:
        return np.zeros(0, np.float32)
    try:
        dbl = np.array(lines, dtype=np.bytes_).astype(np.float64)
    except ValueError:
        return None
    with np.errstate(over="ignore"):  # beyond float32's range is inf, as strtof gives
        vals = dbl.astype(np.float32)
    for i in _double_rounding_risks(dbl, vals):
        vals[i] = _c_strtof()(lines[i], None)
    return vals


def _double_rounding_risks(dbl: npt.NDArray[np.float64], vals: npt.NDArray[np.float32]) -> npt.NDArray[np.intp]:
    """Indices where decimal -> double -> float32 may differ from decimal ->
    float32: the double lands exactly halfway between two float32s (any
    other double lies on the decimal's side of every halfway point), or at
    the edge of the float32 range."""
    idx = np.flatnonzero((vals.astype(np.float64) != dbl) & np.isfinite(dbl))
    f = vals[idx]
    toward = np.where(dbl[idx] > f, np.float32(np.inf), np.float32(-np.inf))
    with np.errstate(all="ignore"):  # the largest float32's neighbour is inf
        g = np.nextafter(f, toward)
        mid = (f.astype(np.float64) + g.astype(np.float64)) / 2
    edge = ~np.isfinite(g) | ~np.isfinite(f) | (f == 0)
    return idx[(dbl[idx] == mid) | edge]
