"""The station's metrics for Prometheus, served over HTTP (--metrics
127.0.0.1:9108, path /metrics):

  pdcnn_recordings_stored_total{station,folder,label}  rows stored; label 0-3, "none" (no discharge), "error"
  pdcnn_recording_errors_total{station,folder}         rows stored with an error
  pdcnn_alarms_total{station,folder,rule}              alarms raised (folder "" for a rule over every folder)
  pdcnn_backlog_recordings{station}                    recordings found and waiting to be classified
  pdcnn_classification_latency_seconds{station}        from a recording's queueing to its row stored (histogram)
  pdcnn_last_recording_timestamp_seconds{station}      when the last row was stored (seconds since 1970)
  pdcnn_last_recording_age_seconds{station}            how long ago that was (NaN before the first)
  pdcnn_mqtt_unpublished{station}                      rows and alarms not yet acknowledged by the broker (--mqtt)
  pdcnn_images_pruned_total{station}                   pictures removed by the retention (--keep-images, ...)

The counters count from the station's start, as Prometheus expects of a
counter (rate() and increase() see through a restart).
"""

from __future__ import annotations

import threading
import time
from typing import Any, Callable, Dict, Iterable, Optional, Tuple

LATENCY_BUCKETS = (0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0, 60.0, 300.0, 900.0, 3600.0)


def parse_address(text: str) -> Tuple[str, int]:
    """(host, port) of "host:port" ("[::1]:9108" for IPv6); ValueError in plain words."""
    host, sep, port = text.rpartition(":")
    host = host.strip("[]")
    if not sep or not host or not port.isdigit() or int(port) > 65535:
        raise ValueError("--metrics %s: give host:port, e.g. 127.0.0.1:9108" % text)
    return host, int(port)


def label_of(row: Dict[str, Any]) -> str:
    """A stored row's `label` label: its class, "none" or "error"."""
    if row.get("error") or row.get("discharge") is None:
        return "error"
    return str(row["label"]) if row["discharge"] and row.get("label") is not None else "none"


class Metrics:
    """The station's metrics on a registry of their own, served from a thread."""

    def __init__(self, station: str, backlog: Callable[[], int],
                 unpublished: Optional[Callable[[], int]] = None):
        from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram
        self.station = station
        self.registry = r = CollectorRegistry()
        self.stored = Counter("pdcnn_recordings_stored", "Recordings stored", ["station", "folder", "label"],
                              registry=r)
        self.errors = Counter("pdcnn_recording_errors", "Recordings stored with an error", ["station", "folder"],
                              registry=r)
        self.alarms = Counter("pdcnn_alarms", "Alarms raised", ["station", "folder", "rule"], registry=r)
        self.latency = Histogram("pdcnn_classification_latency_seconds",
                                 "From a recording's queueing to its row stored", ["station"],
                                 buckets=LATENCY_BUCKETS, registry=r).labels(station)
        self.pruned = Counter("pdcnn_images_pruned", "Pictures removed by the retention", ["station"],
                              registry=r).labels(station)
        self._last = float("nan")
        Gauge("pdcnn_backlog_recordings", "Recordings waiting to be classified", ["station"],
              registry=r).labels(station).set_function(backlog)
        Gauge("pdcnn_last_recording_timestamp_seconds", "When the last row was stored", ["station"],
              registry=r).labels(station).set_function(lambda: self._last)
        Gauge("pdcnn_last_recording_age_seconds", "Seconds since the last row was stored", ["station"],
              registry=r).labels(station).set_function(lambda: time.time() - self._last)
        if unpublished is not None:
            Gauge("pdcnn_mqtt_unpublished", "Rows and alarms not yet acknowledged by the MQTT broker",
                  ["station"], registry=r).labels(station).set_function(unpublished)
        self._server: Any = None
        self._thread: Optional[threading.Thread] = None

    def rows_stored(self, rows: Iterable[Dict[str, Any]], latencies: Iterable[float], at: float) -> None:
        """Counts stored rows (dicts with folder, label, discharge, error) and their latencies."""
        for row in rows:
            self.stored.labels(self.station, row["folder"], label_of(row)).inc()
            if row.get("error"):
                self.errors.labels(self.station, row["folder"]).inc()
        for s in latencies:
            self.latency.observe(s)
        self._last = at

    def alarm(self, folder: Optional[str], rule: str) -> None:
        self.alarms.labels(self.station, folder or "", rule).inc()

    def serve(self, host: str, port: int) -> int:
        """Serves /metrics at host:port from a thread; returns the port (port 0: one the system chose)."""
        from wsgiref.simple_server import make_server
        from prometheus_client import make_wsgi_app
        from prometheus_client.exposition import ThreadingWSGIServer, _SilentHandler
        import socket

        class Server(ThreadingWSGIServer):
            address_family = socket.AF_INET6 if ":" in host else socket.AF_INET

        self._server = make_server(host, port, make_wsgi_app(self.registry), Server, handler_class=_SilentHandler)
        self._thread = threading.Thread(target=self._server.serve_forever, name="pdcnn-metrics", daemon=True)
        self._thread.start()
        return int(self._server.server_address[1])

    def close(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
