"""pdcnn.results: the module pdcnn.core.results, by its top-level path."""
from typing import TYPE_CHECKING

from ._old_paths import same_module
from .core import results as _module

same_module(__name__, _module)
if TYPE_CHECKING:  # the names, for type checkers
    from .core.results import *  # noqa: F401,F403
