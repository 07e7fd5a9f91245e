"""A monitoring station: classifies every recording that appears in watched
folders, once, and keeps the results in a database.

    python3 -m pdcnn.monitor --watch DIR [--watch DIR ...] --model DIR
                             [--db URL] [--rules FILE] [--images DIR]

On start every folder is scanned for recordings not yet stored (catch-up);
then new ones are taken from file-system events (inotify, through watchdog),
or with --poll by scanning the folders every few seconds. Recordings are
the files directly in a watched folder in a format pdcnn.read_recording
knows, by suffix in any letter case: .txt .npy (read by pdcnn-batch's own
reader), .h5 .hdf5 .hdf .mat .csv, and raw binary .bin .raw .dat (read only
with --raw-dtype; else each is an error row saying so). --csv-channel,
--hdf5-dataset and --mat-variable choose inside files holding several;
without them a file holding more than one is an error row. Names starting
with "." are left alone (a writer's temporary files).

A file still being written is not read. Supported writers:
  - write the file and close it (taken on the close after writing);
  - write under another name (a dot-name or another suffix, in the folder or
    elsewhere on the same file system) and rename it into the folder (taken
    on the rename);
  - move a finished file in from another folder of the same file system
    (taken on the move).
A writer that closes and reopens a file to append to it is not supported:
each close is taken as a finished recording. With --poll (file systems
without events), and for files changed within --settle seconds before the
monitor started, a file is taken once its modification time is --settle
seconds old, so such a writer must not pause longer than that.

A recording's identity is the station (--station, default the host name),
its path, size and modification time: a stored recording is never classified
again, also across restarts, and two stations writing to one database never
take each other's rows for their own. Rows are stored
in one committed transaction per group of recordings, after they are
classified, so after `kill -9` the recordings that were in flight are simply
not stored yet and the catch-up scan of the next start takes them again.
"""

from __future__ import annotations

import argparse
import os
import signal
import socket
import sys
import threading
import time
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Tuple, TypeVar

import sqlalchemy as sa

from . import integration as integration_mod
from . import rules as rules_mod
from . import store
from .engine import RECORDING_SUFFIXES, Engine, ReadOptions

if TYPE_CHECKING:
    from watchdog.events import FileSystemEvent
    from watchdog.observers.api import BaseObserver

_Result = TypeVar("_Result")

SUMMARY_EVERY_S = 60.0
MOVES_KEPT = 100  # renames whose source watchdog keeps for pairing (see Monitor._forget_old_moves)


def is_recording_name(name: str) -> bool:
    """Whether a file name is one the monitor takes: a recording's suffix, no leading dot."""
    return not name.startswith(".") and name.lower().endswith(RECORDING_SUFFIXES)


def default_image_dir(db_url: str) -> str:
    """Where the PNG images go: beside a SQLite database (<file>.images), else
    ./pdcnn-images."""
    path = store.sqlite_path(db_url)
    return (os.path.abspath(path) + ".images") if path else os.path.abspath("pdcnn-images")


class Monitor:
    """Watches folders, classifies what arrives, stores and checks the rules.

    folders: absolute paths; a recording's `folder` is the watched folder it
    was found in."""

    def __init__(self, folders: Sequence[str], engine: Engine, db: sa.engine.Engine, image_dir: str,
                 rules: List[rules_mod.Rule], batch_size: int = 64, settle_s: float = 2.0,
                 poll: bool = False, poll_s: float = 2.0, rescan_s: float = 60.0, station: Optional[str] = None,
                 summary_s: float = SUMMARY_EVERY_S, burst_events: Optional[int] = None):
        self.folders = [os.path.abspath(f) for f in folders]
        self.engine, self.db, self.image_dir, self.rules = engine, db, image_dir, rules
        self.batch_size, self.settle_s, self.poll = batch_size, settle_s, poll
        self.station = socket.gethostname() if station is None else station
        self.poll_s = poll_s
        self.rescan_s = poll_s if poll else rescan_s
        self.summary_s = summary_s
        self.burst_events = burst_events or inotify_burst_events()
        self._events = self._events_checked = 0  # file-system events seen, and at the last check
        self._in_burst = False
        os.makedirs(image_dir, exist_ok=True)
        self._lock = threading.Condition()
        self._pending: Dict[str, str] = {}   # path -> folder, in arrival order
        self._young: Dict[str, str] = {}     # recent at the start scan: taken once settled
        self._stop = threading.Event()
        self._observer: Optional[BaseObserver] = None
        self._watches: Dict[str, object] = {}
        self._folder_ids: Dict[str, Optional[tuple]] = {}
        self.stored = self.errors = self.alarms = 0
        self._catch_up_total = self._catch_up_done = 0
        self._once = False
        # The alarms' commands run on a thread of their own: a slow one never
        # holds up classifying.
        self.commands = rules_mod.Commands() if any(r.command for r in rules) else None
        self.integration: Optional[integration_mod.Integration] = None  # MQTT, metrics, retention

    # Finding recordings

    def offer(self, path: str, folder: str) -> None:
        """Queues path (once) for classification."""
        if not is_recording_name(os.path.basename(path)):
            return
        with self._lock:
            if path not in self._pending:
                self._pending[path] = folder
                if self.integration is not None:
                    self.integration.queued(path)
                self._lock.notify()

    def _take_settled(self) -> None:
        with self._lock:
            young = list(self._young.items())
        now = time.time()
        for path, folder in young:
            try:
                settled = now - os.stat(path).st_mtime > self.settle_s
            except OSError:
                settled = True  # gone: dropped below
            if settled:
                with self._lock:
                    self._young.pop(path, None)
                if os.path.exists(path):
                    self.offer(path, folder)

    def scan(self, folder: str, settled_only: bool) -> int:
        """Queues the folder's recordings not yet stored; settled_only leaves
        files changed within --settle seconds for their event (or the next
        scan). Returns how many were queued."""
        try:
            entries = [e for e in os.scandir(folder) if is_recording_name(e.name)]
        except OSError:
            return 0
        known = store.known_identities(self.db, self.station, folder)
        now = time.time()
        n = 0
        for e in sorted(entries, key=lambda e: e.name):
            try:
                st = e.stat()
            except OSError:
                continue
            if not e.is_file() or (e.path, st.st_size, st.st_mtime_ns) in known:
                continue
            if settled_only and now - st.st_mtime <= self.settle_s:
                with self._lock:  # its close event may have come before the watch
                    self._young.setdefault(e.path, folder)
                continue
            self.offer(e.path, folder)
            n += 1
        return n

    def _folder_id(self, folder: str) -> Optional[tuple]:
        try:
            st = os.stat(folder)
            return (st.st_dev, st.st_ino)
        except OSError:
            return None

    def _watch(self, folder: str) -> None:
        if self._observer is None:
            return
        old = self._watches.pop(folder, None)
        if old is not None:
            try:
                self._observer.unschedule(old)
            except (KeyError, ValueError, OSError):
                pass
        try:
            self._watches[folder] = self._observer.schedule(_Handler(self, folder), folder, recursive=False)
        except OSError as e:
            say("cannot watch %s (%s); it is scanned every %g s" % (folder, e, self.rescan_s))

    def check_folders(self) -> None:
        """A folder removed and made again (or made late) is watched and scanned
        afresh; a missing folder is said once."""
        for folder in self.folders:
            now = self._folder_id(folder)
            before = self._folder_ids.get(folder, "unseen")
            if now == before:
                continue
            self._folder_ids[folder] = now
            if now is None:
                say("folder %s is missing; waiting for it" % folder)
                continue
            if before not in ("unseen", None):
                say("folder %s was replaced; watching the new one" % folder)
            elif before is None:
                say("folder %s is back" % folder)
            self._watch(folder)
            self._retrying("scanning " + folder,
                           lambda: self.scan(folder, settled_only=before == "unseen" and not self._once))

    def saw_event(self) -> None:
        """Counts one file-system event (watchdog's thread)."""
        self._events += 1  # a lost increment between threads is harmless

    def _scan_after_burst(self) -> None:
        # The kernel's inotify queue drops what does not fit (16,384 events by
        # default, three or so per recording written), and watchdog does not
        # say so: after a second with that many events, every folder is
        # scanned once they calm down, rather than at the next --rescan.
        events = self._events - self._events_checked
        self._events_checked += events
        if events >= self.burst_events:
            self._in_burst = True
        elif self._in_burst:
            self._in_burst = False
            for folder in self.folders:
                self._retrying("scanning " + folder, lambda: self.scan(folder, settled_only=True))

    def _forget_old_moves(self) -> None:
        # watchdog (2.2) keeps the source of every rename in a watched folder,
        # to pair it with its destination, and never lets go of them: a
        # station whose writers rename their recordings into place grew by
        # about 300 bytes per recording. A rename's two halves come in the
        # same read or the next, so all but the latest are dropped here.
        for emitter in list(getattr(self._observer, "emitters", ())):
            inotify = getattr(getattr(emitter, "_inotify", None), "_inotify", None)
            moves = getattr(inotify, "_moved_from_events", None)
            lock = getattr(inotify, "_lock", None)
            if not isinstance(moves, dict) or len(moves) <= MOVES_KEPT or lock is None:
                continue
            with lock:
                for cookie in list(moves)[:len(moves) - MOVES_KEPT]:
                    del moves[cookie]

    def start_watching(self) -> None:
        """Starts the inotify observer (not with --poll) and scans every folder."""
        if not self.poll:
            try:
                from watchdog.observers.inotify import InotifyObserver
                # Full events: a file moved in from outside the folder is a move
                # (not a creation), so it is taken on the move.
                self._observer = InotifyObserver(generate_full_events=True)
                self._observer.start()
            except (ImportError, OSError) as e:
                self._observer, self.poll, self.rescan_s = None, True, self.poll_s
                say("no file-system events here (%s); scanning every %g s instead" % (e, self.rescan_s))
        # The watches come first, so that a recording closed during the scan is
        # not missed; the scan leaves files changed within --settle seconds to
        # their close events.
        self.check_folders()
        with self._lock:
            self._catch_up_total = len(self._pending)
        say("watching %d folders (%s), %d recordings to catch up"
            % (len(self.folders), "scanning every %g s" % self.rescan_s if self.poll else "inotify",
               self._catch_up_total))

    # Classifying and storing

    def _take(self) -> List[Tuple[str, str]]:
        with self._lock:
            if not self._pending:
                self._lock.wait(0.2)
            batch: List[Tuple[str, str]] = []
            while self._pending and len(batch) < self.batch_size:
                path = next(iter(self._pending))
                batch.append((path, self._pending.pop(path)))
            return batch

    def process(self, batch: List[Tuple[str, str]]) -> None:
        """Classifies and stores a group of (path, folder); recordings already
        stored or gone are skipped."""
        items: List[Dict[str, Any]] = []  # the store's fields of each recording
        for path, folder in batch:
            try:
                st = os.stat(path)
            except OSError as e:
                say("%s: gone before it was read (%s)" % (path, e.strerror or e))
                continue
            items.append({"path": path, "folder": folder, "size": st.st_size, "mtime": st.st_mtime,
                          "mtime_ns": st.st_mtime_ns})
        ids = lambda i: (i["path"], i["size"], i["mtime_ns"])  # noqa: E731
        stored = store.known(self.db, self.station, map(ids, items))
        items = [i for i in items if ids(i) not in stored]
        if self.integration is not None:
            self.integration.forget([p for p, _ in batch if p not in {i["path"] for i in items}])
        if not items:
            return
        # Each file is read once: its row, its content hash (which names its
        # picture) and the picture come from the same read.
        day = self.integration.image_folder(time.time()) if self.integration is not None else ""
        rows = self.engine.classify([i["path"] for i in items], self.image_dir, folder=day)
        gone = [k for k, r in enumerate(rows) if r.get("content_hash") is None and not os.path.lexists(r["path"])]
        for k in reversed(gone):
            say("%s: gone before it was read" % items[k]["path"])
            if self.integration is not None:
                self.integration.forget([items[k]["path"]])
            del rows[k], items[k]
        if not items:
            return
        no_room = [r for r in rows if (r.get("error") or "").startswith("image not written")]
        if no_room:
            # No room for images (the disk holding the database is full): the
            # group is classified again once there is, rather than stored
            # without its images.
            raise OSError("image not written: %s" % no_room[0]["error"])
        now = time.time()
        for item, row in zip(items, rows):
            row.update(item)
            row.update(classified_at=now, model_hash=self.engine.model_hash, station=self.station)
        store.add_recordings(self.db, rows)
        if self.integration is not None:
            self.integration.stored([i["path"] for i in items], rows)
        self.stored += len(rows)
        self.errors += sum(1 for r in rows if r.get("error"))
        for r in rows:
            if r.get("error"):
                say("%s: %s" % (r["path"], r["error"]))
        if self.rules:
            fired = rules_mod.check(self.db, self.rules, commands=self.commands)
            self.alarms += len(fired)
            if self.integration is not None:
                self.integration.alarms(fired)

    def _retrying(self, what: str, fn: Callable[[], _Result]) -> Optional[_Result]:
        # A locked or full database, or a lost PostgreSQL connection, is waited
        # out: the same work is tried again, nothing is dropped (a group is
        # classified again; what got stored meanwhile is skipped by identity).
        delay = 1.0
        while True:
            try:
                return fn()
            except (sa.exc.OperationalError, sa.exc.InternalError, OSError) as e:
                if self._stop.is_set():
                    say("%s not done (%s); stopping: it is taken again at the next start" % (what, _short(e)))
                    return None
                say("%s failed (%s); trying again in %g s" % (what, _short(e), delay))
                self._stop.wait(delay)
                delay = min(delay * 2, 30.0)

    # The loop

    def run(self, once: bool = False) -> None:
        """Runs until stop() (SIGTERM/SIGINT); once: until the catch-up is done."""
        self._once = once
        self.start_watching()
        if self.integration is not None:
            self._retrying("pruning images", self.integration.tick)
        last_summary = last_check = last_scan = time.monotonic()
        stored_at_summary = 0
        progress = sys.stderr.isatty() and self._catch_up_total > 0
        while not self._stop.is_set():
            batch = self._take()
            if batch:
                self._retrying("classifying and storing %d recordings" % len(batch), lambda: self.process(batch))
                if progress:
                    self._catch_up_done = min(self._catch_up_done + len(batch), self._catch_up_total)
                    self._show_progress()
                    if self._catch_up_done >= self._catch_up_total:
                        progress = False
                        sys.stderr.write("\n")
            elif once:
                break
            t = time.monotonic()
            if t - last_check >= 1.0:
                last_check = t
                self.check_folders()
                self._scan_after_burst()
                self._take_settled()
                self._forget_old_moves()
                if self.integration is not None:
                    self._retrying("pruning images", self.integration.tick)
            if t - last_scan >= self.rescan_s:
                last_scan = t
                for folder in self.folders:
                    self._retrying("scanning " + folder, lambda: self.scan(folder, settled_only=True))
            if t - last_summary >= self.summary_s:
                self._summary(self.stored - stored_at_summary, t - last_summary)
                stored_at_summary, last_summary = self.stored, t
        if self._observer is not None:
            self._observer.stop()
            self._observer.join(5)
        if self.commands is not None:
            self.commands.close(rules_mod.COMMAND_TIMEOUT_S)
        if self.integration is not None:
            # --once: what was stored reaches the broker before the end, if it can.
            self.integration.close(integration_mod.DRAIN_ONCE_S if once else 0.0)

    def stop(self) -> None:
        self._stop.set()
        with self._lock:
            self._lock.notify()

    def _show_progress(self) -> None:
        sys.stderr.write("\rcatch-up: %d/%d recordings" % (self._catch_up_done, self._catch_up_total))
        sys.stderr.flush()

    def waiting(self) -> int:
        """Recordings found and not yet classified."""
        with self._lock:
            return len(self._pending) + len(self._young)

    def _summary(self, new: int, seconds: float) -> None:
        waiting = self.waiting()
        say("%d recordings (%d in the last %.0f s, %.1f/s), %d errors, %d alarms, %d waiting"
            % (self.stored, new, seconds, new / seconds if seconds else 0.0, self.errors, self.alarms, waiting))


class _Handler:
    """watchdog's callbacks for one folder: only its own files."""

    def __init__(self, monitor: Monitor, folder: str):
        self.monitor, self.folder = monitor, folder

    def _mine(self, path: Optional[str]) -> bool:
        return bool(path and os.path.dirname(path) == self.folder)

    def dispatch(self, event: FileSystemEvent) -> None:
        from watchdog.events import FileSystemMovedEvent  # loaded already: watchdog calls this
        self.monitor.saw_event()
        if event.is_directory:
            return
        kind = event.event_type
        if kind == "closed" and self._mine(event.src_path):
            self.monitor.offer(event.src_path, self.folder)
        elif isinstance(event, FileSystemMovedEvent) and self._mine(event.dest_path):
            self.monitor.offer(event.dest_path, self.folder)
        # A created file is left to its close after writing.


def inotify_burst_events() -> int:
    """A quarter of the kernel's inotify queue: events in one second that
    may have overflowed it (the reader is a busy Python thread)."""
    try:
        with open("/proc/sys/fs/inotify/max_queued_events") as f:
            return max(1, int(f.read()) // 4)
    except (OSError, ValueError):
        return 4096


def say(text: str) -> None:
    """One line on standard error."""
    print("pdcnn.monitor: %s" % text, file=sys.stderr, flush=True)


def _short(e: Exception) -> str:
    text = str(getattr(e, "orig", None) or e)
    return text.splitlines()[0] if text else type(e).__name__


def main(argv: Optional[Sequence[str]] = None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m pdcnn.monitor",
                                description="Classify recordings as they arrive in folders; keep every result.")
    p.add_argument("--watch", action="append", required=True, metavar="DIR", help="a folder to watch (repeatable)")
    p.add_argument("--model", required=True, metavar="DIR", help="the ten parameter files")
    p.add_argument("--db", default=store.DEFAULT_URL, metavar="URL",
                   help="SQLAlchemy URL (default: %(default)s; postgresql://user@host/db for several stations)")
    p.add_argument("--rules", metavar="FILE", help="alarm rules (TOML)")
    p.add_argument("--images", metavar="DIR", help="PNG images (default: beside a SQLite file, else ./pdcnn-images)")
    p.add_argument("--poll", action="store_true", help="scan the folders instead of file-system events")
    p.add_argument("--poll-seconds", type=float, default=2.0, help="scan period with --poll (default 2)")
    p.add_argument("--settle", type=float, default=2.0, metavar="S",
                   help="a file not closed after writing is taken once unchanged this long (default 2)")
    p.add_argument("--batch", type=int, default=64, help="recordings per classification run (default 64)")
    p.add_argument("--summary-seconds", type=float, default=SUMMARY_EVERY_S, metavar="S",
                   help="a summary line on standard error every S seconds (default 60)")
    p.add_argument("--station", default=socket.gethostname(),
                   help="this station's name, part of each row's identity: several stations may write to one "
                        "database (default: the host name, %(default)s)")
    p.add_argument("--once", action="store_true", help="classify what is there and end")
    p.add_argument("--threads", type=int, help="threads classifying (default: every CPU)")
    r = p.add_argument_group("reading the formats with choices (every file of the format alike)")
    r.add_argument("--raw-dtype", metavar="DTYPE",
                   help="numpy dtype of raw .bin/.raw/.dat samples with byte order, e.g. <i2, >f4 "
                        "(without it a raw file is an error row)")
    r.add_argument("--raw-offset", type=int, default=0, metavar="BYTES", help="raw: header bytes skipped (default 0)")
    r.add_argument("--csv-channel", metavar="NAME|N", help="CSV: the column's name, or its number after the time "
                                                            "column from 0 (default: the only channel)")
    r.add_argument("--hdf5-dataset", metavar="PATH", help="HDF5: the dataset (default: the file's only 1-D one)")
    r.add_argument("--mat-variable", metavar="NAME", help="MATLAB: the variable (default: the file's only vector)")
    integration_mod.add_arguments(p)
    a = p.parse_args(argv)
    try:
        rules = rules_mod.load_rules(a.rules) if a.rules else []
        db = store.connect(a.db)
        engine = Engine(a.model, a.threads, ReadOptions(a.raw_dtype, a.raw_offset, a.csv_channel, a.hdf5_dataset,
                                                        a.mat_variable))
    except (OSError, ValueError, RuntimeError, ImportError, sa.exc.SQLAlchemyError) as e:
        say(_short(e))
        return 2
    say("model %s (hash %s), database %s, %d rules; the model is read once: restart to use a changed one"
        % (a.model, engine.model_hash[:12], db.url.render_as_string(hide_password=True), len(rules)))
    monitor = Monitor(a.watch, engine, db, a.images or default_image_dir(a.db), rules, batch_size=a.batch,
                      settle_s=a.settle, poll=a.poll, poll_s=a.poll_seconds, station=a.station,
                      summary_s=a.summary_seconds)
    try:
        monitor.integration = integration_mod.Integration(a, db, monitor.station, monitor.folders,
                                                          monitor.image_dir, monitor.waiting, say)
        monitor.integration.start()
    except (OSError, ValueError, ImportError) as e:
        say(_short(e))
        engine.close()
        return 2
    for s in (signal.SIGTERM, signal.SIGINT):
        signal.signal(s, lambda *_: monitor.stop())
    try:
        monitor.run(once=a.once)
    finally:
        engine.close()
    say("stopped: %d recordings stored, %d errors, %d alarms" % (monitor.stored, monitor.errors, monitor.alarms))
    return 0


if __name__ == "__main__":
    sys.exit(main())
