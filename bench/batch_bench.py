#!/usr/bin/python3
"""pdcnn-batch's throughput and memory, beside pdcnn run once per recording.

    bench/batch_bench.py BUILD_DIR [--text N] [--npy N] [--pdcnn-runs N]

BUILD_DIR is a release build holding pdcnn, pdcnn-batch and
make_demo_dataset. Under BUILD_DIR/bench_data/batch it writes, once, the
demo model and four signals -- two with discharges, two of noise only -- as
text the way numpy's savetxt writes them ("%.18e", 33 MB each) and as
float32 .npy (5.2 MB each). A batch of N recordings cycles through the four
under distinct names (links: the files stay in the page cache, so the
figures are parse and inference, not disk).

Printed: wall time, recordings per second with and without the one model
load, peak resident memory and CPU time per recording (GNU time; the batch's
CPU time is net of the model load). On a machine that other work shares,
the wall-time rates fall with the share of the cores this run gets; CPU
time per recording moves much less. pdcnn has no batch mode and
reads only text: it runs once per recording, in a working directory whose
signal file is that recording.
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np

SIGNALS = [("pulses", 1), ("noise", 1), ("pulses", 2), ("noise", 2)]
PARAMS = ["conv1_bias", "conv1_weight", "conv2_bias", "conv2_weight", "conv3_bias",
          "conv3_weight", "fc1_bias", "fc1_weight", "fc2_bias", "fc2_weight"]


def timed(cmd, cwd=None):
    """Wall seconds, peak RSS in MB and CPU seconds (user + system, all
    threads) of one run; GNU time measures the child alone."""
    start = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", "/dev/stderr"] + cmd, cwd=cwd,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    rss, user, system = p.stderr.split()[-3:]
    p.cpu = float(user) + float(system)
    return wall, int(rss) / 1024.0, p


def prepare(build):
    root = os.path.join(build, "bench_data", "batch")
    gen = os.path.join(build, "make_demo_dataset")
    model = os.path.join(root, "model")
    if not os.path.exists(os.path.join(model, "dataset", "fc2_weight.txt")):
        subprocess.run([gen, model], check=True, stdout=subprocess.DEVNULL)
    texts, npys = [], []
    for kind, seed in SIGNALS:
        d = os.path.join(root, "%s%d" % (kind, seed))
        txt = os.path.join(d, "dataset", "_data", "split_3.txt")
        npy = os.path.join(root, "%s%d.npy" % (kind, seed))
        if not os.path.exists(txt):
            subprocess.run([gen, d, "--seed", str(seed), "--signal", kind, "--signal-only"], check=True,
                           stdout=subprocess.DEVNULL)
        if not os.path.exists(npy):
            np.save(npy, np.loadtxt(txt, dtype=np.float32))
        texts.append(txt)
        npys.append(npy)
    return root, os.path.join(model, "dataset"), texts, npys


def batch_list(root, name, files, n):
    """n distinct names (links) cycling through files."""
    d = os.path.join(root, name)
    os.makedirs(d, exist_ok=True)
    paths = []
    for i in range(n):
        src = files[i % len(files)]
        p = os.path.join(d, "rec%05d%s" % (i, os.path.splitext(src)[1]))
        if not os.path.lexists(p):
            os.symlink(src, p)
        paths.append(p)
    return paths


def pdcnn_runs(build, root, model, texts, n):
    total = cpu = 0.0
    peak = 0.0
    for i in range(n):
        w = os.path.join(root, "pdcnn_run%d" % (i % len(texts)))
        data = os.path.join(w, "dataset", "_data")
        if not os.path.exists(data):
            os.makedirs(data)
            for p in PARAMS:
                os.symlink(os.path.join(model, p + ".txt"), os.path.join(w, "dataset", p + ".txt"))
            os.symlink(texts[i % len(texts)], os.path.join(data, "split_3.txt"))
        wall, rss, p = timed([os.path.join(build, "pdcnn")], cwd=w)
        if p.returncode != 0:
            sys.exit("pdcnn failed in %s" % w)
        total += wall
        cpu += p.cpu
        peak = max(peak, rss)
    return total, peak, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--text", type=int, default=40, help="text recordings in the text batch")
    ap.add_argument("--npy", type=int, default=1000, help=".npy recordings in the .npy batch")
    ap.add_argument("--pdcnn-runs", type=int, default=8, help="runs of pdcnn, one per recording")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    batch = os.path.join(build, "pdcnn-batch")
    root, model, texts, npys = prepare(build)
    load_before = os.getloadavg()[0]

    # The model load alone: a batch whose only recording does not exist.
    load_wall, load_rss, lp = timed([batch, "--model", model, os.path.join(root, "none.npy")])

    rows = []
    for label, files, n in [("pdcnn-batch, .txt (savetxt)", texts, args.text),
                            ("pdcnn-batch, .npy float32", npys, args.npy)]:
        paths = batch_list(root, "list_%s_%d" % (os.path.splitext(files[0])[1][1:], n), files, n)
        wall, rss, p = timed([batch, "--model", model] + paths)
        if p.returncode != 0:
            sys.exit("pdcnn-batch failed: %s" % p.stderr.decode()[-2000:])
        rows.append((label, n, wall, n / wall, n / max(wall - load_wall, 1e-9), rss,
                     (p.cpu - lp.cpu) / n * 1000))
    total, peak, cpu = pdcnn_runs(build, root, model, texts, args.pdcnn_runs)
    rows.append(("pdcnn once per .txt", args.pdcnn_runs, total, args.pdcnn_runs / total, None, peak,
                 cpu / args.pdcnn_runs * 1000))
    load_after = os.getloadavg()[0]

    print("machine: %d cores, load average %.1f before, %.1f after (other work shares the cores)"
          % (os.cpu_count(), load_before, load_after))
    print("model load alone: %.3f s wall, %.3f s CPU, peak %.1f MB; half the recordings hold a discharge"
          % (load_wall, lp.cpu, load_rss))
    print()
    print("%-28s %6s %8s %8s %18s %8s %11s" % ("", "recs", "wall s", "recs/s", "recs/s after load",
                                              "peak MB", "CPU ms/rec"))
    for label, n, wall, rate, rate_excl, rss, cpu_ms in rows:
        print("%-28s %6d %8.2f %8.1f %18s %8.1f %11.1f" % (label, n, wall, rate,
                                                         "%.1f" % rate_excl if rate_excl else "-", rss, cpu_ms))
    print()
    print("targets: .txt >= 40 recs/s, .npy >= 300 recs/s, 1000 recordings <= 60 MB peak")


if __name__ == "__main__":
    main()
