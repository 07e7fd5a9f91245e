"""pdcnn.review: the module pdcnn.station.review, by its top-level path."""
from typing import TYPE_CHECKING

from ._old_paths import same_module
from .station import review as _module

same_module(__name__, _module)
if TYPE_CHECKING:  # the names, for type checkers
    from .station.review import *  # noqa: F401,F403
