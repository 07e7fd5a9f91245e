"""Synthetic discharge recordings, for training and demonstrations.

These recordings are SYNTHETIC: made up from a simple model of a measuring
chain, not measured. They imitate how the pulse statistics of four common
discharge types differ, so that a network can learn to tell them apart from
the program's image; a network trained on them is a demonstration, not a
diagnosis of real equipment.

The model: 1,300,000 samples of an ADC (integer codes) over one second,
started at a positive zero crossing of a 50 Hz supply, so every image
column (13,000 samples) is one half-cycle, even columns positive. Each
recording has Gaussian background noise, a weak pick-up of the supply, and
discharge pulses, each a damped oscillation a few samples long:

    0 internal  void in the insulation: a few hundred pulses in both
                half-cycles, amplitudes spread widely
    1 corona    sharp point: many pulses of nearly one amplitude, only in
                the negative half-cycles, near the voltage peak
    2 surface   tracking along a surface: bursts a few half-cycles long,
                many small and few large pulses
    3 floating  floating part: a few large pulses of equal amplitude at a
                regular interval

and two kinds without a discharge the program would classify:

    noise       background noise and supply pick-up only
    weak        pulses too small to pass the program's 20-sigma gate

Conditions a recording can be made under (keywords of `recording`, all
off by default, so a seed gives the same recording as before they existed):
noise (the background noise's level times this), offset (a DC offset in
units of the recording's noise sigma), glitches (that many single-sample
impulses of 0.2-1 times the pulse peak at random places), scale (every
sample times this, after the ADC rounding) and shift (samples the recording
is rotated by, i.e. another phase of the supply), and what a substation
does to a recording:

    clip        the ADC saturates at this fraction of the pulse peak
                (0.33: pulses cut at a third of their height; 0: off)
    hum         mains hum of this amplitude in noise sigmas, at hum_freq
                (50 or 60 Hz at 1,300,000 samples per second) with its 3rd
                and 5th harmonics at `harmonics` and harmonics/2 of it,
                over hum_cycles cycles from a random start (0: the whole
                recording), random phase
    drift       a slow baseline wander of +-drift noise sigmas: a ramp or
                a quarter to one cycle of a slow wave over the recording
    rate        each class's pulse count times this (0.1-10); pulses added
                beyond the usual count repeat the class's own pulses with
                their phase jittered by up to 3 % of a half-cycle
    mix         a class name or number whose pulses (with a peak of their
                own) are added to the recording's: two defects at once

The draws these need come after all of the recording's own draws, so a
condition changes only what it names. pdcnn.train draws them at random
(all but mix, whose label is ambiguous) to train a network that holds up
under them; pdcnn.evaluate measures each.

    python3 -m pdcnn.signals KIND OUT.txt [--seed N]   writes one recording
"""

import sys
from typing import List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from ..core.files import write_values
from ..reference.imaging import SIGNAL_LENGTH

CLASSES = ("internal", "corona", "surface", "floating")
QUIET = ("noise", "weak")
LENGTH = SIGNAL_LENGTH      # samples of a recording, as the program reads
HALF_CYCLE = LENGTH // 100  # samples per half-cycle of the supply = one image column
PULSE_LENGTH = 24           # samples of one pulse's ringing kept
ADC_LIMIT = 32767

_supply: Optional[npt.NDArray[np.float32]] = None  # [LENGTH] float32 sine of the supply, made on first use


def supply_wave() -> npt.NDArray[np.float32]:
    global _supply
    if _supply is None:
        cycle = np.sin(np.arange(2 * HALF_CYCLE) * (np.pi / HALF_CYCLE)).astype(np.float32)
        _supply = np.tile(cycle, LENGTH // len(cycle))
    return _supply


def class_index(kind: Union[str, int, np.integer]) -> int:
    """0-3 for a class name or number; -1 for a kind without discharge."""
    if isinstance(kind, (int, np.integer)) and 0 <= kind < len(CLASSES):
        return int(kind)
    if kind in CLASSES:
        return CLASSES.index(kind)
    if kind in QUIET:
        return -1
    raise ValueError("unknown recording kind %r: one of %s or 0-3" % (kind, ", ".join(CLASSES + QUIET)))


def _pulse_times(cls: int, rng: np.random.Generator) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """Sample indices and relative amplitudes (0..1] of the pulses of a class."""
    half = np.arange(100)
    if cls == 0:  # internal: both half-cycles, on the rising slope, wide spread
        n = rng.integers(150, 400)
        cycle = rng.choice(half, n)
        where = rng.uniform(0.05, 0.45, n)
        amp = rng.uniform(0.1, 1.0, n)
    elif cls == 1:  # corona: negative half-cycles near the peak, one amplitude
        n = rng.integers(250, 500)
        cycle = rng.choice(half[1::2], n)
        where = rng.normal(0.5, 0.08, n).clip(0.05, 0.95)
        amp = rng.normal(1.0, 0.06, n).clip(0.6, 1.2)
    elif cls == 2:  # surface: bursts of a few half-cycles, exponential amplitudes
        n = rng.integers(150, 400)
        bursts = rng.choice(98, rng.integers(2, 5), replace=False)
        width = rng.integers(1, 4, len(bursts))
        pick = rng.integers(0, len(bursts), n)
        cycle = bursts[pick] + rng.integers(0, 1 << 16, n) % width[pick]
        where = rng.uniform(0.0, 1.0, n)
        amp = rng.exponential(0.2, n).clip(0.03, 1.0)
    else:  # floating: few equal pulses, one every `step` half-cycles
        step = rng.integers(1, 4)
        cycle = np.arange(rng.integers(0, step), 100, step)
        n = len(cycle)
        where = np.full(n, rng.uniform(0.2, 0.8)) + rng.normal(0, 0.01, n)
        amp = rng.normal(1.0, 0.02, n)
    pos = ((cycle + where.clip(0, 0.999)) * HALF_CYCLE).astype(np.int64)
    amp = amp / amp.max()
    sign = np.where(cycle % 2 == 0, 1.0, -1.0) * np.where(rng.random(n) < 0.1, -1.0, 1.0)
    return pos, amp * sign


def _more_pulses(pos: npt.NDArray[np.int64], amp: npt.NDArray[np.float64], rate: float,
                 rng: np.random.Generator) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """The pulses (sample indices, signed relative amplitudes) at `rate`
    times their count: a random subset below 1, the pulses and jittered
    repeats of random ones above."""
    n = len(pos)
    k = max(1, int(round(n * rate)))
    if k <= n:
        keep = np.sort(rng.choice(n, k, replace=False))
        return pos[keep], amp[keep]
    extra = rng.integers(0, n, k - n)
    jitter = (rng.uniform(-0.03, 0.03, k - n) * HALF_CYCLE).astype(np.int64)
    return (np.concatenate([pos, np.clip(pos[extra] + jitter, 0, LENGTH - 1)]),
            np.concatenate([amp, amp[extra]]))


def hum_wave(amplitude: float, freq: float, cycles: float, harmonics: float,
             rng: np.random.Generator) -> npt.NDArray[np.float32]:
    """float32 [LENGTH] mains hum (see the module text): `amplitude` counts
    at `freq` Hz (LENGTH samples per second), harmonics 3 and 5 at
    `harmonics` and harmonics / 2 of it, over `cycles` cycles from a random
    start (0: all of it)."""
    period = LENGTH / freq  # samples per cycle
    phase = rng.uniform(0.0, 2 * np.pi)
    span = LENGTH if cycles <= 0 else min(LENGTH, int(round(cycles * period)))
    start = int(rng.integers(0, LENGTH - span + 1))
    w = 2 * np.pi / period * np.arange(span) + phase
    wave = np.sin(w) + harmonics * (np.sin(3 * w) + 0.5 * np.sin(5 * w))
    out = np.zeros(LENGTH, np.float32)
    out[start:start + span] = (amplitude * wave).astype(np.float32)
    return out


def drift_wave(amplitude: float, rng: np.random.Generator) -> npt.NDArray[np.float32]:
    """float32 [LENGTH] slow baseline wander of +-amplitude counts: a ramp
    (either way) or a quarter to one cycle of a sine over the recording."""
    t = np.linspace(-1.0, 1.0, LENGTH)
    if rng.random() < 0.5:
        wave = t * rng.choice([-1.0, 1.0])
    else:
        wave = np.sin(np.pi * rng.uniform(0.25, 1.0) * t + rng.uniform(0.0, 2 * np.pi))
    return (amplitude * wave).astype(np.float32)


def recording(kind: Union[str, int, np.integer], seed: Optional[int] = None, rng: Optional[np.random.Generator] = None,
              noise: float = 1.0, offset: float = 0.0, glitches: int = 0, scale: float = 1.0,
              shift: int = 0, clip: float = 0.0, hum: float = 0.0, hum_freq: float = 50.0,
              hum_cycles: float = 0.0, harmonics: float = 0.0, drift: float = 0.0, rate: float = 1.0,
              mix: Union[str, int, np.integer, None] = None) -> npt.NDArray[np.float32]:
    """One synthetic recording (see the module text): float32 [1,300,000]
    integer ADC codes (times `scale`). kind is a class name or number (0-3),
    "noise" or "weak"; the same seed and conditions always give the same
    recording. The conditions (noise, offset, glitches, scale, shift, clip,
    hum, hum_freq, hum_cycles, harmonics, drift, rate, mix) are in the
    module text; their defaults leave the recording as it is."""
    cls = class_index(kind)
    rng = rng if rng is not None else np.random.default_rng(seed)
    sigma = rng.uniform(4.0, 10.0)
    x = rng.standard_normal(LENGTH, dtype=np.float32)
    x *= np.float32(sigma * noise)
    x += np.float32(rng.uniform(0.0, 3.0) * sigma) * supply_wave()
    t = np.arange(PULSE_LENGTH)
    pulses = []  # (sample indices, signed relative amplitudes, peak, ringing shape)
    if kind != "noise":
        if cls >= 0:
            pos, amp = _pulse_times(cls, rng)
            peak = rng.uniform(60.0, 2000.0) * sigma
        else:  # weak: internal-like pulses far below the gate
            pos, amp = _pulse_times(0, rng)
            peak = rng.uniform(2.0, 5.0) * sigma
        decay = rng.uniform(2.0, 4.0)
        shape = np.exp(-t / decay) * np.cos(2 * np.pi * t / rng.uniform(6.0, 12.0))
        pulses.append((pos, amp, peak, shape))
    else:
        peak = rng.uniform(60.0, 2000.0) * sigma if glitches else 0.0
    # The conditions' draws come last: the recording's own draws stay as without them.
    if glitches:
        where = rng.integers(0, LENGTH, glitches)
        glitch = (peak * rng.uniform(0.2, 1.0, glitches) * rng.choice([-1.0, 1.0], glitches)).astype(np.float32)
    if rate != 1.0 and pulses:
        pos, amp, _, _ = pulses[0]
        pulses[0] = _more_pulses(pos, amp, rate, rng) + pulses[0][2:]
    if mix is not None:
        pos, amp = _pulse_times(class_index(mix), rng)
        other = np.exp(-t / rng.uniform(2.0, 4.0)) * np.cos(2 * np.pi * t / rng.uniform(6.0, 12.0))
        pulses.append((pos, amp, rng.uniform(60.0, 2000.0) * sigma, other))
    humming = hum_wave(hum * sigma, hum_freq, hum_cycles, harmonics, rng) if hum else None
    drifting = drift_wave(drift * sigma, rng) if drift else None
    for pos, amp, height, ring in pulses:
        idx = (pos[:, None] + t[None, :]).ravel()
        keep = idx < LENGTH
        np.add.at(x, idx[keep], (height * amp[:, None] * ring[None, :]).ravel()[keep].astype(np.float32))
    if glitches:
        x[where] += glitch
    if humming is not None:
        x += humming
    if drifting is not None:
        x += drifting
    if offset:
        x += np.float32(offset * sigma)
    np.rint(x, out=x)
    limit = ADC_LIMIT if not clip or not peak else min(ADC_LIMIT, max(1.0, float(np.rint(clip * peak))))
    np.clip(x, -limit - 1 if limit == ADC_LIMIT else -limit, limit, out=x)
    if shift:
        x = np.roll(x, shift)
    if scale != 1.0:
        x *= np.float32(scale)
    return x


PROBE_SEED = 20261214
_probe: List[npt.NDArray[np.float32]] = []


def probe_recordings() -> List[npt.NDArray[np.float32]]:
    """One synthetic recording per class (seed PROBE_SEED), float32
    [LENGTH] each, made once per process: the probe a model is checked on
    when it is exported or loaded."""
    if not _probe:
        _probe.extend(recording(c, seed=PROBE_SEED) for c in range(len(CLASSES)))
    return _probe


def main(argv: Optional[Sequence[str]] = None) -> int:
    from .. import cli
    ap = cli.ArgumentParser("pdcnn-signals", "Writes one synthetic recording (one sample per line).")
    ap.add_argument("kind", help=", ".join(CLASSES + QUIET) + " or 0-3")
    ap.add_argument("out", help="output file, e.g. dataset/_data/split_3.txt")
    ap.add_argument("--seed", type=int, default=1, help="the recording's seed")
    a = ap.parse_args(argv)
    kind = int(a.kind) if a.kind.isdigit() else a.kind
    try:
        class_index(kind)
    except ValueError as e:
        ap.error(str(e))
    write_values(a.out, recording(kind, seed=a.seed))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
