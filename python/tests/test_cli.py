"""One command-line style across the commands a user types: --help names the
command as typed (pdcnn-monitor, not python3 -m ...) and warns of nothing, a
mistyped option gets the nearest real one, and a path that is not there is
said in one line with status 2, never a traceback."""

import os
import subprocess
import sys

import pytest

from conftest import ROOT

# command (as the user types it, from the top of a checkout), a typo of one
# of its options, the option meant.
TYPOS = [
    ("pdcnn-batch", "--modle", "--model"),
    ("pdcnn-train", "--modle", "--model"),
    ("pdcnn-evaluate", "--modle", "--model"),
    ("pdcnn-plot", "--modle", "--model"),
    ("pdcnn-ood fit", "--modle", "--model"),
    ("pdcnn-signals", "--sede", "--seed"),
    ("pdcnn-monitor", "--modle", "--model"),
    ("pdcnn-review", "--prot", "--port"),
    ("tools/run_demo.sh", "--sede", "--seed"),
    ("tools/run_tests.sh", "--sanitise", "--sanitize"),
]

# command line naming a path that is not there (MISSING), as typed.
MISSING = "no-such-dir/sub"
WRONG_PATHS = [
    "pdcnn-batch --model MISSING recording.txt",
    "pdcnn-train --model /dev/null/MISSING",
    "pdcnn-evaluate --model MISSING",
    "pdcnn-plot --kind corona --model MISSING --out fig.png",
    "pdcnn-plot MISSING --out fig.png",
    "pdcnn-ood fit --model MISSING",
    "pdcnn-monitor --watch . --model MISSING --once",
    "pdcnn-review --db MISSING/results.sqlite --html report.html",
]


@pytest.fixture(scope="module")
def commands(pdcnn_exe, batch_exe):
    """name -> the file that runs it: the build's commands, the scripts."""
    build = os.path.dirname(os.path.abspath(pdcnn_exe))
    found = {"pdcnn-batch": os.path.abspath(batch_exe)}
    for name, _, _ in TYPOS:
        name = name.split()[0]
        if name.startswith("tools/"):
            found[name] = os.path.join(ROOT, name)
        elif name != "pdcnn-batch":
            found[name] = os.path.join(build, name)
    return found


def run(commands, line, cwd):
    name, *args = line.split()
    return subprocess.run([commands[name]] + args, cwd=cwd, capture_output=True, text=True, timeout=600)


@pytest.mark.parametrize("name", sorted({t[0] for t in TYPOS}))
def test_help_names_the_command_and_warns_of_nothing(commands, name, tmp_path):
    r = run(commands, name + " --help", tmp_path)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    usage = [line for line in r.stdout.splitlines() if line.lower().startswith("usage: ")]
    assert usage and usage[0].split()[1] == name.split()[0], r.stdout


@pytest.mark.parametrize("line,typo,meant", TYPOS)
def test_a_mistyped_option_gets_the_nearest(commands, line, typo, meant, tmp_path):
    r = run(commands, "%s %s" % (line, typo), tmp_path)
    assert r.returncode == 2 and "did you mean %s?" % meant in r.stderr, r.stderr
    assert "Traceback" not in r.stderr


@pytest.mark.parametrize("line", WRONG_PATHS)
def test_a_path_that_is_not_there_is_one_line(commands, line, tmp_path):
    r = run(commands, line.replace("MISSING", MISSING), tmp_path)
    said = [s for s in r.stderr.splitlines() if MISSING in s]
    assert r.returncode == 2 and len(said) == 1 and "Traceback" not in r.stderr, r.stderr


@pytest.mark.parametrize("tool", ["train", "evaluate", "plot", "ood", "signals", "monitor", "review"])
def test_the_module_form_warns_of_nothing(tool, tmp_path):
    """`PYTHONPATH=python /usr/bin/python3 -m pdcnn.TOOL`, as the manual also
    writes the commands: the same help, nothing on standard error."""
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    r = subprocess.run([sys.executable, "-m", "pdcnn." + tool, "--help"], cwd=tmp_path, env=env,
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0 and r.stderr == "" and r.stdout.startswith("usage: pdcnn-" + tool), r.stderr
