"""Trains PDCNN on synthetic recordings (pdcnn.signals) and exports it.

    /usr/bin/python3 -m pdcnn.train --model DIR [--per-class N] [--epochs E] [--seed S] [--held-out N] [--no-augment]

The recordings are turned into images once, with pdcnn.gate_of (the program's
own image); the network then only sees images. Besides the ten parameter
files, DIR gets ood.txt, the out-of-distribution score's per-class limits
(pdcnn.ood: chosen on --held-out clean recordings of their own seed
stream), which the program ignores.

Augmentation (on by default; --no-augment turns it off). The image counts
|x| with the recording's baseline in it, so a network that never saw a DC
offset or another noise level misreads them; each training recording is
therefore made under conditions drawn at random, each independently:

    DC offset       probability 0.35, -40..40 times the noise sigma
    noise level     probability 0.40, x0.5..x8 (log-uniform)
    glitches        probability 0.15, 1-3 single-sample impulses of 0.2-1
                    times the pulse peak
    amplitude       probability 0.30, x0.01..x100 (log-uniform)
    time shift      probability 0.50, rotated by 0..1,299,999 samples
    ADC clipping    probability 0.25, saturation at 0.15..1 times the pulse
                    peak (log-uniform)
    mains hum       probability 0.30, 1..40 sigma (log-uniform), 50 or 60 Hz,
                    over 1-5 cycles or the whole recording (half each),
                    3rd/5th harmonics 0..0.5 in half of them
    baseline drift  probability 0.25, +-1..30 sigma (log-uniform)
    pulse rate      probability 0.40, x0.1..x10 of the class's usual count
                    (log-uniform)

Reproducibility. The same command gives the same files, whatever --threads
is: the network is trained on one intra-op thread (--threads only makes the
images in parallel, which does not change them), because PyTorch splits its
convolution and reduction sums across threads, so its result depends on the
thread count. PyTorch's CPU kernels also depend on the processor: oneDNN
(the convolutions) and ATen's vectorised kernels pick code per instruction
set. pdcnn.training.torch_setup caps both at AVX2 before torch is loaded
(ONEDNN_MAX_CPU_ISA and ATEN_CPU_CAPABILITY, unless already set), so any
x86-64 processor with AVX2 and FMA runs the same code. The dense layers go through the BLAS that
libblas.so.3 points to (Debian's reference libblas3 unless OpenBLAS or
another is installed as the alternative), which decides their summation
order: the committed model was made with libblas3 3.11.0 and python3-torch
1.13.1 (Debian 12). The log's first line says what this run used.

The image holds raw sample counts: the noise rows count up to 13,000 per
cell while discharge cells count a few. With the usual random start the
noise rows swamp every first-layer kernel and training stalls at chance.
So the first layer starts as detectors of sparse cells: negative weights of
magnitudes spread from 0.003 to 1 and bias 1, i.e. relu(1 - w * counts),
which is 0 across the noise rows and graded over the pulse counts; the
layers after it see values of order one.

The label rule: the program's label ignores a score below -100. Softmax and
the loss do not change when the same number is added to all four scores,
so after training the last layer's biases are shifted by one number that
centres the range of the training set's scores on 0; a score below -100 left after that
is reported loudly (and by pdcnn.export on its probe).
"""

import os
import sys
import time
from multiprocessing import Pool
from typing import Any, Callable, Dict, Optional, Sequence, Tuple, TypedDict

import numpy as np
import numpy.typing as npt

from ..core import ood_score
from ..reference.imaging import Gate, gate_of
from . import signals
from .. import cli
from .model import PDCNN, export, label_rule_violations  # noqa: F401 (label_rule_violations: part of this interface)
from .torch_setup import nn, torch

SHIPPED_BITS = 12  # significant bits of the exported parameters, see round_significand
TRAIN_STREAM = 1  # seed streams: training recordings, held-out recordings, augmentation, OOD threshold
HELD_OUT_STREAM = 2
AUGMENT_STREAM = 5
CALIBRATION_STREAM = 6
LABEL_FLOOR = -100.0  # the program's label never goes to a score below this
PROGRESS_SECONDS = 10.0  # a long phase says how far it got about this often

F32Array = npt.NDArray[np.float32]
Log = Callable[[str], None]


class Condition(TypedDict, total=False):
    """signals.recording keywords of the conditions a recording is made under."""
    offset: float
    noise: float
    glitches: int
    scale: float
    shift: int
    clip: float
    hum: float
    hum_freq: float
    hum_cycles: float
    harmonics: float
    drift: float
    rate: float


def recording_seed(seed: int, stream: int, index: int) -> np.random.SeedSequence:
    """The seed of recording `index` of a stream; streams never share one."""
    return np.random.SeedSequence([seed, stream, index])


def draw_conditions(seed: int, stream: int, index: int) -> Condition:
    """signals.recording keywords of recording `index` of a stream: conditions
    drawn as the module text says, the same for the same arguments."""
    rng = np.random.default_rng(np.random.SeedSequence([seed, AUGMENT_STREAM, stream, index]))
    u = rng.random(9)
    kw: Condition = {}
    if u[0] < 0.35:
        kw["offset"] = float(rng.uniform(-40.0, 40.0))
    if u[1] < 0.40:
        kw["noise"] = log_uniform(rng, 0.5, 8.0)
    if u[2] < 0.15:
        kw["glitches"] = int(rng.integers(1, 4))
    if u[3] < 0.30:
        kw["scale"] = log_uniform(rng, 0.01, 100.0)
    if u[4] < 0.50:
        kw["shift"] = int(rng.integers(0, signals.LENGTH))
    if u[5] < 0.25:
        kw["clip"] = log_uniform(rng, 0.15, 1.0)
    if u[6] < 0.30:
        kw["hum"] = log_uniform(rng, 1.0, 40.0)
        kw["hum_freq"] = float(rng.choice([50.0, 60.0]))
        kw["hum_cycles"] = float(rng.integers(1, 6)) if rng.random() < 0.5 else 0.0
        kw["harmonics"] = float(rng.uniform(0.0, 0.5)) if rng.random() < 0.5 else 0.0
    if u[7] < 0.25:
        kw["drift"] = log_uniform(rng, 1.0, 30.0)
    if u[8] < 0.40:
        kw["rate"] = log_uniform(rng, 0.1, 10.0)
    return kw


def log_uniform(rng: np.random.Generator, low: float, high: float) -> float:
    """A float drawn log-uniformly from [low, high]."""
    return float(np.exp(rng.uniform(np.log(low), np.log(high))))


def labelled_recording(seed: int, stream: int, index: int, make_image: bool = True, attempts: int = 100,
                       strict: bool = True, **condition: Any) -> Tuple[F32Array, Gate, int]:
    """(recording, gate, class) number `index` of a stream: class index % 4. A
    recording that the gate would pass over is replaced by the next attempt,
    up to `attempts`; then RuntimeError, or with strict=False the last
    attempt (which the gate passes over). With make_image=False the gate's
    image is not made (None). condition: keywords of signals.recording."""
    cls = index % len(signals.CLASSES)
    for attempt in range(attempts):
        rng = np.random.default_rng(recording_seed(seed, stream, index * 100 + attempt))
        x = signals.recording(cls, rng=rng, **condition)
        gate = gate_of(x, make_image=make_image)
        if gate.discharge or (not strict and attempt == attempts - 1):
            return x, gate, cls
    raise RuntimeError("no discharge in %d recordings of class %d" % (attempts, cls))


CONDITION_ATTEMPTS = 5  # a training recording whose conditions the gate never passes is made clean after these


def labelled_image(args: Tuple[int, int, int, bool]) -> Tuple[F32Array, int]:
    """(image, class) of job (seed, stream, index, augment). Conditions under
    which the gate passes over every attempt (a recording clipped below its
    own gate, say) give way to a clean recording: the program would not
    classify it, so there is nothing to learn from it."""
    seed, stream, index, augment = args
    condition = draw_conditions(seed, stream, index) if augment else {}
    try:
        _, gate, cls = labelled_recording(seed, stream, index, attempts=CONDITION_ATTEMPTS if condition else 100,
                                          **condition)
    except RuntimeError:
        _, gate, cls = labelled_recording(seed, stream, index)
    return gate.image, cls


def make_images(count: int, seed: int, stream: int, workers: int = 2, augment: bool = False,
                log: Optional[Log] = None) -> Tuple[F32Array, npt.NDArray[np.int64]]:
    """images float32 [count, 100, 100] and labels int64 [count]; with
    augment, each recording under conditions of draw_conditions. log, if
    given, hears of the progress about every PROGRESS_SECONDS."""
    jobs = [(seed, stream, i, augment) for i in range(count)]
    done = []
    last = time.time()
    pool = Pool(workers) if workers > 1 else None
    try:
        results = pool.imap(labelled_image, jobs, chunksize=8) if pool else map(labelled_image, jobs)
        for d in results:
            done.append(d)
            if log and (time.time() - last >= PROGRESS_SECONDS or len(done) == count):
                last = time.time()
                log("  %d of %d images made" % (len(done), count))
    finally:
        if pool:
            pool.close()
            pool.join()
    return np.stack([d[0] for d in done]), np.array([d[1] for d in done], np.int64)


def sparse_cell_start(model: PDCNN, generator: torch.Generator) -> None:
    """The first layer's starting point (see the module text)."""
    with torch.no_grad():
        k = model.conv1.weight.shape[0]
        mag = torch.exp(torch.empty(k, 1, 1, 1).uniform_(np.log(0.003), 0.0, generator=generator))
        model.conv1.weight.copy_(-mag * (torch.rand(model.conv1.weight.shape, generator=generator) + 0.5))
        bias = model.conv1.bias
        assert bias is not None  # the program's layers all have biases
        bias.fill_(1.0)


class one_thread:
    """Runs its block on one intra-op torch thread (see the module text)."""

    def __enter__(self) -> None:
        self.before = torch.get_num_threads()
        torch.set_num_threads(1)

    def __exit__(self, *exc: object) -> None:
        torch.set_num_threads(self.before)


def train(images: F32Array, labels: npt.NDArray[np.int64], epochs: int, seed: int, batch: int = 32, lr: float = 1e-3,
          log: Log = print) -> PDCNN:
    """A PDCNN trained on the raw-count images float32 [N, 100, 100] with
    labels int [N], as the program feeds them; the same bits for the same
    arguments, whatever torch's thread count."""
    with one_thread():
        torch.manual_seed(seed)
        order = torch.Generator().manual_seed(seed)
        model = PDCNN()
        sparse_cell_start(model, order)
        x = torch.from_numpy(images).unsqueeze(1)
        y = torch.from_numpy(labels)
        opt = torch.optim.Adam(model.parameters(), lr=lr)
        steps = epochs * ((len(x) + batch - 1) // batch)
        sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, max(steps, 1))
        model.train()
        for epoch in range(epochs):
            t = last = time.time()
            perm = torch.randperm(len(x), generator=order)
            total, right = 0.0, 0
            for i in range(0, len(x), batch):
                if time.time() - last >= PROGRESS_SECONDS:
                    last = time.time()
                    log("  epoch %d: %d of %d images, loss so far %.4f (%.0f s)"
                        % (epoch + 1, i, len(x), total / max(i, 1), last - t))
                idx = perm[i:i + batch]
                out = model(x[idx])
                loss = nn.functional.cross_entropy(out, y[idx])
                opt.zero_grad()
                loss.backward()
                nn.utils.clip_grad_norm_(model.parameters(), 1.0)
                opt.step()
                sched.step()
                total += float(loss) * len(idx)
                right += int((out.argmax(1) == y[idx]).sum())
            log("epoch %d: loss %.4f, training accuracy %.1f %% (%.0f s)"
                % (epoch + 1, total / len(x), 100.0 * right / len(x), time.time() - t))
    return model.eval()


def round_significand(model: PDCNN, bits: int = SHIPPED_BITS) -> PDCNN:
    """Rounds every parameter to `bits` significant bits (to nearest, ties
    away from zero; still float32 values). The rounded model is the one
    exported and measured: its text files compress to about 60 % of the
    full floats' size, and the change (a relative 2^-bits) does not move a
    label."""
    drop = 24 - bits
    with torch.no_grad():
        for p in model.parameters():
            u = p.detach().numpy().view(np.uint32)
            u[...] = (u + np.uint32(1 << (drop - 1))) & np.uint32(~((1 << drop) - 1) & 0xFFFFFFFF)
    return model


def forward(model: PDCNN, images: F32Array, batch: int = 256,
            log: Optional[Log] = None) -> Tuple[F32Array, F32Array]:
    """(scores float32 [N, 4], hidden values float32 [N, 128]) of images
    float32 [N, 100, 100], on one thread; log, if given, hears of the
    progress about every PROGRESS_SECONDS."""
    scores, hidden = [], []
    last = time.time()
    with torch.no_grad(), one_thread():
        for i in range(0, len(images), batch):
            if log and time.time() - last >= PROGRESS_SECONDS:
                last = time.time()
                log("  scored %d of %d images" % (i, len(images)))
            x = torch.from_numpy(images[i:i + batch]).unsqueeze(1)
            for conv in (model.conv1, model.conv2, model.conv3):
                x = nn.functional.max_pool2d(torch.relu(conv(x)), 2)
            h = torch.relu(model.fc1(x.flatten(1)))
            hidden.append(h.numpy())
            scores.append(model.fc2(h).numpy())
    return np.concatenate(scores), np.concatenate(hidden)


def held_out_scores(model: PDCNN, count: int = ood_score.DEFAULT_COUNT, seed: int = 1, workers: int = 2,
                    log: Optional[Callable[[str], None]] = None) -> Tuple[F32Array, F32Array]:
    """(class scores float32 [count, 4], images float32 [count, 100, 100]) of
    `count` held-out clean recordings (the calibration stream) by `model`:
    what the OOD limits are fitted on."""
    if log:
        log("making %d held-out clean images for the OOD limits" % count)
    images, _ = make_images(count, seed, CALIBRATION_STREAM, workers, False, log)
    return forward(model, images)[0], images


def centre_scores(model: PDCNN, scores: npt.ArrayLike) -> float:
    """Adds one number to the four last-layer biases so that the range of the
    scores float [N, 4] (of the training set) centres on 0 (softmax, loss
    and argmax unchanged); returns the number added."""
    s = np.asarray(scores, np.float64)
    shift = -0.5 * (s.min() + s.max())
    bias = model.fc2.bias
    assert bias is not None  # the program's layers all have biases
    with torch.no_grad():
        bias.add_(float(shift))  # in place, as +=
    return shift


def accuracy(model: PDCNN, images: F32Array, labels: npt.ArrayLike) -> float:
    """Fraction of images float32 [N, 100, 100] whose argmax is the label."""
    return float((forward(model, images)[0].argmax(1) == labels).mean())


def what_it_depends_on() -> str:
    """A line naming what the trained bits depend on (see the module text)."""
    blas = "?"
    try:
        with open("/proc/self/maps") as f:
            libs = {line.split()[-1] for line in f if "blas" in line.lower() and "/" in line}
        blas = ", ".join(sorted(os.path.realpath(p) for p in libs)) or "none loaded"
    except OSError:
        pass
    return ("torch %s, oneDNN ISA cap %s, ATen kernels %s, BLAS %s, 1 training thread"
            % (torch.__version__, os.environ.get("ONEDNN_MAX_CPU_ISA"), os.environ.get("ATEN_CPU_CAPABILITY"), blas))


def fit(per_class: int, epochs: int, seed: int, workers: int = 2, augment: bool = True, log: Log = print,
        keep: Optional[Dict[str, Any]] = None,
        held_out: int = ood_score.DEFAULT_COUNT) -> Tuple[PDCNN, ood_score.OodFit, F32Array]:
    """(model, OodFit, held-out images) as `python3 -m pdcnn.train` makes
    them: images of per_class * 4 training recordings, training, the
    label-rule shift, the 12-bit rounding, and the OOD threshold on
    `held_out` clean recordings of their own stream (pdcnn.ood; the same
    as `python3 -m pdcnn.ood fit` gives for the exported files)."""
    start = time.time()
    log("making %d training images%s" % (per_class * len(signals.CLASSES), " (augmented)" if augment else ""))
    images, labels = make_images(per_class * len(signals.CLASSES), seed, TRAIN_STREAM, workers, augment, log)
    log("%d training images in %.1f s" % (len(labels), time.time() - start))
    t = time.time()
    model = train(images, labels, epochs, seed, log=log)
    log("trained in %.1f s" % (time.time() - t))
    log("scoring the training images for the last-layer shift")
    scores, _ = forward(model, images, log=log)
    shift = centre_scores(model, scores)
    round_significand(model)
    scores = forward(model, images, log=log)[0]
    log("last-layer biases shifted by %.3f; training scores now %.2f..%.2f" % (shift, scores.min(), scores.max()))
    low = label_rule_violations(scores)
    if low:
        log("WARNING: %d training images have a class score below %g: the program's label ignores such "
            "scores, so it can differ from the network's argmax" % (low, LABEL_FLOOR))
    cal_scores, cal_images = held_out_scores(model, held_out, seed, workers, log)
    if keep is not None:
        keep.update(images=images, labels=labels, held_out_images=cal_images)
    oodfit = ood_score.fit_scores(cal_scores)
    log("OOD limits flag %.2f %% of %d held-out clean images (training images: %.2f %%)"
        % (100 * oodfit.flagged_fraction, oodfit.count,
           100 * float(ood_score.flags(ood_score.ood_scores(scores, oodfit)).mean())))
    return model, oodfit, cal_images


def save(model: PDCNN, oodfit: ood_score.OodFit, folder: str, probe: Any = None) -> None:
    """The ten parameter files and ood.txt in folder."""
    export(model, folder, probe=probe)
    ood_score.write(folder, oodfit)


def main(argv: Optional[Sequence[str]] = None) -> int:
    ap = cli.ArgumentParser("pdcnn-train", __doc__.split("\n\n")[0],
                            epilog=__doc__[__doc__.index("Augmentation"):__doc__.index("The image holds")])
    ap.add_argument("--model", "--out", dest="out", required=True,
                    help="folder the ten parameter files and ood.txt are written to (made if missing).")
    ap.add_argument("--per-class", type=int, default=750, help="training recordings per class.")
    ap.add_argument("--epochs", type=int, default=8, help="passes over the training images.")
    ap.add_argument("--seed", type=int, default=1, help="seed of the recordings, augmentation and start.")
    ap.add_argument("--threads", type=int, default=2, help="processes making the images (the result does not "
                    "depend on it; training itself runs on one thread).")
    ap.add_argument("--held-out", type=int, default=ood_score.DEFAULT_COUNT, help="held-out clean recordings the OOD "
                    "limits are chosen on.")
    ap.add_argument("--no-augment", dest="augment", action="store_false", help="train on clean recordings only.")
    a = ap.parse_args(argv)
    if a.per_class < 1 or a.epochs < 1 or a.threads < 1 or a.held_out < len(signals.CLASSES):
        ap.error("--per-class, --epochs and --threads must be at least 1, --held-out at least 4")
    if os.path.exists(a.out) and not os.path.isdir(a.out):
        ap.error("%s is a file; --model names the folder the model is written to" % a.out)
    try:
        os.makedirs(a.out, exist_ok=True)
    except OSError as e:
        ap.error("cannot make the model folder %s: %s" % (a.out, e.strerror))
    if not os.access(a.out, os.W_OK):
        ap.error("cannot write into the model folder %s" % a.out)
    log = lambda s: print(s, flush=True)
    start = time.time()
    log(what_it_depends_on())
    model, oodfit, probe = fit(a.per_class, a.epochs, a.seed, a.threads, a.augment, log, held_out=a.held_out)
    save(model, oodfit, a.out, probe=probe)
    log("exported to %s; %.1f s in all" % (a.out, time.time() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
