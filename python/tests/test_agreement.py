"""The program against the package: its gate and image against pdcnn.image,
its scores against the numpy forward pass (bits) and PyTorch (tolerance),
what it prints against pdcnn.predict. (The whole console output, byte for
byte, is the e2e tests' part.)"""

import os
import subprocess

import numpy as np
import pytest
import torch

import pdcnn
from conftest import ROOT, random_state_dict, same_bits
from pdcnn import program, signals

TRAINED = os.path.join(ROOT, "models", "pdcnn-demo.tar.xz")


def edge_signals():
    rng = np.random.default_rng(11)
    n = pdcnn.SIGNAL_LENGTH
    normal = rng.standard_normal(n).astype(np.float32)
    spiky = normal.copy()
    spiky[rng.integers(0, n, 40)] = rng.uniform(-500, 500, 40).astype(np.float32)
    nan_inf = spiky.copy()
    nan_inf[[5, 777777, n - 1]] = np.nan
    inf_only = spiky.copy()
    inf_only[123456] = -np.inf
    zero_runs = spiky.copy()
    zero_runs[1000:200000] = 0.0
    zero_runs[900000:900050] = -0.0
    tiny = np.full(n, 1e-45, np.float32)
    tiny[7] = 3e-45
    return [
        ("random normal", normal),
        ("sparse spikes", spiky),
        ("NaN samples", nan_inf),
        ("infinite sample", inf_only),
        ("zero runs", zero_runs),
        ("short file, rest zeros", spiky[:700001]),
        ("subnormal samples", tiny),
        ("no discharge: noise", signals.recording("noise", seed=3)),
        ("discharge: surface", signals.recording("surface", seed=3)),
    ]


def dump(exe, workdir):
    out = os.path.join(workdir, "dump.f32")
    subprocess.run([exe, workdir, out], check=True, stdout=subprocess.DEVNULL)
    raw = np.fromfile(out, "<f4")
    assert raw.size == 4 + 2 * 10000 + 4
    return raw[:3], raw[3], raw[4:10004].reshape(100, 100), raw[10004:20004].reshape(100, 100), raw[20004:]


@pytest.fixture(scope="module")
def random_model_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("random") / "params"
    pdcnn.export(random_state_dict(5), folder)
    return str(folder)


@pytest.fixture(scope="module")
def trained_model_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("trained")
    subprocess.run(["tar", "-xJf", TRAINED, "-C", str(folder)], check=True)
    return str(folder / "dataset")


EDGE_SIGNALS = edge_signals()


@pytest.mark.parametrize("name, signal", EDGE_SIGNALS, ids=[n for n, _ in EDGE_SIGNALS])
def test_image_equals_the_programs_bit_for_bit(tmp_path, image_dump_exe, random_model_dir, name, signal):
    program.prepare(str(tmp_path), random_model_dir)
    pdcnn.write_values(tmp_path / "dataset" / "_data" / "split_3.txt", signal)
    stats, verdict, img, twin_img, _ = dump(image_dump_exe, str(tmp_path))
    gate = pdcnn.image(signal)
    assert same_bits(stats, [gate.max, gate.mean, gate.std])
    assert verdict == float(gate.discharge)
    assert same_bits(img, gate.image) and same_bits(twin_img, gate.image)
    assert gate.image.dtype == np.float32 and gate.image.shape == (100, 100)


# Scores agree with PyTorch's forward pass when they differ by at most
# TOLERANCE times the last layer's magnitude sum, sum |w| * |hidden| + |b|,
# i.e. the scale of the numbers added into each score. The program sums
# strictly left to right; PyTorch blocks and reorders its sums, so each sum
# (up to 18,432 terms) may round differently: about sqrt(n) * 2^-24 ~ 1e-5
# of the magnitude sum at worst in practice, and far less once the errors of
# independent terms average out (2e-7 to 3e-7 measured on random and trained
# models). 1e-5 leaves that headroom; a wrong layout, weight or layer is off
# by the order of the scores themselves.
TOLERANCE = 1e-5


def torch_scores_and_scale(model, img):
    """PyTorch's scores and the last layer's magnitude sum of each."""
    with torch.no_grad():
        x = torch.from_numpy(img[None, None])
        for conv in (model.conv1, model.conv2, model.conv3):
            x = torch.nn.functional.max_pool2d(torch.relu(conv(x)), 2)
        hidden = torch.relu(model.fc1(x.flatten(1)))
        scale = hidden.abs() @ model.fc2.weight.abs().T + model.fc2.bias.abs()
        return model(torch.from_numpy(img[None, None])).numpy()[0], scale.numpy()[0]


def printed(v):
    """The program's text for a float32 value: printf's "%f" of it widened to
    double (finite values here)."""
    return "%f" % float(v)


def check_agreement(tmp_path, pdcnn_exe, image_dump_exe, model_dir, kinds):
    model = pdcnn.load(model_dir)
    arrays = pdcnn.model.as_arrays(model)  # the files' values, bit for bit
    program.prepare(str(tmp_path), model_dir)
    worst = 0.0
    for kind, seed in kinds:
        x = signals.recording(kind, seed=seed)
        ran = program.run(pdcnn_exe, str(tmp_path), x)
        gate = pdcnn.image(x)
        assert ran.discharge and gate.discharge
        # Bit for bit: the program's scores against the numpy forward pass.
        scores = pdcnn.model.network_scores(arrays, gate.image)
        assert same_bits(dump(image_dump_exe, str(tmp_path))[4], scores)
        assert ran.score_text == [printed(s) for s in scores]
        # Within float32 rounding: PyTorch's forward pass.
        theirs, scale = torch_scores_and_scale(model, gate.image)
        diff = np.abs(theirs.astype(np.float64) - scores)
        bound = TOLERANCE * scale.astype(np.float64)
        assert np.all(diff <= bound), (diff, bound)
        worst = max(worst, float(np.max(diff / bound)))
    print("largest PyTorch difference: %.3g of the tolerance" % worst)


def test_random_model_agrees(tmp_path, pdcnn_exe, image_dump_exe, random_model_dir):
    check_agreement(tmp_path, pdcnn_exe, image_dump_exe, random_model_dir, [("internal", 1), ("floating", 2)])


def test_trained_model_agrees(tmp_path, pdcnn_exe, image_dump_exe, trained_model_dir):
    check_agreement(tmp_path, pdcnn_exe, image_dump_exe, trained_model_dir,
                    [(k, 40 + i) for i, k in enumerate(signals.CLASSES)])


@pytest.mark.parametrize("kind, discharge", [("noise", False), ("corona", True)])
def test_predict_says_what_the_program_prints(tmp_path, pdcnn_exe, random_model_dir, kind, discharge):
    program.prepare(str(tmp_path), random_model_dir)
    x = signals.recording(kind, seed=8)
    ran = program.run(pdcnn_exe, str(tmp_path), x)
    p = pdcnn.predict(random_model_dir, x)
    assert ran.discharge == p.gate.discharge == discharge
    if discharge:
        assert ran.label == p.label and ran.score_text == [printed(s) for s in p.scores]
        assert ran.confidence == float(printed(p.confidence))
    else:
        assert (ran.max, ran.mean, ran.std) == tuple(float(printed(v)) for v in p.gate[:3])
        assert (p.scores, p.confidence, p.label) == (None, None, None)


def test_parse_output_refuses_a_run_without_a_result():
    with pytest.raises(ValueError, match="no result"):
        program.parse_output("Data数据集未加载，跳过推理\r\n".encode("gbk"))
