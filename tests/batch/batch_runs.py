#!/usr/bin/python3
"""Whole runs of pdcnn-batch.

    batch_runs.py agree --pdcnn EXE --batch EXE --data E2E_DATA --tmp DIR
        The table's values, printed with %f, against pdcnn's own lines for the
        same signal and model: a discharge, no discharge, messy text (with the
        messy model), a short file, and the discharge as .npy (float32 and
        big-endian float64).
    batch_runs.py runs --batch EXE --model DIR --tmp DIR
        Formats, exit codes, the bad-input list, images, long lines, the
        progress line and --output.
    batch_runs.py recipe --batch EXE --model DIR --readme README.md --tmp DIR
        The README's GNU parallel recipe, run as written with two processes:
        the merged table equals a single run's.
"""

import argparse
import csv
import io
import json
import os
import pty
import re
import shutil
import signal
import struct
import subprocess
import sys
import time

import numpy as np

COLUMNS = ("path,samples,bad_lines,long_lines,max,mean,std,discharge,confidence,"
           "score0,score1,score2,score3,label,error").split(",")
SIGNAL = os.path.join("dataset", "_data", "split_3.txt")
PARAMS = ["conv1_bias", "conv1_weight", "conv2_bias", "conv2_weight", "conv3_bias",
          "conv3_weight", "fc1_bias", "fc1_weight", "fc2_bias", "fc2_weight"]
CAPACITY = 1300000

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAILED:", what)


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          timeout=600, **kw)


def table(text):
    rows = list(csv.DictReader(io.StringIO(text, newline="")))
    return rows


def f32(text):
    """The float32 a table field stands for."""
    return struct.unpack("f", struct.pack("f", float(text)))[0]


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def finish():
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


# ---------------------------------------------------------------------------
# Agreement with pdcnn

DISCHARGE = re.compile(r"概率：(\S+)\r\n\[0:0\](\S+) (\S+) (\S+) (\S+) \n\[1:4\]\r\nLabel is:(\d+)\r\n")
QUIET = re.compile(r"未放电！最大值:(\S+) 平均值:(\S+) 标准差:(\S+)\r\n")


def pdcnn_result(pdcnn, workdir):
    out = run([pdcnn], cwd=workdir).stdout.decode("gbk")
    m = DISCHARGE.search(out)
    if m:
        return {"discharge": "1", "confidence": m.group(1), "scores": list(m.group(2, 3, 4, 5)),
                "label": m.group(6)}
    m = QUIET.search(out)
    if m:
        return {"discharge": "0", "stats": list(m.group(1, 2, 3))}
    raise SystemExit("no result in pdcnn's output in %s:\n%s" % (workdir, out[-500:]))


def batch_result(row):
    p = lambda k: "%f" % f32(row[k])
    if row["discharge"] == "1":
        return {"discharge": "1", "confidence": p("confidence"),
                "scores": [p("score%d" % i) for i in range(4)], "label": row["label"]}
    return {"discharge": row["discharge"], "stats": [p("max"), p("mean"), p("std")]}


def workdir_for(tmp, name, model_dir, signal):
    w = fresh(os.path.join(tmp, name))
    os.makedirs(os.path.join(w, "dataset", "_data"))
    for p in PARAMS:
        os.symlink(os.path.join(model_dir, p + ".txt"), os.path.join(w, "dataset", p + ".txt"))
    os.symlink(signal, os.path.join(w, SIGNAL))
    return w


def agree(args):
    data = os.path.abspath(args.data)
    tmp = fresh(os.path.abspath(args.tmp))
    demo_model = os.path.join(data, "demo", "dataset")
    cases = [  # name, signal, model folder, what pdcnn must say
        ("discharge", os.path.join(data, "demo", SIGNAL), demo_model, "1"),
        ("no_discharge", os.path.join(data, "noise", SIGNAL), demo_model, "0"),
        ("short_file", os.path.join(data, "short_files", SIGNAL), demo_model, "1"),
        ("messy_text", os.path.join(data, "messy", SIGNAL), os.path.join(data, "messy", "dataset"), "1"),
    ]
    # The discharge again as numpy files: float32, and big-endian float64
    # (whose rounding to float32 gives the same values back).
    demo = np.loadtxt(cases[0][1], dtype=np.float32)
    for name, arr in [("discharge_f4", demo), ("discharge_f8_be", demo.astype(">f8"))]:
        np.save(os.path.join(tmp, name + ".npy"), arr)
        cases.append((name, os.path.join(tmp, name + ".npy"), demo_model, "1"))

    expected = {}
    for name, signal, model, verdict in cases:
        if signal.endswith(".npy"):
            continue
        expected[name] = pdcnn_result(os.path.abspath(args.pdcnn), workdir_for(tmp, name, model, signal))
        check(expected[name]["discharge"] == verdict, "%s: pdcnn's verdict is %s" % (name, expected[name]))
    for name in ("discharge_f4", "discharge_f8_be"):
        expected[name] = expected["discharge"]

    rows = []
    for model in sorted({c[2] for c in cases}):
        paths = [c[1] for c in cases if c[2] == model]
        r = run([args.batch, "--model", model] + paths)
        check(r.returncode == 0, "batch exit status %d: %s" % (r.returncode, r.stderr.decode()))
        rows += table(r.stdout.decode())
    by_path = {row["path"]: row for row in rows}
    for name, signal, model, _ in cases:
        row = by_path[signal]
        got = batch_result(row)
        check(got == expected[name], "%s: batch %s, pdcnn %s" % (name, got, expected[name]))
        print("%-16s samples %-8s pdcnn %s" % (name, row["samples"], expected[name]))
    check(by_path[cases[2][1]]["samples"] == "700000", "the short file has 700000 samples")
    check(int(by_path[cases[3][1]]["bad_lines"]) > 0 and int(by_path[cases[3][1]]["long_lines"]) > 0,
          "the messy text has lines without a number and long lines")
    # The .npy rows hold the very same floats as the text row, to the last bit.
    numbers = [c for c in COLUMNS if c not in ("path", "bad_lines", "long_lines", "error")]
    for name in ("discharge_f4", "discharge_f8_be"):
        row = by_path[os.path.join(tmp, name + ".npy")]
        check([row[c] for c in numbers] == [by_path[cases[0][1]][c] for c in numbers],
              "%s: the same table values as the text recording" % name)
    return finish()


# ---------------------------------------------------------------------------
# Everything else a run does

def spike_signal(n, seed, spike=True):
    rng = np.random.default_rng(seed)
    s = (rng.standard_normal(n) * 0.01).astype(np.float32)
    if spike:
        s[n // 3] = 5.0
    return s


def numpy_image(signal):
    """The amplitude-time image, computed here independently of the program."""
    x = np.zeros(CAPACITY, np.float32)
    x[:len(signal)] = signal
    a = np.abs(x)
    y = np.float32(a.max()) / np.float32(100)
    idx = np.nonzero(a != 0)[0]
    col = np.minimum(idx // (CAPACITY // 100), 99)
    row = np.clip(np.trunc(a[idx] / y), 0, 99).astype(np.int64)
    img = np.zeros((100, 100), np.float32)
    np.add.at(img, (row, col), 1)
    return img


def runs(args):
    batch = os.path.abspath(args.batch)
    model = os.path.abspath(args.model)
    tmp = fresh(os.path.abspath(args.tmp))
    os.chdir(tmp)

    # Good recordings: text, and .npy under awkward names in a folder.
    # (Quiet needs its whole length: zeros after a short noise make the noise
    # stand out by more than 20 deviations.)
    sig = {"a.txt": spike_signal(30000, 1), "quiet.npy": spike_signal(CAPACITY, 2, spike=False)}
    np.savetxt("a.txt", sig["a.txt"])
    np.save("quiet.npy", sig["quiet.npy"])
    os.makedirs("folder with space")
    awkward = ["folder with space/z, \"quoted\".npy", "folder with space/résumé 日本.npy"]
    for i, p in enumerate(awkward):
        sig[p] = spike_signal(40000, 10 + i)
        np.save(p, sig[p])
    with open("folder with space/ignored.csv", "w") as f:
        f.write("1\n")
    good = ["a.txt", "quiet.npy", "folder with space"]
    good_paths = ["a.txt", "quiet.npy"] + sorted(awkward, key=lambda s: s.encode())  # folder: by name

    # Formats: the CSV's header and order, the same rows as JSON Lines.
    r = run([batch, "--model", model] + good)
    check(r.returncode == 0 and r.stderr == b"", "clean run: status 0, nothing on stderr (%d, %r)"
          % (r.returncode, r.stderr[-300:]))
    text = r.stdout.decode("utf-8")
    check(text.split("\n", 1)[0] == ",".join(COLUMNS), "CSV header line")
    rows = table(text)
    check([row["path"] for row in rows] == good_paths, "rows in the order given, folder sorted: %s"
          % [row["path"] for row in rows])
    check([row["discharge"] for row in rows] == ["1", "0", "1", "1"], "verdicts")
    check(rows[1]["confidence"] == "" and rows[1]["label"] == "" and rows[1]["max"] != "",
          "no discharge: statistics only")
    check(rows[1]["bad_lines"] == "" and rows[0]["bad_lines"] == "0", "line counts: empty for .npy")
    check([row["samples"] for row in rows] == ["30000", str(CAPACITY), "40000", "40000"], "samples")
    j = run([batch, "--model", model, "--format", "jsonl"] + good)
    objs = [json.loads(line) for line in j.stdout.decode("utf-8").splitlines()]
    as_csv = lambda v: "" if v is None else ("1" if v is True else "0" if v is False else str(v))
    check(all(list(o) == COLUMNS for o in objs), "JSON keys in column order")
    check([{k: as_csv(o[k]) for k in COLUMNS} for o in objs] == rows, "JSON Lines hold the CSV's values")

    # Exit codes and usage.
    for argv, status, out_has, err_has in [
        (["--help"], 0, "Usage: pdcnn-batch", ""),
        (["--version"], 0, "pdcnn-batch ", ""),
        ([], 2, "", "Usage: pdcnn-batch [--model DIR]"),
        (["--format", "xml", "a.txt"], 2, "", "Usage: pdcnn-batch"),
        (["--bogus", "a.txt"], 2, "", "Usage: pdcnn-batch"),
        (["--model", model, "a.txt"], 0, "a.txt,30000,0,0,", ""),
        (["--model", model, "a.txt", "missing.txt"], 1, "missing.txt,,", "missing.txt: No such file"),
        (["--model", "nowhere", "a.txt"], 2, "", "model file nowhere/conv1_bias.txt cannot be read"),
        (["--model", model, "--output", "no/such/dir/t.csv", "a.txt"], 2, "", "cannot write the table"),
    ]:
        r = run([batch] + argv)
        out, err = r.stdout.decode(), r.stderr.decode()
        check(r.returncode == status and out_has in out and err_has in err,
              "%s: status %d (want %d), stdout %r, stderr %r" % (argv, r.returncode, status, out[:200], err[:300]))

    # A broken model: a short tensor stops everything, with the counts.
    broken = fresh(os.path.join(tmp, "broken"))
    for p in PARAMS:
        os.symlink(os.path.join(model, p + ".txt"), os.path.join(broken, p + ".txt"))
    os.remove(os.path.join(broken, "conv3_weight.txt"))
    with open(os.path.join(model, "conv3_weight.txt")) as src, \
            open(os.path.join(broken, "conv3_weight.txt"), "w") as dst:
        dst.write("".join(src.readlines()[:1000]) + "oops\n")
    r = run([batch, "--model", broken, "--output", "t.csv", "a.txt"])
    err = r.stderr.decode()
    check(r.returncode == 2 and r.stdout == b"" and not os.path.exists("t.csv")
          and not [f for f in os.listdir(".") if "partial" in f],
          "broken model: status 2, no table, no partial file (%d)" % r.returncode)
    check("1 lines without a number" in err and
          "model file %s/conv3_weight.txt holds 1000 values; conv3_weight [128][64][3][3] needs 73728" % broken
          in err, "broken model message: %r" % err)

    # --output: the same table, written whole.
    r = run([batch, "--model", model, "--output", "t.csv"] + good)
    check(r.returncode == 0 and r.stdout == b"" and open("t.csv", encoding="utf-8").read() == text
          and not [f for f in os.listdir(".") if "partial" in f], "--output writes the same table")

    # Interrupted: neither the table nor a partial file stays behind.
    many = ["a.txt"] * 400
    p = subprocess.Popen([batch, "--model", model, "--output", "cut.csv"] + many, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    while p.poll() is None and not [f for f in os.listdir(".") if f.startswith("cut.csv.partial")]:
        time.sleep(0.01)
    time.sleep(0.3)
    p.send_signal(signal.SIGINT)
    p.communicate()
    check(p.returncode == -signal.SIGINT and not [f for f in os.listdir(".") if f.startswith("cut.csv")],
          "interrupted run: status %d, files %s" % (p.returncode, [f for f in os.listdir(".") if "cut" in f]))

    # The bad-input list: each its own row and message; the rest unchanged.
    os.makedirs("bad")
    os.makedirs("empty folder")
    with open("empty folder/notes.csv", "w") as f:
        f.write("x\n")
    open("bad/empty.txt", "w").close()
    with open("bad/garbage.txt", "wb") as f:
        f.write(b"1.0\n" + bytes(range(256)) * 8)
    with open("bad/header.npy", "wb") as f:
        f.write(b"\x93NUMPY\x01\x00\x10\x00{'descr': oops}\n" + b"\0" * 64)
    np.save("bad/ints.npy", np.arange(10))
    np.save("bad/two_d.npy", np.zeros((4, 5), np.float32))
    np.save("bad/truncated.npy", np.ones(1000, np.float32))
    with open("bad/truncated.npy", "r+b") as f:
        f.truncate(os.path.getsize("bad/truncated.npy") - 40)
    os.symlink("gone.txt", "bad/vanished.txt")  # listed, but no file to read
    with open("notes.csv", "w") as f:
        f.write("1\n")
    reasons = {
        "notes.csv": "unknown extension '.csv'",
        "empty folder": "no .txt or .npy recordings in the folder",
        "bad/empty.txt": "empty file",
        "bad/garbage.txt": "binary data in a text recording",
        "bad/header.npy": "bad .npy header",
        "bad/ints.npy": "dtype '<i8' is not float32 or float64",
        "bad/truncated.npy": "promises 1000 values of 4 bytes",
        "bad/two_d.npy": "shape (4, 5) has 2 dimensions",
        "bad/vanished.txt": "No such file or directory",
    }
    r = run([batch, "--model", model, "a.txt", "notes.csv", "empty folder", "bad", "quiet.npy"])
    err = r.stderr.decode()
    got = table(r.stdout.decode())
    check(r.returncode == 1, "bad input: status 1 (%d)" % r.returncode)
    check([g["path"] for g in got] == ["a.txt", "notes.csv", "empty folder"] +
          sorted(p for p in reasons if p.startswith("bad/")) + ["quiet.npy"], "bad input: rows in order")
    for g in got:
        if g["path"] in reasons:
            check(reasons[g["path"]] in g["error"] and all(g[c] == "" for c in COLUMNS[4:-1]),
                  "%s: error %r" % (g["path"], g["error"]))
            check("pdcnn-batch: %s: %s" % (g["path"], g["error"]) in err, "%s: on stderr" % g["path"])
    check([g for g in got if g["path"] in ("a.txt", "quiet.npy")] == rows[:2], "good rows unchanged")

    # Images: a PNG and the program's image as .npy; an unwritable folder.
    r = run([batch, "--model", model, "--images", "img"] + good)
    check(r.returncode == 0 and table(r.stdout.decode()) == rows, "--images: same table")
    for path in good_paths:
        stem = os.path.splitext(os.path.basename(path))[0]
        img = np.load(os.path.join("img", stem + ".npy"))
        check(img.dtype == np.float32 and img.shape == (100, 100), "%s: float32 [100,100]" % stem)
        check(np.array_equal(img, numpy_image(sig[path])), "%s: the image equals numpy's" % stem)
        with open(os.path.join("img", stem + ".png"), "rb") as f:
            head = f.read(24)
        check(head[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", head[16:24]) == (500, 500),
              "%s: a 500x500 PNG" % stem)
    os.makedirs("again")
    np.save("again/a.npy", sig["a.txt"])  # the same stem as a.txt
    r = run([batch, "--model", model, "--images", "img2", "a.txt", "again/a.npy"])
    check(r.returncode == 0 and "again/a.npy: image written as a-2.png/.npy" in r.stderr.decode()
          and np.array_equal(np.load("img2/a.npy"), np.load("img2/a-2.npy")), "a repeated stem gets -2")
    open("not_a_folder", "w").close()
    r = run([batch, "--model", model, "--images", "not_a_folder", "a.txt"])
    got = table(r.stdout.decode())
    check(r.returncode == 1 and got[0]["error"].startswith("image not written: not_a_folder/a.png")
          and got[0]["score0"] == rows[0]["score0"] and "not_a_folder" in r.stderr.decode(),
          "unwritable images folder: %r" % got)

    # A 2-D array saved without ravel(): lines of 6 x 25 - 1 characters, each
    # read as two entries (the first 110 characters, then the rest), and
    # said on stderr too.
    np.savetxt("two_d.txt", spike_signal(30000, 3).reshape(-1, 6))
    r = run([batch, "--model", model, "two_d.txt"])
    got = table(r.stdout.decode())
    check(r.returncode == 0 and int(got[0]["long_lines"]) == 5000 and int(got[0]["samples"]) == 10000,
          "long lines counted: %r" % got)
    check("two_d.txt: 5000 lines of 110 characters or more" in r.stderr.decode() and
          "ravel()" in r.stderr.decode(), "long lines on stderr: %r" % r.stderr)

    # The progress line: only when stderr is a terminal.
    master, slave = pty.openpty()
    p = subprocess.Popen([batch, "--model", model] + good, stdout=subprocess.PIPE, stderr=slave,
                         stdin=subprocess.DEVNULL)
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    p.wait()
    os.close(master)
    check(b"4/4 recordings, " in seen and b"/s, 0:00 left" in seen, "progress on a terminal: %r" % seen)
    return finish()


# ---------------------------------------------------------------------------
# The README's recipe

def recipe(args):
    batch = os.path.abspath(args.batch)
    tmp = fresh(os.path.abspath(args.tmp))
    text = open(args.readme, encoding="utf-8").read()
    m = re.search(r"<!-- parallel recipe -->\s*```sh\n(.*?)```", text, re.S)
    if not m:
        raise SystemExit("no parallel recipe in %s" % args.readme)
    script = m.group(1)
    # Small chunks, so that the six recordings make three jobs on two processes.
    script, n = re.subn(r"PER_JOB=\d+", "PER_JOB=2", script)
    check(n == 1, "the recipe sets PER_JOB once")
    os.makedirs(os.path.join(tmp, "run1"))
    os.symlink(os.path.abspath(args.model), os.path.join(tmp, "run1", "dataset"))
    os.makedirs(os.path.join(tmp, "archive", "day 2"))
    for i in range(6):
        name = os.path.join(tmp, "archive", "day 2" if i % 2 else "", "rec%d.%s" % (i, "npy" if i % 3 else "txt"))
        s = spike_signal(20000, 100 + i, spike=i != 4)
        np.save(name, s) if name.endswith(".npy") else np.savetxt(name, s)
    env = dict(os.environ, PATH=os.path.dirname(batch) + os.pathsep + os.environ["PATH"])
    r = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=tmp, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    check(r.returncode == 0, "the recipe ran (%d): %s" % (r.returncode, r.stderr.decode()[-2000:]))
    parts = sorted(os.listdir(os.path.join(tmp, "tables")))
    check(len(parts) == 3, "three tables: %s" % parts)
    listed = open(os.path.join(tmp, "recordings.list")).read().splitlines()
    single = run([batch, "--model", "run1/dataset"] + listed, cwd=tmp)
    merged = open(os.path.join(tmp, "results.csv"), "rb").read()
    check(len(listed) == 6 and merged == single.stdout, "merged table equals a single run's:\n%s\n%s"
          % (merged.decode(), single.stdout.decode()))
    return finish()


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    a = sub.add_parser("agree")
    for k in ("--pdcnn", "--batch", "--data", "--tmp"):
        a.add_argument(k, required=True)
    r = sub.add_parser("runs")
    for k in ("--batch", "--model", "--tmp"):
        r.add_argument(k, required=True)
    p = sub.add_parser("recipe")
    for k in ("--batch", "--model", "--readme", "--tmp"):
        p.add_argument(k, required=True)
    args = ap.parse_args()
    return {"agree": agree, "runs": runs, "recipe": recipe}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
