"""The package's build backend (PEP 517, PEP 660), needing nothing but the
standard library: pip builds the package in any virtual environment, with
or without build isolation and without a network -- a venv of another
Python (pyenv's) has neither the `wheel` package that setuptools before
70.1 needs for bdist_wheel nor, offline, a way to get it.

The wheel holds the folder pdcnn/ as it is (the extension pdcnn._core
included when the CMake build has made it, which makes the wheel one for
this Python and platform), and the [project] table of pyproject.toml as
its metadata and console scripts.
"""
from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import sysconfig
import tarfile
import tomllib
import zipfile
from typing import Any, Dict, Iterator, List, Optional, Tuple

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # python/
PACKAGE = "pdcnn"
SOURCES = ["pyproject.toml", "README-python.md", "wheel_backend/pdcnn_wheel.py"]


def _project() -> Dict[str, Any]:
    with open(os.path.join(HERE, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]


def _package_files() -> Iterator[str]:
    """The package's files, relative to python/, in a stable order."""
    for folder, dirs, files in os.walk(os.path.join(HERE, PACKAGE)):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if not name.endswith((".pyc", ".pyo")):
                yield os.path.relpath(os.path.join(folder, name), HERE)


def _tag() -> Tuple[str, bool]:
    """The wheel's tag, and whether it is pure Python (no extension built)."""
    if not any(re.match(r"_core\..*\.so$", os.path.basename(f)) for f in _package_files()):
        return "py3-none-any", True
    version = "cp" + sysconfig.get_config_var("py_version_nodot")
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{version}-{version}-{platform}", False


def _metadata() -> str:
    p = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {p['name']}", f"Version: {p['version']}",
             f"Summary: {p['description']}", f"Requires-Python: {p['requires-python']}"]
    lines += [f"Requires-Dist: {d}" for d in p.get("dependencies", [])]
    for extra, deps in p.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {d}; extra == "{extra}"' for d in deps]
    lines.append("Description-Content-Type: text/markdown")
    with open(os.path.join(HERE, p["readme"]), encoding="utf-8") as f:
        return "\n".join(lines) + "\n\n" + f.read()


def _dist_info_files(tag: str, pure: bool) -> Dict[str, str]:
    scripts = _project().get("scripts", {})
    return {"METADATA": _metadata(),
            "WHEEL": f"Wheel-Version: 1.0\nGenerator: pdcnn_wheel\nRoot-Is-Purelib: {str(pure).lower()}\nTag: {tag}\n",
            "entry_points.txt": "[console_scripts]\n" + "".join(f"{k} = {v}\n" for k, v in scripts.items())}


def _dist_info_name() -> str:
    p = _project()
    return f"{p['name']}-{p['version']}.dist-info"


def _write_wheel(directory: str, tag: str, pure: bool, files: List[Tuple[str, bytes]]) -> str:
    """Writes files and the dist-info (with its RECORD) as a wheel; its name."""
    p = _project()
    name = f"{p['name']}-{p['version']}-{tag}.whl"
    info = _dist_info_name()
    files = files + [(f"{info}/{n}", text.encode()) for n, text in _dist_info_files(tag, pure).items()]
    record = []
    with zipfile.ZipFile(os.path.join(directory, name), "w", zipfile.ZIP_DEFLATED) as whl:
        for arcname, data in files:
            whl.writestr(arcname, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            record.append(f"{arcname},sha256={digest},{len(data)}\n")
        whl.writestr(f"{info}/RECORD", "".join(record) + f"{info}/RECORD,,\n")
    return name


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                metadata_directory: Optional[str] = None) -> str:
    tag, pure = _tag()
    files = []
    for rel in _package_files():
        with open(os.path.join(HERE, rel), "rb") as f:
            files.append((rel.replace(os.sep, "/"), f.read()))
    return _write_wheel(wheel_directory, tag, pure, files)


def build_editable(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                   metadata_directory: Optional[str] = None) -> str:
    """A wheel that puts this folder on sys.path (a .pth file): the
    checkout's package, its extension as the CMake build remakes it."""
    return _write_wheel(wheel_directory, "py3-none-any", True, [(f"{PACKAGE}.pth", (HERE + "\n").encode())])


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, Any]] = None) -> str:
    p = _project()
    base = f"{p['name']}-{p['version']}"
    with tarfile.open(os.path.join(sdist_directory, base + ".tar.gz"), "w:gz") as tar:
        for rel in SOURCES + [f for f in _package_files() if not f.endswith(".so")]:
            tar.add(os.path.join(HERE, rel), f"{base}/{rel}")
        pkg_info = _metadata().encode()
        entry = tarfile.TarInfo(f"{base}/PKG-INFO")
        entry.size = len(pkg_info)
        tar.addfile(entry, io.BytesIO(pkg_info))
    return base + ".tar.gz"
