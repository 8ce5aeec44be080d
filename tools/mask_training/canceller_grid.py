#!/usr/bin/python3
"""Measures settings of the subband echo canceller on the validation set.

Usage: canceller_grid.py <build folder> <validation folder>
        [--setting TAPS,MODE,FORGET ...] [--model F] [--jobs N] [--csv FILE]
        [--fe-options="..."]

Each setting (fe_config's alg_AEC_taps, alg_AEC_mode and alg_AEC_forget;
0,0,0 is the chain's own canceller) runs the real chain over every
scenario through mask_capture with the conversation's configuration
otherwise, and is measured as evaluate.py measures (all scenarios):

  pass     the chain with a pass-through mask: the canceller and the
           residual suppressor ("aec" ERLE, DT SDR, pause SDR);
  oracle   an oracle mask on the "aec" tap: per bin of a 640-point
           transform (hop 320, as the mask's), the real gain in [0, 1] that
           brings the tap closest to the true near end; what the best mask
           could make of this canceller's output;
  model    with --model, the chain with that mask model.

Without --setting, a fixed grid of taps, schedules and forgetting factors
(see GRID). The figures choose the conversation's canceller
(frontend/fe_conversation.cc) on the validation set only; the chain's cost
per block is bench/fe_process_bench's.
"""

import argparse
import multiprocessing
import os
import shlex
import subprocess
import sys

import warnings

import numpy as np
import scipy.signal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evaluate  # noqa: E402

# (taps, mode, forget): the chain's own, then more taps, slower schedules
# and slower forgetting (time constant = update interval x 10 ms / (1 - forget)).
GRID = [
    (0, 0, 0.0),       # 2 taps, every bin every block, 0.85 (0.09 s)
    (0, 0, 0.95),      # 0.2 s
    (9, 101, 0.0),     # 9 taps, U 16
    (9, 101, 0.97),
    (17, 101, 0.0),    # U 32
    (17, 101, 0.97),
    (25, 101, 0.99),   # U 64, 1 s
    (25, 8, 0.93),     # every 80 ms, 1.1 s
    (25, 16, 0.9),     # every 200 ms, 2 s
    (25, 16, 0.93),    # 2.9 s
    (25, 16, 0.95),    # 4 s
    (25, 116, 0.93),   # with the second level
    (17, 16, 0.93),
    (33, 16, 0.93),    # U 64
]

PART = (0, 0, 0.0)


def oracle_mask(x, target):
    """x through the oracle mask against `target` (the same length and
    alignment, both on the 16-bit sample scale, which the floor of the
    gain's denominator is made for): per bin of a 640-point transform
    (hop 320), the real gain in [0, 1] that brings x closest to the
    target."""
    n = len(x)
    win = np.sqrt(np.hanning(641)[:640])
    _, _, S = scipy.signal.stft(target, window=win, nperseg=640, noverlap=320, boundary=None,
                                padded=True)
    _, _, Z = scipy.signal.stft(x, window=win, nperseg=640, noverlap=320, boundary=None,
                                padded=True)
    g = np.clip((S * np.conj(Z)).real / np.maximum(np.abs(Z) ** 2, 1e-9), 0.0, 1.0)
    with warnings.catch_warnings():
        # Only the first sample lies under a single window's zero.
        warnings.simplefilter("ignore")
        _, y = scipy.signal.istft(g * Z, window=win, nperseg=640, noverlap=320, boundary=False)
    y = y[:n]
    if len(y) < n:
        y = np.concatenate([y, np.zeros(n - len(y))])
    return y


def oracle_output(d, tap_name, out_name):
    """Writes the oracle mask's output on the "aec" tap, delayed to the
    chain output's latency."""
    near = np.fromfile(os.path.join(d, "near.f32"), np.float32).astype(np.float64)
    tap = np.fromfile(os.path.join(d, tap_name), np.int16).astype(np.float64)
    n = len(tap)
    lag = evaluate.TAP_LATENCY
    s = np.zeros(n)
    s[lag:] = near[: n - lag]
    y = oracle_mask(tap, s)
    delay = evaluate.OUT_LATENCY - evaluate.TAP_LATENCY
    out = np.zeros(n)
    out[delay:] = y[: n - delay]
    np.clip(np.round(out), -32768, 32767).astype(np.int16).tofile(os.path.join(d, out_name))


def run_one(job):
    tool, d, setting, model, extra = job
    taps, mode, forget = setting
    tag = "grid_%d_%d_%g_%d" % (taps, mode, forget, os.getpid())
    out, tap, orc = "out_%s.raw" % tag, "tap_%s.raw" % tag, "orc_%s.raw" % tag
    opts = ["--aec-taps", str(taps), "--aec-mode", str(mode), "--aec-forget", str(forget)] + extra
    subprocess.run([tool, "--no-features", "--out", out, "--tap", tap] + opts + [d], check=True,
                   stdout=subprocess.DEVNULL)
    rows = {"pass": evaluate.measure(d, out, tap)}
    oracle_output(d, tap, orc)
    rows["oracle"] = evaluate.measure(d, orc, tap)
    os.remove(os.path.join(d, orc))
    if model:
        subprocess.run([tool, "--no-features", "--model", model, "--out", out, "--tap", tap] +
                       opts + [d], check=True, stdout=subprocess.DEVNULL)
        rows["model"] = evaluate.measure(d, out, tap)
    os.remove(os.path.join(d, out))
    os.remove(os.path.join(d, tap))
    return rows


def mean(rows, key, like=None):
    v = [r[key] for r in rows if key in r and np.isfinite(r[key]) and
         (like is None or r["like"] == like)]
    return float(np.mean(v)) if v else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("data")
    ap.add_argument("--setting", action="append", default=[])
    ap.add_argument("--model", default="")
    ap.add_argument("--jobs", type=int, default=10)
    ap.add_argument("--csv", default=None)
    ap.add_argument("--fe-options", default="",
                    help="more front-end options for mask_capture, e.g. --skip-res")
    args = ap.parse_args()
    tool = os.path.join(args.build, "tools", "mask_capture")
    dirs = sorted(os.path.join(args.data, d) for d in os.listdir(args.data)
                  if d[0] == "v" and d[1:].isdigit())
    grid = GRID
    if args.setting:
        grid = []
        for s in args.setting:
            t, m, f = s.split(",")
            grid.append((int(t), int(m), float(f)))
    model = os.path.abspath(args.model) if args.model else ""
    cols = ["aec ERLE", "pass DT SDR", "pass DT SDR (aec)", "pass pause SDR", "oracle ERLE",
            "oracle DT SDR", "oracle pause SDR"]
    if model:
        cols += ["model ERLE", "model min/s", "model DT SDR", "model HF loss", "model pause loss"]
    print("| taps, mode, forget | " + " | ".join(cols) + " |")
    print("|---|" + "---|" * len(cols))
    csv = open(args.csv, "w") if args.csv else None
    for setting in grid:
        with multiprocessing.Pool(args.jobs) as pool:
            res = pool.map(run_one, [(tool, d, setting, model, shlex.split(args.fe_options)) for d in dirs])
        p = [r["pass"] for r in res]
        o = [r["oracle"] for r in res]
        cells = [mean(p, "aec_erle"), mean(p, "dt_sdr"), mean(p, "dt_sdr_aec"),
                 mean(p, "pause_sdr"), mean(o, "erle"), mean(o, "dt_sdr"), mean(o, "pause_sdr")]
        if model:
            m = [r["model"] for r in res]
            cells += [mean(m, "erle"), mean(m, "erle_min"), mean(m, "dt_sdr"),
                      mean(m, "hf_loss"), mean(m, "pause_loss")]
        print("| %d, %d, %g | %s |" % (setting + (" | ".join("%.1f" % c for c in cells),)))
        sys.stdout.flush()
        if csv:
            for r in res:
                for kind, row in r.items():
                    csv.write("%d,%d,%g,%s,%s,%s,%s\n" % (
                        setting + (kind, row["name"], row["group"],
                                   ";".join("%s=%.3f" % (k, row[k]) for k, _ in evaluate.KEYS +
                                            [("dt_sdr_aec", ""), ("pause_sdr_aec", "")]
                                            if k in row))))
            csv.flush()


if __name__ == "__main__":
    main()
