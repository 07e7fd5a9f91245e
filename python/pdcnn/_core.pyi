# The types of the extension pdcnn._core (src/python/core_module.cpp), for
# type checkers: the module itself is C++ and carries no hints. The test
# python_mypy_stubtest compares them with the built module (mypy's stubtest).

from typing import Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

SIGNAL_LENGTH: int
IMAGE_SIDE: int
CLASS_COUNT: int

# (given, samples, max, mean, std, discharge, confidence, scores [4], label,
# nonfinite, image [100, 100] or None); confidence, scores and label mean
# something only with a discharge.
_ClassifyTuple = Tuple[int, int, float, float, float, bool, float, Tuple[float, ...], int, int,
                      Optional[npt.NDArray[np.float32]]]

# pdcnn-batch's row of one recording file by column name (TABLE_COLUMNS):
# an int, float, bool or str by the column's kind, None where the batch
# writes an empty field.
_FileRow = Dict[str, Union[None, bool, int, float, str]]

TABLE_COLUMNS: List[str]

def table_column_kinds() -> List[Tuple[str, str]]: ...

class NetworkError(ValueError): ...

class Network:
    @staticmethod
    def from_folder(folder: str) -> Tuple[Network, List[str]]: ...
    @staticmethod
    def from_arrays(arrays: Sequence[npt.NDArray[np.float32]]) -> Network: ...
    def arrays(self) -> List[npt.NDArray[np.float32]]: ...

def tensor_table() -> List[Tuple[str, Tuple[int, ...]]]: ...
def write_picture(png: str, image: npt.ArrayLike) -> str: ...
def open_input(path: bytes) -> Tuple[int, int]: ...
def row_note(samples: int, used: int, std: float, nonfinite: int) -> str: ...
def read_text(path: str, capacity: int) -> Tuple[npt.NDArray[np.float32], int, int]: ...
def value_lines(values: npt.ArrayLike) -> bytes: ...
def classify(network: Network, signal: npt.NDArray[np.floating], want_image: bool = ...,
             scalar_twins: bool = ..., workers: int = ...) -> _ClassifyTuple: ...
def classify_many(network: Network, signals: Sequence[npt.NDArray[np.floating]], threads: int,
                  scalar_twins: bool = ...) -> List[_ClassifyTuple]: ...
def classify_files(network: Network, paths: Sequence[bytes], threads: int,
                   pngs: Sequence[bytes] = ...) -> List[_FileRow]: ...
def classify_files_hashed(network: Network, paths: Sequence[bytes], threads: int,
                          pngs: Sequence[bytes] = ...) -> Tuple[List[_FileRow], List[str]]: ...
