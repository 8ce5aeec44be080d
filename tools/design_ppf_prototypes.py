#!/usr/bin/python3
"""Designs the prototype windows of the two polyphase filter banks and writes
them as frontend/dsp/ppf_bank_prototypes.cc.

Run from the repository root:  tools/design_ppf_prototypes.py [--evaluate FILE]
(needs numpy and scipy; the Debian python3 has them).

Structure of the banks (frontend/dsp/ppf_bank.cc): block B, a prototype g of
six segments of B taps, a 2B-point DFT. The analysis weights the six newest
blocks with g reversed and folds them into 2B samples; the synthesis weights
the periodically extended 2B inverse transform with g as stored and
overlap-adds six blocks. With the subbands untouched, output sample t of a
block is

    y[s] = sum_j c_j(t) x[s - (5B - 2B j')]

where, with a_p = g[pB + t] and b_q = g[qB + B - 1 - t], c at odd power
n = p + q is sum_{p+q=n} a_p b_q (n = 1, 3, ..., 9 gives delays B, 3B, ...,
9B). Perfect reconstruction with delay D = nB therefore asks, for every
polyphase pair (t, B - 1 - t): the odd part of A(z) B(z) equals z^n
(n = 1 for mode 1, delay 160; n = 3 for mode 5, delay 960).

The tables are constant data of the system with a few fixed values (ANCHORS):
mode 1 starts 0.10978011, 0.11409635, 0.11848584, 0.12294656, peaks at
1.0275528 at index 208 and ends -0.01912595; mode 5 starts -0.01921299 and
peaks at 0.9594698 at index 734. These taps are held at exactly those float
values, and every other tap is kept below the peak value (so the table's
maximum is the quoted one, at its index).

Within those constraints the design minimises the stopband energy of g
beyond one bin spacing (|w| >= pi / B, where aliasing into a subband begins
at the subband rate), by an augmented Lagrangian with L-BFGS-B (the anchors
and the cap are bounds of the variables), followed by Gauss-Newton steps
onto the reconstruction constraints that leave the anchors alone. Each
polyphase pair has 12 taps, 5 constraints and at most 2 anchors, so the
constraints are met to double precision before rounding to float. The
report printed at the end gives, per table: the reconstruction error of the
whole bank (with the 0.9 pre- and de-emphasis) on white noise and a chirp;
the largest deviation of the distortion function from a pure delay and the
energy of the round trip's alias terms (both zero for perfect
reconstruction); the alias-to-signal ratio of a subband (energy the
analysis filter lets in at the frequencies that alias onto a frequency of
the channel's own band, over the energy it passes there), worst and mean
over the own band (half a bin spacing either side of the centre); and the
stopband attenuation. `--evaluate FILE` prints the same figures for the
tables of a generated file.

The fixed values are not where the smooth optimum of this design lies, and
they cost some attenuation: without them the design reaches -29.5 dB (mode
1) and -33.5 dB (mode 5) of stopband energy, with them -29.1 dB and -33.1 dB,
and -28.1 dB for mode 1 once its other taps are held below the peak (left
free, its top rises to 1.09 at index 222; held, it is flat at the cap on
both sides of index 208). Held exactly, the fixed taps step away from their
neighbours (mode 1: tap 3 to 4 and the last tap; mode 5: the first tap and
tap 734, 0.04 above its neighbours); a step in one tap adds only a broadband
floor 75 dB or more below the passband, which the stopband criterion weighs as
it should.

Trading reconstruction for attenuation does not pay with this structure:
replacing the constraints by a penalty that leaves -84 dB of reconstruction
error lowers the stopband energy by only 0.1 dB, and random starting points
end at the same optimum, so the constraints are met exactly.
"""

import argparse
import os
import re
import sys
import textwrap

import numpy as np
from scipy.optimize import minimize

SEGMENTS = 6
MODES = {
    # name: (table name, B, odd power n of the delay nB)
    1: ("_WINDOW_PPFA", 160, 1),
    5: ("_WINDOW_PPFA_320_1920_DELAY960", 320, 3),
}
# Fixed taps per mode: index -> value, and the index of the peak.
ANCHORS = {
    1: ({0: 0.10978011, 1: 0.11409635, 2: 0.11848584, 3: 0.12294656, 208: 1.0275528,
         959: -0.01912595}, 208),
    5: ({0: -0.01921299, 734: 0.9594698}, 734),
}
# Every other tap stays this far (relative) below the peak, so that the
# peak remains the strict maximum in float.
PEAK_MARGIN = 1e-6
EMPHASIS = 0.9


def fixed_taps(mode):
    """Anchors as the float values the table stores, and the cap of the others."""
    values, peak = ANCHORS[mode]
    fixed = {i: float(np.float32(v)) for i, v in values.items()}
    return fixed, fixed[peak] * (1.0 - PEAK_MARGIN)


def polyphase(g, b):
    """(6, B/2) arrays a[p, t] = g[pB + t], c[q, t] = g[qB + B - 1 - t]."""
    p = g.reshape(SEGMENTS, b)
    return p[:, : b // 2], p[:, ::-1][:, : b // 2]


def constraints(g, b, n0):
    """Residuals r[j, t] of the odd powers 1, 3, ..., 9 (target 1 at n0)."""
    a, c = polyphase(g, b)
    res = []
    for n in range(1, 2 * SEGMENTS - 1, 2):
        s = np.zeros(b // 2)
        for p in range(SEGMENTS):
            q = n - p
            if 0 <= q < SEGMENTS:
                s += a[p] * c[q]
        res.append(s - (1.0 if n == n0 else 0.0))
    return np.array(res)


def constraint_grad(g, b, lam):
    """Gradient of sum(lam * r) with respect to g."""
    a, c = polyphase(g, b)
    ga = np.zeros_like(a)
    gc = np.zeros_like(c)
    for j, n in enumerate(range(1, 2 * SEGMENTS - 1, 2)):
        for p in range(SEGMENTS):
            q = n - p
            if 0 <= q < SEGMENTS:
                ga[p] += lam[j] * c[q]
                gc[q] += lam[j] * a[p]
    full = np.zeros((SEGMENTS, b))
    full[:, : b // 2] += ga
    full[:, ::-1][:, : b // 2] += gc
    # the reversed view writes through to full
    return full.reshape(-1)


def stopband_matrix(length, ws):
    d = np.arange(length)
    col = np.empty(length)
    col[0] = (np.pi - ws) / np.pi
    col[1:] = -np.sin(ws * d[1:]) / (np.pi * d[1:])
    idx = np.abs(d[:, None] - d[None, :])
    return col[idx]


def initial(b, n0):
    """Sine window of two segments, placed so that it meets the constraints."""
    g = np.zeros(SEGMENTS * b)
    m = np.arange(2 * b)
    start = (n0 - 1) // 2 * b
    g[start : start + 2 * b] = np.sin(np.pi * (m + 0.5) / (2 * b))
    return g


def project(g, b, n0, fixed, iterations=20):
    """Gauss-Newton steps onto the constraints (minimum-norm corrections of
    the taps that are not fixed)."""
    for _ in range(iterations):
        r = constraints(g, b, n0).reshape(-1)
        if np.max(np.abs(r)) < 1e-15:
            break
        # Jacobian rows: one per (j, t); build densely per pair (12 unknowns).
        a, c = polyphase(g, b)
        half = b // 2
        step = np.zeros((SEGMENTS, b))
        for t in range(half):
            jac = np.zeros((5, 2 * SEGMENTS))
            for j, n in enumerate(range(1, 2 * SEGMENTS - 1, 2)):
                for p in range(SEGMENTS):
                    q = n - p
                    if 0 <= q < SEGMENTS:
                        jac[j, p] += c[q, t]
                        jac[j, SEGMENTS + q] += a[p, t]
            free = [p for p in range(SEGMENTS) if p * b + t not in fixed]
            free += [SEGMENTS + q for q in range(SEGMENTS) if q * b + b - 1 - t not in fixed]
            rt = r.reshape(5, half)[:, t]
            delta = np.zeros(2 * SEGMENTS)
            delta[free] = np.linalg.lstsq(jac[:, free], rt, rcond=None)[0]
            step[:, t] -= delta[:SEGMENTS]
            step[:, b - 1 - t] -= delta[SEGMENTS:]
        g = g + step.reshape(-1)
    return g


def design(b, n0, fixed, cap, ws_factor=1.0, outer=25, verbose=True):
    length = SEGMENTS * b
    q = stopband_matrix(length, ws_factor * np.pi / b)
    g = initial(b, n0) if cap is None else np.minimum(initial(b, n0), cap)
    for i, v in fixed.items():
        g[i] = v
    bounds = [(fixed[i], fixed[i]) if i in fixed else (None, cap) for i in range(length)]
    scale = 1.0 / (g @ g)
    lam = np.zeros((5, b // 2))
    mu = 10.0

    def fun(x):
        r = constraints(x, b, n0)
        qx = q @ x
        f = scale * (x @ qx) + np.sum(lam * r) + 0.5 * mu * np.sum(r * r)
        grad = 2.0 * scale * qx + constraint_grad(x, b, lam + mu * r)
        return f, grad

    for it in range(outer):
        res = minimize(fun, g, jac=True, method="L-BFGS-B", bounds=bounds,
                       options={"maxiter": 4000, "maxcor": 30, "ftol": 1e-15, "gtol": 1e-12})
        g = res.x
        r = constraints(g, b, n0)
        lam = lam + mu * r
        viol = np.max(np.abs(r))
        if verbose:
            print(f"  B={b} outer {it}: stopband {10*np.log10(g @ q @ g / (g @ g)):.2f} dB,"
                  f" max violation {viol:.2e}", file=sys.stderr)
        if viol < 1e-10:
            break
        mu = min(mu * 2.0, 1e5)
    return project(g, b, n0, fixed)


# ---- evaluation ------------------------------------------------------------

def bank_roundtrip(g, b, x):
    """Analysis then synthesis in double precision (as the C++ banks)."""
    length = SEGMENTS * b
    ana = g[::-1]
    pre = np.empty_like(x)
    pre[0] = x[0]
    pre[1:] = x[1:] - EMPHASIS * x[:-1]
    blocks = len(x) // b
    buf = np.zeros(length)
    acc = np.zeros(length + b)
    out = np.zeros(blocks * b)
    for k in range(blocks):
        buf = np.concatenate([buf[b:], pre[k * b : (k + 1) * b]])
        z = buf * ana
        u = z.reshape(3, 2 * b).sum(axis=0)
        spectrum = np.fft.rfft(u)
        v = np.fft.irfft(spectrum, 2 * b)
        acc[:length] += np.tile(v, 3) * g
        out[k * b : (k + 1) * b] = acc[:b]
        acc = np.concatenate([acc[b:], np.zeros(b)])
    y = np.empty_like(out)
    state = 0.0
    for i in range(len(out)):
        state = out[i] + EMPHASIS * state
        y[i] = state
    return y


def reconstruction_db(g, b, delay, x):
    y = bank_roundtrip(g, b, x)
    skip = SEGMENTS * b * 2
    ref = x[skip - delay : len(y) - delay]
    err = y[skip:] - ref
    return 10 * np.log10(np.sum(err ** 2) / np.sum(ref ** 2))


def stopband_figures(g, b, ws_factor=1.0):
    m = 1 << 18
    h = np.abs(np.fft.rfft(g, m))
    w = np.arange(len(h)) * 2 * np.pi / m
    peak = h[0]
    stop = w >= ws_factor * np.pi / b
    worst = 20 * np.log10(np.max(h[stop]) / peak)
    energy = 10 * np.log10(np.sum(h[stop] ** 2) / np.sum(h ** 2))
    far = w >= 2 * np.pi / b
    worst_far = 20 * np.log10(np.max(h[far]) / peak)
    return worst, energy, worst_far


def impulse_responses(g, b):
    """Round trip (no emphasis, subbands untouched) of a unit impulse at each
    phase s of a block: rows y_s[m], m samples after the impulse."""
    length = SEGMENTS * b
    ana = g[::-1]
    blocks = 2 * SEGMENTS + 2
    x = np.zeros((b, blocks * b))
    x[np.arange(b), b * SEGMENTS + np.arange(b)] = 1.0
    buf = np.zeros((b, length))
    acc = np.zeros((b, length + b))
    out = np.zeros((b, blocks * b))
    for k in range(blocks):
        buf = np.concatenate([buf[:, b:], x[:, k * b : (k + 1) * b]], axis=1)
        u = (buf * ana).reshape(b, 3, 2 * b).sum(axis=1)
        v = np.fft.irfft(np.fft.rfft(u, axis=1), 2 * b, axis=1)
        acc[:, :length] += np.tile(v, 3) * g
        out[:, k * b : (k + 1) * b] = acc[:, :b]
        acc = np.concatenate([acc[:, b:], np.zeros((b, b))], axis=1)
    span = (blocks - SEGMENTS - 1) * b
    return np.stack([out[s, b * SEGMENTS + s : b * SEGMENTS + s + span] for s in range(b)])


def reconstruction_figures(g, b, delay):
    """Largest |T(w) - exp(-jwD)| of the distortion function T (the round
    trip averaged over the input phase) and the energy of the alias terms
    (what varies with the phase), both in dB relative to the impulse."""
    y = impulse_responses(g, b)
    t = y.mean(axis=0)
    target = np.zeros_like(t)
    target[delay] = 1.0
    spectrum = np.fft.rfft(t - target, 1 << 16)
    distortion = 20 * np.log10(np.max(np.abs(spectrum)) + 1e-300)
    alias = 10 * np.log10(np.sum((y - t) ** 2) / b + 1e-300)
    return distortion, alias


def alias_to_signal(g, b):
    """Worst and mean (dB) over a channel's own band of the energy the
    analysis filter passes at the frequencies that alias onto w, over the
    energy it passes at w. The subbands are sampled every B samples, so
    w + 2 pi l / B (l != 0) fall onto w."""
    m = b * 1024
    h2 = np.abs(np.fft.fft(g, m)) ** 2
    step = m // b
    own = np.arange(-(m // (4 * b)), m // (4 * b) + 1)
    signal = h2[own % m]
    alias = np.zeros(len(own))
    for l in range(1, b):
        alias += h2[(own + l * step) % m]
    ratio = alias / signal
    return 10 * np.log10(np.max(ratio)), 10 * np.log10(np.mean(ratio))


def figures(mode, g32, rng):
    """One line of figures of a float table."""
    name, b, n0 = MODES[mode]
    noise = rng.standard_normal(400 * b)
    t = np.arange(400 * b) / 16000.0
    dur = t[-1]
    chirp = np.sin(2 * np.pi * (20 * t + (7980 / (2 * dur)) * t * t))
    e_noise = reconstruction_db(g32, b, n0 * b, noise)
    e_chirp = reconstruction_db(g32, b, n0 * b, chirp)
    distortion, alias = reconstruction_figures(g32, b, n0 * b)
    asr_worst, asr_mean = alias_to_signal(g32, b)
    worst, energy, worst_far = stopband_figures(g32, b)
    top = int(np.argmax(g32))
    return (f"mode {mode} ({name}, {SEGMENTS * b} taps, delay {n0 * b}; starts {g32[0]:.8g},"
            f" peaks at {g32[top]:.8g} at index {top}, ends {g32[-1]:.8g}): reconstruction in double"
            f" precision {e_noise:.1f} dB (noise), {e_chirp:.1f} dB (chirp); distortion function"
            f" within {distortion:.1f} dB of a pure delay; alias terms {alias:.1f} dB;"
            f" alias-to-signal in a subband: worst {asr_worst:.1f} dB, mean {asr_mean:.1f} dB;"
            f" stopband from one bin: peak {worst:.1f} dB, energy {energy:.1f} dB; from two bins:"
            f" peak {worst_far:.1f} dB")


def read_tables(path):
    """The tables of a generated file: name -> values."""
    with open(path) as f:
        text = f.read()
    tables = {}
    for mode, (name, b, _) in MODES.items():
        match = re.search(re.escape(name) + r"\[(\d+)\] = \{(.*?)\};", text, re.S)
        if match is None:
            sys.exit(f"{path}: no table {name}")
        values = [float(v.strip().rstrip("f")) for v in match.group(2).split(",") if v.strip()]
        if len(values) != SEGMENTS * b:
            sys.exit(f"{path}: {name} holds {len(values)} values, not {SEGMENTS * b}")
        tables[mode] = np.array(values)
    return tables


def check(mode, g32):
    """The anchors hold exactly and the peak is the strict maximum."""
    fixed, _ = fixed_taps(mode)
    peak = ANCHORS[mode][1]
    for i, v in fixed.items():
        if g32[i] != v:
            sys.exit(f"mode {mode}: tap {i} is {g32[i]!r}, not {v!r}")
    others = np.delete(g32, peak)
    if not np.max(others) < g32[peak]:
        sys.exit(f"mode {mode}: tap {int(np.argmax(g32))} is not below the peak")


def c_float(v):
    text = f"{np.float32(v):.9g}"
    if "." not in text and "e" not in text:
        text += ".0"
    return text + "f"


def write_table(path, tables, notes):
    lines = [
        "// Prototype windows of the polyphase filter banks (frontend/dsp/ppf_bank.h).",
        "// Generated by tools/design_ppf_prototypes.py; do not edit, run the tool again.",
    ]
    for n in notes:
        lines += ["// " + part for part in textwrap.wrap(n, 96)]
    lines += ['#include "frontend/dsp/ppf_bank.h"', "", "// clang-format off"]
    for name, g in tables:
        vals = [c_float(v) for v in g]
        lines.append(f"const float {name}[{len(g)}] = {{")
        for i in range(0, len(vals), 6):
            lines.append("    " + ", ".join(vals[i : i + 6]) + ",")
        lines.append("};")
        lines.append("")
    lines.append("// clang-format on")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", default=os.path.join("frontend", "dsp", "ppf_bank_prototypes.cc"))
    parser.add_argument("--evaluate", metavar="FILE",
                        help="print the figures of the tables in FILE and design nothing")
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    if args.evaluate:
        for mode, g in read_tables(args.evaluate).items():
            print(figures(mode, g, rng))
        return
    tables, notes = [], []
    for mode, (name, b, n0) in MODES.items():
        fixed, cap = fixed_taps(mode)
        g = design(b, n0, fixed, cap)
        g32 = g.astype(np.float32).astype(np.float64)
        check(mode, g32)
        note = figures(mode, g32, rng)
        print(note)
        notes.append(note)
        tables.append((name, g32))
    write_table(args.out, tables, notes)


if __name__ == "__main__":
    main()
