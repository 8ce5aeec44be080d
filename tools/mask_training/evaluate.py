#!/usr/bin/python3
"""Measures whole chains with mask models on generated scenarios (the
validation set of gen_validation.py, or held-out training scenarios).

Usage: evaluate.py <build folder> <data folder> <model.bin or "passthrough">...
        [--jobs N] [--held-out] [--csv FILE] [--tde-fixed MS] [--vad-model F]
        [--nnmask-model F] [--per-scenario] [--fe-options="--plain-canceller ..."]

Each model runs over every scenario through mask_capture (the real chain
with the conversation's configuration, or the settings given:
--fe-options passes mask_capture's front-end options, e.g. --plain-canceller
for the chain's own canceller); the chain's
output and its "aec" tap (canceller and residual suppressor: the mask's
channel 0) are compared with the scenario's parts (near end, echo, noise).
--held-out takes the training scenarios whose index ends in 9 (never
trained on) instead of every folder. Figures, per condition (validation)
or kind (training data) and overall:

  ERLE     echo reduction (dB, microphone over output energy) over the
           frames where only the far end is active, after the first 3 s;
  min/s    the lowest echo reduction of any second after convergence (after
           the first 3 s, and not within 2 s after an echo-path change) in
           which far-end-only frames are most of the second;
  DT SDR   scale-invariant SDR (dB) of the output against the near end over
           the frames where both talk;
  pause    SI-SDR of the output where the near end talks and the echo is
           weak while the chain is on (the far end's pauses), and the same
           for the "aec" tap: "pause loss" is tap minus output (0 or below:
           the mask leaves the near end as the suppressor has it);
  HF loss  the near end's coherent loss above 2 kHz in double talk (dB: the
           output's part that follows the near end, against the near end);
  aec ERLE the echo reduction of the "aec" tap alone;
  change   the echo reduction over the far-end-only frames of the 2 s after
           an echo-path change (the seconds min/s leaves out; scenarios
           with a change only).
"""

import argparse
import json
import multiprocessing
import os
import subprocess
import sys

import numpy as np

RATE = 16000
FRAME = 320
OUT_LATENCY = 800   # microphone -> chain output
TAP_LATENCY = 320   # microphone -> mask channel 0 ("aec" tap)


def frame_energy(x):
    n = len(x) // FRAME * FRAME
    return (x[:n].reshape(-1, FRAME) ** 2).sum(axis=1)


def active_level(e):
    if e.max() <= 0:
        return 0.0
    return e[e > e.max() * 1e-4].mean()


def si_sdr(s, y):
    ss = (s * s).sum()
    if ss <= 0:
        return float("nan")
    a = (s * y).sum() / ss
    t = a * a * ss
    d = ((y - a * s) ** 2).sum()
    return 10 * np.log10((t + 1e-9) / (d + 1e-9))


def chain_on(ref):
    """Blocks in which the chain is not bypassed (the bypass rule: a block
    is active when its mean magnitude exceeds 2^-12 of full scale; the
    bypass engages after 100 silent blocks)."""
    n = len(ref) // 160
    act = np.abs(ref[: n * 160].reshape(-1, 160)).sum(axis=1) > 160 * 8.0
    on = np.zeros(n, bool)
    hang = 0
    state = False
    for i in range(n):
        if act[i]:
            hang = 100
            state = True
        elif hang > 0:
            hang -= 1
        else:
            state = False
        on[i] = state
    return on[: (n // 2) * 2].reshape(-1, 2).all(axis=1)


def coherent_gain(s, y, lo_hz, hi_hz, frames):
    """Energy-weighted coherent gain of y against s in a band over the
    selected 20 ms frames (STFT 512 / 256)."""
    win = np.hanning(512)
    n = min(len(s), len(y))
    starts = np.arange(0, n - 512, 256)
    keep = [st for st in starts if frames[min(st // FRAME, len(frames) - 1)]]
    if not keep:
        return float("nan")
    S = np.fft.rfft(np.stack([s[st:st + 512] * win for st in keep]), axis=1)
    Y = np.fft.rfft(np.stack([y[st:st + 512] * win for st in keep]), axis=1)
    f = np.fft.rfftfreq(512, 1.0 / RATE)
    band = (f >= lo_hz) & (f < hi_hz)
    P = (np.abs(S) ** 2).sum(axis=0)
    C = (Y * np.conj(S)).sum(axis=0)
    G2 = np.abs(C) ** 2 / np.maximum(P, 1e-9) ** 2
    num = (G2 * P)[band].sum()
    den = P[band].sum()
    return 10 * np.log10(den / max(num, 1e-12))


def measure(d, out_name, tap_name):
    meta = json.load(open(os.path.join(d, "meta.json")))
    mic = np.fromfile(os.path.join(d, "mic.raw"), np.int16).astype(np.float64)
    ref = np.fromfile(os.path.join(d, "ref.raw"), np.int16).astype(np.float64)
    near = np.fromfile(os.path.join(d, "near.f32"), np.float32).astype(np.float64)
    noise = np.fromfile(os.path.join(d, "noise.f32"), np.float32).astype(np.float64)
    out = np.fromfile(os.path.join(d, out_name), np.int16).astype(np.float64)
    tap = np.fromfile(os.path.join(d, tap_name), np.int16).astype(np.float64)
    echo = mic - near - noise
    n = (len(mic) - OUT_LATENCY) // FRAME * FRAME
    y = out[OUT_LATENCY:OUT_LATENCY + n]
    z = tap[TAP_LATENCY:TAP_LATENCY + n]
    mic, near, echo, noise, ref = mic[:n], near[:n], echo[:n], noise[:n], ref[:n]
    en, ee = frame_energy(near), frame_energy(echo)
    ln, le = active_level(en), active_level(ee)
    frames = len(en)
    t = np.arange(frames) * FRAME / RATE
    floor = FRAME * (32768.0 * 10 ** (-80 / 20.0)) ** 2  # -80 dBFS
    near_on = en > max(ln * 10 ** (-3.0), floor)
    near_off = en < max(ln * 10 ** (-5.0), floor * 0.1)
    echo_on = ee > max(le * 10 ** (-2.5), floor)
    on = chain_on(ref)[:frames]
    if len(on) < frames:
        on = np.concatenate([on, np.zeros(frames - len(on), bool)])
    change = meta.get("path_change", 0) / RATE
    settled = t >= 3.0
    if change > 0:
        settled &= ~((t >= change) & (t < change + 2.0))
    far_only = echo_on & near_off & (t >= 3.0)
    both = near_on & echo_on & (ee > en * 10 ** (-1.5)) & (t >= 3.0)
    pause = near_on & (ee < en * 10 ** (-2.0)) & on & (t >= 3.0)
    r = {"name": os.path.basename(d), "group": meta.get("condition", meta.get("kind", "")),
         "like": meta.get("held_out_like", False)}

    def rep(m):
        return np.repeat(m, FRAME)

    if far_only.sum() > 50:
        fm = rep(far_only)
        r["erle"] = 10 * np.log10((mic[fm] ** 2).sum() / max((y[fm] ** 2).sum(), 1e-3))
        r["aec_erle"] = 10 * np.log10((mic[fm] ** 2).sum() / max((z[fm] ** 2).sum(), 1e-3))
        per = []
        for s0 in range(3, int(t[-1])):
            sel = (t >= s0) & (t < s0 + 1) & far_only & settled
            if sel.sum() >= 25:
                m = rep(sel)
                per.append(10 * np.log10((mic[m] ** 2).sum() / max((y[m] ** 2).sum(), 1e-3)))
        if per:
            r["erle_min"] = min(per)
        if change > 0:
            sel = far_only & (t >= change) & (t < change + 2.0)
            if sel.sum() >= 25:
                m = rep(sel)
                r["erle_change"] = 10 * np.log10((mic[m] ** 2).sum() / max((y[m] ** 2).sum(), 1e-3))
    if both.sum() > 25:
        m = rep(both)
        r["dt_sdr"] = si_sdr(near[m], y[m])
        r["dt_sdr_aec"] = si_sdr(near[m], z[m])
        r["hf_loss"] = coherent_gain(near, y, 2000, 8000, both)
        r["lf_loss"] = coherent_gain(near, y, 100, 2000, both)
    if pause.sum() > 25:
        m = rep(pause)
        r["pause_sdr"] = si_sdr(near[m], y[m])
        r["pause_sdr_aec"] = si_sdr(near[m], z[m])
        r["pause_loss"] = r["pause_sdr_aec"] - r["pause_sdr"]
    return r


KEYS = [("erle", "ERLE"), ("erle_min", "min/s"), ("dt_sdr", "DT SDR"), ("hf_loss", "HF loss"),
        ("pause_sdr", "pause SDR"), ("pause_loss", "pause loss"), ("aec_erle", "aec ERLE"),
        ("erle_change", "change")]


def summarise(rows, title):
    groups = sorted({r["group"] for r in rows})
    lines = ["### " + title, "",
             "| group | n | " + " | ".join(k[1] for k in KEYS) + " |",
             "|---|---|" + "---|" * len(KEYS)]

    def line(name, rs):
        cells = []
        for k, _ in KEYS:
            v = [r[k] for r in rs if k in r and np.isfinite(r[k])]
            if not v:
                cells.append("-")
            elif k == "erle_min":
                cells.append("%.1f (%.1f)" % (np.mean(v), np.min(v)))
            else:
                cells.append("%.1f" % np.mean(v))
        return "| %s | %d | %s |" % (name, len(rs), " | ".join(cells))

    for g in groups:
        lines.append(line(g, [r for r in rows if r["group"] == g]))
    like = [r for r in rows if r["like"]]
    if like:
        lines.append(line("held-out-like", like))
    lines.append(line("all", rows))
    return "\n".join(lines)


def run_capture(args):
    tool, model, out_name, d, extra = args
    tap_name = out_name.replace("out_", "tap_", 1)
    cmd = [tool, "--out", out_name, "--tap", tap_name, "--no-features"] + extra
    if model != "passthrough":
        cmd += ["--model", model]
    cmd.append(d)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    r = measure(d, out_name, tap_name)
    os.remove(os.path.join(d, out_name))
    os.remove(os.path.join(d, tap_name))
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("data")
    ap.add_argument("models", nargs="+")
    ap.add_argument("--jobs", type=int, default=10)
    ap.add_argument("--held-out", action="store_true")
    ap.add_argument("--csv", default=None)
    ap.add_argument("--per-scenario", action="store_true")
    ap.add_argument("--tde-fixed", default=None)
    ap.add_argument("--vad-model", default=None)
    ap.add_argument("--nnmask-model", default=None)
    ap.add_argument("--fe-options", default="")
    args = ap.parse_args()
    tool = os.path.join(args.build, "tools", "mask_capture")
    dirs = sorted(os.path.join(args.data, d) for d in os.listdir(args.data)
                  if d[0] in "sv" and d[1:].isdigit())
    if args.held_out:
        dirs = [d for d in dirs if int(os.path.basename(d)[1:]) % 10 == 9]
    extra = []
    if args.tde_fixed:
        extra += ["--tde-fixed", args.tde_fixed]
    if args.vad_model:
        extra += ["--vad-model", args.vad_model]
    if args.nnmask_model:
        extra += ["--nnmask-model", args.nnmask_model]
    extra += args.fe_options.split()
    all_rows = []
    for model in args.models:
        tag = "out_" + os.path.splitext(os.path.basename(model))[0] + ".raw"
        with multiprocessing.Pool(args.jobs) as pool:
            rows = pool.map(run_capture, [(tool, model, tag, d, extra) for d in dirs])
        for r in rows:
            r["model"] = model
        all_rows += rows
        print(summarise(rows, "%s (%d scenarios)" % (model, len(rows))))
        print()
        if args.per_scenario:
            for r in rows:
                print(r["name"], r["group"], " ".join("%s=%.1f" % (k, r[k]) for k, _ in KEYS
                                                    if k in r))
        sys.stdout.flush()
    if args.csv:
        keys = ["model", "name", "group", "like"] + [k for k, _ in KEYS] + ["dt_sdr_aec",
                                                                           "pause_sdr_aec",
                                                                           "lf_loss"]
        with open(args.csv, "w") as f:
            f.write(",".join(keys) + "\n")
            for r in all_rows:
                f.write(",".join(str(r.get(k, "")) for k in keys) + "\n")


if __name__ == "__main__":
    main()
