"""The out-of-distribution score: its file, its arithmetic, the same bits
from pdcnn-batch and pdcnn.Classifier, and what it flags on the shipped
model."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest

import pdcnn
from conftest import ROOT, random_state_dict, same_bits
from pdcnn import evaluate, ood, train
from pdcnn.results import read_table

SHIPPED = os.path.join(ROOT, "models", "pdcnn-demo.tar.xz")
needs_core = pytest.mark.skipif(not pdcnn.classifier.available(), reason=pdcnn.classifier.NO_EXTENSION_HINT)


LIMITS = ood.OodFit(top_limit=(4.5, float(np.float32(-4.1)), 6.0, 3.0), margin_limit=(2.0, 1.5, 3.25, 0.5),
                    flagged_fraction=float(np.float32(0.005)), count=2000)


def test_file_is_twelve_plain_numbers_and_reads_back(tmp_path):
    ood.write(tmp_path, LIMITS)
    lines = (tmp_path / "ood.txt").read_text().splitlines()
    assert same_bits([np.float32(v) for v in lines],
                     [3, 4, 4.5, -4.1, 6.0, 3.0, 2.0, 1.5, 3.25, 0.5, 0.005, 2000])  # each float32's shortest decimal
    back = ood.read(tmp_path)
    assert back == LIMITS
    assert ood.read(tmp_path / "ood.txt") == back  # the file itself also reads
    assert ood.read_if_present(tmp_path / "nowhere") is None


FORMAT_1 = ["1", "128", "4", "1.81"] + ["0.5"] * (128 + 4 * 128)  # the hidden-value distance's 644 numbers
FORMAT_2 = ["2", "4", "4.84", "0.005", "1000"]  # one threshold on the top score
REFUSED = [
    (FORMAT_1, r"format 1 \(a distance of the 128 hidden values.*reads format 3.*pdcnn.ood fit --model"),
    (FORMAT_2, r"format 2 \(one threshold on the top class score.*reads format 3.*pdcnn.ood fit --model"),
    (["4"] + ["1"] * 11, "not an OOD file of format 3"),
    (["3", "4"] + ["1"] * 9, "holds 12 numbers"),
    (["3", "128"] + ["1"] * 10, "holds 12 numbers"),
    (["3", "4", "1", "nan"] + ["1"] * 8, "not NaN"),
    ([], "holds no numbers"),
]


@pytest.mark.parametrize("lines, message", REFUSED,
                         ids=["format 1", "format 2", "format 4", "short", "classes", "nan", "empty"])
def test_another_format_is_refused_in_plain_words(tmp_path, lines, message):
    (tmp_path / "ood.txt").write_text("".join(line + "\n" for line in lines))
    with pytest.raises(ValueError, match=message) as e:
        ood.read(tmp_path)
    assert not re.search(r"\b(version|longer|previous|old|new)\b", str(e.value)), e.value  # what it is, not its history


# scores, ood_score under LIMITS, flagged; the label is the program's (the largest score not below -100)
SCORED = [
    ([1.5, -2.0, 7.25, 0.0], max(6.0 - 7.25, 3.25 - 5.75), False),  # class 2, well ahead
    ([1.5, -2.0, 7.25, 5.0], 3.25 - 2.25, True),                    # class 2, torn between 2 and 3
    ([5.0, -2.0, 1.0, 0.0], max(4.5 - 5.0, 2.0 - 4.0), False),     # class 0
    ([-9.0, -8.5, -12.0, -30.0], np.float32(-4.1) + np.float32(8.5), True),  # nothing excited: the probes' pattern
    ([-300.0, -200.0, -250.0, -400.0], 4.5 - -200.0, True),         # all below -100: label 0, class 0's limits
    ([-9.0, np.nan, -12.0, -30.0], np.nan, True),                   # a NaN score: flagged whatever the limits
    ([2.0, 9.0, 9.0, 0.0], 3.25 - 0.0, True),  # a tie at the top: no lead (the program's label: the later one)
]


@pytest.mark.parametrize("scores, score, flagged", SCORED)
def test_score_is_how_far_top_or_margin_fall_below_the_labels_limits(scores, score, flagged):
    got, flag = ood.ood_score(np.float32(scores), LIMITS)
    assert (np.isnan(got) if np.isnan(score) else same_bits(got, np.float32(score))) and flag is flagged
    many = ood.ood_scores(np.float32([s for s, _, _ in SCORED]), LIMITS)  # a batch: the same bits
    assert same_bits(np.nan_to_num(many[SCORED.index((scores, score, flagged))], nan=-1.0),
                     np.nan_to_num(np.float32(got), nan=-1.0))


def test_one_recordings_score_refuses_a_batch_in_plain_words():
    with pytest.raises(ValueError, match=r"one recording's class scores \[4\]; ood_scores takes \[N, 4\]"):
        ood.ood_score(np.zeros((2, 4), np.float32), LIMITS)


def test_limits_flag_at_most_the_asked_fraction_of_each_class():
    rng = np.random.default_rng(5)
    scores = rng.normal(0.0, 1.0, (4000, 4)).astype(np.float32)
    scores[np.arange(4000), np.arange(4000) % 4] += np.float32([4, 8, 12, 16])[np.arange(4000) % 4]
    fit = ood.fit_scores(scores, 0.02)
    assert fit.count == 4000 and 0.01 <= fit.flagged_fraction <= 0.02
    flagged = ood.flags(ood.ood_scores(scores, fit))
    label = ood.program_labels(scores)
    for k in range(4):  # each label's own limits: its rate, not a pooled one
        assert flagged[label == k].mean() <= 0.02, k
    assert fit.top_limit[3] > fit.top_limit[0] + 8  # the limits follow each class's scores


def heavy_tailed_scores(n, tail, seed):
    """Class scores float32 [n, 4] of n clean recordings (class i % 4): the
    class's own score well ahead, a share `tail` of each class's top scores
    pulled far down (a heavy lower tail)."""
    rng = np.random.default_rng(seed)
    s = rng.normal(0.0, 1.0, (n, 4)).astype(np.float32)
    pull = np.where(rng.random(n) < tail, rng.exponential(4.0, n), 0.0)
    s[np.arange(n), np.arange(n) % 4] += (12.0 - pull).astype(np.float32)
    return s


def within_target(scores, fraction):
    """Whether every class's two-fold false alarms at fraction have a 95 %
    upper bound within the target."""
    flagged, count = ood.cross_fitted_false_alarms(scores, fraction)
    assert count.sum() == len(scores)
    return all(ood.wilson(int(f), int(c))[1] <= ood.FALSE_ALARM_TARGET for f, c in zip(flagged, count) if c)


@pytest.mark.parametrize("n, tail", [(6000, 0.0), (6000, 0.006), (6000, 0.03), (12, 0.0)])
def test_the_fit_takes_the_largest_fraction_whose_two_fold_false_alarms_keep_the_target(n, tail):
    scores = heavy_tailed_scores(n, tail, seed=n + int(1000 * tail))
    chosen = ood.chosen_fraction(scores)
    assert chosen in ood.FRACTIONS and (within_target(scores, chosen) or chosen == 0.0)
    assert not any(within_target(scores, f) for f in ood.FRACTIONS if f > chosen)  # the largest that keeps it
    assert ood.fit_scores(scores) == ood.fit_scores(scores, chosen)  # the default fit is at that fraction


def test_two_fold_false_alarms_flag_each_half_by_the_other_halfs_limits():
    scores = np.zeros((400, 4), np.float32)
    scores[np.arange(400), np.arange(400) % 4] = 12.0  # every recording of a class alike
    scores[[0, 1], [0, 1]] = 6.0  # but two (classes 0 and 1, in the first half of their class), lower
    flagged, count = ood.cross_fitted_false_alarms(scores, 0.0)
    assert count.tolist() == [100] * 4 and flagged.tolist() == [1, 1, 0, 0]  # the limits of a half without them
    assert ood.flags(ood.ood_scores(scores, ood.fit_scores(scores, 0.0))).sum() == 0  # in-sample: none


def test_auroc_of_wrong_labels():
    assert ood.auroc([0.1, 0.2, 0.9, 0.8], [False, False, True, True]) == 1.0
    assert ood.auroc([0.9, 0.8, 0.1, 0.2], [False, False, True, True]) == 0.0
    assert ood.auroc([0.5, 0.5, np.nan], [False, True, True]) == 0.75  # a tie counts half, NaN ranks highest
    assert np.isnan(ood.auroc([0.5, 0.6], [False, False]))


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
    found = np.float32([r.scores for r in mine if r.discharge])
    half = ood.fit_scores(found, 0.0)._replace(flagged_fraction=0.5)
    top, margin = ood.top_and_margin(found)  # a margin limit between the recordings' margins
    half = half._replace(margin_limit=(float(np.float32(np.median(margin))),) * 4,
                         top_limit=(float(np.float32(top.min())),) * 4)
    ood.write(model, half)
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
    # A file of another format: the batch refuses to start, the Classifier says the same.
    for old in (FORMAT_1, FORMAT_2):
        (model / "ood.txt").write_text("".join(line + "\n" for line in old))
        run, _ = batch_table(batch_exe, str(model), paths, "csv", tmp_path / "old.csv")
        assert run.returncode == 2 and b"format %s (" % old[0].encode() in run.stderr, run.stderr
        assert b"reads format 3" in run.stderr and b"pdcnn.ood fit --model" in run.stderr
        assert not (tmp_path / "old.csv").exists()
        with pytest.raises(ValueError, match="format %s" % old[0]):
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


@pytest.mark.parametrize("flagged", [0.25, None])  # None: the fraction the fit chooses (train's)
def test_train_writes_the_threshold_the_fit_command_writes(tmp_path, flagged):
    images, labels = train.make_images(8, seed=3, stream=train.TRAIN_STREAM, workers=1)
    model = train.train(images, labels, epochs=1, seed=3, batch=4, log=lambda s: None)
    scores, _ = ood.held_out_scores(model, count=12, seed=3, workers=1)
    fit = ood.fit_scores(scores, flagged)
    option = [] if flagged is None else ["--flagged", str(flagged)]
    train.save(model, fit, tmp_path, probe=False)
    written = (tmp_path / "ood.txt").read_bytes()
    for how in (["--model", str(tmp_path)], [str(tmp_path)]):  # the option, and the one-argument form
        (tmp_path / "ood.txt").unlink()
        assert ood.main(["fit", *how, "--count", "12", "--seed", "3", *option, "--threads", "1"]) == 0
        assert (tmp_path / "ood.txt").read_bytes() == written
    # The command in a fresh process: torch loaded there under the kernel caps training uses.
    (tmp_path / "ood.txt").unlink()
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    for k in ("ONEDNN_MAX_CPU_ISA", "DNNL_MAX_CPU_ISA", "ATEN_CPU_CAPABILITY"):
        env.pop(k, None)
    subprocess.run([sys.executable, "-m", "pdcnn.ood", "fit", "--model", str(tmp_path), "--count", "12", "--seed",
                    "3", *option, "--threads", "1"], env=env, check=True, capture_output=True)
    assert (tmp_path / "ood.txt").read_bytes() == written
    assert ood.read(tmp_path) == fit and fit.count == 12
    assert ood.flags(ood.ood_scores(scores, fit)).sum() == round(fit.flagged_fraction * 12)
