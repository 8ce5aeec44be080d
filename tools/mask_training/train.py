#!/usr/bin/python3
"""Trains the echo-suppression mask and writes its model description.

Input: the scenario folders of gen_scenarios.py after mask_capture ran over
them (feat.f32, ch0.raw, mic.raw, near.f32, noise.f32), and the validation
folders of gen_validation.py, captured the same way. Training scenarios
whose index ends in 9 are held out (never trained on: the training
generator's own held-out figures); the validation set chooses between
variants and is used for the check of the quantised file (mask_verify).

The network is one the inference engine runs exactly, causal (memory blocks
with left taps only, so the mask holds no frame back):
  input normalisation (shift, scale), 240 = 3 channels x 80 log-mel bands
  fc_i8_relu 240 -> H
  fsmn H (block 0)
  then for each further block: skip_store, fc_i8_relu H -> H, fsmn H,
  skip_add
  fc_i8_sigmoid H -> 321                     (one gain per bin)
The written file splits the last layer into 642 rows (mask_exponents.py):
the gain g and 1 - g, which the mask raises to the exponents of its main
and recognition outputs (--exponents); 1,1 keeps the 321 direct gains.
--logits SCALE,SHIFT keeps 321 rows too, whose logits are the network's
times SCALE plus SHIFT (mask_exponents.py): the shipped file's 2,-1
lowers the uncertain gains as the exponent 2 does but keeps the gains
near 1. With --direct P the file keeps 321 rows whose gains are the
trained gain raised to P (the loss sees the network's outputs to the
power 1/P), so that the 321 rows of 1 - g (a sixth of the network's
multiply-accumulates) can go to width instead (--hidden).
The shipped model: H = 320, memory blocks of 20 taps at stride 1, 20 at
stride 2 and two of 16 at stride 4 (the last 0.4, 0.8, 1.28 and 1.28 s),
about 510 k multiply-accumulates per 20 ms frame (--hidden, --blocks; 612 k
with the output layer split for the exponents).

Target: the near-end speech at the microphone (plus its noise 12 dB down),
delayed by the 320 samples the filter banks and the canceller add before
the mask, analysed exactly as the mask analyses its channel 0 (640-sample
sine window, frame c covering samples [320 (c - 1), 320 (c + 1))). Loss, in
power-compressed magnitudes (--compress, 0.5):
  - magnitude and complex distances of the masked channel 0 and the target
    (weights 1 - --complex and --complex);
  - near-end speech removed (output below the target) counted --under times
    more, and --hf-under times that above 2 kHz, where the recognizer finds
    its consonants;
  - in double talk (the echo present, the near end within 20 dB of its
    active level) the removed speech weighs --dt-under times that, and
    echo left in (output above the target) --dt-over more: the recognizer
    loses a sentence to echo 30 dB down;
  - frames of far-end single talk (the near end silent, the echo present)
    weigh --far times more, and their residual bursts pay --burst per 10 dB
    of output above the target (the residual echo a recognizer takes for
    words); the first ONSET_S seconds of each stretch of it (after the near
    end or after silence, where the mask is slowest to close) weigh
    --onset more again;
  - frames of the near end alone (within 20 dB of its active level, no
    echo: the far end's pauses and silence) weigh --near more, where the
    output should keep what the suppressor leaves;
  - the first ONSET_S seconds of each stretch of the near end (within
    20 dB of its active level, the echo present or not) weigh --near-onset
    more: a mask that still hears the far end takes a first syllable;
  - frames in which the near end (within 20 dB of its active level)
    stands 20 dB or more above an echo that is present weigh --dominant
    more: the echo there is far below the near end, and the output should
    keep the near end as the suppressor leaves it, as in the pauses;
  - the frames of the 2 s after an echo-path change (meta.json's
    path_change) weigh --change more: the canceller's estimate is then
    wrong and its output full of echo, which the mask must not take for
    the near end;
  - --logmel W adds W times the mean absolute log10 distance of the
    output's (with the written file's gains) and the target's powers in a
    recognizer's 40 mel bands, each with the target's noise floor added
    (the held-out and validation losses are reported without it, so that
    runs of any weight compare).
--levels=LOW,HIGH moves each training chunk's features by a level drawn
uniformly from LOW to HIGH dB, as if the chunk's signals were that much
louder or quieter (the log-mel powers of all channels move together and
stay above the filter bank's floor); the gains to learn stay the same.
The held-out and validation losses are of the features as captured.
Each training chunk of --chunk frames starts with its memory blocks empty
(the first WARM frames carry no loss), where the mask in use has the whole
past behind it; --context N gives every chunk the N frames before it,
without loss, so that its frames see the history the mask sees (a chunk
near its scenario's start begins with the scenario, as the mask does).
The last --qat-epochs epochs train through the writer's int8 rounding of
the weights (one power-of-two exponent per row).

--init goes on from a run's state.pt or from a written description (its
weights as the file holds them, its feature mean and deviation kept): the
shipped model's later stages train that way on fresh scenarios. A
description of fewer units than --hidden is widened: the new units start
with zero outgoing weights, so the network starts as the file computes.
A description of scaled logits (--logits) gives its network's own logits
back. With --direct, a split description's output rows are refitted so
that the direct gains start near its main output's (g to its main
exponent). One of fewer channels than --channels is given the further
channels with zero weights (their normalisation from the data), which
start the same way.

Usage: train.py <data folder> <validation folder> <out folder> [options]
Writes <out>/mindaes_dfsmn.json (the model writer's description),
<out>/train.log, and for every validation scenario <out>/gains/vNNN.f32 (the
float network's gains, frames x 321) for mask_verify; with --fixture FILE
also the frames the unit test checks the shipped file on. The data folders
are only read. Runs on the CPU (--threads, 8), seeded.
"""

import argparse
import json
import math
import os
import time

import numpy as np
import scipy.optimize
import torch
import torch.nn.functional as F

import mask_exponents

HOP = 320
WIN = 640
BINS = 321
BANDS = 80
IN_DIM = 3 * BANDS  # channels x bands (--channels)
CHAIN_DELAY = 320  # samples between the microphone and the mask's channel 0
NOISE_IN_TARGET = 0.25  # the near end's noise kept in the target (-12 dB)
HF_BIN = 80  # 2 kHz
SEED = 1234
WARM = 16  # frames at the start of a chunk that carry no loss (the memory fills)
RATE = 16000
CHANGE_S = 2.0  # seconds after an echo-path change that --change weighs more
ONSET_S = 0.3  # seconds at the start of a stretch (--onset, --near-onset)
LOGMEL_BANDS = 40  # the recognizer's mel bands (--logmel)
# Band power floor of --logmel, in the spectra's units (a full-scale sine
# gives 1e4 in its bin; the target's share of noise at -70 dBFS 1e-5 to
# 4e-5 per band).
LOGMEL_FLOOR = 1e-6
LOGMEL_QUANTILE = 0.1  # the target's band power taken for its noise floor
# The mask's features in silence: the log of the filter bank's floor
# (1.1921e-7), as float32 (--levels keeps a quieter chunk's features above it).
LOG_FLOOR = float(np.log(np.float32(1.1921e-7)))
# The training scenarios' targets are held as float16 divided by this, so
# that a near end beyond full scale (float16 ends at 65504) still fits.
TARGET_SCALE = 8.0


def parse_blocks(text):
    out = []
    for part in text.split(","):
        stride, order = part.lower().split("x")
        out.append((int(stride), int(order)))
    return out


def stretch_starts(on):
    """The frames of `on` that follow the last frame outside it by at most
    ONSET_S: the start of each of its stretches."""
    index = np.arange(len(on))
    last_off = np.maximum.accumulate(np.where(on, -1, index))
    return on & (index - last_off <= int(ONSET_S * RATE) // HOP)


def load_scenario(d, compact):
    """compact: features and target held as float16 (the training
    scenarios: 40 % less memory), the target divided by TARGET_SCALE; the
    validation set keeps float32, which mask_verify compares the engine's
    gains on."""
    feat = np.fromfile(os.path.join(d, "feat.f32"), np.float32)
    ch0 = np.fromfile(os.path.join(d, "ch0.raw"), np.int16)
    frames = len(feat) // IN_DIM
    if len(feat) % IN_DIM or abs(frames - len(ch0) // HOP) > 2:
        raise SystemExit("%s: feat.f32 does not hold %d values per frame" % (d, IN_DIM))
    feat = feat.reshape(-1, IN_DIM)
    mic = np.fromfile(os.path.join(d, "mic.raw"), np.int16).astype(np.float32)
    near = np.fromfile(os.path.join(d, "near.f32"), np.float32)
    noise = np.fromfile(os.path.join(d, "noise.f32"), np.float32)
    target = near + NOISE_IN_TARGET * noise
    target = np.concatenate([np.zeros(CHAIN_DELAY, np.float32), target])[: len(ch0)]
    echo = np.concatenate([np.zeros(CHAIN_DELAY, np.float32), mic - near - noise])[: len(ch0)]
    count = feat.shape[0]
    need = (count + 1) * HOP
    pad = lambda x: np.concatenate([x, np.zeros(max(0, need - len(x)), x.dtype)])[:need]
    ch0, target, echo, near_d = pad(ch0), pad(target), pad(echo), pad(
        np.concatenate([np.zeros(CHAIN_DELAY, np.float32), near])[: len(ch0)])

    def fe(x):
        v = np.lib.stride_tricks.sliding_window_view(x.astype(np.float64), WIN)[::HOP][:count]
        return (v ** 2).sum(axis=1)

    en, ee = fe(near_d), fe(echo)
    ln = en[en > en.max() * 1e-4].mean() if en.max() > 0 else 0.0
    le = ee[ee > ee.max() * 1e-4].mean() if ee.max() > 0 else 0.0
    floor = WIN * (32768.0 * 10 ** (-80 / 20.0)) ** 2  # -80 dBFS
    echo_on = ee > max(le * 10 ** -2.5, floor)
    far_only = echo_on & (en < max(ln * 1e-5, floor * 0.1))
    # The near end within 20 dB of its active level.
    near_on = en > max(ln * 1e-2, floor)
    # Double talk: the echo present and the near end on.
    double = echo_on & near_on
    # The start of each stretch of far-end single talk.
    onset = stretch_starts(far_only)
    # The start of each stretch of the near end (with the echo or without),
    # where a mask that still hears the far end takes the first syllable.
    near_onset = stretch_starts(near_on)
    # The near end alone: on, no echo.
    near_alone = ~echo_on & near_on
    # The near end on and 20 dB or more above an echo that is present.
    dominant = double & (en > ee * 100.0)
    # The frames of the first CHANGE_S seconds after an echo-path change.
    after_change = np.zeros(count, np.float32)
    change = 0
    meta_path = os.path.join(d, "meta.json")
    if os.path.exists(meta_path):
        with open(meta_path) as fh:
            change = json.load(fh).get("path_change", 0)
    if change > 0:
        first = max((change + CHAIN_DELAY) // HOP - 1, 0)
        after_change[first: first + int(CHANGE_S * RATE) // HOP] = 1.0
    kind = np.float16 if compact else np.float32
    scale = TARGET_SCALE if compact else 1.0
    held = (target / scale).astype(kind)
    if not np.isfinite(held).all():
        raise SystemExit("%s: the target does not fit float16" % d)
    return {"feat": feat.astype(kind), "ch0": ch0, "target": held, "scale": scale,
            "far": far_only.astype(np.float32), "change": after_change,
            "double": double.astype(np.float32), "onset": onset.astype(np.float32),
            "near": near_alone.astype(np.float32), "dominant": dominant.astype(np.float32),
            "near_onset": near_onset.astype(np.float32)}


def target_of(d, first, end):
    """Samples [first, end) of a loaded scenario's target, as float32."""
    return d["target"][first:end].astype(np.float32) * np.float32(d["scale"])


class Mask(torch.nn.Module):
    def __init__(self, mean, std, hidden, blocks, in_block=None):
        super().__init__()
        self.hidden = hidden
        self.blocks = blocks
        self.in_block = in_block  # (lstride, lorder) of a memory block on the input, or None
        self.register_buffer("mean", torch.tensor(mean, dtype=torch.float32))
        self.register_buffer("std", torch.tensor(std, dtype=torch.float32))
        self.fc_in = torch.nn.Linear(IN_DIM, hidden)
        self.fcs = torch.nn.ModuleList([torch.nn.Linear(hidden, hidden) for _ in blocks[1:]])
        self.fc_out = torch.nn.Linear(hidden, BINS)
        self.coefs = torch.nn.ParameterList(
            [torch.nn.Parameter(torch.zeros(order, hidden)) for _, order in blocks])
        if in_block is not None:
            self.in_coefs = torch.nn.Parameter(torch.zeros(in_block[1], IN_DIM))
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
        """out_t = h_t + sum_v c[v] h_(t - (lstride (lorder - v) - 1)), h as
        (batch, units, time); index -1 is the input's memory block."""
        lstride, order = self.in_block if index < 0 else self.blocks[index]
        c = self.in_coefs if index < 0 else self.coefs[index]
        span = lstride * order
        units = h.shape[1]
        kernel = torch.zeros(units, 1, span, dtype=h.dtype)
        idx = [span - 1 - (lstride * (order - v) - 1) for v in range(order)]
        kernel = kernel.index_put((torch.arange(units)[:, None], torch.zeros(1, dtype=torch.long),
                                   torch.tensor(idx)[None, :]), c.t())
        return h + F.conv1d(F.pad(h, (span - 1, 0)), kernel, groups=units)

    def dense(self, x, fc):
        # A 1 x 1 convolution: the matrix product of the CPU build's
        # convolution library is far faster than its generic one.
        return F.conv1d(x, self.weight(fc)[:, :, None], fc.bias)

    def forward(self, x):
        x = ((x - self.mean) / self.std).transpose(1, 2)
        if self.in_block is not None:
            x = self.fsmn(x, -1)
        m = self.fsmn(F.relu(self.dense(x, self.fc_in)), 0)
        for i, fc in enumerate(self.fcs):
            m = self.fsmn(F.relu(self.dense(m, fc)), i + 1) + m
        return torch.sigmoid(self.dense(m, self.fc_out)).transpose(1, 2)

    def macs(self):
        h = self.hidden
        extra = IN_DIM * self.in_block[1] if self.in_block is not None else 0
        return IN_DIM * h + len(self.fcs) * h * h + h * BINS + sum(h * o for _, o in self.blocks) + \
            extra


def spectra(x):
    """Sine-window STFT of (batch, samples): frames [320 k, 320 k + 640)."""
    win = torch.sin(math.pi * (torch.arange(WIN, dtype=torch.float32) + 0.5) / WIN)
    frames = x.unfold(1, WIN, HOP) * win
    return torch.fft.rfft(frames, dim=-1) / 32768.0


# The kinds whose frames weigh more by the option of the same name.
WEIGHTED_KINDS = ("far", "change", "onset", "near", "dominant", "near_onset")
# Every kind of frame the loss reads: those and double talk.
FRAME_KINDS = WEIGHTED_KINDS + ("double",)


def loss_fn(gain, e, s, kinds, a, file_gains=None, keep=None):
    """gain (B, T, 321); e, s complex spectra of channel 0 and the target;
    kinds: (B, T) masks of the frames of far-end single talk ("far"), of
    the frames just after an echo-path change ("change"), of double talk
    ("double"), of the start of far-end single talk ("onset"), of the
    near end alone ("near"), of the near end far above the echo
    ("dominant") and of the start of each stretch of the near end
    ("near_onset"); file_gains maps gain to the written file's main gains
    (--logmel); keep (B, T) marks the frames that carry loss (by default all
    but the first WARM)."""
    far, double = kinds["far"], kinds["double"]
    c = a.compress
    me, ms = e.abs(), s.abs()
    y = (gain * me + 1e-9) ** c
    t = (ms + 1e-9) ** c
    cos = torch.cos(torch.angle(e) - torch.angle(s))
    mag = (y - t) ** 2
    cplx = y * y + t * t - 2.0 * y * t * cos
    w_under = torch.full((BINS,), a.under)
    w_under[HF_BIN:] *= a.hf_under
    # In double talk the removed speech weighs --dt-under times its weight
    # elsewhere, and echo left in (output above the target) --dt-over more.
    dt = double[..., None]
    under = F.relu(t - y) ** 2 * w_under * (1.0 + (a.dt_under - 1.0) * dt)
    over = F.relu(y - t) ** 2 * (a.dt_over * dt)
    per_bin = (1.0 - a.complex) * mag + a.complex * cplx + under + over
    frame_w = 1.0
    for k in WEIGHTED_KINDS:
        frame_w = frame_w + getattr(a, k) * kinds[k]
    if keep is None:
        keep = torch.ones_like(far)
        keep[:, :WARM] = 0.0
    main = (per_bin.mean(dim=-1) * frame_w * keep).sum() / keep.sum()
    # Residual bursts in far-end single talk, 300 Hz - 4 kHz.
    band = slice(12, 160)
    ey = ((gain * me) ** 2)[..., band].sum(dim=-1)
    et = (ms ** 2)[..., band].sum(dim=-1)
    over_db = 10.0 * torch.log10((ey + 1e-10) / (et + 1e-10))
    burst = (F.relu(over_db - 3.0) / 10.0 * far * keep).sum() / keep.sum()
    total = main + a.burst * burst
    if a.logmel > 0 and file_gains is not None:
        total = total + a.logmel * logmel_loss(file_gains(gain) * me, ms, keep)
    if a.sdr > 0:
        total = total + a.sdr * sdr_loss(gain, e, s)
    return total


def mel_matrix(bands=LOGMEL_BANDS, low=133.33, high=6855.5):
    """(321, bands) triangular filters on the mel scale, as a recognizer's
    front end takes them (16 kHz, 40 bands from 133 Hz to 6.86 kHz)."""
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)
    hz = lambda m: 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    edges = hz(np.linspace(mel(low), mel(high), bands + 2))
    f = np.arange(BINS) * RATE / WIN
    m = np.zeros((BINS, bands), np.float32)
    for b in range(bands):
        lo, mid, hi = edges[b], edges[b + 1], edges[b + 2]
        m[:, b] = np.clip(np.minimum((f - lo) / (mid - lo), (hi - f) / (hi - mid)), 0.0, None)
    return torch.from_numpy(m)


MEL = mel_matrix()


def logmel_loss(y, t, keep):
    """Mean absolute distance in log10 of the recognizer's mel band powers
    of the output magnitudes y and the target's t, (B, T, 321), over the
    frames `keep` holds: echo left in a band the near end leaves quiet
    costs as much as the near end removed, as the recognizer hears both.
    Each band's power has the target's noise floor added (its
    LOGMEL_QUANTILE over the chunk), so that an output quieter than the
    near end's noise costs nothing."""
    py, pt = (y ** 2) @ MEL, (t ** 2) @ MEL
    floor = torch.quantile(pt, LOGMEL_QUANTILE, dim=1, keepdim=True) + LOGMEL_FLOOR
    d = torch.log10(py + floor) - torch.log10(pt + floor)
    return (d.abs().mean(dim=-1) * keep).sum() / keep.sum()


def overlap_add(spectrum):
    """Sine-window synthesis of (batch, frames, 321) spectra as the mask
    does it: samples [320, 320 frames) of the chunk."""
    win = torch.sin(math.pi * (torch.arange(WIN, dtype=torch.float32) + 0.5) / WIN)
    frames = torch.fft.irfft(spectrum, n=WIN, dim=-1) * win  # (B, T, 640)
    b, t, _ = frames.shape
    out = F.fold(frames.transpose(1, 2), output_size=(1, HOP * (t + 1)), kernel_size=(1, WIN),
                 stride=(1, HOP))
    return out.reshape(b, -1)[:, HOP: HOP * t]


def sdr_loss(gain, e, s):
    """Negative scale-invariant SDR (dB) of the resynthesised output against
    the target, over the chunks that hold near-end speech."""
    y = overlap_add(gain * e)
    t = overlap_add(s)
    keep = (t ** 2).sum(dim=1) > 1e-6 * t.shape[1]
    if not bool(keep.any()):
        return torch.zeros(())
    y, t = y[keep], t[keep]
    a = (y * t).sum(dim=1, keepdim=True) / (t * t).sum(dim=1, keepdim=True)
    num = ((a * t) ** 2).sum(dim=1)
    den = ((y - a * t) ** 2).sum(dim=1)
    sdr = 10.0 * torch.log10((num + 1e-9) / (den + 1e-9))
    return -torch.clamp(sdr, max=30.0).mean()


def describe(model, name):
    def fc(layer_type, lin, out):
        w = model.weight(lin).detach().numpy().astype(np.float64)
        b = lin.bias.detach().numpy().astype(np.float64)
        return {"type": layer_type, "out": out, "weights": [float("%.7g" % v) for v in w.ravel()],
                "bias": [float("%.7g" % v) for v in b]}

    def fsmn(index):
        lstride, order = model.in_block if index < 0 else model.blocks[index]
        c = (model.in_coefs if index < 0 else model.coefs[index]).detach().numpy()
        return {"type": "fsmn", "lstride": lstride, "lorder": order, "rstride": 0, "rorder": 0,
                "coefs": [float("%.7g" % v) for v in c.astype(np.float64).ravel()]}

    layers = [fsmn(-1)] if model.in_block is not None else []
    layers += [fc("fc_i8_relu", model.fc_in, model.hidden), fsmn(0)]
    for i, lin in enumerate(model.fcs):
        layers += [{"type": "skip_store"}, fc("fc_i8_relu", lin, model.hidden), fsmn(i + 1),
                   {"type": "skip_add"}]
    layers.append(fc("fc_i8_sigmoid", model.fc_out, BINS))
    mean = model.mean.numpy().astype(np.float64)
    std = model.std.numpy().astype(np.float64)
    return {
        "name": name,
        "in_dim": IN_DIM,
        "mask_exponents": [1, 1],
        "input_shift": [float("%.7g" % v) for v in -mean],
        "input_scale": [float("%.7g" % v) for v in 1.0 / std],
        "layers": layers,
    }


def state_of_description(desc, hidden, blocks, in_block, in_dim=None):
    """The state of a Mask from a written description (describe(), with its
    output layer split or not, see mask_exponents.direct): the weights as
    the file holds them, so a run can go on from a shipped model (--init).
    A description of fewer units than `hidden` is widened (see widen), one
    of fewer input channels than the network's is given the further
    channels (see add_channels). `in_dim`: the network's inputs (IN_DIM)."""
    in_dim = IN_DIM if in_dim is None else in_dim
    given = int(desc.get("in_dim", in_dim)) if isinstance(desc, dict) else in_dim
    if 0 < given < in_dim and given % BANDS == 0:
        return add_channels(state_of_description(desc, hidden, blocks, in_block, given),
                            in_dim - given, given)
    narrow = 0
    for layer in mask_exponents.direct(desc).get("layers", []):
        if str(layer.get("type", "")).startswith("fc_i8"):
            narrow = int(layer.get("out", 0))
            break
    if 0 < narrow < hidden:
        return widen(state_of_description(desc, narrow, blocks, in_block, in_dim), narrow,
                     hidden, len(blocks))
    def floats(values, shape):
        a = np.asarray(values, np.float32)
        if a.size != int(np.prod(shape)):
            raise ValueError("expected %d values, found %d" % (int(np.prod(shape)), a.size))
        return torch.from_numpy(a.reshape(shape))

    desc = mask_exponents.direct(desc)
    layers = list(desc.get("layers", []))
    first = None
    if in_block is not None:
        if not layers or layers[0].get("type") != "fsmn":
            raise ValueError("the description has no memory block on the input")
        first, layers = layers[0], layers[1:]
    fcs = [layer for layer in layers if str(layer.get("type", "")).startswith("fc_i8")]
    mems = [layer for layer in layers if layer.get("type") == "fsmn"]
    if len(fcs) != len(blocks) + 1 or len(mems) != len(blocks):
        raise ValueError("the description has %d dense layers and %d memory blocks, the network "
                         "%d and %d" % (len(fcs), len(mems), len(blocks) + 1, len(blocks)))
    state = {"mean": -floats(desc["input_shift"], (in_dim,)),
             "std": 1.0 / floats(desc["input_scale"], (in_dim,))}
    names = ["fc_in"] + ["fcs.%d" % i for i in range(len(blocks) - 1)] + ["fc_out"]
    dims = [(hidden, in_dim)] + [(hidden, hidden)] * (len(blocks) - 1) + [(BINS, hidden)]
    for name, layer, (rows, cols) in zip(names, fcs, dims):
        if int(layer.get("out", 0)) != rows:
            raise ValueError("layer %s has %s rows, the network %d" % (name, layer.get("out"), rows))
        state[name + ".weight"] = floats(layer["weights"], (rows, cols))
        state[name + ".bias"] = floats(layer["bias"], (rows,))
    for i, (layer, (lstride, order)) in enumerate(zip(mems, blocks)):
        if int(layer.get("lstride", 0)) != lstride or int(layer.get("lorder", 0)) != order:
            raise ValueError("memory block %d is %sx%s, the network's %dx%d" % (
                i, layer.get("lstride"), layer.get("lorder"), lstride, order))
        state["coefs.%d" % i] = floats(layer["coefs"], (order, hidden))
    if first is not None:
        state["in_coefs"] = floats(first["coefs"], (in_block[1], in_dim))
    return state


def add_channels(state, extra, given):
    """`state` (of `given` inputs, whole channels) with `extra` inputs more:
    their weights and memory taps are zero, so the gains stay the same
    until training gives them a part. Their mean and deviation (0 and 1
    here) are the data's to set (main does it before training)."""
    out = dict(state)
    out["mean"] = torch.cat([state["mean"], torch.zeros(extra)])
    out["std"] = torch.cat([state["std"], torch.ones(extra)])
    w = state["fc_in.weight"]
    out["fc_in.weight"] = torch.cat([w, torch.zeros(w.shape[0], extra)], dim=1)
    if "in_coefs" in state:
        c = state["in_coefs"]
        out["in_coefs"] = torch.cat([c, torch.zeros(c.shape[0], extra)], dim=1)
    out["added_from"] = given
    return out


def widen(state, narrow, hidden, count):
    """The state of a network of `hidden` units that computes what `state`
    (of `narrow` units) does: each new unit's incoming weights are drawn as
    a fresh layer's, its outgoing weights, bias and memory taps are zero, so
    the gains stay the same until training gives the new units a part."""
    gen = torch.Generator().manual_seed(SEED + hidden)
    out = dict(state)

    def fresh(rows, cols):
        bound = 1.0 / math.sqrt(cols)
        return (torch.rand(rows, cols, generator=gen) * 2.0 - 1.0) * bound

    extra = hidden - narrow
    w = state["fc_in.weight"]
    out["fc_in.weight"] = torch.cat([w, fresh(extra, w.shape[1])])
    out["fc_in.bias"] = torch.cat([state["fc_in.bias"], torch.zeros(extra)])
    for i in range(count - 1):
        w = state["fcs.%d.weight" % i]
        top = torch.cat([w, torch.zeros(narrow, extra)], dim=1)
        out["fcs.%d.weight" % i] = torch.cat([top, fresh(extra, hidden)])
        out["fcs.%d.bias" % i] = torch.cat([state["fcs.%d.bias" % i], torch.zeros(extra)])
    w = state["fc_out.weight"]
    out["fc_out.weight"] = torch.cat([w, torch.zeros(w.shape[0], extra)], dim=1)
    for i in range(count):
        c = state["coefs.%d" % i]
        out["coefs.%d" % i] = torch.cat([c, torch.zeros(c.shape[0], extra)], dim=1)
    return out


def refit_direct(state, power):
    """Refits the output rows of `state` (in place) so that their sigmoid
    gains start near the old gains raised to `power`: z -> a z + c, with a
    and c fitted once on a grid of z, in decibels, where the echo's bins
    lie (sigmoid(z)^power has no exact form of that kind; training does
    the rest)."""
    z = np.linspace(-12.0, 12.0, 2401)
    want = -power * np.logaddexp(0.0, -z)  # log of sigmoid(z)^power
    a, c = scipy.optimize.least_squares(
        lambda p: want + np.logaddexp(0.0, -(p[0] * z + p[1])), [power, 0.0]).x
    state["fc_out.weight"] = state["fc_out.weight"] * float(a)
    state["fc_out.bias"] = state["fc_out.bias"] * float(a) + float(c)


def scenario_dirs(folder):
    return sorted(os.path.join(folder, d) for d in os.listdir(folder)
                  if d[0] in "sv" and d[1:].isdigit() and
                  os.path.exists(os.path.join(folder, d, "feat.f32")))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("data")
    ap.add_argument("validation")
    ap.add_argument("out")
    ap.add_argument("--channels", type=int, default=3,
                    help="channels of the mask's input (%d bands each), as captured" % BANDS)
    ap.add_argument("--hidden", type=int, default=320)
    ap.add_argument("--blocks", default="1x20,2x20,4x16,4x16")
    ap.add_argument("--in-block", default="", help="memory block on the input, e.g. 2x24")
    ap.add_argument("--epochs", type=int, default=14)
    ap.add_argument("--qat-epochs", type=int, default=2)
    ap.add_argument("--chunk", type=int, default=300)
    ap.add_argument("--context", type=int, default=0,
                    help="frames of each chunk's past given before it without loss, so that "
                    "the memory blocks hold history as they do in use (the network's span: "
                    "the sum of its blocks' strides times taps)")
    ap.add_argument("--batch", type=int, default=24)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--fixture", default=None)
    ap.add_argument("--under", type=float, default=1.0)
    ap.add_argument("--hf-under", type=float, default=1.5)
    ap.add_argument("--compress", type=float, default=0.5)
    ap.add_argument("--complex", type=float, default=0.3)
    ap.add_argument("--dt-under", type=float, default=1.0)
    ap.add_argument("--dt-over", type=float, default=0.0)
    ap.add_argument("--far", type=float, default=2.0)
    ap.add_argument("--burst", type=float, default=0.05)
    ap.add_argument("--onset", type=float, default=0.0,
                    help="weight added to the first %.1f s of far-end single talk" % ONSET_S)
    ap.add_argument("--near", type=float, default=0.0,
                    help="weight added to the frames of the near end alone (no echo)")
    ap.add_argument("--near-onset", type=float, default=0.0,
                    help="weight added to the first %.1f s of each stretch of the near end" % ONSET_S)
    ap.add_argument("--dominant", type=float, default=0.0,
                    help="weight added to the frames of the near end 20 dB above the echo")
    ap.add_argument("--change", type=float, default=0.0,
                    help="extra weight of the frames in the 2 s after an echo-path change")
    ap.add_argument("--sdr", type=float, default=0.0)
    ap.add_argument("--logmel", type=float, default=0.0,
                    help="weight of the distance in the recognizer's log mel band powers, on "
                    "the written file's gains")
    ap.add_argument("--levels", default="",
                    help="LOW,HIGH (as --levels=-20,6): each training chunk's features as if "
                    "its signals were that many dB louder or quieter (uniform; empty: as "
                    "captured)")
    ap.add_argument("--limit", type=int, default=0, help="train on the first N scenarios only")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--exponents", default="1.25,2",
                    help="main and recognition exponents of the gains (1,1: one output of 321 "
                    "direct gains)")
    ap.add_argument("--direct", type=float, default=0.0,
                    help="write 321 direct gains, the trained gains raised to this power "
                    "(in place of --exponents)")
    ap.add_argument("--logits", default="",
                    help="SCALE,SHIFT: write 321 direct gains of the logits times SCALE plus "
                    "SHIFT (mask_exponents.py --logits; in place of --exponents)")
    ap.add_argument("--init", default=None,
                    help="start from this state: a .pt of a run, or a written description "
                    "(.json), whose feature mean and deviation it keeps (a description of "
                    "fewer units than --hidden is widened)")
    args = ap.parse_args()
    global IN_DIM
    IN_DIM = BANDS * args.channels
    try:  # checked before the data is loaded, not after the training
        exponents = mask_exponents.parse(args.exponents)
    except ValueError as e:
        raise SystemExit("--exponents %s: %s" % (args.exponents, e))
    if args.direct:
        if not 0.5 <= args.direct <= 4.0:
            raise SystemExit("--direct %g: the power must lie in [0.5, 4]" % args.direct)
        exponents = (1.0, 1.0)
    logits = None
    if args.logits:
        try:
            logits = mask_exponents.parse_logits(args.logits)
        except ValueError as e:
            raise SystemExit("--logits %s: %s" % (args.logits, e))
        exponents = (1.0, 1.0)

    def loss_gains(g):
        """The gains the loss sees from the network's outputs (the file's gains)."""
        return g.clamp_min(1e-12) ** (1.0 / args.direct) if args.direct else g

    def file_gains(g):
        """The written file's main gains for the gains the loss sees (torch)."""
        if logits:
            return torch.sigmoid(logits[0] * torch.logit(g, eps=1e-7) + logits[1])
        if args.direct:
            return g ** args.direct
        return g.clamp_min(1e-12) ** exponents[0]

    blocks = parse_blocks(args.blocks)
    in_block = parse_blocks(args.in_block)[0] if args.in_block else None
    described = None  # the state of a description given to --init, read before the data
    if args.init and args.init.endswith(".json"):
        try:
            with open(args.init) as f:
                given = json.load(f)
            described = state_of_description(given, args.hidden, blocks, in_block)
            if args.direct and mask_exponents.is_sigmoid_of(given, 2 * BINS):
                refit_direct(described, float(given["mask_exponents"][0]))
        except (OSError, AttributeError, KeyError, TypeError, ValueError) as e:
            raise SystemExit("--init %s: %s" % (args.init, e))

    torch.set_num_threads(args.threads)
    torch.manual_seed(SEED)
    rng = np.random.default_rng(SEED)
    os.makedirs(args.out, exist_ok=True)
    log = open(os.path.join(args.out, "train.log"), "w")

    def say(text):
        print(text, flush=True)
        log.write(text + "\n")
        log.flush()

    start = time.time()
    dirs = scenario_dirs(args.data)
    train = [d for d in dirs if int(os.path.basename(d)[1:]) % 10 != 9]
    held = [d for d in dirs if int(os.path.basename(d)[1:]) % 10 == 9]
    if args.limit:
        train = train[: args.limit]
    valid = scenario_dirs(args.validation)
    data = {p: load_scenario(p, p not in valid) for p in train + held + valid}
    say("options: " + " ".join("%s=%s" % kv for kv in sorted(vars(args).items())))
    say("scenarios: %d training, %d held out, %d validation; loaded in %.0f s" %
        (len(train), len(held), len(valid), time.time() - start))

    def moments(first):
        """Mean and deviation of the training features from column `first`
        on, in float64, a scenario at a time."""
        count = sum(data[p]["feat"].shape[0] for p in train)
        mean = sum(data[p]["feat"][:, first:].astype(np.float64).sum(axis=0)
                   for p in train) / count
        var = sum(((data[p]["feat"][:, first:].astype(np.float64) - mean) ** 2).sum(axis=0)
                  for p in train) / count
        return mean.astype(np.float32), (np.sqrt(var) + 1e-3).astype(np.float32)

    if args.init:  # the state given holds its own mean and deviation
        mean, std = np.zeros(IN_DIM, np.float32), np.ones(IN_DIM, np.float32)
    else:
        mean, std = moments(0)
    model = Mask(mean, std, args.hidden, blocks, in_block)
    torch.nn.init.constant_(model.fc_out.bias, 1.0)
    if described is not None:
        added = described.pop("added_from", None)
        if added is not None:  # the channels the description lacks: the data's moments
            m, d = moments(added)
            described["mean"][added:] = torch.from_numpy(m)
            described["std"][added:] = torch.from_numpy(d)
            say("the description's %d inputs are given %d more (zero weights)" %
                (added, IN_DIM - added))
        model.load_state_dict(described)
    elif args.init:
        model.load_state_dict(torch.load(args.init))
    say("network: hidden %d, memory blocks %s, input memory %s, %d multiply-accumulates per "
        "frame" % (args.hidden, args.blocks, args.in_block or "none", model.macs()))
    if args.direct:
        say("the file's gains: the trained gains to the power %g, written directly "
            "(--exponents unused)" % args.direct)

    chunk = args.chunk
    level_range = None
    if args.levels:
        try:
            lo, hi = (float(v) for v in args.levels.split(","))
        except ValueError:
            raise SystemExit("--levels takes LOW,HIGH in dB")
        if not lo <= hi:
            raise SystemExit("--levels takes LOW,HIGH in dB")
        level_range = (lo, hi)
        say("chunks at levels of %g to %g dB against their own" % (lo, hi))

    context = max(args.context, 0)
    span = chunk + context  # frames per item

    def chunks():
        """(scenario, first frame of the item, first frame with loss, end of the loss)."""
        items = []
        for p in train:
            frames = data[p]["feat"].shape[0]
            if frames < span:
                continue
            off = int(rng.integers(0, chunk))
            for s in range(off, frames - chunk + 1, chunk):
                if s >= context:
                    # (Without context the memory fills over WARM frames.)
                    items.append((p, s - context, max(s, s - context + WARM), s + chunk))
                else:
                    # Near the scenario's start the item starts with it, as
                    # the mask does; the first item's loss reaches back to
                    # the end of the memory's warm-up, a later one's (with
                    # more context than a chunk) begins where it is due.
                    items.append((p, 0, WARM if s == off else s, s + chunk))
        return items

    def batch(items):
        f = np.stack([data[p]["feat"][s:s + span] for p, s, _, _ in items]).astype(np.float32)
        if level_range is not None:
            # Each chunk as if every signal were louder or quieter by a
            # level of the range: its log-mel powers move together, the
            # filter bank's floor staying where it is; the gains to learn
            # are the same.
            shift = rng.uniform(level_range[0], level_range[1], size=(len(items), 1, 1))
            f = np.maximum(f + (shift * (math.log(10.0) / 10.0)).astype(np.float32),
                           np.float32(LOG_FLOOR))
        e = np.stack([data[p]["ch0"][HOP * s: HOP * (s + span + 1)] for p, s, _, _ in items])
        t = np.stack([target_of(data[p], HOP * s, HOP * (s + span + 1)) for p, s, _, _ in items])
        kinds = {k: torch.from_numpy(np.stack([data[p][k][s:s + span] for p, s, _, _ in items]))
                 for k in FRAME_KINDS}
        keep = np.zeros((len(items), span), np.float32)
        for i, (_, s, first, end) in enumerate(items):
            keep[i, first - s:end - s] = 1.0
        return (torch.from_numpy(f), spectra(torch.from_numpy(e.astype(np.float32))),
                spectra(torch.from_numpy(t)), kinds, torch.from_numpy(keep))

    def eval_loss(paths):
        """The mean loss over whole scenarios, as text ("-" for none); without
        --logmel, so that runs of any weight compare."""
        if not paths:
            return "-"
        model.eval()
        total = 0.0
        with torch.no_grad():
            for p in paths:
                d = data[p]
                f = torch.from_numpy(d["feat"].astype(np.float32))[None]
                n = f.shape[1]
                e = spectra(torch.from_numpy(d["ch0"][: HOP * (n + 1)].astype(np.float32))[None])
                t = spectra(torch.from_numpy(target_of(d, 0, HOP * (n + 1)))[None])
                kinds = {k: torch.from_numpy(d[k])[None] for k in FRAME_KINDS}
                total += loss_fn(loss_gains(model(f)), e, t, kinds, args).item()
        model.train()
        return "%.5f" % (total / len(paths))

    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    total_epochs = args.epochs + args.qat_epochs
    steps_per_epoch = math.ceil(len(chunks()) / args.batch)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=args.lr, total_steps=total_epochs *
                                                steps_per_epoch + 10, pct_start=0.08)
    say("chunks of %d frames per epoch: about %d, %d steps" %
        (chunk, steps_per_epoch * args.batch, steps_per_epoch))
    for epoch in range(total_epochs):
        model.quantise = epoch >= args.epochs
        items = chunks()
        order = rng.permutation(len(items))
        running = 0.0
        steps = 0
        for b in range(0, len(order) - args.batch + 1, args.batch):
            f, e, t, kinds, keep = batch([items[i] for i in order[b:b + args.batch]])
            loss = loss_fn(loss_gains(model(f)), e, t, kinds, args, file_gains, keep)
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
            opt.step()
            # The schedule's length is an estimate (each epoch draws its
            # chunk offsets anew): past its end the rate stays at its last.
            if sched.last_epoch + 1 < sched.total_steps:
                sched.step()
            running += loss.item()
            steps += 1
        # (With fewer chunks than a batch no step is taken: no training loss.)
        trained = "%.5f" % (running / steps) if steps else "- (no full batch)"
        say("epoch %2d%s: training loss %s, held-out loss %s, validation loss %s (%.0f s)" %
            (epoch, " (int8 rows)" if model.quantise else "", trained, eval_loss(held),
             eval_loss(valid), time.time() - start))
        torch.save(model.state_dict(), os.path.join(args.out, "state.pt"))

    model.quantise = True
    model.eval()
    desc = describe(model, "mindaes_dfsmn")
    # The written file, and the network's outputs as it gives them.
    if exponents != (1.0, 1.0):
        desc = mask_exponents.with_exponents(desc, *exponents)
        outputs = mask_exponents.split_gains
    elif logits:
        desc = mask_exponents.scaled_logits(desc, *logits)
        outputs = lambda g: mask_exponents.scaled_gains(g, *logits)
    else:
        outputs = lambda g: g
    with open(os.path.join(args.out, "mindaes_dfsmn.json"), "w") as f:
        f.write(json.dumps(desc, separators=(",", ":")))
        f.write("\n")
    # The float network's gains on the validation scenarios, for mask_verify.
    with torch.no_grad():
        os.makedirs(os.path.join(args.out, "gains"), exist_ok=True)
        for p in valid:
            g = outputs(model(torch.from_numpy(data[p]["feat"])[None])[0].numpy())
            g.astype(np.float32).tofile(os.path.join(args.out, "gains", os.path.basename(p) + ".f32"))
        if args.fixture:
            p = valid[0]
            feats = data[p]["feat"][300:348]
            g = outputs(model(torch.from_numpy(feats)[None])[0].numpy()).astype(np.float32)
            with open(args.fixture, "wb") as out:
                np.array([feats.shape[0], IN_DIM, g.shape[1]], np.int32).tofile(out)
                feats.astype(np.float32).tofile(out)
                g.tofile(out)
    say("done in %.0f s" % (time.time() - start))


if __name__ == "__main__":
    main()
