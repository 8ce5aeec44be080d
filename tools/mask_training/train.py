#!/usr/bin/python3
"""Trains the echo-suppression mask and writes its model description.

Input: the scenario folders of gen_scenarios.py after mask_capture ran over
them (feat.f32, ch0.raw, near.f32, noise.f32). Every 10th scenario
(index % 10 == 9) is held out: it is never trained on and is used for the
reported loss and for the check of the quantised file (mask_verify).

The network is one the inference engine runs exactly, causal (memory blocks
with left taps only, so the mask holds no frame back):
  input normalisation (shift, scale), 240 = 3 channels x 80 log-mel bands
  fc_i8_relu 240 -> 128
  fsmn 128, 16 left taps, stride 1           (the last 320 ms)
  skip_store
  fc_i8_relu 128 -> 128
  fsmn 128, 16 left taps, stride 4           (the last 1.28 s)
  skip_add
  fc_i8_sigmoid 128 -> 321                   (one gain per bin)
about 92 k multiply-accumulates per 20 ms frame.

Target: the near-end speech at the microphone (plus its noise 12 dB down),
delayed by the 320 samples the filter banks and the canceller add before
the mask, analysed exactly as the mask analyses its channel 0 (640-sample
sine window, frame c covering samples [320 (c - 1), 320 (c + 1))). Loss:
power-compressed (0.5) magnitude and complex spectral distances between
the masked channel 0 and the target, with output below the target (speech
removed) counted five times as much as output above it (echo left). The last epochs train through the
writer's int8 weight rounding (one power-of-two exponent per row).

Usage: train.py <data folder> <out folder>
Writes <out>/mindaes_dfsmn.json (the model writer's description),
<out>/train.log, and for every held-out scenario <out>/gains/sNNNN.f32
(the float network's gains, frames x 321) for mask_verify; with
--fixture FILE also the frames the unit test checks the shipped file on.
The data folder is only read. --under, --compress and --complex change the
loss (the defaults are the shipped model's), for trying variants.
Runs on the CPU with 4 threads (--threads), seeded; about 29 minutes here.
"""

import argparse
import json
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

HOP = 320
WIN = 640
BINS = 321
IN_DIM = 240
HIDDEN = 128
FSMN = [(1, 16), (4, 16)]  # (lstride, lorder) of the two memory blocks
CHAIN_DELAY = 320  # samples between the microphone and the mask's channel 0
NOISE_IN_TARGET = 0.25  # the near end's noise kept in the target (-12 dB)
COMPRESS = 0.5
COMPLEX = 0.3  # weight of the complex distance (the magnitude distance has the rest)
UNDER = 4.0  # extra weight of output below the target (near-end speech removed)
SEED = 1234


def sine_window():
    n = np.arange(WIN)
    return np.sin(np.pi * (n + 0.5) / WIN)


def frames_of(x, count):
    """Frames [320 k, 320 k + 640) for k < count (the mask's frame k + 1)."""
    need = (count + 1) * HOP
    if len(x) < need:
        x = np.concatenate([x, np.zeros(need - len(x))])
    view = np.lib.stride_tricks.sliding_window_view(x, WIN)[::HOP][:count]
    return np.fft.rfft(view * sine_window(), axis=1)


def load_scenario(d):
    feat = np.fromfile(os.path.join(d, "feat.f32"), np.float32).reshape(-1, IN_DIM)
    ch0 = np.fromfile(os.path.join(d, "ch0.raw"), np.int16).astype(np.float64)
    near = np.fromfile(os.path.join(d, "near.f32"), np.float32).astype(np.float64)
    noise = np.fromfile(os.path.join(d, "noise.f32"), np.float32).astype(np.float64)
    target = near + NOISE_IN_TARGET * noise
    target = np.concatenate([np.zeros(CHAIN_DELAY), target])[: len(ch0)]
    count = feat.shape[0]
    e = frames_of(ch0, count)
    s = frames_of(target, count)
    scale = 1.0 / 32768.0
    mag_e = (np.abs(e) * scale).astype(np.float32)
    mag_s = (np.abs(s) * scale).astype(np.float32)
    cos = np.cos(np.angle(e) - np.angle(s)).astype(np.float32)
    return feat, mag_e, mag_s, cos


class Mask(torch.nn.Module):
    def __init__(self, mean, std):
        super().__init__()
        self.register_buffer("mean", torch.tensor(mean, dtype=torch.float32))
        self.register_buffer("std", torch.tensor(std, dtype=torch.float32))
        self.fc1 = torch.nn.Linear(IN_DIM, HIDDEN)
        self.fc2 = torch.nn.Linear(HIDDEN, HIDDEN)
        self.fc3 = torch.nn.Linear(HIDDEN, BINS)
        self.coefs = torch.nn.ParameterList(
            [torch.nn.Parameter(torch.zeros(order, HIDDEN)) for _, order in FSMN])
        self.quantise = False

    def weight(self, fc):
        w = fc.weight
        if not self.quantise:
            return w
        # The writer's int8 rows: e = floor(log2(127 / max |row|)), round.
        m = w.detach().abs().amax(dim=1, keepdim=True).clamp_min(1e-12)
        e = torch.floor(torch.log2(127.0 / m))
        step = torch.pow(2.0, -e)
        q = torch.clamp(torch.round(w / step), -128, 127) * step
        return w + (q - w).detach()

    def fsmn(self, h, index):
        """out_t = h_t + sum_v c[v] h_(t - (lstride (lorder - v) - 1))."""
        lstride, order = FSMN[index]
        c = self.coefs[index]
        span = lstride * order
        kernel = torch.zeros(HIDDEN, 1, span, dtype=h.dtype)
        # kernel position k reads h at t - (span - 1 - k)
        idx = [span - 1 - (lstride * (order - v) - 1) for v in range(order)]
        kernel = kernel.index_put((torch.arange(HIDDEN)[:, None], torch.zeros(1, dtype=torch.long),
                                   torch.tensor(idx)[None, :]), c.t())
        x = F.pad(h.transpose(1, 2), (span - 1, 0))
        return h + F.conv1d(x, kernel, groups=HIDDEN).transpose(1, 2)

    def forward(self, x):
        x = (x - self.mean) / self.std
        h = F.relu(F.linear(x, self.weight(self.fc1), self.fc1.bias))
        m1 = self.fsmn(h, 0)
        h = F.relu(F.linear(m1, self.weight(self.fc2), self.fc2.bias))
        h = self.fsmn(h, 1) + m1
        return torch.sigmoid(F.linear(h, self.weight(self.fc3), self.fc3.bias))


def loss_fn(gain, mag_e, mag_s, cos, under_weight=UNDER, compress=COMPRESS, complex_weight=COMPLEX):
    y = (gain * mag_e + 1e-9) ** compress
    t = (mag_s + 1e-9) ** compress
    mag = (y - t) ** 2
    cplx = y * y + t * t - 2.0 * y * t * cos
    under = F.relu(t - y) ** 2
    return ((1.0 - complex_weight) * mag + complex_weight * cplx + under_weight * under).mean()


def describe(model, name):
    def fc(layer_type, lin, out):
        w = model.weight(lin).detach().numpy().astype(np.float64)
        b = lin.bias.detach().numpy().astype(np.float64)
        return {"type": layer_type, "out": out, "weights": [float("%.7g" % v) for v in w.ravel()],
                "bias": [float("%.7g" % v) for v in b]}

    def fsmn(index):
        lstride, order = FSMN[index]
        c = model.coefs[index].detach().numpy().astype(np.float64)
        return {"type": "fsmn", "lstride": lstride, "lorder": order, "rstride": 0, "rorder": 0,
                "coefs": [float("%.7g" % v) for v in c.ravel()]}

    mean = model.mean.numpy().astype(np.float64)
    std = model.std.numpy().astype(np.float64)
    return {
        "name": name,
        "in_dim": IN_DIM,
        "mask_exponents": [1, 1],
        "input_shift": [float("%.7g" % v) for v in -mean],
        "input_scale": [float("%.7g" % v) for v in 1.0 / std],
        "layers": [fc("fc_i8_relu", model.fc1, HIDDEN), fsmn(0), {"type": "skip_store"},
                   fc("fc_i8_relu", model.fc2, HIDDEN), fsmn(1), {"type": "skip_add"},
                   fc("fc_i8_sigmoid", model.fc3, BINS)],
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("data")
    ap.add_argument("out")
    ap.add_argument("--epochs", type=int, default=36)
    ap.add_argument("--qat-epochs", type=int, default=6)
    ap.add_argument("--fixture", default=None)
    ap.add_argument("--under", type=float, default=UNDER)
    ap.add_argument("--compress", type=float, default=COMPRESS)
    ap.add_argument("--complex", type=float, default=COMPLEX)
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()

    def loss_of(gain, e, t, c):
        return loss_fn(gain, e, t, c, args.under, args.compress, args.complex)

    torch.set_num_threads(args.threads)
    torch.manual_seed(SEED)
    rng = np.random.default_rng(SEED)
    os.makedirs(args.out, exist_ok=True)
    log = open(os.path.join(args.out, "train.log"), "w")

    def say(text):
        print(text)
        log.write(text + "\n")
        log.flush()

    start = time.time()
    dirs = sorted(d for d in os.listdir(args.data) if d.startswith("s"))
    train, held = [], []
    for d in dirs:
        path = os.path.join(args.data, d)
        if not os.path.exists(os.path.join(path, "feat.f32")):
            continue
        (held if int(d[1:]) % 10 == 9 else train).append(path)
    data = {p: load_scenario(p) for p in train + held}
    say("loss: extra weight below the target %g, compression %g, complex weight %g" %
        (args.under, args.compress, args.complex))
    say("scenarios: %d training, %d held out; loaded in %.0f s" %
        (len(train), len(held), time.time() - start))

    all_feat = np.concatenate([data[p][0] for p in train])
    mean = all_feat.mean(axis=0)
    std = all_feat.std(axis=0) + 1e-3
    model = Mask(mean, std)
    # A gentle start: the memory blocks begin empty, the gains near 0.7.
    torch.nn.init.constant_(model.fc3.bias, 1.0)

    chunk = 200
    index = []
    for p in train:
        frames = data[p][0].shape[0]
        for s in range(0, frames - chunk + 1, chunk // 2):
            index.append((p, s))
    say("training chunks of %d frames: %d" % (chunk, len(index)))

    def batch(items):
        f = np.stack([data[p][0][s:s + chunk] for p, s in items])
        e = np.stack([data[p][1][s:s + chunk] for p, s in items])
        t = np.stack([data[p][2][s:s + chunk] for p, s in items])
        c = np.stack([data[p][3][s:s + chunk] for p, s in items])
        return [torch.from_numpy(a) for a in (f, e, t, c)]

    def held_loss():
        model.eval()
        total, n = 0.0, 0
        with torch.no_grad():
            for p in held:
                f, e, t, c = [torch.from_numpy(a)[None] for a in data[p]]
                total += loss_of(model(f), e, t, c).item()
                n += 1
        model.train()
        return total / max(n, 1)

    opt = torch.optim.Adam(model.parameters(), lr=2e-3)
    total_epochs = args.epochs + args.qat_epochs
    batch_size = 32
    steps_per_epoch = math.ceil(len(index) / batch_size)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=2e-3, total_steps=total_epochs *
                                                steps_per_epoch, pct_start=0.1)
    for epoch in range(total_epochs):
        model.quantise = epoch >= args.epochs
        order = rng.permutation(len(index))
        running = 0.0
        for b in range(steps_per_epoch):
            items = [index[i] for i in order[b * batch_size:(b + 1) * batch_size]]
            f, e, t, c = batch(items)
            loss = loss_of(model(f), e, t, c)
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
            opt.step()
            sched.step()
            running += loss.item()
        say("epoch %2d%s: training loss %.5f, held-out loss %.5f (%.0f s)" %
            (epoch, " (int8 rows)" if model.quantise else "", running / steps_per_epoch,
             held_loss(), time.time() - start))

    model.quantise = True
    model.eval()
    desc = describe(model, "mindaes_dfsmn")
    with open(os.path.join(args.out, "mindaes_dfsmn.json"), "w") as f:
        f.write(json.dumps(desc, separators=(",", ":")))
        f.write("\n")
    # The float network's gains on the held-out scenarios, for mask_verify.
    with torch.no_grad():
        os.makedirs(os.path.join(args.out, "gains"), exist_ok=True)
        for p in held:
            g = model(torch.from_numpy(data[p][0])[None])[0].numpy().astype(np.float32)
            g.tofile(os.path.join(args.out, "gains", os.path.basename(p) + ".f32"))
        if args.fixture:
            p = held[0]
            f = torch.from_numpy(data[p][0][300:348])[None]
            g = model(f)[0].numpy().astype(np.float32)
            with open(args.fixture, "wb") as out:
                np.array([f.shape[1], IN_DIM, BINS], np.int32).tofile(out)
                data[p][0][300:348].astype(np.float32).tofile(out)
                g.tofile(out)
    say("done in %.0f s" % (time.time() - start))


if __name__ == "__main__":
    main()
