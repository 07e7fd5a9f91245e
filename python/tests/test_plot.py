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


def test_pulses_are_counted_as_pulses_and_placed_on_the_supply_phase():
    x = np.zeros(pdcnn.SIGNAL_LENGTH, np.float32)
    x[[1000, 1003, 1010, 500000]] = [50.0, -80.0, 60.0, 70.0]  # a pulse of three samples, and a lone one
    assert list(plot.pulses(np.array([1000, 1003, 1010, 500000]), x)) == [1003, 500000]
    fig = plot.figure(pdcnn.signals.recording("corona", seed=2), rate=1.3e6, mains=50.0)
    axes = [a for a in fig.axes if a.get_label() != "<colorbar>"]
    assert len(axes) == 3 and axes[2].get_xlim() == (0.0, 360.0)
    phases = axes[2].collections[0].get_offsets()[:, 0]
    amps = axes[2].collections[0].get_offsets()[:, 1]
    # corona: near the negative peak, most pulses negative
    assert len(phases) > 100 and np.all((phases > 180) & (phases < 360)) and (amps < 0).mean() > 0.8
    assert "pulses over the gate" in axes[0].get_legend().get_texts()[1].get_text()
    assert "max" in axes[0].get_title() and axes[0].get_ylabel() == "amplitude (ADC counts)"


@pytest.mark.parametrize("args, message", [
    (["--model", "{tmp}/nowhere"], "is not a folder"),
    (["--model", "{tmp}"], "is not a model folder: conv1_"),
    (["--span", "fast"], "is not a duration"),
    (["--mains", "50"], "needs the time base"),
])
def test_command_line_errors_are_plain_words(tmp_path, capsys, args, message):
    np.save(tmp_path / "r.npy", pdcnn.signals.recording("corona", seed=2))
    with pytest.raises(SystemExit) as e:
        plot.main([str(tmp_path / "r.npy"), "--out", str(tmp_path / "r.png")] + [a.format(tmp=tmp_path) for a in args])
    assert e.value.code == 2 and message in capsys.readouterr().err


def test_a_csv_recording_plots_its_channel_not_its_time(tmp_path):
    x = pdcnn.signals.recording("corona", seed=2)[:5000]
    t = np.arange(len(x)) / 1.3e6
    (tmp_path / "r.csv").write_text("time,ch1\n" + "".join("%.9g,%g\n" % (a, b) for a, b in zip(t, x)))
    assert plot.main([str(tmp_path / "r.csv"), "--span", "1s", "--scale", "0.5", "--unit", "mV",
                      "--out", str(tmp_path / "c.png")]) == 0
    y = pdcnn.read_recording(str(tmp_path / "r.csv"))
    assert np.array_equal(y, x)  # the channel, as plot reads it
