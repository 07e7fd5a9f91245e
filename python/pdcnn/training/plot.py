"""A figure of one recording as an engineer wants to look at it: the signal
trace in ADC counts with the gate's threshold and the pulses over it
marked, the amplitude-time image the network sees, the four class
probabilities with their numbers and, given the mains frequency and the
recording's span, the phase-resolved pattern (each pulse's phase on the
supply cycle against its amplitude); the title says the predicted class
and its confidence, the statistics stand above the trace.

    /usr/bin/python3 -m pdcnn.plot (SIGNAL | --kind KIND [--seed N]) [--model DIR] --out FIG.png
                                   [--rate HZ | --span 1s] [--mains 50] [--scale S --unit U]

SIGNAL is a recording file in any format pdcnn.read_recording reads
(text, .npy, HDF5, MATLAB, CSV, raw with --dtype; "file.h5:/ds" names a
dataset); --kind makes a synthetic one (pdcnn.signals, 1,300,000 samples
over one second). With --rate (samples per second) or --span (the
recording's duration, e.g. 1s or 20ms) the time axes are in
milliseconds, without them in samples; --kind implies a span of 1 s. The
amplitude is in ADC counts (the file's values), or in --unit after
multiplying by --scale (e.g. --scale 0.05 --unit mV). A pulse is a run of
samples over the gate, runs closer than 24 samples (one pulse's ringing)
counted as one; each pulse's largest sample is marked. The probabilities
are the softmax of the class scores the program computes (the package's
numpy forward pass gives the same bits), the label is the program's;
without --model that panel is left out. When the model folder holds
ood.txt, the title also gives the OOD score (pdcnn.ood) and says when
the recording is flagged.
"""

import os
import sys
from typing import TYPE_CHECKING, Any, Dict, Optional, Sequence

import numpy as np
import numpy.typing as npt

from ..reference import forward
from . import ood, signals
from .. import cli
from ..reference.imaging import Gate, as_recording, gate_of
from ..reference.network import CLASS_COUNT, load_arrays

if TYPE_CHECKING:
    from matplotlib.figure import Figure

GATE_SIGMAS = 20  # the gate: a magnitude more than 20 deviations above the mean magnitude


def probabilities(scores: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Softmax of the four float32 scores (in double, for display)."""
    s = np.asarray(scores, np.float64)
    e = np.exp(s - s.max())
    return e / e.sum()


PULSE_GAP = signals.PULSE_LENGTH  # samples over the gate closer than this are one pulse


def pulses(over: npt.NDArray[np.integer], x: npt.NDArray[np.floating]) -> npt.NDArray[np.int64]:
    """Sample index of each pulse's largest |x|, of the sorted indices int
    [k] of the samples over the gate: runs closer than PULSE_GAP are one
    pulse."""
    if len(over) == 0:
        return np.zeros(0, np.int64)
    starts = np.concatenate([[0], np.flatnonzero(np.diff(over) >= PULSE_GAP) + 1])
    mag = np.abs(np.asarray(x, np.float64)[over])
    return np.array([over[a + int(np.nanargmax(mag[a:b])) if np.isfinite(mag[a:b]).any() else a]
                     for a, b in zip(starts, np.append(starts[1:], len(over)))], np.int64)


def parse_span(text: str) -> float:
    """Seconds of a duration such as 1s, 20ms, 500us or 0.5 (seconds);
    ValueError in plain words otherwise."""
    t = text.strip().lower()
    for suffix, factor in (("ms", 1e-3), ("us", 1e-6), ("s", 1.0), ("", 1.0)):
        if t.endswith(suffix):
            try:
                v = float(t[:len(t) - len(suffix)] if suffix else t) * factor
            except ValueError:
                break
            if v > 0 and np.isfinite(v):
                return v
            break
    raise ValueError("%r is not a duration: a positive number with s, ms or us, e.g. 1s" % text)


def figure(signal: npt.ArrayLike, arrays: Optional[Dict[str, npt.NDArray[np.float32]]] = None,
           title: Optional[str] = None, class_names: Sequence[str] = signals.CLASSES, rate: Optional[float] = None,
           oodfit: Optional[ood.OodFit] = None, mains: Optional[float] = None, amplitude_scale: float = 1.0,
           amplitude_unit: str = "ADC counts") -> "Figure":
    """A matplotlib Figure of the recording (see the module text). arrays:
    the ten parameter arrays or None; rate: samples per second or None;
    oodfit: a pdcnn.ood.OodFit or None; mains: the supply's frequency in Hz
    (with rate: adds the phase-resolved panel); amplitude_scale and
    amplitude_unit: the unit of one count."""
    # A Figure of its own, not pyplot's: the caller's backend and pyplot's
    # list of open figures stay as they are.
    from matplotlib.figure import Figure

    x = as_recording(signal)
    gate = gate_of(x)
    phase_panel = bool(mains and rate)
    panels = 2 + (arrays is not None) + phase_panel
    fig = Figure(figsize=(5.4 * panels, 4.8))
    ax = fig.subplots(1, panels, gridspec_kw={"width_ratios": ([1.6, 1] + [0.9] * (arrays is not None)
                                                               + [1.1] * phase_panel)})
    scale, unit = (1000.0 / rate, "ms") if rate else (1.0, "samples")
    k = float(amplitude_scale)  # one count in the amplitude unit
    peaks = trace_panel(ax[0], x, gate, scale, unit, k, amplitude_unit)
    image_panel(fig, ax[1], gate, len(x) * scale, unit, k, amplitude_unit)
    headline = None
    if arrays is not None:
        headline = probability_panel(ax[2], arrays, gate, class_names, oodfit)
    if phase_panel:
        assert mains and rate
        phase_resolved(ax[-1], x, peaks, rate, mains, k, amplitude_unit)
    fig.suptitle(" | ".join(s for s in (headline, title) if s), fontsize=11)
    fig.tight_layout()
    return fig


def trace_panel(ax: Any, x: npt.NDArray[np.floating], gate: Gate, scale: float, unit: str, k: float,
                amplitude_unit: str) -> npt.NDArray[np.int64]:
    """The signal trace on ax: x float [n] times k against time (scale
    units per sample), the gate's threshold and each pulse's peak marked,
    the |x| statistics in the title; returns the pulses' sample indices."""
    t = np.arange(len(x)) * scale
    y = x * np.float64(k) if k != 1.0 else x
    # Min/max envelope per block (every sample would be a solid band).
    blocks = y.reshape(2000, -1)
    tb = t[::blocks.shape[1]]
    with np.errstate(all="ignore"):
        ax.fill_between(tb, np.nanmin(blocks, 1), np.nanmax(blocks, 1), color="0.3", lw=0, step="post")
        hits = np.flatnonzero(forward.over_threshold(x, gate[:3]))  # the samples over the gate
        level = float(gate.mean) + GATE_SIGMAS * float(gate.std)
    peaks = pulses(hits, x)
    if np.isfinite(level):
        for sign in (1, -1):
            ax.axhline(sign * level * k, color="C1", lw=0.8, ls="--",
                       label="gate: |x| > mean + 20 std = %.4g" % (level * k) if sign > 0 else None)
    if len(peaks):
        ax.plot(t[peaks], y[peaks], "r.", ms=3,
                label="%d pulse%s over the gate (%d samples)" % (len(peaks), "" if len(peaks) == 1 else "s",
                                                               len(hits)))
    if ax.get_legend_handles_labels()[0]:
        ax.legend(loc="upper left", bbox_to_anchor=(0.0, -0.16), fontsize=7.5, ncol=2, frameon=False)
    ax.set_xlabel("time (%s)" % unit)
    ax.set_ylabel("amplitude (%s)" % amplitude_unit)
    ax.set_title("signal" + ("" if gate.discharge else ": no discharge (nothing over the gate)")
                 + "\n|x|: max %.4g, mean %.4g, std %.4g %s" % (gate.max * k, gate.mean * k, gate.std * k,
                                                               amplitude_unit), fontsize=9)
    return peaks


def image_panel(fig: "Figure", ax: Any, gate: Gate, duration: float, unit: str, k: float,
                amplitude_unit: str) -> None:
    """The amplitude-time image the network sees on ax, empty cells blank,
    counts on a log colour scale; duration: the time axis's length in unit."""
    from matplotlib.colors import LogNorm

    img = np.where(gate.image > 0, gate.image, np.nan)
    top = float(gate.max) * k if np.isfinite(gate.max) and gate.max > 0 else 100.0
    extent = (0, duration, 0, top)
    shown = ax.imshow(img, origin="lower", aspect="auto", cmap="viridis", interpolation="nearest", extent=extent,
                      norm=LogNorm(vmin=1, vmax=max(2.0, float(np.nanmax(img)) if np.isfinite(img).any() else 2.0)))
    fig.colorbar(shown, ax=ax, label="samples per cell")
    ax.set_xlabel("time (%s), 100 bins" % unit)
    ax.set_ylabel("|amplitude| (%s), 100 bins of max/100" % amplitude_unit)
    ax.set_title("amplitude-time image (the network's input)", fontsize=10)


def probability_panel(ax: Any, arrays: Dict[str, npt.NDArray[np.float32]], gate: Gate, class_names: Sequence[str],
                      oodfit: Optional[ood.OodFit]) -> str:
    """The four class probabilities as bars on ax, the printed label's in
    red; returns the title's headline: the label with its confidence and,
    given oodfit, the OOD score (or that nothing was classified)."""
    names = list(class_names)[:CLASS_COUNT]
    labels = ["%d %s" % (i, n) for i, n in enumerate(names)]
    if gate.discharge:
        scores, _ = ood.network_outputs(arrays, gate.image)
        s32 = [np.float32(v) for v in scores]
        with np.errstate(all="ignore"):
            label = forward.calculate_label(s32)
            confidence = float(forward.calculate_probabilities(s32))
        p = probabilities(scores)
        bars = ax.barh(range(CLASS_COUNT), 100 * p, color="C0")
        bars[label].set_color("C3")
        for i, v in enumerate(p):
            ax.text(min(100 * v, 70) + 2, i, "%.2f %%" % (100 * v), va="center", fontsize=9)
        headline = "%s, %.2f %%" % (labels[label], confidence)
        if oodfit is not None:
            score, flagged = ood.ood_score(scores, oodfit)
            headline += " - OOD score %.2f%s" % (score, ": FLAGGED (unlike the training data or torn)"
                                                 if flagged else "")
    else:
        ax.text(0.5, 0.5, "no discharge:\nnot classified", ha="center", va="center", transform=ax.transAxes)
        headline = "no discharge (not classified)"
    ax.set_yticks(range(CLASS_COUNT))
    ax.set_yticklabels(labels)
    ax.invert_yaxis()
    ax.set_xlim(0, 100)
    ax.set_xlabel("probability (%)")
    ax.set_title("class probabilities", fontsize=10)
    return headline


def phase_resolved(ax: Any, x: npt.NDArray[np.floating], peaks: npt.NDArray[np.int64], rate: float, mains: float,
                   k: float, unit: str) -> None:
    """The phase-resolved panel on ax: each pulse's phase on the supply
    cycle (0-360 degrees, the recording's first sample at 0) against its
    signed amplitude, with the supply's sine for orientation."""
    phase = (peaks / rate * mains % 1.0) * 360.0
    amp = np.asarray(x, np.float64)[peaks] * k
    ax.scatter(phase, amp, s=4, c="C3", alpha=0.6, lw=0)
    top = float(np.nanmax(np.abs(amp))) if len(amp) and np.isfinite(amp).any() else 1.0
    grid = np.linspace(0, 360, 361)
    ax.plot(grid, 0.9 * top * np.sin(np.radians(grid)), color="0.6", lw=0.8, label="supply (shape only)")
    ax.axhline(0, color="0.8", lw=0.5)
    ax.set_xlim(0, 360)
    ax.set_xticks(range(0, 361, 90))
    ax.set_xlabel("phase of the %g Hz supply (degrees)" % mains)
    ax.set_ylabel("pulse amplitude (%s)" % unit)
    ax.set_title("phase-resolved: %d pulses over %d cycles" % (len(peaks), round(len(x) / rate * mains)), fontsize=9)
    ax.legend(loc="upper right", fontsize=7, frameon=False)


def main(argv: Optional[Sequence[str]] = None) -> int:
    ap = cli.ArgumentParser("pdcnn-plot", "A figure of one recording, as an engineer wants to look at it.",
                            epilog=__doc__.split("\n\n")[0] + "\n\n" + __doc__[__doc__.index("SIGNAL is"):])
    ap.add_argument("signal", nargs="?", help="recording file (any format pdcnn.read_recording reads).")
    ap.add_argument("--kind", help="make a synthetic recording: " + ", ".join(signals.CLASSES + signals.QUIET) + ".")
    ap.add_argument("--seed", type=int, default=1, help="seed of the synthetic recording.")
    ap.add_argument("--model", help="folder of the ten parameter files (and ood.txt).")
    ap.add_argument("--rate", type=float, help="samples per second: time in ms.")
    ap.add_argument("--span", help="the recording's duration (1s, 20ms): the rate from the samples it holds.")
    ap.add_argument("--mains", type=float, help="supply frequency in Hz (50, 60): adds the phase-resolved panel "
                                                "(needs --rate, --span or --kind).")
    ap.add_argument("--scale", type=float, default=1.0, help="one ADC count in --unit.")
    ap.add_argument("--unit", default="ADC counts", help="the amplitude's unit after --scale.")
    ap.add_argument("--format", help="the recording's format, when its extension does not say (txt, npy, hdf5, "
                                     "mat, csv, raw).")
    ap.add_argument("--channel", help="CSV: the column's name or the channel's number.")
    ap.add_argument("--dtype", help="raw files: the samples' numpy dtype, e.g. <i2.")
    ap.add_argument("--out", required=True, help="PNG file to write.")
    a = ap.parse_args(argv)
    if (a.signal is None) == (a.kind is None):
        ap.error("give a signal file or --kind")
    if a.rate is not None and not a.rate > 0:
        ap.error("--rate must be a positive number of samples per second")
    if a.rate is not None and a.span is not None:
        ap.error("give --rate or --span, not both")
    if a.mains is not None and not a.mains > 0:
        ap.error("--mains must be a positive frequency in Hz")
    if not (np.isfinite(a.scale) and a.scale != 0):
        ap.error("--scale must be a finite number other than 0")
    if a.model:
        from ..reference.network import model_folder_problem
        problem = model_folder_problem(a.model)
        if problem:
            ap.error(problem)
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
        from ..core.recordings import read_recording
        channel = int(a.channel) if a.channel is not None and a.channel.isdigit() else a.channel
        try:
            x = read_recording(a.signal, format=a.format, channel=channel, dtype=a.dtype)
        except (OSError, ValueError, TypeError) as e:
            ap.error(str(e))
        title = os.path.basename(a.signal)
    if a.span is not None:
        try:
            rate = min(len(x), signals.LENGTH) / parse_span(a.span)
        except ValueError as e:
            ap.error(str(e))
    if a.mains and not rate:
        ap.error("--mains needs the time base: give --span (the recording's duration) or --rate")
    try:
        arrays = load_arrays(a.model) if a.model else None
        fit = ood.read_if_present(a.model) if a.model else None
    except (OSError, ValueError) as e:
        ap.error("%s: %s" % (a.model, e))
    fig = figure(x, arrays, title, rate=rate, oodfit=fit, mains=a.mains, amplitude_scale=a.scale,
                 amplitude_unit=a.unit)
    try:
        fig.savefig(a.out, dpi=110)
    except OSError as e:
        ap.error("cannot write %s: %s" % (a.out, e))
    print("wrote %s" % a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
