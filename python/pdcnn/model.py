"""The program's network as a torch module and its ten parameter files
(written from the module, read into it). The names, the files' layout and
the numpy forward pass are in pdcnn.network, which needs no torch; this
module offers them too.
"""

import os

import numpy as np
import torch
from torch import nn

from .files import read_values, write_values  # noqa: F401 (part of this module's interface)
from .network import (CLASS_COUNT, PARAMETERS, Prediction, load_arrays, network_scores,  # noqa: F401 (as above)
                      predict, state_key)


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


def load(folder):
    """A PDCNN holding the ten parameter files of folder, bit for bit."""
    model = PDCNN()
    arrays = load_arrays(folder)
    model.load_state_dict({state_key(n): torch.from_numpy(a.copy()) for n, a in arrays.items()})
    return model.eval()
