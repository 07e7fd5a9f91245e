"""pdcnn.dask on a two-process local cluster against pdcnn-batch: the same
table, row for row and value for value, in the order given."""

import math
import os
import subprocess

import numpy as np
import pytest

import pdcnn

if not pdcnn.classifier.available():
    if os.environ.get("PDCNN_REQUIRE_EXTENSION"):
        pytest.fail(pdcnn.classifier.NO_EXTENSION_HINT, pytrace=False)
    pytest.skip(pdcnn.classifier.NO_EXTENSION_HINT, allow_module_level=True)

distributed = pytest.importorskip("distributed")
import pdcnn.dask  # noqa: E402
from pdcnn.results import COLUMNS, read_table  # noqa: E402
from conftest import random_state_dict  # noqa: E402


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    """A folder of recordings of every kind the batch tells apart, and a
    model folder."""
    model = tmp_path_factory.mktemp("model")
    pdcnn.export(random_state_dict(3), str(model))
    folder = tmp_path_factory.mktemp("archive")
    for i, kind in enumerate(["surface", "noise", "corona", "floating", "internal"]):
        np.save(folder / ("r%d.npy" % i), pdcnn.signals.recording(kind, seed=20 + i))
    nan = pdcnn.signals.recording("surface", seed=30)
    nan[7] = np.nan
    np.save(folder / "r5_nan.npy", nan)
    np.save(folder / "r6_short.npy", pdcnn.signals.recording("corona", seed=31)[:300_000].astype(np.float64))
    np.save(folder / "r7_long.npy", np.concatenate([pdcnn.signals.recording("internal", seed=32),
                                                     np.ones(10, np.float32)]))
    pdcnn.write_values(str(folder / "r8.txt"), pdcnn.signals.recording("floating", seed=33)[:200_000])
    np.save(folder / "r9_2d.npy", np.zeros((10, 10), np.float32))
    (folder / ".hidden.npy").write_bytes(b"not a recording")
    return str(model), str(folder)


def _same(a, b):
    if a is None or (isinstance(a, float) and math.isnan(a)):
        return b is None or (isinstance(b, float) and math.isnan(b))
    if isinstance(a, float):
        return np.float32(a).view(np.uint32) == np.float32(b).view(np.uint32)
    return a == b


def _row(frame_row):
    return {k: (None if v is None or (not isinstance(v, (float, str)) and pd_isna(v)) else v)
            for k, v in frame_row.items()}


def pd_isna(v):
    import pandas as pd
    return pd.isna(v)


def _profiling(dask_worker=None):
    return "profile" in dask_worker.periodic_callbacks


def test_a_two_worker_cluster_gives_the_batch_table(archive, batch_exe, tmp_path):
    model, folder = archive
    table = tmp_path / "batch.csv"
    subprocess.run([batch_exe, "--model", model, "--output", str(table), folder], check=False,
                   stderr=subprocess.DEVNULL)
    expected = read_table(str(table))
    with pdcnn.dask.local_cluster(2) as cluster, distributed.Client(cluster) as client:
        got = pdcnn.dask.classify_archive([folder], model, client=client, chunk=3)
        lazy = pdcnn.dask.classify_archive([folder], model, client=client, chunk=4, lazy=True).compute()
        profiling = client.run(_profiling)
    assert list(profiling.values()) == [False, False], "the workers' profiler must be off: %s" % profiling
    assert tuple(got.columns) == COLUMNS
    assert len(got) == len(expected) == 10
    for frame in (got, lazy.reset_index(drop=True)):
        for want, have in zip(expected, frame.to_dict("records")):
            have = _row(have)
            bad = [k for k in COLUMNS if not _same(want[k], have[k])]
            assert not bad, (want["path"], {k: (want[k], have[k]) for k in bad})
    by_name = {os.path.basename(r["path"]): r for r in expected}
    assert by_name["r9_2d.npy"]["error"] and by_name["r7_long.npy"]["note"]  # the table shows both kinds
    assert by_name["r5_nan.npy"]["nonfinite_samples"] == 1


def test_a_model_is_checked_before_any_work(tmp_path):
    with pytest.raises(ValueError, match="model folder"):
        pdcnn.dask.classify_archive([str(tmp_path)], str(tmp_path / "missing"), client=object())


def _pdcnn_plugins(dask_worker=None):
    return {name: id(p) for name, p in dask_worker.plugins.items() if name.startswith("pdcnn-classifier")}


def test_a_model_is_shipped_once_per_cluster_and_several_may_be_there(archive, tmp_path):
    model, folder = archive
    other = tmp_path / "other"
    pdcnn.export(random_state_dict(4), str(other))
    files = [os.path.join(folder, "r0.npy"), os.path.join(folder, "r1.npy")]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        first = pdcnn.dask.classify_archive(files, model, client=client, chunk=1)
        shipped = client.run(_pdcnn_plugins)
        again = pdcnn.dask.classify_archive(files, pdcnn.Classifier(model), client=client, chunk=1)
        assert client.run(_pdcnn_plugins) == shipped  # the same objects: not sent again
        mixed = pdcnn.dask.classify_archive(files, str(other), client=client, chunk=1)
        now = client.run(_pdcnn_plugins)
    assert all(len(plugins) == 2 and set(shipped[w].items()) <= set(plugins.items()) for w, plugins in now.items())
    assert len(shipped) == 2 and all(len(p) == 1 for p in shipped.values())
    assert first["score0"].equals(again["score0"])
    want = pdcnn.Classifier(str(other)).classify_files(files)
    assert mixed["score0"].equals(want["score0"]) and not mixed["score0"].equals(first["score0"])
