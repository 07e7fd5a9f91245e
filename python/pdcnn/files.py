"""pdcnn.files: the module pdcnn.core.files, by its top-level path."""
from typing import TYPE_CHECKING

from ._old_paths import same_module
from .core import files as _module

same_module(__name__, _module)
if TYPE_CHECKING:  # the names, for type checkers
    from .core.files import *  # noqa: F401,F403
