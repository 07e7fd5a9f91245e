"""The content hash made in the classifier's read of each file is the
XXH3-128 of the file's bytes (as xxh128sum prints it), whichever way the
file is read; a whole file's hash of either kind comes from the core."""

import hashlib
import os
import subprocess

import numpy as np
import pytest

from pdcnn.imaging import SIGNAL_LENGTH

_core = pytest.importorskip("pdcnn._core")


def _npy(values, dtype):
    def write(path):
        np.save(path, np.asarray(values, dtype=dtype))
    return write


def _text(data):
    def write(path):
        with open(path, "wb") as f:
            f.write(data)
    return write


rng = np.random.default_rng(3)
LONG = rng.standard_normal(SIGNAL_LENGTH + 1000).astype(np.float32)

# name -> how the file is written: the reader's every path (the mapped
# float32 .npy, read and converted, shorter and longer than the record,
# text through the block loader, refused for NULs, broken, empty).
FILES = {
    "mapped_longer.npy": _npy(LONG, "<f4"),                       # mapped, the values past the record read for the hash
    "mapped_exact.npy": _npy(LONG[:SIGNAL_LENGTH], "<f4"),
    "short.npy": _npy(LONG[:5000], "<f4"),                        # read into the buffer
    "float64.npy": _npy(LONG[:SIGNAL_LENGTH + 10], "<f8"),        # converted: its bytes are not the values
    "big_endian.npy": _npy(LONG[:3000], ">f4"),
    "text.txt": _text(("\n".join("%.6e" % v for v in LONG[:200000]) + "\n").encode()),
    "text_longer.txt": _text(("\n".join("%.3f" % v for v in LONG) + "\nnot a number\n").encode()),
    "nul_near_start.txt": _text(b"1.0\n\0\n2.0\n" * 10),
    "broken.npy": _text(b"not an array at all"),
    "promises_more.npy": lambda p: _text(_npy_bytes(LONG[:100])[:-40])(p),  # cut short
    "empty.txt": _text(b""),
}


def _npy_bytes(values):
    import io
    out = io.BytesIO()
    np.save(out, values)
    return out.getvalue()


@pytest.fixture(scope="module")
def network(tmp_path_factory):
    from pdcnn.network import PARAMETERS
    from pdcnn.files import write_values
    out = tmp_path_factory.mktemp("model")
    r = np.random.default_rng(1)
    for name, shape in PARAMETERS:
        write_values(out / (name + ".txt"), (r.standard_normal(shape) * 0.05).astype(np.float32))
    from pdcnn.classifier import Classifier
    return Classifier(str(out))._network


def xxh128sum(path):
    return subprocess.run(["xxh128sum", path], capture_output=True, text=True, check=True).stdout.split()[0]


def test_the_hash_from_the_read_is_the_files_xxh128sum(tmp_path, network):
    paths = []
    for name, write in FILES.items():
        write(str(tmp_path / name))
        paths.append(str(tmp_path / name))
    os.mkdir(tmp_path / "folder.npy")
    paths += [str(tmp_path / "folder.npy"), str(tmp_path / "missing.txt")]
    found = _core.classify_files(network, [os.fsencode(p) for p in paths], 2, hashes=True)
    rows, hashes = [r.columns() for r in found], [r.content_hash for r in found]
    for path, row, got in zip(paths, rows, hashes):
        want = xxh128sum(path) if os.path.isfile(path) else ""
        assert got == want, (os.path.basename(path), row["error"])
    assert _core.CONTENT_HASH_KIND == "xxh3-128"
    # The rows are classify_files' own.
    assert rows == [r.columns() for r in _core.classify_files(network, [os.fsencode(p) for p in paths], 2)]


@pytest.mark.parametrize("kind, tool", [("xxh3-128", xxh128sum),
                                        ("sha256", lambda p: hashlib.sha256(open(p, "rb").read()).hexdigest())])
def test_a_whole_files_hash_of_either_kind_and_what_is_refused(tmp_path, kind, tool):
    path = str(tmp_path / "text_longer.txt")
    FILES["text_longer.txt"](path)
    assert _core.file_content_hash(os.fsencode(path), kind) == tool(path)
    os.mkfifo(tmp_path / "fifo.npy")
    for name, message in [("fifo.npy", "not a regular file"), ("missing.npy", "No such file")]:
        with pytest.raises(OSError, match=message):  # a FIFO is never opened for reading: no wait
            _core.file_content_hash(os.fsencode(str(tmp_path / name)), kind)
    with pytest.raises(ValueError, match="md5"):
        _core.file_content_hash(os.fsencode(path), "md5")


def test_a_picture_in_a_folder_is_named_by_the_hash(tmp_path, network):
    x = np.zeros(SIGNAL_LENGTH, np.float32)
    x[::100000] = 3.0  # pulses: a discharge
    np.save(tmp_path / "a.npy", x)
    pictures = tmp_path / "pictures"
    pictures.mkdir()
    (row,) = _core.classify_files(network, [os.fsencode(tmp_path / "a.npy")], 1, [os.fsencode(str(pictures) + "/")],
                                  hashes=True)
    digest = row.content_hash
    assert row.discharge, "a discharge, drawn"
    assert os.listdir(pictures) == [digest[:32] + ".png"]
