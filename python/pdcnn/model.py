"""The program's network as a torch module, its ten parameter files, and the
program's own float32 forward pass in numpy.

File `dataset/<name>.txt` holds tensor `<name>`, flattened in C order, one
number per line; `PDCNN().state_dict()` key `conv1.weight` is file
`conv1_weight.txt`, and so on: one key per file, same shape, same order.
"""

import os
from collections import namedtuple

import numpy as np
import torch
from torch import nn

from . import reference
from .files import read_values, write_values  # noqa: F401 (part of this module's interface)
from .imaging import image

CLASS_COUNT = 4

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


def state_key(name):
    """File name -> state_dict key: conv1_weight -> conv1.weight."""
    layer, kind = name.rsplit("_", 1)
    return layer + "." + kind


class PDCNN(nn.Module):
    """The program's network: three blocks of 3x3 convolution (padding 1),
    rectification and 2x2 max pooling with 32, 64 and 128 kernels, then a
    dense layer 18,432 -> 128 with rectification and a dense layer 128 -> 4.

    Input: images [N, 1, 100, 100] (or [N, 100, 100]) as `pdcnn.image`
    makes them, raw counts; output: the four raw class scores [N, 4]."""

    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(1, 32, 3, padding=1)
        self.conv2 = nn.Conv2d(32, 64, 3, padding=1)
        self.conv3 = nn.Conv2d(64, 128, 3, padding=1)
        self.fc1 = nn.Linear(128 * 12 * 12, 128)
        self.fc2 = nn.Linear(128, CLASS_COUNT)

    def forward(self, x):
        if x.dim() == 3:
            x = x.unsqueeze(1)
        for conv in (self.conv1, self.conv2, self.conv3):
            x = nn.functional.max_pool2d(torch.relu(conv(x)), 2)  # 100 -> 50 -> 25 -> 12
        x = torch.relu(self.fc1(x.flatten(1)))  # channel, row, column order, as the program
        return self.fc2(x)


# ----------------------------------------------------------------------------
# Parameter files


def as_arrays(model_or_state_dict):
    """{file name: float32 array of the tensor's shape} from a PDCNN or its
    state_dict (tensors or arrays); refuses missing, extra or misshapen keys."""
    sd = model_or_state_dict
    if isinstance(sd, nn.Module):
        sd = sd.state_dict()
    expected = {state_key(name): shape for name, shape in PARAMETERS}
    if set(sd) != set(expected):
        raise ValueError("state_dict keys %s, expected %s" % (sorted(sd), sorted(expected)))
    out = {}
    for name, shape in PARAMETERS:
        t = sd[state_key(name)]
        a = t.detach().cpu().numpy() if isinstance(t, torch.Tensor) else np.asarray(t)
        if tuple(a.shape) != shape:
            raise ValueError("%s has shape %s, expected %s" % (state_key(name), tuple(a.shape), shape))
        out[name] = a.astype(np.float32)
    return out


def export(model_or_state_dict, folder):
    """Writes the ten parameter files into folder (made if missing): the
    program's `dataset` directory. Values are rounded to float32."""
    arrays = as_arrays(model_or_state_dict)
    os.makedirs(folder, exist_ok=True)
    for name, _ in PARAMETERS:
        write_values(os.path.join(folder, name + ".txt"), arrays[name])


def load_arrays(folder):
    """{file name: float32 array} of the ten files in folder."""
    return {name: read_values(os.path.join(folder, name + ".txt"), int(np.prod(shape))).reshape(shape)
            for name, shape in PARAMETERS}


def load(folder):
    """A PDCNN holding the ten parameter files of folder, bit for bit."""
    model = PDCNN()
    arrays = load_arrays(folder)
    model.load_state_dict({state_key(n): torch.from_numpy(a.copy()) for n, a in arrays.items()})
    return model.eval()


# ----------------------------------------------------------------------------
# The program's forward pass, in numpy


Prediction = namedtuple("Prediction", "gate scores confidence label")
Prediction.__doc__ = """What the program reports for a recording.

gate        pdcnn.Gate (statistics, verdict, image)
scores      float32 [4] raw class scores, or None without a discharge
confidence  float32 softmax probability of the top class in percent, or None
label       the program's label (0-3), or None
"""


def network_scores(arrays, img):
    """The four class scores of a 100x100 image, with the program's float32
    arithmetic and summation order (bit for bit its scores)."""
    flat = {n: np.ascontiguousarray(a, np.float32).ravel() for n, a in arrays.items()}
    with np.errstate(all="ignore"):
        return reference.network(flat, np.ascontiguousarray(img, np.float32).ravel())


def predict(model, signal):
    """Classifies a recording as the program does, in numpy: model is a PDCNN,
    a state_dict or a folder of parameter files."""
    arrays = load_arrays(model) if isinstance(model, (str, os.PathLike)) else as_arrays(model)
    gate = image(signal)
    if not gate.discharge:
        return Prediction(gate, None, None, None)
    scores = network_scores(arrays, gate.image)
    s = [np.float32(v) for v in scores]
    with np.errstate(all="ignore"):
        return Prediction(gate, scores, reference.calculate_probabilities(s), reference.calculate_label(s))
