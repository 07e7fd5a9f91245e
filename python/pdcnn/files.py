"""Text files of float32 values, one per line, as the program reads them."""

import numpy as np

from . import reference


def write_values(path, values):
    """Writes float32 values one per line, each in the shortest decimal that
    reads back to the same float32 (about 2.5x smaller than savetxt's %.18e)."""
    v = np.ascontiguousarray(np.asarray(values, np.float32).ravel())
    with open(path, "w") as f:
        if len(v):
            f.write("\n".join(v.astype(str)))
            f.write("\n")


def read_values(path, count=None):
    """The float32 values of a file of one number per line, each parsed as the
    program parses it (nearest float32). With count, exactly that many are
    required."""
    vals = reference.read_values(path, count if count is not None else 1 << 62)
    if count is not None and len(vals) != count:
        raise ValueError("%s holds %d values, %d expected" % (path, len(vals), count))
    return vals
