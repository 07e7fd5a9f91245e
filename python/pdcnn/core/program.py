"""Runs the C++ program pdcnn on a recording and reads what it prints."""

from __future__ import annotations

import os
import re
import subprocess
from collections import namedtuple
from typing import Optional

import numpy.typing as npt

from .files import write_values
from ..reference.network import PARAMETERS


ProgramResult = namedtuple("ProgramResult", "discharge max mean std confidence scores score_text label stdout")
ProgramResult.__doc__ = """What one run of pdcnn printed, parsed.

discharge         False when it printed the no-discharge line (max, mean,
                  std then hold that line's figures), True when it classified
confidence        the printed top-class probability in percent (float)
scores            the four printed class scores (floats, six decimals)
score_text        the same scores as printed ("%f" texts), for exact comparison
label             the printed label
stdout            the program's standard output, decoded from GBK
"""

_NUMBER = r"(-?(?:nan|inf|[0-9.]+))"
_QUIET = re.compile("未放电！最大值:%s 平均值:%s 标准差:%s" % (_NUMBER, _NUMBER, _NUMBER))
_CONFIDENCE = re.compile("概率：%s" % _NUMBER)
_SCORES = re.compile(r"\[0:0\]((?:\S+ )+)\n\[1:\d+\]")
_LABEL = re.compile(r"Label is:(\d+)")


def parse_output(stdout: bytes) -> ProgramResult:
    """ProgramResult of pdcnn's standard output (bytes, GBK)."""
    text = stdout.decode("gbk")
    quiet = _QUIET.search(text)
    if quiet:
        mx, mean, std = (float(v) for v in quiet.groups())
        return ProgramResult(False, mx, mean, std, None, None, None, None, text)
    conf, scores, label = _CONFIDENCE.search(text), _SCORES.search(text), _LABEL.search(text)
    if not (conf and scores and label):
        raise ValueError("pdcnn printed no result:\n" + text[-2000:])
    score_text = scores.group(1).split()
    return ProgramResult(True, None, None, None, float(conf.group(1)), [float(s) for s in score_text],
                         score_text, int(label.group(1)), text)


def prepare(workdir: str, params_dir: str) -> None:
    """Makes workdir a working directory for pdcnn whose parameter files are
    links to those in params_dir."""
    data = os.path.join(workdir, "dataset", "_data")
    os.makedirs(data, exist_ok=True)
    for name, _ in PARAMETERS:
        link = os.path.join(workdir, "dataset", name + ".txt")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(os.path.abspath(os.path.join(params_dir, name + ".txt")), link)


def run(exe: str, workdir: str, signal: Optional[npt.ArrayLike] = None, timeout: float = 600) -> ProgramResult:
    """Runs pdcnn in workdir (after `prepare`), first writing signal (if given)
    as the recording it reads; returns the parsed ProgramResult."""
    if signal is not None:
        write_values(os.path.join(workdir, "dataset", "_data", "split_3.txt"), signal)
    r = subprocess.run([os.path.abspath(exe)], cwd=workdir, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    if r.returncode != 0 or r.stderr:
        raise RuntimeError("pdcnn exited with %d: %s" % (r.returncode, r.stderr.decode("gbk", "replace")[-2000:]))
    return parse_output(r.stdout)
