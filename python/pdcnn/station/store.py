"""The monitoring station's result store: one row per recording, the alarms,
and a schema version, through SQLAlchemy Core over SQLite (the default, one
file) or PostgreSQL (several stations writing to one database).

A recording's identity is (station, path, size, mtime_ns): the unique key
makes a second insert of the same recording a no-op (two stations writing to
one database may both have a /data/rec1.npy), so a batch stored twice after a
crash is still stored once. Every write is one committed transaction.
"""

from __future__ import annotations

import functools
import os
import sqlite3
import time
import uuid
import warnings
from typing import Any, Dict, Iterable, List, Optional, Tuple, Union

import sqlalchemy as sa
from sqlalchemy.dialects import postgresql, sqlite

from ..core.results import COLUMN_KINDS

SCHEMA_VERSION = 6
# The version that added the published marks (MQTT) and the images' pruning
# time: the latest step of MIGRATIONS.
PUBLISHED_MARKS_VERSION = 6
DEFAULT_URL = "sqlite:///pdcnn-results.sqlite"

metadata = sa.MetaData()

schema_version = sa.Table(
    "schema_version", metadata,
    sa.Column("version", sa.Integer, nullable=False),
)

# The SQL type of each kind of the batch table's columns (pdcnn.results.COLUMN_KINDS).
_SQL_TYPES = {"text": sa.Text, "count": sa.BigInteger, "number": sa.Float, "flag": sa.Boolean}


def _result_columns_from(version: int, have: Iterable[str]) -> List[sa.Column]:
    """From version 5: every column of the batch table (as the core declares
    it) that the columns `have` lack, so that a column the batch gains is a
    column of the store."""
    if version < 5:
        return []
    have = set(have)
    return [sa.Column(c, _SQL_TYPES[kind]()) for c, kind in COLUMN_KINDS.items() if c not in have]


def _recordings_table(meta: sa.MetaData, name: str, version: int) -> sa.Table:
    """The recordings table as schema `version` has it (1: the identity is
    path, size, mtime_ns; 3: the station first, and the OOD columns; 5: the
    rest of the batch table's columns, the file name's bytes, the ctime;
    PUBLISHED_MARKS_VERSION: the published mark and the image's pruning time)."""
    station = (sa.Column("station", sa.Text) if version < 3 else
               sa.Column("station", sa.Text, nullable=False, server_default=""))
    identity = ("path", "size", "mtime_ns") if version < 3 else ("station", "path", "size", "mtime_ns")
    ood = [sa.Column("ood_score", sa.Float), sa.Column("ood_flag", sa.Boolean)] if version >= 3 else []
    plant = [sa.Column("published", sa.Boolean, nullable=False, server_default=sa.false()),
             sa.Column("image_pruned_at", sa.Float)] if version >= PUBLISHED_MARKS_VERSION else []
    columns = [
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
    ]
    if version >= 5:
        # A file name that is not UTF-8: path holds it with U+FFFD for each
        # byte that is not, path_bytes the bytes as pdcnn-batch's JSON Lines
        # gives them (codecs.escape_decode reads them back). And the ctime:
        # a file replaced in place by one of the same size and time.
        columns += [sa.Column("path_bytes", sa.Text), sa.Column("ctime_ns", sa.BigInteger)]
    columns += _result_columns_from(version, (c.name for c in columns))
    columns += plant  # sent to the MQTT broker and acknowledged; when its image was pruned
    return sa.Table(name, meta, *columns, sa.UniqueConstraint(*identity, name="recording_identity"))


# The tables as this version of the package has them; the indexes are made
# by the migrations (INDEXES).
recordings = _recordings_table(metadata, "recordings", SCHEMA_VERSION)

def _alarms_table(meta: sa.MetaData, version: int) -> sa.Table:
    """The alarms table as schema `version` has it (5: the station that
    raised it; PUBLISHED_MARKS_VERSION: the published mark)."""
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
        *([sa.Column("station", sa.Text, nullable=False, server_default="")] if version >= 5 else []),
        *published,
    )
    sa.Index("alarms_at", table.c.at)
    return table


alarms = _alarms_table(metadata, SCHEMA_VERSION)

# Version 5: which database this is (one row, made with it): a SQLite file
# replaced under a running monitor by another database is told apart.
database_identity = sa.Table(
    "database_identity", metadata,
    sa.Column("id", sa.Text, nullable=False),
)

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


def _add_column(conn: sa.engine.Connection, table: str, column: sa.Column) -> None:
    name = conn.dialect.identifier_preparer.quote(column.name)
    default = " DEFAULT '' NOT NULL" if column.server_default is not None else ""
    conn.exec_driver_sql("ALTER TABLE %s ADD COLUMN %s %s%s" % (table, name, column.type.compile(conn.dialect),
                                                                default))


def _v5_whole_result_record_and_station_alarms(conn: sa.engine.Connection) -> None:
    # Every column of the batch table the store lacked (extra_text_lines,
    # nonfinite_samples, note), the file name's bytes and the ctime; the
    # alarms' station and their history by (station, rule, folder); the
    # database's identity.
    have = [c["name"] for c in sa.inspect(conn).get_columns("recordings")]
    new = [sa.Column("path_bytes", sa.Text), sa.Column("ctime_ns", sa.BigInteger)]
    for column in [c for c in new if c.name not in have] + _result_columns_from(5, have):
        _add_column(conn, "recordings", column)
    _add_column(conn, "alarms", sa.Column("station", sa.Text, server_default=""))
    conn.exec_driver_sql("CREATE INDEX IF NOT EXISTS alarms_station_rule_folder_at ON alarms (station, rule, folder, at)")
    metadata.create_all(conn, tables=[database_identity])
    conn.execute(database_identity.insert().values(id=uuid.uuid4().hex))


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
              _v4_sort_indexes_and_sqlite_path_trigrams, _v5_whole_result_record_and_station_alarms,
              _published_marks_and_pruned_images]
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


@functools.lru_cache(maxsize=None)
def _insert_replacing_other_content(dialect_name: str) -> Union[sqlite.Insert, postgresql.Insert]:
    # A recording already stored is left as it is, unless the file now holds
    # other bytes under the same name, size and time (replaced in place):
    # then its row takes the new content's result, one row, one truth, not
    # yet published and with its own picture. Made once per dialect (its
    # `excluded` columns are new objects each time).
    dialect = postgresql if dialect_name == "postgresql" else sqlite
    insert = dialect.insert(recordings)
    identity = ("station", "path", "size", "mtime_ns")
    replaced: Dict[str, Any] = {k: insert.excluded[k] for k in RECORDING_FIELDS if k not in identity}
    replaced.update(published=sa.false(), image_pruned_at=None)
    return insert.on_conflict_do_update(
        index_elements=list(identity),
        set_=replaced,
        where=recordings.c.content_hash.is_distinct_from(insert.excluded.content_hash))


def path_text(path: str) -> str:
    """A file-system path (Python's str of its bytes) as the store keeps it:
    each byte that is not part of valid UTF-8 as U+FFFD, as pdcnn-batch's
    JSON Lines shows such a path."""
    try:
        raw = os.fsencode(path)
    except UnicodeEncodeError:  # a surrogate no file name gives
        raw = path.encode("utf-8", "replace")
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return "".join("\ufffd" if "\udc80" <= ch <= "\udcff" else ch
                       for ch in raw.decode("utf-8", "surrogateescape"))


def path_bytes(path: str) -> Optional[str]:
    """For a path that is not UTF-8, its bytes as pdcnn-batch's path_bytes:
    each byte that is not part of valid UTF-8 as \\xHH and each backslash
    doubled (codecs.escape_decode gives the bytes back); None otherwise."""
    try:
        raw = os.fsencode(path)
        raw.decode("utf-8")
        return None
    except UnicodeEncodeError:
        return None
    except UnicodeDecodeError:
        return raw.replace(b"\\", b"\\\\").decode("utf-8", "backslashreplace")


def _text(v: Any) -> Any:
    # Text as both databases take it: no NUL (PostgreSQL refuses it), no
    # lone surrogate (a file name's undecodable byte) - each as U+FFFD.
    if isinstance(v, str) and not v.isprintable():
        return path_text(v).replace("\x00", "\ufffd")
    return v


def _storable(row: dict) -> dict:
    out = {k: _text(row.get(k)) for k in RECORDING_FIELDS}
    if out["station"] is None:
        out["station"] = ""
    if row.get("path") is not None and out["path_bytes"] is None:
        out["path_bytes"] = path_bytes(row["path"])
    return out


def add_recordings(engine: sa.engine.Engine, rows: Iterable[dict]) -> int:
    """Stores rows (dicts with RECORDING_FIELDS; a missing one is NULL, a
    missing station "") in one transaction; a recording already stored (same
    station, path, size, mtime_ns) is left as it is, unless its content hash
    differs (a file replaced in place: the row takes the new result). A path
    that is not UTF-8 is stored as path_text with its path_bytes; NUL in a
    text as U+FFFD. Returns how many rows were new or replaced."""
    rows = [_storable(r) for r in rows]
    if not rows:
        return 0
    with engine.begin() as conn:
        result = conn.execute(_insert_replacing_other_content(engine.dialect.name), rows)
        conn.execute(_insert_ignoring_duplicates(engine, folders), [{"folder": f} for f in {r["folder"] for r in rows}])
    return max(result.rowcount, 0)


def stored_files(engine: sa.engine.Engine, station: str, folder: str) -> Dict[tuple, Optional[int]]:
    """{(path, size, mtime_ns): ctime_ns (None when not recorded)} of every
    recording the station stored from folder; paths as path_text."""
    c = recordings.c
    q = sa.select(c.path, c.size, c.mtime_ns, c.ctime_ns).where(c.folder == _text(folder), c.station == station)
    with engine.connect() as conn:
        return {(p, size, t): ctime for p, size, t, ctime in conn.execute(q)}


def known_identities(engine: sa.engine.Engine, station: str, folder: str) -> set:
    """The (path, size, mtime_ns) of every recording the station stored from folder."""
    return set(stored_files(engine, station, folder))


def stored_hashes(engine: sa.engine.Engine, station: str, identities: Iterable[tuple]) -> Dict[tuple, Optional[str]]:
    """{(path, size, mtime_ns): content_hash} of those of identities the
    station has stored (paths as path_text): one query for them all."""
    identities = set(identities)
    if not identities:
        return {}
    c = recordings.c
    q = sa.select(c.path, c.size, c.mtime_ns, c.content_hash).where(
        c.station == station, c.path.in_(sorted({p for p, _, _ in identities})))
    with engine.connect() as conn:
        return {(p, size, t): h for p, size, t, h in conn.execute(q) if (p, size, t) in identities}


def known(engine: sa.engine.Engine, station: str, identities: Iterable[tuple]) -> set:
    """Which of identities ((path, size, mtime_ns) each) the station has
    stored: one query for them all."""
    return set(stored_hashes(engine, station, identities))


def note_ctime(engine: sa.engine.Engine, station: str, identity: tuple, ctime_ns: int) -> None:
    """Records a stored recording's new ctime (its bytes were found unchanged)."""
    c = recordings.c
    path, size, mtime_ns = identity
    with engine.begin() as conn:
        conn.execute(recordings.update().where(c.station == station, c.path == path, c.size == size,
                                               c.mtime_ns == mtime_ns).values(ctime_ns=ctime_ns))


def add_alarms(engine: sa.engine.Engine, alarm_rows: List[dict]) -> List[dict]:
    """Stores alarms (dicts with at, rule, folder, count, message, station)
    in one transaction; returns them, each with its id."""
    if not alarm_rows:
        return []
    fields = ("at", "rule", "folder", "count", "message", "station")
    values = [{k: _text(row.get(k)) for k in fields} for row in alarm_rows]
    for v in values:
        v["station"] = v["station"] or ""
    a = alarms.c
    with engine.begin() as conn:
        if len(values) == 1:
            alarm_rows[0]["id"] = conn.execute(alarms.insert().values(**values[0])).inserted_primary_key[0]
            return alarm_rows
        conn.execute(alarms.insert(), values)  # one statement for them all; then their ids
        moments = {(v["station"], v["at"]) for v in values}
        ids: Dict[tuple, int] = {}
        for station, at in moments:
            for i, rule, folder in conn.execute(sa.select(a.id, a.rule, a.folder).where(a.station == station,
                                                                                         a.at == at)):
                ids[(station, at, rule, folder)] = i
    for row, v in zip(alarm_rows, values):
        row["id"] = ids.get((v["station"], v["at"], v["rule"], v["folder"]))
    return alarm_rows


def add_alarm(engine: sa.engine.Engine, rule: str, folder: Optional[str], count: int, message: str,
              at: Optional[float] = None, station: str = "") -> dict:
    """Stores an alarm and returns it as a dict (id, at, rule, folder, count, message, station)."""
    row = {"at": time.time() if at is None else at, "rule": rule, "folder": folder, "count": count,
           "message": message, "station": station}
    return add_alarms(engine, [row])[0]


def last_alarm_times(engine: sa.engine.Engine, station: str) -> Dict[tuple, float]:
    """{(rule, folder): when it last fired} of the station's alarms: one query."""
    a = alarms.c
    q = sa.select(a.rule, a.folder, sa.func.max(a.at)).where(a.station == station).group_by(a.rule, a.folder)
    with engine.connect() as conn:
        return {(rule, folder): at for rule, folder, at in conn.execute(q)}


def last_alarm_time(engine: sa.engine.Engine, rule: str, folder: Optional[str], station: str = "") -> Optional[float]:
    """When rule last fired for folder at the station (None: never)."""
    q = sa.select(sa.func.max(alarms.c.at)).where(alarms.c.rule == rule, alarms.c.station == station)
    q = q.where(alarms.c.folder.is_(None) if folder is None else alarms.c.folder == folder)
    with engine.connect() as conn:
        return conn.execute(q).scalar()


def has_station(engine: sa.engine.Engine, station: str) -> bool:
    """Whether the database holds recordings stored under station."""
    c = recordings.c
    with engine.connect() as conn:
        return conn.execute(sa.select(c.id).where(c.station == station).limit(1)).first() is not None


class DatabaseGone(RuntimeError):
    """The database is no longer the one opened: its SQLite file was deleted
    or replaced, or another database answers under its name."""


# What tells a database apart: its identity row and, for a SQLite file, the
# file's device and inode.
Identity = Tuple[Optional[str], Optional[Tuple[int, int]]]


def _file_of(engine: sa.engine.Engine) -> Optional[Tuple[int, int]]:
    path = engine.url.database if engine.dialect.name == "sqlite" else None
    if not path:
        return None
    st = os.stat(path)
    return (st.st_dev, st.st_ino)


def _identity_row(engine: sa.engine.Engine) -> Optional[str]:
    with engine.connect() as conn:
        return conn.execute(sa.select(database_identity.c.id).limit(1)).scalar()


def identity(engine: sa.engine.Engine) -> Identity:
    """The database's identity now (see check_identity)."""
    return _identity_row(engine), _file_of(engine)


def check_identity(engine: sa.engine.Engine, expected: Identity) -> None:
    """DatabaseGone unless the database is still the one of `expected`: the
    same SQLite file (not deleted, not another file under its name) holding
    the same identity row. A lost connection is not that (it passes)."""
    where = engine.url.database if engine.dialect.name == "sqlite" else engine.url.render_as_string(True)
    gone = ("the database %s was deleted or replaced while the monitor ran: nothing more is stored there; "
            "restart the monitor to use what is there now" % where)
    try:
        if _file_of(engine) != expected[1]:
            raise DatabaseGone(gone)
    except FileNotFoundError:
        raise DatabaseGone(gone) from None
    try:
        now = _identity_row(engine)
    except sa.exc.OperationalError:
        raise
    except sa.exc.DatabaseError as e:  # a file that is no database any more
        raise DatabaseGone("%s (%s)" % (gone, str(e.orig).strip())) from None
    if now != expected[0]:
        raise DatabaseGone(gone)
