"""pdcnn.engine: the module pdcnn.station.recording_classifier, by its top-level path."""
from typing import TYPE_CHECKING

from ._old_paths import same_module
from .station import recording_classifier as _module

same_module(__name__, _module)
if TYPE_CHECKING:  # the names, for type checkers
    from .station.recording_classifier import *  # noqa: F401,F403
