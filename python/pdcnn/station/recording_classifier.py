"""Classification for the monitoring station, behind one small class.

The recordings go through the in-process C++ core (pdcnn.Classifier).
.txt and .npy files are read by pdcnn-batch's own reader
(`Classifier.classify_files`), so a stored row holds exactly the values the
batch program would write, and each classified recording's picture is the
one `pdcnn-batch --images` draws. The other formats the package reads
(HDF5, MATLAB, CSV, raw binary: pdcnn.read_recording) are read in Python and
classified with `Classifier.classify`; what their reader needs to know (the
raw dtype, the CSV channel, ...) is given once for all as ReadOptions, and
their picture is drawn as the batch draws one. A file that cannot be read
is an error row naming why. The model's ten
files are read once when the RecordingClassifier starts (hashed from the same bytes that
are loaded), so a model changed on disk while the monitor runs does not
change its results: the loaded model is kept, with its hash, until the
monitor is restarted.
"""

from __future__ import annotations

import hashlib
import os
import shutil
import tempfile
import warnings
from dataclasses import dataclass
from typing import Any, List, Optional, Sequence, Union

import numpy as np

from ..core import ood_score as ood
from ..core.classifier import Classifier, file_record, results_frame
from .guard import file_content_hash
from ..reference.network import PARAMETERS
from ..core.results import COLUMN_KINDS
from ..core.recordings import _EXTENSIONS, RecordingError, read_recording

BATCH_SUFFIXES = (".txt", ".npy")  # what the batch's reader takes, any letter case
RECORDING_SUFFIXES = tuple(sorted(_EXTENSIONS))  # every format pdcnn.read_recording knows


@dataclass(frozen=True)
class ReadOptions:
    """What the readers of the formats with choices are told (None: their
    default): raw binary's numpy dtype and header bytes (a raw file without
    a dtype is an error row), the CSV channel (name or number), the HDF5
    dataset, the MATLAB variable."""
    raw_dtype: Optional[str] = None
    raw_offset: int = 0
    csv_channel: Optional[str] = None
    hdf5_dataset: Optional[str] = None
    mat_variable: Optional[str] = None

    def read(self, path: str) -> np.ndarray:
        """The samples of path (float32 [n]); RecordingError or OSError if it cannot be read."""
        fmt = _EXTENSIONS.get(os.path.splitext(path)[1].lower())
        if fmt == "raw" and self.raw_dtype is None:
            raise RecordingError("%s: a raw binary recording; start the monitor with --raw-dtype (and "
                                 "--raw-offset for a header) to read it" % path)
        text = self.csv_channel
        channel: Union[str, int, None] = int(text) if text is not None and text.isdigit() else text
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # what a reader skipped (header lines...) is no error
            return read_recording(path, format=fmt, dataset=self.hdf5_dataset, variable=self.mat_variable,
                                  channel=channel, dtype=self.raw_dtype if fmt == "raw" else None,
                                  offset=self.raw_offset)


def write_picture(png: str, image: np.ndarray) -> str:
    """pdcnn-batch's picture of image (float32 [100, 100]) at png, drawn by
    the core's own writer, under a temporary name and renamed: a reader never
    sees half a file. '' or why it was not written."""
    from .. import _core
    return _core.write_picture(png, image)


def picture_name(content_hash: Optional[str]) -> str:
    """A picture's file name by its recording's content ('' without a hash)."""
    return "%s.png" % content_hash[:32] if content_hash else ""


def model_files(model_dir: str) -> List[str]:
    """The ten parameter files of a model folder, in the network's order."""
    return [os.path.join(model_dir, name + ".txt") for name, _ in PARAMETERS]


def model_hash(model_dir: str) -> str:
    """sha256 (hex) over the ten parameter files, each as its name and bytes."""
    h = hashlib.sha256()
    for path in model_files(model_dir):
        with open(path, "rb") as f:
            data = f.read()
        h.update(os.path.basename(path).encode() + b"\0" + str(len(data)).encode() + b"\0" + data)
    return h.hexdigest()


class RecordingClassifier:
    """Classifies recordings with the model loaded at construction.

    classify(paths, image_dir, image_names) -> one dict per path (the batch
    table's typed columns, plus `image`: the PNG's file name in image_dir or
    None, and `content_hash`: the sha256 of the file's bytes, None for a
    file that could not be opened), in the order of paths.
    """

    def __init__(self, model_dir: str, threads: int | None = None, read_options: ReadOptions = ReadOptions()):
        # A private copy, so that the hash and the loaded tensors are of the
        # same bytes even if the folder changes while they are read.
        private = tempfile.mkdtemp(prefix="pdcnn-model-")
        try:
            for path in model_files(model_dir):
                shutil.copyfile(path, os.path.join(private, os.path.basename(path)))
            self.model_hash = model_hash(private)
            fit = os.path.join(model_dir, ood.FILE_NAME)
            if os.path.isfile(fit):  # the OOD fit goes with the tensors it was fitted on
                shutil.copyfile(fit, os.path.join(private, ood.FILE_NAME))
            self.classifier = Classifier(private, threads=threads)
        except (OSError, ValueError) as e:
            raise RuntimeError("model %s cannot be used: %s" % (model_dir, e)) from e
        finally:
            shutil.rmtree(private, ignore_errors=True)
        self.model_dir = model_dir
        self.read_options = read_options

    def classify(self, paths: Sequence[str], image_dir: str, image_names: Optional[Sequence[str]] = None,
                 folder: str = "") -> List[dict]:
        """Rows for paths; image_names[i] is the PNG file name (in image_dir)
        for paths[i]'s image. Without image_names the pictures are named by
        content, <first 32 digits of the hash>.png in image_dir's subfolder
        `folder`; each file is read once, for its row and its hash."""
        by_content = image_names is None
        where = os.path.join(image_dir, folder, "")
        pngs = [where] * len(paths) if by_content else [os.path.join(image_dir, n) for n in image_names or ()]
        batch = [i for i, p in enumerate(paths) if p.lower().endswith(BATCH_SUFFIXES)]
        rows: List[Optional[dict]] = [None] * len(paths)
        for i, row in zip(batch, self._batch_rows([paths[i] for i in batch], [pngs[i] for i in batch])):
            rows[i] = row
        done = [row if row is not None else self._classify_in_python(path, png)
                for row, path, png in zip(rows, paths, pngs)]
        for i, (row, png) in enumerate(zip(done, pngs)):
            if by_content:
                name = picture_name(row.get("content_hash"))
                png = os.path.join(where, name) if name else ""
                name = os.path.join(folder, name) if folder and name else name
            else:
                name = image_names[i]  # type: ignore[index]
            row["image"] = name if row.get("discharge") is not None and png and os.path.exists(png) else None
        return done

    def _batch_rows(self, paths: List[str], pngs: List[str]) -> List[dict]:
        """Rows of recordings in the batch's formats, read by its reader; an
        unexpected failure of the group is narrowed down to the recording
        behind it, whose row then names it."""
        if not paths:
            return []
        try:
            found, hashes = self.classifier.file_rows_hashed(paths, pictures=pngs)
            rows = [file_row(p, r, self.classifier.ood_fit) for p, r in zip(paths, found)]
            for row, digest in zip(rows, hashes):
                row["content_hash"] = digest or None
            return rows
        except Exception as e:  # noqa: BLE001 - whatever it was, it is that recording's row
            if len(paths) == 1:
                return [error_row(paths[0], unexpected(e))]
            return [row for p, png in zip(paths, pngs) for row in self._batch_rows([p], [png])]

    def _classify_in_python(self, path: str, png: str) -> dict:
        """The row of a recording in a format the batch's reader does not
        take; an error row (path and error) if it cannot be read, or for
        any unexpected failure (named)."""
        try:
            digest = file_content_hash(path)  # opened without blocking: never on a FIFO
        except OSError as e:
            return error_row(path, str(e))
        try:
            x = self.read_options.read(path)
        except (RecordingError, OSError) as e:
            return error_row(path, str(e), digest)
        except Exception as e:  # noqa: BLE001 - a reader's failure is that recording's error row
            return error_row(path, unexpected(e), digest)
        try:
            result = self.classifier.classify(x)
            row = {k: _plain(v) for k, v in results_frame([path], [result]).to_dict("records")[0].items()}
            row["content_hash"] = digest
            if png.endswith(os.sep):
                png = os.path.join(png, picture_name(digest))
            if result.discharge:
                why = write_picture(png, self.classifier.image(x))
                if why:
                    row["error"] = why
        except Exception as e:  # noqa: BLE001
            return error_row(path, unexpected(e), digest)
        return row

    def close(self) -> None:
        """Nothing to release but memory; kept so callers need not know."""


def file_row(path: str, row: dict, ood_fit: Optional[ood.OodFit]) -> dict:
    """One of Classifier.file_rows' rows as a dict of plain values: what
    pdcnn.classifier.files_frame makes of it, None where the table holds
    NaN or nothing. Built directly, without the table (the monitor's table
    and back cost 0.12-0.15 ms per recording, this 0.013)."""
    rec = file_record(path, row, ood_fit)
    for c, kind in COLUMN_KINDS.items():
        if kind == "number":
            rec[c] = _number(rec[c])
    return rec


def error_row(path: str, error: str, content_hash: Optional[str] = None) -> dict:
    """The row of a recording that could not be classified: its error (and
    its content hash when its bytes were read)."""
    return {"path": path, "discharge": None, "error": error, "content_hash": content_hash}


def unexpected(e: BaseException) -> str:
    """An error nobody planned for, named by its type (for the row and the log)."""
    return "%s: %s" % (type(e).__name__, e)


def _number(v: Any) -> Optional[float]:
    # A float as the store takes it: None for NaN (an empty field of the table).
    return None if v is None or v != v else float(v)


def _plain(v: Any) -> Any:
    """A frame value as the store takes it: None for a missing one."""
    try:
        import pandas as pd
        if v is None or pd.isna(v):
            return None
    except (TypeError, ValueError):
        pass
    if hasattr(v, "item"):
        return v.item()
    return v


Engine = RecordingClassifier  # the class's other name, kept for callers that use it
