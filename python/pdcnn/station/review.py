"""The review page of a monitoring station's results.

    python3 -m pdcnn.review --db URL-OR-FILE [--images DIR] [--host 127.0.0.1] [--port 8017]
                            [--password-file FILE] [--token-file FILE] [--insecure] [--threads N]
    python3 -m pdcnn.review --password-file FILE --add-user NAME
    python3 -m pdcnn.review --db URL-OR-FILE --html report.html
    python3 -m pdcnn.review --table results.jsonl --table-images DIR --html report.html

Pages: the overview (recordings per class over time, for every place or one
folder or station, as stacked bars or as one line per class on a
logarithmic scale; the latest alarms, each linked to the recordings behind
it; the error count), the table of recordings (paged on the server,
sortable, filtered, exported as CSV), and a recording's page (image, trace
with the gate's threshold, scores, OOD score, model, previous/next in its
folder). /api/... answers the same queries as JSON. The database is opened
read-only; images are served only under the names the store holds, from the
images folder; a trace is read only from a recording's stored path.
Everything is served from the package: no asset comes from the internet, no
script runs in the page. Times are UTC.

Served by waitress with a bounded pool of threads. Sign-in (a password file
of argon2 hashes, a token: pdcnn.signin) is asked on every request once
given; an address beyond this machine is refused without it unless
--insecure says so.

--html writes the overview and the table as one self-contained file (styles
inline, thumbnails embedded), from a database or from a pdcnn-batch table and
its --images folder.
"""

from __future__ import annotations

import base64
import csv
import datetime as dt
import functools
import io
import ipaddress
import math
import os
import sys
import threading
import time
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import sqlalchemy as sa

from .. import cli
from . import queries, store
from ..reference.imaging import SIGNAL_LENGTH
from ..training.signals import CLASSES

if TYPE_CHECKING:
    from flask import Flask
    from flask.typing import ResponseReturnValue

    from .signin import SignIn

HERE = os.path.dirname(os.path.abspath(__file__))
TRACE_POINTS = 600
CLASS_COLOURS = {"none": "#c8c8c8", "0": "#1f77b4", "1": "#ff7f0e", "2": "#2ca02c", "3": "#9467bd",
                 "error": "#d62728"}
CLASS_NAMES = {"none": "no discharge", **{str(i): "%d %s" % (i, name) for i, name in enumerate(CLASSES)},
               "error": "unreadable"}
RANGES = {"hour": queries.HOUR, "day": queries.DAY, "week": 7 * queries.DAY}  # the presets: the last ...
REFRESH_S = (30, 60, 300)  # auto-refresh choices
CACHE_S = 5.0              # the overview's counts and the folder lists are at most this old
SECURITY_HEADERS = {
    # Nothing but this site's own styles and images (and the report's inline
    # thumbnails); no script at all; never inside another site's frame.
    "Content-Security-Policy": "default-src 'none'; style-src 'self'; img-src 'self' data:; "
                               "form-action 'self'; frame-ancestors 'none'; base-uri 'none'",
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "no-referrer",
}


def utc(t: Optional[float]) -> str:
    """A time as 'YYYY-MM-DD HH:MM:SS' UTC ('' for None)."""
    if t is None:
        return ""
    return dt.datetime.fromtimestamp(t, dt.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


def parse_time(text: Optional[str]) -> Optional[float]:
    """'YYYY-MM-DD', 'YYYY-MM-DD HH:MM[:SS]' or 'YYYY-MM-DDTHH:MM' as UTC
    seconds; None for an empty field; ValueError in plain words otherwise."""
    if not text:
        return None
    text = text.strip().replace("T", " ")
    for fmt in ("%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d"):
        try:
            return dt.datetime.strptime(text, fmt).replace(tzinfo=dt.timezone.utc).timestamp()
        except ValueError:
            pass
    raise ValueError("time %r is not YYYY-MM-DD [HH:MM[:SS]]" % text)


def _text_arg(args: Mapping[str, str], name: str, what: str, errors: List[str]) -> Optional[str]:
    # No database stores a NUL inside a text (PostgreSQL refuses it outright).
    value = args.get(name) or None
    if value is not None and "\0" in value:
        errors.append("%s holds a NUL character" % what)
        return None
    return value


def time_from_args(args: Mapping[str, str], errors: List[str],
                   now: Optional[float] = None) -> Tuple[Optional[float], Optional[float]]:
    """(since, until) from since/until, or from a preset range=hour|day|week
    (the last hour, day, week before now) when since is not given."""
    since = until = None
    for name in ("since", "until"):
        try:
            value = parse_time(args.get(name))
        except ValueError as e:
            errors.append(str(e))
            continue
        if name == "since":
            since = value
        else:
            until = value
    preset = args.get("range") or None
    if preset in RANGES:
        if since is None:
            since = (time.time() if now is None else now) - RANGES[preset]
    elif preset:
        errors.append("range %r is not hour, day or week" % preset)
    return since, until


def filter_from_args(args: Mapping[str, str]) -> queries.Filter:
    """The table's filter from query arguments (label, discharge, folder,
    station, since, until, range, q, sort, order, page); a bad field is
    reported in f.errors and left unfiltered."""
    f = queries.Filter()
    label = args.get("label") or None
    if label in ("0", "1", "2", "3", "none", "error"):
        f.label = label
    elif label:
        f.errors.append("label %r is not 0-3, none or error" % label)
    f.discharge = {"yes": True, "no": False}.get(args.get("discharge") or "")
    f.folder = _text_arg(args, "folder", "folder", f.errors)
    f.station = _text_arg(args, "station", "station", f.errors)
    f.since, f.until = time_from_args(args, f.errors)
    f.text = _text_arg(args, "q", "path text", f.errors)
    sort = args.get("sort") or "mtime"
    if sort in queries.SORTABLE:
        f.sort = sort
    else:
        f.errors.append("cannot sort by %r" % sort)
    f.descending = (args.get("order") or "desc") != "asc"
    page = args.get("page") or "1"
    try:
        f.page = max(1, int(page))
    except ValueError:
        f.errors.append("page %r is not a number" % page)
    if f.page > queries.PAGE_MAX:
        f.errors.append("page %s is too large (at most %d)" % (page, queries.PAGE_MAX))
        f.page = 1
    return f


def refresh_from_args(args: Mapping[str, str]) -> Optional[int]:
    """Seconds between automatic reloads of the page (refresh=30|60|300), None: off."""
    try:
        seconds = int(args.get("refresh") or 0)
    except ValueError:
        return None
    return seconds if seconds in REFRESH_S else None


def chart(ov: dict, view: str = "bars", width: int = 900, height: int = 220) -> dict:
    """The overview's buckets as SVG: view "bars", stacked bars (x, y, w, h,
    colour, title); view "lines", one polyline per class on a logarithmic
    scale (so that a class of a handful beside thousands still shows); the
    axis labels of both."""
    buckets = ov["buckets"]
    empty = {"bars": [], "lines": [], "width": width, "height": height, "ymax": 0, "ticks": [], "yticks": []}
    if not buckets or ov["since"] is None:
        return empty
    step = ov["bucket_s"]
    first = int(ov["since"] // step) * step
    slots = max(1, int((ov["until"] - first + step - 1) // step))
    bar_w = width / slots
    # The last time label ends at the axis' end: centred there, it would run out of the picture.
    ticks = [{"x": i * width / 4, "text": utc(first + (ov["until"] - first) * i / 4)[:16],
              "anchor": "end" if i == 4 else "middle"} for i in range(5)]
    if view == "lines":
        return dict(empty, lines=_class_lines(buckets, first, step, slots, width, height), ticks=ticks,
                    ymax=max(b[k] for b in buckets for k in queries.CLASS_KEYS) or 1,
                    yticks=_log_ticks(max(b[k] for b in buckets for k in queries.CLASS_KEYS) or 1, height))
    ymax = max(sum(b[k] for k in queries.CLASS_KEYS) for b in buckets) or 1
    bars = []
    for b in buckets:
        x = (b["start"] - first) / step * bar_w
        y = float(height)
        for k in queries.CLASS_KEYS:
            if b[k]:
                h = b[k] / ymax * height
                y -= h
                bars.append({"x": x, "y": y, "w": max(bar_w - 1, 1), "h": h, "colour": CLASS_COLOURS[k],
                             "title": "%s: %d %s" % (utc(b["start"]), b[k], CLASS_NAMES[k])})
    return dict(empty, bars=bars, ymax=ymax, ticks=ticks,
                yticks=[{"y": 0.0, "text": str(ymax)}, {"y": float(height), "text": "0"}])


def _log_y(n: float, top: float, height: int) -> float:
    # log10(1 + n): 0 at the axis, every power of ten an equal step.
    return height - math.log10(1 + n) / math.log10(1 + top) * height


def _class_lines(buckets: List[dict], first: int, step: int, slots: int, width: int, height: int) -> List[dict]:
    top = max(b[k] for b in buckets for k in queries.CLASS_KEYS) or 1
    by_slot = {int((b["start"] - first) // step): b for b in buckets}
    lines = []
    for k in queries.CLASS_KEYS:
        if not any(b[k] for b in buckets):
            continue
        points = []
        for i in range(slots):
            n = by_slot[i][k] if i in by_slot else 0
            points.append("%.1f,%.1f" % ((i + 0.5) * width / slots, _log_y(n, top, height)))
        lines.append({"key": k, "colour": CLASS_COLOURS[k], "name": CLASS_NAMES[k], "points": " ".join(points),
                      "total": sum(b[k] for b in buckets)})
    return lines


def _log_ticks(top: int, height: int) -> List[dict]:
    ticks = [{"y": float(height), "text": "0"}]
    p = 1
    while p <= top:
        ticks.append({"y": _log_y(p, top, height), "text": str(p)})
        p *= 10
    return ticks


def read_trace(row: dict) -> tuple:
    """(envelope, note): the largest sample magnitude in each of TRACE_POINTS
    slices of the recording's first SIGNAL_LENGTH values (what the gate
    reads), read from the stored path; note says why there is none."""
    path = row["path"]
    try:
        st = os.stat(path)
    except OSError as e:
        return None, "the recording is no longer readable (%s)" % (e.strerror or e)
    if st.st_size != row["size"] or st.st_mtime_ns != row["mtime_ns"]:
        return None, "the file has changed since it was classified"
    try:
        if path.lower().endswith(".npy"):
            x = np.load(path, allow_pickle=False, mmap_mode="r")
            if x.ndim != 1:
                return None, "not a one-dimensional array"
            x = np.asarray(x[:SIGNAL_LENGTH], np.float32)
        elif path.lower().endswith(".txt"):
            from ..core.files import read_values
            x = read_values(path)[:SIGNAL_LENGTH]
        else:  # the other formats, each with its reader's defaults
            import warnings
            from ..core.recordings import read_recording
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                x = read_recording(path)[:SIGNAL_LENGTH]
    except (OSError, ValueError) as e:
        return None, "cannot be read: %s" % e
    full = np.zeros(SIGNAL_LENGTH, np.float32)
    full[:len(x)] = x
    mags = np.abs(full).reshape(TRACE_POINTS, -1) if SIGNAL_LENGTH % TRACE_POINTS == 0 else None
    if mags is None:
        edges = np.linspace(0, SIGNAL_LENGTH, TRACE_POINTS + 1).astype(int)
        env = np.maximum.reduceat(np.abs(full), edges[:-1])
    else:
        env = mags.max(axis=1)
    return np.nan_to_num(env, nan=0.0, posinf=float(np.finfo(np.float32).max)), None


def axis_number(v: float) -> str:
    """A number for an axis label, at most 9 characters: 24680, 0.0123, 1.3e+07."""
    text = "%.0f" % v if 1000 <= abs(v) < 1e7 else "%.4g" % v
    return text if len(text) <= 9 else "%.2g" % v


def trace_svg(envelope: np.ndarray, threshold: Optional[float], width: int = 900, height: int = 200) -> dict:
    """The envelope as an SVG polyline, the threshold's height and the
    y-axis labels (top, half, 0)."""
    top = float(max(envelope.max(), threshold or 0.0)) * 1.05 or 1.0
    xs = np.linspace(0, width, len(envelope))
    ys = height - envelope / top * height
    points = " ".join("%.1f,%.1f" % (x, y) for x, y in zip(xs, ys))
    ty = None if threshold is None else height - threshold / top * height
    yticks = [{"y": height * (1 - f), "text": axis_number(top * f)} for f in (1.0, 0.5)] + [{"y": height, "text": "0"}]
    return {"points": points, "threshold_y": ty, "threshold": threshold, "top": top, "width": width,
            "height": height, "yticks": yticks}


def gate_threshold(row: dict) -> Optional[float]:
    """mean + 20 std of the magnitudes: a sample above it is a discharge."""
    if row.get("mean") is None or row.get("std") is None:
        return None
    return float(np.float32(row["mean"]) + np.float32(20.0) * np.float32(row["std"]))


def image_file(image_dir: str, name: Optional[str]) -> Optional[str]:
    """The image file for a stored name, only inside image_dir."""
    if not name:
        return None
    path = os.path.realpath(os.path.join(image_dir, name))
    root = os.path.realpath(image_dir)
    if os.path.commonpath([path, root]) != root or path == root or not os.path.isfile(path):
        return None
    return path


def _jsonable(row: dict) -> dict:
    out = {}
    for k, v in row.items():
        if isinstance(v, float) and not np.isfinite(v):
            v = None if np.isnan(v) else ("Infinity" if v > 0 else "-Infinity")
        out[k] = v
    return out


class Recent:
    """Answers kept for `seconds`: the pages as sent, the overview's counts
    and the lists of folders and stations, which every page asks for and
    which take the longest to count on a large store. One thread computes a
    missing answer while the others asking for it wait for that one (a crowd
    asking for the same page renders it once)."""

    def __init__(self, seconds: float = CACHE_S, size: int = 1000) -> None:
        self.seconds = seconds
        self.size = size
        self._answers: Dict[Any, Tuple[float, Any]] = {}
        self._locks: Dict[Any, threading.Lock] = {}
        self._lock = threading.Lock()

    def get(self, key: Any, compute: Callable[[], Any]) -> Any:
        with self._lock:
            lock = self._locks.setdefault(key, threading.Lock())
        with lock:
            hit = self._answers.get(key)
            if hit is not None and time.monotonic() - hit[0] < self.seconds:
                return hit[1]
            value = compute()
            with self._lock:
                if len(self._answers) >= self.size:  # a crowd of different questions: start again
                    self._answers.clear()
                    self._locks = {key: lock}
                self._answers[key] = (time.monotonic(), value)
            return value


def csv_cell(v: Any) -> Any:
    """A value for the CSV export: a text a spreadsheet would take for a
    formula (=, +, -, @ first) is quoted with a leading apostrophe."""
    if isinstance(v, str) and v[:1] in ("=", "+", "-", "@", "\t", "\r"):
        return "'" + v
    return v


class _Reader:
    """The database queries the pages make, each kept keep_s (every
    signed-in user sees the same pages); a missing row is a 404."""

    def __init__(self, engine: sa.engine.Engine, keep_s: float) -> None:
        self.engine, self.recent = engine, Recent(keep_s)

    def overview(self, since: Optional[float], until: Optional[float], folder: Optional[str],
                 station: Optional[str]) -> dict:
        # A preset's range moves with the clock: to the minute, so that
        # pages asked within the same minute share the answer.
        key = ("overview", since if since is None else math.floor(since / 60) * 60, until, folder, station)
        return dict(self.recent.get(key, lambda: queries.overview(self.engine, key[1], until, folder, station)))

    def folders(self) -> List[str]:
        return self.recent.get("folders", lambda: queries.folders(self.engine))

    def stations(self) -> List[str]:
        return self.recent.get("stations", lambda: queries.stations(self.engine))

    def recording(self, rid: int) -> dict:
        return _found(queries.recording(self.engine, rid), "no recording %d" % rid)

    def alarm(self, aid: int) -> dict:
        return _found(queries.alarm(self.engine, aid), "no alarm %d" % aid)


def _found(row: Optional[dict], missing: str) -> dict:
    from flask import abort
    if row is None:
        abort(404, missing)
    return row


def _place() -> Tuple[Optional[str], Optional[str], List[str]]:
    """The request's folder and station, and what is wrong with them."""
    from flask import request
    errors: List[str] = []
    return (_text_arg(request.args, "folder", "folder", errors),
            _text_arg(request.args, "station", "station", errors), errors)


def _page_args(**change: Any) -> Dict[str, Any]:
    """The request's arguments with `change` applied, empty ones left out
    (the templates' links to the same page, another page of it, ...)."""
    from flask import request
    args = {k: v for k, v in request.args.items() if v}
    args.update({k: v for k, v in change.items()})
    return {k: v for k, v in args.items() if v not in (None, "")}


def _kept(keep_s: float) -> Callable[[Callable[..., ResponseReturnValue]], Callable[..., ResponseReturnValue]]:
    """A decorator: a page as sent, kept keep_s for the same path and
    arguments (every signed-in user sees the same pages)."""
    from flask import Response, make_response, request
    sent = Recent(keep_s, size=1000)

    def kept(view: Callable[..., ResponseReturnValue]) -> Callable[..., ResponseReturnValue]:
        @functools.wraps(view)
        def answer(**kw: Any) -> ResponseReturnValue:
            def render() -> Tuple[bytes, int, Optional[str]]:
                r = make_response(view(**kw))
                return r.get_data(), r.status_code, r.mimetype
            body, status, mimetype = sent.get(request.full_path, render)
            return Response(body, status, mimetype=mimetype)
        return answer
    return kept


def _new_app(metrics_url: Optional[str]) -> Flask:
    """The Flask application with the package's templates and styles."""
    from flask import Flask
    app = Flask(__name__, template_folder=os.path.join(HERE, "templates"),
                static_folder=os.path.join(HERE, "static"))
    app.jinja_env.filters["utc"] = utc
    app.jinja_env.globals.update(class_names=CLASS_NAMES, class_colours=CLASS_COLOURS, embed=False,
                                 refresh_choices=REFRESH_S, metrics_url=metrics_url, page_args=_page_args)
    return app


def _add_sign_in_and_headers(app: Flask, signin: Optional[SignIn]) -> None:
    """Every request signed in (when signin is given), every answer with
    the security headers, every error as a plain page (JSON under /api/)."""
    from flask import Response, jsonify, render_template, request
    from werkzeug.exceptions import HTTPException

    @app.before_request
    def sign_in() -> Optional[ResponseReturnValue]:
        if signin is None or signin.user(request.headers.get("Authorization")) is not None:
            return None
        return Response("Sign in to see the pdcnn review page.\n", 401, mimetype="text/plain",
                        headers={"WWW-Authenticate": 'Basic realm="pdcnn review", charset="UTF-8"'})

    @app.after_request
    def security_headers(response: Response) -> Response:
        response.headers.update(SECURITY_HEADERS)
        if signin is not None:
            response.headers["Cache-Control"] = "no-store"  # nothing signed-in kept by a shared cache
        return response

    @app.errorhandler(HTTPException)
    def plain_error(e: HTTPException) -> ResponseReturnValue:
        code = e.code or 500
        if request.path.startswith("/api/"):
            return jsonify(error=e.description), code
        return render_template("error.html", code=code, name=e.name, description=e.description), code


def _add_pages(app: Flask, db: _Reader, images: str, kept: Callable[..., Any]) -> None:
    """The HTML pages: the overview, the table (and its CSV), a recording,
    its image, an alarm."""
    from flask import Response, abort, render_template, request, send_file, url_for

    @app.route("/")
    @kept
    def overview_page() -> ResponseReturnValue:
        folder, station, errors = _place()
        since, until = time_from_args(request.args, errors)
        view = "lines" if request.args.get("view") == "lines" else "bars"
        ov = db.overview(since, until, folder, station)
        return render_template("overview.html", ov=ov, chart=chart(ov, view), view=view, errors=errors,
                               folder=folder, station=station, folders=db.folders(), stations=db.stations(),
                               ranges=RANGES, refresh=refresh_from_args(request.args)), 400 if errors else 200

    @app.route("/recordings")
    @kept
    def table_page() -> ResponseReturnValue:
        f = filter_from_args(request.args)
        return render_template("table.html", t=queries.table(db.engine, f), f=f, folders=db.folders(),
                               stations=db.stations(), sortable=queries.SORTABLE, ranges=RANGES,
                               refresh=refresh_from_args(request.args)), 400 if f.errors else 200

    @app.route("/recordings.csv")
    def table_csv() -> ResponseReturnValue:
        f = filter_from_args(request.args)
        if f.errors:
            abort(400, "; ".join(f.errors))
        return Response(csv_lines(db.engine, f), mimetype="text/csv",
                        headers={"Content-Disposition": 'attachment; filename="pdcnn-recordings.csv"'})

    @app.route("/recordings/<int:rid>")
    @kept
    def recording_page(rid: int) -> str:
        row = db.recording(rid)
        threshold = gate_threshold(row)
        env, note = read_trace(row)
        trace = trace_svg(env, threshold) if env is not None else None
        has_image = image_file(images, row["image"]) is not None
        return render_template("recording.html", r=row, trace=trace, trace_note=note, threshold=threshold,
                               has_image=has_image, image_src=url_for("image", rid=rid))

    @app.route("/images/<int:rid>.png")
    def image(rid: int) -> ResponseReturnValue:
        row = queries.recording(db.engine, rid)
        path = image_file(images, row["image"]) if row else None
        if path is None:
            abort(404, "no image of recording %d" % rid)
        return send_file(path, mimetype="image/png")

    @app.route("/alarms/<int:aid>")
    @kept
    def alarm_page(aid: int) -> str:
        return render_template("alarm.html", a=db.alarm(aid), limit=queries.ALARM_ROWS)


def csv_lines(engine: sa.engine.Engine, f: queries.Filter) -> Iterator[str]:
    """The recordings f selects as CSV, the header first, in pieces of a
    thousand rows."""
    names = [col.name for col in store.recordings.columns]
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(names)
    for n, r in enumerate(queries.export(engine, f), 1):
        w.writerow([csv_cell(r[k]) for k in names])
        if n % 1000 == 0:
            yield out.getvalue()
            out.seek(0)
            out.truncate()
    yield out.getvalue()


def _add_api(app: Flask, db: _Reader, kept: Callable[..., Any]) -> None:
    """/api/...: the pages' queries as JSON."""
    from flask import jsonify, request

    @app.route("/api/overview")
    @kept
    def api_overview() -> ResponseReturnValue:
        folder, station, errors = _place()
        since, until = time_from_args(request.args, errors)
        if errors:
            return jsonify(error="; ".join(errors)), 400
        ov = db.overview(since, until, folder, station)
        ov["alarms"] = [_jsonable(a) for a in ov["alarms"]]
        return jsonify(ov)

    @app.route("/api/recordings")
    @kept
    def api_table() -> ResponseReturnValue:
        f = filter_from_args(request.args)
        if f.errors:
            return jsonify(error="; ".join(f.errors)), 400
        t = queries.table(db.engine, f)
        t["rows"] = [_jsonable(r) for r in t["rows"]]
        return jsonify(t)

    @app.route("/api/recordings/<int:rid>")
    @kept
    def api_recording(rid: int) -> ResponseReturnValue:
        row = db.recording(rid)
        row["gate_threshold"] = gate_threshold(row)
        return jsonify(_jsonable(row))

    @app.route("/api/alarms")
    @kept
    def api_alarms() -> ResponseReturnValue:
        return jsonify([_jsonable(a) for a in queries.latest_alarms(db.engine, 100)])

    @app.route("/api/alarms/<int:aid>")
    @kept
    def api_alarm(aid: int) -> ResponseReturnValue:
        a = db.alarm(aid)
        a["recordings"] = [_jsonable(r) for r in a["recordings"]]
        return jsonify(_jsonable(a))


def create_app(db_url: str, image_dir: Optional[str] = None, signin: Optional[SignIn] = None,
               keep_s: float = CACHE_S, metrics_url: Optional[str] = None) -> Flask:
    """The Flask application on the database at db_url (opened read-only);
    signin: who may see it (None: everyone who reaches it); keep_s: how
    long pages and counts are kept (0: every request asks the database);
    metrics_url: the station's metrics, linked from every page."""
    db = _Reader(store.connect(db_url, read_only=True), keep_s)
    images = image_dir or _default_images(db_url)
    app = _new_app(metrics_url)
    _add_sign_in_and_headers(app, signin)
    kept = _kept(keep_s)
    _add_pages(app, db, images, kept)
    _add_api(app, db, kept)
    return app


def _default_images(db_url: str) -> str:
    from .monitor import default_image_dir
    return default_image_dir(db_url)


def _data_uri(path: Optional[str]) -> Optional[str]:
    if not path:
        return None
    with open(path, "rb") as f:
        return "data:image/png;base64," + base64.b64encode(f.read()).decode("ascii")


def static_report(out_path: str, rows: List[dict], ov: dict, image_paths: List[Optional[str]], source: str) -> None:
    """Writes the overview and the whole table as one HTML file: styles inline,
    each row's image embedded as a thumbnail."""
    import jinja2
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(os.path.join(HERE, "templates")), autoescape=True)
    env.filters["utc"] = utc
    env.globals.update(class_names=CLASS_NAMES, class_colours=CLASS_COLOURS, embed=True,
                       page_args=lambda **k: {}, url_for=lambda *a, **k: "#")
    with open(os.path.join(HERE, "static", "review.css"), encoding="utf-8") as f:
        css = f.read()
    thumbs = [_data_uri(p) for p in image_paths]
    html = env.get_template("report.html").render(ov=ov, chart=chart(ov), rows=rows, thumbs=thumbs, css=css,
                                                  source=source, generated=utc(dt.datetime.now().timestamp()))
    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(html)
    os.replace(tmp, out_path)


def report_from_db(db_url: str, image_dir: Optional[str], out_path: str, max_rows: int = 5000) -> int:
    """The static report of a database: the overview of every row, the table
    of the newest max_rows. Returns the number of rows in the table."""
    engine = store.connect(db_url, read_only=True)
    images = image_dir or _default_images(db_url)
    with engine.connect() as conn:
        rows = [dict(r._mapping) for r in
                conn.execute(store.recordings.select().order_by(store.recordings.c.mtime.desc()).limit(max_rows))]
    first, last = queries.time_range(engine)
    ov = queries.overview(engine, first, last + 1 if last is not None else None)
    static_report(out_path, rows, ov, [image_file(images, r["image"]) for r in rows],
                  engine.url.render_as_string(hide_password=True))
    return len(rows)


def _image_stems(paths: List[str]) -> List[str]:
    # pdcnn-batch's image names: the recording's file name without its
    # suffix, "-2", "-3", ... for a name used again in the same batch.
    taken: set = set()
    out = []
    for p in paths:
        stem = os.path.splitext(os.path.basename(p))[0]
        unique, k = stem, 2
        while unique in taken:
            unique, k = "%s-%d" % (stem, k), k + 1
        taken.add(unique)
        out.append(unique)
    return out


def report_from_table(table_path: str, images_dir: Optional[str], out_path: str) -> int:
    """The static report of a pdcnn-batch table and its --images folder (the
    batch's own image names: <stem>.png, -2, -3 ... for repeated stems)."""
    from ..core.results import read_table
    rows = read_table(table_path)
    stems = _image_stems([r["path"] for r in rows])
    paths = []
    for r, stem in zip(rows, stems):
        p = os.path.join(images_dir, stem + ".png") if images_dir else None
        paths.append(p if p and os.path.isfile(p) else None)
        r.setdefault("folder", os.path.dirname(r["path"]))
        r.update(id=None, mtime=None, image=None)
    totals = {k: 0 for k in queries.CLASS_KEYS}
    for r in rows:
        totals[queries._class_key(r["discharge"], r["label"])] += 1
    ov = {"buckets": [], "bucket_s": queries.HOUR, "since": None, "until": None, "totals": totals,
          "recordings": len(rows), "errors": totals["error"], "alarms": []}
    static_report(out_path, rows, ov, paths, table_path)
    return len(rows)


def db_url(text: Optional[str]) -> str:
    """--db: a SQLAlchemy URL, or a plain SQLite file path (no "://" in it)."""
    if not text:
        return store.DEFAULT_URL
    return text if "://" in text else "sqlite:///" + os.path.abspath(text)


def is_loopback(host: str) -> bool:
    """Whether host is this machine only (127.0.0.0/8, ::1, localhost)."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False  # a name: it may resolve to anything


def serve(app: Flask, host: str, port: int, threads: int, said: str = "", url_prefix: str = "",
          trusted_proxy: Optional[str] = None) -> None:
    """Serves app with waitress until stopped: `threads` requests at once,
    the others wait their turn in the connection queue (never reset).
    Behind a reverse proxy: url_prefix, the path the proxy serves the page
    under; trusted_proxy, its address, whose X-Forwarded-Proto/-Host/-For
    are believed (the links then say https and the proxy's host name)."""
    import waitress.server
    proxy = ({"trusted_proxy": trusted_proxy, "trusted_proxy_count": 1,
              "trusted_proxy_headers": {"x-forwarded-proto", "x-forwarded-host", "x-forwarded-for"},
              "clear_untrusted_proxy_headers": True} if trusted_proxy else {})
    server = waitress.server.create_server(app, host=host, port=port, threads=threads, backlog=2048,
                                           connection_limit=2000, channel_timeout=60, ident="pdcnn-review",
                                           url_prefix=url_prefix, **proxy)
    print("pdcnn-review: serving http://%s:%s/%s" % (host if ":" not in host else "[%s]" % host,
                                                     server.effective_port, said), file=sys.stderr, flush=True)
    server.run()


def _read_new_password() -> str:
    import getpass
    if not sys.stdin.isatty():
        return sys.stdin.readline().rstrip("\n")
    first = getpass.getpass("password: ")
    if getpass.getpass("again: ") != first:
        raise ValueError("the two passwords differ")
    return first


def main(argv: Optional[Sequence[str]] = None) -> int:
    p = cli.ArgumentParser("pdcnn-review", "Review a monitoring station's results.")
    p.add_argument("--db", help="SQLAlchemy URL or SQLite file of the results (default: pdcnn-results.sqlite)")
    p.add_argument("--images", metavar="DIR", help="the images folder (default: as the monitor's)")
    p.add_argument("--host", default="127.0.0.1", help="address to serve on (default: 127.0.0.1, this machine only)")
    p.add_argument("--port", type=int, default=8017, help="port to serve on (default: 8017)")
    p.add_argument("--threads", type=int, default=8, metavar="N",
                   help="requests served at once (default: 8); more wait their turn")
    p.add_argument("--password-file", metavar="FILE",
                   help="sign-in: users and argon2 hashes of their passwords (see --add-user)")
    p.add_argument("--token-file", metavar="FILE", help="sign-in: a token for scripts (Authorization: Bearer)")
    p.add_argument("--insecure", action="store_true",
                   help="serve an address beyond this machine without sign-in")
    p.add_argument("--url-prefix", default="", metavar="PATH",
                   help="behind a reverse proxy: the path it serves the page under (e.g. /review)")
    p.add_argument("--trusted-proxy", metavar="ADDRESS",
                   help="behind a reverse proxy: its address; its X-Forwarded-Proto/-Host/-For are believed")
    p.add_argument("--add-user", metavar="NAME",
                   help="add NAME to --password-file (or change its password), asked on the terminal, and exit")
    p.add_argument("--metrics-url", metavar="URL", help="the station's metrics (--metrics), linked from every page")
    p.add_argument("--html", metavar="FILE", help="write a self-contained report instead of serving")
    p.add_argument("--html-rows", type=int, default=5000, metavar="N",
                   help="with --html from a database: the newest N rows in the table (default: 5000)")
    p.add_argument("--table", metavar="FILE", help="with --html: a pdcnn-batch table instead of a database")
    p.add_argument("--table-images", metavar="DIR", help="with --table: the batch's --images folder")
    a = p.parse_args(argv)
    try:
        if a.add_user is not None:
            if not a.password_file:
                p.error("--add-user goes with --password-file")
            from .signin import add_user
            add_user(a.password_file, a.add_user, _read_new_password())
            print("pdcnn-review: %s: user %s set" % (a.password_file, a.add_user), file=sys.stderr)
            return 0
        if a.table:
            if not a.html:
                p.error("--table goes with --html")
            n = report_from_table(a.table, a.table_images, a.html)
        elif a.html:
            n = report_from_db(db_url(a.db), a.images, a.html, a.html_rows)
        else:
            if a.threads < 1:
                p.error("--threads must be at least 1")
            signin = None
            if a.password_file or a.token_file:
                from .signin import SignIn, read_password_file, read_token_file
                signin = SignIn(read_password_file(a.password_file) if a.password_file else None,
                                read_token_file(a.token_file) if a.token_file else None)
            elif not is_loopback(a.host) and not a.insecure:
                print("pdcnn-review: %s is reachable beyond this machine: give --password-file or --token-file "
                      "(or --insecure to serve every result to whoever reaches it)" % a.host, file=sys.stderr)
                return 2
            app = create_app(db_url(a.db), a.images, signin, metrics_url=a.metrics_url)
            serve(app, a.host, a.port, a.threads, " (sign-in asked)" if signin else "", a.url_prefix.rstrip("/"),
                  a.trusted_proxy)
            return 0
    except (OSError, ValueError, store.SchemaError, sa.exc.SQLAlchemyError) as e:
        print("pdcnn-review: %s" % str(getattr(e, "orig", None) or e).splitlines()[0], file=sys.stderr)
        return 2
    print("pdcnn-review: %s: %d recordings" % (a.html, n), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
