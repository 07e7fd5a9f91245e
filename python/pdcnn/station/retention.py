"""The station's images kept within an age and a size: each picture is
written into a folder of its day of classification (images/YYYY/MM/DD/,
UTC), and the oldest are removed first once older than --keep-images or
beyond --images-max-size. A pruned picture's row keeps its number and
every value; the row records when its picture was pruned
(`image_pruned_at`), which the review page says.
"""

from __future__ import annotations

import os
import re
import time
from dataclasses import dataclass
from typing import List, Optional, Tuple

import sqlalchemy as sa

from . import store

_AGE_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 7 * 86400}
_SIZE_UNITS = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30, "t": 1 << 40}
MARK_CHUNK = 500  # image names per UPDATE


def parse_age(text: str) -> float:
    """Seconds of "90d", "12h", "30m", "2w", "45s"."""
    m = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([smhdw])\s*", text.lower())
    if not m:
        raise ValueError("%r is not an age: give a number and a unit, e.g. 90d, 12h, 2w" % text)
    return float(m.group(1)) * _AGE_UNITS[m.group(2)]


def parse_size(text: str) -> int:
    """Bytes of "500M", "20G", "1T", "4096" (K, M, G, T: powers of 1024; a trailing B or iB allowed)."""
    m = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([kmgt]?)(?:i?b)?\s*", text.lower())
    if not m:
        raise ValueError("%r is not a size: give a number and a unit, e.g. 500M, 20G" % text)
    return int(float(m.group(1)) * _SIZE_UNITS[m.group(2)])


def day_folder(t: float) -> str:
    """The images' subfolder of a time (seconds since 1970): YYYY/MM/DD in UTC."""
    return time.strftime("%Y/%m/%d", time.gmtime(t))


def day_folder_made(image_dir: str, t: float) -> str:
    """day_folder(t), made inside image_dir if missing."""
    day = day_folder(t)
    os.makedirs(os.path.join(image_dir, day), exist_ok=True)
    return day


@dataclass(frozen=True)
class Retention:
    """How long and how much: keep_s (None: any age), max_bytes (None: any size)."""
    keep_s: Optional[float] = None
    max_bytes: Optional[int] = None


def _images(image_dir: str) -> List[Tuple[float, str, int]]:
    """(mtime, name as stored, bytes) of every picture: the day folders' and
    those written before them directly in image_dir; oldest first."""
    out = []
    for root, dirs, files in os.walk(image_dir):
        rel = os.path.relpath(root, image_dir)
        depth = 0 if rel == "." else rel.count(os.sep) + 1
        dirs[:] = [d for d in dirs if depth < 3 and d.isdigit()]  # YYYY/MM/DD only
        if depth not in (0, 3):
            continue
        for f in files:
            if not f.endswith(".png"):
                continue
            try:
                st = os.stat(os.path.join(root, f))
            except OSError:
                continue
            out.append((st.st_mtime, f if depth == 0 else "%s/%s" % (rel.replace(os.sep, "/"), f), st.st_size))
    out.sort()
    return out


def prune(image_dir: str, db: sa.engine.Engine, rule: Retention, now: Optional[float] = None) -> Tuple[int, int]:
    """Removes the pictures older than rule.keep_s, then the oldest until
    the rest fit in rule.max_bytes; their rows are marked first (a crash in
    between leaves a picture that the next run removes). Returns (pictures,
    bytes) removed."""
    now = time.time() if now is None else now
    images = _images(image_dir)
    total = sum(size for _, _, size in images)
    gone: List[Tuple[str, int]] = []
    for mtime, name, size in images:
        too_old = rule.keep_s is not None and mtime < now - rule.keep_s
        too_much = rule.max_bytes is not None and total > rule.max_bytes
        if not (too_old or too_much):
            break  # oldest first: what follows is younger and fits
        gone.append((name, size))
        total -= size
    if not gone:
        return 0, 0
    names = [n for n, _ in gone]
    c = store.recordings.c
    with db.begin() as conn:
        for i in range(0, len(names), MARK_CHUNK):
            conn.execute(store.recordings.update()
                         .where(c.image.in_(names[i:i + MARK_CHUNK]), c.image_pruned_at.is_(None))
                         .values(image_pruned_at=now))
    for name in names:
        try:
            os.unlink(os.path.join(image_dir, name))
        except FileNotFoundError:
            pass
    _remove_empty_days(image_dir, {os.path.dirname(n) for n in names if "/" in n})
    return len(gone), sum(s for _, s in gone)


def _remove_empty_days(image_dir: str, days: set) -> None:
    for day in sorted(days):
        parts = day.split("/")
        while parts:
            try:
                os.rmdir(os.path.join(image_dir, *parts))  # only if empty
            except OSError:
                break
            parts.pop()
