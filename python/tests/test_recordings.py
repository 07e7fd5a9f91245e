"""pdcnn.read_recording on a small file of each format, made here."""

import struct
import warnings

import numpy as np
import pytest

import pdcnn
from conftest import same_bits
from pdcnn import RecordingError, RecordingNote

SIGNAL = np.random.default_rng(4).standard_normal(3000) * 100  # float64: rounded to float32 on reading


def read_quietly(*args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no note expected
        return pdcnn.read_recording(*args, **kwargs)


def test_text_follows_the_programs_rules(tmp_path):
    pdcnn.write_values(tmp_path / "a.txt", SIGNAL)
    assert same_bits(read_quietly(tmp_path / "a.txt"), SIGNAL.astype(np.float32))
    (tmp_path / "b.txt").write_bytes(b"0x1p3\n\n2 # volts\r\nword\n")
    with pytest.warns(RecordingNote, match="b.txt: 2 line.s. without a number skipped"):
        assert same_bits(pdcnn.read_recording(tmp_path / "b.txt"), [8, 2])


def test_npy(tmp_path):
    np.save(tmp_path / "a.npy", SIGNAL)
    np.save(tmp_path / "codes.npy", np.arange(-5, 5, dtype=np.int16))
    np.save(tmp_path / "two.npy", np.zeros((2, 5)))
    x = read_quietly(tmp_path / "a.npy")
    assert x.dtype == np.float32 and same_bits(x, SIGNAL.astype(np.float32))
    assert same_bits(read_quietly(tmp_path / "codes.npy"), np.arange(-5, 5))
    with pytest.raises(RecordingError, match=r"two.npy: the array has shape \(2, 5\); a recording is one-dim"):
        pdcnn.read_recording(tmp_path / "two.npy")


def test_hdf5(tmp_path):
    import h5py
    path = tmp_path / "run.h5"
    with h5py.File(path, "w") as f:
        f["scope/ch1"] = SIGNAL
        f["scope/ch2"] = -SIGNAL[:10]
        f["settings/gain"] = np.ones((2, 2))
    with h5py.File(tmp_path / "one.h5", "w") as f:
        f["trace"] = SIGNAL.astype(">f4")
        f["image"] = np.zeros((3, 3))
    want = SIGNAL.astype(np.float32)
    assert same_bits(read_quietly("%s:/scope/ch1" % path), want)
    assert same_bits(read_quietly(path, dataset="/scope/ch2"), -want[:10])
    assert same_bits(read_quietly(tmp_path / "one.h5"), want)  # the only 1-D dataset
    with pytest.raises(RecordingError, match=r"run.h5: several one-dimensional datasets \(/scope/ch1, /scope/ch2\)"):
        pdcnn.read_recording(path)
    with pytest.raises(RecordingError, match="run.h5: no dataset '/scope/ch9'.*/scope/ch1"):
        pdcnn.read_recording(path, dataset="/scope/ch9")
    with pytest.raises(RecordingError, match="dataset /settings/gain has shape"):
        pdcnn.read_recording(path, dataset="/settings/gain")


def write_mat73(path, variables):
    """A MATLAB v7.3 file: HDF5 behind a 512-byte MATLAB header; MATLAB
    stores an n x 1 vector as an HDF5 dataset of shape (1, n)."""
    import h5py
    with h5py.File(path, "w", userblock_size=512) as f:
        for name, value in variables.items():
            f[name] = np.atleast_2d(value)
            f[name].attrs["MATLAB_class"] = np.bytes_("double")
    header = b"MATLAB 7.3 MAT-file, Platform: GLNXA64, Created by: pdcnn's tests HDF5 schema 1.00 .".ljust(116)
    header += b"\0" * 8 + struct.pack("<H", 0x0200) + b"IM"
    with open(path, "r+b") as f:
        f.write(header)


def test_matlab_v5_and_v73(tmp_path):
    import scipy.io
    scipy.io.savemat(tmp_path / "v5.mat", {"pd": SIGNAL, "fs": 1e6, "other": np.zeros((3, 4))})
    scipy.io.savemat(tmp_path / "two.mat", {"a": SIGNAL, "b": SIGNAL[:5, None]})
    write_mat73(tmp_path / "v73.mat", {"pd": SIGNAL, "fs": np.float64(1e6)})
    want = SIGNAL.astype(np.float32)
    for name in ("v5.mat", "v73.mat"):
        assert same_bits(read_quietly(tmp_path / name), want), name  # the only vector
        assert same_bits(read_quietly(tmp_path / name, variable="pd"), want), name
        assert same_bits(read_quietly("%s:pd" % (tmp_path / name)), want), name
        with pytest.raises(RecordingError, match="%s: no variable 'x' .variables: fs, (other, )?pd" % name):
            pdcnn.read_recording(tmp_path / name, variable="x")
    assert same_bits(read_quietly(tmp_path / "two.mat", variable="b"), want[:5])  # a column vector
    with pytest.raises(RecordingError, match=r"two.mat: several one-dimensional variables \(a, b\): name one"):
        pdcnn.read_recording(tmp_path / "two.mat")


SCOPE_CSV = """Model,DS1104Z
Sample rate,1.0E+06
Units,s,V,V

TIME,CH1,CH2
{rows}
end of record
"""


def scope_rows(n, bad=()):
    t = np.arange(n) * 1e-6 - 1e-3
    return "\n".join(("%.6e,%s,%.4g" % (t[i], "--" if i in bad else "%.17g" % SIGNAL[i], -i))
                     for i in range(n))


def test_oscilloscope_csv(tmp_path):
    path = tmp_path / "scope.csv"
    path.write_text(SCOPE_CSV.format(rows=scope_rows(200, bad={120})))
    want = np.delete(SIGNAL[:200], 120).astype(np.float32)
    with pytest.warns(RecordingNote) as said:
        by_name = pdcnn.read_recording(path, channel="ch1")
    note = str(said[0].message)
    for part in ("scope.csv: channel CH1 read (199 samples)", "5 header line(s) skipped", "time column TIME not used",
                 "other channel(s) CH2 not read", "2 row(s) without a number skipped"):
        assert part in note
    with pytest.warns(RecordingNote):
        assert same_bits(by_name, want) and same_bits(pdcnn.read_recording(path, channel=0), want)
        x, layout = pdcnn.recordings.read_csv(path, channel=1)
    assert same_bits(x, -np.arange(200)) and layout.channels == ["CH1", "CH2"] and layout.header_lines == 5
    with pytest.raises(RecordingError, match="scope.csv: 2 channels .CH1, CH2.: choose one with channel="):
        pdcnn.read_recording(path)
    with pytest.raises(RecordingError, match="scope.csv: no channel 'CH3'; the channels are CH1, CH2"):
        pdcnn.read_recording(path, channel="CH3")
    # No names, semicolons, a trailing delimiter: the rising first column is time.
    bare = tmp_path / "bare.csv"
    bare.write_text("".join("%d;%r;\n" % (i, v) for i, v in enumerate(SIGNAL[:100])))
    with pytest.warns(RecordingNote, match="bare.csv: channel column 1 read .100 samples.; time column column 0"):
        assert same_bits(pdcnn.read_recording(bare), SIGNAL[:100].astype(np.float32))


def test_raw_binary(tmp_path):
    codes = np.arange(-300, 300, 7, dtype=np.int16)
    (tmp_path / "adc.bin").write_bytes(b"H" * 16 + codes.astype(">i2").tobytes())
    (tmp_path / "f.dat").write_bytes(SIGNAL.astype("<f4").tobytes())
    assert same_bits(read_quietly(tmp_path / "adc.bin", dtype=">i2", offset=16), codes)
    assert same_bits(read_quietly(tmp_path / "f.dat", dtype="<f4"), SIGNAL.astype(np.float32))
    with pytest.raises(RecordingError, match="adc.bin: 185 bytes after offset 3 are not a whole number of 2-byte"):
        pdcnn.read_recording(tmp_path / "adc.bin", dtype="<i2", offset=3)
    with pytest.raises(RecordingError, match="adc.bin: a raw recording needs dtype="):
        pdcnn.read_recording(tmp_path / "adc.bin")


@pytest.mark.parametrize("name, content, kwargs, error, message", [
    ("a.wav", b"RIFF", {}, RecordingError, "a.wav: unknown recording format '.wav'"),
    ("gone.npy", None, {}, FileNotFoundError, "gone.npy: no such recording file"),
    ("text.npy", b"1\n2\n", {}, RecordingError, "text.npy: not a numpy .npy array"),
    ("text.h5", b"1\n2\n", {}, RecordingError, "text.h5: cannot be read as hdf5"),
    ("text.mat", b"1\n2\n", {}, RecordingError, "text.mat: cannot be read as mat"),
    ("words.csv", b"a,b\nc,d\n", {}, RecordingError, "words.csv: no table of numbers"),
    ("blank.txt", b"\n \nnone\n", {}, RecordingError, "blank.txt: no numbers in the file"),
    ("saved.txt", b"\x93NUMPY\x01\x00v\x00{'descr'", {}, RecordingError, "saved.txt: binary data in a text recording"),
])
def test_unreadable_files_name_the_file(tmp_path, name, content, kwargs, error, message):
    if content is not None:
        (tmp_path / name).write_bytes(content)
    with pytest.raises(error, match=message):
        pdcnn.read_recording(tmp_path / name, **kwargs)
