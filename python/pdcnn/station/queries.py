"""The review page's queries on the result store: the overview (counts per
class over time), the filtered, sorted, paged table of recordings, one
recording with its neighbours in the same folder, the latest alarms and the
recordings behind one. Plain dicts and lists, for the HTML pages, the JSON
API and the CSV export alike."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
import re
from typing import Iterator, List, Optional

import sqlalchemy as sa

from .store import PATH_INDEX, alarms, folders as folders_table, recordings

PAGE_SIZE = 50
COUNT_CAP = 10_000  # the table counts matches up to this many ("10000+"): a full count of a million rows is slow
SORTABLE = ("mtime", "path", "folder", "label", "confidence", "max", "size", "classified_at", "id")
CLASS_KEYS = ("none", "0", "1", "2", "3", "error")  # no discharge, the four labels, unreadable
HOUR, DAY = 3600, 86400
ID_MAX = 2 ** 63 - 1                # the largest id either database stores
PAGE_MAX = ID_MAX // PAGE_SIZE      # the last page whose offset is still a 64-bit integer
ALARM_ROWS = 1000                   # an alarm's page lists at most this many recordings
c = recordings.c


@dataclass
class Filter:
    """The table's filters; None leaves a field unfiltered.
    label: "0".."3", "none" (no discharge) or "error"."""
    label: Optional[str] = None
    discharge: Optional[bool] = None
    folder: Optional[str] = None
    station: Optional[str] = None
    since: Optional[float] = None
    until: Optional[float] = None
    text: Optional[str] = None
    sort: str = "mtime"
    descending: bool = True
    page: int = 1
    page_size: int = PAGE_SIZE
    errors: List[str] = field(default_factory=list)

    def where(self, q: sa.sql.Select, path_index: bool = False) -> sa.sql.Select:
        """q with the filters as its WHERE; path_index: the path text's
        matches are looked up in SQLite's trigram index of the paths
        (store.PATH_INDEX) first."""
        if self.label == "error":
            q = q.where(c.error.is_not(None))
        elif self.label == "none":
            q = q.where(c.discharge.is_(False))
        elif self.label is not None:
            q = q.where(c.label == int(self.label))
        if self.discharge is not None:
            q = q.where(c.discharge.is_(self.discharge))
        if self.folder:
            q = q.where(c.folder == self.folder)
        if self.station is not None:
            q = q.where(c.station == self.station)
        if self.since is not None:
            q = q.where(c.mtime >= self.since)
        if self.until is not None:
            q = q.where(c.mtime < self.until)
        if self.text:
            if path_index:
                q = q.where(c.id.in_(_trigram_matches(self.text)))
            escaped = self.text.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")
            q = q.where(c.path.like("%" + escaped + "%", escape="\\"))
        return q


def _trigram_matches(text: str) -> sa.sql.expression.TextualSelect:
    # The ids whose path holds text, from the trigram index: the text as one
    # FTS5 phrase (its trigrams in a row), every character literal. The index
    # folds all letter case, LIKE only ASCII's, so the LIKE beside it keeps
    # the matches exactly as they were; texts under 3 characters have no
    # trigram and are left to the LIKE alone.
    phrase = '"%s"' % text.replace('"', '""')
    return sa.text("SELECT rowid FROM %s WHERE %s MATCH :phrase" % (PATH_INDEX, PATH_INDEX)
                   ).bindparams(phrase=phrase).columns(sa.column("rowid", sa.Integer))


def _few_paths_hold(conn: sa.engine.Connection, text: str, limit: int) -> bool:
    """Whether at most limit paths hold text, by SQLite's trigram index (a
    text under 3 characters: unknown, False). Few: they are looked up in
    the index. Many (a text most paths share): the LIKE finds a page of
    them sooner walking the rows in order than the index lists them all."""
    if len(text) < 3:
        return False
    matches = _trigram_matches(text).subquery()
    some = sa.select(matches.c.rowid).limit(limit + 1).subquery()
    return conn.execute(sa.select(sa.func.count()).select_from(some)).scalar() <= limit


def _bucket(engine: sa.engine.Engine, seconds: int) -> sa.sql.ColumnElement:
    # Whole buckets since 1970: floor in PostgreSQL (its integer cast rounds),
    # an integer cast in SQLite (times are positive, so it truncates = floors).
    if engine.dialect.name == "postgresql":
        return sa.func.floor(c.mtime / seconds)
    return sa.cast(c.mtime / seconds, sa.Integer)


def _class_key(discharge: Optional[bool], label: Optional[int]) -> str:
    # A recording that could not be read has no verdict (discharge NULL).
    if discharge is None:
        return "error"
    if not discharge:
        return "none"
    return str(label)


def time_range(engine: sa.engine.Engine) -> tuple:
    """(earliest, latest) recording time, (None, None) when empty."""
    # Two subqueries: SQLite reads a lone min() or max() from the index, but
    # scans every row for both in one select.
    with engine.connect() as conn:
        return tuple(conn.execute(sa.select(sa.select(sa.func.min(c.mtime)).scalar_subquery(),
                                            sa.select(sa.func.max(c.mtime)).scalar_subquery())).one())


def _where_place(q: sa.sql.Select, folder: Optional[str], station: Optional[str]) -> sa.sql.Select:
    if folder:
        q = q.where(c.folder == folder)
    if station is not None:
        q = q.where(c.station == station)
    return q


def overview(engine: sa.engine.Engine, since: Optional[float] = None, until: Optional[float] = None,
             folder: Optional[str] = None, station: Optional[str] = None) -> dict:
    """Counts per class per bucket (an hour for up to three days, else a
    day) within [since, until): by default the two days before the latest
    recording. Also the totals, the error count and the latest alarms.
    folder, station: only that folder's or station's recordings (the trend
    of one place)."""
    first, last = time_range(engine)
    if last is None:
        return {"buckets": [], "bucket_s": HOUR, "since": since, "until": until, "totals": {},
                "errors": 0, "recordings": 0, "alarms": latest_alarms(engine)}
    if until is None:
        until = (math.floor(last / HOUR) + 1) * HOUR
    if since is None:
        since = max(first, until - 2 * DAY)
    width = HOUR if until - since <= 3 * DAY else DAY
    bucket = _bucket(engine, width).label("bucket")
    q = _where_place(sa.select(bucket, c.discharge, c.label, sa.func.count())
                     .where(c.mtime >= since, c.mtime < until), folder, station)
    q = q.group_by(bucket, c.discharge, c.label)
    per_bucket: dict = {}
    totals = {k: 0 for k in CLASS_KEYS}
    with engine.connect() as conn:
        for b, discharge, label, n in conn.execute(q):
            key = _class_key(discharge, label)
            counts = per_bucket.setdefault(int(b), {k: 0 for k in CLASS_KEYS})
            counts[key] += n
            totals[key] += n
        errors_all = conn.execute(_where_place(sa.select(sa.func.count()).where(c.error.is_not(None)),
                                               folder, station)).scalar()
    buckets = [{"start": b * width, **per_bucket[b]} for b in sorted(per_bucket)]
    return {"buckets": buckets, "bucket_s": width, "since": since, "until": until, "totals": totals,
            "recordings": sum(totals.values()), "errors": errors_all, "alarms": latest_alarms(engine)}


def latest_alarms(engine: sa.engine.Engine, n: int = 10) -> List[dict]:
    """The n latest alarms, newest first."""
    with engine.connect() as conn:
        return [dict(r._mapping) for r in conn.execute(alarms.select().order_by(alarms.c.at.desc()).limit(n))]


def alarm(engine: sa.engine.Engine, aid: int) -> Optional[dict]:
    """A stored alarm by id with the recordings behind it (at most
    ALARM_ROWS, newest first) under "recordings"; None if no such id.

    The store keeps no link from an alarm to its recordings: they are the
    discharges of the alarm's folder (and station, where the alarm row has
    one; of the label its message names) that were stored by the time it
    fired and that fall in its window (the "within N minutes" of its
    message, else an hour) before it, by modification time or by time of
    classification: a late arrival counts either way."""
    if not 0 < aid <= ID_MAX:
        return None
    with engine.connect() as conn:
        a = conn.execute(alarms.select().where(alarms.c.id == aid)).first()
        if a is None:
            return None
        out = dict(a._mapping)
        window = _alarm_window_s(out["message"])
        q = recordings.select().where(c.discharge.is_(True), c.classified_at <= out["at"],
                                      sa.or_(c.mtime > out["at"] - window, c.classified_at > out["at"] - window))
        label = re.search(r"\d+ label (\d) within", out["message"])
        if label:
            q = q.where(c.label == int(label.group(1)))
        q = _where_place(q, out["folder"], out.get("station"))
        out["window_s"] = window
        out["recordings"] = [dict(r._mapping) for r in
                             conn.execute(q.order_by(c.mtime.desc(), c.id.desc()).limit(ALARM_ROWS))]
    return out


def _alarm_window_s(message: str) -> float:
    m = re.search(r" within ([0-9.eE+-]+) minutes", message)
    try:
        minutes = float(m.group(1)) if m else 60.0
    except ValueError:
        minutes = 60.0
    return minutes * 60.0 if math.isfinite(minutes) and minutes > 0 else float(HOUR)


def stations(engine: sa.engine.Engine, limit: int = 100) -> List[str]:
    """The stations with stored recordings, sorted (at most limit): one
    index look-up each (the identity's index starts with the station), not
    a read of every row."""
    out: List[str] = []
    with engine.connect() as conn:
        while len(out) < limit:
            q = sa.select(sa.func.min(c.station))
            nxt = conn.execute(q.where(c.station > out[-1]) if out else q).scalar()
            if nxt is None:
                break
            out.append(nxt)
    return out


def export(engine: sa.engine.Engine, f: Filter, chunk: int = 5000) -> Iterator[dict]:
    """Every recording matching f in f's order (not paged), chunk rows at a
    time from the database."""
    key = getattr(c, f.sort)
    order = [key.desc(), c.id.desc()] if f.descending else [key.asc(), c.id.asc()]
    with engine.connect() as conn:
        path_index = (f.text is not None and engine.dialect.name == "sqlite"
                      and _few_paths_hold(conn, f.text, COUNT_CAP))
        result = conn.execution_options(yield_per=chunk).execute(f.where(recordings.select(), path_index)
                                                                  .order_by(*order))
        for r in result:
            yield dict(r._mapping)


def folders(engine: sa.engine.Engine) -> List[str]:
    """Every folder with stored recordings, sorted."""
    with engine.connect() as conn:
        return [r[0] for r in conn.execute(sa.select(folders_table.c.folder).order_by(folders_table.c.folder))]


def table(engine: sa.engine.Engine, f: Filter, count_cap: int = COUNT_CAP) -> dict:
    """One page of recordings matching f, sorted by f.sort (then id), with
    the number of matches and of pages. Matches are counted up to
    count_cap: beyond it `capped` is True, `total` is count_cap and `pages`
    None (the pages go on while they are full)."""
    if f.sort not in SORTABLE:
        raise ValueError("cannot sort by %r; one of %s" % (f.sort, ", ".join(SORTABLE)))
    key = getattr(c, f.sort)
    order = [key.desc(), c.id.desc()] if f.descending else [key.asc(), c.id.asc()]
    with engine.connect() as conn:
        path_index = (f.text is not None and engine.dialect.name == "sqlite"
                      and _few_paths_hold(conn, f.text, count_cap))
        some = f.where(sa.select(c.id), path_index).limit(count_cap + 1).subquery()
        total = conn.execute(sa.select(sa.func.count()).select_from(some)).scalar()
        capped = total > count_cap
        total = min(total, count_cap)
        pages = None if capped else max(1, math.ceil(total / f.page_size))
        page = max(1, f.page) if pages is None else min(max(1, f.page), pages)
        if f.text and not capped:
            # A path text matches few rows: fetch them by id (the ids come
            # from the paths' trigram index: FTS5 on SQLite, pg_trgm on
            # PostgreSQL) and sort those. Walking the sort's index instead
            # would read every row to find the few (seconds on a million).
            q = recordings.select().where(c.id.in_(f.where(sa.select(c.id), path_index)))
        else:
            q = f.where(recordings.select(), path_index)
        q = q.order_by(*order).limit(f.page_size).offset((page - 1) * f.page_size)
        rows = [dict(r._mapping) for r in conn.execute(q)]
    return {"rows": rows, "total": total, "capped": capped, "page": page, "pages": pages}


def recording(engine: sa.engine.Engine, rid: int) -> Optional[dict]:
    """A stored recording by id, with prev_id/next_id: its neighbours in
    time within the same folder (None at the ends); None if no such id."""
    if not 0 < rid <= ID_MAX:
        return None
    with engine.connect() as conn:
        r = conn.execute(recordings.select().where(c.id == rid)).first()
        if r is None:
            return None
        row = dict(r._mapping)
        same = c.folder == row["folder"]
        # Row values: one range of the (folder, mtime) index, where the
        # same test as an OR read two ranges and sorted them (milliseconds
        # each on a million rows, against microseconds).
        here = sa.tuple_(c.mtime, c.id)
        earlier = here < sa.tuple_(sa.literal(row["mtime"]), sa.literal(rid))
        later = here > sa.tuple_(sa.literal(row["mtime"]), sa.literal(rid))
        row["prev_id"] = conn.execute(sa.select(c.id).where(same, earlier)
                                      .order_by(c.mtime.desc(), c.id.desc()).limit(1)).scalar()
        row["next_id"] = conn.execute(sa.select(c.id).where(same, later)
                                      .order_by(c.mtime.asc(), c.id.asc()).limit(1)).scalar()
    return row
