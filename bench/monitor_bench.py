#!/usr/bin/python3
"""Benchmarks of the monitoring station; prints figures, asserts nothing.

    bench/monitor_bench.py keepup  --model DIR [--burst 10000] [--rate 200] [--seconds 60] [--samples 10000]
                                   [--rules N]
    bench/monitor_bench.py review  [--rows 1000000] [--postgresql]
    bench/monitor_bench.py cpu     --model DIR [--recordings 100] [--before PYTHON_DIR]

keepup: a monitor (its own process, SQLite, inotify) on an empty folder;
--burst .npy recordings dropped at once, then a steady stream of --rate a
second for --seconds. Prints how long the burst took to be stored, the
stream's delay (newest file written -> stored) and the monitor's memory
(resident set of the monitor) over the run, then how long the monitor took
to stop after SIGTERM with three groups in hand. --rules N: N alarm rules,
each firing at the first discharge of a folder.
Recordings are --samples long (the program pads them with zeros to
1,300,000; the gate and the image stop at the last value, the network of a
discharge costs as for a full recording; the file read and hash are
smaller than for a full one).

review: --rows rows inserted directly (spread over 30 days, 3 folders, the
four labels, no discharge and errors), then the times of the overview page,
the first table page and a filtered, sorted table page, through Flask's test
client, on SQLite and (--postgresql) on a PostgreSQL server started here as
the tests start it.

cpu: CPU time per full-length recording (1,300,000 float32 values, 5.2 MB
.npy, each a discharge) on the same files, page cache warm: classify_files
in this process (without and with pictures), and the station (python3 -m
pdcnn.monitor --once, its own process, SQLite; the CPU of a run on an empty
folder subtracted). Then the station's marginal CPU per recording, what a
running station spends on one more (a run on twice the recordings less a
run on the first half: its start, first buffers and first statements
cancel out, as classify_files' figures leave them out by warming up), and
per recording offered again (the same files with a new ctime, the station
started again on its database: each file's bytes compared with the stored
hash, none classified). --before: another checkout's python/ folder, whose
station runs with this build's extension, for a before/after figure.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python", "tests", "monitor"))

import numpy as np  # noqa: E402


def rss_kb(pid):
    """Resident memory (kB) of pid and its children."""
    total = 0
    try:
        kids = subprocess.run(["ps", "-o", "rss=", "--ppid", str(pid)], capture_output=True, text=True).stdout.split()
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        total += sum(int(k) for k in kids)
    except OSError:
        pass
    return total


def cpu_s(pid):
    """CPU seconds (user + system) of pid and its waited-for children so far."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return sum(int(v) for v in fields[11:15]) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return float("nan")


def count_rows(db):
    import sqlite3
    try:
        con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=30)
        n = con.execute("SELECT count(*) FROM recordings").fetchone()[0]
        con.close()
        return n
    except sqlite3.Error:
        return 0


def keepup(a):
    work = tempfile.mkdtemp(prefix="pdcnn-keepup-")
    watch = os.path.join(work, "in")
    os.mkdir(watch)
    db = os.path.join(work, "r.sqlite")
    rng = np.random.default_rng(0)
    base = (rng.standard_normal(a.samples) * 0.01).astype(np.float32)

    def drop(i):
        x = base.copy()
        x[(i * 7919) % a.samples] = 3.0 + (i % 5)  # a pulse: each file differs
        tmp = os.path.join(watch, ".w%06d.npy" % i)
        np.save(tmp, x)
        os.rename(tmp, os.path.join(watch, "r%06d.npy" % i))

    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(HERE), "python"))
    log = open(os.path.join(work, "monitor.log"), "w")
    profile = ["-m", "cProfile", "-o", os.path.abspath(a.profile)] if a.profile else []
    rules = []
    if a.rules:  # each fires at its first discharge, then stays quiet for its window
        with open(os.path.join(work, "rules.toml"), "w") as f:
            for i in range(a.rules):
                f.write('[[rule]]\nname = "r%d"\ndischarges_per_hour = 0\n' % i)
        rules = ["--rules", os.path.join(work, "rules.toml")]
    mon = subprocess.Popen([sys.executable, *profile, "-m", "pdcnn.monitor", "--watch", watch, "--model", a.model,
                            "--db", "sqlite:///" + db, "--batch", str(a.batch), *rules], stderr=log, stdout=log,
                           env=env)
    samples = []
    stop = threading.Event()

    def sample():
        t_start = time.monotonic()
        while not stop.is_set():
            samples.append((time.monotonic(), rss_kb(mon.pid)))
            if len(samples) % 30 == 1:  # as it goes, so that a cut run still tells
                print("  %4.0f s: %d stored, memory %d kB, load %s" % (
                    time.monotonic() - t_start, count_rows(db), samples[-1][1],
                    open("/proc/loadavg").read().split()[0]), flush=True)
            stop.wait(1.0)

    threading.Thread(target=sample, daemon=True).start()
    while "watching" not in open(os.path.join(work, "monitor.log")).read():
        if mon.poll() is not None:
            sys.exit("the monitor ended: %s" % open(os.path.join(work, "monitor.log")).read().strip())
        time.sleep(0.2)
    print("load before: %s" % open("/proc/loadavg").read().strip())
    cpu0 = cpu_s(mon.pid)
    t0 = time.monotonic()
    for i in range(a.burst):
        drop(i)
    t_dropped = time.monotonic() - t0
    while count_rows(db) < a.burst:
        time.sleep(0.5)
    t_burst = time.monotonic() - t0
    print("burst: %d recordings dropped in %.1f s, all stored after %.1f s: %.0f recordings/s"
          % (a.burst, t_dropped, t_burst, a.burst / t_burst))
    cpu1 = cpu_s(mon.pid)
    print("burst: monitor CPU (user+sys) %.1f s, %.2f ms per recording" % (cpu1 - cpu0, (cpu1 - cpu0) / a.burst * 1e3))
    mem_after_burst = samples[-1][1]
    # The steady stream.
    n = a.burst
    t1 = time.monotonic()
    delays = []
    while time.monotonic() - t1 < a.seconds:
        due = int((time.monotonic() - t1) * a.rate)
        while n - a.burst < due:
            drop(n)
            n += 1
        stored = count_rows(db)
        delays.append((n - stored) / a.rate)  # files behind, in seconds of the stream
        time.sleep(0.25)
    written = n - a.burst
    while count_rows(db) < n:
        time.sleep(0.2)
    t_stream = time.monotonic() - t1
    print("stream: %d recordings at %d/s over %.0f s, all stored %.1f s after the last was written; "
          "backlog (s of stream) median %.2f, max %.2f"
          % (written, a.rate, a.seconds, t_stream - a.seconds, float(np.median(delays)), max(delays)))
    cpu2 = cpu_s(mon.pid)
    print("stream: monitor CPU (user+sys) %.1f s, %.2f ms per recording"
          % (cpu2 - cpu1, (cpu2 - cpu1) / max(written, 1) * 1e3))
    stop.set()
    mem = [kb for _, kb in samples]
    print("memory (monitor, kB): after start %d, after burst %d, end %d, max %d"
          % (mem[1] if len(mem) > 1 else mem[0], mem_after_burst, mem[-1], max(mem)))
    print("load after: %s" % open("/proc/loadavg").read().strip())
    for i in range(a.burst + written, a.burst + written + 3 * a.batch):  # SIGTERM with groups in hand
        drop(i)
    t_term = time.monotonic()
    mon.terminate()
    mon.wait(600)
    print("stopped %.1f s after SIGTERM" % (time.monotonic() - t_term))
    log.close()
    shutil.rmtree(work, ignore_errors=True)


def fill(engine, rows, label_names=(0, 1, 2, 3)):
    """Inserts rows synthetic recordings directly, in chunks."""
    from pdcnn import store
    rng = np.random.default_rng(1)
    t_end = time.time()
    chunk = 50_000
    for start in range(0, rows, chunk):
        n = min(chunk, rows - start)
        t = t_end - rng.uniform(0, 30 * 86400, n)
        kind = rng.integers(0, 6, n)  # 0-3 labels, 4 no discharge, 5 error
        batch = []
        for j in range(n):
            k = int(kind[j])
            i = start + j
            batch.append(dict(path="/data/f%d/rec%07d.npy" % (i % 3, i), folder="/data/f%d" % (i % 3), size=5200128,
                              mtime=float(t[j]), mtime_ns=int(t[j] * 1e9), content_hash="%064x" % i,
                              classified_at=float(t[j]) + 1, model_hash="m" * 64, station="",
                              samples=None if k == 5 else 1300000, bad_lines=None, long_lines=None,
                              max=None if k == 5 else 3.0, mean=None if k == 5 else 0.01,
                              std=None if k == 5 else 0.001, discharge=None if k == 5 else k < 4,
                              confidence=50.0 if k < 4 else None, score0=None, score1=None, score2=None,
                              score3=None, label=k if k < 4 else None,
                              error="not a .npy file" if k == 5 else None, image=None))
        if engine.dialect.name == "postgresql":
            _copy(engine, batch)
        else:
            with engine.begin() as conn:
                conn.execute(store.recordings.insert(), batch)


def _copy(engine, batch):
    import csv
    import io
    from pdcnn import store
    cols = [c for c in store.RECORDING_FIELDS]
    buf = io.StringIO()
    w = csv.writer(buf)
    for r in batch:
        w.writerow(["\\N" if r.get(c) is None else r[c] for c in cols])
    buf.seek(0)
    raw = engine.raw_connection()
    try:
        with raw.cursor() as cur:
            cur.copy_expert("COPY recordings (%s) FROM STDIN WITH (FORMAT csv, NULL '\\N')" % ",".join(cols), buf)
        raw.commit()
    finally:
        raw.close()


def time_pages(url):
    from pdcnn.review import create_app
    client = create_app(url, keep_s=0).test_client()  # each time from the database
    pages = ["/", "/recordings", "/recordings?label=1&folder=/data/f2&sort=confidence&order=asc&page=3",
             "/recordings?q=rec00123&sort=path", "/recordings?q=rec00123",
             "/api/recordings?since=2026-01-01&label=error&page=2",
             "/recordings?sort=size&order=desc", "/recordings?sort=max", "/recordings?sort=confidence&page=5",
             "/recordings?sort=path&order=desc", "/recordings?sort=folder", "/recordings?sort=classified_at",
             "/recordings?sort=label&order=desc"]
    for page in pages:
        times = []
        for _ in range(3):
            t = time.monotonic()
            r = client.get(page)
            times.append(time.monotonic() - t)
            assert r.status_code == 200, (page, r.status_code)
        print("  %-75s first %.3f s, then %.3f s, %.3f s" % (page, *times))


def review(a):
    from pdcnn import store
    work = tempfile.mkdtemp(prefix="pdcnn-review-bench-")
    sqlite_file = a.sqlite_file or os.path.join(work, "r.sqlite")
    targets = [("SQLite", "sqlite:///%s" % sqlite_file, None)]
    pg = None
    if a.postgresql:
        from conftest import pg_server
        pg = pg_server.__wrapped__()
        targets.append(("PostgreSQL", next(pg)(), None))
    try:
        for name, url, _ in targets:
            engine = store.connect(url)
            t = time.monotonic()
            if url.endswith(sqlite_file) and a.sqlite_file and os.path.getsize(sqlite_file) > 1 << 20:
                print("SQLite: the rows of %s" % sqlite_file)  # filled by an earlier run
                time_pages(url)
                continue
            fill(engine, a.rows)
            if engine.dialect.name == "postgresql":
                # What autovacuum does on a running station: statistics, and the
                # visibility map that lets counts read the indexes alone.
                with engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
                    conn.exec_driver_sql("VACUUM ANALYZE recordings")
            engine.dispose()
            print("%s: %d rows inserted in %.0f s; load %s" % (name, a.rows, time.monotonic() - t,
                                                               open("/proc/loadavg").read().strip()))
            time_pages(url)
    finally:
        if pg is not None:
            try:
                next(pg)
            except StopIteration:
                pass
        shutil.rmtree(work, ignore_errors=True)


def cpu(a):
    from monitor_helpers import small_recording
    from pdcnn.classifier import Classifier
    work = tempfile.mkdtemp(prefix="pdcnn-cpu-bench-")
    try:
        folder, empty, double = (os.path.join(work, name) for name in ("in", "empty", "double"))
        for f in (folder, empty, double):
            os.makedirs(f)
        paths = []
        for i in range(a.recordings):
            paths.append(os.path.join(folder, "r%04d.npy" % i))
            np.save(paths[-1], small_recording(i, pulses=20, n=1_300_000))
            os.link(paths[-1], os.path.join(double, "r%04d.npy" % i))
            np.save(os.path.join(double, "s%04d.npy" % i), small_recording(a.recordings + i, pulses=20, n=1_300_000))
        n = len(paths)
        c = Classifier(a.model)
        c.file_rows(paths)  # the page cache and the extension's buffers warm

        def per_recording(fn):  # CPU seconds per recording, the least of 3 rounds (others' load)
            best = float("inf")
            for _ in range(3):
                t0 = time.process_time()
                fn()
                best = min(best, (time.process_time() - t0) / n)
            return best

        def hash_again():
            for p in paths:
                with open(p, "rb") as f:
                    hashlib.file_digest(f, "sha256")
        plain = per_recording(lambda: c.file_rows(paths))
        hashed = per_recording(lambda: c.file_rows_hashed(paths))
        again = per_recording(hash_again)
        print("classify_files: %.2f ms CPU per recording; with the content hash from its read %.2f ms (+%.2f); "
              "the hash by a second read in Python (hashlib.file_digest) %.2f ms"
              % (plain * 1e3, hashed * 1e3, (hashed - plain) * 1e3, again * 1e3))
        pictures = os.path.join(work, "pictures")
        os.makedirs(pictures)
        drawn = per_recording(lambda: c.file_rows(paths, pictures=[os.path.join(pictures, "%d.png" % i)
                                                                   for i in range(n)]))
        print("classify_files with pictures: %.2f ms CPU per recording (%d recordings)" % (drawn * 1e3, n))

        def station(python_dir, label):
            env = dict(os.environ, PYTHONPATH=python_dir)

            def run(watch, db):
                before = os.times()
                subprocess.run([sys.executable, "-m", "pdcnn.monitor", "--watch", watch, "--model", a.model,
                                "--db", "sqlite:///" + db, "--once"], env=env, check=True,
                               stderr=subprocess.DEVNULL, cwd=work)
                after = os.times()
                return (after.children_user - before.children_user) + (after.children_system - before.children_system)
            base = run(empty, os.path.join(work, "e-%s.sqlite" % label))
            full = run(folder, os.path.join(work, "f-%s.sqlite" % label))
            per = (full - base) / n
            print("station (%s): %.2f ms CPU per recording, %.2fx classify_files' (%.2fx with its pictures)"
                  % (label, per * 1e3, per / plain, per / drawn))
            marginal = (run(double, os.path.join(work, "d-%s.sqlite" % label)) - full) / n
            print("station (%s), one recording more: %.2f ms CPU, %.2fx classify_files' (%.2fx with its pictures)"
                  % (label, marginal * 1e3, marginal / plain, marginal / drawn))
            for p in paths:
                os.chmod(p, 0o644 if os.stat(p).st_mode & 0o777 != 0o644 else 0o640)  # a new ctime
            again = (run(folder, os.path.join(work, "f-%s.sqlite" % label)) - base) / n
            print("station (%s), a recording offered again (its bytes compared): %.2f ms CPU" % (label, again * 1e3))
        if a.before:
            before = os.path.join(work, "before")
            shutil.copytree(a.before, before)
            for so in os.listdir(os.path.join(os.path.dirname(HERE), "python", "pdcnn")):
                if so.startswith("_core.") and so.endswith(".so"):
                    shutil.copy(os.path.join(os.path.dirname(HERE), "python", "pdcnn", so),
                                os.path.join(before, "pdcnn", so))
            station(before, "before")
        station(os.path.join(os.path.dirname(HERE), "python"), "this checkout")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="what", required=True)
    k = sub.add_parser("keepup")
    k.add_argument("--model", required=True)
    k.add_argument("--burst", type=int, default=10000)
    k.add_argument("--rate", type=int, default=200)
    k.add_argument("--seconds", type=float, default=60)
    k.add_argument("--samples", type=int, default=10000)
    k.add_argument("--batch", type=int, default=64)
    k.add_argument("--profile", metavar="FILE", help="run the monitor under cProfile, its statistics to FILE")
    k.add_argument("--rules", type=int, default=0, metavar="N", help="N alarm rules, each firing (default none)")
    u = sub.add_parser("cpu")
    u.add_argument("--model", required=True)
    u.add_argument("--recordings", type=int, default=100)
    u.add_argument("--before", metavar="PYTHON_DIR", help="another checkout's python/ folder")
    r = sub.add_parser("review")
    r.add_argument("--rows", type=int, default=1_000_000)
    r.add_argument("--postgresql", action="store_true")
    r.add_argument("--sqlite-file", help="keep the SQLite database here (filled once, reused by later runs)")
    a = p.parse_args()
    print("uptime: %s" % subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    {"keepup": keepup, "review": review, "cpu": cpu}[a.what](a)


if __name__ == "__main__":
    main()
