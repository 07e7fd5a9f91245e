"""pdcnn.torch_setup: the module pdcnn.training.torch_setup, by its top-level path."""
from typing import TYPE_CHECKING

from ._old_paths import same_module
from .training import torch_setup as _module

same_module(__name__, _module)
if TYPE_CHECKING:  # the names, for type checkers
    from .training.torch_setup import *  # noqa: F401,F403
