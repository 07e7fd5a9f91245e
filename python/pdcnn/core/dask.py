"""Classifying an archive of recording files on a Dask cluster.

    from distributed import Client
    table = pdcnn.dask.classify_archive(["archive/"], "run1/dataset", client=Client("scheduler:8786"))

Each worker holds one `pdcnn.Classifier` (a worker plugin ships the model
once, as its ten tensors), reads its share of the recordings itself (the
paths must be visible on every worker: a shared folder) and returns
pdcnn-batch's rows for them; the table comes back in the order given, with
the batch's columns and values. A recording that cannot be read gives its
error row, as in the batch.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, List, Optional, Sequence, Union

import dask.config
import distributed
from distributed.diagnostics.plugin import WorkerPlugin

from .classifier import Classifier, ModelLike, files_frame
from .ood_score import OodFit

if TYPE_CHECKING:
    import dask.dataframe
    import pandas

PLUGIN_NAME = "pdcnn-classifier"
RECORDING_SUFFIXES = (".txt", ".npy")

PathLike = Union[str, "os.PathLike[str]"]


def expand_paths(paths: Sequence[PathLike]) -> List[str]:
    """The recordings named by paths, as pdcnn-batch lists them: a file as
    given, a folder as its *.txt and *.npy files (any letter case, names
    starting with a dot left out) sorted by name, not recursive."""
    out: List[str] = []
    for p in paths:
        p = os.fspath(p)
        if not os.path.isdir(p):
            out.append(p)
            continue
        names = sorted(n for n in os.listdir(p)
                       if not n.startswith(".") and n.lower().endswith(RECORDING_SUFFIXES)
                       and not os.path.isdir(os.path.join(p, n)))
        out.extend(os.path.join(p, n) for n in names)
    return out


class ClassifierPlugin(WorkerPlugin):
    """Made on the client, set up once on each worker: the worker's
    Classifier for one model, splitting a task's recordings over the
    worker's threads. Named after the model's fingerprint, so that several
    models may be on the workers at once and each is shipped only once."""

    def __init__(self, classifier: Classifier):
        self.classifier = classifier  # pickled as its ten tensors
        self.name = plugin_name(classifier)

    def setup(self, worker: distributed.Worker) -> None:
        self.classifier.threads = max(1, int(worker.state.nthreads or 1))


def plugin_name(classifier: Classifier) -> str:
    """The worker plugin's name for classifier's model."""
    return "%s-%s" % (PLUGIN_NAME, classifier.fingerprint())


def _registered(name: str, dask_scheduler: Any = None) -> bool:
    return name in dask_scheduler.worker_plugins


def ensure_plugin(client: "distributed.Client", classifier: Classifier) -> str:
    """Puts classifier's model on every worker of client's cluster (and on
    any that joins later) unless the scheduler already has it; its plugin
    name. The ten tensors (about 10 MB) travel once per cluster and model,
    not once per call."""
    name = plugin_name(classifier)
    if not client.run_on_scheduler(_registered, name):
        client.register_worker_plugin(ClassifierPlugin(classifier), name=name)
    return name


def local_cluster(n_workers: Optional[int] = None) -> "distributed.LocalCluster":
    """A cluster on this machine set up as classify_archive wants it: one
    worker process per CPU (or n_workers), one thread each, no dashboard,
    and the workers' statistical profiler off. The profiler samples every
    thread's stack a hundred times a second on the worker's event loop:
    about 10 ms of CPU a second per worker, which the classification
    itself never needs (a real cluster: see docs/python.md)."""
    with dask.config.set({"distributed.worker.profile.enabled": False}):
        return distributed.LocalCluster(n_workers=n_workers or os.cpu_count() or 1, threads_per_worker=1,
                                        processes=True, dashboard_address=None)


def _classifier_of(plugin: str) -> Classifier:
    found = distributed.get_worker().plugins[plugin]
    if not isinstance(found, ClassifierPlugin):
        raise TypeError("worker plugin %s is not pdcnn's ClassifierPlugin" % plugin)
    return found.classifier


def _classify_rows(paths: List[str], plugin: str) -> list:
    # The row tuples as they come from the core: small to pickle, made into
    # a table once, on the client.
    return _classifier_of(plugin).file_rows(paths)


def _classify_chunk(paths: List[str], plugin: str, ood_fit: Optional[OodFit]) -> "pandas.DataFrame":
    # The OOD threshold travels with the call: the plugin is named by the
    # ten tensors alone, so the workers' copy may carry another model's fit.
    return files_frame(paths, _classifier_of(plugin).file_rows(paths), ood_fit)


def classify_archive(paths: Sequence[PathLike], model: Union[ModelLike, Classifier],
                     client: Optional["distributed.Client"] = None, chunk: int = 48,
                     lazy: bool = False) -> Union["pandas.DataFrame", "dask.dataframe.DataFrame"]:
    """pdcnn-batch's table for the recordings named by paths (files and
    folders), classified on a Dask cluster.

    model: a model folder, a pdcnn.PDCNN, a state_dict, a dict of arrays or a
    Classifier. client: a distributed.Client; default the current one, or a
    local_cluster() made for this call. chunk: recordings per task; best a
    multiple of the 8 whose gates a worker thread runs side by side (a
    group of 2 costs nearly what 8 cost). lazy: return a
    dask.dataframe.DataFrame (one partition per task, rows in the order
    given) instead of gathering a pandas.DataFrame, for lists too long to
    hold in one process. The model is put on the workers once per cluster
    (kept there for later calls).
    """
    if chunk < 1:
        raise ValueError("chunk must be at least 1, not %r" % chunk)
    classifier = model if isinstance(model, Classifier) else Classifier(model)
    files = expand_paths(paths)
    owned = None
    if client is None:
        try:
            client = distributed.get_client()
        except ValueError:  # no client yet: a local cluster for this call
            if lazy:
                raise ValueError("lazy=True needs a client that outlives the call (client=...)") from None
            owned = local_cluster()
            client = distributed.Client(owned)
    try:
        plugin = ensure_plugin(client, classifier)
        chunks = [files[i:i + chunk] for i in range(0, len(files), chunk)]
        if lazy:
            import dask.dataframe as dd
            futures = client.map(_classify_chunk, chunks, plugin=plugin, ood_fit=classifier.ood_fit, pure=False)
            return dd.from_delayed(futures, meta=files_frame([], []), verify_meta=False)
        futures = client.map(_classify_rows, chunks, plugin=plugin, pure=False)
        rows = [row for part in client.gather(futures) for row in part]
        return files_frame(files, rows, classifier.ood_fit)
    finally:
        if owned is not None:
            client.close()
            owned.close()
