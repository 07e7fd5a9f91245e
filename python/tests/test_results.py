"""Readers of the batch program's result table and image dumps."""

import json
import subprocess

import numpy as np
import pytest

import pdcnn
from pdcnn.results import COLUMNS

CSV = (",".join(COLUMNS) + "\r\n"
       '"runs/a,""odd"" name.txt",1300000,0,0,0,0,812,3.25,11.5,1,97.5,-1.25,9.75,0.5,-3,1,,,-9.75,1\r\n'
       "runs/quiet.txt,1300000,2,1,3,1,40,3.5,2.25,0,,,,,,,,,,\r\n"
       "runs/missing.txt,,,,,,,,,,,,,,,,,cannot open,,\r\n")
ROWS = [
    dict(path='runs/a,"odd" name.txt', samples=1300000, bad_lines=0, long_lines=0, extra_text_lines=0,
         nonfinite_samples=0, max=812.0, mean=3.25, std=11.5, discharge=True, confidence=97.5, score0=-1.25,
         score1=9.75, score2=0.5, score3=-3.0, label=1, note=None, error=None, ood_score=-9.75, ood_flag=True),
    dict(path="runs/quiet.txt", samples=1300000, bad_lines=2, long_lines=1, extra_text_lines=3, nonfinite_samples=1,
         max=40.0, mean=3.5, std=2.25, discharge=False, confidence=None, score0=None, score1=None, score2=None,
         score3=None, label=None, note=None, error=None, ood_score=None, ood_flag=None),
    dict(path="runs/missing.txt", samples=None, bad_lines=None, long_lines=None, extra_text_lines=None,
         nonfinite_samples=None, max=None, mean=None, std=None, discharge=None, confidence=None, score0=None,
         score1=None, score2=None, score3=None, label=None, note=None, error="cannot open", ood_score=None,
         ood_flag=None),
]


def test_csv_and_json_lines_read_to_the_same_rows(tmp_path):
    (tmp_path / "r.csv").write_text(CSV, encoding="utf-8", newline="")
    (tmp_path / "r.jsonl").write_text("".join(json.dumps(r) + "\n" for r in ROWS), encoding="utf-8")
    assert pdcnn.read_table(tmp_path / "r.csv") == ROWS
    assert pdcnn.read_table(tmp_path / "r.jsonl") == ROWS


@pytest.mark.parametrize("text, message", [
    ("path,samples\r\nx,1\r\n", "columns"),
    ('{"path": "x"}\n', "keys"),
])
def test_a_foreign_table_is_refused(tmp_path, text, message):
    (tmp_path / "t").write_text(text)
    with pytest.raises(ValueError, match=message):
        pdcnn.read_table(tmp_path / "t")


def test_image_dump_reads_back_and_foreign_arrays_are_refused(tmp_path):
    img = pdcnn.image(pdcnn.signals.recording("internal", seed=2)).image
    np.save(tmp_path / "a.npy", img)
    assert np.array_equal(pdcnn.read_image(tmp_path / "a.npy"), img)
    for bad in (img.astype(np.float64), img[:99]):
        np.save(tmp_path / "b.npy", bad)
        with pytest.raises(ValueError, match="expected float32"):
            pdcnn.read_image(tmp_path / "b.npy")


def test_reads_what_the_batch_program_writes(tmp_path, batch_exe):
    import subprocess
    from conftest import random_state_dict, same_bits
    pdcnn.export(random_state_dict(4), tmp_path / "model")
    recordings = {"corona": pdcnn.signals.recording("corona", seed=1), "noise": pdcnn.signals.recording("noise", seed=1)}
    for name, x in recordings.items():
        pdcnn.write_values(tmp_path / (name + ".txt"), x)
    predicted = pdcnn.predict(tmp_path / "model", recordings["corona"])
    for fmt in ("csv", "jsonl"):
        out = tmp_path / ("table." + fmt)
        subprocess.run([batch_exe, "--model", str(tmp_path / "model"), "--format", fmt,
                        "--images", str(tmp_path / ("img_" + fmt)), "--output", str(out), str(tmp_path / "corona.txt"), str(tmp_path / "noise.txt")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        rows = {r["path"].rsplit("/", 1)[-1]: r for r in pdcnn.read_table(out)}
        corona, noise = rows["corona.txt"], rows["noise.txt"]
        assert corona["discharge"] is True and noise["discharge"] is False and noise["label"] is None
        assert corona["label"] == predicted.label and corona["samples"] == pdcnn.SIGNAL_LENGTH
        scores = [corona["score%d" % i] for i in range(4)]
        assert same_bits(np.float32(scores), predicted.scores)  # %.9g: exact float32 text
        assert same_bits(pdcnn.read_image(tmp_path / ("img_" + fmt) / "corona.npy"), predicted.gate.image)


def test_the_cores_tables_are_the_ones_python_reads(print_tables_exe):
    """print_tables lists the C++ tensor table and the batch table's columns;
    the package's copies (PARAMETERS, COLUMNS) must be the same, in order."""
    out = subprocess.run([print_tables_exe], check=True, capture_output=True, text=True).stdout
    assert out.startswith("tensors\n"), out
    tensor_part, column_part = out.removeprefix("tensors\n").split("columns\n")
    tensors = [line.split("\t") for line in tensor_part.splitlines()]
    assert [(name, dims) for name, dims, _ in tensors] == [
        (name, "".join("[%d]" % d for d in shape)) for name, shape in pdcnn.PARAMETERS]
    assert [int(count) for _, _, count in tensors] == [int(np.prod(shape)) for _, shape in pdcnn.PARAMETERS]
    assert tuple(column_part.splitlines()) == COLUMNS
