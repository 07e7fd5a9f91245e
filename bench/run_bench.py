#!/usr/bin/env python3
"""Times pdcnn against its plain-loop build (pdcnn_literal) and prints a table.

    bench/run_bench.py BUILD_DIR [--runs N]

BUILD_DIR is a release build holding pdcnn, pdcnn_literal, make_demo_dataset
and bench_stages. The demo dataset is written to BUILD_DIR/bench_data once.
Whole runs alternate between the two programs, so that both see the same
machine state; the table gives medians, the ratio and each program's peak
resident memory. A second working directory, whose signal file holds five
times its capacity, shows what the unread tail of a long file costs. Then
the per-stage benchmark runs (Google Benchmark).
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

ADDRESS = re.compile(rb"model\.array\.address is: 0X[0-9A-F]+")


def run_once(exe, cwd):
    """Wall time in seconds, peak RSS in MiB and standard output of one run.
    GNU time reports the peak: a child forked from this (larger) Python
    process would count the parent's pages too."""
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", "/dev/stderr", exe], cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit("%s exited with status %d" % (exe, proc.returncode))
    peak_kib = int(proc.stderr.split()[-1])
    return wall, peak_kib / 1024.0, ADDRESS.sub(b"0X#", proc.stdout)


def prepare(build):
    root = os.path.join(build, "bench_data")
    demo = os.path.join(root, "demo")
    signal = os.path.join(demo, "dataset", "_data", "split_3.txt")
    if not os.path.exists(signal):
        subprocess.run([os.path.join(build, "make_demo_dataset"), demo], check=True)
    # The same dataset with a signal file five times longer than the capacity.
    long_dir = os.path.join(root, "long_signal")
    long_signal = os.path.join(long_dir, "dataset", "_data", "split_3.txt")
    if not os.path.exists(long_signal):
        os.makedirs(os.path.dirname(long_signal), exist_ok=True)
        for name in os.listdir(os.path.join(demo, "dataset")):
            if name.endswith(".txt"):
                dst = os.path.join(long_dir, "dataset", name)
                if not os.path.exists(dst):
                    os.symlink(os.path.join(demo, "dataset", name), dst)
        with open(signal, "rb") as f:
            body = f.read()
        with open(long_signal + ".tmp", "wb") as f:
            for _ in range(5):
                f.write(body)
        os.replace(long_signal + ".tmp", long_signal)
    return demo, long_dir


def alternate(programs, cwd, runs):
    """Medians of alternating runs; checks that every run prints the same bytes."""
    times = {name: [] for name, _ in programs}
    rss = {name: [] for name, _ in programs}
    reference = None
    for name, exe in programs:  # warm the page cache
        run_once(exe, cwd)
    for _ in range(runs):
        for name, exe in programs:
            wall, peak, out = run_once(exe, cwd)
            if reference is None:
                reference = out
            elif out != reference:
                sys.exit("%s printed different bytes in %s" % (name, cwd))
            times[name].append(wall)
            rss[name].append(peak)
    return ({n: statistics.median(t) for n, t in times.items()},
            {n: max(r) for n, r in rss.items()})


def stage_table(build, cwd):
    bench = os.path.join(build, "bench_stages")
    if not os.path.exists(bench):
        print("\n(bench_stages not built: install libbenchmark-dev and reconfigure)")
        return
    r = subprocess.run([bench, "--benchmark_format=json", "--benchmark_min_time=0.5",
                        "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
                       cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    medians = {}
    for b in json.loads(r.stdout)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            stage, path = b["run_name"].split("/")[:2]
            medians.setdefault(stage, {})[path] = b["real_time"]  # milliseconds
    print("\nPer stage (Google Benchmark, median of 5 repetitions, ms):")
    print("  %-14s %10s %10s %8s" % ("stage", "literal", "fast", "speed-up"))
    for stage, t in medians.items():
        print("  %-14s %10.3f %10.3f %7.1fx" % (stage, t["literal"], t["fast"], t["literal"] / t["fast"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=15)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    demo, long_dir = prepare(build)
    fast = os.path.join(build, "pdcnn")
    literal = os.path.join(build, "pdcnn_literal")

    t, rss = alternate([("literal", literal), ("fast", fast)], demo, args.runs)
    print("Whole run on the demo dataset (%d alternating runs each, median wall time):" % args.runs)
    print("  %-14s %10s %12s" % ("program", "time (ms)", "peak RSS (MiB)"))
    print("  %-14s %10.1f %12.1f" % ("pdcnn_literal", t["literal"] * 1e3, rss["literal"]))
    print("  %-14s %10.1f %12.1f" % ("pdcnn", t["fast"] * 1e3, rss["fast"]))
    print("  speed-up %.2fx, same output bytes in every run" % (t["literal"] / t["fast"]))

    t_long, rss_long = alternate([("fast", fast)], long_dir, max(5, args.runs // 3))
    print("\nSignal file of 5x its capacity: pdcnn %.1f ms (%.2fx the demo's), peak RSS %.1f MiB"
          % (t_long["fast"] * 1e3, t_long["fast"] / t["fast"], rss_long["fast"]))

    stage_table(build, demo)


if __name__ == "__main__":
    main()
