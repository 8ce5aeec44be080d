#include "frontend/dsp/aux_iva_aec.h"

#include <cstdlib>

#include "frontend/dsp/flush_denormals.h"
#include "frontend/linalg/BLAS.h"
#include "frontend/linalg/linalg_assert.h"

namespace {

// Regularisation of the reference power and correlation.
constexpr float kRefLoading = 0.001f;

int init_parts(AuxIVAAEC* est, float forget) {
  const int m = est->nummics;
  const int r = est->numrefs;
  const int k = est->numbins;
  if (est->owner) {
    if (Vector_init(k, 0, &est->lambda) != RET_OK) return RET_NO_MEMORY;
    if (Vector_init(k, 0, &est->one_minus_lambda) != RET_OK) return RET_NO_MEMORY;
    Vector_fill(est->lambda, forget);
    Vector_fill(est->one_minus_lambda, 1.0f - forget);
  }
  if (ComplexTensor3_init(m, r, k, 0, &est->Q) != RET_OK) return RET_NO_MEMORY;
  if (ComplexTensor3_init(m, r, k, 0, &est->H) != RET_OK) return RET_NO_MEMORY;
  if (r == 1) {
    if (Vector_init(k, 0, &est->P) != RET_OK) return RET_NO_MEMORY;
    if (Vector_init(k, 0, &est->Pinv) != RET_OK) return RET_NO_MEMORY;
    if (ComplexVector_init(k, 1, &est->refrow) != RET_OK) return RET_NO_MEMORY;
  } else {
    if (ComplexTensor3_init(r, r, k, 0, &est->Rxx) != RET_OK) return RET_NO_MEMORY;
    if (ComplexTensor3_init(r, r, k, 0, &est->Rinv) != RET_OK) return RET_NO_MEMORY;
  }
  return RET_OK;
}

}  // namespace

int AuxIVAAEC_init(const AuxIVAAEC* tmpl, int nummics, int numrefs, int numbins, int output,
                   AuxIVAAEC** out, float forget) {
  if (tmpl == nullptr) {
    LINALG_ASSERT(nummics > 0);
    LINALG_ASSERT(numrefs == 1 || numrefs == 2);
    LINALG_ASSERT(numbins > 0);
    LINALG_ASSERT(forget >= 0.0f && forget <= 1.0f);
  } else {
    LINALG_ASSERT(nummics > 0);
    LINALG_ASSERT(numrefs == 1 || numrefs == 2);
    LINALG_ASSERT(numbins == tmpl->numbins);
  }
  AuxIVAAEC* est = static_cast<AuxIVAAEC*>(std::calloc(1, sizeof(AuxIVAAEC)));
  if (est == nullptr) return RET_NO_MEMORY;
  est->nummics = nummics;
  est->numrefs = numrefs;
  est->numbins = numbins;
  est->output = output;
  est->owner = (tmpl == nullptr) ? 1 : 0;
  if (tmpl != nullptr) {
    est->lambda = tmpl->lambda;
    est->one_minus_lambda = tmpl->one_minus_lambda;
  }
  const int rc = init_parts(est, forget);
  if (rc != RET_OK) {
    AuxIVAAEC_free(est);
    return rc;
  }
  *out = est;
  return RET_OK;
}

void AuxIVAAEC_free(AuxIVAAEC* est) {
  if (est == nullptr) return;
  if (est->owner) {
    Vector_free(est->lambda);
    Vector_free(est->one_minus_lambda);
  }
  ComplexTensor3_free(est->Q);
  ComplexTensor3_free(est->H);
  Vector_free(est->P);
  Vector_free(est->Pinv);
  ComplexVector_free(est->refrow);
  ComplexTensor3_free(est->Rxx);
  ComplexTensor3_free(est->Rinv);
  std::free(est);
}

int AuxIVAAEC_numMics(const AuxIVAAEC* est) { return est->nummics; }
int AuxIVAAEC_numRefs(const AuxIVAAEC* est) { return est->numrefs; }
int AuxIVAAEC_numBins(const AuxIVAAEC* est) { return est->numbins; }
void AuxIVAAEC_setDebug(AuxIVAAEC* est, int flag) { est->debug = flag; }
ComplexTensor3* AuxIVAAEC_echoPath(const AuxIVAAEC* est) { return est->H; }

void AuxIVAAEC_reset(AuxIVAAEC* est) {
  ComplexTensor3_fill(est->Q, 0.0f, 0.0f);
  ComplexTensor3_fill(est->H, 0.0f, 0.0f);
  if (est->numrefs == 1) {
    Vector_fill(est->P, 0.0f);
  } else {
    ComplexTensor3_fill(est->Rxx, 0.0f, 0.0f);
    ComplexTensor3_fill(est->Rinv, 0.0f, 0.0f);
  }
}

void AuxIVAAEC_process(AuxIVAAEC* est, const ComplexMatrix* mic, const ComplexMatrix* ref,
                       ComplexMatrix* nearend, ComplexMatrix* echo) {
  const AuxIVAAEC* this1 = est;
  LINALG_ASSERT(mic->numrows == this1->nummics && mic->numcols == this1->numbins);
  LINALG_ASSERT(ref->numrows == this1->numrefs && ref->numcols == this1->numbins);
  FlushDenormals flush;
  if (est->output) {
    LINALG_ASSERT(nearend != NULL && echo != NULL);
    LINALG_ASSERT(nearend->numrows == this1->nummics && nearend->numcols == this1->numbins);
    LINALG_ASSERT(echo->numrows == this1->nummics && echo->numcols == this1->numbins);
    // Outputs with the echo path of the previous call.
    BLAS_multiply_ctcm(est->H, ref, echo);
    BLAS_subtract_cmcm(mic, echo, nearend);
  }
  // Q = lambda Q + (1 - lambda) mic ref^H
  BLAS_updateCorr_vcmcm(est->lambda, est->Q, est->one_minus_lambda, mic, ref, est->Q);
  if (est->numrefs == 1) {
    ComplexMatrix_row(ref, 0, est->refrow);
    BLAS_updateCorr_vcv(est->lambda, est->P, est->one_minus_lambda, est->refrow, est->P);
    BLAS_entryInv_v(est->P, est->Pinv, kRefLoading);
    BLAS_multiply_vct(est->Pinv, est->Q, est->H);
  } else {
    BLAS_updateCorr_vcm(est->lambda, est->Rxx, est->one_minus_lambda, ref, est->Rxx);
    BLAS_hinv2AEC_ct(est->Rxx, est->Rinv, kRefLoading);
    BLAS_multiply_ctct(est->Q, est->Rinv, est->H);
  }
}
