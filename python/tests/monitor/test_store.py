"""The result store, its queries and the alarm rules, each on SQLite and on
a PostgreSQL server started by the suite."""

import json
import re
import sys

import pytest
import sqlalchemy as sa

from pdcnn import queries, rules, store

from monitor_helpers import wait_for

T0 = 1_700_000_000.0  # 2023-11-14 22:13:20 UTC


def row(path, t, label=None, folder="/a", error=None, **kw):
    """A stored row: discharge when label is given, an error row with error."""
    r = dict(path=path, folder=folder, size=100, mtime=t, mtime_ns=int(t * 1e9), content_hash="h" + path,
             classified_at=t + 1, model_hash="m", samples=None if error else 1300000, max=1.0, mean=0.1,
             std=0.01, discharge=None if error else label is not None, label=label, error=error,
             confidence=None if label is None else 50.0 + label, image=None)
    r.update(kw)
    return r


# path, time offset (s), label, folder, error
CASES = [("/a/x1.npy", 0, 0, "/a", None), ("/a/x2.npy", 60, 1, "/a", None), ("/a/y%.npy", 120, None, "/a", None),
         ("/b/x1.npy", 3600, 0, "/b", None), ("/b/bad.npy", 3700, None, "/b", "not a .npy file"),
         ("/b/x3.txt", 7300, 3, "/b", None), ("/a/x4.npy", 5 * 86400, 2, "/a", None)]
ROWS = [row(p, T0 + dt, label, folder, error) for p, dt, label, folder, error in CASES]


@pytest.fixture
def filled(db_url):
    engine = store.connect(db_url)
    assert store.add_recordings(engine, ROWS) == len(ROWS)
    yield engine
    engine.dispose()


def test_a_recording_is_stored_once_per_path_size_and_time(db_url):
    engine = store.connect(db_url)
    assert store.add_recordings(engine, ROWS[:3]) == 3
    changed = dict(ROWS[0], mtime_ns=ROWS[0]["mtime_ns"] + 1)  # rewritten: a new recording
    assert store.add_recordings(engine, ROWS[:3] + [changed]) == 1
    asked = [("/a/x1.npy", 100, changed["mtime_ns"]), ("/a/x1.npy", 101, changed["mtime_ns"]), ("/c/no.npy", 1, 1)]
    assert store.known(engine, "", asked) == {asked[0]}
    assert len(store.known_identities(engine, "", "/a")) == 4


def test_two_stations_with_the_same_path_are_two_recordings(db_url):
    engine = store.connect(db_url)
    assert store.add_recordings(engine, [dict(r, station="north") for r in ROWS[:2]]) == 2
    # (station, new rows): the same station again stores nothing, another one all
    for station, new in [("north", 0), ("south", 2), ("south", 0), ("", 2)]:
        assert store.add_recordings(engine, [dict(r, station=station) for r in ROWS[:2]]) == new, station
    first = ("/a/x1.npy", 100, ROWS[0]["mtime_ns"])
    assert (store.known(engine, "south", [first]), store.known(engine, "west", [first])) == ({first}, set())
    assert store.known_identities(engine, "north", "/a") == {(r["path"], 100, r["mtime_ns"]) for r in ROWS[:2]}
    assert store.known_identities(engine, "west", "/a") == set()


def test_schema_is_versioned_and_a_newer_database_refused(db_url):
    store.connect(db_url).dispose()
    engine = store.connect(db_url)  # a second open migrates nothing
    assert store.current_version(engine) == store.SCHEMA_VERSION
    with engine.begin() as conn:
        conn.execute(store.schema_version.update().values(version=store.SCHEMA_VERSION + 1))
    for read_only in (False, True):
        with pytest.raises(store.SchemaError, match="newer|version"):
            store.connect(db_url, read_only=read_only)


def test_a_version_1_database_is_migrated_with_its_rows(db_url):
    engine = sa.create_engine(db_url, future=True)
    with engine.begin() as conn:  # what version 1 made
        store.MIGRATIONS[0](conn)
        conn.execute(store.schema_version.insert().values(version=1))
        conn.execute(store.recordings.insert(), ROWS)
    engine.dispose()
    engine = store.connect(db_url)
    assert store.current_version(engine) == store.SCHEMA_VERSION
    assert queries.folders(engine) == ["/a", "/b"]
    with engine.connect() as conn:
        assert "recordings_errors" in {i["name"] for i in sa.inspect(conn).get_indexes("recordings")}
    assert queries.overview(engine, T0 - 1, T0 + 86400)["errors"] == 1
    store.add_recordings(engine, [row("/c/new.npy", T0, 1, folder="/c")])
    assert queries.folders(engine) == ["/a", "/b", "/c"]


def _version_2_database(db_url, rows):
    engine = sa.create_engine(db_url, future=True)
    with engine.begin() as conn:  # what version 2 made
        store.MIGRATIONS[0](conn)
        store.MIGRATIONS[1](conn)
        conn.execute(store.schema_version.insert().values(version=2))
        conn.execute(store.recordings.insert(), rows)
    return engine


def test_a_version_2_database_gets_the_station_identity_and_ood_columns(db_url):
    old = [dict(r, station=None) for r in ROWS[:3]] + [dict(ROWS[3], station="north")]
    engine = _version_2_database(db_url, old)
    with engine.connect() as conn:
        ids = dict(conn.exec_driver_sql("SELECT path, id FROM recordings").all())
    engine.dispose()
    engine = store.connect(db_url)
    assert store.current_version(engine) == store.SCHEMA_VERSION
    c = store.recordings.c
    with engine.connect() as conn:
        got = {r.path: r for r in conn.execute(sa.select(c.id, c.path, c.station, c.ood_score, c.ood_flag))}
        indexes = {i["name"] for i in sa.inspect(conn).get_indexes("recordings")}
    assert {p: (r.id, r.station, r.ood_score, r.ood_flag) for p, r in got.items()} == {
        r["path"]: (ids[r["path"]], r["station"] or "", None, None) for r in old}
    assert {n for v in store.INDEXES.values() for n in v} <= indexes
    if engine.dialect.name == "postgresql":  # the path search's trigrams
        assert "recordings_path_trigrams" in indexes
    # an old row is known as the station "" one; another station's copy is new
    assert store.add_recordings(engine, [dict(ROWS[0], station="")]) == 0
    assert store.add_recordings(engine, [dict(ROWS[0], station="north", ood_score=2.5, ood_flag=True)]) == 1
    with engine.connect() as conn:
        assert conn.execute(sa.select(c.ood_score, c.ood_flag).where(c.station == "north", c.path == ROWS[0]["path"])
                            ).one() == (2.5, True)


def test_a_migration_cut_short_leaves_the_old_version_whole(db_url, monkeypatch):
    _version_2_database(db_url, ROWS).dispose()
    step = store.MIGRATIONS[2]

    def cut_short(conn):
        step(conn)
        raise OSError("disk full")
    monkeypatch.setattr(store, "MIGRATIONS", [*store.MIGRATIONS[:2], cut_short])
    with pytest.raises(OSError, match="disk full"):
        store.connect(db_url)
    monkeypatch.undo()
    engine = sa.create_engine(db_url, future=True)
    assert store.current_version(engine) == 2
    with engine.connect() as conn:
        assert sorted(conn.exec_driver_sql("SELECT path FROM recordings").scalars()) == sorted(r["path"] for r in ROWS)
    engine.dispose()
    assert queries.table(store.connect(db_url), queries.Filter())["total"] == len(ROWS)


def _path_index_in_step(engine):
    # FTS5 compares its index with the recordings' paths and raises on any difference.
    if engine.dialect.name == "sqlite":
        with engine.begin() as conn:
            conn.exec_driver_sql("INSERT INTO recordings_path (recordings_path, rank) VALUES ('integrity-check', 1)")


def test_a_version_3_database_gets_the_path_index_kept_in_step(db_url, monkeypatch):
    engine = sa.create_engine(db_url, future=True)
    with monkeypatch.context() as m:  # what version 3 made
        m.setattr(store, "SCHEMA_VERSION", 3)
        m.setattr(store, "MIGRATIONS", store.MIGRATIONS[:3])
        store.migrate(engine)
    with engine.begin() as conn:
        conn.execute(store.recordings.insert(), ROWS)
    engine.dispose()
    engine = store.connect(db_url)
    assert store.current_version(engine) == store.SCHEMA_VERSION
    _path_index_in_step(engine)
    text = lambda t: sorted(r["path"] for r in queries.table(engine, queries.Filter(text=t))["rows"])  # noqa: E731
    assert text("x1.n") == ["/a/x1.npy", "/b/x1.npy"]  # rows stored before the migration
    assert store.add_recordings(engine, [row("/c/x1.npy", T0, 1, folder="/c"), ROWS[0]]) == 1  # one stored already
    with engine.begin() as conn:
        conn.exec_driver_sql("DELETE FROM recordings WHERE path = '/b/x1.npy'")
        conn.exec_driver_sql("UPDATE recordings SET path = '/a/z1.npy' WHERE path = '/a/x1.npy'")
    _path_index_in_step(engine)
    assert text("x1.n") == ["/c/x1.npy"]
    assert text("z1.n") == ["/a/z1.npy"]


# Paths with LIKE's metacharacters, quotes, a backslash, letter case, non-ASCII letters.
SEARCHED = ["/s/rec_01.npy", "/s/rec%01.npy", "/s/recX01.npy", "/s/REC_01.NPY", "/s/o'neil.npy",
            '/s/say "hi".npy', "/s/back\\slash.npy", "/s/Ärger.npy", "/s/ärger.npy", "/s/a b.npy"]


@pytest.mark.parametrize("text", ["rec_01", "rec%01", "c_0", "%", "_", "C_01", "rec_01.npy", "o'n", "'", '"hi"',
                                  '"', "k\\s", "\\", "Ärg", "ärger", "RG", "a b", " b.", "01.npy", "*", "NEAR",
                                  "rec", "x"])
def test_path_text_is_matched_literally_as_before(db_url, text):
    engine = store.connect(db_url)
    store.add_recordings(engine, [row(p, T0 + i, 1, folder="/s") for i, p in enumerate(SEARCHED)])
    # LIKE: PostgreSQL's is case-sensitive, SQLite's folds ASCII letters only.
    fold = (lambda s: s) if engine.dialect.name == "postgresql" else (
        lambda s: s.translate(str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")))
    want = sorted(p for p in SEARCHED if fold(text) in fold(p))
    with engine.connect() as conn:  # the query of before, without the trigram index
        before = sorted(conn.execute(queries.Filter(text=text).where(sa.select(store.recordings.c.path))).scalars())
    assert before == want
    for cap in (100, 1):  # few matches: from the index; more than the cap: walking the rows
        got = queries.table(engine, queries.Filter(text=text, page_size=100), count_cap=cap)["rows"]
        assert sorted(r["path"] for r in got) == want, cap


def test_the_review_connection_cannot_write(filled, db_url):
    ro = store.connect(db_url, read_only=True)
    with pytest.raises(sa.exc.DBAPIError, match="(?i)read-only|readonly"):
        store.add_recordings(ro, [row("/a/new.npy", T0, 1)])
    assert queries.table(ro, queries.Filter())["total"] == len(ROWS)


def test_sqlite_is_in_wal_mode_with_the_indexes(tmp_path):
    url = "sqlite:///%s" % (tmp_path / "r.sqlite")
    engine = store.connect(url)
    with engine.connect() as conn:
        assert conn.exec_driver_sql("PRAGMA journal_mode").scalar() == "wal"
        indexes = {i["name"] for i in sa.inspect(conn).get_indexes("recordings")}
    assert {"recordings_mtime", "recordings_label_mtime", "recordings_folder_mtime"} <= indexes


def _expected(f):
    # The same filter in Python over ROWS, as the oracle of the SQL.
    out = []
    for r in ROWS:
        key = queries._class_key(r["discharge"], r["label"])
        if f.label is not None and key != f.label:
            continue
        if f.discharge is not None and r["discharge"] is not f.discharge:
            continue
        if f.folder and r["folder"] != f.folder:
            continue
        if f.since is not None and r["mtime"] < f.since or f.until is not None and r["mtime"] >= f.until:
            continue
        if f.text and f.text not in r["path"]:
            continue
        out.append(r)
    return out


@pytest.mark.parametrize("f", [
    queries.Filter(),
    queries.Filter(label="0"),
    queries.Filter(label="none"),
    queries.Filter(label="error"),
    queries.Filter(discharge=True, folder="/b"),
    queries.Filter(since=T0 + 60, until=T0 + 3700),
    queries.Filter(text="%"),      # a LIKE wildcard matches only itself
    queries.Filter(text="x", sort="path", descending=False),
    queries.Filter(sort="confidence", descending=True),
], ids=lambda f: "-".join("%s=%s" % kv for kv in vars(f).items() if kv[1] not in (None, [], "mtime", True, 1, 50)))
def test_table_filters_and_sorts_like_python(filled, f):
    got = queries.table(filled, f)
    want = _expected(f)
    assert got["total"] == len(want)
    assert sorted(r["path"] for r in got["rows"]) == sorted(r["path"] for r in want)
    keys = [(r[f.sort] is None, r[f.sort]) for r in got["rows"]]
    if f.sort != "confidence":  # NULLs sort differently in the two databases
        assert keys == sorted(keys, reverse=f.descending)


def test_table_pages(filled):
    seen = []
    for page in (1, 2, 3):
        t = queries.table(filled, queries.Filter(page=page, page_size=3, sort="path", descending=False))
        assert t["pages"] == 3
        seen += [r["path"] for r in t["rows"]]
    assert seen == sorted(r["path"] for r in ROWS)


def test_a_large_match_is_counted_up_to_the_cap(filled):
    t = queries.table(filled, queries.Filter(page=3, page_size=2, sort="path", descending=False), count_cap=5)
    assert (t["total"], t["capped"], t["pages"], t["page"]) == (5, True, None, 3)
    assert [r["path"] for r in t["rows"]] == sorted(r["path"] for r in ROWS)[4:6]
    exact = queries.table(filled, queries.Filter(), count_cap=len(ROWS))
    assert (exact["total"], exact["capped"]) == (len(ROWS), False)


def test_overview_counts_per_class_per_hour_then_per_day(filled):
    ov = queries.overview(filled, T0 - 1, T0 + 86400)
    assert ov["bucket_s"] == 3600 and ov["recordings"] == 6 and ov["errors"] == 1
    by_start = {b["start"]: b for b in ov["buckets"]}
    hour0 = by_start[int(T0 // 3600) * 3600]
    assert (hour0["0"], hour0["1"], hour0["none"]) == (1, 1, 1)
    week = queries.overview(filled, T0 - 1, T0 + 7 * 86400)
    assert week["bucket_s"] == 86400 and week["totals"]["2"] == 1 and week["recordings"] == len(ROWS)


def test_a_recordings_neighbours_are_in_its_folder(filled):
    ids = {r["path"]: r["id"] for r in queries.table(filled, queries.Filter(page_size=100))["rows"]}
    r = queries.recording(filled, ids["/a/x2.npy"])
    assert (r["prev_id"], r["next_id"]) == (ids["/a/x1.npy"], ids["/a/y%.npy"])
    last = queries.recording(filled, ids["/a/x4.npy"])
    assert last["next_id"] is None and last["prev_id"] == ids["/a/y%.npy"]
    assert queries.recording(filled, 10_000) is None


def test_label_rule_fires_once_per_folder_and_window(db_url, tmp_path):
    engine = store.connect(db_url)
    now = T0 + 599
    store.add_recordings(engine, [row("/a/%d.npy" % i, T0 + 60 * i, 0) for i in range(3)]
                         + [row("/b/%d.npy" % i, T0 + 60 * i, 0 if i < 2 else 1, folder="/b") for i in range(3)])
    out = tmp_path / "alarm.json"
    cmd = [sys.executable, "-c", "import sys; open(sys.argv[1], 'w').write(sys.stdin.read())", str(out)]
    r = rules.Rule("corona", label=0, at_least=3, window_s=600.0, command=tuple(cmd))
    fired = rules.check(engine, [r], now=now)
    assert [(a["folder"], a["count"]) for a in fired] == [("/a", 3)]  # /b has two of label 0
    sent = json.loads(out.read_text())
    assert (sent["rule"], sent["folder"], sent["count"], sent["label"]) == ("corona", "/a", 3, 0)
    assert rules.check(engine, [r], now=now + 1) == []  # quiet within its window
    store.add_recordings(engine, [row("/a/late%d.npy" % i, T0 + 1250 + i, 0) for i in range(3)])
    assert [a["count"] for a in rules.check(engine, [r], now=T0 + 1300)] == [3]  # the first three left the window
    assert len(queries.latest_alarms(engine)) == 2


def test_discharges_per_hour_counts_every_label(db_url):
    engine = store.connect(db_url)
    store.add_recordings(engine, [row("/a/%d.npy" % i, T0 + i, i % 4) for i in range(5)] + [row("/a/q.npy", T0, None)])
    assert rules.check(engine, [rules.Rule("rate", None, 6, 3600.0)], now=T0 + 10) == []
    fired = rules.check(engine, [rules.Rule("rate", None, 5, 3600.0)], now=T0 + 10)
    assert [a["count"] for a in fired] == [5]


# A command that writes its standard input to argv[1], then waits until the
# file argv[2] exists.
HELD = "import sys, os, time; open(sys.argv[1], 'w').write(sys.stdin.read())\nwhile not os.path.exists(sys.argv[2]): time.sleep(0.05)"


def test_a_slow_alarm_command_does_not_hold_up_the_check(db_url, tmp_path):
    engine = store.connect(db_url)
    store.add_recordings(engine, [row("/a/%d.npy" % i, T0 + i, 1) for i in range(2)])
    out, release = tmp_path / "alarm.json", tmp_path / "release"
    r = rules.Rule("rate", None, 2, 3600.0, command=(sys.executable, "-c", HELD, str(out), str(release)))
    commands = rules.Commands()
    fired = rules.check(engine, [r], now=T0 + 10, commands=commands)
    # The command cannot end before release exists: check returned first.
    assert [a["count"] for a in fired] == [2] and not release.exists()
    assert [a["rule"] for a in queries.latest_alarms(engine)] == ["rate"]
    release.touch()
    commands.close()
    assert json.loads(out.read_text())["count"] == 2


@pytest.mark.parametrize("argv, said", [
    ((sys.executable, "-c", "import sys; sys.exit(3)"), "exited with status 3"),
    (("/nonexistent/page-engineer",), "failed: .*No such file"),
    ((sys.executable, "-c", "import time; time.sleep(30)"), "stopped: still running after 0.5 s"),
])
def test_an_alarm_command_that_fails_is_said_on_stderr(argv, said, capsys):
    commands = rules.Commands(timeout_s=0.5)
    commands.submit(argv, {"rule": "r", "message": "m"})
    commands.close()
    assert re.search(r"alarm command \S+ " + said, capsys.readouterr().err)


def test_alarm_commands_beyond_the_queue_are_dropped_and_said(tmp_path, capsys):
    release = tmp_path / "release"
    argv = (sys.executable, "-c", HELD, str(tmp_path / "out"), str(release))
    commands = rules.Commands(waiting=1)
    for i in range(4):  # one running (held), one waiting, two dropped
        commands.submit(argv, {"rule": "r", "message": "alarm %d" % i})
        if i == 0:
            wait_for(lambda: (tmp_path / "out").exists(), 30, "the first command to start")
    release.touch()
    commands.close()
    err = capsys.readouterr().err
    assert re.findall(r"not run: 1 commands are waiting already \((alarm \d)\)", err) == ["alarm 2", "alarm 3"]


@pytest.mark.parametrize("text, message", [
    ('[[rule]]\nname = "a"\nlabel = 0\nat_least = 3\n', "within_minutes"),
    ('[[rule]]\nname = "a"\nlabel = 7\nat_least = 3\nwithin_minutes = 1\n', "label must be"),
    ('[[rule]]\nname = "a"\ndischarges_per_hour = 5\ncommand = "mail -s x"\n', "list of strings"),
    ('[[rule]]\nname = "a"\ndischarges_per_hour = 5\nlabel = 1\n', "without label"),
    ('[[rule]]\nname = "a"\ndischarges_per_hour = 5\ncolour = 1\n', "unknown keys colour"),
    ('[[rule]]\ndischarges_per_hour = 5\n', "needs a name"),
])
def test_a_bad_rules_file_is_refused_in_plain_words(tmp_path, text, message):
    (tmp_path / "r.toml").write_text(text)
    with pytest.raises(ValueError, match=message):
        rules.load_rules(str(tmp_path / "r.toml"))


def test_rules_file_reads(tmp_path):
    (tmp_path / "r.toml").write_text('[[rule]]\nname = "c"\nlabel = 1\nat_least = 3\nwithin_minutes = 10\n'
                                     'folder = "/x"\ncommand = ["logger", "-t", "pdcnn"]\n'
                                     '[[rule]]\nname = "rate"\ndischarges_per_hour = 100\n')
    assert rules.load_rules(str(tmp_path / "r.toml")) == [
        rules.Rule("c", 1, 3, 600.0, "/x", ("logger", "-t", "pdcnn")), rules.Rule("rate", None, 101, 3600.0)]


def test_the_example_rules_file_reads():
    import os
    example = os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "systemd", "rules.toml")
    assert [r.name for r in rules.load_rules(example)] == ["internal discharge repeated", "discharge rate"]
