#!/usr/bin/python3
"""Whole-program runs of pdcnn compared byte for byte with the numpy reference
(tests/model_of_output/console_model.py).

    e2e.py setup --generator EXE --root DIR
        Writes the working directories of every case under DIR, once: the
        demo directory in full, the other cases as links to its files plus
        only what differs.  Regenerates when the generator is newer.
    e2e.py check --pdcnn EXE --reference PY --workdir DIR
                 [--expect TEXT]... [--reject TEXT]...
        Runs pdcnn in DIR and the reference on DIR, masks the array
        addresses, and compares standard output byte for byte; the exit
        status must be 0 and standard error empty.  --expect/--reject state
        what the case is about (decoded text that the expected output must or
        must not contain), so that a drifting dataset cannot turn a case into
        a different one unnoticed.
    e2e.py twins --pdcnn EXE --literal EXE --workdir DIR
        Runs the program and its plain-loop build in DIR and compares what
        they write, standard output and standard error interleaved as a
        terminal would show them (addresses masked).
    e2e.py limits --pdcnn EXE --literal EXE --workdir DIR --mib N [N...]
        Runs both builds in DIR under each address-space limit (ulimit -v,
        in MiB): neither may crash or abort, and wherever the plain-loop
        build prints a result, the program must write the same bytes.
    e2e.py generator --generator EXE --tmp DIR
        The generator's own contract: same bytes for the same seed, other
        bytes for another seed, numpy savetxt's format, usage errors.
"""

import argparse
import importlib
import os
import re
import resource
import shutil
import subprocess
import sys

PARAMS = ["conv1_bias", "conv1_weight", "conv2_bias", "conv2_weight", "conv3_bias",
          "conv3_weight", "fc1_bias", "fc1_weight", "fc2_bias", "fc2_weight"]
SIGNAL = os.path.join("dataset", "_data", "split_3.txt")
STAMP = "complete.stamp"
LAYOUT = "cases: demo noise missing_signal missing_fc2_bias short_files messy (3)\n"
MESSY = ["conv1_weight", "conv3_weight", "fc2_weight"]  # rewritten by the messy case, with the signal
SHORT = {"conv3_weight": 50000, "split_3": 700000}  # values kept by short_files
# Every record address, 0X0 included: two runs of the program are compared
# with each other, and an array at a multiple of 2^32 prints 0X0 too.
ADDRESS = re.compile(rb"(model\.array\.address is: 0X)[0-9A-F]+")


def run(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if r.returncode != 0:
        sys.stderr.write(r.stderr.decode(errors="replace"))
        raise SystemExit("command failed (%d): %s" % (r.returncode, " ".join(cmd)))
    return r


def link(src, dst):
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    os.symlink(os.path.relpath(src, os.path.dirname(dst)), dst)


def head(src, dst, lines):
    with open(src, "rb") as f:
        parts = f.read().split(b"\n", lines)
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    with open(dst, "wb") as f:
        f.write(b"\n".join(parts[:lines]) + b"\n")


def setup(args):
    root = os.path.abspath(args.root)
    stamp = os.path.join(root, STAMP)
    if (os.path.exists(stamp) and os.path.getmtime(stamp) >= os.path.getmtime(args.generator)
            and open(stamp).read() == LAYOUT):
        print("e2e data present in %s" % root)
        return 0
    shutil.rmtree(root, ignore_errors=True)
    demo = os.path.join(root, "demo")
    run([args.generator, demo])
    run([args.generator, os.path.join(root, "noise"), "--signal", "noise", "--signal-only"])
    shared = {p: os.path.join(demo, "dataset", p + ".txt") for p in PARAMS}
    for case, params, signal in [
        ("noise", PARAMS, None),                      # its own noise-only signal
        ("missing_signal", PARAMS, False),
        ("missing_fc2_bias", [p for p in PARAMS if p != "fc2_bias"], True),
    ]:
        for p in params:
            link(shared[p], os.path.join(root, case, "dataset", p + ".txt"))
        if signal:
            link(os.path.join(demo, SIGNAL), os.path.join(root, case, SIGNAL))
        os.makedirs(os.path.join(root, case, "dataset"), exist_ok=True)
    # Files that end early: bars stop short, the rest of the array stays zero.
    short = os.path.join(root, "short_files")
    for p in PARAMS:
        if p not in SHORT:
            link(shared[p], os.path.join(short, "dataset", p + ".txt"))
    head(os.path.join(demo, "dataset", "conv3_weight.txt"),
         os.path.join(short, "dataset", "conv3_weight.txt"), SHORT["conv3_weight"])
    head(os.path.join(demo, SIGNAL), os.path.join(short, SIGNAL), SHORT["split_3"])
    # Awkward text that the numpy reference does not model: the two builds of
    # the program are compared with each other instead.
    messy = os.path.join(root, "messy")
    for p in PARAMS:
        if p not in MESSY:
            link(shared[p], os.path.join(messy, "dataset", p + ".txt"))
    for p in MESSY:
        roughen(shared[p], os.path.join(messy, "dataset", p + ".txt"))
    roughen(os.path.join(demo, SIGNAL), os.path.join(messy, SIGNAL), extremes=False)
    with open(stamp, "w") as f:
        f.write(LAYOUT)
    print("e2e data written to %s" % root)
    return 0


def roughen(src, dst, extremes=True):
    """Rewrites a file of one number per line the way hand-edited or foreign
    exports look: CR-LF, blanks, signs, words, hexadecimal, overlong lines."""
    with open(src, "rb") as f:
        lines = f.read().split(b"\n")[:-1]
    out = []
    for i, line in enumerate(lines):
        if i % 11 == 3:
            out.append(b"not a number")
        if i % 29 == 5:
            out.append(b"")
        if i % 7 == 1:
            line += b"\r"
        elif i % 7 == 2:
            line = b"  " + line
        elif i % 7 == 4 and not line.startswith(b"-"):
            line = b"+" + line
        elif i % 7 == 5:
            line = float.hex(float(line)).encode()
        elif i % 7 == 6 and i % 3 == 0:
            line = line.ljust(150 + i % 120, b" ") + b"x"
        out.append(line)
    if extremes and len(lines) > 1000:  # overflow, underflow, a 260-digit line
        out.insert(777, b"1e39")
        out.insert(901, b"-1e-60")
        out.insert(950, b"9" * 260)
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    with open(dst, "wb") as f:
        f.write(b"\n".join(out))  # the last line has no line end


def first_difference(got, want):
    g = got.split(b"\n")
    w = want.split(b"\n")
    for i in range(max(len(g), len(w))):
        gl = g[i] if i < len(g) else None
        wl = w[i] if i < len(w) else None
        if gl != wl:
            def show(line):
                return "<no line>" if line is None else repr(line.decode("gbk", errors="replace"))
            ctx = [repr(x.decode("gbk", errors="replace")) for x in w[max(0, i - 3):i]]
            return ("first difference at line %d\n  context (expected, before it):\n    %s\n"
                    "  expected: %s\n  actual:   %s"
                    % (i + 1, "\n    ".join(ctx) or "<start>", show(wl), show(gl)))
    return "outputs differ only in line ends"


def check(args):
    sys.path.insert(0, os.path.dirname(os.path.abspath(args.reference)))
    mask_addresses = importlib.import_module(os.path.splitext(os.path.basename(args.reference))[0]).mask_addresses
    workdir = os.path.abspath(args.workdir)
    ref = run([sys.executable, args.reference, workdir]).stdout
    text = ref.decode("gbk")
    for e in args.expect:
        if e not in text:
            raise SystemExit("the expected output of this case lacks %r: wrong dataset?" % e)
    for e in args.reject:
        if e in text:
            raise SystemExit("the expected output of this case contains %r: wrong dataset?" % e)

    prog = subprocess.run([os.path.abspath(args.pdcnn)], cwd=workdir, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=args.timeout)
    got = mask_addresses(prog.stdout, ref)
    failures = []
    if prog.returncode != 0:
        failures.append("exit status %d, expected 0" % prog.returncode)
    if prog.stderr:
        failures.append("standard error not empty:\n" + prog.stderr.decode("gbk", errors="replace")[-3000:])
    if got != ref:
        failures.append("standard output differs from the reference (%d bytes, expected %d)\n%s"
                        % (len(got), len(ref), first_difference(got, ref)))
    if failures:
        print("FAILED in %s\n%s" % (workdir, "\n".join(failures)))
        return 1
    tail = text[text.rfind("切换"):] if "切换" in text else text[-400:]
    print("pdcnn output matches the reference (%d bytes); ends with:\n%s" % (len(ref), tail))
    return 0


def run_masked(exe, workdir, timeout, limit=None):
    """Exit status and output of exe run in workdir, standard output and
    error interleaved, every record address masked; under an address-space
    limit of `limit` bytes when given."""
    def apply_limit():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    r = subprocess.run([os.path.abspath(exe)], cwd=workdir, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout,
                       preexec_fn=None if limit is None else apply_limit)
    return r.returncode, ADDRESS.sub(rb"\g<1>{ADDRESS}", r.stdout)


def twins(args):
    workdir = os.path.abspath(args.workdir)
    outputs = []
    for exe in (args.pdcnn, args.literal):
        status, output = run_masked(exe, workdir, args.timeout)
        if status != 0:
            print("FAILED: %s exited with %d" % (exe, status))
            return 1
        outputs.append(output)
    fast, literal = outputs
    if fast != literal:
        print("FAILED in %s: the two builds write different bytes (%d vs %d)\n%s"
              % (workdir, len(fast), len(literal), first_difference(fast, literal)))
        return 1
    errors = fast.decode("gbk").count("不是有效的浮点数")
    print("both builds write the same %d bytes (%d lines reported as not numbers)" % (len(fast), errors))
    return 0


def limits(args):
    workdir = os.path.abspath(args.workdir)
    failures = []
    for mib in args.mib:
        fast_status, fast = run_masked(args.pdcnn, workdir, args.timeout, limit=int(mib * 2**20))
        plain_status, plain = run_masked(args.literal, workdir, args.timeout, limit=int(mib * 2**20))
        text = plain.decode("gbk", errors="replace")
        # How far the plain build got.
        outcome = ("label" if "Label is:" in text else "no discharge" if "未放电" in text
                   else "skipped" if "跳过推理" in text else "out of memory" if "内存不足" in text
                   else "no result")
        problems = ["%s exited with %d" % (name, status)
                    for name, status in (("pdcnn", fast_status), ("pdcnn_literal", plain_status))
                    if status != 0]
        details = []
        if fast_status != 0:
            details.append("pdcnn wrote, at the end:\n" + fast[-300:].decode("gbk", errors="replace"))
        if fast != plain and outcome != "out of memory":
            problems.append("different bytes")
            details.append(first_difference(fast, plain))
        verdict = "; ".join(problems) or ("same bytes" if fast == plain else "pdcnn went further")
        print("%6.1f MiB: plain build %-13s %s" % (mib, outcome, verdict))
        if problems:
            failures.append("%.1f MiB: %s\n%s" % (mib, "; ".join(problems), "\n".join(details)))
    for f in failures:
        print("FAILED " + f)
    return 1 if failures else 0


def generator(args):
    tmp = os.path.abspath(args.tmp)
    shutil.rmtree(tmp, ignore_errors=True)
    sig = {}
    for name, extra in [("a", []), ("b", []), ("c", ["--seed", "2"])]:
        run([args.generator, os.path.join(tmp, name), "--signal-only"] + extra)
        with open(os.path.join(tmp, name, SIGNAL), "rb") as f:
            sig[name] = f.read()
    failures = []
    if sig["a"] != sig["b"]:
        failures.append("two runs with the same seed wrote different bytes")
    if sig["a"] == sig["c"]:
        failures.append("another seed wrote the same bytes")
    if sorted(os.listdir(os.path.join(tmp, "a", "dataset"))) != ["_data"]:
        failures.append("--signal-only wrote parameter files")

    import io
    import numpy as np
    values = np.loadtxt(io.BytesIO(sig["a"]), dtype=np.float64)
    as_f32 = values.astype(np.float32)
    out = io.BytesIO()
    np.savetxt(out, as_f32)
    if len(values) != 1300000:
        failures.append("the signal holds %d values, not 1300000" % len(values))
    if not np.array_equal(as_f32.astype(np.float64), values):
        failures.append("a written value is not exactly a float32")
    if out.getvalue() != sig["a"]:
        failures.append("the file differs from numpy savetxt's rendering of the same floats")

    for bad in (["--seed"], ["--signal", "sine"], ["--frobnicate"], []):
        cmd = [args.generator] + ([os.path.join(tmp, "bad")] if bad else []) + bad
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if r.returncode != 2 or b"usage" not in r.stderr:
            failures.append("%s: exit %d, stderr %r" % (cmd[1:], r.returncode, r.stderr[:200]))
    shutil.rmtree(tmp, ignore_errors=True)
    for f in failures:
        print("FAILED " + f)
    print("generator: %d check(s) failed" % len(failures) if failures else "generator: ok")
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("setup")
    s.add_argument("--generator", required=True)
    s.add_argument("--root", required=True)
    c = sub.add_parser("check")
    c.add_argument("--pdcnn", required=True)
    c.add_argument("--reference", required=True)
    c.add_argument("--workdir", required=True)
    c.add_argument("--expect", action="append", default=[])
    c.add_argument("--reject", action="append", default=[])
    c.add_argument("--timeout", type=float, default=900)
    t = sub.add_parser("twins")
    t.add_argument("--pdcnn", required=True)
    t.add_argument("--literal", required=True)
    t.add_argument("--workdir", required=True)
    t.add_argument("--timeout", type=float, default=900)
    m = sub.add_parser("limits")
    m.add_argument("--pdcnn", required=True)
    m.add_argument("--literal", required=True)
    m.add_argument("--workdir", required=True)
    m.add_argument("--mib", type=float, nargs="+", required=True)
    m.add_argument("--timeout", type=float, default=300)
    g = sub.add_parser("generator")
    g.add_argument("--generator", required=True)
    g.add_argument("--tmp", required=True)
    args = ap.parse_args()
    return {"setup": setup, "check": check, "twins": twins, "generator": generator,
            "limits": limits}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
