"""The README's code, run as written: every block marked
`<!-- readme test: NAME -->` runs here in a scratch folder that has the
checkout's python/ and the built program (build/pdcnn) linked in, with the
small-data changes the README states beside the blocks. A README that
drifts from the code fails here."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest

import pdcnn
from conftest import PYTHON, ROOT, random_state_dict

README = os.path.join(ROOT, "README.md")
MARKED = re.compile(r"<!-- readme test: (.+?) -->\s*```(\w+)\n(.*?)```", re.S)
FENCE = re.compile(r"^```(\w+)\n", re.M)

# Block name -> the replacements that keep its run short: (as written, as
# run), each of which must occur in the block exactly once.
SMALL = {
    "train and deploy": [("per_class=500, epochs=6, seed=1", "per_class=2, epochs=1, seed=1, held_out=8")],
    "commands": [("pdcnn.train --out", "pdcnn.train --per-class 2 --epochs 1 --held-out 8 --out"),
                 ("--conditions all", "--conditions clean --count 8 --probes 2")],
}


def marked_blocks():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    return {name: (lang, code) for name, lang, code in MARKED.findall(text)}, text


BLOCKS, TEXT = marked_blocks()


def block(name):
    lang, code = BLOCKS[name]
    for written, run in SMALL.get(name, []):
        assert code.count(written) == 1, "README block %r no longer holds %r" % (name, written)
        code = code.replace(written, run)
    return lang, code


@pytest.fixture
def scratch(tmp_path, pdcnn_exe, batch_exe):
    """A folder laid out as the top of a checkout after the two commands."""
    os.symlink(PYTHON, tmp_path / "python")
    (tmp_path / "build").mkdir()
    os.symlink(os.path.abspath(pdcnn_exe), tmp_path / "build" / "pdcnn")
    os.symlink(os.path.abspath(batch_exe), tmp_path / "build" / "pdcnn-batch")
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
    full_env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}  # only what the README states
    full_env.update(env or {})
    r = subprocess.run(cmd, cwd=cwd, env=full_env, capture_output=True, text=True, timeout=1200)
    assert r.returncode == 0, "README block %r failed:\n%s\n%s" % (name, r.stdout[-3000:], r.stderr[-3000:])
    return r.stdout


def test_every_python_block_is_run_and_every_marked_block_known():
    python_blocks = [m for m in FENCE.finditer(TEXT) if m.group(1) == "python"]
    assert len(python_blocks) == sum(1 for lang, _ in BLOCKS.values() if lang == "python")
    assert set(BLOCKS) == {"own data", "train and deploy", "train and deploy, the program", "commands",
                           "classifier", "recordings", "dask"}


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
