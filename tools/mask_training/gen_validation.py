#!/usr/bin/python3
"""Generates the validation scenarios of the echo-suppression mask.

A generator of its own, apart from gen_scenarios.py (which makes the
training data): other seeds, the validation voices and validation
sentences of tools/speech/speech.py (which training never uses), and its
own models of the room (a diffuse tail with arrivals that grow denser with
time, decaying per octave band, behind a direct sound and sparse early
echoes), of the loudspeaker (a driven resonance with a cone break-up peak)
and of the overdrive (arctangent and asymmetric clipping). Variants of the
mask are chosen on these scenarios, never on the benchmarks.

Every scenario is 32 s with a fixed layout, so that each measurement has its
stretch:
   0-10 s  far end alone (convergence, then echo reduction)
  10-20 s  double talk: the near end's sentences over the far end
  20-26 s  the far end talks in short utterances with pauses under 1 s
           (the chain stays on); the near end talks in those pauses
  26-32 s  far end alone again (echo reduction; the path changes at 26 s
           in the path-change condition)
Conditions (16 scenarios each): linear, delayed (bulk delay 150-300 ms),
clipping (overdriven loudspeaker), path_change. In ten of each sixteen the
near end lies 0-6 dB below the echo and white noise of -72 to -66 dBFS is
added ("held-out-like"); in the other six the levels are drawn wide (speech
-45 to -10 dBFS, the near end 15 dB below to 10 dB above the echo, noise of
several colours at -75 to -40 dBFS). Bulk delays lie in 5-300 ms (150-300 ms
for "delayed"), reverberation times in 150-800 ms.

Usage: gen_validation.py <out folder> [--jobs N] [--draw D] [--gain-db G]
--draw D (1-99) draws the 64 scenarios again with other seeds from the same
voices: a second set on which to see how far the set's figures move by
the draw alone (0, the default, is the validation set).
--gain-db G (-40 to 20) moves every level of the set (reference, echo,
near end and noise) by G dB, the draws otherwise the same: a quieter or
louder device, to see how the chain's figures depend on the level.
Writes <out>/v000 ... like gen_scenarios.py (mic.raw, ref.raw, near.f32,
noise.f32, meta.json) and the talker pool in <out>/pool.
"""

import argparse
import json
import multiprocessing
import os
import sys

import numpy as np
import scipy.signal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "speech"))
import speech  # noqa: E402

import scenario_files  # noqa: E402

RATE = 16000
SECONDS = 32
SEED_BASE = 515000
DRAW_STRIDE = 1000  # the scenarios' seeds of --draw D start at SEED_BASE + D x this
POOL_SEED = 616000
CONDITIONS = ("linear", "delayed", "clipping", "path_change")
PER_CONDITION = 16
HELD_OUT_LIKE = 10


def db(v):
    return 10.0 ** (v / 20.0)


def level(x):
    """Active level: RMS over the 20 ms frames within 40 dB of the loudest."""
    f = x[: len(x) // 320 * 320].reshape(-1, 320)
    e = (f ** 2).mean(axis=1)
    if e.size == 0 or e.max() <= 0:
        return 1e-9
    return float(np.sqrt(e[e > e.max() * 1e-4].mean()))


# --- talkers ---

def voices_of_validation():
    out = {}
    for e, v in speech.voices():
        if speech.voice_split(e, v) == "validation":
            out.setdefault(e, []).append(v)
    return out


def synth_talker(args):
    """(engine, voice, [utterances]) of validation talker i."""
    i, by_engine = args
    rng = np.random.default_rng(POOL_SEED + i)
    # Half the talkers are the recognisable English voices (flite,
    # festival), as near ends in conversations are; the rest espeak-ng.
    if rng.uniform() < 0.5:
        engine = "flite" if rng.uniform() < 0.4 else "festival"
    else:
        engine = "espeak-ng"
    voice = by_engine[engine][int(rng.integers(len(by_engine[engine])))]
    lang = speech.voice_language(engine, voice)
    lines = speech.sentences("validation", lang) or speech.sentences("validation", "en")
    picked = [lines[int(k)] for k in rng.choice(len(lines), size=12)]
    utts = speech.synthesize_many(engine, voice, picked, speed=float(rng.uniform(0.9, 1.2)),
                                  pitch=int(rng.integers(20, 80)) if engine == "espeak-ng" else None)
    out = []
    for u in utts:
        u = u.astype(np.float64)
        if len(u) == 0:
            continue
        idx = np.nonzero(np.abs(u) > 2e-3 * (np.abs(u).max() + 1e-12))[0]
        if len(idx) > RATE // 4:
            out.append(u[idx[0]: idx[-1] + 1])
    return engine, voice, out


def build_pool(folder, count, jobs):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "index.json")
    if os.path.exists(path):
        with open(path) as f:
            index = json.load(f)
        if index.get("count") == count and index.get("seed") == POOL_SEED:
            return index
    by_engine = voices_of_validation()
    talkers = []
    with multiprocessing.Pool(jobs) as pool:
        for i, (engine, voice, utts) in enumerate(pool.imap(synth_talker,
                                                            [(i, by_engine) for i in range(count)])):
            if len(utts) < 4:
                continue
            name = "v%03d.npy" % i
            np.save(os.path.join(folder, name), np.concatenate(utts).astype(np.float32))
            talkers.append({"file": name, "engine": engine, "voice": voice,
                            "lengths": [len(u) for u in utts]})
    index = {"count": count, "seed": POOL_SEED, "talkers": talkers}
    with open(path, "w") as f:
        json.dump(index, f, indent=0)
    return index


def load_talker(folder, entry):
    x = np.load(os.path.join(folder, entry["file"])).astype(np.float64)
    b = np.cumsum([0] + entry["lengths"])
    return [x[b[i]:b[i + 1]] for i in range(len(b) - 1)]


def place(rng, utts, n, start, end, gap_lo, gap_hi, out=None, onsets=None):
    """Utterances one after another in [start, end), gaps of gap_lo-gap_hi s.
    Returns the signal and the (start, stop) of each utterance."""
    out = np.zeros(n) if out is None else out
    spans = []
    pos = start
    k = int(rng.integers(len(utts)))
    while pos < end:
        u = utts[k % len(utts)]
        k += 1
        u = u / level(u) * rng.uniform(0.8, 1.25)
        stop = min(end, pos + len(u))
        out[pos:stop] += u[: stop - pos]
        spans.append((pos, stop))
        pos = stop + int(rng.uniform(gap_lo, gap_hi) * RATE)
    return out, spans


# --- acoustics of their own ---

def octave_tail_rir(rng, rt60_s, drr_db, n):
    """Direct sound, a few sparse early echoes, then a diffuse tail whose
    arrivals grow denser with t^2, decaying per octave band."""
    h = np.zeros(n)
    h[0] = 1.0
    t = np.arange(n) / RATE
    density = np.minimum(1.0, 2000.0 * (t + 0.002) ** 2)  # arrivals per sample, rising
    arrivals = (rng.uniform(size=n) < density) * rng.choice([-1.0, 1.0], size=n)
    arrivals *= rng.rayleigh(1.0, n)
    tail = np.zeros(n)
    centres = [125, 250, 500, 1000, 2000, 4000]
    for c in centres:
        lo, hi = c / np.sqrt(2), min(c * np.sqrt(2), 7900)
        sos = scipy.signal.butter(3, [lo / (RATE / 2), hi / (RATE / 2)], "bandpass", output="sos")
        rt_band = rt60_s * (1.15 if c < 400 else 1.0 if c < 1500 else rng.uniform(0.6, 0.9))
        tail += scipy.signal.sosfilt(sos, arrivals) * np.exp(-6.9078 * t / rt_band)
    tail[: int(0.004 * RATE)] = 0.0
    for _ in range(int(rng.integers(2, 6))):
        at = int(rng.uniform(0.002, 0.03) * RATE)
        tail[at] += rng.uniform(-0.6, 0.6) * np.sqrt((tail ** 2).sum() / max(n, 1)) * 40
    tail *= np.sqrt(10 ** (-drr_db / 10.0) / ((tail ** 2).sum() + 1e-12))
    return h + tail


def speaker_filter(rng, x):
    """A driven resonance (fs 150-600 Hz, Q 0.7-2), a cone break-up peak at
    2-6 kHz and a first-order top roll-off."""
    fs = rng.uniform(150, 600)
    q = rng.uniform(0.7, 2.0)
    w0 = 2 * np.pi * fs / RATE
    alpha = np.sin(w0) / (2 * q)
    b = np.array([(1 + np.cos(w0)) / 2, -(1 + np.cos(w0)), (1 + np.cos(w0)) / 2])
    a = np.array([1 + alpha, -2 * np.cos(w0), 1 - alpha])
    y = scipy.signal.lfilter(b / a[0], a / a[0], x)
    fb = rng.uniform(2000, 6000)
    bp, ap = scipy.signal.iirpeak(fb / (RATE / 2), rng.uniform(2, 6))
    y = y + rng.uniform(0.2, 0.8) * scipy.signal.lfilter(bp, ap, y)
    lp = rng.uniform(5000, 7500)
    k = np.exp(-2 * np.pi * lp / RATE)
    return scipy.signal.lfilter([1 - k], [1, -k], y)


def overdrive(rng, x):
    """Arctangent saturation or asymmetric clipping, x in [-1, 1]-ish."""
    if rng.uniform() < 0.5:
        g = rng.uniform(2.0, 6.0)
        return np.arctan(g * x) / np.arctan(g), "arctan %.1f" % g
    pos, neg = rng.uniform(0.25, 0.6), rng.uniform(0.3, 0.8)
    return np.clip(x, -neg, pos) / max(pos, neg), "clip +%.2f/-%.2f" % (pos, neg)


def white_noise(rng, n, dbfs):
    return rng.standard_normal(n) * 32768.0 * db(dbfs)


def voss_pink(rng, n, dbfs, brown=False):
    w = rng.standard_normal(n)
    if brown:
        x = scipy.signal.lfilter([1.0], [1.0, -0.995], w)
    else:  # pink by Paul Kellet's economy filter
        b = [0.049922035, -0.095993537, 0.050612699, -0.004408786]
        a = [1, -2.494956002, 2.017265875, -0.522189400]
        x = scipy.signal.lfilter(b, a, w)
    return x / x.std() * 32768.0 * db(dbfs)


def make(index, pool_dir, pool_index, draw=0, gain_db=0.0):
    rng = np.random.default_rng(SEED_BASE + DRAW_STRIDE * draw + index)
    n = SECONDS * RATE
    cond = CONDITIONS[index // PER_CONDITION]
    like = index % PER_CONDITION < HELD_OUT_LIKE
    talkers = pool_index["talkers"]
    fi, ni = rng.choice(len(talkers), size=2, replace=False)
    while talkers[ni]["voice"] == talkers[fi]["voice"]:
        ni = int(rng.integers(len(talkers)))
    far_utts = load_talker(pool_dir, talkers[fi])
    near_utts = load_talker(pool_dir, talkers[ni])

    # Far end: continuous until 20 s, short utterances with pauses under 1 s
    # in 20-26 s, continuous again to the end.
    far, _ = place(rng, far_utts, n, int(0.3 * RATE), 20 * RATE, 0.05, 0.5)
    pause_far, spans = place(rng, [u[: int(rng.uniform(0.8, 1.6) * RATE)] for u in far_utts], n,
                             20 * RATE, 26 * RATE, 0.6, 0.9)
    far[20 * RATE: 26 * RATE] = pause_far[20 * RATE: 26 * RATE]
    far, _ = place(rng, far_utts, n, 26 * RATE, n, 0.05, 0.4, out=far)
    # Near end: sentences in 10-20 s, and in the pauses of 20-26 s.
    near, _ = place(rng, near_utts, n, int(rng.uniform(10.2, 11.0) * RATE), 19 * RATE, 0.3, 0.8)
    near[19 * RATE:] = 0.0
    for (a, b), (c, _) in zip(spans, spans[1:] + [(26 * RATE, 0)]):
        gap = c - b
        if gap > int(0.35 * RATE):
            u = near_utts[int(rng.integers(len(near_utts)))]
            u = u[: gap - int(0.1 * RATE)]
            at = b + int(0.05 * RATE)
            near[at: at + len(u)] += u / level(u)
    near[26 * RATE:] = 0.0

    if like:
        ref_dbfs = rng.uniform(-26, -14)
        echo_dbfs = rng.uniform(-32, -18)
        near_dbfs = echo_dbfs - rng.uniform(0, 6)
        noise = white_noise(rng, n, rng.uniform(-72, -66))
        noise_kind = "white"
    else:
        ref_dbfs = rng.uniform(-40, -10)
        near_dbfs = rng.uniform(-45, -10)
        echo_dbfs = min(near_dbfs + rng.uniform(-15, 10), -6.0)
        kind = str(rng.choice(["white", "pink", "brown"]))
        lv = rng.uniform(-75, -40)
        noise = white_noise(rng, n, lv) if kind == "white" else voss_pink(rng, n, lv,
                                                                          kind == "brown")
        noise_kind = kind
    # Every level moved by gain_db (the same draws otherwise).
    ref_dbfs += gain_db
    echo_dbfs += gain_db
    near_dbfs += gain_db
    noise = noise * db(gain_db)
    ref = np.clip(np.round(far / level(far) * 32768.0 * db(ref_dbfs)), -32768, 32767)

    x = ref / 32768.0
    nl = "none"
    if cond == "clipping":
        drive = rng.uniform(1.2, 3.0) / (np.abs(x).max() + 1e-9)
        y, nl = overdrive(rng, x * drive)
        x = y / drive
    played = speaker_filter(rng, x)
    bulk_ms = rng.uniform(150, 300) if cond == "delayed" else rng.uniform(5, 300)
    rt60 = rng.uniform(0.15, 0.8)
    drr = rng.uniform(-2, 15)
    L = int(rt60 * RATE * 1.2) + 400

    def path(bulk):
        return np.concatenate([np.zeros(int(round(bulk * RATE / 1000.0))),
                               octave_tail_rir(rng, rt60, drr, L)])

    h1 = path(bulk_ms)
    echo = scipy.signal.fftconvolve(played, h1)[:n]
    change_ms = 0.0
    if cond == "path_change":
        bulk2 = float(np.clip(bulk_ms + rng.uniform(-30, 30), 5, 300))
        h2 = path(bulk2) * db(rng.uniform(-4, 4))
        echo2 = scipy.signal.fftconvolve(played, h2)[:n]
        w = np.clip((np.arange(n) - 26 * RATE) / 80.0, 0, 1)
        echo = echo * (1 - w) + echo2 * w
        change_ms = bulk2
    echo *= 32768.0 * db(echo_dbfs) / level(echo[: 10 * RATE])
    near_mic = near / level(near) * 32768.0 * db(near_dbfs)
    mic = np.clip(np.round(echo + near_mic + noise), -32768, 32767)
    meta = {"index": index, "condition": cond, "held_out_like": bool(like),
            "far_voice": talkers[fi]["engine"] + " " + talkers[fi]["voice"],
            "near_voice": talkers[ni]["engine"] + " " + talkers[ni]["voice"],
            "ref_dbfs": ref_dbfs, "echo_dbfs": echo_dbfs, "near_dbfs": near_dbfs,
            "bulk_ms": bulk_ms, "rt60_ms": rt60 * 1000, "drr_db": drr, "nonlinearity": nl,
            "path_change": 26 * RATE if cond == "path_change" else 0,
            "bulk2_ms": change_ms, "noise": noise_kind, "gain_db": gain_db}
    return ref.astype(np.int16), mic.astype(np.int16), near_mic.astype(np.float32), \
        noise.astype(np.float32), meta


def write(args):
    i, out, pool_dir, pool_index, draw, gain_db = args
    ref, mic, near, noise, meta = make(i, pool_dir, pool_index, draw, gain_db)
    scenario_files.write_folder(os.path.join(out, "v%03d" % i), ref, mic, near, noise, meta)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out")
    ap.add_argument("--jobs", type=int, default=10)
    ap.add_argument("--draw", type=int, default=0,
                    help="another draw of the scenarios (rooms, levels, sentences) from the "
                    "same voices; 0: the validation set")
    ap.add_argument("--gain-db", type=float, default=0.0,
                    help="move every level of the scenarios (reference, echo, near end, "
                    "noise) by this many dB; 0: as drawn")
    args = ap.parse_args()
    if not 0 <= args.draw < 100:
        raise SystemExit("--draw takes 0 to 99")
    if not -40.0 <= args.gain_db <= 20.0:
        raise SystemExit("--gain-db takes -40 to 20")
    pool_dir = os.path.join(args.out, "pool")
    pool_index = build_pool(pool_dir, 60, args.jobs)
    count = PER_CONDITION * len(CONDITIONS)
    with multiprocessing.Pool(args.jobs) as pool:
        list(pool.imap_unordered(write, [(i, args.out, pool_dir, pool_index, args.draw,
                                          args.gain_db) for i in range(count)]))


if __name__ == "__main__":
    main()
