"""The training loop on a tiny run (the full run is the documented command)."""

import warnings

import numpy as np
import pytest
import torch

import pdcnn
from conftest import same_bits
from pdcnn import signals, train
from pdcnn.model import LabelRuleWarning


def test_tiny_run_is_reproducible_learns_and_exports(tmp_path):
    images, labels = train.make_images(8, seed=3, stream=train.TRAIN_STREAM, workers=1)
    assert images.shape == (8, 100, 100) and list(labels) == [0, 1, 2, 3] * 2
    for i in (0, 5):  # the images are the program's images of those recordings
        x, gate, cls = train.labelled_recording(3, train.TRAIN_STREAM, i)
        assert gate.discharge and cls == labels[i] and same_bits(images[i], pdcnn.image(x).image)
    losses = []
    a = train.train(images, labels, epochs=6, seed=3, batch=4, log=losses.append)
    b = train.train(images, labels, epochs=6, seed=3, batch=4, log=lambda s: None)
    for (k, va), vb in zip(a.state_dict().items(), b.state_dict().values()):
        assert same_bits(va.numpy(), vb.numpy()), k
    first, last = (float(s.split("loss ")[1].split(",")[0]) for s in (losses[0], losses[-1]))
    assert len(losses) == 6 and last < first
    pdcnn.export(a, tmp_path)
    back = pdcnn.load(tmp_path)
    assert train.accuracy(back, images, labels) == train.accuracy(a, images, labels)


def test_held_out_recordings_are_not_training_recordings():
    seeds = {train.recording_seed(1, s, i).generate_state(2).tobytes()
             for s in (train.TRAIN_STREAM, train.HELD_OUT_STREAM) for i in range(200)}
    assert len(seeds) == 400
    a = train.labelled_recording(1, train.TRAIN_STREAM, 0)[0]
    b = train.labelled_recording(1, train.HELD_OUT_STREAM, 0)[0]
    assert not np.array_equal(a, b)


def test_training_gives_the_same_bits_on_any_thread_count():
    images, labels = train.make_images(4, seed=3, stream=train.TRAIN_STREAM, workers=1)
    made = []
    for threads in (1, 2):
        torch.set_num_threads(threads)
        try:
            made.append(train.train(images, labels, epochs=1, seed=4, batch=2, log=lambda s: None))
        finally:
            torch.set_num_threads(1)
    for (k, va), vb in zip(made[0].state_dict().items(), made[1].state_dict().values()):
        assert same_bits(va.numpy(), vb.numpy()), k


def test_augmentation_is_seeded_and_off_by_default():
    drawn = [train.draw_conditions(1, train.TRAIN_STREAM, i) for i in range(200)]
    assert drawn == [train.draw_conditions(1, train.TRAIN_STREAM, i) for i in range(200)]
    assert drawn != [train.draw_conditions(2, train.TRAIN_STREAM, i) for i in range(200)]
    for key in ("offset", "noise", "glitches", "scale", "shift", "clip", "hum", "drift", "rate"):  # each occurs, none always
        assert 0 < sum(key in d for d in drawn) < 200, key
    assert {} in drawn
    plain = signals.recording("internal", seed=9)
    assert same_bits(signals.recording("internal", seed=9, noise=1.0, offset=0.0, glitches=0, scale=1.0), plain)
    cond = dict(offset=10.0, noise=2.0, glitches=2, scale=0.5, shift=1234)
    a = signals.recording("internal", seed=9, **cond)
    assert same_bits(a, signals.recording("internal", seed=9, **cond)) and not same_bits(a, plain)
    # The baseline moves by 10 sigma (sigma 4-10 counts), then everything is halved.
    assert 20 <= np.median(a) <= 50 and abs(np.median(plain)) <= 1
    x, gate, cls = train.labelled_recording(1, train.TRAIN_STREAM, 6, **train.draw_conditions(1, 1, 6))
    y, _, _ = train.labelled_recording(1, train.TRAIN_STREAM, 6, **train.draw_conditions(1, 1, 6))
    assert cls == 2 and gate.discharge and same_bits(x, y)


SUBSTATION = [  # condition, what must hold of (recording under it, the same recording plain)
    (dict(clip=1 / 3), lambda a, p: np.abs(a).max() < np.abs(p).max() / 2 and
     np.array_equal(a[np.abs(p) < np.abs(a).max()], p[np.abs(p) < np.abs(a).max()])),  # cut, the rest as it was
    (dict(hum=20.0, hum_cycles=1.0), lambda a, p: 20000 < np.ptp(np.flatnonzero(np.abs(a - p) > 60)) < 26000),
    (dict(hum=20.0, hum_freq=60.0, harmonics=0.3), lambda a, p: np.count_nonzero(a != p) > 1_000_000),
    (dict(drift=20.0), lambda a, p: np.abs(a - p).max() <= 20 * 10 + 1 and np.abs(np.diff(a - p)).max() <= 1),
    (dict(rate=10.0), lambda a, p: np.count_nonzero(np.abs(a) > 200) > 5 * np.count_nonzero(np.abs(p) > 200)),
    (dict(rate=0.1), lambda a, p: np.count_nonzero(np.abs(a) > 200) < np.count_nonzero(np.abs(p) > 200) / 4),
    (dict(mix="floating"), lambda a, p: np.count_nonzero(a != p) > 0),
]


@pytest.mark.parametrize("condition, holds", SUBSTATION, ids=[",".join(c) for c, _ in SUBSTATION])
def test_substation_conditions_are_seeded_and_do_what_they_say(condition, holds):
    plain = signals.recording("internal", seed=9)
    a = signals.recording("internal", seed=9, **condition)
    assert same_bits(a, signals.recording("internal", seed=9, **condition)) and not same_bits(a, plain)
    assert holds(a, plain)


def test_label_rule_guard(tmp_path):
    """A last layer shifted by -200: softmax and argmax unchanged, but the
    program would print label 0 for every class; export warns, and
    centre_scores lifts the scores back without changing the softmax."""
    images, labels = train.make_images(4, seed=3, stream=train.TRAIN_STREAM, workers=1)
    model = train.train(images, labels, epochs=1, seed=4, batch=2, log=lambda s: None)
    before, _ = train.forward(model, images)
    with torch.no_grad():
        model.fc2.bias -= 200.0
    low, _ = train.forward(model, images)
    assert train.label_rule_violations(low) == 4 and train.label_rule_violations(before) == 0
    assert [pdcnn.forward.calculate_label([np.float32(v) for v in s]) for s in low] == [0] * 4
    with pytest.warns(LabelRuleWarning, match="below -100"):
        pdcnn.export(model, tmp_path, probe=images)
    with pytest.warns(LabelRuleWarning):
        pdcnn.export(model, tmp_path)  # the default probe: one synthetic recording per class
    train.centre_scores(model, low)
    after, _ = train.forward(model, images)
    assert train.label_rule_violations(after) == 0
    assert np.allclose(after - after.mean(1, keepdims=True), before - before.mean(1, keepdims=True), atol=1e-3)
    assert np.isclose(after.min() + after.max(), 0, atol=1e-3)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pdcnn.export(model, tmp_path, probe=images)
