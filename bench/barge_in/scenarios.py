"""Scenarios of the barge-in benchmark: a user who talks while the agent's
voice comes out of the loudspeaker, and the agent talking alone.

Its own generator (fixed seeds, the sentences tools/speech reserves for
benchmarks), apart from the mask's training and validation data:
  - the far end is the agent: sentences of synthetic voices that the near
    end never uses, with short pauses between them (and, in the far-end-only
    audio, a few longer ones, after which the bypass hands out the
    microphone until the agent talks again);
  - the loudspeaker: a small driver's band limit (second-order high-pass at
    180 Hz, a resonance near 900 Hz), linear or soft-clipping (tanh, driven
    to about 6 dB of compression at the far end's peaks);
  - the room (loudspeaker to microphone): a direct path of 40 or 180 ms,
    sparse early reflections, an exponentially decaying diffuse tail of
    250 ms reverberation time (60 dB), 8 dB direct-to-reverberant ratio;
    the echo-path change swaps it during the double talk for another
    response, 20 ms later and 3 dB louder;
  - the user: three sentences of voices pocketsphinx recognizes, through a
    talker-to-microphone response of the same reverberation (12 dB
    direct-to-reverberant ratio), 0, 3 or 6 dB below the echo at the
    microphone (active speech levels);
  - white microphone noise at -70 dBFS.
"""

import numpy as np
import scipy.signal

RATE = 16000
SEED = 260_417  # the benchmark's own seeds: SEED + scenario number (+ 1000 x draw)

# Near end: voices pocketsphinx understands (flite's US voices, festival's
# US HTS voice and its diphone voice kal); far end: the agent, other voices.
NEAR_VOICES = [("flite", "slt"), ("festival", "cmu_us_slt_arctic_hts"), ("flite", "awb"),
               ("festival", "kal_diphone"), ("flite", "kal16")]
FAR_VOICES = [("espeak-ng", "en-us"), ("espeak-ng", "en+m3"), ("flite", "kal"),
              ("espeak-ng", "en-us+f2")]

# (name, direct path ms, clipping loudspeaker, echo-path change)
ROOMS = [("linear, 40 ms", 40.0, False, False), ("linear, 180 ms", 180.0, False, False),
         ("clipping, 40 ms", 40.0, True, False), ("clipping, 180 ms", 180.0, True, False),
         ("path change, 40 ms", 40.0, False, True), ("path change, 180 ms", 180.0, False, True),
         ("clipping + change, 40 ms", 40.0, True, True)]
NEAR_BELOW_ECHO_DB = [0.0, 3.0, 6.0]

FAR_DBFS = -20.0   # the agent's active level in the reference
ECHO_DBFS = -22.0  # the echo's active level at the microphone
NOISE_DBFS = -70.0
RT60_MS = 250.0


def double_talk_plan(draw=0):
    """The 21 double-talk scenarios: every room at every near-end level.
    Another draw (1, 2, ...) gives the same rooms and levels with other
    sentences, voices, responses and noise."""
    plan = []
    for room in ROOMS:
        for below in NEAR_BELOW_ECHO_DB:
            plan.append({"kind": "double_talk", "number": len(plan), "room": room,
                         "below_db": below, "name": "%s, near -%g dB" % (room[0], below),
                         "draw": draw})
    return plan


def far_only_plan(draw=0):
    """Far-end-only audio: six rooms of 30 s each (3 minutes)."""
    return [{"kind": "far_only", "number": 100 + k, "room": room, "name": room[0], "draw": draw}
            for k, room in enumerate(ROOMS[:6])]


def active_rms(x, frame=320):
    """RMS over the 20 ms frames within 40 dB of the loudest."""
    n = len(x) // frame * frame
    if n == 0:
        return 0.0
    e = np.mean(x[:n].reshape(-1, frame) ** 2, axis=1)
    keep = e > e.max() * 1e-4
    return float(np.sqrt(np.mean(e[keep]))) if keep.any() else 0.0


def scale_to(x, dbfs):
    rms = active_rms(x)
    return x * (10 ** (dbfs / 20.0) / rms) if rms > 0 else x


def loudspeaker(x, clipping):
    """A small loudspeaker: band limit, then a soft clip when overdriven."""
    b, a = scipy.signal.butter(2, 180.0 / (RATE / 2), "highpass")
    y = scipy.signal.lfilter(b, a, x)
    w0 = 2 * np.pi * 900.0 / RATE
    r = 0.97
    y = y + 0.3 * scipy.signal.lfilter([1 - r], [1, -2 * r * np.cos(w0), r * r], y)
    if clipping:
        drive = 0.5 / max(np.max(np.abs(y)), 1e-9)  # peaks to 0.5 of full scale, then 2x
        y = np.tanh(4.0 * drive * y) / (4.0 * drive)
    return y


def room_response(rng, direct_ms, drr_db, rt60_ms=RT60_MS):
    """Direct path after `direct_ms`, early reflections in its first 20 ms,
    a diffuse tail of rt60_ms (60 dB decay), drr_db below the direct energy
    (early reflections counted with the direct path). Unit energy."""
    delay = int(round(direct_ms * RATE / 1000.0))
    tail_len = int(rt60_ms * RATE / 1000.0 * 1.2)
    h = np.zeros(delay + 400 + tail_len)
    h[delay] = 1.0
    h[delay + 1] = 0.35 * rng.uniform(-1, 1)
    for _ in range(6):
        at = delay + int(rng.uniform(0.002, 0.020) * RATE)
        h[at] += rng.uniform(0.15, 0.45) * rng.choice([-1.0, 1.0])
    direct_energy = np.sum(h ** 2)
    t = np.arange(tail_len)
    tail = rng.standard_normal(tail_len) * np.exp(-np.log(1000.0) * t / (rt60_ms * RATE / 1000.0))
    b, a = scipy.signal.butter(1, 5000.0 / (RATE / 2))  # air absorbs the highs
    tail = scipy.signal.lfilter(b, a, tail)
    onset = np.minimum(1.0, t / (0.005 * RATE))  # the diffuse field builds up over 5 ms
    tail *= onset
    tail *= np.sqrt(direct_energy * 10 ** (-drr_db / 10.0) / np.sum(tail ** 2))
    start = delay + int(0.003 * RATE)
    h[start:start + tail_len] += tail
    return h / np.sqrt(np.sum(h ** 2))


def convolve(x, h):
    return scipy.signal.fftconvolve(x, h)[: len(x)]


def _agent_speech(rng, speech, texts, voice, length, long_pauses):
    """The agent talking for `length` samples: sentences of one voice with
    0.2-0.5 s between them; with long_pauses, every fourth gap lasts
    1.5-2.5 s."""
    out = np.zeros(length)
    pos = int(0.3 * RATE)
    k = 0
    order = rng.permutation(len(texts))
    clips = {}
    while pos < length:
        idx = int(order[k % len(order)])
        if idx not in clips:
            clips[idx] = speech.synthesize(voice[0], voice[1], texts[idx])
        clip = clips[idx]
        end = min(length, pos + len(clip))
        out[pos:end] = clip[: end - pos]
        k += 1
        gap = rng.uniform(1.5, 2.5) if long_pauses and k % 4 == 0 else rng.uniform(0.2, 0.5)
        pos = end + int(gap * RATE)
    return out


def make(plan, speech, near_texts, far_texts):
    """Builds one scenario: a dict of float signals (full scale 1.0) and
    its layout in samples."""
    draw = plan["draw"]
    rng = np.random.default_rng(SEED + 1000 * draw + plan["number"])
    name, direct_ms, clipping, change = plan["room"]
    far_voice = FAR_VOICES[(plan["number"] + draw) % len(FAR_VOICES)]
    double_talk = plan["kind"] == "double_talk"
    sentences, spans = [], []
    if double_talk:
        near_voice = NEAR_VOICES[(plan["number"] + draw) % len(NEAR_VOICES)]
        picks = rng.choice(len(near_texts), size=3, replace=False)
        texts = [near_texts[int(i)] for i in picks]
        clips = speech.synthesize_many(near_voice[0], near_voice[1], texts)
        start = 9 * RATE
        near_dry = []
        for text, clip in zip(texts, clips):
            clip = np.asarray(clip, dtype=np.float64)
            spans.append((start, start + len(clip)))
            sentences.append(text)
            near_dry.append(clip)
            start += len(clip) + int(rng.uniform(1.0, 1.5) * RATE)
        length = start + 7 * RATE
    else:
        near_voice = None
        length = 30 * RATE
    far = _agent_speech(rng, speech, far_texts, far_voice, length, long_pauses=not double_talk)
    far = scale_to(far, FAR_DBFS)
    played = loudspeaker(far, clipping)
    h1 = room_response(rng, direct_ms, 8.0)
    echo = convolve(played, h1)
    change_at = 0
    if change:
        h2 = room_response(rng, direct_ms + 20.0, 6.0) * 10 ** (3.0 / 20.0)
        echo2 = convolve(played, h2)
        change_at = spans[1][0] - RATE // 2 if double_talk else length // 2
        echo[change_at:] = echo2[change_at:]
    gain = 10 ** (ECHO_DBFS / 20.0) / max(active_rms(echo[:change_at or length]), 1e-12)
    echo *= gain
    near = np.zeros(length)
    dry = np.zeros(length)
    if double_talk:
        h_near = room_response(rng, 1.0, 12.0)
        level = ECHO_DBFS - plan["below_db"]
        speech_level = active_rms(np.concatenate(near_dry))
        for (a, b), clip in zip(spans, near_dry):
            clip = clip * 10 ** (level / 20.0) / speech_level
            dry[a:b] = clip
        near = convolve(dry, h_near)
        near *= active_rms(dry) / max(active_rms(near), 1e-12)
    noise = rng.standard_normal(length) * 10 ** (NOISE_DBFS / 20.0)
    mic = echo + near + noise
    if double_talk:
        far_only = [(5 * RATE, spans[0][0]), (spans[-1][1] + RATE, length)]
    else:
        far_only = [(5 * RATE, length)]
    return {
        "name": plan["name"], "kind": plan["kind"], "far": far, "mic": mic, "echo": echo,
        "near": near, "dry": dry, "spans": spans, "sentences": sentences,
        "far_only": far_only, "delay_ms": int(round(direct_ms)),
        "filter_ms": int(round(direct_ms + RT60_MS + (40.0 if change else 20.0))),
        "change_at": change_at, "near_voice": near_voice, "far_voice": far_voice,
    }
