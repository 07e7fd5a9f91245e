"""The monitoring station's result store: one row per recording, the alarms,
and a schema version, through SQLAlchemy Core over SQLite (the default, one
file) or PostgreSQL (several stations writing to one database).

A recording's identity is (station, path, size, mtime_ns): the unique key
makes a second insert of the same recording a no-op (two stations writing to
one database may both have a /data/rec1.npy), so a batch stored twice after a
crash is still stored once. Every write is one committed transaction.
"""

from __future__ import annotations

import os
import sqlite3
import time
import warnings
from typing import Any, Iterable, Optional, Union

import sqlalchemy as sa
from sqlalchemy.dialects import postgresql, sqlite

SCHEMA_VERSION = 5
# The version that added the published marks (MQTT) and the images' pruning
# time: the latest step of MIGRATIONS.
PUBLISHED_MARKS_VERSION = 5
DEFAULT_URL = "sqlite:///pdcnn-results.sqlite"

metadata = sa.MetaData()

schema_version = sa.Table(
    "schema_version", metadata,
    sa.Column("version", sa.Integer, nullable=False),
)

def _recordings_table(meta: sa.MetaData, name: str, version: int) -> sa.Table:
    """The recordings table as schema `version` has it (1: the identity is
    path, size, mtime_ns; 3: the station first, and the OOD columns;
    PUBLISHED_MARKS_VERSION: the published mark and the image's pruning time)."""
    station = (sa.Column("station", sa.Text) if version < 3 else
               sa.Column("station", sa.Text, nullable=False, server_default=""))
    identity = ("path", "size", "mtime_ns") if version < 3 else ("station", "path", "size", "mtime_ns")
    ood = [sa.Column("ood_score", sa.Float), sa.Column("ood_flag", sa.Boolean)] if version >= 3 else []
    plant = [sa.Column("published", sa.Boolean, nullable=False, server_default=sa.false()),
             sa.Column("image_pruned_at", sa.Float)] if version >= PUBLISHED_MARKS_VERSION else []
    return sa.Table(
        name, meta,
        sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
        sa.Column("path", sa.Text, nullable=False),
        sa.Column("folder", sa.Text, nullable=False),
        sa.Column("size", sa.BigInteger, nullable=False),
        sa.Column("mtime", sa.Float, nullable=False),          # seconds since 1970, for time queries
        sa.Column("mtime_ns", sa.BigInteger, nullable=False),  # exact, for the identity
        sa.Column("content_hash", sa.Text),                    # sha256 hex of the file's bytes
        sa.Column("classified_at", sa.Float, nullable=False),
        sa.Column("model_hash", sa.Text, nullable=False),
        station,
        # The batch table's columns.
        sa.Column("samples", sa.Integer),
        sa.Column("bad_lines", sa.Integer),
        sa.Column("long_lines", sa.Integer),
        sa.Column("max", sa.Float),
        sa.Column("mean", sa.Float),
        sa.Column("std", sa.Float),
        sa.Column("discharge", sa.Boolean),
        sa.Column("confidence", sa.Float),
        sa.Column("score0", sa.Float),
        sa.Column("score1", sa.Float),
        sa.Column("score2", sa.Float),
        sa.Column("score3", sa.Float),
        sa.Column("label", sa.Integer),
        sa.Column("error", sa.Text),
        sa.Column("image", sa.Text),  # PNG file name in the images folder next to the database
        *ood,                         # the out-of-distribution score and flag, when the model has a fit
        *plant,                       # sent to the MQTT broker and acknowledged; when its image was pruned
        sa.UniqueConstraint(*identity, name="recording_identity"),
    )


# The tables as this version of the package has them; the indexes are made
# by the migrations (INDEXES).
recordings = _recordings_table(metadata, "recordings", SCHEMA_VERSION)

def _alarms_table(meta: sa.MetaData, version: int) -> sa.Table:
    """The alarms table as schema `version` has it."""
    published = ([sa.Column("published", sa.Boolean, nullable=False, server_default=sa.false())]
                 if version >= PUBLISHED_MARKS_VERSION else [])
    table = sa.Table(
        "alarms", meta,
        sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
        sa.Column("at", sa.Float, nullable=False),
        sa.Column("rule", sa.Text, nullable=False),
        sa.Column("folder", sa.Text),
        sa.Column("count", sa.Integer, nullable=False),
        sa.Column("message", sa.Text, nullable=False),
        *published,
    )
    sa.Index("alarms_at", table.c.at)
    return table


alarms = _alarms_table(metadata, SCHEMA_VERSION)

# Version 2: the folders (the table's folder filter without a scan of every row).
folders = sa.Table(
    "folders", metadata,
    sa.Column("folder", sa.Text, primary_key=True),
)

# What a classified recording brings; the marks set later are left out.
RECORDING_FIELDS = tuple(c.name for c in recordings.columns if c.name not in ("id", "published", "image_pruned_at"))

# The indexes of the recordings table, by the version that made them (a
# migration that makes the table again makes them all again).
INDEXES = {
    1: {"recordings_mtime": "(mtime)",
        "recordings_label_mtime": "(label, mtime)",
        "recordings_folder_mtime": "(folder, mtime)"},
    # The overview's error count without a scan of every row, its counts per
    # class over time from the index alone, the table's label+folder filter.
    2: {"recordings_errors": "(mtime) WHERE error IS NOT NULL",
        "recordings_time_class": "(mtime, discharge, label)",
        "recordings_folder_label": "(folder, label, mtime)"},
    # The table's label (and folder) filter sorted by confidence, the way to
    # the doubtful verdicts: read in order from the index, no sort of every
    # match (id: the table's tie-break).
    3: {"recordings_label_confidence": "(label, confidence, id)",
        "recordings_folder_label_confidence": "(folder, label, confidence, id)"},
    # The whole table sorted by a column, a page read in order (up to 2 s
    # on 1,000,000 rows without them, most of it sorting every row).
    4: {"recordings_size_id": "(size, id)",
        "recordings_max_id": '("max", id)',
        "recordings_confidence_id": "(confidence, id)",
        "recordings_path_id": "(path, id)",
        "recordings_folder_id": "(folder, id)",
        "recordings_label_id": "(label, id)",
        "recordings_classified_at_id": "(classified_at, id)"},
}


def _create_indexes(conn: sa.engine.Connection, *versions: int) -> None:
    for version in versions:
        for name, columns in INDEXES[version].items():
            conn.exec_driver_sql("CREATE INDEX IF NOT EXISTS %s ON recordings %s" % (name, columns))


def _create_v1(conn: sa.engine.Connection) -> None:
    meta = sa.MetaData()
    _recordings_table(meta, "recordings", 1)
    _alarms_table(meta, 1)
    meta.create_all(conn)
    metadata.create_all(conn, tables=[schema_version])
    _create_indexes(conn, 1)


def _v2_folders_and_errors(conn: sa.engine.Connection) -> None:
    metadata.create_all(conn, tables=[folders])
    conn.execute(folders.insert().from_select(["folder"], sa.select(recordings.c.folder).distinct()))
    _create_indexes(conn, 2)


def _v3_station_identity_and_ood(conn: sa.engine.Connection) -> None:
    # The station becomes part of a recording's identity (two stations, one
    # database, the same path: two recordings); rows of before have station
    # "" (NULLs would never collide in a unique key). And the OOD columns.
    if conn.dialect.name == "postgresql":
        conn.exec_driver_sql("UPDATE recordings SET station = '' WHERE station IS NULL")
        conn.exec_driver_sql(
            "ALTER TABLE recordings ALTER COLUMN station SET DEFAULT '', ALTER COLUMN station SET NOT NULL, "
            "ADD COLUMN ood_score DOUBLE PRECISION, ADD COLUMN ood_flag BOOLEAN, "
            "DROP CONSTRAINT recording_identity, "
            "ADD CONSTRAINT recording_identity UNIQUE (station, path, size, mtime_ns)")
        _create_indexes(conn, 3)
        _path_trigrams(conn)
        return
    # SQLite changes a unique key only by making the table again: copied
    # with its ids (the review's links), then the old one dropped.
    old = _recordings_table(sa.MetaData(), "recordings", 2)
    _recordings_table(sa.MetaData(), "recordings_v3", 3).create(conn)
    names = [col.name for col in old.columns]
    values = ["coalesce(station, '')" if n == "station" else n for n in names]
    conn.exec_driver_sql("INSERT INTO recordings_v3 (%s) SELECT %s FROM recordings" % (", ".join(names),
                                                                                     ", ".join(values)))
    conn.exec_driver_sql("DROP TABLE recordings")
    conn.exec_driver_sql("ALTER TABLE recordings_v3 RENAME TO recordings")
    _create_indexes(conn, 1, 2, 3)


def _path_trigrams(conn: sa.engine.Connection) -> None:
    # PostgreSQL: the table's path text search (LIKE '%text%') from a
    # trigram index rather than a read of every row. pg_trgm comes with the
    # server (Debian's postgresql); a database owner may make it. Where it
    # cannot be made the search still works, reading every row.
    try:
        with conn.begin_nested():
            conn.exec_driver_sql("CREATE EXTENSION IF NOT EXISTS pg_trgm")
            conn.exec_driver_sql("CREATE INDEX recordings_path_trigrams ON recordings USING gin (path gin_trgm_ops)")
    except sa.exc.DBAPIError as e:
        warnings.warn("no trigram index for the path search (%s): it reads every row" % str(e.orig).strip())


# SQLite: the path text search's index, the paths' trigrams (FTS5, SQLite >=
# 3.34), over the recordings table's own paths (no second copy of them),
# kept in step by triggers on every insert, delete and change of a path.
PATH_INDEX = "recordings_path"
_PATH_INDEX_SQL = [
    "CREATE VIRTUAL TABLE %s USING fts5(path, content='recordings', content_rowid='id', tokenize='trigram')"
    % PATH_INDEX,
    "CREATE TRIGGER recordings_path_insert AFTER INSERT ON recordings BEGIN "
    "INSERT INTO %s (rowid, path) VALUES (new.id, new.path); END" % PATH_INDEX,
    "CREATE TRIGGER recordings_path_delete AFTER DELETE ON recordings BEGIN "
    "INSERT INTO %s (%s, rowid, path) VALUES ('delete', old.id, old.path); END" % (PATH_INDEX, PATH_INDEX),
    "CREATE TRIGGER recordings_path_update AFTER UPDATE OF id, path ON recordings BEGIN "
    "INSERT INTO %s (%s, rowid, path) VALUES ('delete', old.id, old.path); "
    "INSERT INTO %s (rowid, path) VALUES (new.id, new.path); END" % (PATH_INDEX, PATH_INDEX, PATH_INDEX),
    "INSERT INTO %s (%s) VALUES ('rebuild')" % (PATH_INDEX, PATH_INDEX),  # the rows already stored
]


def _v4_sort_indexes_and_sqlite_path_trigrams(conn: sa.engine.Connection) -> None:
    _create_indexes(conn, 4)
    # PostgreSQL has its trigram index since version 3 (pg_trgm).
    if conn.dialect.name == "sqlite":
        for sql in _PATH_INDEX_SQL:
            conn.exec_driver_sql(sql)


def _published_marks_and_pruned_images(conn: sa.engine.Connection) -> None:
    # What the MQTT publisher has had acknowledged (rows of before count as
    # not sent: a station given --mqtt sends them all once), and when a
    # row's picture was pruned by the images' retention. The partial indexes
    # find what is still to send without reading every row.
    false = "false" if conn.dialect.name == "postgresql" else "0"
    for table in ("recordings", "alarms"):
        conn.exec_driver_sql("ALTER TABLE %s ADD COLUMN published BOOLEAN NOT NULL DEFAULT %s" % (table, false))
        conn.exec_driver_sql("CREATE INDEX %s_unpublished ON %s (id) WHERE NOT published" % (table, table))
    conn.exec_driver_sql("ALTER TABLE recordings ADD COLUMN image_pruned_at %s"
                         % ("DOUBLE PRECISION" if conn.dialect.name == "postgresql" else "FLOAT"))
    # The images' retention marks the rows of the pictures it removes by name.
    conn.exec_driver_sql("CREATE INDEX recordings_image ON recordings (image) WHERE image IS NOT NULL")


# MIGRATIONS[v] brings a database from version v to v + 1 (version 0: empty).
# A change to the tables appends a step here and raises SCHEMA_VERSION; the
# steps stay as they are, so that an old database goes through each in turn.
MIGRATIONS = [_create_v1, _v2_folders_and_errors, _v3_station_identity_and_ood,
              _v4_sort_indexes_and_sqlite_path_trigrams, _published_marks_and_pruned_images]
assert len(MIGRATIONS) == PUBLISHED_MARKS_VERSION
assert len(MIGRATIONS) == SCHEMA_VERSION


class SchemaError(RuntimeError):
    """The database was written by a newer version of the package."""


def sqlite_path(url: str) -> Optional[str]:
    """The file of a sqlite:/// URL, None for other databases."""
    u = sa.engine.make_url(url)
    return u.database if u.get_backend_name() == "sqlite" else None


def _on_sqlite_connect(dbapi_conn: sqlite3.Connection, _record: Any) -> None:
    cur = dbapi_conn.cursor()
    cur.execute("PRAGMA busy_timeout = 10000")  # a reader or another writer: wait, then retry
    # A commit is written to the WAL without waiting for the disk: it
    # survives the process being killed; a power cut may lose the last ones,
    # whose recordings the next start's catch-up then takes again.
    cur.execute("PRAGMA synchronous = NORMAL")
    cur.close()


def _on_sqlite_review_connect(dbapi_conn: sqlite3.Connection, _record: Any) -> None:
    # The review's filters look rows up by index all over a large file: read
    # through the page cache (mmap) and keep more pages than the 2 MB default.
    # Not the monitor: both count in its resident memory, which then grew
    # with the database over a run.
    cur = dbapi_conn.cursor()
    cur.execute("PRAGMA mmap_size = 1073741824")
    cur.execute("PRAGMA cache_size = -65536")
    cur.close()


# Connections kept open (SQLAlchemy's default for a SQLite file opens one
# per use): the close of a database's last connection checkpoints its WAL
# into the file, which cost the monitor a third of its time. A connection
# is used by one thread at a time, though not always the one that opened it.
_SQLITE_POOL = {"poolclass": sa.pool.QueuePool, "connect_args": {"check_same_thread": False}}


def connect(url: str = DEFAULT_URL, read_only: bool = False) -> sa.engine.Engine:
    """An engine on the database at url, its schema created or migrated to
    SCHEMA_VERSION (read_only: opened read-only and only checked)."""
    u = sa.engine.make_url(url)
    if u.get_backend_name() == "sqlite":
        path = u.database
        if read_only:
            if not path or not os.path.exists(path):
                raise FileNotFoundError("no database at %s" % path)
            # The file opened read-only by SQLite itself; `immutable` is not set,
            # so a running monitor's new rows are seen.
            engine = sa.create_engine("sqlite:///file:%s?mode=ro&uri=true" % os.path.abspath(path), future=True,
                                      **_SQLITE_POOL)
        else:
            engine = sa.create_engine(u, future=True, **_SQLITE_POOL)
        sa.event.listen(engine, "connect", _on_sqlite_connect)
        if read_only:
            sa.event.listen(engine, "connect", _on_sqlite_review_connect)
        else:
            with engine.connect() as conn:
                conn.exec_driver_sql("PRAGMA journal_mode=WAL")
    else:
        args = {"options": "-c default_transaction_read_only=on"} if read_only else {}
        engine = sa.create_engine(u, connect_args=args, pool_pre_ping=True, future=True)
    if read_only:
        version = current_version(engine)
        if version != SCHEMA_VERSION:
            raise SchemaError("database schema version %s, this package reads version %d"
                              % (version, SCHEMA_VERSION))
    else:
        migrate(engine)
    return engine


def current_version(engine: sa.engine.Engine) -> int:
    """The database's schema version, 0 for an empty database."""
    with engine.connect() as conn:
        return _version_in(conn)


def migrate(engine: sa.engine.Engine) -> None:
    """Brings the schema to SCHEMA_VERSION, one committed step at a time;
    a database newer than this package is refused."""
    version = current_version(engine)
    if version > SCHEMA_VERSION:
        raise SchemaError("database schema version %d is newer than this package's %d"
                          % (version, SCHEMA_VERSION))
    while version < SCHEMA_VERSION:
        with engine.begin() as conn:
            if engine.dialect.name == "postgresql":
                # Two stations starting at once on an empty database: one migrates,
                # the other finds the new version once it holds the lock.
                conn.exec_driver_sql("SELECT pg_advisory_xact_lock(1700017)")
                now = _version_in(conn)
                if now != version:
                    version = now
                    continue
            if version > 0:
                # The new version first: SQLite's driver opens a transaction
                # only before a change of data, and the step's DDL is then
                # inside it, so a step cut short leaves the old version whole.
                _set_version(conn, version + 1)
            MIGRATIONS[version](conn)
            if version == 0:
                _set_version(conn, 1)
        version += 1


def _set_version(conn: sa.engine.Connection, version: int) -> None:
    conn.execute(schema_version.delete())
    conn.execute(schema_version.insert().values(version=version))


def _version_in(conn: sa.engine.Connection) -> int:
    if not sa.inspect(conn).has_table("schema_version"):
        return 0
    return conn.execute(sa.select(sa.func.max(schema_version.c.version))).scalar() or 0


def _insert_ignoring_duplicates(engine: sa.engine.Engine, table: sa.Table) -> Union[sqlite.Insert, postgresql.Insert]:
    dialect = postgresql if engine.dialect.name == "postgresql" else sqlite
    return dialect.insert(table).on_conflict_do_nothing()


def add_recordings(engine: sa.engine.Engine, rows: Iterable[dict]) -> int:
    """Stores rows (dicts with RECORDING_FIELDS; a missing one is NULL, a
    missing station "") in one transaction; a recording already stored (same
    station, path, size, mtime_ns) is left as it is. Returns how many rows
    were new."""
    rows = [{k: r.get(k) for k in RECORDING_FIELDS} for r in rows]
    for r in rows:
        if r["station"] is None:
            r["station"] = ""
    if not rows:
        return 0
    with engine.begin() as conn:
        result = conn.execute(_insert_ignoring_duplicates(engine, recordings), rows)
        conn.execute(_insert_ignoring_duplicates(engine, folders), [{"folder": f} for f in {r["folder"] for r in rows}])
    return max(result.rowcount, 0)


def known_identities(engine: sa.engine.Engine, station: str, folder: str) -> set:
    """The (path, size, mtime_ns) of every recording the station stored from folder."""
    c = recordings.c
    q = sa.select(c.path, c.size, c.mtime_ns).where(c.folder == folder, c.station == station)
    with engine.connect() as conn:
        return {tuple(r) for r in conn.execute(q)}


def known(engine: sa.engine.Engine, station: str, identities: Iterable[tuple]) -> set:
    """Which of identities ((path, size, mtime_ns) each) the station has
    stored: one query for them all."""
    identities = set(identities)
    if not identities:
        return set()
    c = recordings.c
    q = sa.select(c.path, c.size, c.mtime_ns).where(c.station == station,
                                                   c.path.in_(sorted({p for p, _, _ in identities})))
    with engine.connect() as conn:
        return {tuple(r) for r in conn.execute(q)} & identities


def add_alarm(engine: sa.engine.Engine, rule: str, folder: Optional[str], count: int, message: str,
              at: Optional[float] = None) -> dict:
    """Stores an alarm and returns it as a dict (id, at, rule, folder, count, message)."""
    row = {"at": time.time() if at is None else at, "rule": rule, "folder": folder, "count": count,
           "message": message}
    with engine.begin() as conn:
        row["id"] = conn.execute(alarms.insert().values(**row)).inserted_primary_key[0]
    return row


def last_alarm_time(engine: sa.engine.Engine, rule: str, folder: Optional[str]) -> Optional[float]:
    """When rule last fired for folder (None: never)."""
    q = sa.select(sa.func.max(alarms.c.at)).where(alarms.c.rule == rule)
    q = q.where(alarms.c.folder.is_(None) if folder is None else alarms.c.folder == folder)
    with engine.connect() as conn:
        return conn.execute(q).scalar()
