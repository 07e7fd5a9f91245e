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

Times are the recordings' modification times. A rule fires once for a folder
and then stays quiet for that folder for its window. An alarm is stored, said
on standard error, and given as JSON on the command's standard input (the
command is an argument list, run without a shell). The monitor runs the
commands one after another on a thread of their own (Commands), so a slow
one never holds up classifying: at most COMMAND_QUEUE wait, more are said
on standard error and dropped; each is stopped after COMMAND_TIMEOUT_S.
"""

from __future__ import annotations

import json
import queue
import subprocess
import sys
import threading
import time
import tomllib
from dataclasses import dataclass
from typing import List, Optional, Tuple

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


def _rule(i: int, d: dict) -> Rule:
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
    folder = d.get("folder")
    if "discharges_per_hour" in d:
        if {"label", "at_least", "within_minutes"} & set(d):
            raise ValueError("%s: discharges_per_hour goes without label/at_least/within_minutes" % where)
        n = d["discharges_per_hour"]
        if not isinstance(n, int) or n < 0:
            raise ValueError("%s: discharges_per_hour must be a whole number >= 0" % where)
        return Rule(d["name"], None, n + 1, 3600.0, folder, tuple(command) if command else None)
    for key in ("label", "at_least", "within_minutes"):
        if key not in d:
            raise ValueError("%s: needs label, at_least and within_minutes (or discharges_per_hour)" % where)
    if d["label"] not in (0, 1, 2, 3):
        raise ValueError("%s: label must be 0, 1, 2 or 3" % where)
    if not isinstance(d["at_least"], int) or d["at_least"] < 1:
        raise ValueError("%s: at_least must be a whole number >= 1" % where)
    if not isinstance(d["within_minutes"], (int, float)) or d["within_minutes"] <= 0:
        raise ValueError("%s: within_minutes must be > 0" % where)
    return Rule(d["name"], d["label"], d["at_least"], float(d["within_minutes"]) * 60.0, folder,
                tuple(command) if command else None)


def load_rules(path: str) -> List[Rule]:
    """The rules of a TOML file (see the module's text); errors name the rule."""
    with open(path, "rb") as f:
        doc = tomllib.load(f)
    if set(doc) - {"rule"}:
        raise ValueError("%s: unknown tables %s (rules are [[rule]] entries)" % (path, sorted(set(doc) - {"rule"})))
    rules = [_rule(i, d) for i, d in enumerate(doc.get("rule", []))]
    if len({r.name for r in rules}) != len(rules):
        raise ValueError("%s: two rules have the same name" % path)
    return rules


def _counts(engine: sa.engine.Engine, rule: Rule, now: float) -> List[tuple]:
    c = store.recordings.c
    q = sa.select(c.folder, sa.func.count()).where(c.mtime > now - rule.window_s, c.mtime <= now,
                                                  c.discharge.is_(True))
    if rule.label is not None:
        q = q.where(c.label == rule.label)
    if rule.folder is not None:
        q = q.where(c.folder == rule.folder)
    q = q.group_by(c.folder).having(sa.func.count() >= rule.at_least)
    with engine.connect() as conn:
        return [tuple(r) for r in conn.execute(q)]


def _message(rule: Rule, folder: str, count: int) -> str:
    what = "discharges" if rule.label is None else "label %d" % rule.label
    return "%s: %d %s within %g minutes in %s (at least %d)" % (
        rule.name, count, what, rule.window_s / 60.0, folder, rule.at_least)


def check(engine: sa.engine.Engine, rules: List[Rule], now: Optional[float] = None,
          commands: Optional["Commands"] = None) -> List[dict]:
    """Fires every rule whose count is reached and that has not fired for the
    same folder within its window: stored, on stderr, command run (handed to
    commands, else run here before returning). Returns the new alarms."""
    now = time.time() if now is None else now
    fired = []
    for rule in rules:
        for folder, count in _counts(engine, rule, now):
            last = store.last_alarm_time(engine, rule.name, folder)
            if last is not None and last > now - rule.window_s:
                continue
            alarm = store.add_alarm(engine, rule.name, folder, count, _message(rule, folder, count), at=now)
            alarm.update(label=rule.label, window_s=rule.window_s, at_least=rule.at_least)
            print("pdcnn.monitor: ALARM %s" % alarm["message"], file=sys.stderr, flush=True)
            if rule.command:
                if commands is None:
                    run_command(rule.command, alarm)
                else:
                    commands.submit(rule.command, alarm)
            fired.append(alarm)
    return fired


def run_command(argv: tuple, alarm: dict, timeout_s: float = COMMAND_TIMEOUT_S) -> None:
    """Runs argv (no shell) with the alarm as one JSON object on its standard
    input; a failure is said on stderr and the monitor goes on."""
    try:
        r = subprocess.run(list(argv), input=json.dumps(alarm) + "\n", text=True, timeout=timeout_s)
        if r.returncode != 0:
            print("pdcnn.monitor: alarm command %s exited with status %d" % (argv[0], r.returncode),
                  file=sys.stderr, flush=True)
    except subprocess.TimeoutExpired:
        print("pdcnn.monitor: alarm command %s stopped: still running after %g s" % (argv[0], timeout_s),
              file=sys.stderr, flush=True)
    except OSError as e:
        print("pdcnn.monitor: alarm command %s failed: %s" % (argv[0], e), file=sys.stderr, flush=True)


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
