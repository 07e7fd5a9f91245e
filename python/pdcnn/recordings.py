"""pdcnn.recordings: the module pdcnn.core.recordings, by its top-level path."""
from typing import TYPE_CHECKING

from ._old_paths import same_module
from .core import recordings as _module

same_module(__name__, _module)
if TYPE_CHECKING:  # the names, for type checkers
    from .core.recordings import *  # noqa: F401,F403
