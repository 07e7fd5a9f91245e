"""The review page of a monitoring station's results.

    python3 -m pdcnn.review --db URL [--images DIR] [--host 127.0.0.1] [--port 8017]
    python3 -m pdcnn.review --db URL --html report.html
    python3 -m pdcnn.review --table results.jsonl --table-images DIR --html report.html

Pages: the overview (recordings per class over time, the latest alarms, the
error count), the table of recordings (paged on the server, sortable,
filtered), and a recording's page (image, trace with the gate's threshold,
scores, model, previous/next in its folder). /api/... answers the same
queries as JSON. The database is opened read-only; images are served only
under the names the store holds, from the images folder; a trace is read
only from a recording's stored path. Everything is served from the package:
no asset comes from the internet. Times are UTC.

--html writes the overview and the table as one self-contained file (styles
inline, thumbnails embedded), from a database or from a pdcnn-batch table and
its --images folder.
"""

from __future__ import annotations

import argparse
import base64
import datetime as dt
import os
import sys
from typing import TYPE_CHECKING, Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import sqlalchemy as sa

from . import queries, store
from .imaging import SIGNAL_LENGTH

if TYPE_CHECKING:
    from flask import Flask
    from flask.typing import ResponseReturnValue

HERE = os.path.dirname(os.path.abspath(__file__))
TRACE_POINTS = 600
CLASS_COLOURS = {"none": "#c8c8c8", "0": "#1f77b4", "1": "#ff7f0e", "2": "#2ca02c", "3": "#9467bd",
                 "error": "#d62728"}
CLASS_NAMES = {"none": "no discharge", "0": "label 0", "1": "label 1", "2": "label 2", "3": "label 3",
               "error": "unreadable"}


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


def filter_from_args(args: Mapping[str, str]) -> queries.Filter:
    """The table's filter from query arguments (label, discharge, folder,
    since, until, q, sort, order, page); a bad field is reported in
    f.errors and left unfiltered."""
    f = queries.Filter()
    label = args.get("label") or None
    if label in ("0", "1", "2", "3", "none", "error"):
        f.label = label
    elif label:
        f.errors.append("label %r is not 0-3, none or error" % label)
    f.discharge = {"yes": True, "no": False}.get(args.get("discharge") or "")
    f.folder = args.get("folder") or None
    for name in ("since", "until"):
        try:
            setattr(f, name, parse_time(args.get(name)))
        except ValueError as e:
            f.errors.append(str(e))
    f.text = args.get("q") or None
    sort = args.get("sort") or "mtime"
    if sort in queries.SORTABLE:
        f.sort = sort
    else:
        f.errors.append("cannot sort by %r" % sort)
    f.descending = (args.get("order") or "desc") != "asc"
    try:
        f.page = max(1, int(args.get("page") or 1))
    except ValueError:
        f.errors.append("page %r is not a number" % args.get("page"))
    return f


def chart(ov: dict, width: int = 900, height: int = 220) -> dict:
    """Stacked bars of the overview's buckets as SVG rectangles (x, y, w, h,
    colour, title) and the axis labels."""
    buckets = ov["buckets"]
    if not buckets or ov["since"] is None:
        return {"bars": [], "width": width, "height": height, "ymax": 0, "ticks": []}
    step = ov["bucket_s"]
    first = int(ov["since"] // step) * step
    slots = max(1, int((ov["until"] - first + step - 1) // step))
    bar_w = width / slots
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
    ticks = [{"x": i * width / 4, "text": utc(first + (ov["until"] - first) * i / 4)[:16]} for i in range(5)]
    return {"bars": bars, "width": width, "height": height, "ymax": ymax, "ticks": ticks}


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
            from .files import read_values
            x = read_values(path)[:SIGNAL_LENGTH]
        else:  # the other formats, each with its reader's defaults
            import warnings
            from .recordings import read_recording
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


def trace_svg(envelope: np.ndarray, threshold: Optional[float], width: int = 900, height: int = 200) -> dict:
    """The envelope as an SVG polyline and the threshold's height."""
    top = float(max(envelope.max(), threshold or 0.0)) * 1.05 or 1.0
    xs = np.linspace(0, width, len(envelope))
    ys = height - envelope / top * height
    points = " ".join("%.1f,%.1f" % (x, y) for x, y in zip(xs, ys))
    ty = None if threshold is None else height - threshold / top * height
    return {"points": points, "threshold_y": ty, "threshold": threshold, "top": top, "width": width,
            "height": height}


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


def create_app(db_url: str, image_dir: Optional[str] = None, metrics_url: Optional[str] = None) -> Flask:
    """The Flask application on the database at db_url (opened read-only)."""
    from flask import Flask, abort, jsonify, render_template, request, send_file, url_for

    engine = store.connect(db_url, read_only=True)
    images = image_dir or _default_images(db_url)
    app = Flask(__name__, template_folder=os.path.join(HERE, "templates"),
                static_folder=os.path.join(HERE, "static"))
    app.jinja_env.filters["utc"] = utc
    app.jinja_env.globals.update(class_names=CLASS_NAMES, class_colours=CLASS_COLOURS, embed=False,
                                 metrics_url=metrics_url)

    def page_args(**change: Any) -> Dict[str, Any]:
        args = {k: v for k, v in request.args.items() if v}
        args.update({k: v for k, v in change.items()})
        return {k: v for k, v in args.items() if v not in (None, "")}

    app.jinja_env.globals["page_args"] = page_args

    def overview_range() -> Tuple[Optional[float], Optional[float], Optional[str]]:
        try:
            return parse_time(request.args.get("since")), parse_time(request.args.get("until")), None
        except ValueError as e:
            return None, None, str(e)

    @app.route("/")
    def overview_page() -> str:
        since, until, error = overview_range()
        ov = queries.overview(engine, since, until)
        return render_template("overview.html", ov=ov, chart=chart(ov), error=error)

    @app.route("/recordings")
    def table_page() -> str:
        f = filter_from_args(request.args)
        return render_template("table.html", t=queries.table(engine, f), f=f, folders=queries.folders(engine),
                               sortable=queries.SORTABLE)

    @app.route("/recordings/<int:rid>")
    def recording_page(rid: int) -> str:
        row = queries.recording(engine, rid)
        if row is None:
            abort(404)
        threshold = gate_threshold(row)
        env, note = read_trace(row)
        trace = trace_svg(env, threshold) if env is not None else None
        has_image = image_file(images, row["image"]) is not None
        return render_template("recording.html", r=row, trace=trace, trace_note=note, threshold=threshold,
                               has_image=has_image, image_src=url_for("image", rid=rid))

    @app.route("/images/<int:rid>.png")
    def image(rid: int) -> ResponseReturnValue:
        row = queries.recording(engine, rid)
        path = image_file(images, row["image"]) if row else None
        if path is None:
            abort(404)
        return send_file(path, mimetype="image/png")

    @app.route("/api/overview")
    def api_overview() -> ResponseReturnValue:
        since, until, error = overview_range()
        if error:
            return jsonify(error=error), 400
        ov = queries.overview(engine, since, until)
        ov["alarms"] = [_jsonable(a) for a in ov["alarms"]]
        return jsonify(ov)

    @app.route("/api/recordings")
    def api_table() -> ResponseReturnValue:
        f = filter_from_args(request.args)
        if f.errors:
            return jsonify(error="; ".join(f.errors)), 400
        t = queries.table(engine, f)
        t["rows"] = [_jsonable(r) for r in t["rows"]]
        return jsonify(t)

    @app.route("/api/recordings/<int:rid>")
    def api_recording(rid: int) -> ResponseReturnValue:
        row = queries.recording(engine, rid)
        if row is None:
            return jsonify(error="no recording %d" % rid), 404
        row["gate_threshold"] = gate_threshold(row)
        return jsonify(_jsonable(row))

    @app.route("/api/alarms")
    def api_alarms() -> ResponseReturnValue:
        return jsonify([_jsonable(a) for a in queries.latest_alarms(engine, 100)])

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
    from .results import read_table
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


def main(argv: Optional[Sequence[str]] = None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m pdcnn.review", description="Review a monitoring station's results.")
    p.add_argument("--db", help="SQLAlchemy URL of the results (default sqlite:///pdcnn-results.sqlite)")
    p.add_argument("--images", metavar="DIR", help="the images folder (default: as the monitor's)")
    p.add_argument("--host", default="127.0.0.1", help="address to serve on (default 127.0.0.1: this machine only)")
    p.add_argument("--port", type=int, default=8017)
    p.add_argument("--metrics-url", metavar="URL", help="the station's metrics (--metrics), linked from every page")
    p.add_argument("--html", metavar="FILE", help="write a self-contained report instead of serving")
    p.add_argument("--html-rows", type=int, default=5000, metavar="N",
                   help="with --html from a database: the newest N rows in the table (default 5000)")
    p.add_argument("--table", metavar="FILE", help="with --html: a pdcnn-batch table instead of a database")
    p.add_argument("--table-images", metavar="DIR", help="with --table: the batch's --images folder")
    a = p.parse_args(argv)
    try:
        if a.table:
            if not a.html:
                p.error("--table goes with --html")
            n = report_from_table(a.table, a.table_images, a.html)
        elif a.html:
            n = report_from_db(a.db or store.DEFAULT_URL, a.images, a.html, a.html_rows)
        else:
            app = create_app(a.db or store.DEFAULT_URL, a.images, a.metrics_url)
            app.run(host=a.host, port=a.port, threaded=True)
            return 0
    except (OSError, ValueError, store.SchemaError, sa.exc.SQLAlchemyError) as e:
        print("pdcnn.review: %s" % str(getattr(e, "orig", None) or e).splitlines()[0], file=sys.stderr)
        return 2
    print("pdcnn.review: %s: %d recordings" % (a.html, n), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
