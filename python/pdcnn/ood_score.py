"""pdcnn.ood_score: the module pdcnn.core.ood_score, by its top-level path."""
from typing import TYPE_CHECKING

from ._old_paths import same_module
from .core import ood_score as _module

same_module(__name__, _module)
if TYPE_CHECKING:  # the names, for type checkers
    from .core.ood_score import *  # noqa: F401,F403
