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

Usage: mask_exponents.py <description in> <description out> MAIN,ASR
(the description in may be split already: its exponents are replaced)
"""

import json
import sys

import numpy as np

BINS = 321


def check(main, asr):
    if not (0.0 <= main <= 2.0 and 0.0 <= asr <= 2.0):
        raise ValueError("exponents must lie in [0, 2]")


def with_exponents(desc, main, asr):
    """The description with S, N rows and exponents main, asr (each in [0, 2])."""
    check(main, asr)
    out = dict(desc)
    layers = [dict(layer) for layer in desc["layers"]]
    last = layers[-1]
    if last.get("type") != "fc_i8_sigmoid" or int(last.get("out", 0)) != BINS:
        raise ValueError("the last layer is not a sigmoid of %d rows" % BINS)
    last["weights"] = list(last["weights"]) + [-w for w in last["weights"]]
    last["bias"] = list(last["bias"]) + [-b for b in last["bias"]]
    last["out"] = 2 * BINS
    layers[-1] = last
    out["layers"] = layers
    out["mask_exponents"] = [main, asr]
    return out


def direct(desc):
    """The description with one gain per bin: a split one (with_exponents)
    back to its 321 gain rows and exponents 1, 1; any other unchanged."""
    last = desc["layers"][-1]
    if last.get("type") != "fc_i8_sigmoid" or int(last.get("out", 0)) != 2 * BINS:
        return desc
    half = len(last["weights"]) // 2
    if (last["weights"][half:] != [-w for w in last["weights"][:half]] or
            last["bias"][BINS:] != [-b for b in last["bias"][:BINS]]):
        raise ValueError("the last layer's second half is not the first negated")
    out = dict(desc)
    out["layers"] = list(desc["layers"][:-1]) + [
        dict(last, weights=last["weights"][:half], bias=last["bias"][:BINS], out=BINS)]
    out["mask_exponents"] = [1, 1]
    return out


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
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    with open(sys.argv[1]) as f:
        desc = json.load(f)
    try:
        out = with_exponents(direct(desc), *parse(sys.argv[3]))
    except ValueError as e:
        raise SystemExit("%s: %s" % (sys.argv[1], e))
    with open(sys.argv[2], "w") as f:
        f.write(json.dumps(out, separators=(",", ":")))
        f.write("\n")


if __name__ == "__main__":
    main()
