"""The station's results on MQTT: every stored row and every alarm, sent
from the store to a broker with QoS 1 and marked `published` there once the
broker has acknowledged it.

    --mqtt mqtt://host:1883/prefix      (mqtts://host:8883/prefix: TLS)
    --mqtt-auth FILE                    user name, password, TLS files (TOML)

Topics: prefix/<station>/<folder>/result for a recording,
prefix/<station>/<folder>/alarm for an alarm (prefix/<station>/alarm for a
rule over every folder); <folder> is the watched folder's path without its
leading "/", its "+" and "#" (MQTT's wildcards) written "_". The payload is
the stored row as JSON: the batch table's columns, the station's (station,
path, folder, size, mtime, content_hash, classified_at, model_hash, image),
and `id`, the row's number in the store.

Delivery: a row is sent until the broker acknowledges it (PUBACK), and only
then marked; the marks are committed right after each acknowledgement is
read. A broker restart or a lost connection: what was not acknowledged is
sent again on the next connection, in the store's order. A station restart:
every unmarked row is sent at the start. So nothing is lost and nothing
acknowledged and marked is sent again; a row whose acknowledgement was lost
with the connection (or whose mark was not committed when the station was
killed) may arrive twice -- a subscriber that must not see it twice keeps
the last (station, id) it saw.
"""

from __future__ import annotations

import json
import math
import os
import threading
import time
import urllib.parse
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

import sqlalchemy as sa

from . import store

WINDOW = 100            # messages sent and not yet acknowledged, at most
RECONNECT_MAX_S = 30.0  # the longest wait between two connection attempts
KEEPALIVE_S = 30


@dataclass(frozen=True)
class Broker:
    """Where to publish: host, port, topic prefix, TLS, and the contents of the auth file."""
    host: str
    port: int
    prefix: str
    tls: bool = False
    username: Optional[str] = None
    password: Optional[str] = None
    ca_file: Optional[str] = None
    cert_file: Optional[str] = None
    key_file: Optional[str] = None


def parse_broker(url: str, auth_file: Optional[str] = None) -> Broker:
    """The Broker of mqtt://host[:port]/prefix (mqtts:// for TLS) and an auth
    file (TOML: username, password, ca_file, cert_file, key_file; each
    optional). ValueError in plain words for anything else."""
    u = urllib.parse.urlsplit(url)
    if u.scheme not in ("mqtt", "mqtts"):
        raise ValueError("--mqtt %s: give mqtt://host:port/prefix or mqtts://host:port/prefix" % url)
    if u.username or u.password:
        raise ValueError("--mqtt: the user name and password go in the --mqtt-auth file, not on the command line")
    if not u.hostname:
        raise ValueError("--mqtt %s: no broker host" % url)
    prefix = u.path.strip("/")
    if not prefix or "+" in prefix or "#" in prefix:
        raise ValueError("--mqtt %s: give a topic prefix without wildcards after the host, e.g. mqtt://%s/pdcnn"
                         % (url, u.netloc))
    tls = u.scheme == "mqtts"
    fields: Dict[str, Any] = {}
    if auth_file:
        import tomllib
        with open(auth_file, "rb") as f:
            try:
                fields = tomllib.load(f)
            except tomllib.TOMLDecodeError as e:
                raise ValueError("%s: %s" % (auth_file, e)) from e
        known = {"username", "password", "ca_file", "cert_file", "key_file"}
        for k, v in fields.items():
            if k not in known:
                raise ValueError("%s: unknown key %r (known: %s)" % (auth_file, k, ", ".join(sorted(known))))
            if not isinstance(v, str):
                raise ValueError("%s: %s must be a string" % (auth_file, k))
    return Broker(u.hostname, u.port or (8883 if tls else 1883), prefix, tls, **fields)


def topic_part(text: str) -> str:
    """A station name or folder as topic levels: no leading "/", no wildcards,
    no NUL, valid UTF-8."""
    text = text.lstrip("/").replace("+", "_").replace("#", "_").replace("\0", "_")
    return text.encode("utf-8", "replace").decode("utf-8") or "_"


def result_topic(prefix: str, station: str, folder: str) -> str:
    return "%s/%s/%s/result" % (prefix, topic_part(station), topic_part(folder))


def alarm_topic(prefix: str, station: str, folder: Optional[str]) -> str:
    where = "%s/%s" % (prefix, topic_part(station))
    return "%s/%s/alarm" % (where, topic_part(folder)) if folder else where + "/alarm"


def payload(row: Dict[str, Any]) -> bytes:
    """A stored row as JSON (marks left out; NaN as null, names not UTF-8 escaped)."""
    out = {k: (None if isinstance(v, float) and not math.isfinite(v) else v)
           for k, v in row.items() if k not in ("published", "image_pruned_at")}
    return json.dumps(out, sort_keys=True).encode("utf-8", "surrogateescape")


class Publisher:
    """Sends the station's unmarked rows and alarms to the broker from a thread
    of its own, and marks each once acknowledged: the rows and alarms
    stored under its station name."""

    def __init__(self, broker: Broker, db: sa.engine.Engine, station: str,
                 say: Any = None):
        self.broker, self.db, self.station = broker, db, station
        self.say = say or (lambda text: None)
        self.sent = self.acknowledged = 0
        self._wake = threading.Event()
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None
        self.connected = False
        self.failures = 0  # connections that failed or were lost

    # The thread

    def start(self) -> None:
        self._thread = threading.Thread(target=self._run, name="pdcnn-mqtt", daemon=True)
        self._thread.start()

    def wake(self) -> None:
        """New rows are stored: look now rather than at the next second."""
        self._wake.set()

    def backlog(self) -> int:
        """Rows and alarms of this station not yet acknowledged."""
        with self.db.connect() as conn:
            return sum(conn.execute(sa.select(sa.func.count()).select_from(t).where(w)).scalar() or 0
                       for t, w in self._unpublished())

    def close(self, drain_s: float = 0.0) -> None:
        """Stops the thread; with drain_s, first waits up to that long for
        everything stored to be acknowledged (while the broker is reachable:
        not once a connection has failed and none is up). What is left is
        sent at the next start."""
        end = time.monotonic() + drain_s
        while drain_s and time.monotonic() < end and self._thread is not None and self._thread.is_alive():
            if self.backlog() == 0 or (self.failures and not self.connected):
                break
            self._wake.set()
            self._stop.wait(0.5)
        self._stop.set()
        self._wake.set()
        if self._thread is not None:
            self._thread.join(60)

    def _unpublished(self) -> List[Tuple[sa.Table, Any]]:
        r, a = store.recordings.c, store.alarms.c
        return [(store.recordings, sa.and_(sa.not_(r.published), r.station == self.station)),
                (store.alarms, sa.and_(sa.not_(a.published), a.station == self.station))]

    def _run(self) -> None:
        delay = 1.0
        while not self._stop.is_set():
            try:
                self._session()
                delay = 1.0
            except Exception as e:  # noqa: BLE001 -- any failure: a new connection later, never the end
                self.failures += 1
                if self._stop.is_set():
                    break
                self.say("MQTT broker %s:%d: %s; trying again in %g s"
                         % (self.broker.host, self.broker.port, _short(e), delay))
                self._stop.wait(delay)
                delay = min(delay * 2, RECONNECT_MAX_S)

    def _client(self) -> Any:
        import paho.mqtt.client as paho
        b = self.broker
        client = paho.Client(client_id="pdcnn-%s-%d" % (topic_part(self.station).replace("/", "_"), os.getpid()),
                             clean_session=True)
        client.max_inflight_messages_set(WINDOW)
        client.max_queued_messages_set(0)
        if b.username is not None:
            client.username_pw_set(b.username, b.password)
        if b.tls:
            client.tls_set(ca_certs=b.ca_file, certfile=b.cert_file, keyfile=b.key_file)
        return client

    def _session(self) -> None:
        """One connection: sends and marks until it is lost (raises) or the publisher stops."""
        client = self._client()
        acked: List[int] = []
        state: Dict[str, Optional[int]] = {"connack": None, "lost": None}
        client.on_connect = lambda c, u, flags, rc: state.update(connack=rc)
        client.on_disconnect = lambda c, u, rc: state.update(lost=rc)
        client.on_publish = lambda c, u, mid: acked.append(mid)
        client.connect(self.broker.host, self.broker.port, KEEPALIVE_S)
        try:
            end = time.monotonic() + 60
            while state["connack"] is None:
                rc = client.loop(1.0)
                if state["connack"] is None and (rc != 0 or time.monotonic() > end):
                    raise ConnectionError("no answer to the connection request")  # (a refusal is an answer)
            if state["connack"] != 0:
                import paho.mqtt.client as paho
                raise ConnectionError("connection refused: %s" % paho.connack_string(state["connack"]))
            self.connected = True
            self.say("MQTT broker %s:%d connected" % (self.broker.host, self.broker.port))
            in_flight: Dict[int, Tuple[sa.Table, int]] = {}
            after = {store.recordings.name: 0, store.alarms.name: 0}  # the last id sent, by table
            while not self._stop.is_set():
                if len(in_flight) < WINDOW:
                    for table, mid_id in self._send_more(client, WINDOW - len(in_flight), after):
                        in_flight[mid_id[0]] = (table, mid_id[1])
                rc = client.loop(0.2 if in_flight else 0.0)
                if acked:
                    self._mark([in_flight.pop(m) for m in acked if m in in_flight])
                    acked.clear()
                if rc != 0 or state["lost"] is not None:
                    raise ConnectionError("connection lost")
                if not in_flight:
                    self._wake.wait(1.0)
                    self._wake.clear()
                    if client.loop(0.0) != 0:  # keepalive and the broker's closing
                        raise ConnectionError("connection lost")
        finally:
            self.connected = False
            try:
                client.disconnect()
            except Exception:  # noqa: BLE001 -- the socket is gone already
                pass

    def _send_more(self, client: Any, room: int, after: Dict[str, int]) -> List[Tuple[sa.Table, Tuple[int, int]]]:
        """Publishes up to room unmarked rows after those sent on this
        connection; (table, (mid, id)) of each."""
        sent = []
        with self.db.connect() as conn:
            for table, where in self._unpublished():
                if room <= 0:
                    break
                q = table.select().where(where, table.c.id > after[table.name]).order_by(table.c.id).limit(room)
                for r in conn.execute(q):
                    row = dict(r._mapping)
                    topic = (result_topic if table is store.recordings else alarm_topic)(
                        self.broker.prefix, self.station, row["folder"])
                    info = client.publish(topic, payload(row), qos=1)
                    if info.rc != 0:
                        raise ConnectionError("publish refused (%d)" % info.rc)
                    sent.append((table, (info.mid, row["id"])))
                    after[table.name] = row["id"]
                    room -= 1
        self.sent += len(sent)
        return sent

    def _mark(self, done: List[Tuple[sa.Table, int]]) -> None:
        if not done:
            return
        with self.db.begin() as conn:
            for table in (store.recordings, store.alarms):
                ids = [i for t, i in done if t is table]
                if ids:
                    conn.execute(table.update().where(table.c.id.in_(ids)).values(published=True))
        self.acknowledged += len(done)


def _short(e: BaseException) -> str:
    text = str(e) or type(e).__name__
    return text.splitlines()[0]
