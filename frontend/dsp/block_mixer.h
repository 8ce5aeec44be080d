// Multi-tap filter per bin across blocks: a bank of numouts x numins short
// FIR filters that run along the frame index of every frequency bin.
//
// Each input keeps its last flen frames (newest in row 0); output m of bin k
// is sum_n sum_t filter[m][n][t][k] * history[n][t][k] (no conjugation).
//
//   BlockMixer* bm = nullptr;
//   BlockMixer_init(1, 1, 160, 2, &bm);
//   ComplexMatrix* f = BlockMixer_filter(bm, 0, 0);   // flen x numbins taps
//   BlockMixer_process(bm, in, out);                 // in: numins x numbins
//   BlockMixer_free(bm);
#pragma once

#include "frontend/linalg/ComplexMatrix.h"
#include "frontend/linalg/ComplexVector.h"
#include "frontend/linalg/cpu_features.h"

struct BlockMixer {
  int numins;
  int numouts;
  int numbins;
  int flen;
  ComplexMatrix** history;  // numins matrices flen x numbins, newest frame in row 0
  ComplexMatrix** filters;  // numouts * numins matrices flen x numbins (output-major)
  int shared;               // the filters are another mixer's (BlockMixer_initShared)
  ComplexVector* inrow;     // view of one input row
  ComplexVector* outrow;    // view of one output row
  LinalgKernels kernels;    // the filter sums' build (the best one from BlockMixer_init)
};

// Fatal unless every argument is positive. Returns 0 or -95 (nothing
// allocated then). Histories and filters start at zero.
int BlockMixer_init(int numins, int numouts, int numbins, int flen, BlockMixer** out);
// A mixer of the owner's shape with histories of its own and the owner's
// filters: it filters another signal with the same taps as they change. The
// owner must outlive it. Returns 0 or -95 (nothing allocated then).
int BlockMixer_initShared(const BlockMixer* owner, BlockMixer** out);
void BlockMixer_free(BlockMixer* bm);

int BlockMixer_numIns(const BlockMixer* bm);
int BlockMixer_numOuts(const BlockMixer* bm);
int BlockMixer_numBins(const BlockMixer* bm);
int BlockMixer_filterLength(const BlockMixer* bm);
// Filter of output m and input n (flen x numbins, tap t in row t), owned by
// the mixer; fatal for an index out of range.
ComplexMatrix* BlockMixer_filter(const BlockMixer* bm, int m, int n);

// Chooses the filter sums' build (all give the same bits; AVX2 only where
// the processor has it).
void BlockMixer_setKernels(BlockMixer* bm, LinalgKernels kernels);

// Pushes the frame blockin (numins x numbins) into the histories and writes
// the filtered frame into blockout (numouts x numbins).
void BlockMixer_process(BlockMixer* bm, const ComplexMatrix* blockin, ComplexMatrix* blockout);
