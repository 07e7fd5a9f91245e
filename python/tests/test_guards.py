"""Guards of the Python API and of pdcnn-batch against hostile or unusual
input: what numpy takes is taken, nothing harms a file or the hosting
process, and the batch never writes over its own inputs (docs/guards.md)."""

import csv
import io
import os
import pickle
import re
import stat
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

import pdcnn
from conftest import PYTHON, ROOT, random_state_dict, same_bits

if not pdcnn.classifier.available():
    if os.environ.get("PDCNN_REQUIRE_EXTENSION"):
        pytest.fail(pdcnn.classifier.NO_EXTENSION_HINT, pytrace=False)
    pytest.skip(pdcnn.classifier.NO_EXTENSION_HINT, allow_module_level=True)

N = pdcnn.SIGNAL_LENGTH
CEILING = 600  # seconds: a subprocess that takes longer has hung


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    folder = tmp_path_factory.mktemp("model")
    pdcnn.export(random_state_dict(3), str(folder))
    return str(folder)


@pytest.fixture(scope="module")
def clf(model):
    return pdcnn.Classifier(model, threads=2)


@pytest.fixture(scope="module")
def signal():
    return pdcnn.signals.recording("surface", seed=5)


def python(code, *args, env=None, memory=None):
    """Runs code in a fresh interpreter with the package on the path (and
    at most `memory` bytes of address space)."""
    e = dict(os.environ, PYTHONPATH=PYTHON, **(env or {}))
    limit = None
    if memory:
        import resource
        limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (memory, memory))  # noqa: E731
    return subprocess.run([sys.executable, "-c", code, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=CEILING, env=e, preexec_fn=limit)


# ---------------------------------------------------------------------------
# Arrays: any dtype equal to float32 or float64, either byte order flag, by
# every entry point; one refusal for the rest.

def _equal_dtypes(x):
    return {
        "pickled": pickle.loads(pickle.dumps(x)),
        "copy": x.copy(),
        "np.array": np.array(x, dtype=np.float32),
        "dtype('<f4')": x.astype(np.dtype("<f4")),
        "dtype('=f4')": x.astype(np.dtype("=f4")),
        "big-endian f4": x.astype(">f4"),
        "float64": x.astype(np.float64),
        "pickled float64": pickle.loads(pickle.dumps(x.astype(np.float64))),
        "big-endian f8": x.astype(">f8"),
    }


ENTRIES = {
    "classify": lambda c, a: c.classify(a),
    "classify_many": lambda c, a: c.classify_many([a]).iloc[0],
    "predict": lambda c, a: pdcnn.predict(c, a),
}


def _scores(entry, result):
    if entry == "classify_many":
        return np.array([result["score%d" % i] for i in range(4)], np.float32)
    return np.asarray(result.scores, np.float32)


@pytest.mark.parametrize("entry", sorted(ENTRIES))
def test_arrays_of_an_equal_dtype_classify_as_the_native_one(clf, signal, entry):
    want = _scores("classify", clf.classify(signal))
    for name, a in _equal_dtypes(signal).items():
        assert same_bits(_scores(entry, ENTRIES[entry](clf, a)), want), name


@pytest.mark.parametrize("entry", sorted(ENTRIES))
@pytest.mark.parametrize("dtype", ["int16", "complex64", "bool", "object", "U3"])
def test_arrays_that_are_not_floats_are_refused_alike(clf, entry, dtype):
    a = np.zeros(1000, dtype)
    with pytest.raises(ValueError, match="has dtype %s; a recording holds floats" % np.dtype(dtype)):
        ENTRIES[entry](clf, a)


@pytest.mark.parametrize("entry", sorted(ENTRIES))
def test_an_empty_array_is_refused_as_the_batch_refuses_an_empty_npy(clf, entry):
    with pytest.raises(ValueError, match="the array is empty"):
        ENTRIES[entry](clf, np.zeros(0, np.float32))


@pytest.mark.parametrize("threads", [-1, 2.5, "2", True])
def test_threads_must_be_a_positive_whole_number(model, threads):
    with pytest.raises((ValueError, TypeError), match="threads"):
        pdcnn.Classifier(model, threads=threads)


def test_a_model_folder_that_is_a_file_says_so(tmp_path):
    f = tmp_path / "model"
    f.write_text("not a folder")
    with pytest.raises(ValueError, match="is not a folder"):
        pdcnn.Classifier(str(f))


# ---------------------------------------------------------------------------
# Threads refused by the system: the work degrades to fewer threads; the
# process lives.

REFUSED = """
import sys, numpy as np, pdcnn
clf = pdcnn.Classifier(sys.argv[1], threads=8)
signals = [pdcnn.signals.recording(k, seed=s)[:200_000].copy() for s, k in enumerate(["surface", "noise"] * 9)]
print(clf.classify_many(signals).to_csv(index=False))
print(pdcnn.Classifier(sys.argv[1], threads=8).classify_files(sys.argv[2:]).drop(columns="path").to_csv(index=False))
"""


def _refuse_threads_library():
    path = os.environ.get("PDCNN_REFUSE_THREADS_LIB") or os.path.join(ROOT, "build", "tests",
                                                                      "librefuse_threads.so")
    if not os.path.exists(path):
        if os.environ.get("PDCNN_REQUIRE_PROGRAMS"):
            pytest.fail("refuse_threads library not found (%s)" % path)
        pytest.skip("refuse_threads library not built (%s)" % path)
    return path


@pytest.mark.parametrize("allowed", [0, 1, 2, 3])
def test_refused_threads_degrade_to_the_same_rows(model, tmp_path, allowed):
    paths = []
    for i in range(5):
        paths.append(str(tmp_path / ("r%d.npy" % i)))
        np.save(paths[-1], pdcnn.signals.recording("corona", seed=i)[:300_000])
    free = python(REFUSED, model, *paths)
    assert free.returncode == 0, free.stderr.decode()[-2000:]
    # OpenBLAS (libblas.so.3 on a fresh Debian 12 machine: python3-torch
    # brings it) starts its threads when numpy loads and ends the process if
    # it gets none; one BLAS thread starts none, and the threads refused are
    # pdcnn's.
    refused = python(REFUSED, model, *paths, env={"LD_PRELOAD": _refuse_threads_library(),
                                                  "PDCNN_TEST_THREADS": str(allowed), "OPENBLAS_NUM_THREADS": "1"})
    assert refused.returncode == 0, refused.stderr.decode()[-2000:]
    assert refused.stdout == free.stdout


# ---------------------------------------------------------------------------
# Hostile input files, refused alike by every reader without blocking or
# reading without end.

def _hostile(kind, folder):
    path = os.path.join(folder, "in." + kind.split(".")[-1])
    if kind.startswith("fifo"):
        os.mkfifo(path)
    elif kind.startswith("zero"):
        os.symlink("/dev/zero", path)
    elif kind.startswith("folder"):
        os.mkdir(path)
    return path


HOSTILE = ["fifo.txt", "fifo.npy", "fifo.csv", "zero.txt", "zero.npy", "zero.bin", "folder.txt"]
READERS = {
    "read_recording": """
import sys, pdcnn
try:
    pdcnn.read_recording(sys.argv[1], **({"dtype": "<i2"} if sys.argv[1].endswith(".bin") else {}))
except (pdcnn.RecordingError, OSError) as e:
    print("refused:", e)
""",
    "classify_files": """
import sys, pdcnn
print("refused:", pdcnn.Classifier(sys.argv[2]).classify_files([sys.argv[1]])["error"][0])
""",
}


@pytest.mark.parametrize("reader", sorted(READERS))
@pytest.mark.parametrize("kind", HOSTILE)
def test_hostile_files_are_refused_without_blocking(model, tmp_path, reader, kind):
    if reader == "classify_files" and not kind.endswith((".txt", ".npy")):
        pytest.skip("classify_files reads .txt and .npy")
    path = _hostile(kind, str(tmp_path))
    r = python(READERS[reader], path, model, memory=4 << 30)
    out = r.stdout.decode()
    assert r.returncode == 0 and out.startswith("refused:"), (out, r.stderr.decode()[-1000:])
    said = "is a folder" if kind.startswith("folder") else "not a regular file"
    assert said in out


def test_the_input_check_is_the_cores(tmp_path):
    fifo = _hostile("fifo.txt", str(tmp_path))
    with pytest.raises(OSError, match="not a regular file"):
        pdcnn.recordings.open_input(fifo)
    with pytest.raises(ValueError, match="NUL"):
        pdcnn.recordings.open_input("a\0b.txt")
    good = tmp_path / "ok.txt"
    good.write_text("1\n")
    with pdcnn.recordings.open_input(str(good)) as f:
        assert f.read() == b"1\n"


def test_a_path_with_a_nul_byte_is_refused_not_cut(clf, tmp_path):
    np.save(tmp_path / "a.npy", np.ones(10, np.float32))
    row = clf.classify_files([str(tmp_path / "a.npy") + "\0/other.npy"]).iloc[0]  # a C string names a.npy
    assert "NUL" in row["error"] and pd.isna(row["samples"])


# ---------------------------------------------------------------------------
# Pictures and tables never replace a file.

def test_classify_files_pictures_never_replace_a_file(clf, tmp_path, signal):
    rec = tmp_path / "rec.txt"
    np.savetxt(rec, signal[:50_000] * 0 + signal[:50_000])
    other = tmp_path / "earlier.png"
    other.write_bytes(b"an earlier picture")
    np.save(tmp_path / "fresh.npy", signal)
    before = rec.read_bytes()
    frame = clf.classify_files([str(rec), str(tmp_path / "fresh.npy"), str(tmp_path / "fresh.npy")],
                               pictures=[str(rec), str(other), str(tmp_path / "new.png")])
    assert rec.read_bytes() == before and other.read_bytes() == b"an earlier picture"
    assert "File exists" in frame["error"][0] and "File exists" in frame["error"][1]
    assert pd.isna(frame["error"][2]) and (tmp_path / "new.png").read_bytes()[:4] == b"\x89PNG"
    assert [p.name for p in tmp_path.iterdir() if ".partial" in p.name or p.name.startswith(".")] == []


def test_pictures_and_tables_take_names_of_255_bytes(clf, tmp_path, batch_exe, model, signal):
    np.save(tmp_path / "r.npy", signal)
    name = "p" * 251 + ".png"
    frame = clf.classify_files([str(tmp_path / "r.npy")], pictures=[str(tmp_path / name)])
    assert pd.isna(frame["error"][0]) and (tmp_path / name).exists()
    table = tmp_path / ("t" * 251 + ".csv")
    r = subprocess.run([batch_exe, "--model", model, "--output", str(table), str(tmp_path / "r.npy")],
                       stderr=subprocess.PIPE, timeout=CEILING)
    assert r.returncode == 0 and table.exists(), r.stderr.decode()


def _batch_inputs(tmp_path, model, signal):
    """A folder with a copy of the model, a recording, a list naming it,
    and an image folder with an earlier image."""
    m = tmp_path / "m"
    m.mkdir()
    for name in os.listdir(model):
        (m / name).write_bytes(open(os.path.join(model, name), "rb").read())
    np.save(tmp_path / "x.npy", signal[:200_000])
    (tmp_path / "list").write_text(str(tmp_path / "x.npy") + "\n")
    (tmp_path / "img").mkdir()
    (tmp_path / "img" / "old.png").write_bytes(b"an earlier image")
    return m


OUTPUT_ONTO = {
    "a model file": ("m/fc2_bias.txt", []),
    "another model file": ("m/conv1_bias.txt", []),
    "the --files-from list": ("list", []),
    "an image to be written": ("img/x.png", ["--images", "img"]),
    "an earlier image": ("img/old.png", ["--images", "img"]),
}


@pytest.mark.parametrize("case", sorted(OUTPUT_ONTO))
def test_the_batch_never_writes_its_table_over_an_input(batch_exe, model, tmp_path, signal, case):
    _batch_inputs(tmp_path, model, signal)
    output, extra = OUTPUT_ONTO[case]
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    r = subprocess.run([batch_exe, "--model", "m", "--files-from", "list", "--output", output] + extra,
                       cwd=tmp_path, stderr=subprocess.PIPE, timeout=CEILING)
    after = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    assert r.returncode == 2, (r.returncode, r.stderr.decode())
    assert "cannot write the table" in r.stderr.decode()
    assert after == before


def test_an_image_pair_is_written_whole_or_not_at_all(batch_exe, model, tmp_path, signal):
    """A full disk, as a file size limit: the .png fits, the .npy (40 kB) does not."""
    import resource
    import signal as signals
    np.save(tmp_path / "x.npy", signal[:300_000])

    def limit():
        signals.signal(signals.SIGXFSZ, signals.SIG_IGN)  # a write past the limit fails with EFBIG
        resource.setrlimit(resource.RLIMIT_FSIZE, (30_000, 30_000))
    r = subprocess.run([batch_exe, "--model", model, "--images", "img", "x.npy"], cwd=tmp_path,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=CEILING, preexec_fn=limit)
    assert r.returncode == 1, r.stderr.decode()
    assert "image not written: img/x.npy: File too large" in r.stderr.decode()
    assert os.listdir(tmp_path / "img") == []


@pytest.mark.parametrize("images", ["a file", "under a file"])
def test_a_bad_images_folder_is_refused_before_the_first_recording(batch_exe, model, tmp_path, signal, images):
    np.save(tmp_path / "x.npy", signal[:200_000])
    (tmp_path / "f").write_text("a file")
    folder = {"a file": "f", "under a file": "f/img"}[images]
    r = subprocess.run([batch_exe, "--model", model, "--images", folder, "--output", "t.csv", "x.npy"],
                       cwd=tmp_path, stderr=subprocess.PIPE, timeout=CEILING)
    assert r.returncode == 2, r.stderr.decode()
    assert "images" in r.stderr.decode() and not (tmp_path / "t.csv").exists()


def test_crlf_files_from_lists_name_the_files(batch_exe, model, tmp_path, signal):
    np.save(tmp_path / "x.npy", signal[:200_000])
    (tmp_path / "list").write_bytes(b"x.npy\r\nx.npy\r\n")
    r = subprocess.run([batch_exe, "--model", model, "--files-from", "list"], cwd=tmp_path,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=CEILING)
    assert r.returncode == 0, r.stderr.decode()
    rows = list(csv.DictReader(io.StringIO(r.stdout.decode())))
    assert [row["path"] for row in rows] == ["x.npy", "x.npy"]


def test_control_bytes_of_names_never_reach_the_terminal_raw(batch_exe, model, tmp_path):
    name = b"evil\x1b[2J\x07.txt"
    open(os.path.join(os.fsencode(tmp_path), name), "wb").write(b"nothing here\n")
    r = subprocess.run([batch_exe, "--model", model, os.path.join(os.fsencode(tmp_path), name)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=CEILING)
    assert r.returncode == 1
    assert b"\x1b" not in r.stderr and b"\x07" not in r.stderr and b"evil\\x1b[2J\\x07.txt" in r.stderr


# ---------------------------------------------------------------------------
# Tables: a path that is not UTF-8 leaves the CSV readable; rows split on
# real line ends only.

def test_a_path_that_is_not_utf8_leaves_the_csv_readable(batch_exe, model, tmp_path, signal):
    folder = os.fsencode(tmp_path)
    plain, odd = os.path.join(folder, b"plain.npy"), os.path.join(folder, b"caf\xe9 \\ \xff.npy")
    for p in (plain, odd):
        np.save(os.fsdecode(p), signal[:200_000])
    table = tmp_path / "results.csv"
    r = subprocess.run([batch_exe, "--model", model, "--output", str(table), plain, odd],
                       stderr=subprocess.PIPE, timeout=CEILING)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    frame = pd.read_csv(table)
    rows = pdcnn.read_table(table)
    assert list(frame["path"])[0] == plain.decode() == rows[0]["path"]
    assert rows[1]["path"] == os.path.join(str(tmp_path), "caf\\xe9 \\\\ \\xff.npy") == frame["path"][1]
    jsonl = subprocess.run([batch_exe, "--model", model, "--format", "jsonl", odd], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=CEILING)
    assert jsonl.stdout.count(b'"path_bytes": "' + rows[1]["path"].replace("\\", "\\\\").encode()) == 1


def test_read_table_splits_rows_on_line_ends_only(batch_exe, model, tmp_path, signal):
    names = ["a\u2028b.npy", "c\x0cd.npy", "e\x85f.npy"]
    for n in names:
        np.save(tmp_path / n, signal[:200_000])
    r = subprocess.run([batch_exe, "--model", model, "--output", "t.csv"] + names, cwd=tmp_path,
                       stderr=subprocess.PIPE, timeout=CEILING)
    assert r.returncode == 0, r.stderr.decode()
    assert [row["path"] for row in pdcnn.read_table(tmp_path / "t.csv")] == names
    r = subprocess.run([batch_exe, "--model", model, "--format", "jsonl", "--output", "t.jsonl"] + names,
                       cwd=tmp_path, stderr=subprocess.PIPE, timeout=CEILING)
    assert [row["path"] for row in pdcnn.read_table(tmp_path / "t.jsonl")] == names


def test_read_table_reads_a_table_written_with_raw_bytes(tmp_path):
    from pdcnn.results import COLUMNS
    t = tmp_path / "old.csv"
    t.write_bytes(",".join(COLUMNS).encode() + b"\ncaf\xe9.npy" + b"," * (len(COLUMNS) - 1) + b"\n")
    assert os.fsencode(pdcnn.read_table(t)[0]["path"]) == b"caf\xe9.npy"


# ---------------------------------------------------------------------------
# NaN or infinite parameters are refused by tensor name.

def _with_bad(model_dir, name, value, out):
    os.makedirs(out)
    for f in os.listdir(model_dir):
        data = open(os.path.join(model_dir, f), "rb").read()
        if f == name + ".txt":
            lines = data.split(b"\n")
            lines[1] = value
            data = b"\n".join(lines)
        open(os.path.join(out, f), "wb").write(data)
    return out


@pytest.mark.parametrize("name,value", [("fc2_bias", b"nan"), ("conv1_weight", b"inf"), ("fc1_weight", b"-inf")])
def test_nonfinite_parameters_are_refused_by_name(model, batch_exe, tmp_path, name, value, signal):
    bad = _with_bad(model, name, value, str(tmp_path / "bad"))
    want = "%s holds a NaN or infinite value (value 2 of" % name
    with pytest.raises(ValueError, match=re.escape(want)):
        pdcnn.Classifier(bad)
    arrays = pdcnn.Classifier(model).arrays()
    arrays[name].flat[1] = float(value)
    with pytest.raises(ValueError, match="%s holds a NaN or infinite value" % name):
        pdcnn.Classifier(arrays)
    with pytest.raises(ValueError, match="%s holds a NaN or infinite value" % name):
        pdcnn.export({pdcnn.model.state_key(n): a for n, a in arrays.items()}, str(tmp_path / "exported"),
                     probe=False)
    assert not os.path.exists(tmp_path / "exported")
    np.save(tmp_path / "x.npy", signal[:1000])
    r = subprocess.run([batch_exe, "--model", bad, str(tmp_path / "x.npy")], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=CEILING)
    assert r.returncode == 2 and want in r.stderr.decode(), r.stderr.decode()


def test_a_nan_std_of_finite_values_has_a_note_in_every_table(clf, batch_exe, model, tmp_path):
    x = pdcnn.signals.recording(1, seed=1, offset=500)  # float32 sums of squares cancel out: std NaN
    np.save(tmp_path / "x.npy", x)
    r = subprocess.run([batch_exe, "--model", model, "x.npy"], cwd=tmp_path, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=CEILING)
    rows = [next(csv.DictReader(io.StringIO(r.stdout.decode())))]
    rows += [clf.classify_files([str(tmp_path / "x.npy")]).iloc[0], clf.classify_many([x]).iloc[0]]
    for row in rows:
        assert str(row["std"]) == "nan" and int(row["nonfinite_samples"]) == 0
        assert row["note"].startswith("the gate's standard deviation is NaN though every value is finite"), row
    assert "standard deviation is NaN" in r.stderr.decode()


# ---------------------------------------------------------------------------
# Recording readers: the smaller guards.

def test_raw_offset_must_be_a_whole_number(tmp_path):
    p = tmp_path / "a.bin"
    np.arange(8, dtype="<i2").tofile(p)
    for offset in (1.5, 2.0, True):
        with pytest.raises(pdcnn.RecordingError, match="offset %r is not a whole number of bytes" % offset):
            pdcnn.read_recording(str(p), dtype="<i2", offset=offset)
    assert list(pdcnn.read_recording(str(p), dtype="<i2", offset=np.int64(2))) == list(range(1, 8))


def test_a_sparse_mat_vector_is_read(tmp_path):
    import scipy.io
    import scipy.sparse
    v = np.zeros(100)
    v[[3, 50]] = [1.5, -2.0]
    scipy.io.savemat(tmp_path / "s.mat", {"pd": scipy.sparse.csc_matrix(v.reshape(1, -1))})
    assert np.array_equal(pdcnn.read_recording(str(tmp_path / "s.mat")), v.astype(np.float32))


def test_a_csv_row_without_its_channel_value_is_skipped_not_the_time_column(tmp_path):
    p = tmp_path / "scope.csv"
    p.write_text("Time,CH1\n0.000,\n" + "".join("%.3f,%d\n" % (i / 1000, i % 7) for i in range(1, 200)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        values, layout = pdcnn.recordings.read_csv(str(p))
    assert layout.channel == "CH1" and layout.skipped_rows == 1
    assert list(values[:8]) == [1, 2, 3, 4, 5, 6, 0, 1]


def test_a_decimal_comma_csv_gets_a_hint(tmp_path):
    p = tmp_path / "scope.csv"
    p.write_text("Time;CH1\n" + "".join("0,%03d;%d,5\n" % (i, i % 7) for i in range(200)))
    with pytest.raises(pdcnn.RecordingError, match="decimal comma"):
        pdcnn.read_recording(str(p))
