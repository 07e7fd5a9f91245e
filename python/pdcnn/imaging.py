"""pdcnn.imaging: the module pdcnn.reference.imaging, by its top-level path."""
from typing import TYPE_CHECKING

from ._old_paths import same_module
from .reference import imaging as _module

same_module(__name__, _module)
if TYPE_CHECKING:  # the names, for type checkers
    from .reference.imaging import *  # noqa: F401,F403
