"""Shared fixtures: the package on the path, and the built programs.

The programs come from PDCNN_EXE, PDCNN_IMAGE_DUMP... (ctest sets them) or
build/ of the checkout. Without them the tests that run a program are
skipped, unless PDCNN_REQUIRE_PROGRAMS is set (as under ctest): then they fail.
"""

import os
import sys

import numpy as np
import pytest

PYTHON = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(PYTHON)
sys.path.insert(0, PYTHON)

import torch  # noqa: E402

torch.set_num_threads(1)  # the suite shares the machine with ctest -j2


def _program(env, default):
    path = os.environ.get(env) or os.path.join(ROOT, "build", default)
    if not os.access(path, os.X_OK):
        if os.environ.get("PDCNN_REQUIRE_PROGRAMS"):
            pytest.fail("%s not found (%s)" % (default, path))
        pytest.skip("%s not built (%s)" % (default, path))
    return path


@pytest.fixture(scope="session")
def pdcnn_exe():
    return _program("PDCNN_EXE", "pdcnn")


@pytest.fixture(scope="session")
def print_tables_exe():
    return _program("PDCNN_PRINT_TABLES", "print_tables")


@pytest.fixture(scope="session")
def image_dump_exe():
    return _program("PDCNN_IMAGE_DUMP", os.path.join("tests", "image_dump"))


def same_bits(a, b):
    a = np.asarray(a, np.float32)
    b = np.asarray(b, np.float32)
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


def random_state_dict(seed):
    """A He-scaled random network whose scores stay in a few units on the
    images of synthetic recordings (counts up to 13,000 per cell)."""
    import pdcnn
    rng = np.random.default_rng(seed)
    sd = {}
    for name, shape in pdcnn.PARAMETERS:
        key = pdcnn.model.state_key(name)
        fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else 0
        if fan_in:
            scale = np.sqrt(2.0 / fan_in) * (1e-3 if name == "conv1_weight" else 1.0)
            sd[key] = torch.from_numpy((rng.standard_normal(shape) * scale).astype(np.float32))
        else:
            sd[key] = torch.from_numpy((rng.standard_normal(shape) * 0.05).astype(np.float32))
    return sd


@pytest.fixture(scope="session")
def batch_exe():
    if os.environ.get("PDCNN_REQUIRE_PROGRAMS") and not os.environ.get("PDCNN_BATCH_EXE"):
        pytest.skip("this build has no pdcnn-batch (PDCNN_BATCH=OFF)")
    return _program("PDCNN_BATCH_EXE", "pdcnn-batch")
