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
    ood.write(tmp_path, ood.OodFit(threshold=-3e38, flagged_fraction=1.0, count=8))  # flags everything
    row = evaluate.evaluate_batch(batch_exe, str(tmp_path), 4, 1, "offset10", chunk=3, log=lambda s: None)
    assert row.count == 4 and row.silent == 0 and row.confusion.sum() == 4 and row.flagged == 4
    assert row.right == int(np.trace(row.confusion[:, :4])) and row.label_not_argmax == 0
    probe = evaluate.evaluate_batch(batch_exe, str(tmp_path), 2, 1, "impulse", log=lambda s: None)
    assert probe.count == 2 and probe.right == 0 and probe.flagged == 2
    lines = evaluate.table_lines([row, probe])
    assert lines[1].startswith("DC offset 10 sigma") and "4 (100.0%)" in lines[1]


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
