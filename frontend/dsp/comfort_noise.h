// Comfort noise for a spectral suppressor's output.
//
// A suppressor that silences the bins where echo dominates leaves holes in
// the background: the microphone's own noise goes with the echo. A speech
// recognizer normalises its features by the background it hears, and
// holes that come and go with the far end's speech read to it as sounds.
// This module tracks the noise floor of the suppressor's input per bin
// (minimum statistics: the least smoothed power over about two seconds,
// which speech and echo leave between their syllables) and fills each bin
// of the output up to a share of that floor with noise of random phase, so
// that the output keeps the background the input had wherever the
// suppressor took more than the echo above it.
//
// Spectra are packed real spectra of n samples (n even), as the mask's
// transforms give them: [0] DC, [1] Nyquist, then the real and imaginary
// parts of bins 1 .. n/2 - 1. DC and Nyquist are left as they are.
//
//   ComfortNoise* cn = ComfortNoise_init(640, 2, 25);
//   per frame: ComfortNoise_track(cn, input_spectrum);
//              ... the suppressor's gains on a copy ...
//              ComfortNoise_fill(cn, output_spectrum, 1.0f);
//   ComfortNoise_free(cn);
#pragma once

#include <stdint.h>

// The smoothing of each bin's power per frame before its minimum is taken.
constexpr float kComfortNoiseSmooth = 0.8f;
// Sub-windows whose minima the floor keeps besides the current one: the
// floor is the least smoothed power of the last (this + 1) sub-windows.
constexpr int kComfortNoiseSubWindows = 3;

typedef struct ComfortNoise ComfortNoise;

// n: the transform size (even, at least 4); overlap: frames whose synthesis
// windows overlap at each sample (the transform size over the hop, at
// least 1); frames: frames per sub-window (at least 1). Null for other
// values or when memory runs out.
ComfortNoise* ComfortNoise_init(int n, int overlap, int frames);
void ComfortNoise_free(ComfortNoise* cn);
// Forgets the floor (the next frame starts it again).
void ComfortNoise_reset(ComfortNoise* cn);
// Takes one frame of the input into the floor.
void ComfortNoise_track(ComfortNoise* cn, const float* in);
// Raises each bin of `out` (bins 1 .. n/2 - 1) to `level` times the floor's
// power with noise of random phase: a bin that already has that much
// power is left alone. level 0 leaves the spectrum as it is.
void ComfortNoise_fill(ComfortNoise* cn, float* out, float level);
// The floor of bin k (1 .. n/2 - 1) as the power of a frame of the input
// (what a steady noise's frames have on average); 0 before the first frame.
float ComfortNoise_floor(const ComfortNoise* cn, int k);
