"""pdcnn.network: the module pdcnn.reference.network, by its top-level path."""
from typing import TYPE_CHECKING

from ._old_paths import same_module
from .reference import network as _module

same_module(__name__, _module)
if TYPE_CHECKING:  # the names, for type checkers
    from .reference.network import *  # noqa: F401,F403
