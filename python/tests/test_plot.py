"""The figure of a recording: written as PNG, with or without a discharge."""

import numpy as np
import pytest

import pdcnn
from conftest import random_state_dict
from pdcnn import plot


@pytest.mark.parametrize("kind, panels", [("corona", 3), ("noise", 3), ("surface", 2)])
def test_figure_is_written_as_png(tmp_path, kind, panels):
    arrays = pdcnn.model.as_arrays(random_state_dict(1)) if panels == 3 else None
    fig = plot.figure(pdcnn.signals.recording(kind, seed=2), arrays, title=kind)
    axes = [a for a in fig.axes if a.get_label() != "<colorbar>"]
    assert len(axes) == panels
    fig.savefig(tmp_path / "f.png")
    assert (tmp_path / "f.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    marked = [line for line in axes[0].get_lines() if line.get_marker() == "."]
    assert bool(marked) == (kind != "noise")  # discharges marked only where there are some


def test_probabilities_are_the_softmax_of_the_scores():
    p = plot.probabilities(np.float32([1, 1, 0, 0]))
    assert np.isclose(p.sum(), 1) and np.isclose(p[0], 0.3655, atol=1e-4) and p[0] == p[1]


def test_command_line(tmp_path):
    assert plot.main(["--kind", "floating", "--seed", "3", "--out", str(tmp_path / "x.png")]) == 0
    assert (tmp_path / "x.png").stat().st_size > 10000


def test_title_names_the_class_and_confidence_and_the_bars_carry_numbers():
    arrays = pdcnn.model.as_arrays(random_state_dict(1))
    x = pdcnn.signals.recording("corona", seed=2)
    p = pdcnn.predict(random_state_dict(1), x)
    fig = plot.figure(x, arrays, title="t", rate=1.3e6)
    head = fig._suptitle.get_text()
    assert head.startswith("%d %s, %.2f %%" % (p.label, pdcnn.signals.CLASSES[p.label], p.confidence))
    axes = [a for a in fig.axes if a.get_label() != "<colorbar>"]
    numbers = sorted(t.get_text() for t in axes[2].texts)
    assert numbers == sorted("%.2f %%" % (100 * v) for v in plot.probabilities(p.scores))
    assert axes[0].get_xlabel() == "time (ms)" and axes[0].get_xlim()[1] > 990
    assert any("gate" in t.get_text() for t in axes[0].get_legend().get_texts())


def test_command_line_reads_npy_and_refuses_other_arrays(tmp_path, capsys):
    np.save(tmp_path / "r.npy", pdcnn.signals.recording("corona", seed=2).astype(np.float64))
    assert plot.main([str(tmp_path / "r.npy"), "--rate", "1300000", "--out", str(tmp_path / "r.png")]) == 0
    assert (tmp_path / "r.png").stat().st_size > 10000
    np.save(tmp_path / "bad.npy", np.zeros((10, 10)))
    with pytest.raises(SystemExit):
        plot.main([str(tmp_path / "bad.npy"), "--out", str(tmp_path / "b.png")])
    assert "one-dimensional" in capsys.readouterr().err
