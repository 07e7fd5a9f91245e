"""The review page under many requests at once: a store of --rows recordings
(made once with bulk inserts, kept for the next run), the page started as its
own process on 127.0.0.1, then --requests requests sent together over
--concurrency connections at once (one request per connection), a mix of the
overview, table pages with filters, recording pages and the JSON API.
Prints the resets (connections closed or refused without an answer), the
statuses, and the median, p99 and worst latency, with `uptime`'s load.

    /usr/bin/python3 bench/review_bench.py --db /tmp/review-bench.sqlite
    /usr/bin/python3 bench/review_bench.py --db /tmp/review-bench.sqlite --python /tmp/old/python

--python: the package to serve from (another checkout's python/ folder), to
compare. Loopback only; every request has a ceiling of --timeout seconds.
"""

import argparse
import asyncio
import os
import random
import socket
import sqlite3
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = os.path.join(os.path.dirname(HERE), "python")
FOLDERS = ["/data/station-%d/cable-%02d" % (s, f) for s in range(2) for f in range(10)]
T_END = 1_760_000_000.0
SPAN = 30 * 86400.0  # the rows cover 30 days before T_END


def uptime() -> str:
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def make_store(path: str, rows: int) -> None:
    """The store's schema (this checkout's pdcnn.store), then rows in bulk:
    one transaction, executemany in chunks."""
    sys.path.insert(0, PYTHON)
    from pdcnn import store
    engine = store.connect("sqlite:///" + path)
    engine.dispose()
    rng = random.Random(1)
    con = sqlite3.connect(path)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=OFF")
    names = ["path", "folder", "size", "mtime", "mtime_ns", "content_hash", "classified_at", "model_hash",
             "station", "samples", "max", "mean", "std", "discharge", "confidence", "score0", "score1", "score2",
             "score3", "label", "error", "image", "ood_score", "ood_flag"]
    sql = "INSERT INTO recordings (%s) VALUES (%s)" % (", ".join(names), ", ".join("?" * len(names)))
    chunk = []
    for i in range(rows):
        folder = FOLDERS[i % len(FOLDERS)]
        t = T_END - SPAN + SPAN * i / rows
        u = rng.random()
        error = "not a .npy file" if u < 0.001 else None
        discharge = None if error else u > 0.3
        label = (0 if u < 0.6 else 1 if u < 0.85 else 2 if u < 0.99 else 3) if discharge else None
        ood = rng.random() * 3
        chunk.append((
            "%s/rec%07d.npy" % (folder, i), folder, 5200128, t, int(t * 1e9), "%064x" % i, t + 2, "m" * 64,
            "station-%d" % (i % 2), None if error else 1300000, 1.0 + u, 0.01, 0.002, discharge,
            None if label is None else 50 + 49 * u, 1.0, 2.0, 3.0, 4.0, label, error, None,
            None if error else ood, None if error else ood > 2.5))
        if len(chunk) == 20000:
            con.executemany(sql, chunk)
            chunk = []
    con.executemany(sql, chunk)
    con.executemany("INSERT OR IGNORE INTO folders (folder) VALUES (?)", [(f,) for f in FOLDERS])
    for k in range(50):
        con.execute("INSERT INTO alarms (at, rule, folder, count, message) VALUES (?, ?, ?, ?, ?)",
                    (T_END - k * 3600, "surface burst", FOLDERS[k % 20], 3,
                     "surface burst: 3 label 2 within 10 minutes in %s (at least 3)" % FOLDERS[k % 20]))
    con.commit()
    con.execute("ANALYZE")
    con.close()


def urls(rows: int, n: int, distinct: bool = False) -> list:
    """n request paths: a mix of pages that several users open at once (a
    fifth of them recording pages at random), or with distinct every one
    different (no page the same twice)."""
    rng = random.Random(2)
    if distinct:
        kinds = ["/recordings?page=%d", "/recordings?label=2&page=%d", "/api/recordings?discharge=no&page=%d",
                 "/recordings?folder=%s&page=%%d" % FOLDERS[3]]
        ids = rng.sample(range(1, rows + 1), n)
        return ["/recordings/%d" % ids[i] if i % 5 == 4 else kinds[i % 4] % (i // 4 + 1) for i in range(n)]
    mix = ["/", "/recordings", "/recordings?label=2", "/recordings?label=3&sort=confidence&order=asc",
           "/recordings?folder=%s" % FOLDERS[3], "/recordings?q=rec00123", "/api/recordings?page=3",
           "/api/overview", "/recordings?range=day&label=1", "/api/recordings?discharge=no"]
    out = []
    for i in range(n):
        if i % 5 == 4:
            out.append("/recordings/%d" % rng.randint(1, rows))
        else:
            out.append(mix[i % len(mix)])
    return out


async def one(port: int, url: str, timeout: float) -> tuple:
    """(status or an error's name, seconds) of one request on its own connection."""
    t0 = time.monotonic()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
        writer.write(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % url).encode())
        data = await asyncio.wait_for(reader.read(), timeout - (time.monotonic() - t0))
        writer.close()
    except (ConnectionResetError, ConnectionRefusedError, BrokenPipeError) as e:
        return type(e).__name__, time.monotonic() - t0
    except asyncio.TimeoutError:
        return "timeout", time.monotonic() - t0
    if not data.startswith(b"HTTP/1."):
        return "closed without an answer", time.monotonic() - t0
    return int(data.split(b" ", 2)[1]), time.monotonic() - t0


async def burst(port: int, todo: list, concurrency: int, timeout: float) -> list:
    gate = asyncio.Semaphore(concurrency)

    async def limited(u: str) -> tuple:
        async with gate:
            return await one(port, u, timeout)

    return await asyncio.gather(*(limited(u) for u in todo))


def wait_listening(port: int, proc: subprocess.Popen, ceiling: float = 300) -> None:
    end = time.monotonic() + ceiling
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise SystemExit("the review page ended (status %d)" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), 5).close()
            return
        except OSError:
            time.sleep(0.5)
    raise SystemExit("the review page did not listen within %g s" % ceiling)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--db", required=True, help="the store's SQLite file (made when missing)")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--requests", type=int, default=1000)
    ap.add_argument("--concurrency", type=int, default=1000)
    ap.add_argument("--timeout", type=float, default=300.0, help="ceiling of one request, seconds")
    ap.add_argument("--python", default=PYTHON, help="the pdcnn package's folder to serve from")
    ap.add_argument("--port", type=int, default=0, help="default: a free port")
    ap.add_argument("--distinct", action="store_true", help="every request a different page")
    a = ap.parse_args()
    if not os.path.exists(a.db):
        t0 = time.monotonic()
        make_store(a.db, a.rows)
        print("made %s: %d rows in %.0f s" % (a.db, a.rows, time.monotonic() - t0))
    rows = sqlite3.connect("file:%s?mode=ro" % a.db, uri=True).execute("SELECT max(id) FROM recordings").fetchone()[0]
    port = a.port
    if not port:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
    env = dict(os.environ, PYTHONPATH=a.python)
    log = open(a.db + ".review.log", "ab")  # the page's own messages (the old server logs every request)
    proc = subprocess.Popen([sys.executable, "-m", "pdcnn.review", "--db", "sqlite:///" + os.path.abspath(a.db),
                             "--port", str(port)], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_listening(port, proc)
        asyncio.run(burst(port, ["/recordings?label=1", "/"], 2, a.timeout))  # warm the page cache
        print("load before:", uptime())
        t0 = time.monotonic()
        results = asyncio.run(burst(port, urls(rows, a.requests, a.distinct), a.concurrency, a.timeout))
        wall = time.monotonic() - t0
        print("load after: ", uptime())
    finally:
        proc.terminate()
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
        log.close()
    statuses: dict = {}
    for status, _ in results:
        statuses[status] = statuses.get(status, 0) + 1
    times = sorted(t for _, t in results)
    resets = sum(n for s, n in statuses.items() if not isinstance(s, int))
    print("%d requests%s, %d at once, %d rows, served from %s" % (
        a.requests, " (all different)" if a.distinct else "", a.concurrency, rows, a.python))
    print("statuses: %s" % ", ".join("%s: %d" % kv for kv in sorted(statuses.items(), key=str)))
    print("resets/no answer: %d, 500s: %d" % (resets, statuses.get(500, 0)))
    print("latency: median %.2f s, p99 %.2f s, worst %.2f s; all answered in %.1f s"
          % (statistics.median(times), times[int(0.99 * (len(times) - 1))], times[-1], wall))
    return 0


if __name__ == "__main__":
    sys.exit(main())
