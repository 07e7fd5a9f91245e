"""pdcnn.train: the module pdcnn.training.train, by its top-level path."""
from typing import TYPE_CHECKING

from ._old_paths import same_module
from .training import train as _module

same_module(__name__, _module)
if TYPE_CHECKING:  # the names, for type checkers
    from .training.train import *  # noqa: F401,F403
