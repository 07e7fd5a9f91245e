"""The training loop on a tiny run (the full run is the documented command)."""

import numpy as np

import pdcnn
from conftest import same_bits
from pdcnn import train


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
