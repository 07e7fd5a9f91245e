"""pdcnn.geometry: the module pdcnn.core.geometry, by its top-level path."""
from typing import TYPE_CHECKING

from ._old_paths import same_module
from .core import geometry as _module

same_module(__name__, _module)
if TYPE_CHECKING:  # the names, for type checkers
    from .core.geometry import *  # noqa: F401,F403
