"""The network module, its parameter files and the round trip through them."""

import os
from decimal import Decimal

import numpy as np
import pytest
import torch

import pdcnn
from conftest import random_state_dict, same_bits


def test_state_dict_maps_one_to_one_onto_the_files():
    sd = pdcnn.PDCNN().state_dict()
    files = {pdcnn.model.state_key(n): s for n, s in pdcnn.PARAMETERS}
    assert {k: tuple(v.shape) for k, v in sd.items()} == files
    # PARAMETERS itself is checked against the C++ table in test_classifier.py.
    assert pdcnn.PDCNN()(torch.zeros(3, 1, 100, 100)).shape == (3, 4)
    assert pdcnn.PDCNN()(torch.zeros(2, 100, 100)).shape == (2, 4)


def awkward_values():
    """Floats whose shortest decimals are easy to get wrong."""
    f = np.float32
    return np.array([0.0, -0.0, 1e-45, -1e-45, 1.1754942e-38, 1.17549435e-38, 3.4028235e38, -3.4028235e38,
                     0.1, 1 / 3, 16777216.0, 16777217.0, 9.999999e-5, 123456.79, 2.0 ** -126, np.inf, -np.inf],
                    dtype=f)


def test_export_and_load_round_trip_bit_for_bit(tmp_path):
    sd = random_state_dict(1)
    odd = awkward_values()
    finite_odd = odd[np.isfinite(odd)]  # a model with an infinity is refused (below)
    sd["fc1.weight"].view(-1)[:len(finite_odd)] = torch.from_numpy(finite_odd)
    bits = np.random.default_rng(2).integers(0, 2 ** 32, 4096, dtype=np.uint64).astype(np.uint32)
    finite = bits.view(np.float32)[np.isfinite(bits.view(np.float32))]  # any finite bit pattern
    sd["conv3.weight"].view(-1)[:len(finite)] = torch.from_numpy(finite)
    pdcnn.export(sd, tmp_path / "dataset")
    back = pdcnn.load(tmp_path / "dataset").state_dict()
    for key, value in sd.items():
        assert same_bits(back[key].numpy(), value.numpy()), key
    # The files keep infinities, and NaN as a NaN; export refuses a model holding one, by name.
    pdcnn.write_values(tmp_path / "odd.txt", np.append(odd, np.float32("nan")))
    values = pdcnn.read_values(tmp_path / "odd.txt")
    assert same_bits(values[:-1], odd) and np.isnan(values[-1])
    sd["fc2.bias"][1] = float("nan")
    with pytest.raises(ValueError, match="fc2_bias holds a NaN or infinite value"):
        pdcnn.export(sd, tmp_path / "nan")


def test_files_hold_shortest_decimals_and_beat_savetxt(tmp_path):
    values = (np.random.default_rng(3).standard_normal(20000) * 0.02).astype(np.float32)
    pdcnn.write_values(tmp_path / "short.txt", values)
    np.savetxt(tmp_path / "savetxt.txt", values)
    lines = (tmp_path / "short.txt").read_text().split("\n")
    assert lines[-1] == "" and len(lines) == len(values) + 1
    for text, v in zip(lines[:500], values[:500]):
        digits = len(Decimal(text).normalize().as_tuple().digits)
        # One significant digit fewer no longer reads back to the same float.
        shorter = np.float32(float("%.*e" % (digits - 2, v))) if digits > 1 else None
        assert np.float32(text) == v and (shorter is None or shorter != v), text
    ratio = os.path.getsize(tmp_path / "savetxt.txt") / os.path.getsize(tmp_path / "short.txt")
    assert ratio > 2.0, ratio
    assert same_bits(pdcnn.read_values(tmp_path / "short.txt"), values)


@pytest.mark.parametrize("change, message", [
    (lambda sd: sd.pop("fc2.bias"), "keys"),
    (lambda sd: sd.update(extra=torch.zeros(1)), "keys"),
    (lambda sd: sd.update({"fc2.bias": torch.zeros(5)}), "shape"),
])
def test_export_refuses_a_foreign_state_dict(tmp_path, change, message):
    sd = pdcnn.PDCNN().state_dict()
    change(sd)
    with pytest.raises(ValueError, match=message):
        pdcnn.export(sd, tmp_path)
    assert not (tmp_path / "conv1_bias.txt").exists()


def test_load_refuses_short_and_missing_files(tmp_path):
    pdcnn.export(pdcnn.PDCNN(), tmp_path)
    pdcnn.write_values(tmp_path / "fc2_bias.txt", np.zeros(3, np.float32))
    with pytest.raises(ValueError, match="3 values, 4 expected"):
        pdcnn.load(tmp_path)
    os.remove(tmp_path / "fc2_bias.txt")
    with pytest.raises(FileNotFoundError):
        pdcnn.load(tmp_path)


def test_a_folder_given_as_bytes_exports_loads_and_is_named_as_text(tmp_path):
    sd = random_state_dict(3)
    folder = os.fsencode(tmp_path / "dataset")  # a path as the file system's bytes
    pdcnn.export(sd, folder)
    back = pdcnn.load(folder).state_dict()
    assert all(same_bits(back[k].numpy(), v.numpy()) for k, v in sd.items())
    named = str(tmp_path / "dataset" / "fc2_bias.txt")
    (tmp_path / "dataset" / "fc2_bias.txt").write_bytes(b"1\nword\n2\n3\n4\n")
    with pytest.warns(UserWarning) as warned:
        pdcnn.load(folder)
    assert [str(w.message) for w in warned] == [named + ": 1 line(s) without a number skipped"]
    (tmp_path / "dataset" / "fc2_bias.txt").write_bytes(b"1\n2\n")
    for load in (lambda: pdcnn.load(folder), lambda: pdcnn.read_values(os.fsencode(named), 4)):
        with pytest.raises(ValueError) as refused:
            load()
        assert str(refused.value) == named + " holds 2 values, 4 expected"


def test_load_reads_every_form_the_program_reads(tmp_path):
    pdcnn.export(pdcnn.PDCNN(), tmp_path)
    (tmp_path / "fc2_bias.txt").write_bytes(b"0x1p-1 # half\n\n  -0.25\r\n1e1volts\n+inf\n7\n")
    with pytest.warns(UserWarning, match="fc2_bias.txt: 1 line.s. without a number skipped"):
        model = pdcnn.load(tmp_path)
    assert model.fc2.bias.tolist() == [0.5, -0.25, 10.0, float("inf")]  # the fifth value is past the tensor
    (tmp_path / "fc2_bias.txt").write_bytes(b"one\ntwo\n3\n")
    with pytest.raises(ValueError, match=r"fc2_bias.txt holds 1 values, 4 expected") as refused:
        with pytest.warns(UserWarning):
            pdcnn.load(tmp_path)
    assert "Unsupported" not in str(refused.value) and "modelled" not in str(refused.value)


def test_predict_takes_one_recording_and_says_when_it_cuts_one():
    with pytest.raises(ValueError, match=r"one-dimensional; this signal has shape \(2, 1300000\)"):
        pdcnn.predict("no model read before the signal is checked", np.zeros((2, pdcnn.SIGNAL_LENGTH), np.float32))
    sd = random_state_dict(2)
    x = pdcnn.signals.recording("corona", seed=1)
    longer = np.concatenate((x, np.full(1000, 1e6, np.float32)))
    with pytest.warns(pdcnn.Truncated, match="1301000 samples; only the first 1300000 are read"):
        cut = pdcnn.predict(sd, longer)
    assert same_bits(cut.scores, pdcnn.predict(sd, x).scores)


@pytest.mark.skipif(not pdcnn.classifier.available(), reason=pdcnn.classifier.NO_EXTENSION_HINT)
def test_a_label_that_is_not_the_largest_score_says_so(tmp_path, batch_exe):
    """Last-layer biases of -2000, -1000, -1000, -1000: every score below
    -100, where the program's label is 0 although class 0 scores lowest.
    The batch's note, the Classifier's note and the load warnings say so;
    the label stays the program's."""
    import subprocess
    from pdcnn.forward import LabelRuleWarning, label_note
    from pdcnn.results import read_table
    sd = random_state_dict(3)
    sd["fc2.bias"] = torch.tensor([-2000.0, -1000.0, -1000.0, -1000.0])
    with pytest.warns(LabelRuleWarning):
        pdcnn.export(sd, tmp_path / "m")
    x = pdcnn.signals.recording("corona", seed=4)
    np.save(tmp_path / "r.npy", x)
    np.save(tmp_path / "long.npy", np.concatenate([x, np.zeros(10, np.float32)]))
    run = subprocess.run([batch_exe, "--model", str(tmp_path / "m"), "--output", str(tmp_path / "t.csv"),
                          str(tmp_path / "r.npy"), str(tmp_path / "long.npy")], capture_output=True)
    rows = read_table(tmp_path / "t.csv")
    assert run.returncode == 0 and [r["label"] for r in rows] == [0, 0]
    top = int(np.argmax([rows[0]["score%d" % k] for k in range(4)]))
    note = "every class score is below -100, so the label is 0 by the program's rule, not %d of the highest score" % top
    assert top != 0 and rows[0]["note"] == note
    assert rows[1]["note"] == "the first 1300000 of 1300010 values used; " + note  # both remarks
    with pytest.warns(LabelRuleWarning, match="probe recordings get every class score below -100"):
        clf = pdcnn.Classifier(str(tmp_path / "m"))
    assert clf.classify(x).note == note and clf.classify(x).label == 0
    assert list(clf.classify_many([x])["note"]) == [note] and list(clf.classify_files([str(tmp_path / "r.npy")])["note"]) == [note]
    with pytest.warns(LabelRuleWarning, match="below -100"):
        pdcnn.load(tmp_path / "m")
    assert label_note(np.float32([-150, -120, -130, -140]), 0) is not None
    assert label_note(np.float32([-110, -120, -130, -140]), 0) is None  # label 0 is the largest: no contradiction
    assert label_note(np.float32([-50, -120, -130, -140]), 0) is None   # a score above -100: the rule is argmax
