"""The synthetic recordings: deterministic, gated as intended, and with the
pulse statistics that tell the four classes apart."""

import numpy as np
import pytest

import pdcnn
from pdcnn import signals


def test_same_seed_same_recording_other_seed_other():
    a, b, c = (signals.recording("corona", seed=s) for s in (4, 4, 5))
    assert np.array_equal(a, b) and not np.array_equal(a, c)
    assert a.dtype == np.float32 and a.shape == (pdcnn.SIGNAL_LENGTH,)
    assert np.array_equal(a, np.rint(a)) and np.abs(a).max() <= 32768  # ADC codes


@pytest.mark.parametrize("kind, discharge", [(k, True) for k in signals.CLASSES] + [("noise", False), ("weak", False)])
def test_the_gate_sees_discharges_only_where_made(kind, discharge):
    verdicts = [pdcnn.image(signals.recording(kind, seed=s)).discharge for s in range(6)]
    if discharge:
        assert sum(verdicts) >= 5, verdicts  # training replaces the rare miss
    else:
        assert not any(verdicts), verdicts


def pulse_cells(kind, seed):
    """The image above the noise rows (amplitude rows 10-99)."""
    return pdcnn.image(signals.recording(kind, seed=seed)).image[10:]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_classes_differ_as_their_discharge_types(seed):
    internal, corona, surface, floating = (pulse_cells(k, seed) for k in signals.CLASSES)
    busy = lambda img: int((img.sum(0) > 0).sum())  # time columns holding pulses
    # Corona: negative half-cycles only, i.e. odd columns.
    assert corona[:, 1::2].sum() > 0 and corona[:, 0::2].sum() == 0
    # Internal: pulses all through the recording, both half-cycles.
    assert busy(internal) > 80 and internal[:, 0::2].sum() > 0 and internal[:, 1::2].sum() > 0
    # Surface: bursts, a few columns only.
    assert busy(surface) <= 12
    # Floating: few, equal pulses: their peaks fill the top rows only.
    peaks = floating[-10:].sum()
    assert peaks <= 100 and floating[40:80].sum() < floating[-10:].sum() + floating[:10].sum()


def test_unknown_kind_is_refused():
    with pytest.raises(ValueError, match="unknown recording kind"):
        signals.recording("lightning", seed=1)


def test_command_line_writes_a_recording_file(tmp_path):
    out = tmp_path / "split_3.txt"
    assert signals.main(["floating", str(out), "--seed", "9"]) == 0
    assert np.array_equal(pdcnn.read_values(out), signals.recording("floating", seed=9))
