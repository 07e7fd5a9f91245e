"""The program's network as a torch module and its ten parameter files
(written from the module, read into it). The names, the files' layout and
the numpy forward pass are in pdcnn.network, which needs no torch; this
module offers them too.
"""

from __future__ import annotations

import os
import sys
import warnings
from typing import Any, List, Optional

import numpy as np
import numpy.typing as npt

from ..reference.forward import LabelRuleWarning
from ..core.files import PathLike, check_finite_parameters, read_values, write_values  # noqa: F401 (part of this module's interface)
from ..reference.network import (CLASS_COUNT, PARAMETERS, Prediction, as_arrays, load_arrays,  # noqa: F401 (as above)
                      network_scores, predict, state_key)
from .torch_setup import nn, torch


class PDCNN(nn.Module):
    """The program's network: three blocks of 3x3 convolution (padding 1),
    rectification and 2x2 max pooling with 32, 64 and 128 kernels, then a
    dense layer 18,432 -> 128 with rectification and a dense layer 128 -> 4.

    Input: images [N, 1, 100, 100] (or [N, 100, 100]) as `pdcnn.image`
    makes them, raw counts; output: the four raw class scores [N, 4]."""

    def __init__(self) -> None:
        super().__init__()
        self.conv1 = nn.Conv2d(1, 32, 3, padding=1)
        self.conv2 = nn.Conv2d(32, 64, 3, padding=1)
        self.conv3 = nn.Conv2d(64, 128, 3, padding=1)
        self.fc1 = nn.Linear(128 * 12 * 12, 128)
        self.fc2 = nn.Linear(128, CLASS_COUNT)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        if x.dim() == 3:
            x = x.unsqueeze(1)
        for conv in (self.conv1, self.conv2, self.conv3):
            x = nn.functional.max_pool2d(torch.relu(conv(x)), 2)  # 100 -> 50 -> 25 -> 12
        x = torch.relu(self.fc1(x.flatten(1)))  # channel, row, column order, as the program
        return self.fc2(x)


# ----------------------------------------------------------------------------
# Parameter files


LABEL_FLOOR = -100.0  # the program's label ignores scores below this


def label_rule_violations(scores: npt.ArrayLike) -> int:
    """How many rows of scores float [N, 4] hold a score below -100: there
    the program's label (its running maximum starts at -100) can differ from
    the argmax, e.g. label 0 when all four are below."""
    return int((np.asarray(scores, np.float64) < LABEL_FLOOR).any(axis=1).sum())


_default_probe: List[npt.NDArray[np.float32]] = []


def default_probe() -> npt.NDArray[np.float32]:
    """Images float32 [4, 100, 100] of one synthetic recording per class."""
    if not _default_probe:
        from . import signals
        from ..reference.imaging import image
        _default_probe.append(np.stack([image(x).image for x in signals.probe_recordings()]))
    return _default_probe[0]


def check_label_rule(model_or_state_dict: Any, probe: Optional[npt.ArrayLike] = None, who: str = "pdcnn.export") -> int:
    """Warns (LabelRuleWarning, also on standard error, as `who`) when the
    model's scores on the probe images float32 [N, 100, 100] (default: one
    synthetic recording per class) fall below -100; returns how many images
    did."""
    sd = model_or_state_dict.state_dict() if isinstance(model_or_state_dict, nn.Module) else model_or_state_dict
    model = PDCNN()
    model.load_state_dict({k: torch.as_tensor(np.asarray(v, np.float32)) for k, v in sd.items()})
    images = default_probe() if probe is None else np.asarray(probe, np.float32)
    with torch.no_grad():
        scores = model.eval()(torch.from_numpy(images).reshape(-1, 1, 100, 100)).numpy()
    low = label_rule_violations(scores)
    if low:
        text = ("%d of %d probe images get a class score below %g (lowest %.1f): the program's label ignores "
                "such scores, so it can print another class than the largest score (label 0 when all are "
                "below). Add one number to all of fc2.bias to lift them; softmax and argmax do not change."
                % (low, len(images), LABEL_FLOOR, float(scores.min())))
        print(who + ": WARNING: " + text, file=sys.stderr, flush=True)
        warnings.warn(text, LabelRuleWarning, stacklevel=3)
    return low


def export(model_or_state_dict: Any, folder: PathLike, probe: Any = None) -> None:
    """Writes the ten parameter files into folder (made if missing): the
    program's `dataset` directory. Values are rounded to float32. Warns
    when the model's scores on probe (see check_label_rule) fall below -100;
    probe=False skips that check."""
    arrays = as_arrays(model_or_state_dict)
    check_finite_parameters({name: arrays[name] for name, _ in PARAMETERS})
    if probe is not False:
        check_label_rule({state_key(n): a for n, a in arrays.items()}, probe)
    os.makedirs(folder, exist_ok=True)
    for name, _ in PARAMETERS:
        write_values(os.path.join(os.fsdecode(folder), name + ".txt"), arrays[name])


def load(folder: PathLike, probe: bool = True) -> PDCNN:
    """A PDCNN holding the ten parameter files of folder, bit for bit;
    warns as export does when its scores on the default probe fall below
    -100 (probe=False skips that check)."""
    model = PDCNN()
    arrays = load_arrays(folder)
    model.load_state_dict({state_key(n): torch.from_numpy(a.copy()) for n, a in arrays.items()})
    if probe:
        check_label_rule(model, who="pdcnn.load")
    return model.eval()
