#!/usr/bin/python3
"""Generates the training scenarios of the echo-suppression mask.

Each scenario is 16 s at 16 kHz: a far end played through a loudspeaker
(linear, or overdriven: soft clip, hard clip, polynomial) and a room (bulk
delay 0-250 ms, reverberation 80-700 ms, varied direct-to-reverberant
ratio), sometimes an echo-path change, a near-end talker in double talk and
alone, microphone noise and level variation. Two talkers in three are real
speech synthesised by espeak-ng (many languages, voices, rates and
pitches), one in three a formant-synthesis voice of our own (glottal pulses
with a random tilt through moving formants).

Everything comes from numpy generators seeded with SEED_BASE + scenario
index and from espeak-ng's deterministic output, so the same command gives
the same files. Neither the seeds nor the generator are those of the
echo-quality benchmark (bench/echo_scenarios.h: its own speech-like
generator with seeds 11, 23, 31, 47, 59, bulk delays 40/60/180/200 ms,
250 ms reverberation): bulk delays within 5 ms of those and reverberation
times of 240-260 ms are never drawn here.

Usage: gen_scenarios.py <out folder> [count]
Writes <out>/s0000 ... with mic.raw, ref.raw (int16), near.f32 (the
near-end speech at the microphone, float32 in int16 units), noise.f32 and
meta.json. Needs espeak-ng (apt-get install espeak-ng), numpy and scipy.
"""

import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import scipy.io.wavfile
import scipy.signal

RATE = 16000
SECONDS = 16
SEED_BASE = 90000

# Bulk delays (ms) and reverberation times the benchmark uses: kept out.
BENCH_BULK_MS = (40.0, 60.0, 180.0, 200.0)
BENCH_RT60_MS = (240.0, 260.0)

WORDS = {
    "en": ("the quick brown fox jumps over a lazy dog while seven people watch from the window "
           "please call me back tomorrow morning before nine because the meeting moved "
           "weather today is cloudy with some rain later in the evening and strong wind "
           "could you tell me how far it is to the station and whether the train is late "
           "numbers one two three four five six seven eight nine ten hundred thousand "
           "music coffee table garden yellow river mountain computer telephone kitchen").split(),
    "de": ("der schnelle braune fuchs springt über den faulen hund heute ist das wetter schön "
           "wir treffen uns morgen um acht uhr am bahnhof und fahren dann gemeinsam nach hause "
           "bitte rufen sie mich später noch einmal an ich bin gerade in einer besprechung").split(),
    "fr": ("le renard brun saute par dessus le chien paresseux nous allons au marché demain matin "
           "il fait beau aujourd'hui mais il va pleuvoir ce soir pouvez vous répéter la question "
           "je voudrais un café et un croissant s'il vous plaît merci beaucoup").split(),
    "es": ("el rápido zorro marrón salta sobre el perro perezoso mañana vamos a la playa con "
           "nuestros amigos hace calor en la ciudad y todos buscan la sombra de los árboles "
           "por favor habla más despacio no entiendo lo que dices").split(),
    "it": ("la volpe veloce salta sopra il cane pigro domani andiamo al mare con gli amici "
           "oggi il cielo è sereno ma stasera arriva la pioggia vorrei un bicchiere d'acqua").split(),
    "pt": ("a raposa rápida pula sobre o cão preguiçoso amanhã vamos à praia com os amigos "
           "o tempo hoje está bom mas pode chover à noite").split(),
    "nl": ("de snelle bruine vos springt over de luie hond morgen gaan we naar het strand "
           "het regent vandaag en de wind is koud").split(),
    "pl": ("szybki brązowy lis skacze nad leniwym psem jutro idziemy na spacer do parku "
           "dzisiaj pada deszcz i wieje zimny wiatr").split(),
    "cmn": ("wo men ming tian qu gong yuan san bu jin tian tian qi hen hao ni hao ma xie xie "
            "qing wen huo che zhan zai na li zhe ge wen ti hen you yi si").split(),
}
LANG_VOICES = {"en": ["en-us", "en-gb", "en-gb-scotland", "en-029"], "de": ["de"], "fr": ["fr-fr"],
               "es": ["es", "es-419"], "it": ["it"], "pt": ["pt", "pt-br"], "nl": ["nl"],
               "pl": ["pl"], "cmn": ["cmn"]}
VARIANTS = ["m1", "m2", "m3", "m4", "m5", "m6", "m7", "f1", "f2", "f3", "f4", "f5", "klatt",
            "klatt2", "klatt3", "croak", "whisper", "Andy", "Annie", "Denis", "Gene", "Jacky",
            "Lee", "Mario", "Michael", "Storm", "adam", "anika", "aunty", "belinda", "benjamin",
            "boris", "caleb", "david", "edward", "grandma", "grandpa", "iven", "john", "linda",
            "max", "michel", "norbert", "paul", "pedro", "quincy", "rob", "robert", "steph",
            "travis", "victor", "zac"]


def espeak(text, voice, rate, pitch, tmpdir):
    path = os.path.join(tmpdir, "u.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-s", str(rate), "-p", str(pitch), "-a", "150",
                    "-w", path, text], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    sr, x = scipy.io.wavfile.read(path)
    x = x.astype(np.float64)
    if sr != RATE:
        g = np.gcd(RATE, sr)
        x = scipy.signal.resample_poly(x, RATE // g, sr // g)
    return x


def active_rms(x):
    frames = x[: len(x) // 320 * 320].reshape(-1, 320)
    e = (frames ** 2).mean(axis=1)
    if e.max() <= 0:
        return 1.0
    act = e[e > e.max() * 1e-4]
    return float(np.sqrt(act.mean()))


# Vowel formants (Hz) of the synthetic talkers.
VOWELS = np.array([[800, 1200, 2500], [450, 2000, 2700], [320, 2400, 3100], [500, 900, 2350],
                   [350, 750, 2300], [620, 1600, 2550], [400, 1250, 2300], [550, 1750, 2600],
                   [700, 1050, 2650], [300, 1900, 2450]], dtype=np.float64)


def resonator(f, bw):
    r = np.exp(-np.pi * bw / RATE)
    w = 2 * np.pi * f / RATE
    a = [1.0, -2 * r * np.cos(w), r * r]
    g = (1 - r) * np.sqrt(1 - 2 * r * np.cos(2 * w) + r * r)
    return [g], a


class SyntheticVoice:
    """A formant-synthesis talker of our own: a glottal pulse train (or
    noise) with a spectral tilt through three formants, syllables of
    80-350 ms. Its pitch, tilt and timing are drawn per talker."""

    def __init__(self, rng):
        self.rng = rng
        self.pitch = rng.uniform(80, 300)
        self.tilt = rng.uniform(0.85, 0.995)
        self.breath = rng.uniform(0.0, 0.05)
        self.name = "synthetic %.0f Hz" % self.pitch

    def syllable(self):
        rng = self.rng
        n = int(rng.uniform(0.08, 0.35) * RATE)
        voiced = rng.uniform() < 0.75
        if voiced:
            f0 = self.pitch * rng.uniform(0.8, 1.25) * (
                1 + 0.06 * np.sin(2 * np.pi * rng.uniform(2, 6) * np.arange(n) / RATE))
            phase = np.cumsum(f0 / RATE)
            src = np.diff(np.floor(phase), prepend=0.0)
            src += self.breath * rng.standard_normal(n)
            src = scipy.signal.lfilter([1.0], [1.0, -self.tilt], src)
            v0, v1 = VOWELS[rng.integers(len(VOWELS))], VOWELS[rng.integers(len(VOWELS))]
        else:
            src = 0.3 * rng.standard_normal(n)
            v0 = v1 = np.array([rng.uniform(1800, 3000), rng.uniform(3000, 4500),
                                rng.uniform(4500, 6500)])
        y = np.zeros(n)
        pieces = 4
        for k in range(3):  # each formant, moving from v0 to v1 in pieces
            zi = np.zeros(2)
            out = np.zeros(n)
            for p in range(pieces):
                a, b = p * n // pieces, (p + 1) * n // pieces
                f = v0[k] + (v1[k] - v0[k]) * (p + 0.5) / pieces
                bw = (50 + 40 * k) if voiced else (300 + 200 * k)
                num, den = resonator(f, bw)
                out[a:b], zi = scipy.signal.lfilter(num, den, src[a:b], zi=zi)
            y += (1.0, 0.5, 0.25)[k] * out
        t = np.arange(n) / n
        env = np.sin(np.pi * t) ** rng.uniform(0.5, 2.0)
        return y * env

    def utterance(self):
        parts = []
        for _ in range(int(self.rng.integers(3, 10))):
            parts.append(self.syllable())
            parts.append(np.zeros(int(self.rng.uniform(0.02, 0.15) * RATE)))
        return np.concatenate(parts)


class Talker:
    """One talker: an espeak-ng voice with a rate and a pitch, or (one in
    three) a synthetic voice, and its utterances."""

    def __init__(self, rng, tmpdir):
        self.rng = rng
        self.tmpdir = tmpdir
        self.synthetic = SyntheticVoice(rng) if rng.uniform() < 0.35 else None
        self.lang = rng.choice(list(WORDS))
        base = rng.choice(LANG_VOICES[self.lang])
        self.voice = self.synthetic.name if self.synthetic else base + "+" + rng.choice(VARIANTS)
        self.rate = int(rng.integers(110, 215))
        self.pitch = int(rng.integers(10, 90))

    def utterance(self):
        if self.synthetic is not None:
            return self.synthetic.utterance()
        words = WORDS[self.lang]
        n = int(self.rng.integers(3, 14))
        text = " ".join(self.rng.choice(words, size=n))
        x = espeak(text, self.voice, self.rate + int(self.rng.integers(-15, 16)),
                   int(np.clip(self.pitch + self.rng.integers(-10, 11), 0, 99)), self.tmpdir)
        # Trim espeak's leading and trailing silence.
        nz = np.nonzero(np.abs(x) > 1e-3 * np.abs(x).max())[0]
        return x[nz[0]: nz[-1] + 1] if len(nz) else x

    def stream(self, n, pause_lo, pause_hi):
        """n samples of speech with pauses, unit active RMS."""
        out = np.zeros(n)
        pos = int(self.rng.uniform(0, 0.5) * RATE)
        while pos < n:
            u = self.utterance()
            u = u / active_rms(u) * self.rng.uniform(0.6, 1.4)
            end = min(n, pos + len(u))
            out[pos:end] += u[: end - pos]
            pos = end + int(self.rng.uniform(pause_lo, pause_hi) * RATE)
        return out / active_rms(out)


def db(v):
    return 10.0 ** (v / 20.0)


def draw_avoiding(rng, lo, hi, centres, half):
    while True:
        v = rng.uniform(lo, hi)
        if all(abs(v - c) > half for c in centres):
            return v


def loudspeaker_response(rng):
    """A small loudspeaker: high-pass, a resonance, a gentle top roll-off."""
    hp = rng.uniform(80, 450)
    b, a = scipy.signal.butter(2, hp / (RATE / 2), "highpass")
    imp = np.zeros(256)
    imp[0] = 1.0
    h = scipy.signal.lfilter(b, a, imp)
    f0 = rng.uniform(500, 3000)
    q = rng.uniform(1, 6)
    b2, a2 = scipy.signal.iirpeak(f0 / (RATE / 2), q)
    h = h + rng.uniform(0.0, 0.8) * scipy.signal.lfilter(b2, a2, h)
    lp = rng.uniform(5000, 7800)
    b3, a3 = scipy.signal.butter(2, lp / (RATE / 2))
    return scipy.signal.lfilter(b3, a3, h)


def room_response(rng, bulk_ms, rt60_ms, drr_db):
    bulk = int(round(bulk_ms * RATE / 1000.0))
    tail_n = int(rt60_ms * RATE / 1000.0 * 1.2) + 64
    h = np.zeros(tail_n + 400)
    h[0] = 1.0
    for _ in range(int(rng.integers(3, 10))):  # early reflections, first 25 ms
        at = int(rng.integers(20, 400))
        h[at] += rng.choice([-1, 1]) * rng.uniform(0.1, 0.6)
    t = np.arange(tail_n)
    decay = np.log(1000.0) / (rt60_ms * RATE / 1000.0)
    lo = scipy.signal.lfilter([0.2], [1, -0.8], rng.standard_normal(tail_n)) * np.exp(-0.8 * decay * t)
    hi = rng.standard_normal(tail_n) * np.exp(-1.3 * decay * t)
    tail = lo / np.sqrt((lo ** 2).sum()) + hi / np.sqrt((hi ** 2).sum())
    onset = int(rng.integers(40, 200))
    ramp = np.minimum(1.0, t / 80.0)
    tail *= ramp
    e_direct = (h ** 2).sum()
    tail *= np.sqrt(e_direct * 10 ** (-drr_db / 10.0) / (tail ** 2).sum())
    h[onset: onset + tail_n] += tail[: len(h) - onset]
    return np.concatenate([np.zeros(bulk), h])


def nonlinearity(rng, x, peak):
    """The loudspeaker's overdrive, on x in int16 units."""
    kind = rng.choice(["none", "soft", "hard", "poly"], p=[0.45, 0.25, 0.15, 0.15])
    y = x / peak
    if kind == "soft":
        d = rng.uniform(1.5, 6.0)
        y = np.tanh(d * y) / np.tanh(d)
    elif kind == "hard":
        c = rng.uniform(0.2, 0.7)
        y = np.clip(y, -c, c) / c
    elif kind == "poly":
        a2 = rng.uniform(-0.3, 0.3)
        a3 = rng.uniform(0.05, 0.4)
        y = y + a2 * y ** 2 - a3 * y ** 3
    return y * peak, str(kind)


def gate(rng, n, on_frac, min_len, max_len, start_after):
    """Random on/off segments covering about on_frac of [start_after, n)."""
    g = np.zeros(n)
    pos = start_after
    while pos < n:
        on = int(rng.uniform(min_len, max_len) * RATE)
        off = int(on * (1.0 - on_frac) / max(on_frac, 1e-3) * rng.uniform(0.5, 1.5))
        g[pos: pos + on] = 1.0
        pos += on + off
    # 20 ms fades at the edges
    k = np.hanning(641)[:320]
    k = np.concatenate([k, k[::-1]])
    return np.clip(np.convolve(g, k / k.sum(), mode="same"), 0, 1)


def slow_gain(rng, n, depth_db):
    knots = rng.uniform(-depth_db, depth_db, size=SECONDS // 2 + 2)
    xs = np.linspace(0, n, len(knots))
    return db(np.interp(np.arange(n), xs, knots))


def make_scenario(index, tmpdir):
    rng = np.random.default_rng(SEED_BASE + index)
    n = SECONDS * RATE
    kind = rng.choice(["double_talk", "mixed", "far_only", "near_only"], p=[0.5, 0.3, 0.1, 0.1])
    far_talker = Talker(rng, tmpdir)
    near_talker = Talker(rng, tmpdir)
    while near_talker.voice == far_talker.voice:
        near_talker = Talker(rng, tmpdir)

    far = np.zeros(n)
    if kind != "near_only":
        pause_hi = 0.9 if kind == "double_talk" else 2.0
        far = far_talker.stream(n, 0.05, pause_hi)
        if kind == "mixed":
            far *= gate(rng, n, 0.6, 1.5, 5.0, 0)
        if rng.uniform() < 0.3:
            far *= slow_gain(rng, n, 6.0)
    near = np.zeros(n)
    if kind != "far_only":
        near = near_talker.stream(n, 0.05, 1.0)
        if kind == "double_talk":
            start = int(rng.uniform(0.0, 6.0) * RATE)
            near *= gate(rng, n, rng.uniform(0.25, 0.6), 0.8, 3.5, start)
        elif kind == "mixed":
            near *= gate(rng, n, 0.5, 1.0, 4.0, int(rng.uniform(0, 3) * RATE))

    far_dbfs = rng.uniform(-32, -12)
    near_dbfs = rng.uniform(-42, -16)
    far_ref = far * 32768.0 * db(far_dbfs)
    if rng.uniform() < 0.3:  # far-end background noise in the reference
        far_ref += rng.standard_normal(n) * 32768.0 * db(rng.uniform(-75, -55))
    far_ref = np.clip(np.round(far_ref), -32768, 32767)
    near_mic = near * 32768.0 * db(near_dbfs)

    # Loudspeaker and room.
    peak = max(np.abs(far_ref).max(), 1.0) * rng.uniform(0.7, 1.3)
    played, nl_kind = nonlinearity(rng, far_ref, peak)
    played = scipy.signal.lfilter(loudspeaker_response(rng), [1.0], played)
    bulk = draw_avoiding(rng, 0.0, 250.0, BENCH_BULK_MS, 5.0)
    rt60 = draw_avoiding(rng, 80.0, 700.0, (250.0,), 10.0)
    drr = rng.uniform(-3.0, 20.0)
    echo_gain_db = rng.uniform(-12.0, 8.0)  # echo at the microphone vs the reference
    h1 = room_response(rng, bulk, rt60, drr)
    echo = scipy.signal.fftconvolve(played, h1)[:n]
    change = 0
    if rng.uniform() < 0.3:
        change = int(rng.uniform(5.0, 12.0) * RATE)
        bulk2 = float(np.clip(bulk + rng.uniform(-40, 40), 0, 250))
        h2 = room_response(rng, bulk2, draw_avoiding(rng, 80.0, 700.0, (250.0,), 10.0),
                           rng.uniform(-3.0, 20.0))
        h2 *= db(rng.uniform(-6, 6)) * np.sqrt((h1 ** 2).sum() / (h2 ** 2).sum())
        echo2 = scipy.signal.fftconvolve(played, h2)[:n]
        w = np.clip((np.arange(n) - change) / 160.0, 0, 1)
        echo = echo * (1 - w) + echo2 * w
    echo *= db(echo_gain_db) * active_rms(far_ref + 1e-9) / max(active_rms(echo + 1e-9), 1e-9)
    if kind == "near_only":
        echo[:] = 0.0

    noise = rng.standard_normal(n) * 32768.0 * db(rng.uniform(-85, -60))
    if rng.uniform() < 0.35:
        coloured = scipy.signal.lfilter([1.0], [1.0, -rng.uniform(0.8, 0.99)], rng.standard_normal(n))
        noise += coloured / coloured.std() * 32768.0 * db(rng.uniform(-68, -45))
    mic = np.clip(np.round(echo + near_mic + noise), -32768, 32767)

    meta = {"index": index, "kind": str(kind), "far_voice": far_talker.voice,
            "near_voice": near_talker.voice, "far_dbfs": far_dbfs, "near_dbfs": near_dbfs,
            "bulk_ms": bulk, "rt60_ms": rt60, "drr_db": drr, "echo_gain_db": echo_gain_db,
            "nonlinearity": nl_kind, "path_change": change}
    return far_ref.astype(np.int16), mic.astype(np.int16), near_mic.astype(np.float32), \
        noise.astype(np.float32), meta


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 240
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmpdir:
        for i in range(count):
            d = os.path.join(out, "s%04d" % i)
            os.makedirs(d, exist_ok=True)
            ref, mic, near, noise, meta = make_scenario(i, tmpdir)
            ref.tofile(os.path.join(d, "ref.raw"))
            mic.tofile(os.path.join(d, "mic.raw"))
            near.tofile(os.path.join(d, "near.f32"))
            noise.tofile(os.path.join(d, "noise.f32"))
            with open(os.path.join(d, "meta.json"), "w") as f:
                json.dump(meta, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
