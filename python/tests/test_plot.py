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
