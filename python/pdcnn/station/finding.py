"""Finding the recordings a monitoring station classifies: the files that
arrive in its watched folders (inotify events through watchdog, or scans
with --poll), each queued once, and only once it is no longer being
written; the folders scanned at the start (catch-up), after an event burst
that may have overflowed the kernel's queue, and every --rescan seconds.

RecordingFinder holds the queue; the station (pdcnn.station.monitor.Monitor, built
on it) takes groups from it, classifies and stores them.
"""

from __future__ import annotations

import os
import sys
import threading
import time
from typing import TYPE_CHECKING, Callable, Dict, List, Optional, Sequence, Tuple, TypeVar

import sqlalchemy as sa

from . import integration as integration_mod
from . import store
from .recording_classifier import RECORDING_SUFFIXES

if TYPE_CHECKING:
    from watchdog.events import FileSystemEvent
    from watchdog.observers.api import BaseObserver

_Result = TypeVar("_Result")

MOVES_KEPT = 100  # renames whose source watchdog keeps for pairing (see RecordingFinder._forget_old_moves)


def is_recording_name(name: str) -> bool:
    """Whether a file name is one the monitor takes: a recording's suffix, no leading dot."""
    return not name.startswith(".") and name.lower().endswith(RECORDING_SUFFIXES)


# Errors that pass: the same work is tried again (see RecordingFinder._retrying).
PASSING_ERRORS = (sa.exc.OperationalError, sa.exc.InternalError, OSError)


class RecordingFinder:
    """The recordings found in folders and not yet classified, in arrival
    order, for the station to take in groups (_take); and the waiting out of
    passing troubles (_retrying) and the stop, which the station's loop shares.

    folders: absolute paths; a recording's `folder` is the watched folder it
    was found in. db and station: the store's recordings already stored are
    not queued again by a scan. batch_size: the most _take() gives at once."""

    def __init__(self, folders: Sequence[str], db: sa.engine.Engine, station: str, batch_size: int = 64,
                 settle_s: float = 2.0, poll: bool = False, poll_s: float = 2.0, rescan_s: float = 60.0,
                 burst_events: Optional[int] = None):
        self.folders = [os.path.abspath(f) for f in folders]
        self.db, self.station, self.batch_size = db, station, batch_size
        self.settle_s, self.poll, self.poll_s = settle_s, poll, poll_s
        self.rescan_s = poll_s if poll else rescan_s
        self.burst_events = burst_events or inotify_burst_events()
        self._events = self._events_checked = 0  # file-system events seen, and at the last check
        self._in_burst = False
        self._lock = threading.Condition()
        self._pending: Dict[str, str] = {}   # path -> folder, in arrival order
        self._young: Dict[str, str] = {}     # recent, or still being written: offered again once settled
        self._seen: Dict[str, Tuple[tuple, float]] = {}  # where leases tell nothing: (size, times), since
        self._ctime_changed: Dict[str, int] = {}  # stored, yet its ctime changed: its bytes are compared
        self._stop = threading.Event()
        self._observer: Optional[BaseObserver] = None
        self._watches: Dict[str, object] = {}
        self._folder_ids: Dict[str, Optional[tuple]] = {}
        self._catch_up_total = 0
        self._once = False
        self.integration: Optional[integration_mod.Integration] = None  # MQTT, metrics, retention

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
                if os.path.lexists(path):
                    self.offer(path, folder)
                else:
                    self._seen.pop(path, None)

    def scan(self, folder: str, settled_only: bool) -> int:
        """Queues the folder's recordings not yet stored; settled_only leaves
        files changed within --settle seconds for their event (or the next
        scan). Returns how many were queued."""
        try:
            entries = [e for e in os.scandir(folder) if is_recording_name(e.name)]
        except OSError:
            return 0
        stored = store.stored_files(self.db, self.station, folder)
        now = time.time()
        n = 0
        for e in sorted(entries, key=lambda e: e.name):
            try:
                st = e.stat()
                if e.is_dir():
                    continue
            except OSError:
                continue
            identity = (store.path_text(e.path), st.st_size, st.st_mtime_ns)
            if identity in stored:
                ctime = stored[identity]
                if ctime is None or ctime == st.st_ctime_ns:
                    continue
                self._ctime_changed[e.path] = st.st_ctime_ns  # replaced in place? its bytes tell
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
        say("watching %d folder%s (%s), %d recording%s to catch up"
            % (len(self.folders), "" if len(self.folders) == 1 else "s",
               "scanning every %g s" % self.rescan_s if self.poll else "inotify",
               self._catch_up_total, "" if self._catch_up_total == 1 else "s"))

    def _take(self) -> List[Tuple[str, str]]:
        with self._lock:
            if not self._pending:
                self._lock.wait(0.2)
            batch: List[Tuple[str, str]] = []
            while self._pending and len(batch) < self.batch_size:
                path = next(iter(self._pending))
                batch.append((path, self._pending.pop(path)))
            return batch

    def waiting(self) -> int:
        """Recordings found and not yet classified."""
        with self._lock:
            return len(self._pending) + len(self._young)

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

    def stop(self) -> None:
        self._stop.set()
        with self._lock:
            self._lock.notify()


class _Handler:
    """watchdog's callbacks for one folder: only its own files."""

    def __init__(self, monitor: RecordingFinder, folder: str):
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
    print("pdcnn-monitor: %s" % text, file=sys.stderr, flush=True)


def _short(e: Exception) -> str:
    text = str(getattr(e, "orig", None) or e)
    return text.splitlines()[0] if text else type(e).__name__
