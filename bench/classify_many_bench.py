#!/usr/bin/python3
"""pdcnn.Classifier.classify_many beside pdcnn-batch on the same recordings.

    bench/classify_many_bench.py --model DIR --batch BUILD/pdcnn-batch [--recordings 1000] [--threads N]
                                 [--dask-workers 2] [--single BUILD/bench_classify]

Makes 20 synthetic recordings (pdcnn.signals: the four discharge classes and
noise), cycles through them to --recordings in memory and as float32 .npy
links (the files stay in the page cache, so pdcnn-batch's figure is parse
and inference, not disk), then prints recordings per second: classify_many
on the in-memory list, and pdcnn-batch on the files, its one model load
excluded (a run with one recording is timed and subtracted). Both must give
the same rows. Then Classifier.classify_files on the same files (the
batch's reader in-process), pdcnn.dask.classify_archive on a local cluster
of --dask-workers processes (pdcnn.dask.local_cluster, started before the
clock), one classify call
from Python against the same call from C++ (--single), and the resident
memory a Classifier adds; and the CPU time each way took per recording (on
a busy machine a steadier figure than the rate). Quote the machine load
printed with the figures.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd
import resource

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import pdcnn  # noqa: E402
from pdcnn.results import read_table  # noqa: E402

KINDS = ["internal", "corona", "surface", "floating", "noise"]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--model", required=True, help="folder of the ten parameter files")
    ap.add_argument("--batch", required=True, help="the pdcnn-batch program")
    ap.add_argument("--recordings", type=int, default=1000)
    ap.add_argument("--threads", type=int, default=None, help="classify_many's threads (default: every CPU)")
    ap.add_argument("--dask-workers", type=int, default=2, help="local cluster processes (0: no Dask run)")
    ap.add_argument("--single", help="the bench_classify program: one call from C++")
    args = ap.parse_args()

    distinct = [pdcnn.signals.recording(KINDS[i % len(KINDS)], seed=100 + i) for i in range(20)]
    signals = [distinct[i % len(distinct)] for i in range(args.recordings)]
    rss_before = rss_mib()
    clf = pdcnn.Classifier(args.model, threads=args.threads)
    rss_model = rss_mib()

    with tempfile.TemporaryDirectory() as tmp:
        for i, s in enumerate(distinct):
            np.save(os.path.join(tmp, "d%02d.npy" % i), s)
        paths = []
        for i in range(args.recordings):
            link = os.path.join(tmp, "r%05d.npy" % i)
            os.symlink(os.path.join(tmp, "d%02d.npy" % (i % len(distinct))), link)
            paths.append(link)

        clf.classify_many(signals[:20])  # warm up
        cpu = {}  # CPU seconds each way took: a figure the machine's other load changes less
        start, cpu_start = time.perf_counter(), time.process_time()
        frame = clf.classify_many(signals, paths=paths)
        many = time.perf_counter() - start
        cpu["classify_many"] = time.process_time() - cpu_start
        rss_many = rss_mib()

        start, cpu_start = time.perf_counter(), time.process_time()
        files_frame = clf.classify_files(paths)
        files = time.perf_counter() - start
        cpu["classify_files"] = time.process_time() - cpu_start
        assert files_frame["label"].equals(frame["label"])

        dask_s = None
        if args.dask_workers:
            import distributed
            from pdcnn import dask as pdcnn_dask
            with pdcnn_dask.local_cluster(args.dask_workers) as cluster, distributed.Client(cluster) as client:
                pdcnn_dask.classify_archive(paths[:4], clf, client=client, chunk=1)  # workers set up
                workers_before = sum(client.run(cpu_seconds).values())
                start, cpu_start = time.perf_counter(), time.process_time()
                dask_frame = pdcnn_dask.classify_archive(paths, clf, client=client)
                dask_s = time.perf_counter() - start
                cpu["dask (client)"] = time.process_time() - cpu_start
                cpu["dask (workers)"] = sum(client.run(cpu_seconds).values()) - workers_before
            assert dask_frame["label"].equals(frame["label"])

        single = None
        if args.single:
            one = os.path.join(tmp, "d02.npy")  # a surface discharge: the whole network runs
            cpp_ms = float(subprocess.run([args.single, args.model, one, "21"], check=True, capture_output=True,
                                          text=True).stdout)
            signal = np.load(one)
            times = []
            for _ in range(21):
                start = time.perf_counter()
                clf.classify(signal)
                times.append((time.perf_counter() - start) * 1000)
            single = (float(np.median(times)), cpp_ms)

        def run_batch(files):
            out = os.path.join(tmp, "table.csv")
            start, cpu_start = time.perf_counter(), children_cpu_seconds()
            subprocess.run([args.batch, "--model", args.model, "--output", out] + files, check=True)
            return time.perf_counter() - start, children_cpu_seconds() - cpu_start, read_table(out)

        load, load_cpu, _ = run_batch(paths[:1])
        whole, whole_cpu, rows = run_batch(paths)
        cpu["pdcnn-batch"] = whole_cpu - load_cpu

    for row, (_, mine) in zip(rows, frame.iterrows()):  # the same rows, float32 for float32
        for k in ("max", "mean", "std", "confidence", "score0", "score3"):
            b = np.float32(np.nan if row[k] is None else row[k])
            assert np.float32(mine[k]).tobytes() == b.tobytes(), (row["path"], k, row[k], mine[k])
        assert (row["label"] is None and mine["label"] is pd.NA) or row["label"] == mine["label"], row["path"]
    print("load average: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    print("%d recordings, %d CPUs" % (args.recordings, os.cpu_count()))
    print("classify_many (in memory, %d threads): %7.1f recordings/s" % (clf.threads, args.recordings / many))
    print("pdcnn-batch (.npy, model load excluded): %7.1f recordings/s" % (args.recordings / max(whole - load, 1e-9)))
    print("classify_files (.npy, in-process reader): %7.1f recordings/s" % (args.recordings / files))
    if dask_s:
        print("pdcnn.dask (%d worker processes, .npy): %7.1f recordings/s (%.0f %% of classify_many)"
              % (args.dask_workers, args.recordings / dask_s, 100 * many / dask_s))
    if single:
        print("one classify call: %.2f ms from Python, %.2f ms from C++ (%+.1f %%)"
              % (single[0], single[1], 100 * (single[0] / single[1] - 1)))
    print("CPU time per recording (all threads and processes): " +
          ", ".join("%s %.2f ms" % (k, 1000 * v / args.recordings) for k, v in cpu.items()))
    print("resident memory: %.0f MiB before the Classifier, +%.1f MiB with it, +%.1f MiB after classify_many"
          % (rss_before, rss_model - rss_before, rss_many - rss_model))


def cpu_seconds() -> float:
    """This process's CPU time so far, user and system, all threads."""
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def children_cpu_seconds() -> float:
    """CPU time of the finished child processes so far."""
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def rss_mib() -> float:
    """This process's resident memory now, MiB (Linux /proc)."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20


if __name__ == "__main__":
    main()
