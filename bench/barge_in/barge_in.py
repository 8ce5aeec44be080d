#!/usr/bin/python3
"""Barge-in recognition benchmark: can a speech recognizer understand a user
who talks while the agent's voice comes out of the loudspeaker, and how
often does the agent's own residual echo come out as words?

    bench/barge_in/barge_in.py [--build build/normal] [--model FILE]
                               [--jobs 6] [--work DIR] [--only N] [--draw N]
                               [--fe-options="--plain-canceller ..."]

Scenarios (scenarios.py, its own generator and seeds): 21 double-talk
scenarios (7 rooms x near end 0, 3 and 6 dB below the echo, three user
sentences each) and 3 minutes of far-end-only audio (6 rooms); --draw N
gives the same rooms and levels with other sentences, voices, responses
and noise, on which a setting chosen on one draw is checked. Each runs
  - through the block chain with tools/fe_process_file (the build's
    LmResources/mindaes.bin or --model), once per tap: "tde", "aec" (echo
    canceller and residual suppressor), "aes" (mask), "nnmask", "dtdvad",
    "aes_asr" (the recognition tap) and the chain's output, with the
    conversation's front-end configuration (--fe-options: fe_process_file's
    front-end options to change it, e.g. --plain-canceller);
  - through speexdsp and WebRTC's audio processing 0.3 (told the delay) with
    bench's peer_runner (bench/support/peers.h);
  - through the oracle mask on the "aec" tap (per bin the real gain in
    [0, 1] that brings it closest to the true near end): the best any mask
    could make of the canceller's output;
  - through a perfect canceller: the microphone minus the true echo, and
    the same with 20, 30 and 40 dB of echo reduction (the true echo that
    far below left in): the recognizer's scale of residual echo.
The user's sentences are cut out of each output (aligned by its latency)
and decoded by pocketsphinx (asr.py); the word error rate is also given on
the microphone and on the clean (dry) sentence, and by sentence over the
rooms without and with an echo-path change (the change comes 0.5 s
before the second sentence). Far-end-only outputs are
decoded whole: every word is residual echo taken for speech. With --work
each scenario's folder keeps the hypotheses by the digest of the audio
(decoded.json), so a later run into the same folder decodes only what has
changed (with the same recognizer): a run that changes the chain alone
takes a minute or two. Echo reduction and SDR per scenario are measured
as bench/echo_quality measures them (bench/support/echo_measures.h): ERLE
over the far-end-only stretches after convergence (from 5 s to the first
sentence, and from 1 s after the last one), the worst second there, and
the near end's scale-invariant SDR over the sentences (double talk).

Needs the normal build (fe_process_file, peer_runner), python3-numpy,
python3-scipy, pocketsphinx, pocketsphinx-en-us, flite, festival,
festvox-us-slt-hts, festvox-kallpc16k and espeak-ng.
"""

import argparse
import hashlib
import json
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.io.wavfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "speech"))
sys.path.insert(0, os.path.join(ROOT, "tools", "mask_training"))

import asr  # noqa: E402
import canceller_grid  # noqa: E402
import scenarios  # noqa: E402
import speech  # noqa: E402

RATE = scenarios.RATE
TAPS = ["tde", "aec", "aes", "nnmask", "dtdvad", "aes_asr"]
# The recognizer's own scale: the perfect canceller's output with this much
# of the true echo left in (dB below the echo at the microphone).
RESIDUAL_DB = [20, 30, 40]
# Outputs in the order of the tables: (key, label).
SYSTEMS = [("mic", "microphone")] + [("tap_" + t, "chain: tap \"%s\"" % t) for t in TAPS] + [
    ("chain", "chain: output"), ("oracle", "oracle mask on tap \"aec\""),
    ("speexdsp", "speexdsp"), ("webrtc", "WebRTC (told delay)"),
    ("perfect", "perfect canceller")] + [
    ("residual%d" % db, "perfect + echo at -%d dB" % db) for db in RESIDUAL_DB] + [
    ("clean", "clean sentence")]
# Sentences are cut with this margin around their span.
MARGIN_BEFORE = int(0.25 * RATE)
MARGIN_AFTER = int(0.5 * RATE)

# Goals of the chain (recognition tap and output).
WER_SLACK = 15.0      # points above the perfect canceller
WORDS_PER_MINUTE = 10.0


def write_wav(path, x):
    scipy.io.wavfile.write(path, RATE, np.clip(np.round(x * 32768.0), -32768, 32767)
                           .astype(np.int16))


def read_wav(path):
    rate, x = scipy.io.wavfile.read(path)
    assert rate == RATE and x.dtype == np.int16, path
    return x.astype(np.float64) / 32768.0


def run(args, log):
    with open(log, "a") as f:
        subprocess.run(args, stdout=f, stderr=subprocess.STDOUT, check=True)


def texts():
    # The user asks things of an assistant; the agent reads longer prose.
    near = speech.sentences("benchmark", "en", "dialogue") + speech.sentences(
        "benchmark", "en", "grammar")
    far = speech.sentences("benchmark", "en", "license")
    if not near or not far:
        sys.exit("barge_in: tools/speech has no benchmark sentences")
    return near, far


def digest_of(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


class Heard:
    """The recognizer's hypotheses by the digest of the audio they came
    from, kept in a scenario's folder (decoded.json) when the folder is kept:
    a later run into the same folder decodes only audio it has not decoded
    before (a run that changes the chain decodes the chain's outputs and
    nothing else)."""

    def __init__(self, folder, keep, recognizer):
        self.path = os.path.join(folder, "decoded.json") if keep else None
        self.recognizer = recognizer
        self.known = {}
        if self.path and os.path.exists(self.path):
            try:
                with open(self.path) as f:
                    kept = json.load(f)
                if (isinstance(kept, dict) and kept.get("recognizer") == recognizer
                        and isinstance(kept.get("heard"), dict)):
                    self.known = kept["heard"]
            except ValueError:
                pass  # a torn file: decode again

    def save(self):
        if self.path:
            with open(self.path, "w") as f:
                json.dump({"recognizer": self.recognizer, "heard": self.known}, f)


def process(job):
    """Runs one scenario in its folder; returns its figures."""
    plan, opts = job
    near_texts, far_texts = texts()
    d = os.path.join(opts["work"], "%03d" % plan["number"])
    os.makedirs(d, exist_ok=True)
    heard = Heard(d, opts["keep"], opts["recognizer"])
    log = os.path.join(d, "log.txt")
    s = scenarios.make(plan, speech, near_texts, far_texts)
    write_wav(os.path.join(d, "mic.wav"), s["mic"])
    write_wav(os.path.join(d, "ref.wav"), s["far"])
    write_wav(os.path.join(d, "echo.wav"), s["echo"])
    write_wav(os.path.join(d, "near.wav"), s["near"])
    write_wav(os.path.join(d, "clean.wav"), s["dry"])
    # The perfect canceller: the microphone minus the true echo, as 16-bit
    # files hold them.
    echo = read_wav(os.path.join(d, "echo.wav"))
    perfect = read_wav(os.path.join(d, "mic.wav")) - echo
    write_wav(os.path.join(d, "perfect.wav"), perfect)
    for db in RESIDUAL_DB:
        write_wav(os.path.join(d, "residual%d.wav" % db), perfect + 10 ** (-db / 20.0) * echo)
    with open(os.path.join(d, "scenario.txt"), "w") as f:
        f.write("delay_ms %d\nfilter_ms %d\n" % (s["delay_ms"], s["filter_ms"]))
        f.write("far_only %s\n" % " ".join("%d %d" % p for p in s["far_only"]))
        if s["spans"]:
            f.write("double_talk %s\n" % " ".join("%d %d" % p for p in s["spans"]))
    fe = os.path.join(opts["build"], "tools", "fe_process_file")
    for tap in TAPS:
        args = [fe, "--mic", os.path.join(d, "mic.wav"), "--ref", os.path.join(d, "ref.wav"),
                "--out", os.path.join(d, "chain.wav"), "--tap", os.path.join(d, "tap_%s.wav" % tap),
                "--tap-stage", tap]
        if opts["model"]:
            args += ["--model", opts["model"]]
        args += opts["fe_options"]
        run(args, log)
    # The best any mask could make of the canceller's output: the oracle
    # against the true near end, aligned with the tap.
    tap = read_wav(os.path.join(d, "tap_aec.wav"))
    target = np.zeros(len(tap))
    lag = canceller_grid.evaluate.TAP_LATENCY
    target[lag:] = read_wav(os.path.join(d, "near.wav"))[: len(tap) - lag]
    # (On the 16-bit scale oracle_mask takes.)
    write_wav(os.path.join(d, "oracle.wav"),
              canceller_grid.oracle_mask(32768.0 * tap, 32768.0 * target) / 32768.0)
    runner = os.path.join(opts["build"], "bench", "peer_runner")
    run([runner, "peers", d], log)
    keys = [k for k, _ in SYSTEMS if k != "clean"]
    out = subprocess.run([runner, "measure", d] + [os.path.join(d, k + ".wav") for k in keys],
                         stdout=subprocess.PIPE, check=True, universal_newlines=True).stdout
    measures = {}
    for key, line in zip(keys, out.splitlines()):
        _, lag, erle, worst, sdr = line.split()
        measures[key] = {"lag": int(lag), "erle": float(erle), "worst": float(worst),
                         "sdr": float(sdr)}
    result = {"name": s["name"], "kind": s["kind"], "number": plan["number"],
              "measures": measures, "voices": (s["near_voice"], s["far_voice"])}
    if s["kind"] == "double_talk":
        seg = os.path.join(d, "seg")
        os.makedirs(seg, exist_ok=True)
        wavs, owners = [], []
        for key, _ in SYSTEMS:
            x = read_wav(os.path.join(d, key + ".wav"))
            lag = measures[key]["lag"] if key in measures else 0
            for k, (a, b) in enumerate(s["spans"]):
                lo = max(0, a + lag - MARGIN_BEFORE)
                hi = min(len(x), b + lag + MARGIN_AFTER)
                path = os.path.join(seg, "%s_%d.wav" % (key, k))
                write_wav(path, x[lo:hi])
                wavs.append(path)
                owners.append((key, k))
        # Stages that leave a sentence as it was (the noise mask and the
        # detector gate are not configured in a conversation) give the same
        # samples: each distinct cut is decoded once (with --work, once over
        # runs).
        digests = ["utterance " + digest_of(path) for path in wavs]
        first = {}
        for path, key in zip(wavs, digests):
            if key not in heard.known:
                first.setdefault(key, path)
        for key, hyp in zip(first, asr.decode_utterances(list(first.values()), d)):
            heard.known[key] = hyp
        hyps = [heard.known[key] for key in digests]
        by_sentence = {key: [asr.Score() for _ in s["sentences"]] for key, _ in SYSTEMS}
        words = {}
        for (key, k), hyp in zip(owners, hyps):
            by_sentence[key][k].add(s["sentences"][k], hyp)
            words.setdefault(key, []).append(hyp)
        scores = {key: asr.Score() for key, _ in SYSTEMS}
        for key, per_sentence in by_sentence.items():
            for score in per_sentence:
                scores[key].merge(score)
        result["scores"] = scores
        result["by_sentence"] = by_sentence
        result["change"] = bool(plan["room"][3])
        result["hyps"] = words
        result["sentences"] = s["sentences"]
    else:
        minutes = len(s["mic"]) / RATE / 60.0
        result["minutes"] = minutes
        result["false_words"] = {}
        for key in ["mic", "tap_aes_asr", "chain", "speexdsp", "webrtc"]:
            wav = os.path.join(d, key + ".wav")
            digest = "recording " + digest_of(wav)
            if digest not in heard.known:
                heard.known[digest] = asr.decode_continuous(
                    wav, os.path.join(d, "asr_%s.log" % key))
            result["false_words"][key] = heard.known[digest]
    heard.save()
    if not opts["keep"]:
        shutil.rmtree(d)
    return result


def fmt(v, width=6, digits=1):
    return ("%*.*f" % (width, digits, v)) if np.isfinite(v) else "%*s" % (width, "-")


def report(results, wall, opts):
    dt = [r for r in results if r["kind"] == "double_talk"]
    fo = [r for r in results if r["kind"] == "far_only"]
    model = opts["model"] or os.path.join(opts["build"], "LmResources", "mindaes.bin")
    print("Barge-in benchmark, model %s%s%s" % (model, (", front end " + " ".join(
        opts["fe_options"])) if opts["fe_options"] else "", (", draw %d" % opts["draw"])
        if opts["draw"] else ""))
    print("%d double-talk scenarios (%d sentences, %d words), %.1f minutes of far-end-only "
          "audio; wall time %.0f s with %d processes\n"
          % (len(dt), sum(len(r["sentences"]) for r in dt),
             sum(r["scores"]["clean"].words for r in dt), sum(r["minutes"] for r in fo), wall,
             opts["jobs"]))
    if dt:
        print("Word error rate of the user's sentences, per stage (all double-talk scenarios), "
              "and the echo measures (means over the scenarios; worst second: the lowest)\n")
        print("| output                    | WER %  | subs | dels | ins  | ERLE dB | worst s dB "
              "| SDR dB |")
        print("|---------------------------|--------|------|------|------|---------|------------"
              "|--------|")
        totals = {}
        for key, label in SYSTEMS:
            t = asr.Score()
            for r in dt:
                t.merge(r["scores"][key])
            totals[key] = t
            if key in dt[0]["measures"]:
                erle = np.mean([r["measures"][key]["erle"] for r in dt])
                worst = np.min([r["measures"][key]["worst"] for r in dt])
                sdr = np.mean([r["measures"][key]["sdr"] for r in dt])
            else:
                erle = worst = sdr = float("nan")
            print("| %-25s | %s | %4d | %4d | %4d | %s | %s | %s |"
                  % (label, fmt(t.rate()), t.subs, t.dels, t.ins, fmt(erle, 7), fmt(worst, 10),
                     fmt(sdr)))
        cols = ["mic", "tap_aec", "tap_aes", "tap_aes_asr", "chain", "oracle", "speexdsp",
                "webrtc", "perfect", "clean"]
        print("\nWord error rate (%) per scenario\n")
        print("| scenario                           | " + " | ".join(
            "%-7s" % c.replace("tap_", "") for c in cols) + " |")
        print("|------------------------------------|" + "|".join("-" * 9 for _ in cols) + "|")
        for r in dt:
            print("| %-34s | " % r["name"] + " | ".join(
                fmt(r["scores"][c].rate(), 7) for c in cols) + " |")
        scols = ["tap_aes_asr", "chain", "speexdsp", "perfect"]
        print("\nWord error rate (%%) by sentence: %s (a path change comes 0.5 s before "
              "the second sentence)\n" % " / ".join(c.replace("tap_", "") for c in scols))
        names = ("first", "second", "third")  # the sentences of a scenario
        print("| %-24s | " % "rooms" + " | ".join("%-23s" % n for n in names) + " |")
        print("|" + "-" * 26 + "|" + "|".join("-" * 25 for _ in names) + "|")
        for change, label in ((False, "without a path change"), (True, "with a path change")):
            group = [r for r in dt if r["change"] == change]
            if not group:
                continue
            cells = []
            for k in range(len(names)):
                rates = []
                for c in scols:
                    t = asr.Score()
                    for r in group:
                        t.merge(r["by_sentence"][c][k])
                    rates.append(fmt(t.rate(), 5))
                cells.append("/".join(rates))
            print("| %-24s | " % ("%d %s" % (len(group), label)) + " | ".join(cells) + " |")
        mcols = ["tap_aec", "tap_aes_asr", "chain", "speexdsp", "webrtc", "perfect"]
        print("\nEcho reduction after convergence / worst second / double-talk SDR (dB) per "
              "scenario\n")
        print("| scenario                           | " + " | ".join(
            "%-17s" % c.replace("tap_", "") for c in mcols) + " |")
        print("|------------------------------------|" + "|".join("-" * 19 for _ in mcols)
              + "|")
        for r in dt:
            print("| %-34s | " % r["name"] + " | ".join(
                "%s/%s/%s" % (fmt(r["measures"][c]["erle"], 5), fmt(r["measures"][c]["worst"], 5),
                              fmt(r["measures"][c]["sdr"], 5)) for c in mcols) + " |")
    if fo:
        fcols = ["mic", "tap_aes_asr", "chain", "speexdsp", "webrtc"]
        print("\nResidual echo recognized as words in far-end-only audio (words per minute; "
              "ERLE dB in brackets)\n")
        print("| scenario                 | " + " | ".join("%-14s" % c.replace("tap_", "")
                                                       for c in fcols) + " |")
        print("|--------------------------|" + "|".join("-" * 16 for _ in fcols) + "|")
        minutes = sum(r["minutes"] for r in fo)
        for r in fo:
            print("| %-24s | " % r["name"] + " | ".join(
                "%6.1f (%5.1f)" % (len(r["false_words"][c]) / r["minutes"],
                                   r["measures"][c]["erle"]) for c in fcols) + " |")
        wpm = {c: sum(len(r["false_words"][c]) for r in fo) / minutes for c in fcols}
        print("| %-24s | " % "all" + " | ".join("%6.1f        " % wpm[c] for c in fcols) + " |")
    if dt and fo:
        print("\nGoals of the chain (recognition tap \"aes_asr\" and output): WER within %.0f "
              "points of the perfect canceller and below speexdsp's; at most %.0f words per "
              "minute of residual echo" % (WER_SLACK, WORDS_PER_MINUTE))
        for key in ["tap_aes_asr", "chain"]:
            w = totals[key].rate()
            ok1 = w <= totals["perfect"].rate() + WER_SLACK
            ok2 = w < totals["speexdsp"].rate()
            ok3 = wpm[key] <= WORDS_PER_MINUTE
            print("  %-22s WER %5.1f %% (perfect %5.1f, speexdsp %5.1f, WebRTC %5.1f): %s, %s; "
                  "%5.1f words/min (speexdsp %5.1f, WebRTC %5.1f): %s"
                  % (dict(SYSTEMS)[key], w, totals["perfect"].rate(), totals["speexdsp"].rate(),
                     totals["webrtc"].rate(), "yes" if ok1 else "NO", "yes" if ok2 else "NO",
                     wpm[key], wpm["speexdsp"], wpm["webrtc"], "yes" if ok3 else "NO"))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build", "normal"))
    p.add_argument("--model", default="", help="mask model (default: the build's mindaes.bin)")
    p.add_argument("--jobs", type=int, default=6, help="processes (at most 6)")
    p.add_argument("--work", default="", help="keep the scenarios' files in this folder "
                   "(a later run into it decodes only audio that has changed)")
    p.add_argument("--only", type=int, nargs="*", help="run only these scenario numbers")
    p.add_argument("--hyps", action="store_true", help="print every hypothesis")
    p.add_argument("--draw", type=int, default=0,
                   help="another draw of the scenarios (other sentences, voices, rooms' "
                   "responses and noise; 0: the benchmark's own)")
    p.add_argument("--fe-options", default="",
                   help="front-end options of fe_process_file (default: the conversation's)")
    a = p.parse_args()
    for tool in ("tools/fe_process_file", "bench/peer_runner"):
        if not os.access(os.path.join(a.build, tool), os.X_OK):
            sys.exit("barge_in: %s not built in %s" % (tool, a.build))
    opts = {"build": os.path.abspath(a.build), "model": os.path.abspath(a.model) if a.model
            else "", "jobs": max(1, min(a.jobs, 6)), "keep": bool(a.work),
            "fe_options": a.fe_options.split(), "draw": a.draw, "recognizer": asr.signature()}
    tmp = None
    if a.work:
        opts["work"] = os.path.abspath(a.work)
        os.makedirs(opts["work"], exist_ok=True)
    else:
        tmp = tempfile.mkdtemp(prefix="barge_in_")
        opts["work"] = tmp
    if a.draw < 0:
        sys.exit("barge_in: --draw must be 0 or more")
    plan = scenarios.double_talk_plan(a.draw) + scenarios.far_only_plan(a.draw)
    if a.only is not None:
        plan = [s for s in plan if s["number"] in a.only]
    start = time.time()
    try:
        with multiprocessing.Pool(opts["jobs"]) as pool:
            results = pool.map(process, [(s, opts) for s in plan], chunksize=1)
    finally:
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)
    results.sort(key=lambda r: r["number"])
    report(results, time.time() - start, opts)
    if a.hyps:
        for r in results:
            if r["kind"] != "double_talk":
                continue
            print("\n%s" % r["name"])
            for k, text in enumerate(r["sentences"]):
                print("  ref: %s" % text)
                for key, _ in SYSTEMS:
                    print("    %-12s %s" % (key, r["hyps"][key][k]))


if __name__ == "__main__":
    main()
