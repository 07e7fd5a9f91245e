"""Readers for what the batch program writes: its result table (CSV or JSON
Lines, one row per recording) and its image dumps (.npy)."""

import csv
import io
import json
import os
from typing import Any, Dict, List, Mapping, Tuple, Union

import numpy as np
import numpy.typing as npt

def _table_columns() -> Tuple[Tuple[str, str], ...]:
    """[(column, kind)] of the batch table, as the C++ core declares it
    (kind: text, count, number or flag); the same list written out where
    the extension is not built (a test holds the two equal)."""
    try:
        from .. import _core
        return tuple((str(c), str(k)) for c, k in _core.table_column_kinds())
    except (ImportError, AttributeError):
        return (("path", "text"), ("samples", "count"), ("bad_lines", "count"), ("long_lines", "count"),
                ("extra_text_lines", "count"), ("nonfinite_samples", "count"), ("max", "number"),
                ("mean", "number"), ("std", "number"), ("discharge", "flag"), ("confidence", "number"),
                ("score0", "number"), ("score1", "number"), ("score2", "number"), ("score3", "number"),
                ("label", "count"), ("note", "text"), ("error", "text"), ("ood_score", "number"),
                ("ood_flag", "flag"))


# The batch table's columns in order (the last two, ood_score and ood_flag:
# pdcnn.ood, empty without the model's ood.txt), and their kinds.
COLUMN_KINDS = dict(_table_columns())
COLUMNS = tuple(COLUMN_KINDS)
_INTS = tuple(c for c, k in COLUMN_KINDS.items() if k == "count")
_FLOATS = tuple(c for c, k in COLUMN_KINDS.items() if k == "number")
_BOOLS = tuple(c for c, k in COLUMN_KINDS.items() if k == "flag")

# A table row: {column: int, float, bool or str by the column, None where the
# field does not apply}; an open record, which callers extend with keys of their own.
Row = Dict[str, Any]


def _typed(row: Mapping[str, Any]) -> Row:
    out: Row = {}
    for k in COLUMNS:
        v = row.get(k)
        if v == "" or v is None:
            out[k] = None
        elif k in _INTS:
            out[k] = int(v)
        elif k in _FLOATS:
            out[k] = float(v)  # "%.9g" text (or a JSON number): exact float32 values
        elif k in _BOOLS:
            out[k] = v if isinstance(v, bool) else {"1": True, "0": False}[v]
        else:
            out[k] = v
    return out


def read_table(path: Union[str, "os.PathLike[str]"]) -> List[Row]:
    """The rows of a result table as dicts keyed by the column names, values
    typed (int, float, bool, str) and None where a field does not apply.
    CSV or JSON Lines, told apart by the first character. A path that is not
    UTF-8 is in the CSV as pdcnn-batch writes it (its bytes escaped, \\xe9),
    in JSON Lines as the "path" text (see path_bytes there)."""
    # The batch writes UTF-8 (a path that is not is written escaped); a table
    # with raw bytes of a path still reads, the path as Python names the file.
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        text = f.read()
    if text.lstrip().startswith("{"):
        rows = [json.loads(line) for line in text.split("\n") if line.strip()]
    else:
        # Rows end at "\n" or "\r\n" only: a U+2028, form feed or U+0085 in a
        # path is part of it (str.splitlines would end a row there).
        reader = csv.DictReader(io.StringIO(text, newline=""))
        if tuple(reader.fieldnames or ()) != COLUMNS:
            raise ValueError("%s: columns %s, expected %s" % (path, reader.fieldnames, ",".join(COLUMNS)))
        rows = list(reader)
    for i, row in enumerate(rows):
        row.pop("path_bytes", None)  # JSON Lines' escaped bytes of a path that is not UTF-8
        if set(row) != set(COLUMNS):
            raise ValueError("%s: row %d has keys %s" % (path, i + 1, sorted(row)))
    return [_typed(r) for r in rows]


def read_image(path: Union[str, "os.PathLike[str]"]) -> npt.NDArray[np.float32]:
    """A dumped image: float32 [100, 100], row = amplitude bin (row 0 the
    smallest magnitudes), column = time bin, as pdcnn.image returns it."""
    a = np.load(path, allow_pickle=False)
    if a.dtype != np.float32 or a.shape != (100, 100):
        raise ValueError("%s: %s %s, expected float32 (100, 100)" % (path, a.dtype, a.shape))
    return a
