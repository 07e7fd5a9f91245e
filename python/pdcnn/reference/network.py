"""The program's network without torch: the ten parameter files and the
program's own float32 forward pass in numpy.

File `dataset/<name>.txt` holds tensor `<name>`, flattened in C order, one
number per line; `PDCNN().state_dict()` key `conv1.weight` is file
`conv1_weight.txt`, and so on: one key per file, same shape, same order.
"""

from __future__ import annotations

import os
import warnings
from collections import namedtuple
from typing import Any, Dict, Mapping, Optional

import numpy as np
import numpy.typing as npt

from ..core import classifier
from . import forward
from ..core.files import PathLike, read_values
from ..core.geometry import CLASS_COUNT
from .imaging import Gate, as_recording, image



# File name, tensor shape, in the program's loading order.
PARAMETERS = [
    ("conv1_bias", (32,)),
    ("conv1_weight", (32, 1, 3, 3)),
    ("conv2_bias", (64,)),
    ("conv2_weight", (64, 32, 3, 3)),
    ("conv3_bias", (128,)),
    ("conv3_weight", (128, 64, 3, 3)),
    ("fc1_bias", (128,)),
    ("fc1_weight", (128, 128 * 12 * 12)),
    ("fc2_bias", (CLASS_COUNT,)),
    ("fc2_weight", (CLASS_COUNT, 128)),
]


def state_key(name: str) -> str:
    """File name -> state_dict key: conv1_weight -> conv1.weight."""
    layer, kind = name.rsplit("_", 1)
    return layer + "." + kind


def as_arrays(model_or_state_dict: Any) -> Dict[str, npt.NDArray[np.float32]]:
    """{file name: float32 array of the tensor's shape} from a PDCNN (any
    object with a state_dict()) or a state_dict (torch tensors or arrays);
    refuses missing, extra or misshapen keys."""
    sd = model_or_state_dict
    if hasattr(sd, "state_dict"):
        sd = sd.state_dict()
    expected = {state_key(name): shape for name, shape in PARAMETERS}
    if set(sd) != set(expected):
        raise ValueError("state_dict keys %s, expected %s" % (sorted(sd), sorted(expected)))
    out = {}
    for name, shape in PARAMETERS:
        t = sd[state_key(name)]
        a = t.detach().cpu().numpy() if hasattr(t, "detach") else np.asarray(t)  # a torch tensor or an array
        if tuple(a.shape) != shape:
            raise ValueError("%s has shape %s, expected %s" % (state_key(name), tuple(a.shape), shape))
        out[name] = a.astype(np.float32)
    return out


def load_arrays(folder: PathLike) -> Dict[str, npt.NDArray[np.float32]]:
    """{file name: float32 array} of the ten files in folder."""
    return {name: read_values(os.path.join(os.fsdecode(folder), name + ".txt"), int(np.prod(shape))).reshape(shape)
            for name, shape in PARAMETERS}


def model_folder_problem(folder: PathLike) -> Optional[str]:
    """Why folder is not a model folder (not a folder, or a parameter file
    missing), in plain words; None when the ten files are there. For the
    tools to say so before they start."""
    where = os.fsdecode(folder)
    if not os.path.isdir(where):
        return "%s is not a folder; --model names the folder of the ten parameter files (conv1_weight.txt, ...)" % where
    missing = [name + ".txt" for name, _ in PARAMETERS if not os.path.isfile(os.path.join(where, name + ".txt"))]
    if missing:
        return "%s is not a model folder: %s missing (a model folder holds the ten parameter files %s)" % (
            where, ", ".join(missing[:3]) + (" and %d more" % (len(missing) - 3) if len(missing) > 3 else ""),
            ", ".join(n + ".txt" for n, _ in PARAMETERS))
    return None


Prediction = namedtuple("Prediction", "gate scores confidence label")
Prediction.__doc__ = """What the program reports for a recording.

gate        pdcnn.Gate (statistics, verdict, image)
scores      float32 [4] raw class scores, or None without a discharge
confidence  float32 softmax probability of the top class in percent, or None
label       the program's label (0-3), or None
"""


def network_scores(arrays: Mapping[str, npt.ArrayLike], img: npt.ArrayLike) -> npt.NDArray[np.float32]:
    """The four class scores of a 100x100 image, with the program's float32
    arithmetic and summation order (bit for bit its scores)."""
    flat = {n: np.ascontiguousarray(a, np.float32).ravel() for n, a in arrays.items()}
    return forward.network(flat, np.ascontiguousarray(img, np.float32).ravel())


def predict(model: Any, signal: npt.ArrayLike, use_core: Optional[bool] = None) -> Prediction:
    """Classifies one recording as the program does: model is a folder of
    parameter files, a pdcnn.Classifier, a PDCNN or its state_dict; signal
    is one recording [n] (see pdcnn.imaging.as_recording: a longer one is
    cut to 1,300,000 samples with a Truncated warning, a batch [k, n] is a
    ValueError). Computed by the C++ core (pdcnn.Classifier) when the
    extension is built, else in numpy with a one-line hint; the same bits
    either way. use_core: True or False to choose (None: the core when built).
    For many recordings, make a pdcnn.Classifier once and pass it."""
    signal = as_recording(signal)  # refused before a model is read
    if use_core is None:
        use_core = classifier.available()
        if not use_core:
            warnings.warn(classifier.NO_EXTENSION_HINT, RuntimeWarning, stacklevel=2)
    if use_core:
        clf = model if isinstance(model, classifier.Classifier) else classifier.Classifier(model, threads=1)
        return _predict_in_core(clf, signal)
    if isinstance(model, classifier.Classifier):
        arrays = model.arrays()
    elif isinstance(model, (str, os.PathLike)):
        arrays = load_arrays(model)
    else:
        arrays = as_arrays(model)
    gate = image(signal)
    if not gate.discharge:
        return Prediction(gate, None, None, None)
    scores = network_scores(arrays, gate.image)
    s = [np.float32(v) for v in scores]
    return Prediction(gate, scores, forward.calculate_probabilities(s), forward.calculate_label(s))


def _predict_in_core(clf: classifier.Classifier, signal: npt.NDArray[np.float32]) -> Prediction:
    """predict's result from the C++ core, for a float32 [1,300,000] signal."""
    r = clf.classify(signal)
    gate = Gate(np.float32(r.max), np.float32(r.mean), np.float32(r.std), bool(r.discharge), clf.image(signal))
    if r.label is None:  # no discharge
        return Prediction(gate, None, None, None)
    return Prediction(gate, r.scores, np.float32(r.confidence), r.label)
