"""The monitor end to end: a process watching folders, the batch program
classifying, rows and alarms in the store."""

import json
import re
import os
import shutil
import signal
import sys
import time

import numpy as np
import pytest

from pdcnn import store
from pdcnn.engine import Engine
from pdcnn.monitor import Monitor

from monitor_helpers import fill_up, rows, small_recording, wait_for, write_npy


def stored_paths(url):
    return [r[0] for r in rows(url, "path")] if os.path.exists(url[len("sqlite:///"):]) else []


def test_catch_up_then_each_writer_pattern_once_with_an_alarm(tmp_path, start_monitor):
    watch = tmp_path / "in"
    watch.mkdir()
    url = "sqlite:///%s" % (tmp_path / "r.sqlite")
    for i in range(3):
        write_npy(watch / ("old%d.npy" % i), i)
    (watch / "broken.npy").write_bytes(b"not an array")
    got_alarm = tmp_path / "alarm.json"
    (tmp_path / "rules.toml").write_text(
        '[[rule]]\nname = "any discharge"\ndischarges_per_hour = 0\ncommand = [%s, "-c", %s, %s]\n'
        % (json.dumps(sys.executable), json.dumps("import sys; open(sys.argv[1], 'a').write(sys.stdin.read())"),
           json.dumps(str(got_alarm))))
    m = start_monitor("--watch", str(watch), "--db", url, "--rules", str(tmp_path / "rules.toml"),
                      "--summary-seconds", "1")
    wait_for(lambda: len(stored_paths(url)) == 4, what="the catch-up scan")

    # Closed after writing; renamed from a dot-name; moved in from another folder
    # with its old time; ignored: a dot-name and another suffix.
    write_npy(watch / "closed.npy", 10)
    write_npy(watch / ".tmp-renamed.npy", 11)
    os.rename(watch / ".tmp-renamed.npy", watch / "renamed.npy")
    outside = tmp_path / "outside.npy"
    write_npy(outside, 12)
    os.utime(outside, (time.time() - 3600, time.time() - 3600))
    shutil.move(str(outside), str(watch / "moved.NPY"))
    (watch / "notes.log").write_text("1,2\n")
    # Still being written: not taken before its close.
    data = np.lib.format
    x = small_recording(13)
    with open(watch / "slow.npy", "wb") as f:
        data.write_array(f, x[:100])
        f.flush()
        wait_for(lambda: len(stored_paths(url)) == 7, what="the three finished recordings")
        time.sleep(1.0)
        assert str(watch / "slow.npy") not in stored_paths(url)
        f.seek(0)
        data.write_array(f, x)
    wait_for(lambda: len(stored_paths(url)) == 8, what="the slow recording after its close")

    got = {os.path.basename(p): (size, err) for p, size, err in rows(url, "path", "size", "error")}
    assert set(got) == {"old0.npy", "old1.npy", "old2.npy", "broken.npy", "closed.npy", "renamed.npy",
                        "moved.NPY", "slow.npy"}
    assert got["slow.npy"][0] == os.path.getsize(watch / "slow.npy")
    assert "not a .npy file" in got["broken.npy"][1]
    images = tmp_path / "r.sqlite.images"
    for name, image in rows(url, "path", "image"):
        assert (image is None) == name.endswith("broken.npy")
        assert image is None or (images / image).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert m.stop() == 0  # the alarm's command (on its own thread) has run by the end
    alarm = json.loads(got_alarm.read_text().splitlines()[0])
    assert alarm["rule"] == "any discharge" and alarm["folder"] == str(watch)
    log = m.stderr()
    assert "ALARM any discharge" in log and "broken.npy: not a .npy file" in log
    assert re.search(r"pdcnn.monitor: \d+ recordings \(\d+ in the last \d+ s, [\d.]+/s\), \d+ errors", log)
    assert "stopped: 8 recordings stored, 1 errors, 1 alarms" in log

    # A restart classifies nothing again.
    before = rows(url, "id", "path", "classified_at")
    again = start_monitor("--watch", str(watch), "--db", url, "--once")
    assert again.finish() == 0
    assert rows(url, "id", "path", "classified_at") == before


@pytest.mark.parametrize("backend", ["sqlite", "postgresql"])
def test_kill_9_during_a_burst_then_every_recording_once(tmp_path, start_monitor, backend, request):
    url = ("sqlite:///%s" % (tmp_path / "r.sqlite") if backend == "sqlite"
           else request.getfixturevalue("pg_server")())
    watch = tmp_path / "in"
    watch.mkdir()
    names = ["b%04d.npy" % i for i in range(400)]
    for i, name in enumerate(names):
        write_npy(watch / name, i)
    count = lambda: len(rows(url, "path"))  # noqa: E731
    m = start_monitor("--watch", str(watch), "--db", url, "--batch", "16")
    wait_for(lambda: count() >= 32, what="the first groups")
    m.stop(signal.SIGKILL)
    killed_at = count()
    assert killed_at < len(names), "the burst was over before the kill; make it larger"
    again = start_monitor("--watch", str(watch), "--db", url, "--once")
    assert again.finish() == 0
    stored = [os.path.basename(p) for (p,) in rows(url, "path")]
    assert sorted(stored) == names  # each once: no loss, no duplicate
    if backend == "postgresql":  # images in ./pdcnn-images of the monitor's folder
        assert len(list((tmp_path / "pdcnn-images").rglob("*.png"))) == len(names)  # in their day folders
    print("killed with %d of %d stored" % (killed_at, len(names)))


def test_database_locked_for_seconds_is_waited_out(tmp_path, start_monitor):
    import sqlite3
    watch = tmp_path / "in"
    watch.mkdir()
    db = tmp_path / "r.sqlite"
    url = "sqlite:///%s" % db
    start_monitor("--watch", str(watch), "--db", url)
    reader = sqlite3.connect(db, isolation_level=None)
    reader.execute("BEGIN")
    reader.execute("SELECT count(*) FROM recordings").fetchone()  # a long read
    locker = sqlite3.connect(db, isolation_level=None)
    locker.execute("BEGIN EXCLUSIVE")  # and a writer holding the lock
    for i in range(5):
        write_npy(watch / ("l%d.npy" % i), i)
    time.sleep(4)
    assert reader.execute("SELECT count(*) FROM recordings").fetchone()[0] == 0
    locker.execute("COMMIT")
    wait_for(lambda: len(rows(url, "path")) == 5, what="the rows after the lock")
    reader.execute("COMMIT")


def test_disk_full_for_the_database_is_waited_out(tmp_path, small_disk, start_monitor):
    watch = tmp_path / "in"
    watch.mkdir()
    url = "sqlite:///%s" % (small_disk / "r.sqlite")
    m = start_monitor("--watch", str(watch), "--db", url)
    write_npy(watch / "first.npy", 1)
    wait_for(lambda: len(rows(url, "path")) == 1, what="the first row")
    filler = fill_up(small_disk)
    for i in range(40):
        write_npy(watch / ("full%02d.npy" % i), i)
    wait_for(lambda: "trying again" in m.stderr(), what="the monitor to report the full disk")
    filler.unlink()
    wait_for(lambda: len(rows(url, "path")) == 41, timeout=90, what="every row once there is room")
    assert m.proc.poll() is None


def test_a_recording_deleted_before_it_is_read_is_skipped(tmp_path, model_dir, batch_exe_env, capsys):
    watch = tmp_path / "in"
    watch.mkdir()
    url = "sqlite:///%s" % (tmp_path / "r.sqlite")
    db = store.connect(url)
    engine = Engine(model_dir)
    try:
        mon = Monitor([str(watch)], engine, db, str(tmp_path / "img"), [])
        for name in ("gone.npy", "kept.npy"):
            write_npy(watch / name, 1)
            mon.offer(str(watch / name), str(watch))  # the event
        os.unlink(watch / "gone.npy")  # deleted before it is read
        mon.process(mon._take())
    finally:
        engine.close()
    assert [os.path.basename(p) for (p,) in rows(url, "path")] == ["kept.npy"]
    assert "gone.npy: gone before it was read" in capsys.readouterr().err


def test_a_folder_removed_and_made_again_is_watched_again(tmp_path, start_monitor):
    watch = tmp_path / "in"
    watch.mkdir()
    url = "sqlite:///%s" % (tmp_path / "r.sqlite")
    m = start_monitor("--watch", str(watch), "--db", url)
    write_npy(watch / "a.npy", 1)
    wait_for(lambda: len(rows(url, "path")) == 1, what="the first recording")
    shutil.rmtree(watch)
    wait_for(lambda: "is missing" in m.stderr(), what="the monitor to see the folder gone")
    watch.mkdir()
    write_npy(watch / "b.npy", 2)
    wait_for(lambda: len(rows(url, "path")) == 2, what="a recording in the new folder")
    write_npy(watch / "c.npy", 3)  # by its event, not only by the rescan
    wait_for(lambda: len(rows(url, "path")) == 3, timeout=10, what="a second recording in the new folder")


def test_a_model_changed_while_running_is_not_used_until_restart(tmp_path, model_dir, start_monitor):
    model = tmp_path / "model"
    shutil.copytree(model_dir, model)
    watch = tmp_path / "in"
    watch.mkdir()
    url = "sqlite:///%s" % (tmp_path / "r.sqlite")
    m = start_monitor("--watch", str(watch), "--db", url, "--model", str(model))
    write_npy(watch / "before.npy", 5)
    wait_for(lambda: len(rows(url, "path")) == 1, what="the first recording")
    (model / "fc2_bias.txt").write_text("7\n7\n-7\n0\n")  # other scores
    (model / "fc1_weight.txt").unlink()                     # and a broken model
    shutil.copyfile(watch / "before.npy", watch / "after.npy")  # the same recording again
    wait_for(lambda: len(rows(url, "path")) == 2, what="the recording after the change")
    scores = rows(url, "path", "model_hash", "score0", "score1", "score2", "score3", "error")
    assert scores[0][1:] == scores[1][1:] and scores[0][-1] is None
    assert "restart to use a changed one" in m.stderr()


def test_polling_takes_a_settled_file(tmp_path, start_monitor):
    watch = tmp_path / "in"
    watch.mkdir()
    url = "sqlite:///%s" % (tmp_path / "r.sqlite")
    start_monitor("--watch", str(watch), "--db", url, "--poll", "--poll-seconds", "0.5", "--settle", "1")
    write_npy(watch / "p.npy", 1)
    wait_for(lambda: len(rows(url, "path")) == 1, timeout=20, what="the polled recording")


def test_catch_up_shows_progress_on_a_terminal(tmp_path, model_dir, batch_exe_env):
    import pty
    import subprocess
    from monitor_helpers import PYTHON
    watch = tmp_path / "in"
    watch.mkdir()
    for i in range(5):
        write_npy(watch / ("t%d.npy" % i), i)
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "pdcnn.monitor", "--watch", str(watch), "--model", model_dir,
                             "--db", "sqlite:///%s" % (tmp_path / "r.sqlite"), "--once", "--batch", "2"],
                            stdout=slave, stderr=slave, env=dict(os.environ, PYTHONPATH=PYTHON), cwd=tmp_path)
    os.close(slave)
    out = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal closed with the program
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    assert proc.wait(60) == 0
    assert b"catch-up: 2/5 recordings" in out and b"catch-up: 5/5 recordings" in out


def _write_formats(folder, x):
    """x (float32 [n]) in each format the monitor reads; {file name: path}."""
    import h5py
    import scipy.io
    paths = {}
    np.save(folder / "a.npy", x)
    with h5py.File(folder / "a.h5", "w") as f:
        f["scope/ch1"] = x
    scipy.io.savemat(folder / "a.mat", {"pd": x.astype(np.float64)})
    t = np.arange(len(x)) * 1e-6
    lines = ["time,CH1,CH2"] + ["%.9g,%.9g,%.9g" % (ti, xi, -xi) for ti, xi in zip(t, x)]
    (folder / "a.csv").write_text("\n".join(lines) + "\n")
    (folder / "a.bin").write_bytes(b"H" * 16 + (x * 1000).astype(">i2").tobytes())
    for p in folder.iterdir():
        paths[p.name] = str(p)
    return paths


def test_every_format_is_classified_alike_with_the_batchs_picture(tmp_path, model_dir):
    from PIL import Image
    from pdcnn.engine import ReadOptions
    inbox, images = tmp_path / "in", tmp_path / "img"
    inbox.mkdir()
    images.mkdir()
    x = np.round(small_recording(7, pulses=9) * 1000) / 1000  # exact as int16 thousandths in the raw file
    x = x.astype(np.float32)
    paths = _write_formats(inbox, x)
    names = sorted(paths)
    engine = Engine(model_dir, read_options=ReadOptions(raw_dtype=">i2", raw_offset=16, csv_channel="CH1"))
    got = dict(zip(names, engine.classify([paths[n] for n in names], str(images), [n + ".png" for n in names])))
    # the raw file holds thousandths as integers: its own scale, its own figures
    assert got["a.bin"]["error"] is None and got["a.bin"]["max"] == pytest.approx(1000 * got["a.npy"]["max"])
    fields = ("discharge", "label", "confidence", "score0", "score1", "score2", "score3", "max", "mean", "std",
              "samples", "error")
    want = tuple(got["a.npy"][k] for k in fields)
    assert want[0] is True and want[-1] is None
    for name in ("a.h5", "a.mat", "a.csv"):
        assert tuple(got[name][k] for k in fields) == want, name
    batch_picture = np.asarray(Image.open(images / got["a.npy"]["image"]))
    for name in ("a.h5", "a.mat", "a.csv"):  # drawn in Python, pixel for pixel as the batch draws them
        assert np.array_equal(np.asarray(Image.open(images / got[name]["image"])), batch_picture), name


@pytest.mark.parametrize("name, options, error", [
    ("a.bin", {}, "a raw binary recording; start the monitor with --raw-dtype"),
    ("a.csv", {}, "(?i)channel"),                                    # two channels: which one?
    ("a.h5", {"hdf5_dataset": "/nothing"}, "nothing"),
    ("bad.h5", {}, "bad.h5"),                                        # not HDF5 at all
])
def test_a_recording_that_cannot_be_read_is_an_error_row(tmp_path, model_dir, name, options, error):
    from pdcnn.engine import ReadOptions
    paths = _write_formats(tmp_path, small_recording(3))
    (tmp_path / "bad.h5").write_bytes(b"not a recording")
    paths["bad.h5"] = str(tmp_path / "bad.h5")
    row, = Engine(model_dir, read_options=ReadOptions(**options)).classify([paths[name]], str(tmp_path), ["p.png"])
    assert row["discharge"] is None and row["image"] is None
    assert re.search(error, row["error"]), row["error"]


def test_the_monitor_watches_every_format_with_its_options(tmp_path, start_monitor):
    watch = tmp_path / "in"
    watch.mkdir()
    url = "sqlite:///%s" % (tmp_path / "r.sqlite")
    written = _write_formats(watch, small_recording(5))
    m = start_monitor("--watch", str(watch), "--db", url, "--once", "--raw-dtype", ">i2", "--raw-offset", "16",
                      "--csv-channel", "1")
    assert m.finish() == 0, m.stderr()
    got = {os.path.basename(p): (d, e) for p, d, e in rows(url, "path", "discharge", "error")}
    assert set(got) == set(written)
    assert all(d is True and e is None for d, e in got.values()), got


def test_the_engines_rows_hold_the_batch_tables_values(tmp_path, model_dir):
    # The engine builds its rows from classify_files' tuples without the
    # table: the same values as the table, None where it is empty or NaN.
    from pdcnn import ood
    from pdcnn.classifier import Classifier, files_frame
    from pdcnn.engine import _plain, file_row
    paths = [write_npy(tmp_path / ("pulses%d.npy" % s), s, pulses=3 + s) for s in range(4)]
    paths.append(write_npy(tmp_path / "quiet.npy", 9, pulses=0))
    nan = small_recording(5)
    nan[10] = np.nan
    np.save(tmp_path / "nan.npy", nan)
    (tmp_path / "broken.npy").write_bytes(b"not an array")
    (tmp_path / "lines.txt").write_text("0.01\nnot a number\n%s\n4.5\n0.02\n" % ("1" * 5000))
    (tmp_path / "empty.txt").write_text("")
    paths += [str(tmp_path / n) for n in ("nan.npy", "broken.npy", "lines.txt", "empty.txt", "missing.npy")]
    classifier = Classifier(model_dir)
    tuples = classifier.file_rows(paths)
    verdicts = [[t["score%d" % k] for k in range(4)] for t in tuples if t["discharge"]]
    margins = sorted(float(ood.top_and_margin(np.array([s], np.float32))[1][0]) for s in verdicts)
    assert len(margins) >= 2 and margins[0] < margins[-1]
    middle = float(np.float32((margins[0] + margins[-1]) / 2))  # a margin limit some rows fall short of
    for fit in (None, ood.OodFit((-3e38,) * 4, (middle,) * 4, 0.5, 2)):
        want = [{k: _plain(v) for k, v in r.items()} for r in files_frame(paths, tuples, fit).to_dict("records")]
        got = [file_row(p, t, fit) for p, t in zip(paths, tuples)]
        assert got == want
        if fit is not None:
            assert {r["ood_flag"] for r in got} == {None, True, False}


def test_renames_into_a_watched_folder_do_not_pile_up_in_memory(tmp_path, model_dir):
    import threading
    import tracemalloc
    watch = tmp_path / "in"
    watch.mkdir()
    url = "sqlite:///%s" % (tmp_path / "r.sqlite")
    engine = Engine(model_dir)
    mon = Monitor([str(watch)], engine, store.connect(url), str(tmp_path / "img"), [])
    run = threading.Thread(target=mon.run)
    tracemalloc.start(25)
    try:
        run.start()
        wait_for(lambda: mon._watches, what="the watch")
        held = lambda: sum(s.size for s in tracemalloc.take_snapshot().filter_traces(  # noqa: E731
            [tracemalloc.Filter(True, "*/watchdog/*", all_frames=True)]).statistics("filename"))
        before = held()
        for i in range(5000):  # written under a dot-name, renamed into place (not recordings: nothing to classify)
            (watch / (".w%d" % i)).write_bytes(b"x")
            os.rename(watch / (".w%d" % i), watch / ("n%05d.log" % i))
        write_npy(watch / "last.npy", 1)
        wait_for(lambda: len(rows(url, "path")) == 1, what="the recording after the renames")
        time.sleep(2.5)  # the monitor's housekeeping, once a second
        grown = held() - before
    finally:
        tracemalloc.stop()
        mon.stop()
        run.join(30)
        engine.close()
    assert grown < 400_000, "watchdog holds %d more bytes after 5000 renames" % grown


def test_recordings_whose_events_the_kernel_dropped_are_taken_when_the_burst_ends(tmp_path, model_dir, monkeypatch):
    # inotify's queue holds 16,384 events by default; a burst beyond it loses
    # the rest, and watchdog says nothing of it. Here the handler drops every
    # event after the first 30, as the kernel's full queue would.
    import threading
    from pdcnn.station import finding
    dispatch = finding._Handler.dispatch
    seen = []

    def overflowing(self, event):
        seen.append(event)
        if len(seen) <= 30:
            dispatch(self, event)

    monkeypatch.setattr(finding._Handler, "dispatch", overflowing)
    watch = tmp_path / "in"
    watch.mkdir()
    url = "sqlite:///%s" % (tmp_path / "r.sqlite")
    engine = Engine(model_dir)
    mon = Monitor([str(watch)], engine, store.connect(url), str(tmp_path / "img"), [],
                  settle_s=0.5, rescan_s=3600, burst_events=20)
    run = threading.Thread(target=mon.run)
    try:
        run.start()
        wait_for(lambda: mon._watches, what="the watch")
        for i in range(40):
            write_npy(watch / ("r%02d.npy" % i), 1)
        wait_for(lambda: len(rows(url, "path")) == 40, timeout=30, what="every recording of the burst")
    finally:
        mon.stop()
        run.join(30)
        engine.close()
    assert len(seen) > 30


def test_recordings_of_the_same_content_in_one_group_share_their_picture(tmp_path, model_dir):
    # Pictures are named by content: a sensor that sends the same recording
    # twice has both drawn to one file, by two threads at once.
    folder = tmp_path / "in"
    folder.mkdir()
    engine = Engine(model_dir, threads=2)
    try:
        for n in (2, 3, 5, 16):
            paths = [str(folder / ("same%d-%02d.npy" % (n, i))) for i in range(n)]
            for p in paths:
                write_npy(p, 1)
            got = engine.classify(paths, str(tmp_path), ["same%d.png" % n] * n)
            assert [r["error"] for r in got] == [None] * n, n
            assert {r["image"] for r in got} == {"same%d.png" % n}, n
    finally:
        engine.close()
    assert sorted(os.listdir(tmp_path)) == ["in", "same16.png", "same2.png", "same3.png", "same5.png"]
