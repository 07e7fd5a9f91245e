"""Classification for the monitoring station, behind one small class.

The recordings go through the in-process C++ core (pdcnn.Classifier), read
by pdcnn-batch's own reader (`Classifier.classify_files`), so a stored row
holds exactly the values the batch program would write, and each classified
recording's picture is the one `pdcnn-batch --images` draws. The model's ten
files are read once when the engine starts (hashed from the same bytes that
are loaded), so a model changed on disk while the monitor runs does not
change its results: the loaded model is kept, with its hash, until the
monitor is restarted.
"""

from __future__ import annotations

import hashlib
import os
import shutil
import tempfile
from typing import List, Sequence

from .classifier import Classifier
from .network import PARAMETERS

RECORDING_SUFFIXES = (".txt", ".npy")  # what the batch's reader takes, any letter case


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


class Engine:
    """Classifies recordings with the model loaded at construction.

    classify(paths, image_dir, image_names) -> one dict per path (the batch
    table's typed columns, plus `image`: the PNG's file name in image_dir or
    None), in the order of paths.
    """

    def __init__(self, model_dir: str, threads: int | None = None):
        # A private copy, so that the hash and the loaded tensors are of the
        # same bytes even if the folder changes while they are read.
        private = tempfile.mkdtemp(prefix="pdcnn-model-")
        try:
            for path in model_files(model_dir):
                shutil.copyfile(path, os.path.join(private, os.path.basename(path)))
            self.model_hash = model_hash(private)
            self.classifier = Classifier(private, threads=threads)
        except (OSError, ValueError) as e:
            raise RuntimeError("model %s cannot be used: %s" % (model_dir, e)) from e
        finally:
            shutil.rmtree(private, ignore_errors=True)
        self.model_dir = model_dir

    def classify(self, paths: Sequence[str], image_dir: str, image_names: Sequence[str]) -> List[dict]:
        """Rows for paths; image_names[i] is the PNG file name (in image_dir)
        for paths[i]'s image."""
        if not paths:
            return []
        pngs = [os.path.join(image_dir, name) for name in image_names]
        frame = self.classifier.classify_files(list(paths), pictures=pngs)
        rows = []
        for record, name, png in zip(frame.to_dict("records"), image_names, pngs):
            row = {k: _plain(v) for k, v in record.items()}
            row["image"] = name if os.path.exists(png) and row["discharge"] is not None else None
            rows.append(row)
        return rows

    def close(self) -> None:
        """Nothing to release but memory; kept so callers need not know."""


def _plain(v):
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
