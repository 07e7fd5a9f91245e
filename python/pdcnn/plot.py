"""A figure of one recording as an engineer wants to look at it: the signal
trace with the discharges marked, the amplitude-time image the network
sees, and the four class probabilities.

    /usr/bin/python3 -m pdcnn.plot (SIGNAL.txt | --kind KIND [--seed N]) [--model DIR] --out FIG.png

SIGNAL.txt is a recording file as the program reads it; --kind makes a
synthetic one (pdcnn.signals). The probabilities are the softmax of the
class scores the program computes (the package's numpy forward pass gives
the same bits); without --model the third panel is left out.
"""

import argparse
import sys

import numpy as np

from . import reference, signals
from .files import read_values
from .imaging import as_recording, image
from .network import CLASS_COUNT, load_arrays, network_scores


def probabilities(scores):
    """Softmax of the four float32 scores (in double, for display)."""
    s = np.asarray(scores, np.float64)
    e = np.exp(s - s.max())
    return e / e.sum()


def figure(signal, arrays=None, title=None, class_names=signals.CLASSES):
    """A matplotlib Figure of the recording (see the module text)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import LogNorm

    x = as_recording(signal)
    gate = image(x)
    panels = 3 if arrays is not None else 2
    fig, ax = plt.subplots(1, panels, figsize=(5.2 * panels, 4.2), gridspec_kw={"width_ratios": [1.6, 1, 0.8][:panels]})
    t = np.arange(len(x)) / len(x)

    # Trace: min/max envelope per block (every sample would be a solid band).
    blocks = x.reshape(2000, -1)
    tb = t[::blocks.shape[1]]
    ax[0].fill_between(tb, np.nanmin(blocks, 1), np.nanmax(blocks, 1), color="0.3", lw=0, step="post")
    with np.errstate(all="ignore"):
        hits = np.flatnonzero(reference.over_threshold(x, gate[:3]))  # the samples over the gate
    if len(hits):
        ax[0].plot(t[hits], x[hits], "r.", ms=3, label="discharge (%d samples over the gate)" % len(hits))
        ax[0].legend(loc="upper right", fontsize=8)
    ax[0].set_xlabel("time (fraction of the recording)")
    ax[0].set_ylabel("sample")
    ax[0].set_title("signal" + ("" if gate.discharge else ": no discharge"))

    img = np.where(gate.image > 0, gate.image, np.nan)
    shown = ax[1].imshow(img, origin="lower", aspect="auto", cmap="viridis", interpolation="nearest",
                         norm=LogNorm(vmin=1, vmax=max(2.0, float(np.nanmax(img)) if np.isfinite(img).any() else 2.0)))
    fig.colorbar(shown, ax=ax[1], label="samples")
    ax[1].set_xlabel("time bin")
    ax[1].set_ylabel("amplitude bin (|sample| / (max / 100))")
    ax[1].set_title("amplitude-time image")

    if arrays is not None:
        names = list(class_names)[:CLASS_COUNT]
        if gate.discharge:
            p = probabilities(network_scores(arrays, gate.image))
            bars = ax[2].bar(range(CLASS_COUNT), 100 * p, color="C0")
            bars[int(np.argmax(p))].set_color("C3")
            ax[2].set_title("class probabilities")
        else:
            ax[2].text(0.5, 0.5, "no discharge:\nnot classified", ha="center", va="center",
                       transform=ax[2].transAxes)
            ax[2].set_title("class probabilities")
        ax[2].set_xticks(range(CLASS_COUNT))
        ax[2].set_xticklabels(["%d %s" % (i, n) for i, n in enumerate(names)], rotation=30, ha="right")
        ax[2].set_ylim(0, 100)
        ax[2].set_ylabel("%")
    if title:
        fig.suptitle(title)
    fig.tight_layout()
    return fig


def main(argv):
    ap = argparse.ArgumentParser(prog="python3 -m pdcnn.plot", description=__doc__.split("\n")[0])
    ap.add_argument("signal", nargs="?", help="recording file, one sample per line")
    ap.add_argument("--kind", help="make a synthetic recording: " + ", ".join(signals.CLASSES + signals.QUIET))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--model", help="folder of the ten parameter files")
    ap.add_argument("--out", required=True, help="PNG file to write")
    a = ap.parse_args(argv)
    if (a.signal is None) == (a.kind is None):
        ap.error("give a signal file or --kind")
    if a.kind is not None:
        kind = int(a.kind) if a.kind.isdigit() else a.kind
        x = signals.recording(kind, seed=a.seed)
        title = "synthetic recording: %s, seed %d" % (a.kind, a.seed)
    else:
        x = read_values(a.signal)
        title = a.signal
    arrays = load_arrays(a.model) if a.model else None
    fig = figure(x, arrays, title)
    fig.savefig(a.out, dpi=110)
    print("wrote %s" % a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
