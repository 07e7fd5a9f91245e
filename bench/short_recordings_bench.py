#!/usr/bin/python3
"""CPU time per recording for recordings shorter than the program's
1,300,000 values (which it pads with zeros), through Classifier.classify_many
(in memory) and Classifier.classify_files (.npy files in the page cache),
on one thread. Prints figures, asserts nothing.

    bench/short_recordings_bench.py --model DIR [--samples 10000] [--recordings 400] [--repeat 3]

Two kinds of recording: "wave" (a sine of 200-sample period with a little
noise: no discharge, so the gate is all the work) and "pulse" (the
monitoring station benchmark's: noise with one pulse per recording, a
discharge: the gate, the image and the network). Prints, per kind and way, the best of --repeat
runs: wall milliseconds per recording and CPU (user + sys) milliseconds per
recording, with the machine's load average.
"""

import argparse
import os
import resource
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import pdcnn  # noqa: E402


def cpu_seconds() -> float:
    """User + system CPU seconds of this process so far."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def best(fn, repeat: int):
    """(wall, cpu) seconds of the fastest of repeat calls of fn, by CPU."""
    runs = []
    for _ in range(repeat):
        w, c = time.perf_counter(), cpu_seconds()
        fn()
        runs.append((time.perf_counter() - w, cpu_seconds() - c))
    return min(runs, key=lambda r: r[1])


def recordings(kind: str, samples: int, count: int):
    """count float32 recordings [samples] of the given kind."""
    rng = np.random.default_rng(0)
    noise = rng.standard_normal(samples) * 0.01
    wave = 0.5 * np.sin(np.arange(samples) * (2 * np.pi / 200))
    out = []
    for i in range(count):
        x = (wave + noise * 0.1 if kind == "wave" else noise).astype(np.float32)
        if kind == "pulse":
            x[(i * 7919) % samples] = 3.0 + (i % 5)
        out.append(x)
    return out


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", required=True)
    ap.add_argument("--samples", type=int, default=10000)
    ap.add_argument("--recordings", type=int, default=400)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    clf = pdcnn.Classifier(a.model, threads=1)
    print("%d recordings of %d samples, 1 thread, best of %d; load average %s"
          % (a.recordings, a.samples, a.repeat, " ".join("%.2f" % v for v in os.getloadavg())))
    with tempfile.TemporaryDirectory() as d:
        for kind in ("wave", "pulse"):
            signals = recordings(kind, a.samples, a.recordings)
            paths = []
            for i, x in enumerate(signals):
                paths.append(os.path.join(d, "%s%05d.npy" % (kind, i)))
                np.save(paths[-1], x)
            discharges = int(clf.classify_many(signals[:8])["discharge"].sum())
            for way, fn in (("classify_many", lambda: clf.classify_many(signals)),
                            ("classify_files", lambda: clf.classify_files(paths))):
                wall, cpu = best(fn, a.repeat)
                print("%-5s (%d of 8 discharges)  %-14s  wall %7.3f ms/recording  cpu %7.3f ms/recording"
                      % (kind, discharges, way, 1e3 * wall / a.recordings, 1e3 * cpu / a.recordings))
    print("load average after: %s" % " ".join("%.2f" % v for v in os.getloadavg()))


if __name__ == "__main__":
    main()
