"""What lands in a station's folders cannot stop, hang or fool it, and the
store keeps everything the batch knows: the station's guarantees, one test
(or table) each, on SQLite and PostgreSQL where the database matters."""

import codecs
import hashlib
import os
import shutil
import socket
import stat
import sys
import threading
import time

import numpy as np
import pytest
import sqlalchemy as sa

from pdcnn import ood, rules, store
from pdcnn.engine import Engine
from pdcnn.monitor import Monitor

from monitor_helpers import database_at_version, fill_up, rows, small_recording, wait_for, write_npy


@pytest.fixture
def station(tmp_path, model_dir, db_url):
    """A monitor object on one watched folder (not running: the tests drive
    scan/offer/process), with its folder, database URL and engine."""
    watch = tmp_path / "in"
    watch.mkdir()
    engine = Engine(model_dir)
    db = store.connect(db_url)
    mon = Monitor([str(watch)], engine, db, str(tmp_path / "img"), [], station="s1")
    mon.url, mon.watch = db_url, watch
    yield mon
    engine.close()
    db.dispose()


def run_once(mon):
    """Everything queued, classified and stored."""
    while True:
        batch = mon._take()
        if not batch:
            return
        mon.process(batch)


def stored(mon, *columns):
    return rows(mon.url, *columns)


def test_a_name_that_is_not_utf8_is_stored_recoverably(station):
    # Failure: UnicodeEncodeError, the monitor exits and every restart crashes again.
    good = write_npy(station.watch / "ok.npy", 1)
    bad = os.fsdecode(os.path.join(os.fsencode(str(station.watch)), b"bad\xff\\x.npy"))
    shutil.copyfile(good, bad)
    station.scan(str(station.watch), settled_only=False)
    run_once(station)
    got = {p: b for p, b in stored(station, "path", "path_bytes")}
    assert set(got) == {good, os.fsdecode(os.fsencode(bad).decode("utf-8", "replace"))}
    assert got[good] is None
    shown = [p for p in got if p != good][0]
    assert codecs.escape_decode(got[shown].encode())[0] == os.fsencode(bad)
    station.scan(str(station.watch), settled_only=False)  # known: not taken again
    assert station._take() == []


def _fifo(path):
    os.mkfifo(path)


def _dev_zero(path):
    os.symlink("/dev/zero", path)


def _folder(path):
    os.mkdir(path)


@pytest.mark.parametrize("make", [_fifo, _dev_zero, _folder])
def test_what_is_not_a_regular_file_is_an_error_row_and_never_blocks(station, make):
    # Failure: opening a FIFO (or reading /dev/zero) blocks the monitor for good.
    odd = str(station.watch / "odd.npy")
    make(odd)
    good = write_npy(station.watch / "ok.npy", 1)
    station.offer(odd, str(station.watch))
    station.offer(good, str(station.watch))
    worker = threading.Thread(target=run_once, args=(station,), daemon=True)
    worker.start()
    worker.join(120)
    if worker.is_alive() and make is _fifo:  # let the stuck open return
        os.close(os.open(odd, os.O_WRONLY | os.O_NONBLOCK))
    assert not worker.is_alive(), "the monitor blocked on %s" % make.__name__
    got = dict(stored(station, "path", "error"))
    assert got[good] is None and "not a regular file" in got[odd]


def test_the_ood_score_and_flag_are_stored(tmp_path, model_dir):
    # Failure: the engine's private model copy had no ood.txt: 0 of n stored.
    model = tmp_path / "model"
    shutil.copytree(model_dir, model)
    ood.write(str(model), ood.OodFit((-3e38,) * 4, (1.0,) * 4, 0.05, 100))
    paths = [write_npy(tmp_path / ("r%d.npy" % i), i, pulses=4 + i) for i in range(4)]
    got = Engine(str(model)).classify(paths, str(tmp_path), ["%d.png" % i for i in range(4)])
    found = [r for r in got if r["discharge"]]
    assert found and all(r["ood_score"] is not None and r["ood_flag"] is not None for r in found)


def test_every_layer_carries_every_column_of_the_core(station, tmp_path):
    # Failure: the store had no extra_text_lines, nonfinite_samples or note.
    from pdcnn import _core, results
    from pdcnn.classifier import Classifier
    columns = tuple(_core.TABLE_COLUMNS)
    assert results.COLUMNS == columns
    frame = Classifier(station.classifier.model_dir).classify_many([small_recording(1)])
    assert tuple(frame.columns) == columns
    assert set(columns) <= set(store.RECORDING_FIELDS)
    w = station.watch
    nan = small_recording(2)
    nan[[5, 9]] = np.nan
    np.save(w / "nan.npy", nan)
    (w / "three.txt").write_text("".join("%g 1 2\n" % v for v in small_recording(3)))
    np.save(w / "long.npy", np.tile(small_recording(4, n=1000), 1400))
    station.scan(str(w), settled_only=False)
    run_once(station)
    engine_rows = station.classifier.classify([str(w / n) for n in ("nan.npy", "three.txt", "long.npy")],
                                          str(tmp_path), ["a.png", "b.png", "c.png"])
    assert all(set(columns) <= set(r) for r in engine_rows)
    got = {os.path.basename(r[0]): r for r in stored(station, *columns)}
    for name, want in zip(("nan.npy", "three.txt", "long.npy"), engine_rows):
        assert got[name][1:] == tuple(want[c] for c in columns[1:]), name
    assert got["nan.npy"][columns.index("nonfinite_samples")] == 2
    assert got["three.txt"][columns.index("extra_text_lines")] == len(small_recording(3))
    assert "first 1300000" in got["long.npy"][columns.index("note")]


def test_a_file_still_open_for_writing_is_not_taken(station):
    # Failure: the rescan took the half-written file, then stored the whole one as a second row.
    path = station.watch / "slow.npy"
    x = small_recording(5)
    with open(path, "wb") as f:
        np.lib.format.write_array(f, x[:1000])
        f.flush()
        past = time.time() - 600  # looks settled to a scan
        os.utime(path, (past, past))
        station.scan(str(station.watch), settled_only=True)
        run_once(station)
        assert stored(station, "path") == []
        f.seek(0)
        np.lib.format.write_array(f, x)
    station.offer(str(path), str(station.watch))  # the close event
    run_once(station)
    assert stored(station, "path", "size") == [(str(path), os.path.getsize(path))]


def test_a_file_on_a_file_system_without_leases_is_taken_once_unchanged_for_the_settle_time(station, monkeypatch):
    from pdcnn import monitor as monitor_mod
    monkeypatch.setattr(monitor_mod, "being_written", lambda fd: None)  # unknown, as on NFS
    station.settle_s = 0.5
    path = write_npy(station.watch / "nfs.npy", 1)
    station.offer(path, str(station.watch))
    run_once(station)
    assert stored(station, "path") == []  # seen once: not yet known to be still
    wait_for(lambda: (station._take_settled(), run_once(station), stored(station, "path"))[-1] == [(path,)],
             what="the file once it stayed unchanged")


def test_a_recording_replaced_by_one_of_the_same_size_and_time_is_classified_again(station):
    # Failure: the new sha256 was computed and thrown away; the old verdict stayed.
    path = station.watch / "r.npy"
    write_npy(path, 1, pulses=0)
    t = os.stat(path).st_mtime_ns
    station.offer(str(path), str(station.watch))
    run_once(station)
    write_npy(path, 2, pulses=6)  # same length, so the same size
    os.utime(path, ns=(t, t))
    station.scan(str(station.watch), settled_only=False)  # by its ctime, as after a restart
    run_once(station)
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    want = station.classifier.classify([str(path)], str(station.watch), ["x.png"])[0]["score0"]
    assert stored(station, "path", "content_hash", "score0") == [(str(path), digest, want)]
    station.scan(str(station.watch), settled_only=False)  # the same bytes: not taken again
    assert station._take() == []


def _rule_rows(station_name, folder, when, n=3, label=2, ago=0.0):
    return [dict(path="%s/%s-%d.npy" % (folder, station_name, i), folder=folder, size=1, mtime=when - ago,
                 mtime_ns=int((when - ago) * 1e9), classified_at=when, model_hash="m", station=station_name,
                 discharge=True, label=label) for i in range(n)]


def test_alarm_windows_count_late_arrivals_by_the_time_they_were_classified(db_url):
    # Failure: ten recordings copied in with their times of 15 minutes ago never fired.
    engine = store.connect(db_url)
    now = time.time()
    store.add_recordings(engine, _rule_rows("s1", "/a", now, n=10, ago=900))
    fired = rules.check(engine, [rules.Rule("late", 2, 3, 600.0)], now=now + 1, station="s1")
    assert [(a["folder"], a["count"]) for a in fired] == [("/a", 10)]


def test_stations_sharing_a_database_fire_only_for_their_own_recordings(db_url):
    # Failure: the rule counted every station's rows, the alarm named no station.
    engine = store.connect(db_url)
    now = time.time()
    store.add_recordings(engine, _rule_rows("north", "/a", now, n=2) + _rule_rows("south", "/a", now, n=2))
    rule = rules.Rule("three", 2, 3, 600.0)
    assert rules.check(engine, [rule], now=now + 1, station="north") == []
    store.add_recordings(engine, _rule_rows("north", "/a", now + 2, n=3))
    fired = rules.check(engine, [rule], now=now + 3, station="north")
    assert [(a["station"], a["count"]) for a in fired] == [("north", 5)]
    with engine.connect() as conn:
        assert conn.execute(sa.select(store.alarms.c.station)).scalars().all() == ["north"]


def test_a_sqlite_file_deleted_or_replaced_under_the_monitor_stops_the_storing(tmp_path, model_dir):
    # Failure: 'stored' into the deleted inode, nothing visible, no word of it.
    for how in ("deleted", "replaced"):
        watch = tmp_path / how
        watch.mkdir()
        db_file = tmp_path / ("%s.sqlite" % how)
        url = "sqlite:///%s" % db_file
        engine = Engine(model_dir)
        mon = Monitor([str(watch)], engine, store.connect(url), str(tmp_path / "img"), [], station="s1")
        mon.offer(write_npy(watch / "a.npy", 1), str(watch))
        run_once(mon)
        os.unlink(db_file)
        if how == "replaced":
            store.connect(url).dispose()  # another, empty database under the same name
        mon.offer(write_npy(watch / "b.npy", 2), str(watch))
        with pytest.raises(store.DatabaseGone, match="deleted or replaced"):
            run_once(mon)
        assert mon.stored == 1
        if how == "replaced":
            assert rows(url, "path") == []


@pytest.mark.parametrize("content", [b"not a database at all, just text" * 100, b""])
def test_a_corrupt_sqlite_file_is_refused_in_plain_words(tmp_path, model_dir, capsys, content):
    from pdcnn import monitor
    db_file = tmp_path / "r.sqlite"
    if content:
        db_file.write_bytes(content)
    else:
        store.connect("sqlite:///%s" % db_file).dispose()
        with open(db_file, "r+b") as f:  # the header kept, the pages after it scrambled
            f.seek(100)
            f.write(b"\xff" * 20000)
    (tmp_path / "in").mkdir()
    code = monitor.main(["--watch", str(tmp_path / "in"), "--model", model_dir, "--db", "sqlite:///%s" % db_file,
                         "--once"])
    err = capsys.readouterr().err
    assert code == 2 and "Traceback" not in err
    assert "%s cannot be used" % db_file in err, err


def test_the_default_station_is_a_stable_id_beside_the_database_not_the_host_name(tmp_path, model_dir, monkeypatch,
                                                                                  batch_exe_env):
    # Failure: after a host rename every file was classified again.
    from pdcnn import monitor
    watch = tmp_path / "in"
    watch.mkdir()
    write_npy(watch / "a.npy", 1)
    url = "sqlite:///%s" % (tmp_path / "r.sqlite")
    for host in ("before-rename", "after-rename"):
        monkeypatch.setattr(socket, "gethostname", lambda: host)
        assert monitor.main(["--watch", str(watch), "--model", model_dir, "--db", url, "--once"]) == 0
    (station_name, n), = {(s, len(rows(url, "path"))) for (s,) in rows(url, "station")}
    assert n == 1 and station_name == (tmp_path / "r.sqlite.station").read_text().strip()
    assert "rename" not in station_name


def test_an_unexpected_error_for_one_recording_is_its_error_row(station, monkeypatch, capsys):
    # Failure: the exception ended the monitor, and the group's good recordings were not stored.
    from pdcnn.engine import ReadOptions
    real = ReadOptions.read

    def read(self, path):
        if path.endswith("boom.csv"):
            raise ZeroDivisionError("the reader fell over")
        return real(self, path)
    monkeypatch.setattr(ReadOptions, "read", read)
    (station.watch / "boom.csv").write_text("1\n2\n")
    good = write_npy(station.watch / "ok.npy", 1)
    station.scan(str(station.watch), settled_only=False)
    run_once(station)
    got = dict(stored(station, "path", "error"))
    assert got[good] is None
    assert "ZeroDivisionError: the reader fell over" in got[str(station.watch / "boom.csv")]
    assert "boom.csv: ZeroDivisionError: the reader fell over" in capsys.readouterr().err


def test_postgresql_down_at_start_is_waited_out(tmp_path, pg_server, start_monitor):
    # Failure: the monitor exited with status 2 at once.
    url = pg_server()
    host = sa.engine.make_url(url).query["host"]
    away = tmp_path / "sockets"  # the server's socket appears here only later
    away.mkdir()
    watch = tmp_path / "in"
    watch.mkdir()
    write_npy(watch / "a.npy", 1)
    m = start_monitor("--watch", str(watch), "--db", url.replace(host, str(away)), wait=False)
    wait_for(lambda: "trying again" in m.stderr() or m.proc.poll() is not None, what="the monitor's first attempt")
    assert m.proc.poll() is None, m.stderr()
    for name in os.listdir(host):
        if name.startswith(".s.PGSQL."):
            os.symlink(os.path.join(host, name), away / name)
    wait_for(lambda: len(rows(url, "path")) == 1, what="the recording once the database is there")


def test_a_full_disk_for_images_is_said_plainly(tmp_path, model_dir, small_disk):
    # Failure: "image not written: image not written: ...: No such file or directory".
    fill_up(small_disk)
    path = write_npy(tmp_path / "r.npy", 1, pulses=6)
    row, = Engine(model_dir).classify([path], str(small_disk), ["r.png"])
    assert row["error"].count("image not written") == 1
    assert "No space left on device" in row["error"], row["error"]


def test_text_with_a_nul_is_stored(db_url):
    # Failure on PostgreSQL: "A string literal cannot contain NUL (0x00) characters".
    engine = store.connect(db_url)
    r = _rule_rows("s1", "/a", 1.0, n=1)[0]
    assert store.add_recordings(engine, [dict(r, error="channel 'a\x00b' not found", note="x\x00")]) == 1
    assert rows(db_url, "error", "note") == [("channel 'a\ufffdb' not found", "x\ufffd")]


def test_an_alarm_commands_output_is_labelled(capfd):
    # Failure: its lines went unlabelled into the monitor's own streams.
    argv = (sys.executable, "-c", "print('paged the engineer'); import sys; print('oops', file=sys.stderr)")
    rules.run_command(argv, {"rule": "r", "message": "m"})
    out, err = capfd.readouterr()
    assert out == ""
    assert "alarm command %s (rule r): paged the engineer" % sys.executable in err
    assert "alarm command %s (rule r): oops" % sys.executable in err


def test_ten_thousand_firing_rules_cost_a_few_statements_and_stop_on_request(db_url):
    # Failure: two statements or more per rule at every check (0.6 recordings/s, SIGTERM after 95 s).
    engine = store.connect(db_url)
    now = time.time()
    store.add_recordings(engine, _rule_rows("s1", "/a", now, n=3))
    many = [rules.Rule("r%05d" % i, 2, 1 + i % 3, 60.0 + i) for i in range(10000)]
    statements = []
    sa.event.listen(engine, "before_cursor_execute", lambda *a: statements.append(a[2]))
    fired = rules.check(engine, many, now=now + 1, station="s1")
    assert len(fired) == 10000 and len(statements) < 20, len(statements)
    del statements[:]
    assert rules.check(engine, many, now=now + 2, station="s1") == [] and len(statements) < 20
    stop = threading.Event()
    stop.set()
    store.add_recordings(engine, _rule_rows("s1", "/b", now, n=3))
    assert rules.check(engine, many, now=now + 3, station="s1", stop=stop) == []


def test_alarm_history_is_looked_up_by_index(db_url):
    engine = store.connect(db_url)
    with engine.connect() as conn:
        indexes = {i["name"]: i["column_names"] for i in sa.inspect(conn).get_indexes("alarms")}
    assert indexes.get("alarms_station_rule_folder_at") == ["station", "rule", "folder", "at"]


def test_pictures_left_half_written_by_a_killed_monitor_are_removed_at_start(tmp_path, model_dir):
    images = tmp_path / "img"
    images.mkdir()
    dead = images / ("abc.png.partial-%d-0" % 2 ** 22)  # above pid_max's default: no such process
    mine = images / ("def.png.partial-%d-0" % os.getpid())  # a running writer's: kept
    for p in (dead, mine):
        p.write_bytes(b"\x89PNG")
    (images / "keep.png").write_bytes(b"\x89PNG")
    Monitor([str(tmp_path)], Engine(model_dir), store.connect("sqlite:///%s" % (tmp_path / "r.sqlite")),
            str(images), [])
    assert sorted(os.listdir(images)) == sorted(["keep.png", mine.name])


@pytest.mark.parametrize("rule, message", [
    ('label = true\nat_least = 3\nwithin_minutes = 1', "label must be 0, 1, 2 or 3"),
    ('label = 1\nat_least = true\nwithin_minutes = 1', "at_least must be a whole number"),
    ('label = 1\nat_least = 3\nwithin_minutes = nan', "within_minutes must be a finite number > 0"),
    ('label = 1\nat_least = 3\nwithin_minutes = inf', "within_minutes must be a finite number > 0"),
    ('discharges_per_hour = true', "discharges_per_hour must be a whole number"),
    ('discharges_per_hour = 5\nfolder = "data/in"', "folder must be an absolute path"),
    ('discharges_per_hour = 5\nfolder = "/data/other"', "folder /data/other is not watched"),
    ('discharges_per_hour = 5\nfolder = "/data/in\\u0000"', "folder must be an absolute path"),
    ('discharges_per_hour = 5\nfolder = ', "r.toml"),  # a syntax error names the file
])
def test_a_rule_that_could_never_fire_is_refused(tmp_path, rule, message):
    # Failure: each was accepted (a rule that never fires), the syntax error named no file.
    (tmp_path / "r.toml").write_text('[[rule]]\nname = "a"\n%s\n' % rule)
    with pytest.raises(ValueError, match=message):
        rules.load_rules(str(tmp_path / "r.toml"), watched=["/data/in"])


def test_a_version_4_database_gets_the_whole_result_record_with_its_rows(db_url):
    engine = database_at_version(db_url, 4)
    old = _rule_rows("s1", "/a", 1000.0, n=2)
    with engine.begin() as conn:
        conn.exec_driver_sql("INSERT INTO recordings (path, folder, size, mtime, mtime_ns, classified_at, model_hash,"
                             " station, label) VALUES ('/a/old.npy', '/a', 1, 1.0, 1, 2.0, 'm', 's1', 2)")
        conn.exec_driver_sql("INSERT INTO alarms (at, rule, folder, count, message) VALUES (5.0, 'r', '/a', 3, 'm')")
    engine.dispose()
    engine = store.connect(db_url)
    assert store.current_version(engine) == store.SCHEMA_VERSION == 6
    with engine.connect() as conn:
        have = {c["name"] for c in sa.inspect(conn).get_columns("recordings")}
        assert conn.execute(sa.select(store.alarms.c.station)).scalars().all() == [""]
    from pdcnn.results import COLUMNS
    assert set(COLUMNS) | {"path_bytes", "ctime_ns"} <= have
    assert rows(db_url, "path", "note", "nonfinite_samples", "extra_text_lines") == [("/a/old.npy", None, None, None)]
    assert store.add_recordings(engine, [dict(r, note="n", nonfinite_samples=3) for r in old]) == 2
    assert store.identity(engine)[0] is not None
