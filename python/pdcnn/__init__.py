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

The modules, by role (each also importable by its top-level path:
pdcnn.classifier is pdcnn.core.classifier, `python3 -m pdcnn.train` runs
pdcnn.training.train):
  pdcnn.core       the C++ core in-process (classifier), Dask over it (dask),
                   parameter and recording files (files, recordings), the
                   batch program's tables and pictures (results), the program
                   as a subprocess (program), geometry, ood_score
  pdcnn.reference  the program's float32 computation in numpy, stage by stage
                   (forward), gate and image (imaging), parameter files and a
                   prediction (network)
  pdcnn.training   the torch module, export and load (model), synthetic
                   recordings (signals), and the tools train, evaluate, plot,
                   ood; torch_setup
  pdcnn.station    the monitoring station (monitor, review, store, ...)
"""

from typing import TYPE_CHECKING, Any

from .core.classifier import Classification, Classifier
from .core.files import read_values, write_values
from .core.recordings import RecordingError, RecordingNote, read_recording
from .core.results import read_image, read_table
from .reference.imaging import SIGNAL_LENGTH, Gate, Truncated, image
from .reference.network import CLASS_COUNT, PARAMETERS, Prediction, predict

# The modules the names above come from, also by their top-level paths
# (pdcnn.classifier is pdcnn.core.classifier). Bound here, not imported by
# those paths: `python3 -m pdcnn.<path>` runs a module not yet imported.
from .core import classifier, files, geometry, ood_score, recordings, results  # noqa: E402,F401
from .reference import forward, imaging, network  # noqa: E402,F401
from ._old_paths import OLD_PATHS  # noqa: E402

if TYPE_CHECKING:  # the names __getattr__ below imports on first use
    from .core import program  # noqa: F401
    from .training import evaluate, model, plot, signals, train  # noqa: F401
    from .training.model import PDCNN, export, load  # noqa: F401

_TORCH_NAMES = ("PDCNN", "export", "load")


def __getattr__(name: str) -> Any:
    # The torch module needs torch; the recordings, images, tables and the
    # numpy forward pass do not, so torch is imported on first use of a name
    # that needs it.
    if name in _TORCH_NAMES:
        from .training import model
        return getattr(model, name)
    if name in OLD_PATHS:  # pdcnn.signals, pdcnn.train, pdcnn.monitor, ...: imported on first use
        import importlib
        return importlib.import_module("." + name, __name__)
    raise AttributeError("module 'pdcnn' has no attribute %r" % name)

__all__ = ["Classifier", "Classification", "PDCNN", "export", "load", "image", "Gate", "predict", "Prediction",
           "signals", "read_table", "read_image", "read_values", "write_values", "PARAMETERS", "SIGNAL_LENGTH",
           "CLASS_COUNT", "read_recording", "RecordingError", "RecordingNote", "Truncated", "forward"]
