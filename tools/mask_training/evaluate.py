#!/usr/bin/python3
"""Echo reduction and near-end distortion of mask models on the held-out
training scenarios (index % 10 == 9), through the whole chain as
fe_process_file runs it. This is the validation the design is judged on;
the echo-quality benchmark (bench/echo_quality) is never trained on, only
used to choose between a few trained variants of the loss.

Usage: evaluate.py <build folder> <data folder> <model.bin>...
Per model: echo reduction (dB, microphone over output energy) where only
the far end is active, and the scale-invariant SDR of the output against
the near end (delayed by the chain's 800 samples) where both talk and where
the near end talks alone, each summed over the held-out scenarios.
"""

import os
import subprocess
import sys
import tempfile

import numpy as np

LATENCY = 800
FRAME = 320


def frame_energy(x):
    n = len(x) // FRAME * FRAME
    return (x[:n].reshape(-1, FRAME) ** 2).sum(axis=1)


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        sys.exit(2)
    build, data, models = sys.argv[1], sys.argv[2], sys.argv[3:]
    tool = os.path.join(build, "tools", "fe_process_file")
    held = sorted(os.path.join(data, d) for d in os.listdir(data)
                  if d.startswith("s") and int(d[1:]) % 10 == 9)
    print("%d held-out scenarios" % len(held))
    print("| model | echo reduction, far end alone | SDR double talk | SDR near end alone |")
    print("|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        for model in models:
            e_mic = e_out = 0.0
            acc = {"dt": [0.0, 0.0, 0.0], "near": [0.0, 0.0, 0.0]}  # sy, ss, yy
            for d in held:
                out_path = os.path.join(tmp, "out.raw")
                subprocess.run([tool, "--mic", os.path.join(d, "mic.raw"), "--ref",
                                os.path.join(d, "ref.raw"), "--out", out_path, "--model", model],
                               check=True, stdout=subprocess.DEVNULL)
                mic = np.fromfile(os.path.join(d, "mic.raw"), np.int16).astype(np.float64)
                near = np.fromfile(os.path.join(d, "near.f32"), np.float32).astype(np.float64)
                noise = np.fromfile(os.path.join(d, "noise.f32"), np.float32).astype(np.float64)
                out = np.fromfile(out_path, np.int16).astype(np.float64)
                echo = mic - near - noise
                y = out[LATENCY:]
                n = len(y) // FRAME * FRAME
                mic, near, echo, y = mic[:n], near[:n], echo[:n], y[:n]
                en, ee = frame_energy(near), frame_energy(echo)
                # Skip the first 3 s (convergence and the start ramp).
                start = 3 * 16000 // FRAME
                far_alone = (en < 1e-6 * FRAME) & (ee > 1e4 * FRAME)
                near_on = en > 1e4 * FRAME
                both = near_on & (ee > 0.1 * en)
                alone = near_on & (ee < 1e-4 * en)
                for mask in (far_alone, both, alone):
                    mask[:start] = False
                fm = np.repeat(far_alone, FRAME)
                e_mic += (mic[fm] ** 2).sum()
                e_out += (y[fm] ** 2).sum()
                for key, m in (("dt", both), ("near", alone)):
                    sm = np.repeat(m, FRAME)
                    acc[key][0] += (near[sm] * y[sm]).sum()
                    acc[key][1] += (near[sm] ** 2).sum()
                    acc[key][2] += (y[sm] ** 2).sum()

            def sdr(sy, ss, yy):
                a = sy / max(ss, 1e-9)
                target = a * a * ss
                distortion = yy - 2 * a * sy + a * a * ss
                return 10 * np.log10((target + 1e-9) / (distortion + 1e-9))

            print("| %s | %.1f dB | %.1f dB | %.1f dB |" %
                  (os.path.basename(model), 10 * np.log10(e_mic / max(e_out, 1e-9)),
                   sdr(*acc["dt"]), sdr(*acc["near"])))


if __name__ == "__main__":
    main()
