"""Alarm rules for the monitoring station, read from a small TOML file:

    # label 0 at least 3 times within 10 minutes, each folder on its own
    [[rule]]
    name = "corona burst"
    label = 0
    at_least = 3
    within_minutes = 10
    folder = "/data/cable-7"        # optional: only this folder
    command = ["/usr/local/bin/page-engineer", "--station", "7"]   # optional

    # more than 100 discharges (any label) within an hour, per folder
    [[rule]]
    name = "discharge rate"
    discharges_per_hour = 100

Windows are measured in arrival order: a recording counts from the time the
station classified it, so one copied in late with an old modification time
(cp -p, rsync -t, a sensor's buffer emptied after an outage) still counts.
Each station counts only its own recordings and fires its own alarms (the
alarm row names the station). A rule fires once for a folder and then stays
quiet for that folder for its window. An alarm is stored, said on standard
error, and given as JSON on the command's standard input (the command is an
argument list, run without a shell); what the command prints comes out on
the monitor's standard error, each line labelled with the command and rule.
The monitor runs the commands one after another on a thread of their own
(Commands), so a slow one never holds up classifying: at most COMMAND_QUEUE
wait, more are said on standard error and dropped; each is stopped after
COMMAND_TIMEOUT_S.

The counts are kept in memory (RuleBook): loaded once from the store, then
fed with what the monitor stores, so that a check costs a few bisections per
rule and folder and one transaction for what fired, whatever the number of
rules.
"""

from __future__ import annotations

import bisect
import json
import math
import os
import queue
import subprocess
import sys
import threading
import time
import tomllib
from dataclasses import dataclass
from typing import Dict, Iterable, List, Optional, Sequence, Tuple

import sqlalchemy as sa

from . import store

COMMAND_TIMEOUT_S = 30
COMMAND_QUEUE = 100


@dataclass(frozen=True)
class Rule:
    """label None: discharges of any label; at_least: the count that fires."""
    name: str
    label: Optional[int]
    at_least: int
    window_s: float
    folder: Optional[str] = None
    command: Optional[tuple] = None


def _whole(v: object) -> bool:
    return isinstance(v, int) and not isinstance(v, bool)


def _rule(i: int, d: dict, watched: Optional[Sequence[str]]) -> Rule:
    where = "rule %d (%s)" % (i + 1, d.get("name", "no name"))
    known = {"name", "label", "at_least", "within_minutes", "discharges_per_hour", "folder", "command"}
    if set(d) - known:
        raise ValueError("%s: unknown keys %s" % (where, ", ".join(sorted(set(d) - known))))
    if "name" not in d:
        raise ValueError("%s: needs a name" % where)
    command = d.get("command")
    if command is not None and (not isinstance(command, list) or not command
                                or not all(isinstance(a, str) for a in command)):
        raise ValueError("%s: command must be a list of strings (program and arguments, no shell)" % where)
    folder = _folder(where, d.get("folder"), watched)
    if "discharges_per_hour" in d:
        if {"label", "at_least", "within_minutes"} & set(d):
            raise ValueError("%s: discharges_per_hour goes without label/at_least/within_minutes" % where)
        n = d["discharges_per_hour"]
        if not _whole(n) or n < 0:
            raise ValueError("%s: discharges_per_hour must be a whole number >= 0" % where)
        return Rule(d["name"], None, n + 1, 3600.0, folder, tuple(command) if command else None)
    for key in ("label", "at_least", "within_minutes"):
        if key not in d:
            raise ValueError("%s: needs label, at_least and within_minutes (or discharges_per_hour)" % where)
    if not _whole(d["label"]) or d["label"] not in (0, 1, 2, 3):
        raise ValueError("%s: label must be 0, 1, 2 or 3" % where)
    if not _whole(d["at_least"]) or d["at_least"] < 1:
        raise ValueError("%s: at_least must be a whole number >= 1" % where)
    minutes = d["within_minutes"]
    if not (_whole(minutes) or isinstance(minutes, float)) or not math.isfinite(minutes) or minutes <= 0:
        raise ValueError("%s: within_minutes must be a finite number > 0" % where)
    return Rule(d["name"], d["label"], d["at_least"], float(minutes) * 60.0, folder,
                tuple(command) if command else None)


def _folder(where: str, folder: object, watched: Optional[Sequence[str]]) -> Optional[str]:
    # A rule's folder is one the monitor watches, named as it names it (the
    # absolute path): any other would never fire.
    if folder is None:
        return None
    if not isinstance(folder, str) or not os.path.isabs(folder) or "\0" in folder:
        raise ValueError("%s: folder must be an absolute path (the watched folder's, without NUL characters)"
                         % where)
    folder = os.path.normpath(folder)
    if watched is not None and folder not in {os.path.abspath(w) for w in watched}:
        raise ValueError("%s: folder %s is not watched (--watch %s)" % (where, folder, " --watch ".join(watched)))
    return folder


def load_rules(path: str, watched: Optional[Sequence[str]] = None) -> List[Rule]:
    """The rules of a TOML file (see the module's text); errors name the file
    and the rule. watched: the monitor's folders, which a rule's folder must
    be one of."""
    with open(path, "rb") as f:
        try:
            doc = tomllib.load(f)
        except tomllib.TOMLDecodeError as e:
            raise ValueError("%s: not a valid TOML file: %s" % (path, e)) from None
    if set(doc) - {"rule"}:
        raise ValueError("%s: unknown tables %s (rules are [[rule]] entries)" % (path, sorted(set(doc) - {"rule"})))
    rules = [_rule(i, d, watched) for i, d in enumerate(doc.get("rule", []))]
    if len({r.name for r in rules}) != len(rules):
        raise ValueError("%s: two rules have the same name" % path)
    return rules


def _message(rule: Rule, folder: str, count: int) -> str:
    what = "discharges" if rule.label is None else "label %d" % rule.label
    return "%s: %d %s within %g minutes in %s (at least %d)" % (
        rule.name, count, what, rule.window_s / 60.0, folder, rule.at_least)


class RuleBook:
    """The rules of one station with the counts they need, in memory: the
    times its discharges were classified, per folder and label, over the
    longest window (loaded from the store at the start, then fed by add), and
    when each rule last fired for each folder."""

    def __init__(self, engine: sa.engine.Engine, rules: Sequence[Rule], station: str = "",
                 now: Optional[float] = None):
        self.engine, self.rules, self.station = engine, list(rules), station
        self.horizon = max((r.window_s for r in self.rules), default=0.0)
        self._times: Dict[Tuple[str, int], List[float]] = {}  # (folder, label) -> classified_at, ascending
        self._last = store.last_alarm_times(engine, station) if self.rules else {}
        if self.rules:
            self._load(time.time() if now is None else now)

    def _load(self, now: float) -> None:
        c = store.recordings.c
        q = (sa.select(c.folder, c.label, c.classified_at)
             .where(c.station == self.station, c.discharge.is_(True), c.classified_at > now - self.horizon)
             .order_by(c.classified_at))
        with self.engine.connect() as conn:
            self.add({"folder": f, "label": label, "classified_at": t, "discharge": True}
                     for f, label, t in conn.execute(q))

    def add(self, rows: Iterable[dict]) -> None:
        """Counts the discharges among stored rows (folder, label, classified_at)."""
        for r in rows:
            if r.get("discharge") and r.get("label") is not None and self.rules:
                times = self._times.setdefault((r["folder"], r["label"]), [])
                if times and times[-1] > r["classified_at"]:
                    bisect.insort(times, r["classified_at"])
                else:
                    times.append(r["classified_at"])

    def _count(self, rule: Rule, folder: str, now: float) -> int:
        labels = range(4) if rule.label is None else (rule.label,)
        n = 0
        for label in labels:
            times = self._times.get((folder, label))
            if times:
                n += bisect.bisect_right(times, now) - bisect.bisect_right(times, now - rule.window_s)
        return n

    def _forget_before(self, t: float) -> None:
        for key, times in list(self._times.items()):
            del times[:bisect.bisect_right(times, t)]
            if not times:
                del self._times[key]

    def check(self, now: Optional[float] = None, commands: Optional["Commands"] = None,
              stop: Optional[threading.Event] = None) -> List[dict]:
        """Fires every rule whose count is reached and that has not fired for
        the same folder within its window: stored (one transaction), on
        stderr, command run (handed to commands, else run here before
        returning). Stops early once stop is set. Returns the new alarms."""
        now = time.time() if now is None else now
        self._forget_before(now - self.horizon)
        folders = sorted({f for f, _ in self._times})
        fired = []
        for rule in self.rules:
            if stop is not None and stop.is_set():
                break
            for folder in (folders if rule.folder is None else [rule.folder]):
                count = self._count(rule, folder, now)
                last = self._last.get((rule.name, folder))
                if count < rule.at_least or (last is not None and last > now - rule.window_s):
                    continue
                self._last[(rule.name, folder)] = now
                fired.append((rule, {"at": now, "rule": rule.name, "folder": folder, "count": count,
                                     "message": _message(rule, folder, count), "station": self.station}))
        store.add_alarms(self.engine, [alarm for _, alarm in fired])
        for rule, alarm in fired:
            alarm.update(label=rule.label, window_s=rule.window_s, at_least=rule.at_least)
            print("pdcnn-monitor: ALARM %s" % alarm["message"], file=sys.stderr, flush=True)
            if rule.command:
                if commands is None:
                    run_command(rule.command, alarm)
                else:
                    commands.submit(rule.command, alarm)
        return [alarm for _, alarm in fired]


def check(engine: sa.engine.Engine, rules: List[Rule], now: Optional[float] = None,
          commands: Optional["Commands"] = None, station: str = "",
          stop: Optional[threading.Event] = None) -> List[dict]:
    """RuleBook(...).check once, on what the store holds for the station."""
    return RuleBook(engine, rules, station, now).check(now, commands, stop)


def run_command(argv: tuple, alarm: dict, timeout_s: float = COMMAND_TIMEOUT_S) -> None:
    """Runs argv (no shell) with the alarm as one JSON object on its standard
    input; what it prints (standard output and error) comes out on the
    monitor's standard error, each line labelled; a failure is said there
    too and the monitor goes on."""
    said = "pdcnn-monitor: alarm command %s" % argv[0]
    output, failure = "", None
    try:
        r = subprocess.run(list(argv), input=json.dumps(alarm) + "\n", text=True, errors="replace",
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout_s)
        output = r.stdout
        if r.returncode != 0:
            failure = "exited with status %d" % r.returncode
    except subprocess.TimeoutExpired as e:
        out = e.output or ""
        output = out.decode("utf-8", "replace") if isinstance(out, bytes) else out
        failure = "stopped: still running after %g s" % timeout_s
    except OSError as e:
        failure = "failed: %s" % e
    for line in output.splitlines():
        if line.strip():
            print("%s (rule %s): %s" % (said, alarm.get("rule"), line), file=sys.stderr, flush=True)
    if failure:
        print("%s %s" % (said, failure), file=sys.stderr, flush=True)


class Commands:
    """The alarms' commands, run in turn on a thread of their own: submit()
    never waits. At most `waiting` are queued; one more is said on stderr
    and dropped. close() runs what is queued and ends the thread."""

    def __init__(self, timeout_s: float = COMMAND_TIMEOUT_S, waiting: int = COMMAND_QUEUE):
        self.timeout_s = timeout_s
        self._queue: "queue.Queue[Optional[Tuple[tuple, dict]]]" = queue.Queue(maxsize=waiting)  # (argv, alarm)
        self._thread = threading.Thread(target=self._run, name="alarm commands", daemon=True)
        self._thread.start()

    def submit(self, argv: tuple, alarm: dict) -> None:
        try:
            self._queue.put_nowait((argv, alarm))
        except queue.Full:
            print("pdcnn.monitor: alarm command %s not run: %d commands are waiting already (%s)"
                  % (argv[0], self._queue.maxsize, alarm.get("message")), file=sys.stderr, flush=True)

    def _run(self) -> None:
        while True:
            job = self._queue.get()
            if job is None:
                return
            run_command(*job, timeout_s=self.timeout_s)

    def close(self, wait_s: Optional[float] = None) -> None:
        """Runs the queued commands (waiting up to wait_s, default for ever)
        and ends the thread."""
        self._queue.put(None)
        self._thread.join(wait_s)
