"""Trains PDCNN on synthetic recordings (pdcnn.signals) and exports it.

    /usr/bin/python3 -m pdcnn.train --out DIR [--per-class N] [--epochs E] [--seed S]

CPU only, both cores, fixed seed: the same command gives the same model on
the same machine. The recordings are turned into images once, with
pdcnn.image (the program's own image); the network then only sees images.

The image holds raw sample counts: the noise rows count up to 13,000 per
cell while discharge cells count a few. With the usual random start the
noise rows swamp every first-layer kernel and training stalls at chance.
So the first layer starts as detectors of sparse cells: negative weights of
magnitudes spread from 0.003 to 1 and bias 1, i.e. relu(1 - w * counts),
which is 0 across the noise rows and graded over the pulse counts; the
layers after it see values of order one.
"""

import argparse
import os
import sys
import time
from multiprocessing import Pool

import numpy as np
import torch
from torch import nn

from . import signals
from .imaging import image
from .model import PDCNN, export

SHIPPED_BITS = 12  # significant bits of the exported parameters, see round_significand
TRAIN_STREAM = 1  # seed streams: training recordings, held-out recordings
HELD_OUT_STREAM = 2


def recording_seed(seed, stream, index):
    """The seed of recording `index` of a stream; streams never share one."""
    return np.random.SeedSequence([seed, stream, index])


def labelled_recording(seed, stream, index, make_image=True):
    """(recording, gate, class) number `index` of a stream: class index % 4. A
    recording that the gate would pass over is replaced by the next attempt.
    With make_image=False the gate's image is not made (None)."""
    cls = index % len(signals.CLASSES)
    for attempt in range(100):
        rng = np.random.default_rng(recording_seed(seed, stream, index * 100 + attempt))
        x = signals.recording(cls, rng=rng)
        gate = image(x, make_image=make_image)
        if gate.discharge:
            return x, gate, cls
    raise RuntimeError("no discharge in 100 recordings of class %d" % cls)


def labelled_image(args):
    _, gate, cls = labelled_recording(*args)
    return gate.image, cls


def make_images(count, seed, stream, workers=2):
    """images float32 [count, 100, 100] and labels int64 [count]."""
    jobs = [(seed, stream, i) for i in range(count)]
    if workers > 1:
        with Pool(workers) as pool:
            done = pool.map(labelled_image, jobs, chunksize=8)
    else:
        done = [labelled_image(j) for j in jobs]
    return np.stack([d[0] for d in done]), np.array([d[1] for d in done], np.int64)


def sparse_cell_start(model, generator):
    """The first layer's starting point (see the module text)."""
    with torch.no_grad():
        k = model.conv1.weight.shape[0]
        mag = torch.exp(torch.empty(k, 1, 1, 1).uniform_(np.log(0.003), 0.0, generator=generator))
        model.conv1.weight.copy_(-mag * (torch.rand(model.conv1.weight.shape, generator=generator) + 0.5))
        model.conv1.bias.fill_(1.0)


def train(images, labels, epochs, seed, batch=32, lr=1e-3, log=print):
    """A PDCNN trained on the raw-count images, as the program feeds them."""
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
        perm = torch.randperm(len(x), generator=order)
        total, right = 0.0, 0
        for i in range(0, len(x), batch):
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
        log("epoch %d: loss %.4f, training accuracy %.1f %%" % (epoch + 1, total / len(x), 100.0 * right / len(x)))
    return model.eval()


def round_significand(model, bits=SHIPPED_BITS):
    """Rounds every parameter to `bits` significant bits (to nearest, ties
    away from zero; still float32 values). The rounded model is the one
    exported and measured: its text files compress to about 60 % of the
    full floats' size (6.3 MB instead of 10.2 MB with xz), and the change (a
    relative 2^-bits) does not move a label."""
    drop = 24 - bits
    with torch.no_grad():
        for p in model.parameters():
            u = p.detach().numpy().view(np.uint32)
            u[...] = (u + np.uint32(1 << (drop - 1))) & np.uint32(~((1 << drop) - 1) & 0xFFFFFFFF)
    return model


def accuracy(model, images, labels):
    with torch.no_grad():
        pred = model(torch.from_numpy(images).unsqueeze(1)).argmax(1).numpy()
    return float((pred == labels).mean())


def main(argv):
    ap = argparse.ArgumentParser(prog="python3 -m pdcnn.train", description=__doc__.split("\n")[0])
    ap.add_argument("--out", required=True, help="folder for the ten parameter files")
    ap.add_argument("--per-class", type=int, default=250, help="training recordings per class")
    ap.add_argument("--epochs", type=int, default=5)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=2)
    a = ap.parse_args(argv)
    torch.set_num_threads(a.threads)
    start = time.time()
    images, labels = make_images(a.per_class * len(signals.CLASSES), a.seed, TRAIN_STREAM, a.threads)
    print("%d training images in %.1f s" % (len(labels), time.time() - start), flush=True)
    t = time.time()
    model = train(images, labels, a.epochs, a.seed, log=lambda s: print(s, flush=True))
    print("trained in %.1f s" % (time.time() - t))
    round_significand(model)
    check_images, check_labels = make_images(100, a.seed, HELD_OUT_STREAM, a.threads)
    print("torch accuracy on 100 held-out recordings: %.1f %%" % (100 * accuracy(model, check_images, check_labels)))
    export(model, a.out)
    print("exported to %s; %.1f s in all" % (a.out, time.time() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
