"""The station in a plant: its rows and alarms on a real MQTT broker (a
mosquitto this suite starts on 127.0.0.1), its metrics scraped over HTTP,
and the images' retention."""

import getpass
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time
import urllib.request

import numpy as np
import pytest

from pdcnn import retention, review, store

from monitor_helpers import free_port, rows, wait_for, write_npy

MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
RULES = '[[rule]]\nname = "any discharge"\ndischarges_per_hour = 0\n'


class Broker:
    """mosquitto on 127.0.0.1:port with a temporary configuration and
    persistence (a subscriber's queued messages survive its restart); with
    tls, TLS with a CA of the test's own and sign-in by password only."""

    def __init__(self, base, tls=None):
        if not os.path.exists(MOSQUITTO):
            pytest.skip("mosquitto is not installed here; install the mosquitto package")
        self.base, self.port = str(base), free_port()
        self.conf = os.path.join(self.base, "mosquitto.conf")
        # As the test's user (run as root, mosquitto would become the user
        # mosquitto, who cannot write here).
        conf = ["user %s" % getpass.getuser(), "listener %d 127.0.0.1" % self.port, "persistence true",
                "persistence_location %s/" % self.base, "log_dest file %s/mosquitto.log" % self.base]
        if tls:
            conf += ["cafile %s" % tls["ca"], "certfile %s" % tls["cert"], "keyfile %s" % tls["key"],
                     "allow_anonymous false", "password_file %s" % tls["passwords"]]
        else:
            conf.append("allow_anonymous true")
        with open(self.conf, "w") as f:
            f.write("\n".join(conf) + "\n")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        wait_for(self._listening, what="mosquitto listening")

    def _listening(self):
        import socket
        assert self.proc.poll() is None, open(os.path.join(self.base, "mosquitto.log")).read()
        try:
            socket.create_connection(("127.0.0.1", self.port), 1).close()
            return True
        except OSError:
            return False

    def pause(self):
        """The broker stops reading: what is sent to it meanwhile is not acknowledged."""
        self.proc.send_signal(signal.SIGSTOP)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)  # the broker saves its sessions and queues as it ends
            self.proc.send_signal(signal.SIGCONT)  # (when paused)
            self.proc.wait(60)


class Subscriber:
    """A persistent-session subscriber to prefix/#: keeps every message, reconnects by itself."""

    def __init__(self, port):
        import paho.mqtt.client as paho
        self.messages = []
        self.lock = threading.Lock()
        self.client = paho.Client(client_id="pdcnn-test-subscriber", clean_session=False)
        self.client.on_connect = lambda c, u, flags, rc: c.subscribe("plant/#", qos=1)
        self.client.on_message = self._got
        self.client.reconnect_delay_set(1, 2)
        self.client.connect("127.0.0.1", port, 30)
        self.client.loop_start()

    def _got(self, client, userdata, msg):
        with self.lock:
            self.messages.append((msg.topic, json.loads(msg.payload)))

    def of(self, kind):
        with self.lock:
            return [p for t, p in self.messages if t.endswith("/" + kind)]

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


@pytest.fixture
def broker(tmp_path):
    b = Broker(tmp_path)
    b.start()
    yield b
    b.stop()


@pytest.fixture
def subscriber(broker):
    s = Subscriber(broker.port)
    wait_for(lambda: s.client.is_connected(), what="the subscriber's connection")
    yield s
    s.close()


def _counts(received, ids):
    """(unique, duplicates) of received payloads' ids; every id in ids must be among them."""
    got = [p["id"] for p in received]
    assert set(ids) <= set(got), sorted(set(ids) - set(got))
    return len(set(got)), len(got) - len(set(got))


def _inbox(tmp_path, n=0, prefix="p"):
    """A watched folder with n small recordings, and the URL of a SQLite store beside it."""
    watch = tmp_path / "in"
    watch.mkdir()
    for i in range(n):
        write_npy(watch / ("%s%d.npy" % (prefix, i)), i)
    return watch, "sqlite:///%s" % (tmp_path / "r.sqlite")


def test_every_row_and_alarm_arrives_across_a_broker_restart(tmp_path, broker, subscriber, start_monitor):
    watch, url = _inbox(tmp_path)
    (tmp_path / "rules.toml").write_text(RULES)
    m = start_monitor("--watch", str(watch), "--db", url, "--station", "st1", "--rules", str(tmp_path / "rules.toml"),
                      "--mqtt", "mqtt://127.0.0.1:%d/plant" % broker.port)
    seed = iter(range(1000))
    waves = [30, 30, 30, 30]
    write = lambda n: [write_npy(watch / ("r%03d.npy" % s), s) for s in (next(seed) for _ in range(n))]  # noqa: E731
    write(waves[0])
    wait_for(lambda: len(subscriber.of("result")) >= 10, 120, "the first rows on the broker")
    # Mid-stream: the broker stops answering while the second wave is sent
    # to it, then ends; the rest goes while it is down.
    broker.pause()
    write(waves[1])
    wait_for(lambda: len(rows(url, "id")) == sum(waves[:2]), 120, "the rows stored while the broker is paused")
    broker.stop()
    write(waves[2])
    wait_for(lambda: len(rows(url, "id")) == sum(waves[:3]), 120, "the rows stored while the broker is down")
    broker.start()
    write(waves[3])
    wait_for(lambda: len(rows(url, "id")) == sum(waves), 120, "every row stored")
    ids = [i for (i,) in rows(url, "id")]
    wait_for(lambda: set(ids) <= {p["id"] for p in subscriber.of("result")}, 180, "every row on the broker")
    wait_for(lambda: not rows(url, "id") or all(p for (p,) in rows(url, "published")), 60, "every row marked")
    unique, dups = _counts(subscriber.of("result"), ids)
    print("MQTT across a broker restart: %d stored, %d sent by the station, %d received, %d duplicates"
          % (len(ids), _sent(m), unique + dups, dups))
    assert unique == len(ids)

    # A payload is the stored row: the batch table's columns and the station's.
    first = next(p for p in subscriber.of("result") if p["id"] == ids[0])
    stored = dict(zip(("path", "label", "score0", "content_hash"), rows(url, "path", "label", "score0", "content_hash")[0]))
    assert {k: first[k] for k in stored} == stored and first["station"] == "st1" and first["folder"] == str(watch)
    assert {"samples", "max", "mean", "std", "discharge", "confidence", "error", "image", "mtime"} <= set(first)
    topics = {t for t, _ in subscriber.messages}
    assert "plant/st1/%s/result" % str(watch).lstrip("/") in topics
    alarm = subscriber.of("alarm")
    assert alarm and alarm[0]["rule"] == "any discharge" and alarm[0]["station"] == "st1"
    assert "plant/st1/%s/alarm" % str(watch).lstrip("/") in topics


def _sent(m):
    m.stop()
    found = re.findall(r"MQTT: (\d+) sent", m.stderr())
    return int(found[-1]) if found else -1


def test_a_station_restart_sends_only_what_was_not_acknowledged(tmp_path, broker, subscriber, start_monitor):
    watch, url = _inbox(tmp_path, 5, "a")
    # Rows stored before the station published (or by a station killed before
    # the broker acknowledged them) are unmarked: sent at the next start.
    assert start_monitor("--watch", str(watch), "--db", url, "--once").finish() == 0
    assert [p for (p,) in rows(url, "published")] == [False] * 5
    mqtt = ("--mqtt", "mqtt://127.0.0.1:%d/plant" % broker.port)
    assert start_monitor("--watch", str(watch), "--db", url, "--once", *mqtt).finish() == 0
    assert [p for (p,) in rows(url, "published")] == [True] * 5
    wait_for(lambda: len(subscriber.of("result")) >= 5, 60, "the five rows")

    for i in range(3):
        write_npy(watch / ("b%d.npy" % i), 10 + i)
    assert start_monitor("--watch", str(watch), "--db", url, "--once", *mqtt).finish() == 0
    ids = [i for (i,) in rows(url, "id")]
    # Sent in the store's order: once the new rows are in, a resent old one would be too.
    wait_for(lambda: {p["id"] for p in subscriber.of("result")} >= set(ids), 60, "the three new rows")
    assert sorted(p["id"] for p in subscriber.of("result")) == sorted(ids)  # each once
    assert [p for (p,) in rows(url, "published")] == [True] * 8


def test_a_broker_out_of_reach_stops_nothing_and_its_rows_wait(tmp_path, start_monitor):
    watch, url = _inbox(tmp_path, 3)
    m = start_monitor("--watch", str(watch), "--db", url, "--once", "--mqtt", "mqtt://127.0.0.1:%d/plant" % free_port())
    assert m.finish() == 0
    assert [p for (p,) in rows(url, "published")] == [False] * 3  # sent at a later start
    assert "Connection refused" in m.stderr() and "MQTT: 0 sent, 0 acknowledged" in m.stderr()


@pytest.fixture
def tls_broker(tmp_path):
    """A broker on TLS (a CA and a server certificate made here) that signs
    in user "station" with password "s3cret word"."""
    if not shutil.which("openssl") or not shutil.which("mosquitto_passwd"):
        pytest.skip("openssl or mosquitto_passwd missing")
    d = tmp_path / "tls"
    d.mkdir()
    run = lambda *argv: subprocess.run(argv, cwd=d, check=True, capture_output=True)  # noqa: E731
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=pdcnn test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=127.0.0.1")
    (d / "ext").write_text("subjectAltName=IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "ext")
    run("mosquitto_passwd", "-b", "-c", "passwords", "station", "s3cret word")
    b = Broker(tmp_path, {"ca": d / "ca.pem", "cert": d / "server.pem", "key": d / "server.key",
                          "passwords": d / "passwords"})
    b.start()
    b.ca = d / "ca.pem"
    yield b
    b.stop()


@pytest.mark.parametrize("password, delivered", [("s3cret word", True), ("wrong", False)])
def test_tls_and_a_password_from_the_auth_file(tmp_path, tls_broker, start_monitor, password, delivered):
    watch, url = _inbox(tmp_path, 2)
    auth = tmp_path / "mqtt.toml"
    auth.write_text('username = "station"\npassword = "%s"\nca_file = "%s"\n' % (password, tls_broker.ca))
    m = start_monitor("--watch", str(watch), "--db", url, "--once",
                      "--mqtt", "mqtts://127.0.0.1:%d/plant" % tls_broker.port, "--mqtt-auth", str(auth))
    assert m.finish() == 0
    assert [p for (p,) in rows(url, "published")] == [delivered] * 2
    assert password not in m.stderr()
    if not delivered:
        assert "connection refused" in m.stderr().lower()


@pytest.mark.parametrize("args, said", [
    (["--mqtt", "mqtt://user:secret@127.0.0.1:1883/plant"], "--mqtt-auth file, not on the command line"),
    (["--mqtt", "http://127.0.0.1/plant"], "give mqtt://host:port/prefix"),
    (["--mqtt", "mqtt://127.0.0.1:1883/"], "topic prefix"),
    (["--mqtt-auth", "/nonexistent"], "--mqtt-auth goes with --mqtt"),
    (["--metrics", "9108"], "give host:port"),
    (["--keep-images", "90"], "is not an age"),
    (["--images-max-size", "lots"], "is not a size"),
])
def test_plant_options_in_error_are_refused_in_plain_words(tmp_path, model_dir, batch_exe_env, args, said):
    from monitor_helpers import MonitorProcess
    m = MonitorProcess(["--model", model_dir, "--watch", str(tmp_path), "--db",
                        "sqlite:///%s" % (tmp_path / "r.sqlite"), "--once", *args], str(tmp_path / "log"))
    assert m.finish(120) == 2
    assert said in m.stderr() and "Traceback" not in m.stderr()


def test_an_auth_file_gives_the_user_and_password(tmp_path, broker):
    from pdcnn import mqtt
    auth = tmp_path / "auth.toml"
    auth.write_text('username = "station"\npassword = "pa\\"ss"\n')
    b = mqtt.parse_broker("mqtts://broker.example:8883/plant/a", str(auth))
    assert (b.host, b.port, b.prefix, b.tls, b.username, b.password) == \
        ("broker.example", 8883, "plant/a", True, "station", 'pa"ss')
    auth.write_text('user = "station"\n')
    with pytest.raises(ValueError, match="unknown key 'user'"):
        mqtt.parse_broker("mqtt://h/p", str(auth))


def test_stations_sharing_a_database_each_send_their_own_and_a_replaced_row_again(db_url):
    # Two stations watching the same folder into one database: each sends only
    # the rows and alarms it stored, and a row replaced by its file's new
    # content is sent again.
    from pdcnn import mqtt
    db = store.connect(db_url)
    row = dict(path="/in/a.npy", folder="/in", size=1, mtime=1.0, mtime_ns=1, classified_at=2.0, model_hash="m",
               discharge=True, label=1, content_hash="a" * 64)
    store.add_recordings(db, [dict(row, station=s) for s in ("st1", "st2")])
    for s in ("st1", "st2"):
        store.add_alarm(db, "any discharge", "/in", 1, "m", station=s)
    publishers = {s: mqtt.Publisher(mqtt.parse_broker("mqtt://127.0.0.1:1/p"), db, s) for s in ("st1", "st2")}
    assert [p.backlog() for p in publishers.values()] == [2, 2]  # a row and an alarm each
    with db.begin() as conn:
        for table in (store.recordings, store.alarms):
            conn.execute(table.update().values(published=True))
    assert store.add_recordings(db, [dict(row, station="st1", content_hash="b" * 64, label=2)]) == 1
    assert [p.backlog() for p in publishers.values()] == [1, 0]
    db.dispose()


def _scrape(port):
    """{(name, frozenset of (label, value)): value} of the station's /metrics."""
    from prometheus_client.parser import text_string_to_metric_families
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=60) as r:
        text = r.read().decode()
    return {(s.name, frozenset(s.labels.items())): s.value
            for family in text_string_to_metric_families(text) for s in family.samples}


def _one(got, name, **labels):
    return got.get((name, frozenset(labels.items())))


def test_metrics_are_served_by_station_folder_and_label(tmp_path, start_monitor):
    watch, url = _inbox(tmp_path, 4, "p")
    np.save(str(watch / "quiet.npy"), np.zeros(4000, np.float32))  # no discharge
    (watch / "broken.npy").write_bytes(b"not an array")
    (tmp_path / "rules.toml").write_text(RULES)
    port = free_port()
    start_monitor("--watch", str(watch), "--db", url, "--station", "st1", "--rules", str(tmp_path / "rules.toml"),
                  "--metrics", "127.0.0.1:%d" % port)
    wait_for(lambda: len(rows(url, "id")) == 6, what="the six rows")
    wait_for(lambda: _one(_scrape(port), "pdcnn_classification_latency_seconds_count", station="st1") == 6,
             what="the latencies of the six rows")
    got = _scrape(port)
    at = {"station": "st1", "folder": str(watch)}
    expect = {}
    for label, discharge, error in rows(url, "label", "discharge", "error"):
        key = "error" if error else (str(label) if discharge else "none")
        expect[key] = expect.get(key, 0) + 1
    assert expect["error"] == 1 and expect["none"] == 1
    stored = {dict(k)["label"]: v for (name, k), v in got.items() if name == "pdcnn_recordings_stored_total"}
    assert stored == expect
    assert all(dict(k).items() >= at.items() for (name, k) in got if name == "pdcnn_recordings_stored_total")
    assert _one(got, "pdcnn_recording_errors_total", **at) == 1
    assert _one(got, "pdcnn_alarms_total", rule="any discharge", **at) == 1
    assert _one(got, "pdcnn_backlog_recordings", station="st1") == 0
    assert 0 <= _one(got, "pdcnn_last_recording_age_seconds", station="st1") < 3600
    assert abs(_one(got, "pdcnn_last_recording_timestamp_seconds", station="st1") - time.time()) < 3600
    assert _one(got, "pdcnn_classification_latency_seconds_bucket", station="st1", le="+Inf") == 6


def _image(folder, name, mtime, size=1000):
    path = folder / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"\x89PNG" + bytes(size - 4))
    os.utime(path, (mtime, mtime))
    return name


DAY = 86400.0
NOW = 1.8e9


@pytest.mark.parametrize("rule, left", [
    (retention.Retention(keep_s=10 * DAY), {"d0", "d5"}),
    (retention.Retention(max_bytes=2500), {"d0", "d5"}),              # the two youngest fit
    (retention.Retention(keep_s=3 * DAY, max_bytes=1_000_000), {"d0"}),
    (retention.Retention(keep_s=100 * DAY, max_bytes=1500), {"d0"}),
    (retention.Retention(keep_s=100 * DAY, max_bytes=10_000), {"d0", "d5", "d20", "flat"}),
])
def test_retention_prunes_the_oldest_pictures_and_marks_their_rows(tmp_path, rule, left):
    images = tmp_path / "images"
    db = store.connect("sqlite:///%s" % (tmp_path / "r.sqlite"))
    ages = {"d0": 0, "d5": 5, "d20": 20, "flat": 30}  # days old; "flat": written before the day folders
    names = {}
    for key, days in ages.items():
        t = NOW - days * DAY
        sub = "" if key == "flat" else retention.day_folder(t) + "/"
        names[key] = _image(images, "%s%s.png" % (sub, key), t)
    rowsin = [{"path": "/in/%s.npy" % k, "folder": "/in", "size": 1, "mtime": NOW, "mtime_ns": 1, "classified_at": NOW,
               "model_hash": "m", "station": "s", "discharge": True, "label": 1, "image": names[k]} for k in ages]
    rowsin.append(dict(rowsin[2], path="/in/same-picture.npy"))  # two rows, one picture
    store.add_recordings(db, rowsin)
    before = {r["path"]: r["id"] for r in _all(db)}
    files, size = retention.prune(str(images), db, rule, now=NOW)
    assert files == len(ages) - len(left) and size == 1000 * files
    kept = {p.stem for p in images.rglob("*.png")}
    assert kept == left
    after = _all(db)
    assert {r["path"]: r["id"] for r in after} == before  # the rows keep their numbers
    for r in after:
        key = os.path.basename(r["image"])[:-4]
        assert (r["image_pruned_at"] == NOW) == (key not in left), r
    # Day folders left empty are removed; the images' folder stays.
    assert all(any(d.rglob("*.png")) for d in images.iterdir() if d.is_dir())
    assert retention.prune(str(images), db, rule, now=NOW) == (0, 0)


def _all(db):
    with db.connect() as conn:
        return [dict(r._mapping) for r in conn.execute(store.recordings.select().order_by(store.recordings.c.id))]


def test_the_monitor_writes_pictures_by_day_and_the_page_says_when_one_was_pruned(tmp_path, start_monitor):
    watch, url = _inbox(tmp_path, 3, "p")
    assert start_monitor("--watch", str(watch), "--db", url, "--once").finish() == 0
    images = tmp_path / "r.sqlite.images"
    got = rows(url, "id", "image", "classified_at")
    for _, image, at in got:
        assert image.startswith(retention.day_folder(at) + "/") and (images / image).is_file()
    # Pictures of a day long past: the next start's retention removes them.
    old = time.time() - 100 * DAY
    for _, image, _ in got:
        os.utime(images / image, (old, old))
    assert start_monitor("--watch", str(watch), "--db", url, "--once", "--keep-images", "90d").finish() == 0
    assert not list(images.rglob("*.png")) and [r[0] for r in rows(url, "id")] == [r[0] for r in got]
    app = review.create_app(url, str(images))
    page = app.test_client().get("/recordings/%d" % got[0][0]).get_data(as_text=True)
    assert "Picture pruned" in page
    assert app.test_client().get("/images/%d.png" % got[0][0]).status_code == 404


def test_the_review_page_serves_day_folder_pictures_and_links_the_metrics(tmp_path, start_monitor):
    watch, url = _inbox(tmp_path, 1)
    assert start_monitor("--watch", str(watch), "--db", url, "--once").finish() == 0
    (rid, image), = rows(url, "id", "image")
    app = review.create_app(url, str(tmp_path / "r.sqlite.images"), metrics_url="http://127.0.0.1:9108/metrics")
    c = app.test_client()
    assert c.get("/images/%d.png" % rid).get_data()[:4] == b"\x89PNG"
    assert 'href="http://127.0.0.1:9108/metrics"' in c.get("/").get_data(as_text=True)
    with store.connect(url).begin() as conn:  # a stored name never leads out of the folder
        conn.execute(store.recordings.update().values(image="../r.sqlite"))
    assert c.get("/images/%d.png" % rid).status_code == 404
