"""Recordings in the formats acquisition systems write, read into the
float32 signal the program classifies.

    x = pdcnn.read_recording("rec.txt")                  # the program's text rules
    x = pdcnn.read_recording("rec.npy")
    x = pdcnn.read_recording("run.h5:/scope/ch1")        # or dataset="/scope/ch1"
    x = pdcnn.read_recording("run.mat", variable="pd")   # v5 (scipy) or v7.3 (h5py)
    x = pdcnn.read_recording("scope.csv", channel="CH2") # or channel=1
    x = pdcnn.read_recording("adc.bin", dtype="<i2", offset=512)

Every reader returns a 1-D float32 array of all the values the file holds;
other dtypes are rounded to the nearest float32 (as pdcnn-batch rounds
float64). Classifying takes the first 1,300,000 of them, or pads a shorter
recording with zeros. What a reader skips (header lines, other columns,
lines without a number) is said in a RecordingNote warning. Anything it
cannot read raises RecordingError, whose message starts with the file.
"""

import operator
import os
import re
import stat
import warnings
from collections import namedtuple
from typing import TYPE_CHECKING, BinaryIO, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from .files import describe_counts, parse_text, _double_rounding_risks

if TYPE_CHECKING:
    import h5py

Path = Union[str, "os.PathLike[str]"]
Samples = npt.NDArray[np.float32]
Shape = Tuple[int, ...]
Channel = Union[str, int, np.integer, None]

FORMATS = ("txt", "npy", "hdf5", "mat", "csv", "raw")
_EXTENSIONS = {".txt": "txt", ".npy": "npy", ".h5": "hdf5", ".hdf5": "hdf5", ".hdf": "hdf5", ".mat": "mat",
               ".csv": "csv", ".bin": "raw", ".raw": "raw", ".dat": "raw"}


class RecordingError(ValueError):
    """A recording file that cannot be read as asked; the message names it."""


class RecordingNote(UserWarning):
    """What a reader skipped or chose on its own (header lines, columns...)."""


def read_recording(path: Path, *, format: Optional[str] = None, dataset: Optional[str] = None,
                   variable: Optional[str] = None, channel: Channel = None, dtype: npt.DTypeLike = None,
                   offset: int = 0) -> Samples:
    """The samples of a recording file as float32 [n].

    path     the file; "file.h5:/group/ds" and "file.mat:name" name the
             dataset or variable inside it
    format   one of FORMATS; by default from the extension (.txt, .npy, .h5,
             .hdf5, .hdf, .mat, .csv; .bin, .raw, .dat are raw, as is any
             file given a dtype)
    dataset  HDF5: the dataset's path (default: the file's only 1-D one)
    variable MATLAB: the variable (default: the file's only vector)
    channel  CSV: the column's name or the channel's number (0 = the first
             column after the time column); default: the only channel
    dtype    raw: numpy dtype of the samples, with its byte order
             ("<i2", ">f4", "int16"; a dtype without one is the machine's)
    offset   raw: bytes to skip before the first sample (a header)
    """
    path, inner = _split_inner(os.fspath(path))
    fmt = format or (_EXTENSIONS.get(os.path.splitext(path)[1].lower()) if dtype is None else "raw")
    if fmt not in FORMATS:
        raise RecordingError("%s: unknown recording format %r; give format= one of %s (raw needs dtype=)"
                             % (path, fmt or os.path.splitext(path)[1], ", ".join(FORMATS)))
    if not os.path.exists(path):
        raise FileNotFoundError("%s: no such recording file" % path)
    if inner is not None:
        if fmt == "hdf5":
            dataset = dataset or inner
        elif fmt == "mat":
            variable = variable or inner
        else:
            raise RecordingError("%s: ':%s' names a part of the file, but %s files have none" % (path, inner, fmt))
    try:
        if fmt == "txt":
            return _read_txt(path)
        if fmt == "npy":
            return _read_npy(path)
        if fmt == "hdf5":
            return _read_hdf5(path, dataset)
        if fmt == "mat":
            return _read_mat(path, variable)
        if fmt == "csv":
            return read_csv(path, channel)[0]
        return _read_raw(path, dtype, offset)
    except (RecordingError, FileNotFoundError, PermissionError, IsADirectoryError):
        raise
    except Exception as e:  # a library's own error: still name the file
        raise RecordingError("%s: cannot be read as %s: %s" % (path, fmt, e)) from e


def open_input(path: Union[str, bytes, "os.PathLike[str]"]) -> BinaryIO:
    """The file at path open for reading (binary), as pdcnn-batch,
    Classifier.classify_files and the station open every recording: a
    regular file or a symlink to one, looked at before it is opened and
    again once open, never blocking on a FIFO nor reading a device without
    end. OSError saying why not ("not a regular file (a FIFO, device or
    socket)", "is a folder", ...); ValueError for a path holding a NUL byte."""
    try:
        from .. import _core
        fd = _core.open_input(os.fsencode(path))[0]
    except ImportError:  # the extension is not built: the same steps here
        fd = _open_input_here(os.fsencode(path))
    return os.fdopen(fd, "rb")


def _open_input_here(path: bytes) -> int:
    if b"\0" in path:
        raise ValueError("the path holds a NUL byte")

    def refuse(st: os.stat_result) -> None:
        if stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(21, "is a folder", os.fsdecode(path))
        if not stat.S_ISREG(st.st_mode):
            raise OSError(6, "not a regular file (a FIFO, device or socket)", os.fsdecode(path))
    refuse(os.stat(path))
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        refuse(os.fstat(fd))  # replaced since the look
    except OSError:
        os.close(fd)
        raise
    os.set_blocking(fd, True)
    return fd


def _read_whole(path: str) -> bytes:
    """The bytes of the file at path (open_input), RecordingError when its
    size changed while it was read (a file still written, or shortened)."""
    with open_input(path) as f:
        size = os.fstat(f.fileno()).st_size
        raw = f.read()
    if len(raw) != size:
        raise RecordingError("%s: the file changed size while it was read (%d bytes when opened, %d read): "
                             "read it again once it is complete" % (path, size, len(raw)))
    return raw


def _split_inner(path: str) -> Tuple[str, Optional[str]]:
    """(file, name inside it or None) of "file.h5:/group/ds"."""
    if os.path.exists(path) or ":" not in path:
        return path, None
    outer, inner = path.rsplit(":", 1)
    return outer, inner


def as_signal(path: Path, what: str, array: npt.ArrayLike) -> Samples:
    """A float32 1-D copy of a numeric array, or RecordingError."""
    a = np.asarray(array)
    if a.dtype.kind not in "fiu" or a.dtype.itemsize > 8:
        raise RecordingError("%s: %s has dtype %s, not real numbers" % (path, what, a.dtype))
    if a.ndim != 1:
        raise RecordingError("%s: %s has shape %s; a recording is one-dimensional" % (path, what, a.shape))
    return a.astype(np.float32)


def _note(message: str) -> None:
    warnings.warn(message, RecordingNote, stacklevel=4)


def _read_txt(path: str) -> Samples:
    raw = _read_whole(path)
    if b"\0" in raw:  # as pdcnn-batch tells binary data from text
        raise RecordingError("%s: binary data in a text recording (NUL bytes)" % path)
    vals, counts = parse_text(raw)
    if not len(vals):
        raise RecordingError("%s: no numbers in the file" % path)
    if counts.bad_lines > len(vals):  # random bytes, say: its few values are no recording
        raise RecordingError("%s: %d lines without a number outnumber the %d values read (not a recording?)"
                             % (path, counts.bad_lines, len(vals)))
    if counts.bad_lines or counts.long_lines:
        _note(describe_counts(path, counts))
    return vals


def _read_npy(path: str) -> Samples:
    try:
        with open_input(path) as f:
            a = np.load(f, allow_pickle=False)
    except ValueError as e:
        raise RecordingError("%s: not a numpy .npy array of numbers (%s)" % (path, e)) from e
    return as_signal(path, "the array", a)


def _read_hdf5(path: str, dataset: Optional[str]) -> Samples:
    import h5py
    with open_input(path) as raw, h5py.File(raw, "r") as f:
        if dataset is None:
            dataset = _only_vector(path, "dataset", _hdf5_datasets(f))
        if dataset not in f or not isinstance(f[dataset], h5py.Dataset):
            raise RecordingError("%s: no dataset %r (datasets: %s)"
                                 % (path, dataset, ", ".join(sorted(_hdf5_datasets(f))) or "none"))
        return as_signal(path, "dataset %s" % dataset, f[dataset][()])


def _hdf5_datasets(f: "h5py.File") -> Dict[str, Shape]:
    """{path: shape} of every dataset in an open HDF5 file."""
    import h5py
    found: Dict[str, Shape] = {}
    f.visititems(lambda name, obj: found.__setitem__("/" + name, obj.shape)
                 if isinstance(obj, h5py.Dataset) else None)
    return found


def _only_vector(path: str, what: str, shapes: Mapping[str, Shape],
                 vector: Callable[[Shape], bool] = lambda s: len(s) == 1) -> str:
    """The one name whose shape is a vector, or RecordingError listing them."""
    names = sorted(n for n, s in shapes.items() if vector(s))
    if len(names) == 1:
        return names[0]
    listed = ", ".join("%s %s" % (n, tuple(s)) for n, s in sorted(shapes.items())) or "none"
    if not names:
        raise RecordingError("%s: no one-dimensional %s (found: %s)" % (path, what, listed))
    raise RecordingError("%s: several one-dimensional %ss (%s): name one" % (path, what, ", ".join(names)))


def _matlab_vector(shape: Shape) -> bool:
    """MATLAB keeps vectors as 1 x n or n x 1 matrices."""
    return len(shape) >= 1 and sum(1 for d in shape if d != 1) <= 1 and int(np.prod(shape)) > 1


def _read_mat(path: str, variable: Optional[str]) -> Samples:
    import scipy.io
    import scipy.sparse
    try:
        with open_input(path) as f:
            contents = scipy.io.loadmat(f)
    except NotImplementedError:  # a v7.3 file: HDF5 inside
        return _read_mat73(path, variable)
    contents = {k: v.toarray() if scipy.sparse.issparse(v) else v for k, v in contents.items()}
    shapes = {k: np.shape(v) for k, v in contents.items() if not k.startswith("__")}
    if variable is None:
        variable = _only_vector(path, "variable", shapes, _matlab_vector)
    if variable not in shapes:
        raise RecordingError("%s: no variable %r (variables: %s)" % (path, variable, ", ".join(sorted(shapes)) or "none"))
    v = contents[variable]
    return as_signal(path, "variable %s" % variable, v.ravel() if _matlab_vector(v.shape) else v)


def _read_mat73(path: str, variable: Optional[str]) -> Samples:
    import h5py
    with open_input(path) as raw, h5py.File(raw, "r") as f:
        shapes = {k: f[k].shape for k in f if not k.startswith("#") and isinstance(f[k], h5py.Dataset)}
        if variable is None:
            variable = _only_vector(path, "variable", shapes, _matlab_vector)
        if variable not in shapes:
            raise RecordingError("%s: no variable %r (variables: %s)"
                                 % (path, variable, ", ".join(sorted(shapes)) or "none"))
        v = f[variable][()]
    return as_signal(path, "variable %s" % variable, v.ravel() if _matlab_vector(v.shape) else v)


def _read_raw(path: str, dtype: npt.DTypeLike, offset: int) -> Samples:
    if dtype is None:
        raise RecordingError("%s: a raw recording needs dtype= (e.g. '<i2', '>f4')" % path)
    dt = np.dtype(dtype)
    try:
        if isinstance(offset, bool):
            raise TypeError(offset)
        offset = operator.index(offset)
    except TypeError:
        raise RecordingError("%s: offset %r is not a whole number of bytes" % (path, offset)) from None
    raw = _read_whole(path)
    size = len(raw)
    if offset < 0 or offset > size:
        raise RecordingError("%s: offset %d outside the file's %d bytes" % (path, offset, size))
    if (size - offset) % dt.itemsize:
        raise RecordingError("%s: %d bytes after offset %d are not a whole number of %d-byte %s samples"
                             % (path, size - offset, offset, dt.itemsize, dt))
    return as_signal(path, "the samples", np.frombuffer(raw, dt, offset=offset))


# ----------------------------------------------------------------------------
# Oscilloscope CSV

CsvLayout = namedtuple("CsvLayout", "header_lines columns time_column channels channel skipped_rows delimiter")
CsvLayout.__doc__ = """How read_csv understood an oscilloscope's CSV export.

header_lines  lines before the table (settings, units, names)
columns       the table's column names ("column N" where it has none)
time_column   the time (or sample number) column's name, or None
channels      the other columns' names: the channels
channel       the channel read
skipped_rows  table rows whose value in that channel is not a number
delimiter     ",", ";" or tab
"""

_CSV_HEAD = 1 << 18  # bytes read to find the header and the table
_TIME_NAMES = ("time", "t", "x", "x-axis", "sec", "second", "seconds", "s", "sequence", "index", "sample")


def read_csv(path: Path, channel: Channel = None) -> Tuple[Samples, CsvLayout]:
    """(float32 samples [n], CsvLayout) of one channel of a CSV export: some
    header lines, then a table whose first column may be time, one row per
    sample. The table starts at the first line from which every line is
    numbers; the header line just above it, if it has a name per column,
    names the columns. channel: a name (case ignored) or the number of a
    channel (0 = the first after the time column)."""
    with open_input(path) as f:
        head = f.read(_CSV_HEAD + 1)  # the header and the table's first rows tell its layout
    lines = head[:_CSV_HEAD].decode("utf-8", "replace").splitlines()
    if len(head) > _CSV_HEAD:
        lines.pop()  # cut short
    delimiter = _delimiter(lines[:200])
    start = _table_start(path, lines, delimiter)
    # A row may lack its last fields (no value in that channel): the widest
    # of the first rows has them all.
    fields = max((_fields(line, delimiter) for line in lines[start:start + 50]), key=len)
    names = _fields(lines[start - 1], delimiter) if start else []
    if len(names) != len(fields) or not all(names) or any(_is_number(n) for n in names):
        names = ["column %d" % i for i in range(len(fields))]
    time_col = _time_column(names, lines, start, delimiter)
    channels = [n for i, n in enumerate(names) if i != time_col]
    index = _channel_index(path, names, channels, channel)
    values, good = _column(path, delimiter, start, index)
    layout = CsvLayout(start, names, names[time_col] if time_col is not None else None, channels,
                       names[index], int(len(good) - good.sum()), delimiter)
    said = ["%s: channel %s read (%d samples)" % (path, names[index], int(good.sum()))]
    if start:
        said.append("%d header line(s) skipped" % start)
    if time_col is not None:
        said.append("time column %s not used" % names[time_col])
    others = [c for c in channels if c != names[index]]
    if others:
        said.append("other channel(s) %s not read" % ", ".join(others))
    if layout.skipped_rows:
        said.append("%d row(s) without a number skipped" % layout.skipped_rows)
    _note("; ".join(said))
    return values[good], layout


def _delimiter(lines: Sequence[str]) -> str:
    counts = {d: sum(line.count(d) for line in lines) for d in (",", ";", "\t")}
    return max(counts, key=lambda d: counts[d])


def _is_number(text: str) -> bool:
    try:
        float(text)
        return True
    except ValueError:
        return False


def _fields(line: str, delimiter: str) -> List[str]:
    fields = [f.strip().strip('"') for f in line.split(delimiter)]
    while fields and fields[-1] == "":
        fields.pop()  # some scopes end every row with a delimiter
    return fields


def _numeric_row(line: str, delimiter: str) -> bool:
    fields = _fields(line, delimiter)
    return bool(fields) and all(_is_number(f) for f in fields)


def _table_start(path: Path, lines: Sequence[str], delimiter: str, look: int = 50) -> int:
    """The first line of the table: numbers, and so are the `look` lines
    after it (or all the lines after it, in a short file)."""
    numeric = [_numeric_row(line, delimiter) for line in lines[:4000]]
    for i in range(len(numeric)):
        if numeric[i] and all(numeric[i:i + look]):
            return i
    hint = ""
    if any(re.search(r"\d,\d", line) and (";" in line or "\t" in line) for line in lines[:200]):
        hint = "; the numbers look like decimal commas (0,5): export the file with decimal points"
    raise RecordingError("%s: no table of numbers found (%d lines read)%s" % (path, len(numeric), hint))


def _time_column(names: Sequence[str], lines: Sequence[str], start: int, delimiter: str) -> Optional[int]:
    """The time column's index: a column named like time, or the first
    column when its values rise at an even step; None otherwise."""
    for i, n in enumerate(names):
        base = n.lower().split("(")[0].split("[")[0].strip()
        if base in _TIME_NAMES:
            return i
    if len(names) < 2:
        return None
    first = np.array([float(_fields(line, delimiter)[0]) for line in lines[start:start + 50]])
    step = np.diff(first)
    if len(step) and np.all(step > 0) and np.allclose(step, step[0], rtol=1e-3):
        return 0
    return None


def _channel_index(path: Path, names: List[str], channels: List[str], channel: Channel) -> int:
    """The column index of the channel asked for."""
    if channel is None:
        if len(channels) != 1:
            raise RecordingError("%s: %d channels (%s): choose one with channel=" % (path, len(channels), ", ".join(channels)))
        return names.index(channels[0])
    if isinstance(channel, (int, np.integer)) and not isinstance(channel, bool):
        if not 0 <= channel < len(channels):
            raise RecordingError("%s: no channel %d; the channels are %s" % (path, channel, ", ".join(channels)))
        return names.index(channels[channel])
    for i, n in enumerate(names):
        if n.lower() == str(channel).lower() and n in channels:
            return i
    raise RecordingError("%s: no channel %r; the channels are %s" % (path, channel, ", ".join(channels)))


def _column(path: Path, delimiter: str, start: int, index: int) -> Tuple[Samples, npt.NDArray[np.bool_]]:
    """(float32 values, which rows held a number) of one column of the
    table: parsed as doubles by pandas when every row is a number, else
    (and where a double could round differently) from its text."""
    import pandas as pd
    read = dict(sep=delimiter, header=None, skiprows=start, usecols=[index], skip_blank_lines=False,
                engine="c", encoding_errors="replace")
    try:
        dbl = pd.read_csv(path, dtype=np.float64, na_filter=False, float_precision="round_trip",
                          **read).iloc[:, 0].to_numpy()
    except ValueError:
        dbl = None
    if dbl is not None:
        values = dbl.astype(np.float32)
        if not len(_double_rounding_risks(dbl, values)):
            return values, np.ones(len(values), bool)
    table = pd.read_csv(path, dtype=str, keep_default_na=False, **read)
    text = [s.strip().encode() if isinstance(s, str) else b"" for s in table.iloc[:, 0]]  # b"": no field
    return _numbers(text)


def _numbers(text: Sequence[bytes]) -> Tuple[Samples, npt.NDArray[np.bool_]]:
    """(float32 values, which texts were one number) of a column's texts,
    each rounded once from its decimal to the nearest float32."""
    values = np.zeros(len(text), np.float32)
    good = np.zeros(len(text), bool)
    try:
        dbl = np.array(text, dtype=np.bytes_).astype(np.float64)
        good[:] = True
    except ValueError:
        dbl = np.zeros(len(text))
        for i, t in enumerate(text):
            try:
                dbl[i] = float(t)
                good[i] = True
            except ValueError:
                pass
    values[:] = dbl.astype(np.float32)
    for i in _double_rounding_risks(dbl, values):
        values[i] = parse_text(text[i])[0][0]
    return values, good
