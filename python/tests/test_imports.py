"""The package's modules import one another in one direction: no cycle,
counting every import statement -- at module level, inside functions and
under TYPE_CHECKING -- as ast reads it from the sources."""
from __future__ import annotations

import ast
import os
import subprocess
import sys
from pathlib import Path
from typing import Dict, List, Set

import pytest

PACKAGE = Path(__file__).resolve().parents[1] / "pdcnn"


def module_name(path: Path) -> str:
    parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def package_modules() -> Dict[str, Path]:
    """The package's modules: its Python files, and its extension (by its
    stub, which imports nothing of the package)."""
    sources = {module_name(p): p for p in sorted(PACKAGE.rglob("*.py"))}
    stubs = {module_name(p): p for p in sorted(PACKAGE.rglob("*.pyi"))}
    return {**stubs, **sources}


def imported_modules(source: str, this: str, modules: Set[str], is_package: bool = False) -> Set[str]:
    """Which of `modules` the source of module `this` imports, anywhere in it."""
    package = this if is_package else this.rpartition(".")[0]
    found: Set[str] = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            names = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")[:len(package.split(".")) - (node.level - 1)]
                base = ".".join(anchor + ([node.module] if node.module else []))
            # `from X import name`: name is a module of X, or a name X defines.
            names = [f"{base}.{alias.name}" if f"{base}.{alias.name}" in modules else base for alias in node.names]
        else:
            continue
        for name in names:
            while name and name not in modules:  # pdcnn.x.y -> pdcnn.x -> pdcnn
                name = name.rpartition(".")[0]
            if name and name != this:
                found.add(name)
    return found


def import_graph() -> Dict[str, Set[str]]:
    modules = package_modules()
    return {name: imported_modules(path.read_text(), name, set(modules), path.name == "__init__.py")
            if path.suffix == ".py" else set() for name, path in modules.items()}


def cycles(graph: Dict[str, Set[str]]) -> List[List[str]]:
    """One cycle (as a path that returns to its start) in each group of
    modules that reach one another."""
    found: List[List[str]] = []
    done: Set[str] = set()

    def walk(node: str, path: List[str], on_path: Dict[str, int]) -> None:
        on_path[node] = len(path)
        path.append(node)
        for nxt in sorted(graph[node]):
            if nxt in on_path:
                cycle = path[on_path[nxt]:] + [nxt]
                if not any(set(cycle) <= set(c) for c in found):
                    found.append(cycle)
            elif nxt not in done:
                walk(nxt, path, on_path)
        path.pop()
        del on_path[node]
        done.add(node)

    for start in sorted(graph):
        if start not in done:
            walk(start, [], {})
    return found


def test_the_import_reader_sees_every_form_of_import() -> None:
    """Module level, inside functions, under TYPE_CHECKING; absolute and
    relative; a module or a name from one; an extension module."""
    source = """
import numpy
import p.a
from p import b
from .c import name
from . import _ext
from typing import TYPE_CHECKING
if TYPE_CHECKING:
    from .d import Type
def f():
    from . import e
    from .sub.g import x
"""
    modules = {"p", "p.a", "p.b", "p.c", "p.d", "p.e", "p.sub", "p.sub.g", "p._ext", "p.unused", "p.m"}
    assert imported_modules(source, "p.m", modules) == {"p.a", "p.b", "p.c", "p.d", "p.e", "p.sub.g", "p._ext"}
    assert imported_modules("from .. import a", "p.sub", modules, is_package=True) == {"p.a"}


def test_no_module_imports_itself_through_others() -> None:
    found = cycles(import_graph())
    assert not found, "import cycles:\n" + "\n".join(" -> ".join(c) for c in found)


def torch_users() -> List[str]:
    """The package's modules that import torch themselves."""
    users = []
    for name, path in package_modules().items():
        if path.suffix != ".py":
            continue
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            names = ([a.name for a in node.names] if isinstance(node, ast.Import) else
                     [node.module or ""] if isinstance(node, ast.ImportFrom) and not node.level else [])
            if any(n == "torch" or n.startswith("torch.") for n in names):
                users.append(name)
                break
    return users


def test_torch_is_imported_in_one_place() -> None:
    assert torch_users() == ["pdcnn.training.torch_setup"]


# Imports module argv[1] and prints, if it brought torch in, the
# instruction-set caps in the environment at the moment torch was imported.
TORCH_PROBE = """
import importlib, os, sys
class Watch:
    seen = None
    def find_spec(self, name, path=None, target=None):
        if name == "torch" and Watch.seen is None:
            Watch.seen = sorted((k, v) for k, v in os.environ.items() if k.endswith(("_CPU_ISA", "_CPU_CAPABILITY")))
        return None
sys.meta_path.insert(0, Watch())
importlib.import_module(sys.argv[1])
print(Watch.seen)
"""


def old_paths() -> Dict[str, str]:
    """Each top-level path the package keeps (pdcnn.monitor, ...) -> the
    module it is (pdcnn.station.monitor, ...)."""
    from pdcnn._old_paths import OLD_PATHS
    return {f"pdcnn.{old}": f"pdcnn.{new}" for old, new in OLD_PATHS.items()}


def test_every_top_level_module_file_is_an_old_path_or_a_package_module() -> None:
    """The package's top level holds the sub-packages, its own modules
    (cli, _old_paths, the extension) and one file per old path, each of
    which names the module it is."""
    top = {module_name(p) for p in PACKAGE.glob("*.py")} - {"pdcnn"}
    assert top - set(old_paths()) == {"pdcnn.cli", "pdcnn._old_paths"}
    assert set(old_paths()) <= top
    graph = import_graph()
    for old, new in old_paths().items():
        assert graph[old] == {"pdcnn._old_paths", new}, old


@pytest.mark.parametrize("old, new", sorted(old_paths().items()))
def test_an_old_path_is_the_same_module_as_its_new_one(old: str, new: str) -> None:
    """import pdcnn.monitor gives the module object pdcnn.station.monitor:
    one set of names (private ones too), one place to monkeypatch."""
    import importlib
    try:
        module = importlib.import_module(new)
    except ModuleNotFoundError as e:  # an optional library (distributed, flask, ...)
        pytest.skip(str(e))
    assert importlib.import_module(old) is module
    parent, _, leaf = old.rpartition(".")
    assert getattr(sys.modules[parent], leaf) is module
    assert sys.modules[old] is module


TOOLS = ["train", "evaluate", "plot", "ood", "signals", "monitor", "review"]


@pytest.mark.parametrize("tool", TOOLS)
def test_an_old_path_runs_as_a_program(tool: str) -> None:
    """python3 -m pdcnn.<tool> runs the tool's main, as python3 -m
    pdcnn.<package>.<tool> does: the same --help, exit status 0, and
    neither run finds its module imported before it runs (runpy's warning)."""
    env = dict(os.environ, PYTHONPATH=str(PACKAGE.parent))
    new = old_paths()[f"pdcnn.{tool}"]
    runs = [subprocess.run([sys.executable, "-m", name, "--help"], env=env, capture_output=True, text=True,
                           timeout=600) for name in (f"pdcnn.{tool}", new)]
    if runs[1].returncode != 0 and "ModuleNotFoundError" in runs[1].stderr:
        pytest.skip(runs[1].stderr.strip().splitlines()[-1])
    assert runs[0].returncode == 0, runs[0].stderr
    assert runs[0].stdout == runs[1].stdout and runs[0].stdout.startswith("usage:")
    assert not [r.stderr for r in runs if "found in sys.modules" in r.stderr]


@pytest.mark.parametrize("first", sorted(n for n, p in package_modules().items()
                                         if p.suffix == ".py" and n not in old_paths()))
def test_torch_is_set_up_whichever_module_brings_it_in(first: str) -> None:
    """The instruction-set caps that make training the same on every x86-64
    processor are in the environment before torch is loaded, whichever
    module of the package is imported first (not only pdcnn.train). The
    old paths are left out: each imports just its module."""
    pytest.importorskip("torch")
    env = {k: v for k, v in os.environ.items() if not k.endswith(("_CPU_ISA", "_CPU_CAPABILITY"))}
    env["PYTHONPATH"] = str(PACKAGE.parent)
    result = subprocess.run([sys.executable, "-c", TORCH_PROBE, first], env=env, capture_output=True, text=True,
                            timeout=600)
    if result.returncode != 0 and "ModuleNotFoundError" in result.stderr:
        pytest.skip(result.stderr.strip().splitlines()[-1])  # an optional library (distributed, flask, ...)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() in ("None", "[('ATEN_CPU_CAPABILITY', 'avx2'), ('DNNL_MAX_CPU_ISA', 'AVX2'), "
                                               "('ONEDNN_MAX_CPU_ISA', 'AVX2')]"), result.stdout


def test_the_geometry_without_the_extension_is_the_extensions() -> None:
    """pdcnn.geometry's own numbers (for a package without its extension)
    are the core's, and the package's modules read the core's."""
    from pdcnn import classifier, geometry, imaging, network, ood
    if classifier._core is None:
        assert not os.environ.get("PDCNN_REQUIRE_EXTENSION"), "pdcnn._core is not built"
        pytest.skip("pdcnn._core is not built")
    core = {name: getattr(classifier._core, name) for name in geometry.WITHOUT_EXTENSION}
    assert geometry.WITHOUT_EXTENSION == core
    assert (imaging.SIGNAL_LENGTH, imaging.IMAGE_SIDE, network.CLASS_COUNT, ood.CLASSES) == \
        (core["SIGNAL_LENGTH"], core["IMAGE_SIDE"], core["CLASS_COUNT"], core["CLASS_COUNT"])
