"""The network's geometry as the C++ core defines it (src/network.h), read
from the extension pdcnn._core; the same numbers here when the package runs
without the extension (its numpy paths need none). A test holds the two
equal."""

from typing import Dict

# The core's numbers, for a package without its extension.
WITHOUT_EXTENSION: Dict[str, int] = {"SIGNAL_LENGTH": 1300000, "IMAGE_SIDE": 100, "CLASS_COUNT": 4}

try:
    from .._core import CLASS_COUNT, IMAGE_SIDE, SIGNAL_LENGTH
except ImportError:  # the extension is not built
    SIGNAL_LENGTH = WITHOUT_EXTENSION["SIGNAL_LENGTH"]  # samples the program reads from a recording
    IMAGE_SIDE = WITHOUT_EXTENSION["IMAGE_SIDE"]        # amplitude rows x time columns
    CLASS_COUNT = WITHOUT_EXTENSION["CLASS_COUNT"]      # class scores of the last layer

__all__ = ["CLASS_COUNT", "IMAGE_SIDE", "SIGNAL_LENGTH"]
