"""pdcnn from Python: train its network with PyTorch, write the parameter
files the program reads, and check that the program agrees.

    import pdcnn
    model = pdcnn.PDCNN()                  # torch.nn.Module, the program's network
    pdcnn.export(model, "run1/dataset")    # the ten parameter files
    model = pdcnn.load("run1/dataset")     # and back, bit for bit
    gate = pdcnn.image(signal)             # the program's gate and 100x100 image
    clf = pdcnn.Classifier("run1/dataset")  # the C++ core in-process (extension pdcnn._core)
    clf.classify(signal).label             # what the program prints, bit for bit
    signal = pdcnn.signals.recording("corona", seed=7)   # synthetic recordings
    signal = pdcnn.read_recording("scope.csv", channel="CH1")  # .txt .npy .h5 .mat .csv raw

Modules: classifier (the C++ core in-process), network (parameter files, numpy forward pass), model (the torch
module, export and load), imaging (gate and image), signals (synthetic
recordings), recordings (recording files in acquisition formats),
program (runs the C++ program), results (the batch program's
tables and image dumps), train, evaluate and plot (command-line tools,
`python3 -m pdcnn.train` etc.), forward (the program's float32 computation
in numpy, stage by stage).
"""

from typing import TYPE_CHECKING, Any

from . import forward, signals
from .classifier import Classification, Classifier
from .files import read_values, write_values
from .imaging import SIGNAL_LENGTH, Gate, Truncated, image
from .network import CLASS_COUNT, PARAMETERS, Prediction, predict
from .recordings import RecordingError, RecordingNote, read_recording
from .results import read_image, read_table

if TYPE_CHECKING:  # the names __getattr__ below imports on first use
    from . import evaluate, model, plot, program, train  # noqa: F401
    from .model import PDCNN, export, load  # noqa: F401

_TORCH_NAMES = ("PDCNN", "export", "load")


def __getattr__(name: str) -> Any:
    # The torch module needs torch; the recordings, images, tables and the
    # numpy forward pass do not, so torch is imported on first use of a name
    # that needs it.
    if name in _TORCH_NAMES:
        from . import model
        return getattr(model, name)
    if name in ("model", "program", "train", "evaluate", "plot"):
        import importlib
        return importlib.import_module("." + name, __name__)
    raise AttributeError("module 'pdcnn' has no attribute %r" % name)

__all__ = ["Classifier", "Classification", "PDCNN", "export", "load", "image", "Gate", "predict", "Prediction",
           "signals", "read_table", "read_image", "read_values", "write_values", "PARAMETERS", "SIGNAL_LENGTH",
           "CLASS_COUNT", "read_recording", "RecordingError", "RecordingNote", "Truncated", "forward"]
