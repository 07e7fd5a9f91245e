"""The evaluation's arithmetic, and one small run through pdcnn-batch."""

import os

import numpy as np
import pytest

import pdcnn
from conftest import random_state_dict
from pdcnn import evaluate, ood


@pytest.mark.parametrize("right, count, low, high", [
    (399, 400, 0.98598, 0.99956),  # the Wilson interval, worked by hand
    (0, 10, 0.0, 0.27753),
    (10, 10, 0.72247, 1.0),
])
def test_wilson_interval(right, count, low, high):
    lo, hi = evaluate.wilson(right, count)
    assert lo == pytest.approx(low, abs=1e-5) and hi == pytest.approx(high, abs=1e-5)


def test_probes_are_what_they_say():
    g = evaluate.probe_recording("glitch-in-noise", 0)
    i = evaluate.probe_recording("impulse", 0)
    assert np.abs(g).max() == 3000 and np.sort(np.abs(g))[-2] < 100
    assert np.count_nonzero(i) == 1 and i.max() == 1000
    assert pdcnn.image(g).discharge and pdcnn.image(i).discharge


def test_batch_run_counts_labels_argmax_and_flags(tmp_path, batch_exe):
    pdcnn.export(random_state_dict(5), tmp_path, probe=False)
    ood.write(tmp_path, ood.OodFit(top_limit=(3e38,) * 4, margin_limit=(0.0,) * 4, flagged_fraction=1.0,
                                   count=8))  # flags everything
    row = evaluate.evaluate_batch(batch_exe, str(tmp_path), 4, 1, "offset10", chunk=3, log=lambda s: None)
    assert row.count == 4 and row.silent == 0 and row.confusion.sum() == 4 and row.flagged == 4
    assert row.right == int(np.trace(row.confusion[:, :4])) and row.label_not_argmax == 0
    probe = evaluate.evaluate_batch(batch_exe, str(tmp_path), 2, 1, "impulse", log=lambda s: None)
    assert probe.count == 2 and probe.right == 0 and probe.flagged == 2
    lines = evaluate.table_lines([row, probe])
    assert lines[1].startswith("DC offset 10 sigma") and "4 (100.0%)" in lines[1]
    assert [ln.split()[0] for ln in lines[2:6]] == list(pdcnn.signals.CLASSES)  # a line per class under it
    assert [t.count for t in row.classes] == [1, 1, 1, 1] and sum(t.flagged for t in row.classes) == 4
    summary = evaluate.summary_lines([row])
    assert "%d of %d wrong labels flagged" % (4 - row.right, 4 - row.right) in summary[0]


def test_mixed_recordings_count_either_class_and_cover_every_pair():
    pairs = {(i % 4, evaluate.other_class(i)) for i in range(12)}
    assert len(pairs) == 12 and all(a != b for a, b in pairs)  # each ordered pair of classes once in 12
    records = [(0, 2, [0, 0, 1, 0], False, -1.0, 2), (0, 1, [0, 1, 0, 0], True, 2.0, 2),
               (1, 1, [0, 1, 0, 0], False, -3.0, 3), (1, -1, None, None, None, 3)]
    row = evaluate._row("mixed", records, True)
    assert (row.right, row.silent, row.flagged) == (2, 1, 1)
    assert row.classes[0].wrong == 1 and row.classes[0].wrong_flagged == 1 and row.classes[1].silent == 1


@pytest.mark.parametrize("condition, made", [("reverse", lambda x: x[::-1]), ("invert", lambda x: -x)])
def test_reversed_and_inverted_recordings_are_the_clean_ones_so_made(condition, made):
    for index in (0, 3):
        x, cls = evaluate.one_held_out(7, condition, index)
        clean, clean_cls = evaluate.one_held_out(7, "clean", index)
        assert cls == clean_cls == index % 4 and x.dtype == np.float32 and np.array_equal(x, made(clean))


def test_in_process_rows_equal_the_batchs(tmp_path, batch_exe):
    if not pdcnn.classifier.available():
        if os.environ.get("PDCNN_REQUIRE_EXTENSION"):
            pytest.fail(pdcnn.classifier.NO_EXTENSION_HINT)
        pytest.skip(pdcnn.classifier.NO_EXTENSION_HINT)
    pdcnn.export(random_state_dict(5), tmp_path, probe=False)
    for condition in ("offset10", "impulse"):
        by_batch = evaluate.evaluate_batch(batch_exe, str(tmp_path), 4, 1, condition, chunk=3, log=lambda s: None)
        in_process = evaluate.evaluate_in_process(str(tmp_path), 4, 1, condition, chunk=3, log=lambda s: None)
        assert repr(in_process) == repr(by_batch), condition
