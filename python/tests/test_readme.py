"""The README's and the manual's code, run as written: every block of
README.md and docs/*.md marked `<!-- readme test: NAME -->` runs here in a
scratch folder laid out as the top of a checkout after the two commands (the
checkout's python/, the built programs and the shipped model in build/), with
the small-data changes the pages state beside the training blocks. A page
that drifts from the code fails here."""

import glob
import importlib.util
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tarfile
import tempfile

import numpy as np
import pytest

import pdcnn
from conftest import PYTHON, ROOT, random_state_dict

PAGES = [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))
MARKED = re.compile(r"<!-- readme test: (.+?) -->\s*```(\w+)\n(.*?)```", re.S)
FENCE = re.compile(r"^```(\w+)\n", re.M)

# Block name -> the replacements that keep its run short: (as written, as
# run), each of which must occur in the block exactly once.
SMALL = {
    "train and deploy": [("per_class=500, epochs=6, seed=1", "per_class=2, epochs=1, seed=1, held_out=8")],
    "commands": [("pdcnn-train --out", "pdcnn-train --per-class 2 --epochs 1 --held-out 8 --out"),
                 ("--conditions all", "--conditions clean --count 8 --probes 2")],
}

# The Python commands the build writes beside the program (build/pdcnn-train,
# ...: Debian's python3 with the checkout's python/ on its path), as the
# pages' commands run them.
TOOLS = ["train", "evaluate", "plot", "ood", "signals", "monitor", "review"]


def marked_blocks():
    """name -> (language, code) over every page; the pages' text."""
    blocks, texts = {}, []
    for page in PAGES:
        with open(page, encoding="utf-8") as f:
            text = f.read()
        texts.append(text)
        for name, lang, code in MARKED.findall(text):
            assert name not in blocks, "two blocks named %r (the second in %s)" % (name, page)
            blocks[name] = (lang, code)
    return blocks, "\n".join(texts)


BLOCKS, TEXT = marked_blocks()


def block(name):
    lang, code = BLOCKS[name]
    for written, run in SMALL.get(name, []):
        assert code.count(written) == 1, "block %r does not hold %r" % (name, written)
        code = code.replace(written, run)
    return lang, code


@pytest.fixture(scope="session")
def shipped_model(tmp_path_factory):
    """models/pdcnn-demo.tar.xz unpacked with the demo's recording in it, as
    tools/run_demo.sh leaves build/demo-trained/dataset."""
    folder = tmp_path_factory.mktemp("demo-trained")
    with tarfile.open(os.path.join(ROOT, "models", "pdcnn-demo.tar.xz")) as tar:
        tar.extractall(folder)
    os.makedirs(folder / "dataset" / "_data")
    pdcnn.write_values(folder / "dataset" / "_data" / "split_3.txt", pdcnn.signals.recording("corona", seed=7))
    return folder / "dataset"


@pytest.fixture
def scratch(tmp_path, pdcnn_exe, batch_exe, shipped_model):
    """A folder laid out as the top of a checkout after the two commands."""
    os.symlink(PYTHON, tmp_path / "python")
    build = tmp_path / "build"
    build.mkdir()
    os.symlink(os.path.abspath(pdcnn_exe), build / "pdcnn")
    os.symlink(os.path.abspath(batch_exe), build / "pdcnn-batch")
    (build / "demo-trained").mkdir()
    os.symlink(shipped_model, build / "demo-trained" / "dataset")
    for tool in TOOLS:
        built = os.path.join(os.path.dirname(os.path.abspath(pdcnn_exe)), "pdcnn-" + tool)
        assert os.access(built, os.X_OK), "the build wrote no %s" % built
        os.symlink(built, build / ("pdcnn-" + tool))
    return tmp_path


def run(name, cwd, prelude="", env=None):
    """Runs a marked block; its standard output."""
    lang, code = block(name)
    if lang == "python":
        (cwd / "block.py").write_text(prelude + code)
        cmd = [sys.executable, "block.py"]
    else:
        assert lang == "sh" and not prelude
        cmd = ["bash", "-eo", "pipefail", "-c", code]
    full_env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}  # only what the page states
    full_env.update(env or {})
    r = subprocess.run(cmd, cwd=cwd, env=full_env, capture_output=True, text=True, timeout=1200)
    assert r.returncode == 0, "block %r failed:\n%s\n%s" % (name, r.stdout[-3000:], r.stderr[-3000:])
    return r.stdout


def test_every_python_block_is_run_and_every_marked_block_known():
    python_blocks = [m for m in FENCE.finditer(TEXT) if m.group(1) == "python"]
    assert len(python_blocks) == sum(1 for lang, _ in BLOCKS.values() if lang == "python")
    assert set(BLOCKS) == {"own data", "train and deploy", "train and deploy, the program", "commands",
                           "classifier", "recordings", "dask", "front: one recording", "front: batch",
                           "front: python", "front: monitor", "postgresql set-up"}


def test_the_front_pages_training_commands_are_the_manuals_tested_ones():
    front = re.search(r"## Training\n.*?```sh\n(.*?)```", open(PAGES[0], encoding="utf-8").read(), re.S)
    tested = BLOCKS["commands"][1].splitlines()
    for line in front.group(1).splitlines():
        assert any(t.startswith(line.split("#")[0].strip()) for t in tested), line


def test_front_page_one_recording(scratch):
    assert "Label is:1" in run("front: one recording", scratch)


def test_front_page_batch(scratch):
    run("front: batch", scratch)
    rows = pdcnn.read_table(str(scratch / "results.csv"))
    assert [r["label"] for r in rows] == [1] and (scratch / "images" / "split_3.png").exists()


def test_front_page_python(scratch):
    if not pdcnn.classifier.available():
        pytest.skip("the extension (pdcnn.Classifier) is not built")
    out = run("front: python", scratch, env={"PYTHONPATH": "python"})
    said = re.search(r"print\(r.label, r.confidence\)\s+# (.*)", BLOCKS["front: python"][1]).group(1)
    assert out.splitlines()[0] == said and "split_3.txt" in out


def test_front_page_monitor(scratch):
    if not pdcnn.classifier.available():
        pytest.skip("the extension (pdcnn.Classifier) is not built")
    pytest.importorskip("watchdog")
    run("front: monitor", scratch)
    with sqlite3.connect(scratch / "results.sqlite") as db:
        assert db.execute("SELECT label FROM recordings").fetchall() == [(1,)]


def test_own_data_recipe_gives_the_program_a_dataset(scratch, pdcnn_exe):
    prelude = ("import sys; sys.path.insert(0, 'python')\nimport numpy as np, pdcnn\n"
               "rng = np.random.default_rng(1)\n"
               "params = {n: rng.standard_normal(s).astype(np.float32) * 0.01 for n, s in pdcnn.PARAMETERS}\n"
               "signal = pdcnn.signals.recording('corona', seed=2)\n")
    run("own data", scratch, prelude)
    got = pdcnn.program.run(pdcnn_exe, str(scratch / "run1"))
    want = pdcnn.predict(str(scratch / "run1" / "dataset"), pdcnn.signals.recording("corona", seed=2))
    assert got.discharge and got.label == want.label


def test_train_and_deploy(scratch):
    label = run("train and deploy", scratch).split()[-1]
    assert label in "0123"
    printed = run("train and deploy, the program", scratch)
    assert "Label is:%s" % label in printed


def test_commands(scratch):
    out = run("commands", scratch)
    assert os.path.getsize(scratch / "fig.png") > 10000
    assert len(os.listdir(scratch / "build" / "trained" / "dataset")) >= 10, out


def recording_files(folder):
    """The files the recordings block reads, each holding `signal`."""
    import h5py
    import scipy.io
    signal = pdcnn.signals.recording("floating", seed=3)[:5000]
    pdcnn.write_values(folder / "rec.txt", signal)
    np.save(folder / "rec.npy", signal)
    with h5py.File(folder / "run.h5", "w") as f:
        f["scope/ch1"] = signal
    scipy.io.savemat(folder / "run.mat", {"pd": signal.astype(np.float64)})
    rows = "\n".join("%.6e,%r,0" % (i * 1e-6, float(v)) for i, v in enumerate(signal))
    (folder / "scope.csv").write_text("Model,scope\nTIME,CH1,CH2\n" + rows + "\n")
    (folder / "adc.bin").write_bytes(b"\0" * 512 + signal.astype("<i2").tobytes())
    return signal


def test_recordings(scratch):
    signal = recording_files(scratch)
    out = run("recordings", scratch, env={"PYTHONPATH": "python"})
    assert out.split() == [str(len(signal)), "float32"]


def test_classifier(scratch):
    if not pdcnn.classifier.available():
        pytest.skip("the extension (pdcnn.Classifier) is not built")
    pdcnn.export(random_state_dict(4), scratch / "run1" / "dataset")
    out = run("classifier", scratch, env={"PYTHONPATH": "python"})
    want = pdcnn.predict(str(scratch / "run1" / "dataset"), pdcnn.signals.recording("surface", seed=5))
    samples, discharge, label = out.split()[:3]
    assert (samples, discharge in ("True", "1"), label) == (str(pdcnn.SIGNAL_LENGTH), True, str(want.label))


def test_dask(scratch):
    if not pdcnn.classifier.available():
        pytest.skip("the extension (pdcnn.Classifier) is not built")
    pytest.importorskip("distributed")
    pdcnn.export(random_state_dict(4), scratch / "run1" / "dataset")
    (scratch / "archive").mkdir()
    kinds = ["surface", "noise", "corona"]
    for i, kind in enumerate(kinds):
        np.save(scratch / "archive" / ("rec%d.npy" % i), pdcnn.signals.recording(kind, seed=40 + i))
    out = run("dask", scratch, env={"PYTHONPATH": "python"})
    want = pdcnn.Classifier(str(scratch / "run1" / "dataset")).classify_files(
        [str(scratch / "archive" / ("rec%d.npy" % i)) for i in range(len(kinds))])
    lines = [line.split() for line in out.splitlines()[1:]]
    assert [(os.path.basename(l[1]), l[2]) for l in lines] == \
        [("rec%d.npy" % i, str(bool(d))) for i, d in enumerate(want["discharge"])]


def monitor_fixtures():
    """python/tests/monitor/conftest.py as a module: its PostgreSQL helpers."""
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "monitor")
    sys.path.insert(0, folder)  # its monitor_helpers
    found = importlib.util.spec_from_file_location("monitor_conftest", os.path.join(folder, "conftest.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_postgresql_set_up(scratch):
    """The manual's set-up lines, as root, against a server of this test's own
    (PGHOST and PGPORT name it); then a station stores a recording there as
    the role they made."""
    if os.geteuid() != 0:
        pytest.skip("the set-up runs as root (runuser -u postgres)")
    pytest.importorskip("psycopg2")
    pg = monitor_fixtures()
    if not os.path.exists(os.path.join(pg.PG_BIN, "initdb")):
        pytest.skip("PostgreSQL 15 is not installed here; install the postgresql package")
    import sqlalchemy as sa
    from monitor_helpers import free_port
    base = tempfile.mkdtemp(prefix="pdcnn-pg-setup-")
    shutil.chown(base, "postgres", "postgres")
    data, port = os.path.join(base, "data"), free_port()
    server = [os.path.join(pg.PG_BIN, "pg_ctl"), "-D", data, "-l", os.path.join(base, "log"), "-w"]
    try:
        for argv in ([os.path.join(pg.PG_BIN, "initdb"), "-D", data, "-A", "trust", "-U", "postgres", "--no-sync"],
                     server + ["-o", "-c listen_addresses='' -k %s -p %d -F" % (base, port), "start"]):
            r = subprocess.run(pg._pg(base, argv), capture_output=True, text=True, timeout=600)
            assert r.returncode == 0, r.stdout + r.stderr
        run("postgresql set-up", scratch, env={"PGHOST": base, "PGPORT": str(port)})
        url = "postgresql+psycopg2://pdcnn@/pdcnn?host=%s&port=%d" % (base, port)
        engine = sa.create_engine(url, future=True)
        with engine.connect() as conn:
            owner = conn.exec_driver_sql("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'pdcnn'")
            extensions = conn.exec_driver_sql("SELECT extname FROM pg_extension").scalars().all()
            assert owner.scalar() == "pdcnn" and "pg_trgm" in extensions
        engine.dispose()
        (scratch / "in").mkdir()
        shutil.copy(scratch / "build" / "demo-trained" / "dataset" / "_data" / "split_3.txt", scratch / "in")
        r = subprocess.run([str(scratch / "build" / "pdcnn-monitor"), "--watch", "in", "--model",
                            "build/demo-trained/dataset", "--db", url, "--once", "--images", "images"],
                           cwd=scratch, capture_output=True, text=True, timeout=600)
        assert r.returncode == 0 and "1 recordings stored" in r.stderr, r.stderr
    finally:
        subprocess.run(pg._pg(base, server + ["-m", "immediate", "stop"]), capture_output=True, timeout=600)
        shutil.rmtree(base, ignore_errors=True)
