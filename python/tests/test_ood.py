"""The out-of-distribution score: its file, its arithmetic, the same bits
from pdcnn-batch and pdcnn.Classifier, and what it flags on the shipped
model."""

import os
import subprocess

import numpy as np
import pytest

import pdcnn
from conftest import ROOT, random_state_dict, same_bits
from pdcnn import evaluate, ood, train
from pdcnn.results import read_table

SHIPPED = os.path.join(ROOT, "models", "pdcnn-demo.tar.xz")
needs_core = pytest.mark.skipif(not pdcnn.classifier.available(), reason=pdcnn.classifier.NO_EXTENSION_HINT)


def test_file_is_five_plain_numbers_and_reads_back(tmp_path):
    fit = ood.OodFit(threshold=float(np.float32(-4.1)), flagged_fraction=0.005, count=1000)
    ood.write(tmp_path, fit)
    lines = (tmp_path / "ood.txt").read_text().splitlines()
    assert same_bits([np.float32(v) for v in lines], [2, 4, -4.1, 0.005, 1000])  # each float32's shortest decimal
    back = ood.read(tmp_path)
    assert same_bits(back.threshold, fit.threshold) and back.count == 1000
    assert ood.read(tmp_path / "ood.txt") == back  # the file itself also reads
    assert ood.read_if_present(tmp_path / "nowhere") is None


OLD_FORMAT = ["1", "128", "4", "1.81"] + ["0.5"] * (128 + 4 * 128)  # the hidden-value distance's 644 numbers
REFUSED = [
    (OLD_FORMAT, "format 1 .*no longer computes.*pdcnn.ood fit"),
    (["3", "4", "1", "0.005", "1000"], "not an OOD file of format 2"),
    (["2", "4", "1", "0.005"], "holds 5 numbers"),
    (["2", "128", "1", "0.005", "1000"], "holds 5 numbers"),
    (["2", "4", "nan", "0.005", "1000"], "finite threshold"),
    ([], "holds no numbers"),
]


@pytest.mark.parametrize("lines, message", REFUSED, ids=["format 1", "format 3", "short", "classes", "nan", "empty"])
def test_another_format_is_refused_in_plain_words(tmp_path, lines, message):
    (tmp_path / "ood.txt").write_text("".join(line + "\n" for line in lines))
    with pytest.raises(ValueError, match=message):
        ood.read(tmp_path)


@pytest.mark.parametrize("scores, threshold, score, flagged", [
    ([1.5, -2.0, 7.25, 0.0], -7.25, -7.25, False),   # at the threshold: not above it
    ([1.5, -2.0, 7.25, 0.0], -7.5, -7.25, True),
    ([-9.0, -8.5, -12.0, -30.0], 8.0, 8.5, True),    # nothing excited: the probes' pattern
    ([-9.0, np.nan, -12.0, -30.0], 1e30, np.nan, True),  # a NaN score: flagged whatever the threshold
])
def test_score_is_minus_the_top_class_score(scores, threshold, score, flagged):
    fit = ood.OodFit(threshold, 0.005, 1000)
    got, flag = ood.ood_score(np.float32(scores), fit)
    assert (np.isnan(got) if np.isnan(score) else same_bits(got, score)) and flag is flagged


def test_one_recordings_score_refuses_a_batch_in_plain_words():
    with pytest.raises(ValueError, match=r"one recording's class scores \[4\]; ood_scores takes \[N, 4\]"):
        ood.ood_score(np.zeros((2, 4), np.float32), ood.OodFit(0.0, 0.005, 1000))


def test_threshold_flags_the_asked_fraction_of_held_out_scores():
    scores = -np.tile(np.arange(1000, dtype=np.float32)[:, None], (1, 4))  # ood_score 0..999
    fit = ood.fit_scores(scores, 0.01)
    assert fit.count == 1000 and fit.flagged_fraction == 0.01
    assert ood.flags(np.arange(1000), fit.threshold).sum() == 10


def batch_table(batch_exe, model, paths, fmt, out):
    run = subprocess.run([batch_exe, "--model", model, "--format", fmt, "--output", str(out)] + paths,
                         capture_output=True)
    return run, (read_table(out) if run.returncode in (0, 1) else None)


@needs_core
def test_batch_and_classifier_give_the_same_bits(tmp_path, batch_exe):
    model = tmp_path / "model"
    pdcnn.export(random_state_dict(3), model, probe=False)
    kinds = ["internal", "corona", "surface", "floating", "internal", "surface", "noise"]
    recordings = [pdcnn.signals.recording(k, seed=20 + i) for i, k in enumerate(kinds)]
    paths = []
    for i, x in enumerate(recordings):
        paths.append(str(tmp_path / ("r%d.npy" % i)))
        np.save(paths[-1], x)
    # Without ood.txt the columns are there and empty.
    run, rows = batch_table(batch_exe, str(model), paths, "csv", tmp_path / "none.csv")
    assert run.returncode == 0 and all(r["ood_score"] is None and r["ood_flag"] is None for r in rows)
    plain = pdcnn.Classifier(str(model))
    assert plain.classify(recordings[0]).ood_score is None
    # A threshold between the recordings' scores: some flagged, some not.
    mine = [plain.classify(x) for x in recordings]
    found = np.float32([ood.ood_scores(r.scores) for r in mine if r.discharge])
    ood.write(model, ood.OodFit(float(np.median(found)), 0.5, len(found)))
    clf = pdcnn.Classifier(str(model), threads=2)
    one = [clf.classify(x) for x in recordings]
    many = clf.classify_many(recordings, paths=paths)
    files = clf.classify_files(paths)
    for fmt in ("csv", "jsonl"):
        run, rows = batch_table(batch_exe, str(model), paths, fmt, tmp_path / ("t." + fmt))
        assert run.returncode == 0
        assert {r["ood_flag"] for r in rows} == {True, False, None}  # None: the noise recording, no discharge
        for k, row in enumerate(rows):
            got = [(one[k].ood_score, one[k].ood_flag), (many["ood_score"][k], many["ood_flag"][k]),
                   (files["ood_score"][k], files["ood_flag"][k])]
            for score, flag in got:
                if row["ood_score"] is None:
                    assert np.isnan(score) if score is not None else flag is None, (fmt, k)
                else:
                    assert same_bits(np.float32(score), np.float32(row["ood_score"])) and flag == row["ood_flag"], \
                        (fmt, k, score, row["ood_score"])
    # A file of the old format: the batch refuses to start, the Classifier says the same.
    (model / "ood.txt").write_text("".join(line + "\n" for line in OLD_FORMAT))
    run, _ = batch_table(batch_exe, str(model), paths, "csv", tmp_path / "old.csv")
    assert run.returncode == 2 and b"format 1" in run.stderr and b"pdcnn.ood fit" in run.stderr
    assert not (tmp_path / "old.csv").exists()
    with pytest.raises(ValueError, match="format 1"):
        pdcnn.Classifier(str(model))


@pytest.fixture(scope="module")
def shipped_model(tmp_path_factory):
    folder = tmp_path_factory.mktemp("shipped")
    subprocess.run(["tar", "-xJf", SHIPPED, "-C", str(folder)], check=True)
    return str(folder / "dataset")


@needs_core
def test_the_shipped_model_flags_the_probes_and_passes_clean_recordings(shipped_model):
    clf = pdcnn.Classifier(shipped_model)
    for probe in evaluate.PROBES:
        results = [clf.classify(evaluate.probe_recording(probe, i)) for i in range(4)]
        assert all(r.discharge and r.ood_flag for r in results), (probe, [r.ood_score for r in results])
    clean = [clf.classify(x) for x, _ in evaluate.held_out(1, "clean", 8)]
    assert all(r.discharge for r in clean) and not any(r.ood_flag for r in clean), [r.ood_score for r in clean]


def test_train_writes_the_threshold_the_fit_command_writes(tmp_path):
    images, labels = train.make_images(8, seed=3, stream=train.TRAIN_STREAM, workers=1)
    model = train.train(images, labels, epochs=1, seed=3, batch=4, log=lambda s: None)
    scores, _ = ood.held_out_scores(model, count=12, seed=3, workers=1)
    fit = ood.fit_scores(scores, 0.25)
    train.save(model, fit, tmp_path, probe=False)
    assert ood.main(["fit", str(tmp_path), "--count", "12", "--seed", "3", "--flagged", "0.25", "--threads", "1"]) == 0
    again = ood.read(tmp_path)
    assert same_bits(again.threshold, fit.threshold) and again.count == 12
    assert ood.flags(ood.ood_scores(scores), again.threshold).sum() == 3
