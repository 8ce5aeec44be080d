#!/usr/bin/python3
"""Generates the training scenarios of the echo-suppression mask.

Each scenario is 20 s at 16 kHz: a far end (the reference) played through
a small loudspeaker (linear or overdriven: soft clip, hard clip,
polynomial, limiter, or an overdrive with memory between two filters) into
a room (bulk delay 5-300 ms, reverberation 100-900 ms, an image-method or
a stochastic impulse response with early reflections), sometimes an
echo-path change (a new position, a moving talker, a gain step or a jump
of the bulk delay), a near-end talker, microphone noise of several colours
at -75 to -40 dBFS, and slow level changes. Speech levels lie between -45
and -10 dBFS, the echo between 15 dB below and 10 dB above the near end.
Kinds: double talk, turns, far end with pauses (the near end talks in
them), far end alone and near end alone (long single talk).

Talkers are speech from tools/speech/speech.py: every training voice of
espeak-ng (all languages and variants), flite and festival, with training
sentences only (validation and benchmark voices and sentences are never
used), at random speeds; one talker in ten is instead a formant-synthesis
voice of our own. The speech is synthesised once into a pool of talkers
(<out>/pool) that the scenarios draw from.

Everything is seeded (SEED_BASE + scenario index; the pool with POOL_SEED),
and the synthesizers are deterministic, so the same command gives the same
files. The echo-quality benchmark's conditions are kept out: its bulk
delays (40, 60, 180, 200 ms, within 5 ms) and its reverberation time
(250 ms, within 10 ms) are never drawn.

Usage: gen_scenarios.py <out folder> [count] [--first N] [--jobs N] [--talkers N]
                        [--kinds W,W,W,W,W]
--kinds weighs the five kinds in the order above (default 0.35, 0.2, 0.17,
0.16, 0.12).
Writes <out>/s0000 ... with mic.raw, ref.raw (int16), near.f32 (the
near-end speech at the microphone, float32 in int16 units), noise.f32 and
meta.json. Needs numpy, scipy and the synthesizers (README.md).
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
SECONDS = 20
SEED_BASE = 90000
POOL_SEED = 77000
UTTERANCES_PER_TALKER = 10

# Bulk delays (ms) and reverberation times the benchmark uses: kept out.
BENCH_BULK_MS = (40.0, 60.0, 180.0, 200.0)
BENCH_RT60_MS = (250.0,)

ENGINE_WEIGHTS = {"espeak-ng": 0.40, "flite": 0.25, "festival": 0.25, "formant": 0.10}

# Kinds of scenario and how often each is drawn (--kinds replaces the
# weights; the draw takes one number whatever they are, so a scenario's
# room, levels and talkers stay those of its index).
KINDS = ("double_talk", "turns", "far_pauses", "far_only", "near_only")
KIND_WEIGHTS = (0.35, 0.2, 0.17, 0.16, 0.12)


def db(v):
    return 10.0 ** (v / 20.0)


def active_rms(x):
    frames = x[: len(x) // 320 * 320].reshape(-1, 320)
    if frames.size == 0:
        return 1.0
    e = (frames ** 2).mean(axis=1)
    if e.max() <= 0:
        return 1.0
    act = e[e > e.max() * 1e-4]
    return float(np.sqrt(act.mean()))


# --- talkers ---

VOWELS = np.array([[800, 1200, 2500], [450, 2000, 2700], [320, 2400, 3100], [500, 900, 2350],
                   [350, 750, 2300], [620, 1600, 2550], [400, 1250, 2300], [550, 1750, 2600],
                   [700, 1050, 2650], [300, 1900, 2450]], dtype=np.float64)


def resonator(f, bw):
    r = np.exp(-np.pi * bw / RATE)
    w = 2 * np.pi * f / RATE
    a = [1.0, -2 * r * np.cos(w), r * r]
    g = (1 - r) * np.sqrt(1 - 2 * r * np.cos(2 * w) + r * r)
    return [g], a


def formant_utterance(rng, pitch, tilt, breath):
    """A formant-synthesis utterance: glottal pulses (or noise) with a tilt
    through three moving formants, 3-9 syllables."""
    parts = []
    for _ in range(int(rng.integers(3, 10))):
        n = int(rng.uniform(0.08, 0.35) * RATE)
        voiced = rng.uniform() < 0.75
        if voiced:
            f0 = pitch * rng.uniform(0.8, 1.25) * (
                1 + 0.06 * np.sin(2 * np.pi * rng.uniform(2, 6) * np.arange(n) / RATE))
            src = np.diff(np.floor(np.cumsum(f0 / RATE)), prepend=0.0)
            src += breath * rng.standard_normal(n)
            src = scipy.signal.lfilter([1.0], [1.0, -tilt], src)
            v0, v1 = VOWELS[rng.integers(len(VOWELS))], VOWELS[rng.integers(len(VOWELS))]
        else:
            src = 0.3 * rng.standard_normal(n)
            v0 = v1 = np.array([rng.uniform(1800, 3000), rng.uniform(3000, 4500),
                                rng.uniform(4500, 6500)])
        y = np.zeros(n)
        for k in range(3):
            zi = np.zeros(2)
            out = np.zeros(n)
            for p in range(4):
                a, b = p * n // 4, (p + 1) * n // 4
                num, den = resonator(v0[k] + (v1[k] - v0[k]) * (p + 0.5) / 4,
                                     (50 + 40 * k) if voiced else (300 + 200 * k))
                out[a:b], zi = scipy.signal.lfilter(num, den, src[a:b], zi=zi)
            y += (1.0, 0.5, 0.25)[k] * out
        y *= np.sin(np.pi * np.arange(n) / n) ** rng.uniform(0.5, 2.0)
        parts += [y, np.zeros(int(rng.uniform(0.02, 0.15) * RATE))]
    x = np.concatenate(parts)
    b, a = scipy.signal.butter(2, 80.0 / (RATE / 2), "highpass")
    return scipy.signal.lfilter(b, a, x)


def talker_voices(split):
    by_engine = {}
    for e, v in speech.voices():
        if speech.voice_split(e, v) == split:
            by_engine.setdefault(e, []).append(v)
    return by_engine


def sentence_pool(split):
    pools = {lang: speech.sentences(split, lang) for lang in speech.languages()}
    return {lang: s for lang, s in pools.items() if s}


def make_talker(args):
    """One talker of the pool: (engine, voice, utterances)."""
    index, split, seed, by_engine, texts = args
    rng = np.random.default_rng(seed + index)
    engines = [e for e in ENGINE_WEIGHTS if e == "formant" or by_engine.get(e)]
    w = np.array([ENGINE_WEIGHTS[e] for e in engines])
    engine = engines[rng.choice(len(engines), p=w / w.sum())]
    if engine == "formant":
        pitch, tilt, breath = rng.uniform(80, 300), rng.uniform(0.85, 0.995), rng.uniform(0, 0.05)
        utts = [formant_utterance(rng, pitch, tilt, breath) for _ in range(UTTERANCES_PER_TALKER)]
        return "formant", "formant %.0f Hz" % pitch, utts
    voice = by_engine[engine][rng.integers(len(by_engine[engine]))]
    lang = speech.voice_language(engine, voice)
    if voice == "awb_time":
        lines = speech.sentences(split, "en", "time")
    elif lang in texts:
        lines = texts[lang]
    else:  # no texts of its own: English or another language's, read with its rules
        keys = sorted(texts)
        lines = texts["en"] if rng.uniform() < 0.6 else texts[keys[rng.integers(len(keys))]]
    chosen = [lines[i] for i in rng.choice(len(lines), size=UTTERANCES_PER_TALKER)]
    speed = rng.uniform(0.8, 1.3)
    pitch = int(rng.integers(15, 85)) if engine == "espeak-ng" else None
    utts = speech.synthesize_many(engine, voice, chosen, speed=speed, pitch=pitch)
    out = []
    shift = rng.uniform(0.94, 1.06)  # a small change of pitch and formants
    for u in utts:
        u = u.astype(np.float64)
        if len(u) < RATE // 5:
            continue
        nz = np.nonzero(np.abs(u) > 1e-3 * (np.abs(u).max() + 1e-12))[0]
        if len(nz) < RATE // 5:
            continue
        u = u[nz[0]: nz[-1] + 1]
        if abs(shift - 1) > 0.005:
            u = scipy.signal.resample(u, int(len(u) / shift))
        out.append(u)
    return engine, voice, out


def build_pool(folder, split, count, seed, jobs):
    os.makedirs(folder, exist_ok=True)
    index_path = os.path.join(folder, "index.json")
    if os.path.exists(index_path):
        with open(index_path) as f:
            index = json.load(f)
        if index.get("count") == count and index.get("seed") == seed and index.get("split") == split:
            return index
    by_engine = talker_voices(split)
    texts = sentence_pool(split)
    talkers = []
    with multiprocessing.Pool(jobs) as pool:
        for i, (engine, voice, utts) in enumerate(pool.imap(
                make_talker, [(i, split, seed, by_engine, texts) for i in range(count)])):
            if not utts:
                continue
            name = "t%04d.npy" % i
            lens = [len(u) for u in utts]
            np.save(os.path.join(folder, name),
                    np.concatenate(utts).astype(np.float32))
            talkers.append({"file": name, "engine": engine, "voice": voice, "lengths": lens})
    index = {"count": count, "seed": seed, "split": split, "talkers": talkers}
    with open(index_path, "w") as f:
        json.dump(index, f, indent=0)
    return index


class Talker:
    def __init__(self, rng, folder, entry):
        self.rng = rng
        self.voice = entry["engine"] + " " + entry["voice"]
        x = np.load(os.path.join(folder, entry["file"])).astype(np.float64)
        bounds = np.cumsum([0] + entry["lengths"])
        self.utts = [x[bounds[i]:bounds[i + 1]] for i in range(len(entry["lengths"]))]

    def stream(self, n, pause_lo, pause_hi, start=None):
        """n samples of speech with pauses, unit active RMS."""
        out = np.zeros(n)
        pos = int(self.rng.uniform(0, 1.0) * RATE) if start is None else start
        order = list(self.rng.permutation(len(self.utts)))
        while pos < n:
            if not order:
                order = list(self.rng.permutation(len(self.utts)))
            u = self.utts[order.pop()]
            u = u / active_rms(u) * self.rng.uniform(0.7, 1.4)
            end = min(n, pos + len(u))
            out[pos:end] += u[: end - pos]
            pos = end + int(self.rng.uniform(pause_lo, pause_hi) * RATE)
        return out / active_rms(out + 1e-12)


# --- loudspeaker, room, noise ---

def draw_avoiding(rng, lo, hi, centres, half):
    while True:
        v = rng.uniform(lo, hi)
        if all(abs(v - c) > half for c in centres):
            return v


def loudspeaker_response(rng):
    """A small loudspeaker: a high-pass of order 2-4, a resonance, a few
    ripples, a top roll-off."""
    imp = np.zeros(512)
    imp[0] = 1.0
    order = int(rng.integers(2, 5))
    b, a = scipy.signal.butter(order, rng.uniform(100, 700) / (RATE / 2), "highpass")
    h = scipy.signal.lfilter(b, a, imp)
    for _ in range(int(rng.integers(1, 5))):
        f0 = rng.uniform(300, 6000)
        b2, a2 = scipy.signal.iirpeak(f0 / (RATE / 2), rng.uniform(1, 8))
        h = h + rng.uniform(-0.5, 0.9) * scipy.signal.lfilter(b2, a2, h)
    b3, a3 = scipy.signal.butter(int(rng.integers(1, 4)), rng.uniform(4000, 7800) / (RATE / 2))
    return scipy.signal.lfilter(b3, a3, h)


def nonlinearity(rng, x, peak):
    """The loudspeaker's overdrive on x (int16 units), peak: the level of
    full drive."""
    kind = str(rng.choice(["none", "soft", "hard", "poly", "limiter", "memory"],
                          p=[0.35, 0.2, 0.12, 0.12, 0.08, 0.13]))
    y = x / peak
    if kind == "soft":
        d = rng.uniform(1.5, 8.0)
        y = np.tanh(d * y) / np.tanh(d)
    elif kind == "hard":
        c = rng.uniform(0.15, 0.7)
        y = np.clip(y, -c, c) / c
    elif kind == "poly":
        a2, a3 = rng.uniform(-0.3, 0.3), rng.uniform(0.05, 0.45)
        y = y + a2 * y ** 2 - a3 * y ** 3
    elif kind == "limiter":  # a fast compressor of the amplifier
        env = scipy.signal.lfilter([0.02], [1, -0.98], np.abs(y))
        thr = rng.uniform(0.1, 0.5)
        g = np.minimum(1.0, thr / np.maximum(env, 1e-9)) ** rng.uniform(0.5, 1.0)
        y = y * g / thr ** 0.5
    elif kind == "memory":  # pre-filter, asymmetric overdrive, post-filter
        b, a = scipy.signal.butter(1, rng.uniform(200, 2000) / (RATE / 2),
                                   str(rng.choice(["lowpass", "highpass"])))
        pre = scipy.signal.lfilter(b, a, y) * rng.uniform(1.0, 3.0)
        asym = rng.uniform(0.0, 0.3)
        z = np.tanh(pre + asym * pre ** 2) - np.tanh(0.0)
        y = 0.5 * y + 0.5 * z / (np.abs(z).max() + 1e-9)
        y = scipy.signal.lfilter([1.0, -rng.uniform(0.0, 0.9)], [1.0], y)
    return y * peak, kind


def stochastic_rir(rng, rt60, drr_db):
    """Direct sound, early reflections in the first 40 ms and a
    band-dependent exponential tail."""
    n = int(rt60 / 1000.0 * RATE * 1.3) + 800
    h = np.zeros(n)
    h[0] = 1.0
    for _ in range(int(rng.integers(3, 14))):
        at = int(rng.integers(16, 640))
        h[at] += rng.choice([-1, 1]) * rng.uniform(0.1, 0.7) * np.exp(-at / 640.0)
    t = np.arange(n)
    decay = np.log(1000.0) / (rt60 / 1000.0 * RATE)
    tail = np.zeros(n)
    for lo_hz, hi_hz, k in ((50, 500, 0.8), (500, 2000, 1.0), (2000, 7900, rng.uniform(1.1, 1.8))):
        b, a = scipy.signal.butter(2, [lo_hz / (RATE / 2), hi_hz / (RATE / 2)], "bandpass")
        band = scipy.signal.lfilter(b, a, rng.standard_normal(n)) * np.exp(-k * decay * t)
        tail += band / np.sqrt((band ** 2).sum() + 1e-12) * rng.uniform(0.5, 1.0)
    onset = int(rng.integers(40, 320))
    tail *= np.minimum(1.0, t / rng.uniform(40, 400))
    tail = np.concatenate([np.zeros(onset), tail])[:n]
    tail *= np.sqrt((h ** 2).sum() * 10 ** (-drr_db / 10.0) / ((tail ** 2).sum() + 1e-12))
    return h + tail


def image_rir(rng, rt60):
    """A shoebox room by the image method (order up to 6, fractional
    delays), continued by a stochastic tail at the room's decay."""
    dims = np.array([rng.uniform(2.5, 9.0), rng.uniform(2.5, 7.0), rng.uniform(2.2, 3.6)])
    vol = dims.prod()
    surface = 2 * (dims[0] * dims[1] + dims[0] * dims[2] + dims[1] * dims[2])
    alpha = np.clip(0.161 * vol / (surface * rt60 / 1000.0), 0.02, 0.95)
    beta = np.sqrt(1 - alpha)
    mic = rng.uniform(0.3, 1.0, 3) * (dims - 0.6) + 0.3
    d = rng.uniform(0.05, 1.5)
    direction = rng.standard_normal(3)
    src = np.clip(mic + d * direction / np.linalg.norm(direction), 0.2, dims - 0.2)
    c = 343.0
    n = int(rt60 / 1000.0 * RATE * 1.3) + 800
    h = np.zeros(n + 64)
    order = 6
    rng_idx = np.arange(-order, order + 1)
    direct = np.linalg.norm(src - mic)
    for nx in rng_idx:
        for ny in rng_idx:
            for nz in rng_idx:
                if abs(nx) + abs(ny) + abs(nz) > order:
                    continue
                refl = 0
                pos = np.empty(3)
                for i, (k, s, m_, L) in enumerate(zip((nx, ny, nz), src, mic, dims)):
                    if k % 2 == 0:
                        pos[i] = k * L + s
                    else:
                        pos[i] = (k + 1) * L - s
                    refl += abs(k)
                dist = np.linalg.norm(pos - mic)
                delay = (dist - direct) / c * RATE
                if delay >= n:
                    continue
                amp = beta ** refl * direct / max(dist, 0.05)
                i0 = int(np.floor(delay))
                frac = delay - i0
                taps = np.arange(-4, 5)
                kern = np.sinc(taps - frac) * np.hanning(11)[1:-1]
                lo = i0 - 4
                for j, kv in enumerate(kern):
                    if 0 <= lo + j < len(h):
                        h[lo + j] += amp * kv
    h = h[:n]
    h = np.roll(h, 4)  # keep the direct sound's sinc whole
    t = np.arange(n)
    early_end = int(min(n - 1, (order * dims.min() / c) * RATE))
    decay = np.log(1000.0) / (rt60 / 1000.0 * RATE)
    tail = rng.standard_normal(n) * np.exp(-decay * t)
    b, a = scipy.signal.butter(1, rng.uniform(3000, 7000) / (RATE / 2))
    tail = scipy.signal.lfilter(b, a, tail)
    ramp = np.clip((t - early_end * 0.6) / max(early_end * 0.4, 1), 0, 1)
    e_early = (h[max(0, early_end - 400):early_end] ** 2).mean() + 1e-12
    e_tail = (tail[max(0, early_end - 400):early_end] ** 2).mean() + 1e-12
    h = h * (1 - ramp) + tail * ramp * np.sqrt(e_early / e_tail)
    return h


def room_response(rng, bulk_ms, rt60):
    if rng.uniform() < 0.5:
        h = image_rir(rng, rt60)
        kind = "image"
    else:
        h = stochastic_rir(rng, rt60, rng.uniform(-6.0, 20.0))
        kind = "stochastic"
    bulk = int(round(bulk_ms * RATE / 1000.0))
    return np.concatenate([np.zeros(bulk), h]), kind


def coloured_noise(rng, n, colour):
    w = rng.standard_normal(n)
    if colour == "white":
        return w
    f = np.fft.rfftfreq(n, 1.0 / RATE)
    f[0] = f[1]
    spectrum = np.fft.rfft(w)
    if colour == "pink":
        spectrum /= np.sqrt(f)
    elif colour == "brown":
        spectrum /= f
    elif colour == "blue":
        spectrum *= np.sqrt(f)
    elif colour == "band":  # a fan or an engine: a broad hump
        fc = rng.uniform(100, 2000)
        spectrum *= np.exp(-0.5 * (np.log(f / fc) / rng.uniform(0.3, 1.0)) ** 2)
    elif colour == "hum":
        base = rng.choice([50.0, 60.0])
        t = np.arange(n) / RATE
        x = sum(np.sin(2 * np.pi * base * k * t + rng.uniform(0, 6.3)) / k for k in range(1, 8))
        return x + 0.05 * w
    x = np.fft.irfft(spectrum, n)
    return x


def mic_noise(rng, n):
    colour = str(rng.choice(["white", "pink", "brown", "blue", "band", "hum"],
                            p=[0.3, 0.25, 0.15, 0.1, 0.15, 0.05]))
    x = coloured_noise(rng, n, colour)
    x /= x.std() + 1e-12
    level = rng.uniform(-75, -40)
    x = x * 32768.0 * db(level)
    if rng.uniform() < 0.2:  # a slow change of the noise
        x *= slow_gain(rng, n, 6.0)
    return x, colour, level


def gate(rng, n, on_frac, min_len, max_len, start_after):
    """Random on/off segments covering about on_frac of [start_after, n)."""
    g = np.zeros(n)
    pos = start_after
    while pos < n:
        on = int(rng.uniform(min_len, max_len) * RATE)
        off = int(on * (1.0 - on_frac) / max(on_frac, 1e-3) * rng.uniform(0.5, 1.5))
        g[pos: pos + on] = 1.0
        pos += on + off
    k = np.hanning(641)[:320]
    k = np.concatenate([k, k[::-1]])
    return np.clip(np.convolve(g, k / k.sum(), mode="same"), 0, 1)


def slow_gain(rng, n, depth_db):
    knots = rng.uniform(-depth_db, depth_db, size=SECONDS // 2 + 2)
    return db(np.interp(np.arange(n), np.linspace(0, n, len(knots)), knots))


def smooth_on(x):
    """Activity of a signal (1 where it has energy), 20 ms smoothing."""
    e = scipy.signal.lfilter([0.01], [1, -0.99], x ** 2)
    return e > 1e-6 * (e.max() + 1e-12)


def make_scenario(index, pool_dir, pool_index, kind_weights=KIND_WEIGHTS):
    rng = np.random.default_rng(SEED_BASE + index)
    n = SECONDS * RATE
    kind = str(rng.choice(KINDS, p=kind_weights))
    talkers = pool_index["talkers"]
    fi = int(rng.integers(len(talkers)))
    ni = int(rng.integers(len(talkers)))
    while ni == fi or talkers[ni]["voice"] == talkers[fi]["voice"]:
        ni = int(rng.integers(len(talkers)))
    far_talker = Talker(rng, pool_dir, talkers[fi])
    near_talker = Talker(rng, pool_dir, talkers[ni])

    far = np.zeros(n)
    near = np.zeros(n)
    if kind != "near_only":
        if kind == "far_pauses":
            far = far_talker.stream(n, 0.3, 2.5)
        elif kind == "turns":
            far = far_talker.stream(n, 0.05, 0.8) * gate(rng, n, 0.55, 1.5, 5.0, 0)
        else:
            far = far_talker.stream(n, 0.05, 0.9)
        if rng.uniform() < 0.3:
            far *= slow_gain(rng, n, 6.0)
    if kind != "far_only":
        near = near_talker.stream(n, 0.1, 1.2)
        if kind == "double_talk":
            start = int(rng.uniform(1.0, 8.0) * RATE)
            near *= gate(rng, n, rng.uniform(0.25, 0.6), 0.8, 4.0, start)
        elif kind == "turns":
            near *= gate(rng, n, 0.5, 1.0, 4.0, int(rng.uniform(0, 3) * RATE))
        elif kind == "far_pauses":
            # Speech inside the far end's pauses, at times running into its
            # next utterance.
            pause = ~smooth_on(far)
            pause[: int(RATE * rng.uniform(2, 5))] = False
            m = np.convolve(pause.astype(float), np.ones(3200) / 3200, mode="same") > 0.5
            if rng.uniform() < 0.4:
                m = np.convolve(m.astype(float), np.ones(4800) / 4800, mode="same") > 0.1
            near *= np.convolve(m.astype(float), np.hanning(641) / np.hanning(641).sum(), "same")

    near_dbfs = rng.uniform(-45, -10)
    ref_dbfs = rng.uniform(-40, -10)
    enr_db = rng.uniform(-15, 10)  # echo against the near end at the microphone
    echo_dbfs = near_dbfs + enr_db if kind != "far_only" else rng.uniform(-45, -5)
    echo_dbfs = min(echo_dbfs, -4.0)
    far_ref = far * 32768.0 * db(ref_dbfs)
    if rng.uniform() < 0.3:  # far-end background noise in the reference
        bg = coloured_noise(rng, n, str(rng.choice(["white", "pink"])))
        far_ref += bg / (bg.std() + 1e-12) * 32768.0 * db(rng.uniform(-80, -55))
    far_ref = np.clip(np.round(far_ref), -32768, 32767)
    near_mic = near * 32768.0 * db(near_dbfs)

    peak = max(np.abs(far_ref).max(), 1.0) * rng.uniform(0.5, 1.4)
    played, nl_kind = nonlinearity(rng, far_ref, peak)
    played = scipy.signal.lfilter(loudspeaker_response(rng), [1.0], played)
    bulk = draw_avoiding(rng, 5.0, 300.0, BENCH_BULK_MS, 5.0)
    rt60 = draw_avoiding(rng, 100.0, 900.0, BENCH_RT60_MS, 10.0)
    h1, room_kind = room_response(rng, bulk, rt60)
    echo = scipy.signal.fftconvolve(played, h1)[:n]
    change, change_kind = 0, "none"
    if rng.uniform() < 0.3:
        change = int(rng.uniform(6.0, 15.0) * RATE)
        change_kind = str(rng.choice(["position", "moving", "gain", "delay"]))
        if change_kind == "gain":
            echo2 = echo * db(rng.choice([-1, 1]) * rng.uniform(3, 10))
        else:
            bulk2 = bulk
            if change_kind == "delay":
                bulk2 = float(np.clip(bulk + rng.choice([-1, 1]) * rng.uniform(10, 120), 5, 300))
            h2, _ = room_response(rng, bulk2, rt60 if change_kind != "position" else
                                  draw_avoiding(rng, 100.0, 900.0, BENCH_RT60_MS, 10.0))
            if change_kind == "delay":
                h2 = np.concatenate([np.zeros(int(round(bulk2 * RATE / 1000.0))),
                                     h1[int(round(bulk * RATE / 1000.0)):]])
            h2 *= db(rng.uniform(-4, 4)) * np.sqrt((h1 ** 2).sum() / (h2 ** 2).sum())
            echo2 = scipy.signal.fftconvolve(played, h2)[:n]
        width = 160 if change_kind != "moving" else int(rng.uniform(0.5, 3.0) * RATE)
        w = np.clip((np.arange(n) - change) / width, 0, 1)
        echo = echo * (1 - w) + echo2 * w
    if kind == "near_only":
        echo[:] = 0.0
        far_ref[:] = 0.0
    else:
        echo *= 32768.0 * db(echo_dbfs) / max(active_rms(echo), 1e-9)

    noise, colour, noise_dbfs = mic_noise(rng, n)
    mic = np.clip(np.round(echo + near_mic + noise), -32768, 32767)

    meta = {"index": index, "kind": kind, "far_voice": far_talker.voice,
            "near_voice": near_talker.voice, "ref_dbfs": ref_dbfs, "near_dbfs": near_dbfs,
            "echo_dbfs": echo_dbfs, "bulk_ms": bulk, "rt60_ms": rt60, "room": room_kind,
            "nonlinearity": nl_kind, "path_change": change, "change_kind": change_kind,
            "noise": colour, "noise_dbfs": noise_dbfs}
    return far_ref.astype(np.int16), mic.astype(np.int16), near_mic.astype(np.float32), \
        noise.astype(np.float32), meta


def write_scenario(args):
    index, out, pool_dir, pool_index, kind_weights = args
    ref, mic, near, noise, meta = make_scenario(index, pool_dir, pool_index, kind_weights)
    scenario_files.write_folder(os.path.join(out, "s%04d" % index), ref, mic, near, noise, meta)
    return index


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out")
    ap.add_argument("count", type=int, nargs="?", default=1000)
    ap.add_argument("--jobs", type=int, default=10)
    ap.add_argument("--first", type=int, default=0, help="index of the first scenario")
    ap.add_argument("--talkers", type=int, default=900)
    ap.add_argument("--pool", default=None, help="pool folder (default <out>/pool)")
    ap.add_argument("--kinds", default=",".join("%g" % w for w in KIND_WEIGHTS),
                    help="weights of " + ", ".join(KINDS) + " (normalised)")
    args = ap.parse_args()
    try:
        kind_weights = [float(w) for w in args.kinds.split(",")]
    except ValueError:
        ap.error("--kinds takes %d numbers" % len(KINDS))
    if (len(kind_weights) != len(KINDS) or not all(0.0 <= w < float("inf") for w in kind_weights)
            or sum(kind_weights) <= 0):
        ap.error("--kinds takes %d finite weights, none negative, not all 0" % len(KINDS))
    total = sum(kind_weights)
    kind_weights = [w / total for w in kind_weights]
    os.makedirs(args.out, exist_ok=True)
    pool_dir = args.pool or os.path.join(args.out, "pool")
    pool_index = build_pool(pool_dir, "train", args.talkers, POOL_SEED, args.jobs)
    with multiprocessing.Pool(args.jobs) as pool:
        for _ in pool.imap_unordered(write_scenario,
                                     [(i, args.out, pool_dir, pool_index, kind_weights)
                                      for i in range(args.first, args.first + args.count)]):
            pass


if __name__ == "__main__":
    main()
