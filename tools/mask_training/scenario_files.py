"""The folder of one scenario, as mask_capture and evaluate.py read it:
ref.raw and mic.raw (16-bit PCM at 16 kHz), near.f32 (the near end at the
microphone) and noise.f32 (float32), and meta.json (what made it)."""

import json
import os


def write_folder(d, ref, mic, near, noise, meta):
    os.makedirs(d, exist_ok=True)
    ref.tofile(os.path.join(d, "ref.raw"))
    mic.tofile(os.path.join(d, "mic.raw"))
    near.tofile(os.path.join(d, "near.f32"))
    noise.tofile(os.path.join(d, "noise.f32"))
    with open(os.path.join(d, "meta.json"), "w") as f:
        json.dump(meta, f, indent=1, sort_keys=True)
