"""What ties the station into a plant, behind one object the monitor calls
at a few points: results on MQTT (pdcnn.mqtt), metrics for Prometheus
(pdcnn.metrics), and the images' retention (pdcnn.retention)."""

from __future__ import annotations

import argparse
import time
from typing import Any, Callable, Dict, List, Optional, Sequence

import sqlalchemy as sa

from . import metrics as metrics_mod
from . import mqtt as mqtt_mod
from . import retention as retention_mod

PRUNE_EVERY_S = 600.0
DRAIN_ONCE_S = 60.0  # --once: how long the end waits for the broker to take the rest


def add_arguments(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("in a plant: MQTT, metrics, the images' retention")
    for option, metavar, text in _OPTIONS:
        g.add_argument(option, metavar=metavar, help=text)


# (option, metavar, help) of the plant options, all optional strings.
_OPTIONS = [
    ("--mqtt", "URL", "publish each stored row and alarm to an MQTT broker: mqtt://host:1883/prefix "
                      "(mqtts:// for TLS); topics prefix/<station>/<folder>/result and .../alarm, QoS 1"),
    ("--mqtt-auth", "FILE", "TOML file with username, password, ca_file, cert_file, key_file (each optional)"),
    ("--metrics", "HOST:PORT", "serve Prometheus metrics at http://HOST:PORT/metrics, e.g. 127.0.0.1:9108"),
    ("--keep-images", "AGE", "remove pictures older than AGE (e.g. 90d, 12h, 2w)"),
    ("--images-max-size", "SIZE", "remove the oldest pictures beyond SIZE in all (e.g. 500M, 20G)"),
]


class Integration:
    """MQTT, metrics and retention as the options asked (each optional)."""

    def __init__(self, a: argparse.Namespace, db: sa.engine.Engine, station: str, image_dir: str,
                 backlog: Callable[[], int], say: Callable[[str], None]):
        """Reads and checks the options (ValueError, OSError in plain words); starts nothing yet."""
        self.db, self.image_dir, self.say = db, image_dir, say
        self.publisher: Optional[mqtt_mod.Publisher] = None
        if a.mqtt:
            broker = mqtt_mod.parse_broker(a.mqtt, a.mqtt_auth)
            self.publisher = mqtt_mod.Publisher(broker, db, station, say)
        elif a.mqtt_auth:
            raise ValueError("--mqtt-auth goes with --mqtt")
        self.metrics: Optional[metrics_mod.Metrics] = None
        self.metrics_at = metrics_mod.parse_address(a.metrics) if a.metrics else None
        if self.metrics_at:
            self.metrics = metrics_mod.Metrics(station, backlog,
                                               self.publisher.backlog if self.publisher else None)
        self.retention = retention_mod.Retention(
            retention_mod.parse_age(a.keep_images) if a.keep_images else None,
            retention_mod.parse_size(a.images_max_size) if a.images_max_size else None)
        self._queued: Dict[str, float] = {}
        self._last_prune = -PRUNE_EVERY_S

    def start(self) -> None:
        if self.metrics is not None and self.metrics_at is not None:
            port = self.metrics.serve(*self.metrics_at)
            self.say("metrics at http://%s:%d/metrics" % (self.metrics_at[0], port))
        if self.publisher is not None:
            self.publisher.start()

    # The monitor's calls

    def queued(self, path: str) -> None:
        """A recording joined the queue (the start of its latency)."""
        self._queued.setdefault(path, time.monotonic())

    def image_folder(self, t: float) -> str:
        """The pictures' day folder (made if missing), relative to the images folder."""
        return retention_mod.day_folder_made(self.image_dir, t)

    def stored(self, paths: Sequence[str], rows: List[Dict[str, Any]]) -> None:
        """A group is stored: rows (with folder), of the queued paths taken for it."""
        now = time.monotonic()
        latencies = [now - t for t in (self._queued.pop(p, None) for p in paths) if t is not None]
        if self.metrics is not None:
            self.metrics.rows_stored(rows, latencies, time.time())
        if self.publisher is not None:
            self.publisher.wake()

    def forget(self, paths: Sequence[str]) -> None:
        """Paths taken from the queue and not stored (gone, or stored already)."""
        for p in paths:
            self._queued.pop(p, None)

    def alarms(self, fired: Sequence[Dict[str, Any]]) -> None:
        if self.metrics is not None:
            for alarm in fired:
                self.metrics.alarm(alarm.get("folder"), alarm.get("rule", ""))
        if fired and self.publisher is not None:
            self.publisher.wake()

    def tick(self) -> None:
        """Now and then (the monitor's loop): the retention."""
        if self.retention.keep_s is None and self.retention.max_bytes is None:
            return
        t = time.monotonic()
        if t - self._last_prune < PRUNE_EVERY_S:
            return
        self._last_prune = t
        files, size = retention_mod.prune(self.image_dir, self.db, self.retention)
        if files:
            self.say("images' retention: %d pictures removed (%.1f MB)" % (files, size / 1e6))
            if self.metrics is not None:
                self.metrics.pruned.inc(files)

    def close(self, drain_s: float) -> None:
        """Stops publishing (first waiting up to drain_s for the broker to take
        what is stored) and serving."""
        if self.publisher is not None:
            self.publisher.close(drain_s)
            self.say("MQTT: %d sent, %d acknowledged" % (self.publisher.sent, self.publisher.acknowledged))
        if self.metrics is not None:
            self.metrics.close()
