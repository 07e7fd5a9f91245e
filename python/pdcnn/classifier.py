"""pdcnn.classifier: the module pdcnn.core.classifier, by its top-level path."""
from typing import TYPE_CHECKING

from ._old_paths import same_module
from .core import classifier as _module

same_module(__name__, _module)
if TYPE_CHECKING:  # the names, for type checkers
    from .core.classifier import *  # noqa: F401,F403
