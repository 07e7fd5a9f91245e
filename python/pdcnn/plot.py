"""pdcnn.plot: the module pdcnn.training.plot, by its top-level path."""
from typing import TYPE_CHECKING

from ._old_paths import same_module
from .training import plot as _module

same_module(__name__, _module)
if TYPE_CHECKING:  # the names, for type checkers
    from .training.plot import *  # noqa: F401,F403
