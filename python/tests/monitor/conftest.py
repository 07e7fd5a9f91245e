"""Fixtures of the monitoring station's tests: a database on SQLite and on a
PostgreSQL server this suite starts itself, a small model, recordings, and a
monitor run as its own process."""

import os
import shutil
import signal
import stat
import subprocess
import tempfile

import numpy as np
import pytest
import sqlalchemy as sa

from pdcnn.network import PARAMETERS
from pdcnn.files import write_values

from monitor_helpers import MonitorProcess

PG_BIN = "/usr/lib/postgresql/15/bin"


def _pg(base, argv):
    """argv for a PostgreSQL program. initdb and the server refuse to run as
    root: then they run as the system's postgres user (base is its folder).
    Where /dev/null is not the null device (a broken container), they get one
    of their own in a private mount namespace: initdb writes to /dev/null."""
    if os.geteuid() != 0:
        return argv
    user = ["runuser", "-u", "postgres", "--", *argv]
    if stat.S_ISCHR(os.stat("/dev/null").st_mode):
        return user
    null = os.path.join(base, "null")
    if not os.path.exists(null):
        os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.chmod(null, 0o666)
    return ["unshare", "-m", "--", "sh", "-c", 'mount --bind "$0" /dev/null && exec "$@"', null, *user]


@pytest.fixture(scope="session")
def pg_server():
    """A PostgreSQL server in a temporary folder, on a unix socket there only
    (no TCP); stopped and removed at the end of the session. Yields a
    function that makes a fresh database and returns its URL."""
    if not os.path.exists(os.path.join(PG_BIN, "initdb")):
        pytest.skip("PostgreSQL 15 is not installed here (%s/initdb); install the postgresql package" % PG_BIN)
    base = tempfile.mkdtemp(prefix="pdcnn-pg-")
    if os.geteuid() == 0:
        shutil.chown(base, "postgres", "postgres")
    data = os.path.join(base, "data")
    port = 54317
    opts = "-c listen_addresses='' -k %s -p %d -F" % (base, port)
    for argv in ([os.path.join(PG_BIN, "initdb"), "-D", data, "-A", "trust", "-U", "pdcnn", "--no-sync", "-E", "UTF8"],
                 [os.path.join(PG_BIN, "pg_ctl"), "-D", data, "-o", opts, "-l", os.path.join(base, "log"), "-w",
                  "start"]):
        r = subprocess.run(_pg(base, argv), capture_output=True, text=True)
        if r.returncode != 0:
            shutil.rmtree(base, ignore_errors=True)
            pytest.fail("%s failed: %s" % (os.path.basename(argv[0]), (r.stdout + r.stderr).strip()[-2000:]))
    admin = sa.create_engine("postgresql+psycopg2://pdcnn@/postgres?host=%s&port=%d" % (base, port),
                             isolation_level="AUTOCOMMIT", future=True)
    made = []

    def new_database():
        name = "t%d" % (len(made) + 1)
        with admin.connect() as conn:
            conn.exec_driver_sql("CREATE DATABASE %s" % name)
        made.append(name)
        return "postgresql+psycopg2://pdcnn@/%s?host=%s&port=%d" % (name, base, port)

    try:
        yield new_database
    finally:
        admin.dispose()
        subprocess.run(_pg(base, [os.path.join(PG_BIN, "pg_ctl"), "-D", data, "-m", "immediate", "stop"]),
                       capture_output=True)
        shutil.rmtree(base, ignore_errors=True)


@pytest.fixture(params=["sqlite", "postgresql"])
def db_url(request, tmp_path):
    """A fresh, empty database: a SQLite file, or one on the suite's PostgreSQL server."""
    if request.param == "sqlite":
        return "sqlite:///%s" % (tmp_path / "results.sqlite")
    return request.getfixturevalue("pg_server")()


@pytest.fixture(scope="session")
def model_dir(tmp_path_factory):
    """Ten parameter files of a random He-scaled network (scores of a few units)."""
    out = tmp_path_factory.mktemp("model")
    rng = np.random.default_rng(1)
    for name, shape in PARAMETERS:
        fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else 0
        scale = np.sqrt(2.0 / fan_in) * (1e-3 if name == "conv1_weight" else 1.0) if fan_in else 0.05
        write_values(out / (name + ".txt"), (rng.standard_normal(shape) * scale).astype(np.float32))
    return str(out)


@pytest.fixture
def batch_exe_env(batch_exe, monkeypatch):
    monkeypatch.setenv("PDCNN_BATCH_EXE", batch_exe)
    return batch_exe


@pytest.fixture
def start_monitor(tmp_path, model_dir, batch_exe_env):
    """Starts monitors (extra arguments after --model; wait=False: return before it says it is
    watching) and stops them at the end."""
    started = []

    def start(*args, wait=True):
        m = MonitorProcess(["--model", model_dir, *args], str(tmp_path / ("monitor-%d.log" % len(started))))
        started.append(m)
        if wait:
            m.wait_started()
        return m

    yield start
    for m in started:
        m.stop(signal.SIGTERM)


@pytest.fixture
def small_disk(tmp_path):
    """A 3 MB tmpfs (root only); skipped where it cannot be mounted."""
    where = tmp_path / "small"
    where.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m", "tmpfs", str(where)], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a small tmpfs here: %s" % r.stderr.strip())
    yield where
    subprocess.run(["umount", "-l", str(where)])
