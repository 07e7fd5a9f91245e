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

Only regular files (or symlinks to them) are read, each opened without
blocking: a FIFO, a device, a socket or a folder under a recording's name is
an error row. A file still being written is not read: the kernel is asked
(a read lease is refused while a writer has the file open), and where it
cannot tell (network file systems) a file is taken once its size and times
stayed the same for --settle seconds. Supported writers:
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

A recording's identity is the station (--station, default a stable id kept
in a file beside the database), its path, size and modification time, and
its content: a stored recording is never classified again, also across
restarts, unless its bytes changed under the same name, size and time (its
row then takes the new result); two stations writing to one database never
take each other's rows for their own. Anything unexpected while one
recording is classified or stored is that recording's error row and a line
on standard error. Rows are stored
in one committed transaction per group of recordings, after they are
classified, so after `kill -9` the recordings that were in flight are simply
not stored yet and the catch-up scan of the next start takes them again.
"""

from __future__ import annotations

import errno
import os
import re
import signal
import socket
import sqlite3
import sys
import time
import uuid
from typing import Any, Dict, List, Optional, Sequence, Tuple

import sqlalchemy as sa

from .. import cli
from . import integration as integration_mod
from . import rules as rules_mod
from . import store
from .recording_classifier import RecordingClassifier, ReadOptions, error_row, file_content_hash, unexpected
from .finding import PASSING_ERRORS, RecordingFinder, _short, say
from .guard import NotRegularFile, being_written, open_recording

SUMMARY_EVERY_S = 60.0


def default_image_dir(db_url: str) -> str:
    """Where the PNG images go: beside a SQLite database (<file>.images), else
    ./pdcnn-images."""
    path = store.sqlite_path(db_url)
    return (os.path.abspath(path) + ".images") if path else os.path.abspath("pdcnn-images")


def station_file(db_url: str) -> str:
    """Where the station's default name is kept: beside a SQLite database
    (<file>.station), else ./pdcnn-station."""
    path = store.sqlite_path(db_url)
    return (os.path.abspath(path) + ".station") if path else os.path.abspath("pdcnn-station")


def default_station(db_url: str, db: sa.engine.Engine) -> str:
    """The station's name when --station is not given: read from
    station_file, made on the first start (a random id; the host name when
    the database already holds rows under it, so that they stay this
    station's) and kept there, so that a host rename changes nothing."""
    path = station_file(db_url)
    try:
        with open(path, encoding="utf-8") as f:
            name = f.read().strip()
        if name:
            return name
    except FileNotFoundError:
        pass
    host = socket.gethostname()
    name = host if store.has_station(db, host) else "station-" + uuid.uuid4().hex[:12]
    temp = "%s.%d.tmp" % (path, os.getpid())
    with open(temp, "w", encoding="utf-8") as f:
        f.write(name + "\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, path)
    say("this station is %s (kept in %s; --station names it otherwise)" % (name, path))
    return name


_PARTIAL = re.compile(r".*\.png\.partial-(\d+)-\d+")


def remove_dead_partials(image_dir: str) -> int:
    """Removes pictures left half-written (<name>.png.partial-<pid>-<n>) by
    a process that is gone (kill -9); a running writer's are kept. Returns
    how many were removed."""
    removed = 0
    for folder, _, names in os.walk(image_dir):
        for name in names:
            m = _PARTIAL.fullmatch(name)
            if m and not _running(int(m.group(1))):
                try:
                    os.unlink(os.path.join(folder, name))
                    removed += 1
                except FileNotFoundError:
                    pass
    return removed


def _running(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


class Monitor(RecordingFinder):
    """Watches folders, classifies what arrives, stores and checks the rules:
    the recordings found (RecordingFinder) taken in groups of batch_size,
    each classified once and stored in one transaction per group.

    folders: absolute paths; a recording's `folder` is the watched folder it
    was found in."""

    def __init__(self, folders: Sequence[str], classifier: RecordingClassifier, db: sa.engine.Engine,
                 image_dir: str, rules: List[rules_mod.Rule], batch_size: int = 64, settle_s: float = 2.0,
                 poll: bool = False, poll_s: float = 2.0, rescan_s: float = 60.0, station: Optional[str] = None,
                 summary_s: float = SUMMARY_EVERY_S, burst_events: Optional[int] = None):
        super().__init__(folders, db, "" if station is None else station, batch_size=batch_size, settle_s=settle_s,
                         poll=poll, poll_s=poll_s, rescan_s=rescan_s, burst_events=burst_events)
        self.classifier, self.image_dir, self.rules = classifier, image_dir, rules
        self.summary_s = summary_s
        os.makedirs(image_dir, exist_ok=True)
        if remove_dead_partials(image_dir):
            say("removed pictures left half-written in %s" % image_dir)
        self._database = store.identity(db)  # checked before each store: still the same database?
        self.stored = self.errors = self.alarms = 0
        self._catch_up_done = 0
        # The alarms' commands run on a thread of their own: a slow one never
        # holds up classifying.
        self.commands = rules_mod.Commands() if any(r.command for r in rules) else None
        self.rulebook = rules_mod.RuleBook(db, rules, self.station) if rules else None

    # Classifying and storing


    def process(self, batch: List[Tuple[str, str]]) -> None:
        """Classifies and stores a group of (path, folder); recordings already
        stored, gone, or still being written are skipped (the last taken
        again once settled). store.DatabaseGone when the database is no
        longer the one the monitor started on."""
        store.check_identity(self.db, self._database)
        items = [item for item in (self._look(path, folder) for path, folder in batch) if item is not None]
        identity = lambda i: (store.path_text(i["path"]), i["size"], i["mtime_ns"])  # noqa: E731
        stored = store.stored_hashes(self.db, self.station, map(identity, items))
        fresh = []
        for i in items:
            ctime = self._ctime_changed.pop(i["path"], None)
            if identity(i) not in stored or not self._same_bytes(i, stored[identity(i)]):
                fresh.append(i)
            elif ctime is not None:  # the same bytes: no need to compare them again
                store.note_ctime(self.db, self.station, identity(i), ctime)
        if self.integration is not None:  # a file still being written keeps its time of arrival
            with self._lock:
                kept = {i["path"] for i in fresh} | set(self._young)
            self.integration.forget([p for p, _ in batch if p not in kept])
        if not fresh:
            return
        readable = [i for i in fresh if "error" not in i]
        unreadable = [i for i in fresh if "error" in i]  # not a regular file
        # Each file is read once: its row, its content hash (which names its
        # picture) and the picture come from the same read.
        day = self.integration.image_folder(time.time()) if self.integration is not None else ""
        rows = self.classifier.classify([i["path"] for i in readable], self.image_dir, folder=day)
        gone = [k for k, r in enumerate(rows) if r.get("content_hash") is None and not os.path.lexists(r["path"])]
        for k in reversed(gone):
            say("%s: gone before it was read" % readable[k]["path"])
            if self.integration is not None:
                self.integration.forget([readable[k]["path"]])
            del rows[k], readable[k]
        if not readable and not unreadable:
            return
        no_room = [r for r in rows if _picture_waits(r.get("error") or "")]
        if no_room:
            # No room for images (the disk holding the database is full): the
            # group is classified again once there is, rather than stored
            # without its images.
            raise OSError(no_room[0]["error"])
        rows += [error_row(i["path"], i.pop("error")) for i in unreadable]
        now = time.time()
        for item, row in zip(readable + unreadable, rows):
            row.update(item)
            row.update(classified_at=now, model_hash=self.classifier.model_hash, station=self.station)
        self._store(rows)
        if self.integration is not None:
            self.integration.stored([i["path"] for i in readable + unreadable], rows)
        self.stored += len(rows)
        self.errors += sum(1 for r in rows if r.get("error"))
        for r in rows:
            if r.get("error"):
                say("%s: %s" % (r["path"], r["error"]))
        if self.rulebook is not None:
            self.rulebook.add(rows)
            fired = self.rulebook.check(now, commands=self.commands, stop=self._stop)
            self.alarms += len(fired)
            if self.integration is not None:
                self.integration.alarms(fired)

    def _look(self, path: str, folder: str) -> Optional[Dict[str, Any]]:
        """The store's fields of the file at path (identity, ctime; an error
        for what is not a regular file), or None when it is gone or still
        being written (then offered again once settled). Its bytes are left
        to the classifier's read, which gives their hash."""
        try:
            fd, st = open_recording(path)
        except NotRegularFile as e:
            try:
                st = os.stat(path)
            except OSError:
                return None
            return dict(self._fields(path, folder, st), error=e.strerror)
        except OSError as e:
            say("%s: gone before it was read (%s)" % (path, e.strerror or e))
            return None
        try:
            writing = being_written(fd)
            if writing or (writing is None and not self._unchanged(path, st)):
                with self._lock:
                    self._young[path] = folder
                return None
        finally:
            os.close(fd)
        self._seen.pop(path, None)
        return self._fields(path, folder, st)

    def _same_bytes(self, item: Dict[str, Any], stored: Tuple[Optional[str], Optional[str]]) -> bool:
        # A file stored under the same name, size and time offered again (an
        # event, or its ctime changed): its bytes are compared with those
        # stored, hashed by the core with the kind of the stored hash (sha256
        # for rows stored before store version 7); it is classified again
        # only when they differ. What cannot be hashed (not a regular file)
        # has no bytes to compare.
        stored_hash, kind = stored
        if "error" in item:
            return stored_hash is None
        if stored_hash is None or kind is None:
            return False
        try:
            return file_content_hash(item["path"], kind) == stored_hash
        except (OSError, ValueError):
            return False  # gone or changed kind (the classifier's read says which), or a kind unknown here

    @staticmethod
    def _fields(path: str, folder: str, st: os.stat_result) -> Dict[str, Any]:
        return {"path": path, "folder": folder, "size": st.st_size, "mtime": st.st_mtime,
                "mtime_ns": st.st_mtime_ns, "ctime_ns": st.st_ctime_ns}

    def _unchanged(self, path: str, st: os.stat_result) -> bool:
        # Where the kernel cannot say whether a writer has the file open: its
        # size and times the same for --settle seconds.
        key = (st.st_size, st.st_mtime_ns, st.st_ctime_ns)
        seen = self._seen.get(path)
        now = time.monotonic()
        if seen is None or seen[0] != key:
            self._seen[path] = (key, now)
            age = time.time() - max(st.st_mtime, st.st_ctime)
            return age > self.settle_s  # untouched for that long already (by the file's clock)
        return now - seen[1] >= self.settle_s

    def _store(self, rows: List[Dict[str, Any]]) -> None:
        # One transaction for the group. Should a row be refused for what it
        # holds (not for the database's state: that passes, and is waited
        # out), the rows go one by one and the refused one is stored as its
        # error row, said on standard error.
        try:
            store.add_recordings(self.db, rows)
            return
        except PASSING_ERRORS:
            raise
        except Exception:  # noqa: BLE001 - narrowed down below
            pass
        for row in rows:
            try:
                store.add_recordings(self.db, [row])
                continue
            except PASSING_ERRORS:
                raise
            except Exception as e:  # noqa: BLE001
                keep = {k: row.get(k) for k in ("path", "folder", "size", "mtime", "mtime_ns", "ctime_ns",
                                                "content_hash", "content_hash_kind", "classified_at",
                                                "model_hash", "station")}
                failed = dict(keep, discharge=None, error="not stored: " + unexpected(e))
            try:
                store.add_recordings(self.db, [failed])
            except PASSING_ERRORS:
                raise
            except Exception as again:  # noqa: BLE001
                say("%s: not stored (%s)" % (row["path"], unexpected(again)))
            row.clear()
            row.update(failed)  # what the log and the counts tell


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
                try:
                    self._retrying("classifying and storing %d recordings" % len(batch), lambda: self.process(batch))
                except store.DatabaseGone:
                    raise
                except Exception as e:  # noqa: BLE001 - the station goes on
                    say("unexpected error with %d recordings (%s); they are taken again at the next scan"
                        % (len(batch), unexpected(e)))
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


    def _show_progress(self) -> None:
        sys.stderr.write("\rcatch-up: %d/%d recordings" % (self._catch_up_done, self._catch_up_total))
        sys.stderr.flush()


    def _summary(self, new: int, seconds: float) -> None:
        waiting = self.waiting()
        say("%d recordings (%d in the last %.0f s, %.1f/s), %d errors, %d alarms, %d waiting"
            % (self.stored, new, seconds, new / seconds if seconds else 0.0, self.errors, self.alarms, waiting))


def _picture_waits(error: str) -> bool:
    # A picture not written for a passing reason (a full disk) is waited
    # out. One whose name is taken by a file with other bytes is not: the
    # pictures are named by the content hash, which a writer of the folders
    # could make collide, and waiting would never end. That recording is
    # stored with the error, without its picture.
    return error.startswith("image not written") and not error.endswith(os.strerror(errno.EEXIST))


def main(argv: Optional[Sequence[str]] = None) -> int:
    p = cli.ArgumentParser("pdcnn-monitor", "Classify recordings as they arrive in folders; keep every result.")
    p.add_argument("--watch", action="append", required=True, metavar="DIR", help="a folder to watch (repeatable)")
    p.add_argument("--model", required=True, metavar="DIR", help="the ten parameter files")
    p.add_argument("--db", default=store.DEFAULT_URL, metavar="URL",
                   help="SQLAlchemy URL (default: %(default)s; postgresql://user@host/db for several stations)")
    p.add_argument("--rules", metavar="FILE", help="alarm rules (TOML)")
    p.add_argument("--images", metavar="DIR", help="PNG images (default: beside a SQLite file, else ./pdcnn-images)")
    p.add_argument("--poll", action="store_true", help="scan the folders instead of file-system events")
    p.add_argument("--poll-seconds", type=float, default=2.0, help="scan period with --poll (default: 2)")
    p.add_argument("--settle", type=float, default=2.0, metavar="S",
                   help="a file not closed after writing is taken once unchanged this long (default: 2)")
    p.add_argument("--batch", type=int, default=64, help="recordings per classification run (default: 64)")
    p.add_argument("--summary-seconds", type=float, default=SUMMARY_EVERY_S, metavar="S",
                   help="a summary line on standard error every S seconds (default: 60)")
    p.add_argument("--station", help="this station's name, part of each row's identity: several stations may write "
                                      "to one database (default: an id made on the first start and kept beside a "
                                      "SQLite database, <file>.station, else in ./pdcnn-station)")
    p.add_argument("--once", action="store_true", help="classify what is there and end")
    p.add_argument("--threads", type=int, help="threads classifying (default: every CPU)")
    r = p.add_argument_group("reading the formats with choices (every file of the format alike)")
    r.add_argument("--raw-dtype", metavar="DTYPE",
                   help="numpy dtype of raw .bin/.raw/.dat samples with byte order, e.g. <i2, >f4 "
                        "(without it a raw file is an error row)")
    r.add_argument("--raw-offset", type=int, default=0, metavar="BYTES", help="raw: header bytes skipped (default: 0)")
    r.add_argument("--csv-channel", metavar="NAME|N", help="CSV: the column's name, or its number after the time "
                                                            "column from 0 (default: the only channel)")
    r.add_argument("--hdf5-dataset", metavar="PATH", help="HDF5: the dataset (default: the file's only 1-D one)")
    r.add_argument("--mat-variable", metavar="NAME", help="MATLAB: the variable (default: the file's only vector)")
    integration_mod.add_arguments(p)
    a = p.parse_args(argv)
    try:
        rules = rules_mod.load_rules(a.rules, watched=[os.path.abspath(w) for w in a.watch]) if a.rules else []
        db = connect_waiting(a.db)
        station = a.station if a.station is not None else default_station(a.db, db)
        classifier = RecordingClassifier(a.model, a.threads, ReadOptions(a.raw_dtype, a.raw_offset, a.csv_channel,
                                                                         a.hdf5_dataset, a.mat_variable))
    except (sa.exc.DatabaseError, sqlite3.DatabaseError) as e:
        say("database %s cannot be used: %s" % (store.sqlite_path(a.db) or _shown(a.db), _short(e)))
        return 2
    except (OSError, ValueError, RuntimeError, ImportError, sa.exc.SQLAlchemyError) as e:
        say(_short(e))
        return 2
    say("model %s (hash %s), database %s, station %s, %d rules; the model is read once: restart to use a changed one"
        % (a.model, classifier.model_hash[:12], _shown(a.db), station, len(rules)))
    monitor = Monitor(a.watch, classifier, db, a.images or default_image_dir(a.db), rules, batch_size=a.batch,
                      settle_s=a.settle, poll=a.poll, poll_s=a.poll_seconds, station=station,
                      summary_s=a.summary_seconds)
    try:
        monitor.integration = integration_mod.Integration(a, db, monitor.station, monitor.image_dir,
                                                          monitor.waiting, say)
        monitor.integration.start()
    except (OSError, ValueError, ImportError) as e:
        say(_short(e))
        classifier.close()
        return 2
    for s in (signal.SIGTERM, signal.SIGINT):
        signal.signal(s, lambda *_: monitor.stop())
    status = 0
    try:
        monitor.run(once=a.once)
    except store.DatabaseGone as e:
        say(str(e))
        status = 3
    finally:
        classifier.close()
    say("stopped: %d recordings stored, %d errors, %d alarms" % (monitor.stored, monitor.errors, monitor.alarms))
    return status


def _shown(url: str) -> str:
    return sa.engine.make_url(url).render_as_string(hide_password=True)


def connect_waiting(url: str) -> sa.engine.Engine:
    """store.connect(url); a PostgreSQL server that cannot be reached (not
    started yet, restarting) or a SQLite file locked by another writer is
    waited for, as a connection lost later is, with growing pauses."""
    delay = 1.0
    while True:
        try:
            return store.connect(url)
        except sa.exc.OperationalError as e:
            if store.sqlite_path(url) and "locked" not in str(e):
                raise
            say("database %s cannot be reached (%s); trying again in %g s" % (_shown(url), _short(e), delay))
            time.sleep(delay)
            delay = min(delay * 2, 30.0)


if __name__ == "__main__":
    sys.exit(main())
