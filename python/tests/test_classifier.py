"""pdcnn.Classifier, the C++ core in-process, against the programs: the
same bits as pdcnn prints and pdcnn-batch writes, for two models alive at
once and from several threads; the input read in place; pickling."""

import os
import pickle
import subprocess
import sys
import threading
import tracemalloc

import numpy as np
import pytest

import pdcnn
from pdcnn import program
from pdcnn.results import COLUMNS, read_table
from conftest import random_state_dict, same_bits

if not pdcnn.classifier.available():
    if os.environ.get("PDCNN_REQUIRE_EXTENSION"):
        pytest.fail(pdcnn.classifier.NO_EXTENSION_HINT, pytrace=False)
    pytest.skip(pdcnn.classifier.NO_EXTENSION_HINT, allow_module_level=True)

N = pdcnn.SIGNAL_LENGTH


def _signals():
    """The recordings every comparison runs on, float32."""
    surface = pdcnn.signals.recording("surface", seed=5)
    nan = pdcnn.signals.recording("corona", seed=8)
    nan[1000] = np.nan
    return {
        "discharge": surface,
        "no_discharge": pdcnn.signals.recording("noise", seed=6),
        "nan": nan,
        "short": pdcnn.signals.recording("internal", seed=7)[:400_000].copy(),
        "long": np.concatenate([pdcnn.signals.recording("floating", seed=9), np.full(50_000, 1e6, np.float32)]),
    }


SIGNALS = _signals()


@pytest.fixture(scope="session")
def models(tmp_path_factory):
    """Two random models as parameter folders."""
    out = {}
    for seed in (3, 4):
        folder = tmp_path_factory.mktemp("model%d" % seed)
        pdcnn.export(random_state_dict(seed), str(folder))
        out[seed] = str(folder)
    return out


@pytest.fixture(scope="session")
def batch_rows(models, batch_exe, tmp_path_factory):
    """pdcnn-batch's rows, {seed: {name: row}}, for SIGNALS as float32 .npy."""
    folder = tmp_path_factory.mktemp("recordings")
    paths = []
    for name, signal in SIGNALS.items():
        paths.append(str(folder / (name + ".npy")))
        np.save(paths[-1], signal)
    rows = {}
    for seed, model in models.items():
        table = folder / ("table%d.csv" % seed)
        subprocess.run([batch_exe, "--model", model, "--output", str(table)] + paths, check=True,
                       stderr=subprocess.PIPE)
        rows[seed] = {os.path.splitext(os.path.basename(r["path"]))[0]: r for r in read_table(str(table))}
    return rows


def f32(v):
    return np.float32(v)


def assert_same_as_row(result, row, what):
    """Classification == batch row, float fields bit for bit."""
    assert (result.samples, result.nonfinite) == (row["samples"], row["nonfinite_samples"]), what
    for k in ("max", "mean", "std"):
        assert same_bits(f32(getattr(result, k)), f32(row[k])), (what, k, getattr(result, k), row[k])
    assert result.discharge == row["discharge"], what
    if row["discharge"]:
        assert same_bits(f32(result.confidence), f32(row["confidence"])), what
        assert same_bits(result.scores, [row["score%d" % i] for i in range(4)]), what
        assert result.label == row["label"], what
    else:
        assert (result.confidence, result.scores, result.label) == (None, None, None), what


def test_the_python_table_is_the_cores():
    assert pdcnn.classifier.tensor_table() == [(n, tuple(s)) for n, s in pdcnn.PARAMETERS]


def test_two_models_at_once_agree_with_the_batch_bit_for_bit(models, batch_rows):
    classifiers = {seed: pdcnn.Classifier(folder) for seed, folder in models.items()}
    verdicts = set()
    for name, signal in SIGNALS.items():
        for seed, clf in classifiers.items():
            r = clf.classify(signal)
            assert_same_as_row(r, batch_rows[seed][name], (seed, name))
            assert (r.samples, r.used) == (len(signal), min(len(signal), N))
            verdicts.add(r.discharge)
    assert verdicts == {True, False}
    a, b = (classifiers[s].classify(SIGNALS["discharge"]) for s in (3, 4))
    assert not same_bits(a.scores, b.scores), "the two models must differ to show anything"


def test_classify_many_is_the_batch_table_from_several_threads(models, batch_rows):
    clf = pdcnn.Classifier(models[3], threads=3)
    names = list(SIGNALS) * 4  # more recordings than threads and than one group of gates
    signals = [SIGNALS[n] for n in names]
    signals[0] = signals[0].astype(np.float64)  # rounded back, recording by recording
    frame = clf.classify_many(signals, paths=names)
    assert tuple(frame.columns) == COLUMNS
    assert list(frame["path"]) == names
    for _, row in frame.iterrows():
        batch = batch_rows[3][row["path"]]
        for k in ("samples", "nonfinite_samples", "label", "note"):
            assert (batch[k] is None and row[k] in (None, pd_na())) or row[k] == batch[k], (row["path"], k)
        for k in ("max", "mean", "std", "confidence", "score0", "score1", "score2", "score3"):
            expected = np.nan if batch[k] is None else batch[k]
            assert same_bits(f32(row[k]), f32(expected)), (row["path"], k)
        assert bool(row["discharge"]) == batch["discharge"]
    # A 2-D array: one row per recording.
    stacked = np.stack([SIGNALS["discharge"], SIGNALS["no_discharge"]])
    two = clf.classify_many(stacked)
    assert list(two["discharge"]) == [True, False]
    assert same_bits(two["score2"].iloc[[0]], [batch_rows[3]["discharge"]["score2"]])


def pd_na():
    import pandas as pd
    return pd.NA


def test_classify_files_in_groups_is_the_batch_table(models, batch_exe, tmp_path):
    """More files than a thread's group, bad ones among them: pdcnn-batch's
    table, value for value, and its pictures byte for byte."""
    paths = []
    for i, name in enumerate(list(SIGNALS) * 3):
        paths.append(str(tmp_path / ("%02d_%s.npy" % (i, name))))
        np.save(paths[-1], SIGNALS[name])
    paths[4] = str(tmp_path / "04_text.txt")
    pdcnn.write_values(paths[4], SIGNALS["discharge"][:100_000])
    for i, content in ((7, b"\x93NUMPY broken"), (12, b"no numbers\n")):
        paths[i] = str(tmp_path / ("%02d_bad.%s" % (i, "npy" if i == 7 else "txt")))
        (tmp_path / os.path.basename(paths[i])).write_bytes(content)
    paths.append(str(tmp_path / "missing.npy"))
    table = tmp_path / "batch.csv"
    subprocess.run([batch_exe, "--model", models[4], "--images", str(tmp_path / "images"), "--output", str(table)]
                   + paths, stderr=subprocess.PIPE)
    expected = read_table(str(table))
    pictures = [str(tmp_path / ("%02d.png" % i)) for i in range(len(paths))]
    frame = pdcnn.Classifier(models[4], threads=2).classify_files(paths, pictures=pictures)
    assert len(expected) == len(frame) == 16
    for want, (_, have) in zip(expected, frame.iterrows()):
        for k in COLUMNS:
            if k in ("max", "mean", "std", "confidence", "score0", "score1", "score2", "score3", "ood_score"):
                assert same_bits(f32(np.nan if want[k] is None else want[k]), f32(have[k])), (want["path"], k)
            else:
                assert (want[k] is None and (have[k] is None or have[k] is pd_na())) or have[k] == want[k], (want["path"], k)
    drawn = [i for i, r in enumerate(expected) if r["max"] is not None]
    assert len(drawn) == 13 and {r["discharge"] for r in expected if r["max"] is not None} == {True, False}
    for i in drawn:
        batch_png = tmp_path / "images" / (os.path.splitext(os.path.basename(paths[i]))[0] + ".png")
        assert open(pictures[i], "rb").read() == batch_png.read_bytes(), paths[i]


CLASSIFY_FILES = """
import sys
import pdcnn
rows = pdcnn.Classifier(sys.argv[1], threads=2).file_rows([sys.argv[2]] * int(sys.argv[3]))
print(sum(r["error"] is None for r in rows))
"""


def test_a_recording_rewritten_while_classify_files_reads_it_never_kills_the_process(models, tmp_path):
    """classify_files reads a plain float32 .npy where it lies, mapped: a
    file shortened under the mapping would end the process with SIGBUS.
    Another thread truncates and rewrites the file as fast as it can while
    a process classifies it again and again: that process must finish, its
    rows those of the whole file or of whatever it found, and the writer
    must get through (a writer waits only while the file is mapped)."""
    path = tmp_path / "rec.npy"
    np.save(path, SIGNALS["discharge"])
    whole = path.read_bytes()
    stop, rewrites = threading.Event(), []

    def rewrite():
        while not stop.is_set():
            with open(path, "r+b") as f:
                f.truncate(128)
                f.seek(128)
                f.write(whole[128:])
            rewrites.append(1)
            stop.wait(0.005)  # whole for a while: some recordings are read whole, mapped

    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(pdcnn.__file__)))
    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        run = subprocess.run([sys.executable, "-c", CLASSIFY_FILES, models[3], str(path), "400"], env=env,
                             capture_output=True, text=True, timeout=300)
    finally:
        stop.set()
        writer.join()
    assert run.returncode == 0, "the classifying process ended with %d: %s" % (run.returncode, run.stderr[-500:])
    assert 0 < int(run.stdout) <= 400 and len(rewrites) > 10, (run.stdout, len(rewrites))


def test_python_threads_on_two_models_give_the_single_threaded_bits(models):
    classifiers = [pdcnn.Classifier(models[3]), pdcnn.Classifier(models[4])]
    names = list(SIGNALS)
    expected = {(m, n): classifiers[m].classify(SIGNALS[n]) for m in range(2) for n in names}
    got, errors = {}, []

    def work(t):
        try:
            for i in range(len(names) * 2):
                m, n = (t + i) % 2, names[(t + i) % len(names)]
                got[(t, i)] = ((m, n), classifiers[m].classify(SIGNALS[n]))
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(got) == 4 * len(names) * 2
    for key, r in got.values():
        e = expected[key]
        assert same_bits([r.max, r.mean, r.std], [e.max, e.mean, e.std]), key
        assert r.discharge == e.discharge and r.label == e.label, key
        if e.discharge:
            assert same_bits(r.scores, e.scores) and same_bits(f32(r.confidence), f32(e.confidence)), key


def test_agrees_with_what_pdcnn_prints(models, pdcnn_exe, tmp_path):
    clf = pdcnn.Classifier(models[4])
    program.prepare(str(tmp_path), models[4])
    for name in ("discharge", "no_discharge", "short"):
        printed = program.run(pdcnn_exe, str(tmp_path), SIGNALS[name])
        r = clf.classify(SIGNALS[name])
        assert r.discharge == printed.discharge, name
        if r.discharge:
            assert "%f" % f32(r.confidence) == "%f" % printed.confidence, name
            assert ["%f" % s for s in r.scores] == printed.score_text, name
            assert r.label == printed.label, name
        else:
            assert ["%f" % f32(v) for v in (r.max, r.mean, r.std)] == \
                ["%f" % v for v in (printed.max, printed.mean, printed.std)], name


def test_the_image_is_the_programs(models):
    clf = pdcnn.Classifier(models[3])
    for name in ("discharge", "no_discharge", "short"):
        img = clf.image(SIGNALS[name])
        assert img.dtype == np.float32 and img.shape == (100, 100)
        assert same_bits(img, pdcnn.image(SIGNALS[name]).image), name


def test_a_float32_signal_is_read_in_place_and_float64_rounds_as_the_batch(models):
    clf = pdcnn.Classifier(models[3])
    signal = SIGNALS["discharge"]
    assert np.shares_memory(pdcnn.classifier._signal(signal), signal)
    clf.classify(signal)  # warm up
    tracemalloc.start()
    clf.classify(signal)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert peak < signal.nbytes // 20, "a copy of the 5.2 MB input would show here: peak %d bytes" % peak
    wide = signal.astype(np.float64) * (1 - 2.0 ** -40)  # round to nearest gives them back, truncation would not
    a, b = clf.classify(wide), clf.classify(signal)
    assert same_bits(a.scores, b.scores) and a.samples == b.samples == N


PADDING_FAULTS = """
import resource, sys
import numpy as np
import pdcnn
clf = pdcnn.Classifier(sys.argv[1], threads=2)
short = pdcnn.signals.recording("surface", seed=5)[:10_000].copy()
batch = [short, short.astype(np.float64), short, short] * 4
run = (lambda: [clf.classify(s) for s in batch]) if sys.argv[2] == "classify" else (lambda: clf.classify_many(batch))
run()  # warm up: the buffers are made once
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
run()
print(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
"""


@pytest.mark.parametrize("call", ["classify", "classify_many"])
def test_short_and_float64_recordings_are_padded_in_reused_buffers(models, call):
    """A recording shorter than the program's signal, or float64, is copied
    into a buffer [1,300,000] with zeros after it; fresh memory for that on
    every call costs a page fault per 4 KiB page (1,270 a recording), as
    much CPU as the gate of a short recording. Counted, not timed, in a
    process of its own: what this one did before (importing torch) decides
    whether the C library gives freed memory back."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(pdcnn.__file__)))
    out = subprocess.run([sys.executable, "-c", PADDING_FAULTS, models[3], call], env=env, check=True,
                         capture_output=True, text=True).stdout
    assert int(out) < N * 4 // 4096, "%s page faults for 16 short recordings" % out.strip()


def test_a_short_recording_is_classified_as_if_padded_with_zeros(models):
    clf = pdcnn.Classifier(models[3], threads=2)
    short = SIGNALS["short"]
    padded = np.concatenate([short, np.zeros(N - len(short), np.float32)])
    batch = [short, short.astype(np.float64), padded] * 3
    many = clf.classify_many(batch)
    assert list(many["samples"]) == [len(short), len(short), N] * 3
    for r in [clf.classify(s) for s in batch] + [clf.classify(short)]:
        e = clf.classify(padded)
        assert r.discharge and same_bits(r.scores, e.scores), "the short recording must reach the network"
        assert same_bits([r.max, r.mean, r.std], [e.max, e.mean, e.std])
    assert same_bits(many[["max", "mean", "std", "score0", "score3"]].to_numpy(np.float32),
                     np.tile(many[["max", "mean", "std", "score0", "score3"]].to_numpy(np.float32)[2], (9, 1)))


@pytest.mark.parametrize("signal, message", [
    (np.zeros((2, 3), np.float32), "shape (2, 3)"),
    (np.zeros(10, np.int16), "dtype int16"),
    (np.zeros(()), "shape ()"),
])
def test_a_signal_that_is_not_a_recording_is_a_value_error(models, signal, message):
    clf = pdcnn.Classifier(models[3])
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        clf.classify(signal)
    with pytest.raises(ValueError, match="recording 1"):
        clf.classify_many([np.zeros(5, np.float32), signal])


def test_a_model_of_the_wrong_shape_is_refused_naming_the_tensor(models, tmp_path):
    sd = random_state_dict(3)
    arrays = {k: v.numpy() for k, v in sd.items()}
    arrays["conv2.weight"] = arrays["conv2.weight"][:, :16]
    with pytest.raises(ValueError, match=r"conv2_weight has shape \(64, 16, 3, 3\), expected \(64, 32, 3, 3\)"):
        pdcnn.Classifier(arrays)
    del arrays["fc1.bias"]
    with pytest.raises(ValueError, match="missing.*fc1_bias"):
        pdcnn.Classifier(arrays)
    for name in os.listdir(models[3]):
        os.symlink(os.path.join(models[3], name), tmp_path / name)
    os.remove(tmp_path / "fc2_weight.txt")
    (tmp_path / "fc2_weight.txt").write_text("1\n2\n")
    with pytest.raises(ValueError, match="fc2_weight.txt holds 2 values; fc2_weight \\[4\\]\\[128\\] needs 512"):
        pdcnn.Classifier(str(tmp_path))


def test_a_torch_model_its_state_dict_and_a_folder_give_the_same_bits(models):
    sd = random_state_dict(3)
    model = pdcnn.PDCNN()
    model.load_state_dict(sd)
    from_folder = pdcnn.Classifier(models[3]).classify(SIGNALS["discharge"])
    for m in (model, sd):
        r = pdcnn.Classifier(m).classify(SIGNALS["discharge"])
        assert same_bits(r.scores, from_folder.scores)


def test_pickles_as_its_tensors(models):
    clf = pdcnn.Classifier(models[4], threads=2)
    back = pickle.loads(pickle.dumps(clf))
    assert back.threads == 2
    for name, a in clf.arrays().items():
        assert same_bits(back.arrays()[name], a), name
    assert same_bits(back.classify(SIGNALS["discharge"]).scores, clf.classify(SIGNALS["discharge"]).scores)
