"""pdcnn.dask: the module pdcnn.core.dask, by its top-level path."""
from typing import TYPE_CHECKING

from ._old_paths import same_module
from .core import dask as _module

same_module(__name__, _module)
if TYPE_CHECKING:  # the names, for type checkers
    from .core.dask import *  # noqa: F401,F403
