"""The build and its scripts: run_tests.sh's options, options that follow a
reconfigure, and the rounding flags on every computing target.

Run by ctest (tests/build.cmake) with PDCNN_SOURCE_DIR (the sources) and
PDCNN_BUILD_DIR (this build, for its compile_commands.json).
"""
from __future__ import annotations

import json
import os
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("PDCNN_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD = Path(os.environ["PDCNN_BUILD_DIR"]) if "PDCNN_BUILD_DIR" in os.environ else None
SCRIPT = Path(os.environ.get("PDCNN_RUN_TESTS", SOURCE / "tools" / "run_tests.sh"))

# Stand-ins for the commands run_tests.sh may start: each notes its name and
# arguments and succeeds; dpkg-query reports every package installed, so no
# install is attempted.
STUB = """#!/bin/sh
echo "$(basename "$0") $*" >> "$STUB_LOG"
[ "$(basename "$0")" = dpkg-query ] && printf 'install ok installed'
exit 0
"""


def run_script(tmp_path: Path, *args: str, script: str = "run_tests.sh") -> tuple[subprocess.CompletedProcess,
                                                                                   list[str]]:
    """Runs a copy of tools/SCRIPT (run_tests.sh by default, and common.sh)
    with the stand-ins first on PATH; returns the result and the commands the
    stand-ins saw."""
    root = tmp_path / "root"
    (root / "tools").mkdir(parents=True)
    shutil.copy(SCRIPT if script == "run_tests.sh" else SCRIPT.parent / script, root / "tools" / script)
    shutil.copy(SCRIPT.parent / "common.sh", root / "tools" / "common.sh")
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    for name in ("cmake", "ctest", "dpkg-query", "apt-get"):
        (stubs / name).write_text(STUB)
        (stubs / name).chmod(0o755)
    log = tmp_path / "commands.log"
    env = dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}", STUB_LOG=str(log))
    result = subprocess.run(["bash", str(root / "tools" / script), *args], env=env,
                            capture_output=True, text=True, timeout=60)
    seen = log.read_text().splitlines() if log.exists() else []
    return result, [line for line in seen if not line.startswith("dpkg-query")]


@pytest.mark.parametrize("args", [["--tsna"], ["--sanitise"], ["tsan"], ["--asan"], ["--clang", "--tsan"],
                                  ["--tsan", "extra"], [""]])
def test_run_tests_refuses_unknown_options(tmp_path: Path, args: list[str]) -> None:
    result, commands = run_script(tmp_path, *args)
    assert result.returncode == 2, (result.returncode, commands, result.stderr)
    assert "usage: tools/run_tests.sh" in result.stderr
    assert commands == [], "built or tested despite the bad option"


@pytest.mark.parametrize("script", ["run_tests.sh", "run_demo.sh", "run_portability.sh"])
@pytest.mark.parametrize("args, status", [(["--help"], 0), (["-h"], 0), (["--hepl"], 2)])
def test_the_scripts_print_their_usage_for_help_and_refuse_a_wrong_option(tmp_path: Path, script: str,
                                                                           args: list[str], status: int) -> None:
    result, commands = run_script(tmp_path, *args, script=script)
    assert result.returncode == status, (result.returncode, result.stderr)
    assert ("usage: tools/" + script) in (result.stdout if status == 0 else result.stderr)
    assert commands == [], "built or ran something instead of printing the usage"


@pytest.mark.parametrize("args, preset", [([], "release"), (["--sanitize"], "asan"), (["--clang"], "clang"),
                                          (["--tsan"], "tsan")])
def test_run_tests_builds_and_tests_with_its_preset(tmp_path: Path, args: list[str], preset: str) -> None:
    result, commands = run_script(tmp_path, *args)
    assert result.returncode == 0, result.stderr
    assert commands == [f"cmake --preset {preset}", f"cmake --build --preset {preset}",
                        f"ctest --preset {preset}"]


def compile_commands(build: Path) -> list[dict]:
    with open(build / "compile_commands.json") as f:
        return json.load(f)


def flags_of(entry: dict) -> list[str]:
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


def configure(build: Path, *options: str) -> None:
    subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(build), "-G", "Ninja", "-DBUILD_TESTING=OFF",
                    "-DPDCNN_BATCH=OFF", "-DPDCNN_PYTHON_MODULE=OFF", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", *options],
                   check=True, capture_output=True, timeout=600)


def kernel_flags(build: Path) -> set[str]:
    """The flags src/cnn_fast.cpp is compiled with in build."""
    fast = [e for e in compile_commands(build) if e["file"].endswith("src/cnn_fast.cpp")]
    assert len(fast) == 1, f"src/cnn_fast.cpp compiled {len(fast)} times"
    return set(flags_of(fast[0]))


# (the thread sanitizer at each configure)
@pytest.mark.parametrize("tsan_runs", [["ON"], ["OFF", "ON"], ["ON", "OFF"]])
def test_the_thread_sanitizer_only_adds_its_own_flags(tmp_path: Path, tsan_runs: list[str]) -> None:
    """The kernels need no special mode under the thread sanitizer: after any
    sequence of configures, they are compiled as in a plain build but for
    the sanitizer's own flags, when it is on at the last one."""
    plain = tmp_path / "plain"
    configure(plain)
    build = tmp_path / "build"
    for tsan in tsan_runs:
        configure(build, f"-DPDCNN_TSAN={tsan}")
    added = {"-fsanitize=thread", "-fno-omit-frame-pointer"} if tsan_runs[-1] == "ON" else set()
    assert kernel_flags(build) ^ kernel_flags(plain) == added


@pytest.mark.skipif(BUILD is None, reason="needs PDCNN_BUILD_DIR")
def test_every_computing_file_is_compiled_with_the_rounding_rules() -> None:
    """Every file of the project (googletest's aside) keeps products rounded
    before sums, but the library built with the compiler's own contraction
    default for test_fp_rules."""
    forms_of_fast = set()
    for entry in compile_commands(BUILD):
        path = Path(entry["file"]).resolve()
        if SOURCE.resolve() not in path.parents or "googletest" in path.parts:
            continue
        flags = flags_of(entry)
        default_contract = "CMakeFiles/pdcnn_core_default_contract.dir/" in entry.get("output", entry["command"])
        contract = [f for f in flags if f.startswith("-ffp-contract=")]
        expected = {"-ffp-contract=fast", "-ffp-contract=on"} if default_contract else {"-ffp-contract=off"}
        assert contract and contract[-1] in expected, (str(path), flags)
        assert "-fno-fast-math" in flags and "-ffast-math" not in flags, (str(path), flags)
        if path.name == "cnn_fast.cpp":
            forms_of_fast.add(default_contract)
    assert forms_of_fast == {False, True}, "src/cnn_fast.cpp not seen in both libraries"


# ---- The layers ------------------------------------------------------------------------

# What each target may not reach, through the libraries it links or the
# sources it compiles: the batch and the extension compute with the pipeline
# and never with the console program's registry and printing; each layer of
# the library links only the layers below it.
FORBIDDEN_LAYERS = [
    ("pdcnn-batch", {"pdcnn_console"}),
    ("pdcnn_batch_core", {"pdcnn_console"}),
    ("pdcnn_python_core", {"pdcnn_console"}),
    ("pdcnn_pipeline", {"pdcnn_console"}),
    ("pdcnn_kernels", {"pdcnn_pipeline", "pdcnn_console"}),
]


@pytest.fixture(scope="module")
def codemodel(tmp_path_factory: pytest.TempPathFactory) -> dict[str, dict]:
    """The targets of a fresh configure with every shell on, by name, as
    CMake's file API describes them (their sources and the targets they
    depend on, transitively)."""
    build = tmp_path_factory.mktemp("layers")
    query = build / ".cmake" / "api" / "v1" / "query"
    query.mkdir(parents=True)
    (query / "codemodel-v2").touch()
    subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(build), "-G", "Ninja", "-DBUILD_TESTING=OFF",
                    f"-DPDCNN_PYTHON_MODULE_DIR={build / 'module'}"], check=True, capture_output=True, timeout=600)
    reply = build / ".cmake" / "api" / "v1" / "reply"
    targets = {}
    for path in reply.glob("target-*.json"):
        target = json.loads(path.read_text())
        targets[target["name"]] = target
    return targets


def reached(targets: dict[str, dict], name: str) -> set[str]:
    """The target and every target it depends on."""
    return {name} | {dep["id"].split("::")[0] for dep in targets[name].get("dependencies", [])}


def sources(targets: dict[str, dict], name: str) -> set[str]:
    return {s["path"] for s in targets[name].get("sources", []) if not s.get("isGenerated")}


@pytest.mark.parametrize("target, forbidden", FORBIDDEN_LAYERS)
def test_a_shell_or_layer_does_not_reach_the_layers_above(codemodel: dict[str, dict], target: str,
                                                          forbidden: set[str]) -> None:
    assert target in codemodel, f"{target} is not configured (its libraries missing?)"
    linked = reached(codemodel, target)
    assert not linked & forbidden, f"{target} links {sorted(linked & forbidden)}"
    compiled = set().union(*(sources(codemodel, t) for t in linked))
    above = set().union(*(sources(codemodel, t) for t in forbidden))
    assert not compiled & above, f"{target} compiles {sorted(compiled & above)}"


def test_the_console_program_has_every_layer(codemodel: dict[str, dict]) -> None:
    """The layers' names above are the build's: pdcnn reaches all three."""
    assert {"pdcnn_kernels", "pdcnn_pipeline", "pdcnn_console"} <= reached(codemodel, "pdcnn")


# ---- The Python tools' commands --------------------------------------------------------

def console_scripts() -> dict[str, str]:
    import tomllib
    with open(SOURCE / "python" / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]["scripts"]


FAILING_PYTHON = """#!/bin/sh
echo "$0 $*" >> "$FAKE_LOG"
echo "No module named 'numpy'" >&2
exit 1
"""


@pytest.mark.skipif(BUILD is None, reason="needs PDCNN_BUILD_DIR")
@pytest.mark.parametrize("command", sorted(console_scripts()))
def test_a_build_command_runs_whatever_python3_is_first_on_path(tmp_path: Path, command: str) -> None:
    """build/<command> is the package's console script of that name, and
    runs with another python3 (one without numpy: pyenv's) first on PATH,
    from any folder."""
    fake = tmp_path / "bin"
    fake.mkdir()
    for name in ("python3", "python"):
        (fake / name).write_text(FAILING_PYTHON)
        (fake / name).chmod(0o755)
    log = tmp_path / "python3.log"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(PATH=f"{fake}:{env['PATH']}", FAKE_LOG=str(log))
    result = subprocess.run([str(BUILD / command), "--help"], cwd=tmp_path, env=env, capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"usage: {command} "), result.stdout
    assert not log.exists(), log.read_text()


# (the venv, and how pip is asked)
@pytest.mark.parametrize("venv_options, pip_options", [
    ([], ["--no-build-isolation"]),             # a venv's own setuptools, without the wheel package
    (["--system-site-packages"], []),           # an isolated build, no network to fetch a backend from
], ids=["own-setuptools", "isolated"])
def test_pip_installs_the_package_into_a_venv_offline(tmp_path: Path, venv_options: list[str],
                                                      pip_options: list[str]) -> None:
    """pip builds and installs python/ in a fresh venv with no index to
    fetch from; the console scripts are installed, and run where the venv
    sees numpy."""
    import sys
    venv = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", *venv_options, str(venv)], check=True, timeout=600)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    result = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-index", "--no-deps", *pip_options,
                             str(SOURCE / "python")], env=env, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert sorted(p.name for p in (venv / "bin").glob("pdcnn-*")) == sorted(console_scripts())
    if venv_options:
        run = subprocess.run([str(venv / "bin" / "pdcnn-signals"), "--help"], cwd=tmp_path, env=env,
                             capture_output=True, text=True, timeout=600)
        assert run.returncode == 0 and run.stdout.startswith("usage: "), run.stderr


# ---- What the shipped binaries hold ----------------------------------------------------

def shipped_binaries() -> list[Path]:
    if BUILD is None:
        return []
    found = [BUILD / "pdcnn", BUILD / "pdcnn-batch"]
    found += sorted((SOURCE / "python" / "pdcnn").glob("_core*.so"))
    return [p for p in found if p.exists()]


@pytest.mark.skipif(BUILD is None or shutil.which("nm") is None, reason="needs PDCNN_BUILD_DIR and nm")
@pytest.mark.parametrize("binary", shipped_binaries(), ids=lambda p: p.name)
def test_the_programs_hold_no_test_switch(binary: Path) -> None:
    """The memory refusals the unit tests switch on live in the tests'
    own code (tests/refuse_blocks.cpp), not in what is shipped."""
    symbols = subprocess.run(["nm", "-C", "--defined-only", str(binary)], capture_output=True, text=True,
                             check=True, timeout=600).stdout
    found = [line for line in symbols.splitlines() if "RefuseBlocks" in line or "g_refusal" in line]
    assert not found, "\n".join(found)
