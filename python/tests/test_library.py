"""The package behaves like a library, and installs like one (pip, into a
venv over Debian's packages): importing it, or any of its modules,
leaves the user's process as it was (numpy's error state, matplotlib's
backend, no shared library loaded through ctypes), and so does drawing a
figure with pdcnn.plot.figure."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

from conftest import PYTHON

# Every module of the package, in its sub-packages and by its top-level path.
MODULES = sorted(".".join(p.relative_to(PYTHON).with_suffix("").parts)
                 for p in pathlib.Path(PYTHON, "pdcnn").rglob("[!_]*.py"))

# Runs in a fresh interpreter: records the process state, runs each action
# in turn, records the state after each and prints them all as JSON.
_PROBE = r"""
import ctypes, json, sys
loads = []
_init = ctypes.CDLL.__init__
def _recording_init(self, name, *args, **kwargs):
    caller = sys._getframe(1).f_code.co_filename
    if "/pdcnn/" in caller:  # torch loads its own libraries through ctypes
        loads.append(str(name) + " by " + caller)
    _init(self, name, *args, **kwargs)
ctypes.CDLL.__init__ = _recording_init
import numpy as np
import matplotlib
def state():
    return {"numpy": np.geterr(), "backend": dict.__getitem__(matplotlib.rcParams, "backend"),
            "ctypes_loads": list(loads)}
seen = {"before": state()}
for action in %r:
    exec(action)
    seen[action] = state()
print(json.dumps(seen))
"""


def changes(actions):
    """{action: process state after it} for each action that left the state
    other than it was before the first, each in one fresh interpreter."""
    env = dict(os.environ, PYTHONPATH=PYTHON, MPLBACKEND="svg")
    r = subprocess.run([sys.executable, "-c", _PROBE % (actions,)], env=env, capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    seen = json.loads(r.stdout.strip().splitlines()[-1])
    before = seen.pop("before")
    return {action: state for action, state in seen.items() if state != before}


def test_importing_any_module_leaves_the_process_as_it_was():
    assert changes(["import pdcnn"] + ["import " + m for m in MODULES]) == {}


def test_drawing_a_figure_keeps_the_users_backend():
    assert changes(["import numpy as np, pdcnn.plot",
                    "pdcnn.plot.figure(np.zeros(1000, np.float32), title='t')"]) == {}


def test_pip_installs_the_package_into_a_venv(tmp_path):
    # From a copy, so that setuptools' build folders stay out of the checkout;
    # --no-build-isolation --no-deps: nothing is fetched.
    source = tmp_path / "source"
    shutil.copytree(PYTHON, source, ignore=shutil.ignore_patterns("tests", "__pycache__", "build", "*.egg-info"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True, timeout=300)
    python = str(venv / "bin" / "python")
    r = subprocess.run([python, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps", "--no-index",
                        str(source)], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    r = subprocess.run([python, "-c", "import pdcnn, pdcnn.classifier; print(pdcnn.__file__); "
                        "print(pdcnn.classifier.available())"],
                       capture_output=True, text=True, cwd=str(tmp_path), timeout=300,
                       env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    assert r.returncode == 0, r.stderr[-3000:]
    where, core = r.stdout.split()
    assert where.startswith(str(venv)) and "site-packages" in where
    built = any(f.startswith("_core") and f.endswith(".so") for f in os.listdir(os.path.join(PYTHON, "pdcnn")))
    assert core == str(built)  # the extension CMake built travels with the package
