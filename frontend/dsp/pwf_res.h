// Residual echo suppression: a short multi-frame Wiener filter per channel
// and bin, applied in place to the echo canceller's output.
//
// Per channel and bin it keeps the last P frames of the echo-cancelled signal
// x and of the echo estimate y, smooths their correlations Rx = <x x^H> and
// Ry = <y y^H> (weights 0.25 old, 0.75 new), and filters the newest P frames
// of x with w / (ns_level + tr W), w being the first column of
// W = Ry^-1 Rx. While channel 0's echo estimate is (nearly) silent the
// signal passes unchanged.
//
//   PWFRES_Params p = {1, 1, 160, 2, 0.2f};
//   PWFRES* res = nullptr;
//   PWFRES_init(&p, &res);
//   PWFRES_Data d = {nullptr, nearend, ref, echo};
//   PWFRES_process(res, &d);   // filters d.nearend in place
//   PWFRES_free(res);
#pragma once

#include <stdint.h>

#include "frontend/linalg/ComplexMatrix.h"
#include "frontend/linalg/ComplexTensor3.h"
#include "frontend/linalg/Vector.h"

struct PWFRES_Params {
  int32_t numchs;    // channels of the signal
  int32_t numrefs;   // reference channels (not used by the filter)
  int32_t numbins;   // bins per frame
  int32_t ns_power;  // history depth P in frames; 0 means 2
  float ns_level;    // added to the trace before the gain is taken
};

// The four spectra of one block; the layout is shared with the block chain.
struct PWFRES_Data {
  ComplexMatrix* unused;   // slot 0, not read
  ComplexMatrix* nearend;  // numchs x numbins, filtered in place
  ComplexMatrix* ref;      // reference spectrum, not read
  ComplexMatrix* echo;     // numchs x numbins echo estimate
};

struct PWFRES {
  int numchs;
  int numrefs;
  int numbins;
  int P;
  float ns_level;
  ComplexTensor3* xhist;  // P x numchs x numbins, newest frame in slice 0
  ComplexTensor3* yhist;  // P x numchs x numbins
  // P == 2: per channel and bin the correlations Rx and Ry in double
  // precision (see pwf_res.cc); the tensors below are then not used.
  void* corr2;
  ComplexTensor3** Rx;        // P != 2: per channel P x P x numbins
  ComplexTensor3** Ry;        // P != 2: per channel the inverse of the echo
                              // correlation, starting at 100000 on the diagonal
  ComplexTensor3* W;          // P != 2: P x P x numbins
  ComplexMatrix* view;        // P x numbins view of one channel's history
  Vector* trace;              // numbins
  ComplexTensor3* G;          // P x numchs x numbins filter
  void* column;               // P double-precision complex values (one column of W)
  ComplexFloat* inv_scratch;  // P != 2: scratch of the inverse's update
};

// Fatal unless numchs, numrefs and numbins are positive and ns_power and
// ns_level are not negative. Returns 0 or -95 (nothing allocated then).
int PWFRES_init(const PWFRES_Params* params, PWFRES** out);
void PWFRES_free(PWFRES* res);

int PWFRES_numChannels(const PWFRES* res);
int PWFRES_numRefs(const PWFRES* res);
int PWFRES_numBins(const PWFRES* res);
int PWFRES_delayBlocks(const PWFRES* res);  // 0
void PWFRES_lockOutput(PWFRES* res);        // no effect
void PWFRES_unlockOutput(PWFRES* res);      // no effect

// Filters data->nearend in place, reading data->echo (both numchs x numbins).
void PWFRES_process(PWFRES* res, const PWFRES_Data* data);
