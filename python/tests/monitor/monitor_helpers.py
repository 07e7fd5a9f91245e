"""Helpers of the monitoring station's tests: small recordings, the stored
rows, waiting for a condition, a monitor as its own process."""

import os
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import sqlalchemy as sa

from pdcnn import store

PYTHON = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def small_recording(seed, pulses=5, n=4000):
    """A short float32 recording (the program pads it with zeros): noise and
    a few pulses, enough for the gate to see a discharge when pulses > 0."""
    rng = np.random.default_rng(seed)
    x = (rng.standard_normal(n) * 0.01).astype(np.float32)
    x[rng.integers(0, n, pulses)] = rng.uniform(1, 5, pulses).astype(np.float32)
    return x


def xxh128sum(path):
    """The XXH3-128 of a file as the xxhash package's xxh128sum prints it."""
    out = subprocess.run(["xxh128sum", str(path)], capture_output=True, text=True, check=True).stdout
    return out.split()[0]


def write_npy(path, seed, **kw):
    """Writes a small recording as .npy directly under its name (open, write, close)."""
    np.save(str(path), small_recording(seed, **kw))
    return str(path)


def rows(url, *columns):
    """All stored recordings as tuples of columns, ordered by path."""
    engine = store.connect(url)
    c = store.recordings.c
    with engine.connect() as conn:
        out = [tuple(r) for r in conn.execute(sa.select(*[getattr(c, k) for k in columns]).order_by(c.path))]
    engine.dispose()
    return out


def fill_up(disk):
    """Fills the file system of folder disk with one file; returns its path."""
    filler = disk / "filler"
    with open(filler, "wb") as f:
        try:
            while True:
                f.write(b"\0" * 65536)
                f.flush()
        except OSError:
            pass
    return filler


def database_at_version(url, version):
    """An engine on url with the schema as version `version` made it."""
    engine = sa.create_engine(url, future=True)
    latest = store.SCHEMA_VERSION, store.MIGRATIONS
    store.SCHEMA_VERSION, store.MIGRATIONS = version, store.MIGRATIONS[:version]
    try:
        store.migrate(engine)
    finally:
        store.SCHEMA_VERSION, store.MIGRATIONS = latest
    return engine


def wait_for(predicate, timeout=60.0, what="condition"):
    """Polls predicate() until true; fails with `what` after timeout seconds."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError("timed out after %g s waiting for %s" % (timeout, what))


class MonitorProcess:
    """python3 -m pdcnn.monitor as a child process; its stderr in a file."""

    def __init__(self, args, log_path):
        env = dict(os.environ, PYTHONPATH=PYTHON + os.pathsep + os.environ.get("PYTHONPATH", ""))
        self.log_path = log_path
        self.log = open(log_path, "ab")
        # In the log's folder: what it writes by default (./pdcnn-images with
        # PostgreSQL) stays out of the checkout.
        self.proc = subprocess.Popen([sys.executable, "-m", "pdcnn.monitor", *args], stdout=self.log,
                                     stderr=subprocess.STDOUT, env=env, cwd=os.path.dirname(log_path))

    def stderr(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_started(self):
        wait_for(lambda: "watching " in self.stderr() or self.proc.poll() is not None, 60, "the monitor's start")
        assert self.proc.poll() is None, self.stderr()

    def finish(self, timeout=300):
        """Waits for a --once run to end; its exit status."""
        try:
            self.proc.wait(timeout)
        finally:
            self.log.close()
        return self.proc.returncode

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(60)
        finally:
            self.log.close()
        return self.proc.returncode


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
