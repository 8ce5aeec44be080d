// Oversampled polyphase DFT filter banks: blocks of real samples per channel
// into complex subband frames (analysis) and back (synthesis).
//
// Modes (second argument of both initialisers):
//   1: block B = 160, 160 bins, 320-point FFT, 960-tap prototype, synthesis
//      delay 160 samples;
//   5: block B = 320, 320 bins, 640-point FFT, 1920-tap prototype, synthesis
//      delay 960 samples.
// The prototype holds six segments of B taps. The analysis applies it
// reversed to the six newest pre-emphasised blocks (y[n] = x[n] - 0.9 x[n-1])
// folded into a 2B frame; the synthesis weights the 2B inverse transform with
// the prototype as stored, overlap-adds six blocks and de-emphasises
// (y[n] = x[n] + 0.9 y[n-1]). Analysis followed by synthesis gives the input
// back, delayed by PPFBankSynthesizer_delay samples.
//
// A subband frame row holds the packed spectrum of FFTWrapper_rfft: element 0
// carries DC (real part) and Nyquist (imaginary part), element k bin k.
// Shape mismatches are fatal assertions; processing allocates nothing.
#pragma once

#include "frontend/linalg/ComplexMatrix.h"
#include "frontend/linalg/Matrix.h"

// Return code of the initialisers for a mode other than 1 or 5.
constexpr int PPF_RET_BAD_MODE = -97;

// Prototype tables (six segments of B taps each).
constexpr int kPPFBankSegments = 6;  // blocks an analysis frame spans
extern const float _WINDOW_PPFA[960];
extern const float _WINDOW_PPFA_320_1920_DELAY960[1920];

struct PPFBankAnalyzer;
struct PPFBankSynthesizer;

// Returns 0 and stores the bank in *out, -95 (out of memory), -97 (bad mode)
// or -99 (FFT plan). Fatal unless numchs > 0.
int PPFBankAnalyzer_init(int numchs, int mode, PPFBankAnalyzer** out);
void PPFBankAnalyzer_free(PPFBankAnalyzer* this1);
int PPFBankAnalyzer_numChannels(const PPFBankAnalyzer* this1);
int PPFBankAnalyzer_blockSize(const PPFBankAnalyzer* this1);
int PPFBankAnalyzer_numBins(const PPFBankAnalyzer* this1);
// Bin of frequency f at sample rate fs: floor(2 f bins / fs + 0.5), clamped
// to [0, bins - 1]. Fatal unless 0 <= f <= fs / 2.
int PPFBankAnalyzer_f2i(const PPFBankAnalyzer* this1, float fs, float f);
// Centre frequency of bin fi: fi fs / (2 bins). Fatal unless 0 <= fi < bins.
float PPFBankAnalyzer_i2f(const PPFBankAnalyzer* this1, int fi, float fs);
// input: numchs x B samples; output: numchs x bins packed spectra.
void PPFBankAnalyzer_process(PPFBankAnalyzer* this1, const Matrix* input, ComplexMatrix* output);

int PPFBankSynthesizer_init(int numchs, int mode, PPFBankSynthesizer** out);
void PPFBankSynthesizer_free(PPFBankSynthesizer* this1);
int PPFBankSynthesizer_numChannels(const PPFBankSynthesizer* this1);
int PPFBankSynthesizer_blockSize(const PPFBankSynthesizer* this1);
int PPFBankSynthesizer_numBins(const PPFBankSynthesizer* this1);
int PPFBankSynthesizer_delay(const PPFBankSynthesizer* this1);
// input: numchs x bins packed spectra; output: numchs x B samples.
void PPFBankSynthesizer_process(PPFBankSynthesizer* this1, const ComplexMatrix* input,
                                Matrix* output);
