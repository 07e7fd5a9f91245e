"""pdcnn.ood: the module pdcnn.training.ood, by its top-level path."""
from typing import TYPE_CHECKING

from ._old_paths import same_module
from .training import ood as _module

same_module(__name__, _module)
if TYPE_CHECKING:  # the names, for type checkers
    from .training.ood import *  # noqa: F401,F403
