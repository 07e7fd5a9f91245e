#!/usr/bin/python3
"""Times pdcnn.write_values and pdcnn.read_values on one recording
(1,300,000 float32 samples) against the writer it replaced (numpy's str of
each value, joined), and read_recording on the same samples as .npy, HDF5,
MATLAB and CSV. Prints seconds per recording (best of --repeat).

    /usr/bin/python3 bench/python_files_bench.py [--repeat 3]
"""

import argparse
import os
import sys
import tempfile
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import pdcnn  # noqa: E402


def old_write_values(path, values):
    v = np.ascontiguousarray(np.asarray(values, np.float32).ravel())
    with open(path, "w") as f:
        f.write("\n".join(v.astype(str)))
        f.write("\n")


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    x = pdcnn.signals.recording("surface", seed=5)
    with tempfile.TemporaryDirectory() as d:
        txt = os.path.join(d, "rec.txt")
        rows = [("write_values (before: str + join)", lambda: old_write_values(txt, x)),
                ("write_values (now)", lambda: pdcnn.write_values(txt, x)),
                ("read_values", lambda: pdcnn.read_values(txt))]
        pdcnn.write_values(txt, x)
        crlf = os.path.join(d, "comments.txt")
        with open(txt, "rb") as f, open(crlf, "wb") as g:
            g.write(f.read().replace(b"\n", b" # V\n"))  # comments: strtof, one line at a time
        rows.append(("read_recording .txt with comments", lambda: pdcnn.read_recording(crlf)))
        np.save(os.path.join(d, "rec.npy"), x)
        rows.append(("read_recording .npy", lambda: pdcnn.read_recording(os.path.join(d, "rec.npy"))))
        import h5py
        import scipy.io
        with h5py.File(os.path.join(d, "rec.h5"), "w") as f:
            f["ch1"] = x
        rows.append(("read_recording .h5", lambda: pdcnn.read_recording(os.path.join(d, "rec.h5"))))
        scipy.io.savemat(os.path.join(d, "rec.mat"), {"pd": x})
        rows.append(("read_recording .mat (v5)", lambda: pdcnn.read_recording(os.path.join(d, "rec.mat"))))
        with open(os.path.join(d, "rec.csv"), "w") as f:
            f.write("TIME,CH1\n")
            f.write("\n".join("%.6e,%s" % (i * 1e-6, v) for i, v in enumerate(x.tolist())))
        warnings.simplefilter("ignore", pdcnn.RecordingNote)
        rows.append(("read_recording .csv", lambda: pdcnn.read_recording(os.path.join(d, "rec.csv"))))
        for name, fn in rows:
            print("%-40s %7.3f s" % (name, best(fn, a.repeat)), flush=True)
        print("load: %s" % open("/proc/loadavg").read().strip())


if __name__ == "__main__":
    main()
