#!/usr/bin/python3
"""Gives a mask description with one gain per bin (a sigmoid output layer of
321 rows) two outputs with exponents of their own.

The mask turns 642 network outputs S, N into the gain (S / (S + N))^beta,
with one exponent for the main output and one for the recognition output
(the model file's trailer; the top eight bins and the Nyquist bin are then
silent). The sigmoid layer's rows are kept for S, and the same rows negated
give N = sigmoid(-z) = 1 - S, so that S / (S + N) is the trained gain and
the exponents alone tell the outputs apart: above 1 they cut the bins the
network finds uncertain (most of them echo in double talk) more than the
ones it keeps. Negating int8 rows is exact, so the engine's S matches the
321-row file's gains.

With --logits SCALE,SHIFT it writes instead one gain per bin (321 rows,
exponents 1, 1) whose logits are the network's scaled and shifted, z ->
SCALE z + SHIFT: sigmoid(2 z - 1) lowers the gains the network finds
uncertain as g^2 does, but keeps a gain near 1 (the near end's bins) near
1, where g^2 lowers it too, and needs no rows of N. SCALE is a power of
two, so that the int8 rows keep the values they were trained with (only
their exponents move). The description keeps the change as
"output_logits": [SCALE, SHIFT] (the model writer reads no such key), so
that the tools here, and train.py --init, undo it and see the network's
own gains.

Usage: mask_exponents.py <description in> <description out> MAIN,ASR
       mask_exponents.py <description in> <description out> --logits SCALE,SHIFT
(the description in may be split already: its exponents are replaced; a
split one's gain is S)
"""

import json
import math
import sys

import numpy as np

BINS = 321


def check(main, asr):
    if not (0.0 <= main <= 2.0 and 0.0 <= asr <= 2.0):
        raise ValueError("exponents must lie in [0, 2]")


def is_sigmoid_of(desc, rows):
    """Whether a description's last layer is a sigmoid of `rows` outputs."""
    layers = desc.get("layers") if isinstance(desc, dict) else None
    last = layers[-1] if layers else None
    return isinstance(last, dict) and last.get("type") == "fc_i8_sigmoid" and \
        int(last.get("out", 0)) == rows


def with_exponents(desc, main, asr):
    """The description with S, N rows and exponents main, asr (each in [0, 2])."""
    check(main, asr)
    out = dict(desc)
    layers = [dict(layer) for layer in desc["layers"]]
    last = layers[-1]
    if not is_sigmoid_of(desc, BINS):
        raise ValueError("the last layer is not a sigmoid of %d rows" % BINS)
    last["weights"] = list(last["weights"]) + [-w for w in last["weights"]]
    last["bias"] = list(last["bias"]) + [-b for b in last["bias"]]
    last["out"] = 2 * BINS
    layers[-1] = last
    out["layers"] = layers
    out["mask_exponents"] = [main, asr]
    return out


def direct(desc):
    """The description with the network's own gain per bin: a split one
    (with_exponents) back to its 321 gain rows and exponents 1, 1, one of
    scaled logits (scaled_logits) back to the network's logits; any other
    unchanged."""
    if "output_logits" in desc:
        return unscaled(desc)
    if not is_sigmoid_of(desc, 2 * BINS):
        return desc
    last = desc["layers"][-1]
    half = len(last["weights"]) // 2
    if (last["weights"][half:] != [-w for w in last["weights"][:half]] or
            last["bias"][BINS:] != [-b for b in last["bias"][:BINS]]):
        raise ValueError("the last layer's second half is not the first negated")
    out = dict(desc)
    out["layers"] = list(desc["layers"][:-1]) + [
        dict(last, weights=last["weights"][:half], bias=last["bias"][:BINS], out=BINS)]
    out["mask_exponents"] = [1, 1]
    return out


def parse_logits(text):
    """"SCALE,SHIFT" as two floats; ValueError unless SCALE is a power of
    two in [1/4, 16] and SHIFT lies in [-8, 8]."""
    parts = text.split(",")
    if len(parts) != 2:
        raise ValueError("the logits' change is given as SCALE,SHIFT")
    scale, shift = float(parts[0]), float(parts[1])
    if not (0.25 <= scale <= 16.0 and math.log2(scale).is_integer()):
        raise ValueError("the scale must be a power of two in [1/4, 16]")
    if not -8.0 <= shift <= 8.0:
        raise ValueError("the shift must lie in [-8, 8]")
    return scale, shift


def unscaled(desc):
    """A description of scaled logits (scaled_logits) with the network's
    own logits again."""
    scale, shift = (float(v) for v in desc["output_logits"])
    last = desc["layers"][-1]
    out = {k: v for k, v in desc.items() if k != "output_logits"}
    out["layers"] = list(desc["layers"][:-1]) + [dict(
        last, weights=[float("%.7g" % (w / scale)) for w in last["weights"]],
        bias=[float("%.7g" % ((b - shift) / scale)) for b in last["bias"]])]
    return out


def scaled_logits(desc, scale, shift):
    """The description with one gain per bin whose logits are the
    network's gain's (S's for a split one) times `scale` plus `shift`
    (with two digits more than train.py writes, so that unscaled() gives
    the network's values back)."""
    desc = direct(desc)
    if not is_sigmoid_of(desc, BINS):
        raise ValueError("the last layer is not a sigmoid of %d rows" % BINS)
    last = desc["layers"][-1]
    out = dict(desc)
    out["layers"] = list(desc["layers"][:-1]) + [dict(
        last, weights=[float("%.9g" % (scale * w)) for w in last["weights"]],
        bias=[float("%.9g" % (scale * b + shift)) for b in last["bias"]])]
    out["mask_exponents"] = [1, 1]
    out["output_logits"] = [scale, shift]
    return out


def scaled_gains(gains, scale, shift):
    """The gains of scaled_logits() for the network outputs `gains`:
    (..., 321) direct ones, or (..., 642) split ones, whose N = 1 - S keeps
    the logit exact where S rounds to 1."""
    g = np.asarray(gains, np.float64)
    if g.shape[-1] == 2 * BINS:
        s, n = g[..., :BINS], g[..., BINS:]
    else:
        s, n = g, 1.0 - g
    z = np.log(np.maximum(s, 1e-300)) - np.log(np.maximum(n, 1e-300))
    return (1.0 / (1.0 + np.exp(-(scale * z + shift)))).astype(np.float32)


def split_gains(gains):
    """The network outputs of the split description for gains (..., 321)."""
    return np.concatenate([gains, 1.0 - gains], axis=-1).astype(np.float32)


def parse(text):
    """"MAIN,ASR" as two floats; ValueError unless both lie in [0, 2]."""
    parts = text.split(",")
    if len(parts) != 2:
        raise ValueError("exponents are given as MAIN,ASR")
    main, asr = float(parts[0]), float(parts[1])
    check(main, asr)
    return main, asr


def main():
    logits = len(sys.argv) == 5 and sys.argv[3] == "--logits"
    if len(sys.argv) != 4 and not logits:
        raise SystemExit(__doc__)
    with open(sys.argv[1]) as f:
        desc = json.load(f)
    try:
        if logits:
            out = scaled_logits(desc, *parse_logits(sys.argv[4]))
        else:
            out = with_exponents(direct(desc), *parse(sys.argv[3]))
    except ValueError as e:
        raise SystemExit("%s: %s" % (sys.argv[1], e))
    with open(sys.argv[2], "w") as f:
        f.write(json.dumps(out, separators=(",", ":")))
        f.write("\n")


if __name__ == "__main__":
    main()
