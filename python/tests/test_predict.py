"""pdcnn.predict: the C++ core when the extension is built, numpy otherwise
(with a one-line hint), the same bits either way; a batch or an overlong
recording is named, not silently reshaped."""

import os
import warnings

import numpy as np
import pytest

import pdcnn
from conftest import random_state_dict, same_bits

CORE = pdcnn.classifier.available()
needs_core = pytest.mark.skipif(not CORE and not os.environ.get("PDCNN_REQUIRE_EXTENSION"),
                                reason=pdcnn.classifier.NO_EXTENSION_HINT)


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("model")
    pdcnn.export(random_state_dict(5), folder, probe=False)
    return str(folder)


def _signals():
    nan = pdcnn.signals.recording("corona", seed=8)
    nan[1000] = np.nan
    return {
        "discharge": pdcnn.signals.recording("surface", seed=5),
        "no discharge": pdcnn.signals.recording("noise", seed=6),
        "NaN": nan,
        "short, float64": pdcnn.signals.recording("internal", seed=7)[:400_000].astype(np.float64),
    }


def same_prediction(a, b):
    if not (same_bits(a.gate[:3], b.gate[:3]) and a.gate.discharge == b.gate.discharge
            and same_bits(a.gate.image, b.gate.image)):
        return False
    if a.scores is None or b.scores is None:
        return (a.scores, a.confidence, a.label) == (b.scores, b.confidence, b.label)
    return same_bits(a.scores, b.scores) and same_bits(a.confidence, b.confidence) and a.label == b.label


@needs_core
@pytest.mark.parametrize("name", list(_signals()))
def test_core_and_numpy_give_the_same_bits(model_dir, name):
    x = _signals()[name]
    by_numpy = pdcnn.predict(model_dir, x, use_core=False)
    assert same_prediction(pdcnn.predict(model_dir, x), by_numpy)
    assert same_prediction(pdcnn.predict(pdcnn.Classifier(model_dir), x), by_numpy)
    assert isinstance(by_numpy.confidence, (np.float32, type(None)))


def test_without_the_extension_numpy_answers_with_a_hint(model_dir, monkeypatch):
    x = _signals()["discharge"]
    monkeypatch.setattr(pdcnn.classifier, "_core", None)
    with pytest.warns(RuntimeWarning, match="pdcnn._core is not built") as caught:
        p = pdcnn.predict(model_dir, x)
    assert len(caught) == 1 and "\n" not in str(caught[0].message)
    assert p.gate.discharge and p.label in range(4)
    if CORE:
        monkeypatch.undo()
        assert same_prediction(p, pdcnn.predict(model_dir, x))


@pytest.mark.parametrize("use_core", [pytest.param(True, marks=needs_core), False])
def test_refuses_a_batch_and_names_a_truncation(model_dir, use_core):
    batch = np.zeros((2, pdcnn.SIGNAL_LENGTH), np.float32)
    with pytest.raises(ValueError, match=r"one-dimensional; this signal has shape \(2, 1300000\)"):
        pdcnn.predict("no such folder", batch, use_core=use_core)  # refused before the model is read
    x = _signals()["no discharge"]
    longer = np.concatenate([x, np.full(10, 1e9, np.float32)])
    with pytest.warns(pdcnn.Truncated, match="1300010 samples; only the first 1300000"):
        p = pdcnn.predict(model_dir, longer, use_core=use_core)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert same_prediction(p, pdcnn.predict(model_dir, x, use_core=use_core))
