"""Recognizer harness and word error rate for the barge-in benchmark.

The recognizer is Debian's pocketsphinx with its US-English model
(pocketsphinx, pocketsphinx-en-us), at its default settings:
  - a barge-in sentence, cut out of a canceller's output, is decoded as one
    utterance by pocketsphinx_batch (as a recognizer decodes what its voice
    activity detector hands it);
  - far-end-only audio is decoded by pocketsphinx_continuous, whose own
    voice activity detector finds the utterances: every word it returns is
    residual echo taken for speech (a false barge-in).
"""

import os
import re
import shutil
import subprocess

MODEL_DIR = "/usr/share/pocketsphinx/model/en-us"
MODEL_ARGS = [
    "-hmm", os.path.join(MODEL_DIR, "en-us"),
    "-lm", os.path.join(MODEL_DIR, "en-us.lm.bin"),
    "-dict", os.path.join(MODEL_DIR, "cmudict-en-us.dict"),
]

_ONES = ("zero one two three four five six seven eight nine ten eleven twelve thirteen "
         "fourteen fifteen sixteen seventeen eighteen nineteen").split()
_TENS = "twenty thirty forty fifty sixty seventy eighty ninety".split()


def _number_words(n):
    if n < 20:
        return _ONES[n]
    if n < 100:
        return _TENS[n // 10 - 2] + ("" if n % 10 == 0 else " " + _ONES[n % 10])
    if n < 1000:
        rest = n % 100
        return _ONES[n // 100] + " hundred" + ("" if rest == 0 else " " + _number_words(rest))
    return " ".join(_ONES[int(d)] for d in str(n))


def normalize(text):
    """Lower case, numbers spelt out, hyphens and punctuation as blanks,
    apostrophes kept inside words: the words as the recognizer writes them."""
    text = text.lower().replace("-", " ")
    text = re.sub(r"\d+", lambda m: " " + _number_words(int(m.group())) + " ", text)
    text = re.sub(r"[^a-z' ]+", " ", text)
    words = [w.strip("'") for w in text.split()]
    return [w for w in words if w]


def align(ref, hyp):
    """Word-level Levenshtein alignment: (substitutions, deletions,
    insertions) of the cheapest edit from ref to hyp (lists of words)."""
    n, m = len(ref), len(hyp)
    # cost[i][j] = (edits, subs, dels, ins) for ref[:i] -> hyp[:j]
    prev = [(j, 0, 0, j) for j in range(m + 1)]
    for i in range(1, n + 1):
        cur = [(i, 0, i, 0)]
        for j in range(1, m + 1):
            if ref[i - 1] == hyp[j - 1]:
                best = prev[j - 1]
            else:
                s = prev[j - 1]
                best = (s[0] + 1, s[1] + 1, s[2], s[3])
            d = prev[j]
            if d[0] + 1 < best[0]:
                best = (d[0] + 1, d[1], d[2] + 1, d[3])
            a = cur[j - 1]
            if a[0] + 1 < best[0]:
                best = (a[0] + 1, a[1], a[2], a[3] + 1)
            cur.append(best)
        prev = cur
    _, subs, dels, ins = prev[m]
    return subs, dels, ins


class Score:
    """Errors summed over sentences; rate() is errors over reference words."""

    def __init__(self):
        self.words = self.subs = self.dels = self.ins = 0

    def add(self, ref_text, hyp_text):
        ref, hyp = normalize(ref_text), normalize(hyp_text)
        s, d, i = align(ref, hyp)
        self.words += len(ref)
        self.subs += s
        self.dels += d
        self.ins += i

    def merge(self, other):
        self.words += other.words
        self.subs += other.subs
        self.dels += other.dels
        self.ins += other.ins

    def rate(self):
        return 100.0 * (self.subs + self.dels + self.ins) / max(self.words, 1)


def signature():
    """Names, sizes and times of the recognizer's programs and model files:
    hypotheses kept from a run with another recognizer do not count."""
    parts = []
    for path in [shutil.which("pocketsphinx_batch"), shutil.which("pocketsphinx_continuous")] + [
            MODEL_ARGS[i] for i in range(1, len(MODEL_ARGS), 2)]:
        try:
            st = os.stat(path)
            parts.append("%s:%d:%d" % (path, st.st_size, int(st.st_mtime)))
        except (OSError, TypeError):
            parts.append("%s:-" % path)
    return " ".join(parts)


def decode_utterances(wavs, work_dir):
    """Decodes each 16 kHz mono WAV file as one utterance; returns the
    hypotheses in order."""
    if not wavs:
        return []
    ctl = os.path.join(work_dir, "decode.ctl")
    hyp = os.path.join(work_dir, "decode.hyp")
    names = []
    with open(ctl, "w") as f:
        for path in wavs:
            name = os.path.relpath(os.path.abspath(path), os.path.abspath(work_dir))
            assert name.endswith(".wav")
            names.append(name[:-4])
            f.write(name[:-4] + "\n")
    args = ["pocketsphinx_batch", "-adcin", "yes", "-adchdr", "44", "-cepdir", work_dir,
            "-cepext", ".wav", "-ctl", ctl, "-hyp", hyp] + MODEL_ARGS
    with open(os.path.join(work_dir, "decode.log"), "w") as log:
        subprocess.run(args, stdout=log, stderr=subprocess.STDOUT, check=True)
    found = {}
    with open(hyp) as f:
        for line in f:
            m = re.match(r"^(.*) \((\S+)(?: -?\d+)?\)\s*$", line.rstrip("\n"))
            if m:
                found[m.group(2)] = m.group(1).strip()
    return [found.get(os.path.basename(n), found.get(n, "")) for n in names]


def decode_continuous(wav, log_path):
    """The words pocketsphinx_continuous finds in a long recording."""
    args = ["pocketsphinx_continuous", "-infile", wav] + MODEL_ARGS
    with open(log_path, "w") as log:
        out = subprocess.run(args, stdout=subprocess.PIPE, stderr=log, check=True,
                             universal_newlines=True).stdout
    return normalize(out)
