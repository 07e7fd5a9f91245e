"""pdcnn.mqtt: the module pdcnn.station.mqtt, by its top-level path."""
from typing import TYPE_CHECKING

from ._old_paths import same_module
from .station import mqtt as _module

same_module(__name__, _module)
if TYPE_CHECKING:  # the names, for type checkers
    from .station.mqtt import *  # noqa: F401,F403
