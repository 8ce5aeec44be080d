// Mel-spaced filter-bank features of complex spectra, and the mapping of
// band gains back onto bins.
//
// featsize triangular bands between the lower and upper band limits
// (fractions of half the sampling rate) turn the power spectrum of every
// channel row into band energies, compressed by mode: 0 (and any value but
// 1 and 2) log energy in dB floored at -75; 1 dB value normalised by a
// running mean and mean absolute deviation; 2 adaptive-gain compression
// against a running mean.
#pragma once

#include "frontend/linalg/ComplexMatrix.h"
#include "frontend/linalg/ComplexVector.h"
#include "frontend/linalg/Matrix.h"
#include "frontend/linalg/Vector.h"

struct FeatFBank {
  int numchs;
  int numbins;
  int featsize;
  int mode;
  Vector* power;  // numbins
  int* edges;     // featsize + 2 band edges (bin indices)
  Matrix* S1;     // numchs x featsize running state of modes 1 and 2
  Matrix* S2;     // numchs x featsize running state of mode 1
};

// fs 0 selects 16000 Hz; a band limit <= 0 selects its default (0.0125 and
// 0.975). Fatal unless fs >= 0, 0 <= frlower <= frupper <= 1, numchs,
// numbins, featsize > 0. Returns 0 or -95 (nothing allocated, *out
// untouched).
int FeatFBank_init(int fs, float frlower, float frupper, int numchs, int numbins, int featsize,
                   int mode, FeatFBank** out);
void FeatFBank_free(FeatFBank* fb);
int FeatFBank_numChannels(const FeatFBank* fb);
int FeatFBank_numBins(const FeatFBank* fb);
int FeatFBank_featSize(const FeatFBank* fb);

float FeatFBank_f2mel(float x);
float FeatFBank_mel2f(float x);

// fx numchs x numbins, feat numchs x featsize.
void FeatFBank_process(FeatFBank* fb, const ComplexMatrix* fx, Matrix* feat);
// Uncompressed band energies of one spectrum: fx numbins, spectrum featsize.
void FeatFBank_computeSpectrum(FeatFBank* fb, const ComplexVector* fx, Vector* spectrum);
// Band gains fbg (featsize) onto bins interpg (numbins); bins outside the
// outer band edges are not written.
void FeatFBank_interpGain(const FeatFBank* fb, const Vector* fbg, Vector* interpg);
// fy = fx times the interpolated gain, on the bins the bands cover.
void FeatFBank_applyGain(const FeatFBank* fb, const Vector* gain, const ComplexVector* fx,
                         ComplexVector* fy);
