"""A figure of one recording as an engineer wants to look at it: the signal
trace with the gate's threshold and the samples over it marked, the
amplitude-time image the network sees, and the four class probabilities
with their numbers; the title says the predicted class and its confidence.

    /usr/bin/python3 -m pdcnn.plot (SIGNAL.txt | SIGNAL.npy | --kind KIND [--seed N])
                                   [--model DIR] [--rate HZ] --out FIG.png

SIGNAL.txt is a recording file as the program reads it, SIGNAL.npy a
one-dimensional array (as pdcnn-batch reads it); --kind makes a synthetic
one (pdcnn.signals, 1,300,000 samples over one second). With --rate (samples
per second; 1,300,000 for --kind) the time axes are in milliseconds,
without it in samples. The probabilities are the softmax of the class
scores the program computes (the package's numpy forward pass gives the
same bits), the label is the program's; without --model the third panel is
left out. When the model folder holds ood.txt, the title also gives the
OOD score (pdcnn.ood) and says when the recording is flagged as unlike the
training data.
"""

import argparse
import os
import sys
from typing import TYPE_CHECKING, Dict, Optional, Sequence

import numpy as np
import numpy.typing as npt

from . import forward, ood, signals
from .files import read_values
from .imaging import as_recording, image
from .network import CLASS_COUNT, load_arrays

if TYPE_CHECKING:
    from matplotlib.figure import Figure

GATE_SIGMAS = 20  # the gate: a magnitude more than 20 deviations above the mean magnitude


def probabilities(scores: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Softmax of the four float32 scores (in double, for display)."""
    s = np.asarray(scores, np.float64)
    e = np.exp(s - s.max())
    return e / e.sum()


def read_recording(path: str) -> npt.NDArray[np.floating]:
    """The samples of a recording file: .npy (one-dimensional float32 or
    float64) or text, one number per line as the program reads it."""
    if path.lower().endswith(".npy"):
        a = np.load(path, allow_pickle=False)
        if a.ndim != 1 or a.dtype.kind != "f":
            raise ValueError("%s: a recording is a one-dimensional float array, this one is %s %s"
                             % (path, a.dtype, a.shape))
        return a
    return read_values(path)


def figure(signal: npt.ArrayLike, arrays: Optional[Dict[str, npt.NDArray[np.float32]]] = None,
           title: Optional[str] = None, class_names: Sequence[str] = signals.CLASSES, rate: Optional[float] = None,
           oodfit: Optional[ood.OodFit] = None) -> "Figure":
    """A matplotlib Figure of the recording (see the module text). arrays:
    the ten parameter arrays or None; rate: samples per second or None;
    oodfit: a pdcnn.ood.OodFit or None."""
    # A Figure of its own, not pyplot's: the caller's backend and pyplot's
    # list of open figures stay as they are.
    from matplotlib.colors import LogNorm
    from matplotlib.figure import Figure

    x = as_recording(signal)
    gate = image(x)
    panels = 3 if arrays is not None else 2
    fig = Figure(figsize=(5.4 * panels, 4.6))
    ax = fig.subplots(1, panels, gridspec_kw={"width_ratios": [1.6, 1, 0.9][:panels]})
    scale, unit = (1000.0 / rate, "ms") if rate else (1.0, "samples")
    t = np.arange(len(x)) * scale

    # Trace: min/max envelope per block (every sample would be a solid band).
    blocks = x.reshape(2000, -1)
    tb = t[::blocks.shape[1]]
    with np.errstate(all="ignore"):
        ax[0].fill_between(tb, np.nanmin(blocks, 1), np.nanmax(blocks, 1), color="0.3", lw=0, step="post")
        hits = np.flatnonzero(forward.over_threshold(x, gate[:3]))  # the samples over the gate
        level = float(gate.mean) + GATE_SIGMAS * float(gate.std)
    if np.isfinite(level):
        for sign in (1, -1):
            ax[0].axhline(sign * level, color="C1", lw=0.8, ls="--",
                          label="gate: |x| > mean + 20 std = %.4g" % level if sign > 0 else None)
    if len(hits):
        ax[0].plot(t[hits], x[hits], "r.", ms=3, label="%d samples over the gate" % len(hits))
    ax[0].legend(loc="upper right", fontsize=7.5)
    ax[0].text(0.01, 0.01, "|x|: max %.4g, mean %.4g, std %.4g" % (gate.max, gate.mean, gate.std),
               transform=ax[0].transAxes, fontsize=7.5, va="bottom", ha="left",
               bbox=dict(facecolor="white", alpha=0.8, lw=0))
    ax[0].set_xlabel("time (%s)" % unit)
    ax[0].set_ylabel("sample value")
    ax[0].set_title("signal" + ("" if gate.discharge else ": no discharge (nothing over the gate)"), fontsize=10)

    img = np.where(gate.image > 0, gate.image, np.nan)
    top = float(gate.max) if np.isfinite(gate.max) and gate.max > 0 else 100.0
    extent = (0, len(x) * scale, 0, top)
    shown = ax[1].imshow(img, origin="lower", aspect="auto", cmap="viridis", interpolation="nearest", extent=extent,
                         norm=LogNorm(vmin=1, vmax=max(2.0, float(np.nanmax(img)) if np.isfinite(img).any() else 2.0)))
    fig.colorbar(shown, ax=ax[1], label="samples per cell")
    ax[1].set_xlabel("time (%s), 100 bins" % unit)
    ax[1].set_ylabel("|sample|, 100 bins of max/100")
    ax[1].set_title("amplitude-time image (the network's input)", fontsize=10)

    headline = None
    if arrays is not None:
        names = list(class_names)[:CLASS_COUNT]
        labels = ["%d %s" % (i, n) for i, n in enumerate(names)]
        if gate.discharge:
            scores, _ = ood.network_outputs(arrays, gate.image)
            s32 = [np.float32(v) for v in scores]
            with np.errstate(all="ignore"):
                label = forward.calculate_label(s32)
                confidence = float(forward.calculate_probabilities(s32))
            p = probabilities(scores)
            bars = ax[2].barh(range(CLASS_COUNT), 100 * p, color="C0")
            bars[label].set_color("C3")
            for i, v in enumerate(p):
                ax[2].text(min(100 * v, 70) + 2, i, "%.2f %%" % (100 * v), va="center", fontsize=9)
            headline = "%s, %.2f %%" % (labels[label], confidence)
            if oodfit is not None:
                score, flagged = ood.ood_score(scores, oodfit)
                headline += " - OOD score %.2f%s" % (score, ": FLAGGED (unlike the training data or torn)"
                                                     if flagged else "")
        else:
            ax[2].text(0.5, 0.5, "no discharge:\nnot classified", ha="center", va="center", transform=ax[2].transAxes)
            headline = "no discharge (not classified)"
        ax[2].set_yticks(range(CLASS_COUNT))
        ax[2].set_yticklabels(labels)
        ax[2].invert_yaxis()
        ax[2].set_xlim(0, 100)
        ax[2].set_xlabel("probability (%)")
        ax[2].set_title("class probabilities", fontsize=10)
    fig.suptitle(" | ".join(s for s in (headline, title) if s), fontsize=11)
    fig.tight_layout()
    return fig


def main(argv: Sequence[str]) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m pdcnn.plot", description=__doc__.split("\n\n")[0])
    ap.add_argument("signal", nargs="?", help="recording file: text (one sample per line) or .npy")
    ap.add_argument("--kind", help="make a synthetic recording: " + ", ".join(signals.CLASSES + signals.QUIET))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--model", help="folder of the ten parameter files (and ood.txt)")
    ap.add_argument("--rate", type=float, help="samples per second: time in ms (default for --kind: 1300000)")
    ap.add_argument("--out", required=True, help="PNG file to write")
    a = ap.parse_args(argv)
    if (a.signal is None) == (a.kind is None):
        ap.error("give a signal file or --kind")
    if a.rate is not None and not a.rate > 0:
        ap.error("--rate must be a positive number of samples per second")
    rate = a.rate
    if a.kind is not None:
        kind = int(a.kind) if a.kind.isdigit() else a.kind
        try:
            x = signals.recording(kind, seed=a.seed)
        except ValueError as e:
            ap.error(str(e))
        title = "synthetic %s recording, seed %d" % (a.kind, a.seed)
        rate = rate or float(signals.LENGTH)
    else:
        try:
            x = read_recording(a.signal)
        except (OSError, ValueError) as e:
            ap.error(str(e))
        title = os.path.basename(a.signal)
    arrays = load_arrays(a.model) if a.model else None
    fit = ood.read(a.model) if a.model and os.path.exists(os.path.join(a.model, ood.FILE_NAME)) else None
    fig = figure(x, arrays, title, rate=rate, oodfit=fit)
    fig.savefig(a.out, dpi=110)
    print("wrote %s" % a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
