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
    batch_runs.py guards --batch EXE --model DIR --readme docs/batch.md --tmp DIR
        What a run must never do to what it was given, and must say: image
        and table destinations, inherited signal dispositions, FIFOs and
        devices, garbage, extra columns, lists of paths, paths that are not
        UTF-8, long and non-finite recordings, usage errors.
    batch_runs.py limits --batch EXE --model DIR --refuse-threads SO --tmp DIR --mib N... --complete-from N
        Address-space limits and refused threads: the same rows or a clean
        refusal, never a crash or a partial table.
    batch_runs.py recipe --cmake EXE --build-dir DIR --model DIR --readme docs/batch-recipes.md --tmp DIR
        The manual's GNU parallel recipe, run word for word with the
        installed program and two processes: the merged table equals a
        single run's; without the program, or without recordings, it stops
        and writes no table.
"""

import argparse
import codecs
import csv
import io
import json
import os
import pty
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import time

import numpy as np

COLUMNS = ("path,samples,bad_lines,long_lines,extra_text_lines,nonfinite_samples,max,mean,std,discharge,"
           "confidence,score0,score1,score2,score3,label,note,error,ood_score,ood_flag").split(",")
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


def finite_entries(line):
    """A line whose entries (110 bytes each) overflow float32 (1e39, 260
    nines), as zeros of the same length: the same entries, each 0; other
    lines as they are."""
    entries = [line[i:i + 110] for i in range(0, len(line), 110)]
    def overflows(entry):
        try:
            return abs(float(entry)) > 3.4028235e38
        except ValueError:
            return False
    return b"0" * len(line) if any(overflows(e) for e in entries) else line


def fitted_model(batch, model, out):
    """A copy of model whose files hold exactly their tensors' values, all
    finite: the messy model's files run on past them (values pdcnn never
    reads, which a batch refuses), and their last lines are plain numbers to
    cut; their overflowing lines (an infinite parameter, which a batch
    refuses naming the tensor) become zeros."""
    fresh(out)
    for p in PARAMS:
        with open(os.path.join(model, p + ".txt"), "rb") as f:
            lines = f.read().split(b"\n")
        with open(os.path.join(out, p + ".txt"), "wb") as f:
            f.write(b"\n".join(finite_entries(line) for line in lines))
    for _ in PARAMS:
        r = run([batch, "--model", out, "none.txt"])
        m = re.search(r"model file (.*) holds (\d+) values; \S+ \S+ needs (\d+)", r.stderr.decode())
        if not m:
            return out
        excess = int(m.group(2)) - int(m.group(3))
        assert excess > 0, m.group(0)
        lines = open(m.group(1), "rb").read().splitlines(keepends=True)
        while excess:
            line = lines.pop()
            assert len(line) < 110, line
            try:
                float(line)
                excess -= 1
            except ValueError:
                pass  # a line without a number
        with open(m.group(1), "wb") as f:
            f.write(b"".join(lines))
    raise SystemExit("cannot fit %s" % model)


def agree(args):
    data = os.path.abspath(args.data)
    tmp = fresh(os.path.abspath(args.tmp))
    demo_model = os.path.join(data, "demo", "dataset")
    # (The messy model's files hold more values than their tensors: a batch
    # refuses that, pdcnn reads the first ones.)
    messy_model = fitted_model(args.batch, os.path.join(data, "messy", "dataset"), os.path.join(tmp, "messy_model"))
    cases = [  # name, signal, model folder, what pdcnn must say
        ("discharge", os.path.join(data, "demo", SIGNAL), demo_model, "1"),
        ("no_discharge", os.path.join(data, "noise", SIGNAL), demo_model, "0"),
        ("short_file", os.path.join(data, "short_files", SIGNAL), demo_model, "1"),
        ("messy_text", os.path.join(data, "messy", SIGNAL), messy_model, "1"),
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
    numbers = [c for c in COLUMNS if c not in ("path", "bad_lines", "long_lines", "extra_text_lines", "error")]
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


def on_a_terminal(argv, stdout_too):
    """What a run shows on a terminal: its standard error on a pseudo-terminal
    (and its standard output too, with stdout_too), read to the end."""
    master, slave = pty.openpty()
    p = subprocess.Popen(argv, stdout=slave if stdout_too else subprocess.PIPE, stderr=slave,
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
    return seen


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
        (["--modle", model, "a.txt"], 2, "", "did you mean --model?"),
        (["--model", model, "--ouptut=t.csv", "a.txt"], 2, "", "did you mean --output?"),
        (["--model", model, "--image", "img", "a.txt"], 2, "", "did you mean --images?"),
        (["--model", model, "--out", "t.csv", "a.txt"], 2, "", "did you mean --output?"),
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
    check("1 line without a number" in err and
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
            check(reasons[g["path"]] in g["error"] and all(g[c] == "" for c in COLUMNS[4:] if c != "error"),
                  "%s: error %r" % (g["path"], g["error"]))
            check("pdcnn-batch: %s: %s" % (g["path"], g["error"]) in err, "%s: on stderr" % g["path"])
    check([g for g in got if g["path"] in ("a.txt", "quiet.npy")] == rows[:2], "good rows unchanged")

    # Images: a PNG and the program's image as .npy; an unusable folder.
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
    check(r.returncode == 2 and r.stdout == b"" and
          "images folder not_a_folder cannot be used: " in r.stderr.decode(),
          "unwritable images folder, refused before the first recording: %d %r" % (r.returncode, r.stderr))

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
    seen = on_a_terminal([batch, "--model", model] + good, stdout_too=False)
    check(b"4/4 recordings, " in seen and b"/s, 0:00 left" in seen, "progress on a terminal: %r" % seen)

    # Recordings read and classified a group at a time: a run of 21 (more
    # than two full groups, the last one short) with discharges, quiet ones,
    # NaN, short and long ones, text and bad files among them gives, row for
    # row and byte for byte, the rows of one-recording runs.
    os.makedirs("many")
    many = []
    for i in range(21):
        s = spike_signal(CAPACITY if i % 4 else 50000 + i, 40 + i, spike=i % 3 != 1)
        name = "many/m%02d.%s" % (i, "txt" if i % 7 == 5 else "npy")
        if i == 8:
            s[11] = np.nan
        if i == 13:
            s = np.concatenate([s, np.ones(7, np.float32)])
        if i in (10, 17):
            with open(name, "wb") as f:
                f.write(b"no numbers here\n" if name.endswith(".txt") else b"\x93NUMPY broken")
        elif name.endswith(".txt"):
            np.savetxt(name, s[:60000])
        else:
            np.save(name, s)
        many.append(name)
    together = run([batch, "--model", model] + many)
    alone = [run([batch, "--model", model, name]) for name in many]
    rows_alone = b"".join(r.stdout.split(b"\n", 1)[1] for r in alone)
    check(together.returncode == 1 and together.stdout.split(b"\n", 1)[1] == rows_alone,
          "a run of 21 in groups: the rows of one-recording runs (%d)\n%s\n%s"
          % (together.returncode, together.stdout.decode()[-600:], rows_alone.decode()[-600:]))
    check(together.stderr == b"".join(r.stderr for r in alone), "and their messages: %r" % together.stderr[-400:])
    return finish()


# ---------------------------------------------------------------------------
# Guards: what a run must never do to what it was given (issue 14's list)

def run_for(cmd, timeout=120, **kw):
    """Like run, but a run that does not end in `timeout` seconds is killed
    and returns None."""
    try:
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=kw.pop("stdin", subprocess.DEVNULL), timeout=timeout, **kw)
    except subprocess.TimeoutExpired:
        return None


def snapshot(paths):
    """What each path is now: its kind, mode and bytes (or its link)."""
    out = {}
    for p in paths:
        try:
            st = os.lstat(p)
        except FileNotFoundError:
            out[p] = None
            continue
        if stat.S_ISLNK(st.st_mode):
            out[p] = ("link", os.readlink(p))
        elif stat.S_ISREG(st.st_mode):
            out[p] = ("file", stat.S_IMODE(st.st_mode), open(p, "rb").read())
        else:
            out[p] = ("other", stat.S_IFMT(st.st_mode), st.st_rdev)
    return out


def partials(folder="."):
    return [f for f in os.listdir(folder) if ".partial-" in f]


def guards(args):
    batch = os.path.abspath(args.batch)
    model = os.path.abspath(args.model)
    args.readme_path = os.path.abspath(args.readme)
    tmp = fresh(os.path.abspath(args.tmp))
    os.chdir(tmp)
    np.savetxt("a.txt", spike_signal(30000, 1))
    np.save("q.npy", spike_signal(30000, 2))
    table_a = run([batch, "--model", model, "a.txt"]).stdout
    a_bytes = open("a.txt", "rb").read()

    # 1. --images never replaces a recording or a file that was there.
    os.makedirs("rec")
    np.save("rec/r01.npy", spike_signal(30000, 3))
    os.makedirs("pair")
    np.savetxt("pair/s.txt", spike_signal(30000, 4))
    np.save("pair/s.npy", spike_signal(30000, 5))
    os.makedirs("img_old")
    with open("img_old/a.png", "wb") as f:
        f.write(b"an earlier picture")
    for name, argv, guarded in [
        ("images into the recordings' folder", ["--images", "rec", "rec"], ["rec/r01.npy"]),
        ("a .txt and a .npy with one stem", ["--images", "pair", "pair/s.txt", "pair/s.npy"], ["pair/s.npy"]),
        ("a file there before the run", ["--images", "img_old", "a.txt"], ["img_old/a.png"]),
    ]:
        before = snapshot(guarded)
        r = run([batch, "--model", model] + argv)
        check(r.returncode == 2 and r.stdout == b"" and snapshot(guarded) == before
              and "already exists" in r.stderr.decode(),
              "1. %s: status %d (want 2), files kept %s, stderr %r"
              % (name, r.returncode, snapshot(guarded) == before, r.stderr.decode()[-300:]))

    # 2, 3. The table's destination: devices and FIFOs written through,
    # symlinks followed, the mode kept, a recording never replaced, standard
    # output for '-', and a bad destination refused at once with its reason.
    os.symlink("target.csv", "link.csv")
    with open("target.csv", "w") as f:
        f.write("old\n")
    with open("secret.csv", "w") as f:
        f.write("old\n")
    os.chmod("secret.csv", 0o600)
    os.makedirs("folder.csv")
    os.mkfifo("out.fifo")
    reader = subprocess.Popen(["cat", "out.fifo"], stdout=subprocess.PIPE)
    # As root, private nodes of the null and full devices: a build that
    # renames over a device then spoils only these.
    null, full = "/dev/null", "/dev/full"
    if os.geteuid() == 0:
        null, full = os.path.join(tmp, "null.dev"), os.path.join(tmp, "full.dev")
        os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.mknod(full, 0o666 | stat.S_IFCHR, os.makedev(1, 7))
    for name, output, status, err_has, extra in [
        ("the null device", null, 0, "", lambda: stat.S_ISCHR(os.stat(null).st_mode)),
        ("the full device", full, 2, "No space left on device", lambda: stat.S_ISCHR(os.stat(full).st_mode)),
        ("a symlink", "link.csv", 0, "",
         lambda: os.path.islink("link.csv") and open("target.csv", "rb").read() == table_a),
        ("a 0600 file", "secret.csv", 0, "",
         lambda: stat.S_IMODE(os.stat("secret.csv").st_mode) == 0o600
         and open("secret.csv", "rb").read() == table_a),
        ("a recording", "a.txt", 2, "is one of the recordings",
         lambda: open("a.txt", "rb").read() == a_bytes),
        ("standard output", "-", 0, "", lambda: not os.path.exists("-")),
        ("a folder", "folder.csv", 2, "Is a directory", lambda: os.path.isdir("folder.csv")),
        ("a missing folder", "no/such/dir/t.csv", 2, "No such file or directory", lambda: True),
        ("an empty name", "", 2, "--output", lambda: True),
        ("a FIFO", "out.fifo", 0, "", lambda: stat.S_ISFIFO(os.stat("out.fifo").st_mode)),
    ]:
        # The model comes second: a destination refused at once is refused
        # before the model is even read.
        model_arg = model if status == 0 or output == full else os.path.join(tmp, "no model")
        r = run_for([batch, "--model", model_arg, "--output", output, "a.txt"], timeout=60)
        if r is None:
            check(False, "2. --output %s: no end in 60 s" % name)
            continue
        out_ok = r.stdout == (table_a if output == "-" else b"")
        check(r.returncode == status and err_has in r.stderr.decode() and out_ok and extra() and not partials(),
              "2/3. --output %s: status %d (want %d), stderr %r, stdout %d bytes, kept %s, partial %s"
              % (name, r.returncode, status, r.stderr.decode()[-200:], len(r.stdout), extra(), partials()))
    try:
        fifo_got = reader.communicate(timeout=10)[0]
    except subprocess.TimeoutExpired:
        reader.kill()
        fifo_got = reader.communicate()[0]
    check(fifo_got == table_a, "2. --output a FIFO: the reader got %d bytes" % len(fifo_got))

    # 4. An inherited "ignore" stays: SIGINT of a background job, SIGHUP under nohup.
    many = ["a.txt"] * 60
    for sig in (signal.SIGINT, signal.SIGHUP):
        out = "ignored-%d.csv" % sig
        p = subprocess.Popen([batch, "--model", model, "--output", out] + many, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=lambda s=sig: signal.signal(s, signal.SIG_IGN))
        while p.poll() is None and not [f for f in os.listdir(".") if f.startswith(out + ".partial")]:
            time.sleep(0.01)
        time.sleep(0.2)
        p.send_signal(sig)
        p.communicate()
        check(p.returncode == 0 and os.path.exists(out) and len(table(open(out).read())) == 60,
              "4. %s ignored at start: status %d, table %s" % (sig.name, p.returncode, os.path.exists(out)))

    # 6. A FIFO or a device is a recording's error, found without reading it.
    os.makedirs("odd_files")
    os.mkfifo("odd_files/b.npy")
    os.symlink("/dev/zero", "odd_files/zero.txt")
    np.save("odd_files/c.npy", spike_signal(30000, 6))
    r = run_for([batch, "--model", model, "odd_files"], timeout=60)
    if r is None:
        check(False, "6. a FIFO recording: no end in 60 s")
    else:
        got = {g["path"]: g["error"] for g in table(r.stdout.decode())}
        check(r.returncode == 1 and got.get("odd_files/b.npy", "").startswith("not a regular file")
              and got.get("odd_files/zero.txt", "").startswith("not a regular file") and got.get("odd_files/c.npy") == "",
              "6. FIFO and device recordings: status %d, %s" % (r.returncode, got))

    # 7. Two to four columns per line: counted, and said on standard error.
    cols = {}
    for k in (2, 3, 4):
        name = "cols%d.txt" % k
        np.savetxt(name, spike_signal(3000 * k, 7).reshape(-1, k))
        r = run([batch, "--model", model, name])
        g = table(r.stdout.decode())[0]
        cols[k] = (g.get("extra_text_lines"), g["long_lines"])
        check(g.get("extra_text_lines") == "3000" and g["long_lines"] == "0"
              and "%s: 3000 lines with more text after their number" % name in r.stderr.decode(),
              "7. (N, %d) array: extra_text_lines %s, stderr %r" % (k, g.get("extra_text_lines"), r.stderr.decode()))
    r = run([batch, "--model", model, "a.txt"])
    check(table(r.stdout.decode())[0].get("extra_text_lines") == "0" and r.stderr == b"",
          "7. one column: extra_text_lines 0, nothing said")

    # 8. Garbage is an error, not a confident label.
    rng = np.random.default_rng(8)
    with open("random.txt", "wb") as f:
        f.write(rng.integers(1, 256, 200000, dtype=np.uint8).tobytes())
    with open("nul_tail.txt", "wb") as f:
        f.write(b"".join(b"%.6f\n" % v for v in spike_signal(1000, 9))[:8192].rsplit(b"\n", 1)[0] + b"\n")
        f.write(b"\0" * 1000000)
    for name, reason in [("random.txt", "lines without a number outnumber"), ("nul_tail.txt", "binary data")]:
        r = run([batch, "--model", model, name])
        g = table(r.stdout.decode())[0]
        check(r.returncode == 1 and reason in g["error"] and g["discharge"] == "",
              "8. %s: status %d, discharge %r, error %r" % (name, r.returncode, g["discharge"], g["error"]))

    # 11. A list of recordings from a file or standard input, lines or NUL-separated.
    os.makedirs("list dir")
    odd = ["list dir/x y.npy", "list dir/new\nline.npy"]
    for i, p in enumerate(odd):
        np.save(p, spike_signal(30000, 20 + i))
    with open("paths.txt", "w") as f:
        f.write("a.txt\n%s\n\nq.npy\n" % odd[0])
    with open("paths.0", "wb") as f:
        f.write(b"\0".join(p.encode() for p in ["a.txt"] + odd) + b"\0")
    for name, argv, stdin, want in [
        ("--files-from FILE", ["--files-from", "paths.txt"], None, ["a.txt", odd[0], "q.npy"]),
        ("--files-from -", ["--files-from", "-"], b"q.npy\na.txt\n", ["q.npy", "a.txt"]),
        ("-0 --files-from FILE", ["-0", "--files-from", "paths.0"], None, ["a.txt"] + odd),
        ("arguments, then the list", ["q.npy", "--files-from", "paths.txt"], None, ["q.npy", "a.txt", odd[0], "q.npy"]),
    ]:
        r = subprocess.run([batch, "--model", model] + argv, input=stdin or b"", stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120)
        got = [g["path"] for g in table(r.stdout.decode())]
        check(r.returncode == 0 and got == want, "11. %s: status %d, rows %s, stderr %r"
              % (name, r.returncode, got, r.stderr.decode()[-200:]))

    # 12. JSON Lines keeps a path that is not UTF-8 recoverable.
    raw_name = b"bad\xff\xc3(.npy"
    np.save(raw_name.decode("utf-8", "surrogateescape"), spike_signal(30000, 12))
    r = run([batch.encode(), b"--model", model.encode(), b"--format", b"jsonl", raw_name, b"a.txt"])
    objs = [json.loads(line) for line in r.stdout.decode().splitlines()]
    recovered = (codecs.escape_decode(objs[0].get("path_bytes", "").encode())[0] if objs else b"")
    check(r.returncode == 0 and recovered == raw_name and os.path.exists(recovered)
          and "path_bytes" not in objs[1], "12. path_bytes: %r" % (objs[:1],))

    # 13. With standard output and error on one terminal, a row never follows
    # the progress line on its line.
    seen = on_a_terminal([batch, "--model", model] + ["a.txt", "q.npy"] * 10, stdout_too=True)
    glued = re.findall(rb"left[^\r\n\x1b]{1,20}", seen)
    check(b"20/20 recordings" in seen and not glued, "13. rows glued to the progress line: %r" % glued[:3])

    # 14. Folders skip hidden files, as a shell glob does.
    os.makedirs("hidden")
    for n in ("x.npy", ".x.npy", "._x.npy"):
        np.save(os.path.join("hidden", n), spike_signal(30000, 14))
    r = run([batch, "--model", model, "hidden"])
    check([g["path"] for g in table(r.stdout.decode())] == ["hidden/x.npy"],
          "14. hidden files: %s" % [g["path"] for g in table(r.stdout.decode())])

    # 15. Images written whole or not at all; empty names and dashes.
    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))
    r = subprocess.run([batch, "--model", model, "--images", "img_small", "a.txt"], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, preexec_fn=small_files, timeout=120)
    left = sorted(os.listdir("img_small")) if os.path.isdir("img_small") else []
    check(r.returncode == 1 and "a.npy" not in left and not [n for n in left if "partial" in n or n.startswith(".")],
          "15. a failed image write leaves nothing: status %d, files %s" % (r.returncode, left))
    for argv, err_has in [
        (["--images", "", "a.txt"], "--images"),
        (["--model", "", "a.txt"], "--model"),
        (["--model", model, "-dash.npy"], "./-dash.npy"),
    ]:
        r = run([batch] + argv)
        check(r.returncode == 2 and err_has in r.stderr.decode() and r.stdout == b"",
              "15. %s: status %d, stderr %r" % (argv, r.returncode, r.stderr.decode()[-300:]))
    for value in ("0", "-1", "abc"):
        r = run([batch, "--model", model, "a.txt"], env=dict(os.environ, PDCNN_WORKERS=value))
        check(r.returncode == 0 and "PDCNN_WORKERS" in r.stderr.decode() and r.stdout == table_a,
              "15. PDCNN_WORKERS=%s: status %d, stderr %r" % (value, r.returncode, r.stderr.decode()))

    # 16. Values beyond the capacity are counted, and the row says what was used.
    np.save("long.npy", spike_signal(CAPACITY + 5, 16))
    with open("long.txt", "w") as f:
        f.write("0.5\n" * (CAPACITY + 3))
    r = run([batch, "--model", model, "long.npy", "long.txt"])
    got = table(r.stdout.decode())
    check([g["samples"] for g in got] == [str(CAPACITY + 5), str(CAPACITY + 3)]
          and all("first 1300000" in g.get("note", "") for g in got),
          "16. long recordings: %s" % [(g["samples"], g.get("note")) for g in got])

    # 17. Non-finite samples counted, and why there is no discharge said.
    s = spike_signal(30000, 17)
    s[100] = np.nan
    np.save("nan.npy", s)
    r = run([batch, "--model", model, "nan.npy", "q.npy"])
    got = table(r.stdout.decode())
    check([g.get("nonfinite_samples") for g in got] == ["1", "0"] and got[0]["discharge"] == "0"
          and "nan.npy: 1 sample is NaN or infinite" in r.stderr.decode()
          and "q.npy" not in r.stderr.decode(),
          "17. non-finite samples: %s, stderr %r" % ([g.get("nonfinite_samples") for g in got], r.stderr.decode()))

    # 18. A text file without numbers gives its counts; messages count in English.
    with open("words.txt", "w") as f:
        f.write("abc\n\n  \n")
    r = run([batch, "--model", model, "words.txt"])
    g = table(r.stdout.decode())[0]
    check(g["samples"] == "0" and g["bad_lines"] == "3" and g["error"] == "no numbers in the file",
          "18. no numbers: samples %r, bad_lines %r" % (g["samples"], g["bad_lines"]))
    readme = open(args.readme_path, encoding="utf-8").read()
    row = [l for l in readme.splitlines() if l.startswith("| `discharge`")]
    j = json.loads(run([batch, "--model", model, "--format", "jsonl", "a.txt"]).stdout.decode())
    check(row and "`%s`" % json.dumps(j["discharge"]) in row[0],
          "18. the README's discharge column names JSON's %s: %r" % (json.dumps(j["discharge"]), row))
    return finish()


# ---------------------------------------------------------------------------
# Limits: threads refused and address space short, as for pdcnn

def limits(args):
    """The batch under each address-space limit (MiB) and with threads
    refused (refuse_threads.so): it never crashes or leaves a partial
    table, and whenever it finishes its rows are the unlimited run's. From
    --complete-from MiB on it must finish."""
    batch = os.path.abspath(args.batch)
    model = os.path.abspath(args.model)
    refuse_threads = os.path.abspath(args.refuse_threads)
    tmp = fresh(os.path.abspath(args.tmp))
    os.chdir(tmp)
    np.savetxt("long.txt", spike_signal(CAPACITY, 31))
    np.savetxt("a.txt", spike_signal(30000, 32))
    np.save("q.npy", spike_signal(CAPACITY, 33, spike=False))
    np.save("b.npy", spike_signal(50000, 34))
    recordings = ["long.txt", "a.txt", "q.npy", "b.npy", "long.txt", "q.npy"]
    argv = [batch, "--model", model, "--output", "t.csv"] + recordings
    r = run(argv)
    check(r.returncode == 0, "unlimited run: status %d %r" % (r.returncode, r.stderr[-300:]))
    want = open("t.csv", "rb").read()
    os.remove("t.csv")

    def outcome(r, what):
        got = open("t.csv", "rb").read() if os.path.exists("t.csv") else b""
        left = partials()
        verdict = ("same rows" if r.returncode == 0 and got == want else
                   "different rows" if r.returncode in (0, 1) else
                   "refused" if r.returncode == 2 and not got else "status %d" % r.returncode)
        print("%-22s status %4d  %s  %s" % (what, r.returncode, verdict,
                                           r.stderr.decode(errors="replace").strip().splitlines()[-1:]))
        check(r.returncode in (0, 2) and verdict in ("same rows", "refused") and not left,
              "%s: status %d, %s, partial files %s" % (what, r.returncode, verdict, left))
        if os.path.exists("t.csv"):
            os.remove("t.csv")
        return verdict

    for mib in args.mib:
        def limit(b=int(mib * 2**20)):
            resource.setrlimit(resource.RLIMIT_AS, (b, b))
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                           timeout=600, preexec_fn=limit)
        verdict = outcome(r, "%g MiB" % mib)
        if mib >= args.complete_from:
            check(verdict == "same rows", "%g MiB: the batch must finish (%s)" % (mib, verdict))
    for threads in args.threads:
        env = dict(os.environ, PDCNN_WORKERS="8", LD_PRELOAD=refuse_threads,
                   PDCNN_TEST_THREADS=str(threads), ASAN_OPTIONS="verify_asan_link_order=0")
        r = run(argv, env=env)
        check(outcome(r, "%d threads allowed" % threads) == "same rows", "%d threads allowed: must finish" % threads)
    return finish()


# ---------------------------------------------------------------------------
# The README's recipe

def recipe(args):
    """The README's block, word for word, with pdcnn-batch installed
    (cmake --install) on the PATH, small jobs (PER_JOB=2) and the leftovers
    of an earlier run; then without the program on the PATH."""
    tmp = fresh(os.path.abspath(args.tmp))
    text = open(args.readme, encoding="utf-8").read()
    m = re.search(r"<!-- parallel recipe -->\s*```sh\n(.*?)```", text, re.S)
    if not m:
        raise SystemExit("no parallel recipe in %s" % args.readme)
    script = m.group(1)
    prefix = os.path.join(tmp, "prefix")
    r = run([args.cmake, "--install", os.path.abspath(args.build_dir), "--prefix", prefix])
    check(r.returncode == 0, "cmake --install: %s" % r.stderr.decode()[-500:])
    batch = os.path.join(prefix, "bin", "pdcnn-batch")
    check(os.access(batch, os.X_OK) and os.access(os.path.join(prefix, "bin", "pdcnn"), os.X_OK),
          "cmake --install puts pdcnn and pdcnn-batch in PREFIX/bin")
    os.makedirs(os.path.join(tmp, "run1"))
    os.symlink(os.path.abspath(args.model), os.path.join(tmp, "run1", "dataset"))
    os.makedirs(os.path.join(tmp, "archive", "day 2"))
    for i in range(6):
        name = os.path.join(tmp, "archive", "day 2" if i % 2 else "", "rec%d.%s" % (i, "npy" if i % 3 else "txt"))
        s = spike_signal(20000, 100 + i, spike=i != 4)
        np.save(name, s) if name.endswith(".npy") else np.savetxt(name, s)
    os.makedirs(os.path.join(tmp, "tables"))  # an earlier run's part, and its table
    with open(os.path.join(tmp, "tables", "part-9.csv"), "w") as f:
        f.write(",".join(COLUMNS) + "\nold/row.txt" + "," * (len(COLUMNS) - 1) + "\n")
    with open(os.path.join(tmp, "results.csv"), "w") as f:
        f.write("an earlier table\n")
    # Small chunks, so that the six recordings make three jobs on two processes.
    installed = dict(os.environ, PER_JOB="2", PATH=os.path.join(prefix, "bin") + os.pathsep + os.environ["PATH"])
    r = subprocess.run(["bash", "-c", script], cwd=tmp, env=installed, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=600)
    check(r.returncode == 0, "the recipe ran (%d): %s" % (r.returncode, r.stderr.decode()[-2000:]))
    parts = sorted(os.listdir(os.path.join(tmp, "tables")))
    check(parts == ["part-1.csv", "part-2.csv", "part-3.csv"], "three tables, nothing older: %s" % parts)
    listed = [p for p in open(os.path.join(tmp, "recordings.list"), "rb").read().split(b"\0") if p]
    single = run([batch, "--model", "run1/dataset"] + [p.decode() for p in listed], cwd=tmp)
    merged = open(os.path.join(tmp, "results.csv"), "rb").read()
    check(len(listed) == 6 and merged == single.stdout, "merged table equals a single run's:\n%s\n%s"
          % (merged.decode(errors="replace"), single.stdout.decode()))
    # Without the program: it says so, stops, and leaves no table.
    os.remove(os.path.join(tmp, "results.csv"))
    bare = dict(os.environ, PER_JOB="2", PATH="/usr/bin:/bin")
    r = subprocess.run(["bash", "-c", script], cwd=tmp, env=bare, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=600)
    check(r.returncode != 0 and not os.path.exists(os.path.join(tmp, "results.csv"))
          and b"pdcnn-batch: command not found" in r.stderr,
          "without pdcnn-batch: status %d, results.csv %s, stderr %r"
          % (r.returncode, os.path.exists(os.path.join(tmp, "results.csv")), r.stderr[-300:]))
    # A missing archive, and one without recordings: it stops, and leaves no table.
    shutil.rmtree(os.path.join(tmp, "archive"))
    for archive in ("missing", "empty"):
        if archive == "empty":
            os.makedirs(os.path.join(tmp, "archive", "day 3"))
        r = subprocess.run(["bash", "-c", script], cwd=tmp, env=installed, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=600)
        check(r.returncode != 0 and not os.path.exists(os.path.join(tmp, "results.csv")),
              "%s archive: status %d, results.csv %s, stderr %r"
              % (archive, r.returncode, os.path.exists(os.path.join(tmp, "results.csv")), r.stderr[-300:]))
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
    g = sub.add_parser("guards")
    for k in ("--batch", "--model", "--readme", "--tmp"):
        g.add_argument(k, required=True)
    lim = sub.add_parser("limits")
    for k in ("--batch", "--model", "--tmp", "--refuse-threads"):
        lim.add_argument(k, required=True)
    lim.add_argument("--mib", type=float, nargs="+", required=True)
    lim.add_argument("--complete-from", type=float, required=True)
    lim.add_argument("--threads", type=int, nargs="+", default=[0, 1, 2])
    p = sub.add_parser("recipe")
    for k in ("--cmake", "--build-dir", "--model", "--readme", "--tmp"):
        p.add_argument(k, required=True)
    args = ap.parse_args()
    return {"agree": agree, "runs": runs, "guards": guards, "limits": limits, "recipe": recipe}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
