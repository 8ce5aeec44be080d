/*
 * Filters every frequency bin along past frames and sums the results over the inputs. A process
 * call first pushes the new frame into each input's history, then builds each output row by adding
 * up filter times history, input by input. Construction starts from zeroed memory, so one free
 * function can also take down a half-built mixer. A shared mixer holds the owner's filter table
 * itself, so it sees tap changes at once and must not be used after the owner is freed.
 */
#include "frontend/dsp/block_mixer.h"

#include <cstdlib>
#include <cstring>

#include "frontend/linalg/BLAS.h"
#include "frontend/linalg/BLAS_simd.h"
#include "frontend/linalg/linalg_assert.h"

namespace {

// The histories and row views; the filters too unless they are shared.
int init_parts(BlockMixer* bm) {
  // Zeroed because the cleanup walks all numins slots, including those not reached when an
  // allocation fails.
  bm->history = static_cast<ComplexMatrix**>(
      std::calloc(static_cast<size_t>(bm->numins), sizeof(ComplexMatrix*)));
  if (bm->history == nullptr) return RET_NO_MEMORY;
  for (int n = 0; n < bm->numins; ++n) {
    if (ComplexMatrix_init(bm->flen, bm->numbins, 0, &bm->history[n]) != RET_OK) {
      return RET_NO_MEMORY;
    }
  }
  if (ComplexVector_init(bm->numbins, 1, &bm->inrow) != RET_OK) return RET_NO_MEMORY;
  if (ComplexVector_init(bm->numbins, 1, &bm->outrow) != RET_OK) return RET_NO_MEMORY;
  // The filter pointer is already the owner's here; allocating would overwrite it, and the new
  // table would never be freed.
  if (bm->shared) return RET_OK;
  bm->filters = static_cast<ComplexMatrix**>(
      std::calloc(static_cast<size_t>(bm->numins) * bm->numouts, sizeof(ComplexMatrix*)));
  if (bm->filters == nullptr) return RET_NO_MEMORY;
  for (int i = 0; i < bm->numins * bm->numouts; ++i) {
    if (ComplexMatrix_init(bm->flen, bm->numbins, 0, &bm->filters[i]) != RET_OK) {
      return RET_NO_MEMORY;
    }
  }
  return RET_OK;
}

// A mixer of the given shape: the filters its own, or the owner's.
int make_mixer(int numins, int numouts, int numbins, int flen, LinalgKernels kernels,
               const BlockMixer* owner, BlockMixer** out) {
  BlockMixer* bm = static_cast<BlockMixer*>(std::calloc(1, sizeof(BlockMixer)));
  if (bm == nullptr) return RET_NO_MEMORY;
  bm->numins = numins;
  bm->numouts = numouts;
  bm->numbins = numbins;
  bm->flen = flen;
  bm->kernels = kernels;
  // Set before init_parts, which reads the flag, and before any cleanup, which would otherwise
  // free the owner's filters.
  if (owner != nullptr) {
    bm->filters = owner->filters;
    bm->shared = 1;
  }
  const int rc = init_parts(bm);
  // The caller's pointer is written only on success and keeps its old value on failure.
  if (rc != RET_OK) {
    BlockMixer_free(bm);
    return rc;
  }
  *out = bm;
  return RET_OK;
}

}  // namespace

int BlockMixer_init(int numins, int numouts, int numbins, int flen, BlockMixer** out) {
  LINALG_ASSERT(numins > 0);
  LINALG_ASSERT(numouts > 0);
  LINALG_ASSERT(numbins > 0);
  LINALG_ASSERT(flen > 0);
  return make_mixer(numins, numouts, numbins, flen, LinalgCpu_bestKernels(), nullptr, out);
}

int BlockMixer_initShared(const BlockMixer* owner, BlockMixer** out) {
  // The build is copied once; a later BlockMixer_setKernels on the owner does not reach this
  // mixer.
  return make_mixer(owner->numins, owner->numouts, owner->numbins, owner->flen, owner->kernels,
                    owner, out);
}

void BlockMixer_free(BlockMixer* bm) {
  if (bm == nullptr) return;
  if (bm->history != nullptr) {
    for (int n = 0; n < bm->numins; ++n) ComplexMatrix_free(bm->history[n]);
    std::free(bm->history);
  }
  if (bm->filters != nullptr && !bm->shared) {
    for (int i = 0; i < bm->numins * bm->numouts; ++i) ComplexMatrix_free(bm->filters[i]);
    std::free(bm->filters);
  }
  ComplexVector_free(bm->inrow);
  ComplexVector_free(bm->outrow);
  std::free(bm);
}

int BlockMixer_numIns(const BlockMixer* bm) { return bm->numins; }
int BlockMixer_numOuts(const BlockMixer* bm) { return bm->numouts; }
int BlockMixer_numBins(const BlockMixer* bm) { return bm->numbins; }
int BlockMixer_filterLength(const BlockMixer* bm) { return bm->flen; }

ComplexMatrix* BlockMixer_filter(const BlockMixer* bm, int m, int n) {
  // The alias gives the assertion texts the name this1, which the death tests match.
  const BlockMixer* this1 = bm;
  LINALG_ASSERT(m >= 0 && m < this1->numouts);
  LINALG_ASSERT(n >= 0 && n < this1->numins);
  // With 2 inputs, output 1 and input 0 give index 1 * 2 + 0 = 2.
  return bm->filters[m * bm->numins + n];
}

void BlockMixer_setKernels(BlockMixer* bm, LinalgKernels kernels) {
  bm->kernels = LinalgCpu_available(kernels);
}

void BlockMixer_process(BlockMixer* bm, const ComplexMatrix* blockin, ComplexMatrix* blockout) {
  const BlockMixer* this1 = bm;
  LINALG_ASSERT(blockin->numrows == this1->numins && blockin->numcols == this1->numbins);
  LINALG_ASSERT(blockout->numrows == this1->numouts && blockout->numcols == this1->numbins);
  // All histories advance once, before any output is formed, so tap 0 of every output meets the
  // current frame.
  for (int n = 0; n < bm->numins; ++n) {
    ComplexMatrix_row(blockin, n, bm->inrow);
    ComplexMatrix_shiftIn(bm->history[n], 3, bm->inrow);  // rows down, new frame in row 0
  }
  // Counts whole column groups, so the padding behind the last bin is cleared too.
  const size_t row_bytes =
      sizeof(ComplexFloat) * static_cast<size_t>(blockout->numNeonColumns) * kLinalgGroupSize;
  for (int m = 0; m < bm->numouts; ++m) {
    ComplexMatrix_row(blockout, m, bm->outrow);
    // The sums below add onto the row, so it has to start at zero.
    std::memset(bm->outrow->data, 0, row_bytes);
    for (int n = 0; n < bm->numins; ++n) {
      BLAS_entryMultiplySumRowsWith_cmcm(bm->kernels, bm->filters[m * bm->numins + n],
                                         bm->history[n], bm->outrow);
    }
  }
}
