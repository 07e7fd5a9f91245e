"""Text files of values: the writer's bytes, and the reader against the
program's own loader (through pdcnn-batch) on awkward files."""

import os
import subprocess

import numpy as np
import pytest

import pdcnn
from conftest import same_bits
from pdcnn import files


def old_write_values(path, values):
    """The writer as it was (numpy's float32 str, joined): the bytes to keep."""
    v = np.ascontiguousarray(np.asarray(values, np.float32).ravel())
    with open(path, "w") as f:
        if len(v):
            f.write("\n".join(v.astype(str)))
            f.write("\n")


def many_floats():
    rng = np.random.default_rng(7)
    bits = rng.integers(0, 2 ** 32, 300000, dtype=np.uint64).astype(np.uint32)  # any bit pattern
    f32 = np.finfo(np.float32)
    edges = [0.0, -0.0, np.inf, -np.inf, np.nan, -np.nan, f32.max, -f32.max, f32.tiny, -f32.tiny,
             f32.smallest_subnormal, -f32.smallest_subnormal, 1e-4, 9.999999e-5, 1.0000001e-4, 1e16, 9.999999e15,
             1e15, 16777216.0, 16777217.0, 0.1, 1 / 3, 123456.79, -0.000100000005]
    decades = 10.0 ** np.arange(-45, 39)  # each side of the switch to exponents
    return np.concatenate((bits.view(np.float32), np.array(edges, np.float32), decades.astype(np.float32),
                           np.nextafter(decades.astype(np.float32), np.float32(0)),
                           (rng.standard_normal(100000) * 1000).astype(np.float32)))


@pytest.mark.parametrize("use_core", [pytest.param(True, marks=pytest.mark.skipif(
    files._core() is None and not os.environ.get("PDCNN_REQUIRE_EXTENSION"), reason="pdcnn._core is not built")),
    False])
def test_write_values_keeps_the_bytes_and_makes_the_folder(tmp_path, use_core, monkeypatch):
    if not use_core:
        monkeypatch.setattr(files, "_core", lambda: None)
    values = many_floats()
    old_write_values(tmp_path / "old.txt", values)
    pdcnn.write_values(tmp_path / "new" / "er" / "values.txt", values)
    assert (tmp_path / "new" / "er" / "values.txt").read_bytes() == (tmp_path / "old.txt").read_bytes()
    pdcnn.write_values(tmp_path / "empty.txt", [])
    assert (tmp_path / "empty.txt").read_bytes() == b""
    back = pdcnn.read_values(tmp_path / "old.txt")
    finite = ~np.isnan(values)
    assert same_bits(back[finite], values[finite]) and np.isnan(back[~finite]).all()


# Each a file the program reads; the reader must get the same values, skips
# and splits. DOUBLE_ROUNDING reads to 1 + 2^-23 (it lies just above the
# halfway point between 1 and 1 + 2^-23), but to 1 through a double, which
# rounds it onto the halfway point and then to even.
DOUBLE_ROUNDING = b"1.00000005960464477539062500000001"
AWKWARD = [
    ("plain decimals, double rounding", b"1.5\n-2e3\n" + DOUBLE_ROUNDING + b"\n.5\n5.\n1e-50\n1e50\n"),
    ("CR LF endings", b"1.5\r\n" + DOUBLE_ROUNDING + b"\r\n-7\r\n"),
    ("strtof forms", b"  +2.5\n\t-3\n0x1.8p3\n-0X1P-2\n1e5 # volts\n3.25\r\n4garbage\n1e\n-.5e-3\n0x\n"),
    ("blank lines and words", b"1\n\n2\nword\n   \n3\n\n4\n5\n"),
    ("infinities", b"1\ninf\n-Infinity\n2\n"),
    ("NaN forms", b"1\nnan\n-nan(0x12)\nNAN\n"),
    ("NUL bytes", b"1\n" * 4000 + b"7\x00 8\n9\n\x003\n"),  # past the first 8000 bytes: binary all the same
    ("long lines", b"1\n" + b"2" * 109 + b"\n" + b"3" * 110 + b"\n" + b"4" * 150 + b"\n" + b"1 2 3\n"),
    ("no final newline", b"1\n2\n3"),
]


@pytest.fixture(scope="module")
def zero_model(tmp_path_factory):
    """A model for the batch to load; its values play no part in the gate."""
    folder = tmp_path_factory.mktemp("zero")
    for name, shape in pdcnn.PARAMETERS:
        pdcnn.write_values(folder / (name + ".txt"), np.zeros(shape, np.float32))
    return str(folder)


@pytest.mark.parametrize("name, text", AWKWARD, ids=[n for n, _ in AWKWARD])
def test_reader_reads_as_the_program(tmp_path, batch_exe, zero_model, name, text):
    path = tmp_path / "rec.txt"
    path.write_bytes(text)
    out = subprocess.run([batch_exe, "--model", zero_model, str(path)], capture_output=True)
    if name == "NUL bytes":  # binary data to the batch, and to read_recording: no row to compare
        assert out.returncode == 1 and b"binary data" in out.stderr, out.stderr
        with pytest.raises(pdcnn.RecordingError, match="binary data"):
            pdcnn.read_recording(path)
        return
    assert out.returncode == 0, out.stderr
    table = tmp_path / "t.csv"
    table.write_bytes(out.stdout)
    row = pdcnn.read_table(table)[0]
    values, counts = files.read_text(path)
    assert (len(values), counts.bad_lines, counts.long_lines) == (row["samples"], row["bad_lines"], row["long_lines"])
    gate = pdcnn.image(values)
    for key in ("max", "mean", "std"):
        ours, theirs = getattr(gate, key), np.float32(row[key])
        assert same_bits(ours, theirs) or (np.isnan(ours) and np.isnan(theirs)), key


needs_core = pytest.mark.skipif(files._core() is None and not os.environ.get("PDCNN_REQUIRE_EXTENSION"),
                                reason="pdcnn._core is not built")


@needs_core
@pytest.mark.parametrize("capacity", [None, 2])
@pytest.mark.parametrize("name, text", AWKWARD + [("a long line at the capacity", b"1\n" + b"9" * 150 + b"\n2\n")],
                         ids=[n for n, _ in AWKWARD] + ["a long line at the capacity"])
def test_the_programs_loader_and_numpy_read_alike(tmp_path, name, text, capacity):
    path = tmp_path / "rec.txt"
    path.write_bytes(text)
    by_core, core_counts = files.read_text(path, capacity, use_core=True)
    by_numpy, numpy_counts = files.read_text(path, capacity, use_core=False)
    assert same_bits(by_core, by_numpy) and core_counts == numpy_counts


@pytest.mark.parametrize("use_core", [pytest.param(True, marks=needs_core), False])
def test_load_reads_every_form_the_program_reads(tmp_path, use_core, monkeypatch):
    arrays = {name: np.zeros(shape, np.float32) for name, shape in pdcnn.PARAMETERS}
    for name, a in arrays.items():
        pdcnn.write_values(tmp_path / (name + ".txt"), a)
    (tmp_path / "fc2_bias.txt").write_bytes(b"0x1.8p1\n\n1.5 # volts\r\n  -2\nword\n" + b"7" * 120 + b"\n")
    if not use_core:
        monkeypatch.setattr(files, "_core", lambda: None)
    with pytest.warns(UserWarning, match="2 line.s. without a number skipped; 1 line.s. of 110 characters"):
        model = pdcnn.load(tmp_path)
    # A line of 120 characters is two entries: 110 sevens (beyond float32: inf), then 10.
    assert model.fc2.bias.tolist() == [3.0, 1.5, -2.0, float("inf")]


@pytest.mark.parametrize("use_core", [pytest.param(True, marks=needs_core), False])
def test_load_names_a_missing_or_short_file(tmp_path, use_core, monkeypatch):
    for name, shape in pdcnn.PARAMETERS:
        pdcnn.write_values(tmp_path / (name + ".txt"), np.zeros(shape, np.float32))
    if not use_core:
        monkeypatch.setattr(files, "_core", lambda: None)
    (tmp_path / "fc2_bias.txt").write_bytes(b"1\n2\n")
    with pytest.raises(ValueError, match=r"fc2_bias.txt holds 2 values, 4 expected"):
        pdcnn.load(tmp_path)
    (tmp_path / "fc2_bias.txt").unlink()
    with pytest.raises(FileNotFoundError, match=r"fc2_bias.txt"):
        pdcnn.load(tmp_path)


def test_the_programs_loader_asked_for_without_the_extension_says_so(tmp_path, monkeypatch):
    (tmp_path / "values.txt").write_bytes(b"1\n2\n")
    monkeypatch.setattr(files, "_core", lambda: None)
    with pytest.raises(ImportError, match="pdcnn._core is not built"):
        files.read_text(tmp_path / "values.txt", use_core=True)
