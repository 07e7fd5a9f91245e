"""Classification for the monitoring station, behind one small class.

Today the recordings go through the batch program (pdcnn-batch) in small
groups: one run per group, its JSON Lines rows read back, its PNG images
kept. The model's ten files are copied once into a private folder when the
engine starts, so a model changed on disk while the monitor runs does not
change its results: the loaded model is kept (and its hash with it) until
the monitor is restarted.

Switching to the in-process core (pdcnn.Classifier) replaces `classify`'s
body: for each path, `signal = pdcnn.read_recording(path)`,
`r = classifier.classify(signal)`, the row from r's fields, and
`png_image(classifier.image(signal), png_path)`; errors become the row's
`error`. Everything else (identity, store, alarms) stays as it is.
"""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
from typing import List, Sequence

from .network import PARAMETERS
from .results import _typed

RECORDING_SUFFIXES = (".txt", ".npy")  # what the batch program reads, any letter case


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


def default_batch_exe() -> str:
    """PDCNN_BATCH_EXE, else build/pdcnn-batch of this checkout, else the one on PATH."""
    env = os.environ.get("PDCNN_BATCH_EXE")
    if env:
        return env
    here = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                        "build", "pdcnn-batch")
    return here if os.access(here, os.X_OK) else (shutil.which("pdcnn-batch") or "pdcnn-batch")


class Engine:
    """Classifies recordings with the model loaded at construction.

    classify(paths, image_dir, image_names) -> one dict per path (the batch
    table's typed columns, plus `image`: the PNG's file name in image_dir or
    None), in the order of paths.
    """

    def __init__(self, model_dir: str, batch_exe: str | None = None):
        _remove_copies_of_dead_engines()
        self._private = tempfile.mkdtemp(prefix="pdcnn-model-%d-" % os.getpid())
        try:
            for path in model_files(model_dir):
                shutil.copyfile(path, os.path.join(self._private, os.path.basename(path)))
        except OSError as e:
            self.close()
            raise RuntimeError("model folder %s: %s" % (model_dir, e)) from e
        self.model_dir = model_dir
        self.model_hash = model_hash(self._private)
        self.batch_exe = batch_exe or default_batch_exe()
        self._check_model()

    def _check_model(self) -> None:
        # A broken model ends the batch program before any recording (status 2):
        # found here, at start, rather than as an error row per recording.
        probe = os.path.join(self._private, "no-such-recording.npy")
        r = subprocess.run([self.batch_exe, "--model", self._private, "--format", "jsonl", probe],
                           capture_output=True, text=True)
        if r.returncode == 2:
            self.close()
            raise RuntimeError("model %s cannot be used: %s" % (self.model_dir, r.stderr.strip()))

    def classify(self, paths: Sequence[str], image_dir: str, image_names: Sequence[str]) -> List[dict]:
        """Rows for paths; image_names[i] is the PNG file name (in image_dir)
        for paths[i]'s image."""
        if not paths:
            return []
        scratch = tempfile.mkdtemp(prefix=".batch-", dir=image_dir)
        try:
            r = subprocess.run([self.batch_exe, "--model", self._private, "--format", "jsonl",
                                "--images", scratch, "--", *paths],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if r.returncode == 2:
                raise RuntimeError("pdcnn-batch failed: %s" % r.stderr.strip())
            lines = [json.loads(line) for line in r.stdout.splitlines() if line.strip()]
            if len(lines) != len(paths):
                raise RuntimeError("pdcnn-batch wrote %d rows for %d recordings: %s"
                                   % (len(lines), len(paths), r.stderr.strip()))
            rows = []
            for path, name, line, stem in zip(paths, image_names, lines, _image_stems(paths)):
                row = _typed(line)
                row["path"] = path
                png = os.path.join(scratch, stem + ".png")
                row["image"] = None
                if os.path.exists(png):
                    os.replace(png, os.path.join(image_dir, name))
                    row["image"] = name
                rows.append(row)
            return rows
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def close(self) -> None:
        shutil.rmtree(self._private, ignore_errors=True)


def _remove_copies_of_dead_engines() -> None:
    # A monitor killed with SIGKILL leaves its model copy behind; it is
    # removed by the next engine, once no process has that id.
    root = tempfile.gettempdir()
    for name in os.listdir(root):
        parts = name.split("-")
        if len(parts) == 4 and name.startswith("pdcnn-model-") and parts[2].isdigit():
            try:
                os.kill(int(parts[2]), 0)
            except ProcessLookupError:
                shutil.rmtree(os.path.join(root, name), ignore_errors=True)
            except OSError:
                pass


def _image_stems(paths: Sequence[str]) -> List[str]:
    # The batch program's image names: the recording's file name without its
    # suffix, "-2", "-3", ... for a name used again in the same batch.
    taken: set = set()
    out = []
    for p in paths:
        stem = os.path.splitext(os.path.basename(p))[0]
        unique, k = stem, 2
        while unique in taken:
            unique, k = "%s-%d" % (stem, k), k + 1
        taken.add(unique)
        out.append(unique)
    return out
