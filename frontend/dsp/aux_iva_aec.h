// Forgetting-factor least-squares estimator of an echo path, per bin.
//
// One estimator covers K bins, M microphones and R references (1 or 2). Per
// bin k it tracks the cross-correlation Q = <mic ref^H> (M x R) and the
// reference power (R = 1) or the 2 x 2 reference correlation (R = 2), both
// with the forgetting factor lambda[k], and derives the echo path
// H = Q / (power + loading), or H = Q (corr + loading I)^-1, the loading
// kAuxIVAAECLoading unless AuxIVAAEC_setLoading gives another. With outputs it
// first applies the echo path from the previous call: echo = H ref,
// nearend = mic - echo.
//
//   AuxIVAAEC* est = nullptr;
//   AuxIVAAEC_init(nullptr, 1, 1, 160, 1, &est, 0.9f);
//   AuxIVAAEC_process(est, mic, ref, nearend, echo);   // mic, ref: M/R x K
//   AuxIVAAEC_free(est);
//
// Several estimators may share the forgetting vectors of the first one made
// (pass it as the template); the first one owns them and must be freed last.
#pragma once

#include "frontend/linalg/ComplexMatrix.h"
#include "frontend/linalg/ComplexTensor3.h"
#include "frontend/linalg/Vector.h"
#include "frontend/linalg/cpu_features.h"

// Regularisation of the reference power and correlation.
constexpr float kAuxIVAAECLoading = 0.001f;

struct AuxIVAAEC {
  int nummics;
  int numrefs;
  int numbins;
  int output;  // non-zero: process writes nearend and echo
  int debug;
  int owner;                 // owns lambda and one_minus_lambda
  Vector* lambda;            // forgetting factor per bin
  Vector* one_minus_lambda;  // 1 - lambda
  Vector* weighted;          // (1 - lambda) times a weight (AuxIVAAEC_processWeighted)
  ComplexTensor3* Q;         // M x R x K cross-correlation
  Vector* P;                 // K reference powers (R = 1)
  Vector* Pinv;              // 1 / (P + 0.001) (R = 1)
  ComplexTensor3* Rxx;       // R x R x K reference correlation (R = 2)
  ComplexTensor3* Rinv;      // its regularised inverse (R = 2)
  ComplexTensor3* H;         // M x R x K echo path
  ComplexVector* refrow;     // view of reference row 0
  // The build of process with one reference (the best one from init): the
  // reference runs the kernels one after the other; the others run every
  // bin's update in one pass, the same operations per value in the same
  // order, so the same bits. Two references always run the kernels.
  LinalgKernels kernels;
  float loading;  // added to the reference power (and correlation's diagonal)
};

// Creates an estimator. Without a template: fatal unless nummics > 0,
// numrefs is 1 or 2, numbins > 0 and forget is in [0, 1]. With a template
// its forgetting vectors are shared (forget is not used) and the bin count
// must match it. Returns 0 or -95 (nothing allocated then).
int AuxIVAAEC_init(const AuxIVAAEC* tmpl, int nummics, int numrefs, int numbins, int output,
                   AuxIVAAEC** out, float forget);
void AuxIVAAEC_free(AuxIVAAEC* est);
// The loading of the next updates (fatal unless positive).
void AuxIVAAEC_setLoading(AuxIVAAEC* est, float loading);

int AuxIVAAEC_numMics(const AuxIVAAEC* est);
int AuxIVAAEC_numRefs(const AuxIVAAEC* est);
int AuxIVAAEC_numBins(const AuxIVAAEC* est);
void AuxIVAAEC_setDebug(AuxIVAAEC* est, int flag);
// The echo path H (M x R x K), owned by the estimator.
ComplexTensor3* AuxIVAAEC_echoPath(const AuxIVAAEC* est);
// Chooses the build of process (AVX2 only where the processor has it).
void AuxIVAAEC_setKernels(AuxIVAAEC* est, LinalgKernels kernels);
// Zeroes the correlations and the echo path.
void AuxIVAAEC_reset(AuxIVAAEC* est);

// One update with mic (M x K) and ref (R x K). With outputs, nearend and echo
// (M x K) receive mic - H ref and H ref computed with the echo path of the
// previous call; without outputs they are not used and may be null.
void AuxIVAAEC_process(AuxIVAAEC* est, const ComplexMatrix* mic, const ComplexMatrix* ref,
                       ComplexMatrix* nearend, ComplexMatrix* echo);
// As AuxIVAAEC_process with the new statistics weighing `weight` (0..1) of
// what they weigh there: Q = lambda Q + weight (1 - lambda) mic ref^H, and
// the reference power or correlation likewise. A weight of 1 is
// AuxIVAAEC_process.
void AuxIVAAEC_processWeighted(AuxIVAAEC* est, const ComplexMatrix* mic, const ComplexMatrix* ref,
                               ComplexMatrix* nearend, ComplexMatrix* echo, float weight);
