"""pdcnn.guard: the module pdcnn.station.guard, by its top-level path."""
from typing import TYPE_CHECKING

from ._old_paths import same_module
from .station import guard as _module

same_module(__name__, _module)
if TYPE_CHECKING:  # the names, for type checkers
    from .station.guard import *  # noqa: F401,F403
