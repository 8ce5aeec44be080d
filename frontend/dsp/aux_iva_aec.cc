/*
 * Estimates, separately in each frequency bin, how one or two reference signals reach the
 * microphones, and subtracts the predicted echo. Each process call first makes its outputs with
 * the echo path H of the previous call, then blends the new frame into the running correlations
 * and solves them for the next H. With one reference the solve is a division by a loaded power;
 * with two it multiplies by a matrix inverse. An estimator made from a template borrows its
 * forgetting vectors, so the estimator that owns them must be freed last. The weighted variant
 * runs the same update with the new frame's share scaled down.
 */
#include "frontend/dsp/aux_iva_aec.h"

#include <cstdlib>

#include "frontend/dsp/flush_denormals.h"
#include "frontend/linalg/BLAS.h"
#include "frontend/linalg/complex_avx2.h"
#include "frontend/linalg/linalg_assert.h"

namespace {

// Stops at the first failed allocation and leaves the parts already made in est; the caller
// releases them through AuxIVAAEC_free.
int init_parts(AuxIVAAEC* est, float forget) {
  const int m = est->nummics;
  const int r = est->numrefs;
  const int k = est->numbins;
  // Only an owner makes the forgetting vectors. A borrower already has its template's pointers
  // here, and its forget argument goes unused.
  if (est->owner) {
    if (Vector_init(k, 0, &est->lambda) != RET_OK) return RET_NO_MEMORY;
    if (Vector_init(k, 0, &est->one_minus_lambda) != RET_OK) return RET_NO_MEMORY;
    Vector_fill(est->lambda, forget);
    // The two weights sum to one in each bin: forget 0.98 keeps 0.98 of the old statistics and
    // takes 0.02 of the new frame.
    Vector_fill(est->one_minus_lambda, 1.0f - forget);
  }
  if (Vector_init(k, 0, &est->weighted) != RET_OK) return RET_NO_MEMORY;
  if (ComplexTensor3_init(m, r, k, 0, &est->Q) != RET_OK) return RET_NO_MEMORY;
  if (ComplexTensor3_init(m, r, k, 0, &est->H) != RET_OK) return RET_NO_MEMORY;
  // Only the set of fields for this reference count is allocated; the other set stays null from
  // calloc, so code must test numrefs before touching either.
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

#ifdef LINALG_AVX2_BUILD
// One reference, every bin in one pass (the AVX2 build): for bins [k0, k1),
// the outputs with the previous echo path (echo = H ref, nearend = mic -
// echo), then Q, P, 1 / (P + loading) and H = Q / (P + loading), each value
// computed as the kernels of AuxIVAAEC_process compute it.
void one_ref_tail(AuxIVAAEC* est, const ComplexMatrix* mic, const ComplexMatrix* ref,
                  ComplexMatrix* nearend, ComplexMatrix* echo, int k0, int k1) {
  const float* lam = est->lambda->data;
  const float* oml = est->one_minus_lambda->data;
  const ComplexFloat* x = ref->data[0];
  float* P = est->P->data;
  float* Pinv = est->Pinv->data;
  for (int k = k0; k < k1; ++k) {
    const float vr = x[k].real, vi = x[k].imag;
    const float a = lam[k], b = oml[k];
    for (int m = 0; m < est->nummics; ++m) {
      const float ur = mic->data[m][k].real, ui = mic->data[m][k].imag;
      ComplexFloat* h = est->H->data[m][0] + k;
      // H still holds the previous call's path here; the loop further down overwrites it, so the
      // outputs have to be made first.
      if (est->output) {
        const float er = h->real * vr - h->imag * vi;
        const float ei = h->real * vi + h->imag * vr;
        echo->data[m][k] = ComplexFloat{er, ei};
        nearend->data[m][k] = ComplexFloat{ur - er, ui - ei};
      }
      ComplexFloat* q = est->Q->data[m][0] + k;
      // Adds mic times the conjugate of ref. With mic 1+2i and ref 3+4i the new term is (3+8) +
      // (6-4)i = 11+2i, before weighting by b.
      const float qr = a * q->real + b * (ur * vr + ui * vi);
      const float qi = a * q->imag + b * (ui * vr - ur * vi);
      *q = ComplexFloat{qr, qi};
    }
    // With a = 0.9, b = 0.1, an old P of 10 and ref 3+4i, the new P is 9 + 0.1 * 25 = 11.5.
    P[k] = a * P[k] + b * (vr * vr + vi * vi);
    // P is a sum of non-negative terms, so a positive loading keeps the divisor above zero even
    // when the reference is silent.
    Pinv[k] = 1.0f / (P[k] + est->loading);
    for (int m = 0; m < est->nummics; ++m) {
      const ComplexFloat q = est->Q->data[m][0][k];
      est->H->data[m][0][k] = ComplexFloat{Pinv[k] * q.real, Pinv[k] * q.imag};
    }
  }
}

// The same, eight bins per step; returns the first bin it left.
__attribute__((target("avx2"))) int one_ref_avx2(AuxIVAAEC* est, const ComplexMatrix* mic,
                                                 const ComplexMatrix* ref, ComplexMatrix* nearend,
                                                 ComplexMatrix* echo, int n) {
  const float* lam = est->lambda->data;
  const float* oml = est->one_minus_lambda->data;
  float* P = est->P->data;
  float* Pinv = est->Pinv->data;
  const __m256 loading = _mm256_set1_ps(est->loading);
  const __m256 one = _mm256_set1_ps(1.0f);
  int k = 0;
  // Stops when fewer than eight bins remain: for n = 260 it returns 256 and the tail loop does
  // bins 256 to 259.
  for (; k + 8 <= n; k += 8) {
    __m256 vr, vi;
    LinalgAvx2_split8(ref->data[0] + k, vr, vi);
    const __m256 a = _mm256_loadu_ps(lam + k);
    const __m256 b = _mm256_loadu_ps(oml + k);
    // The power depends on the reference alone, so it is updated once, ahead of the microphone
    // loop that shares pinv.
    const __m256 p = _mm256_add_ps(
        _mm256_mul_ps(a, _mm256_loadu_ps(P + k)),
        _mm256_mul_ps(b, _mm256_add_ps(_mm256_mul_ps(vr, vr), _mm256_mul_ps(vi, vi))));
    const __m256 pinv = _mm256_div_ps(one, _mm256_add_ps(p, loading));
    _mm256_storeu_ps(P + k, p);
    _mm256_storeu_ps(Pinv + k, pinv);
    for (int m = 0; m < est->nummics; ++m) {
      __m256 ur, ui;
      LinalgAvx2_split8(mic->data[m] + k, ur, ui);
      ComplexFloat* h = est->H->data[m][0] + k;
      if (est->output) {
        __m256 hr, hi;
        // The old path must be loaded before the join at the end of this loop body stores the new
        // one in the same place.
        LinalgAvx2_split8(h, hr, hi);
        const __m256 er = _mm256_sub_ps(_mm256_mul_ps(hr, vr), _mm256_mul_ps(hi, vi));
        const __m256 ei = _mm256_add_ps(_mm256_mul_ps(hr, vi), _mm256_mul_ps(hi, vr));
        LinalgAvx2_join8(echo->data[m] + k, er, ei);
        LinalgAvx2_join8(nearend->data[m] + k, _mm256_sub_ps(ur, er), _mm256_sub_ps(ui, ei));
      }
      ComplexFloat* q = est->Q->data[m][0] + k;
      __m256 qr, qi;
      LinalgAvx2_split8(q, qr, qi);
      qr = _mm256_add_ps(
          _mm256_mul_ps(a, qr),
          _mm256_mul_ps(b, _mm256_add_ps(_mm256_mul_ps(ur, vr), _mm256_mul_ps(ui, vi))));
      qi = _mm256_add_ps(
          _mm256_mul_ps(a, qi),
          _mm256_mul_ps(b, _mm256_sub_ps(_mm256_mul_ps(ui, vr), _mm256_mul_ps(ur, vi))));
      LinalgAvx2_join8(q, qr, qi);
      LinalgAvx2_join8(h, _mm256_mul_ps(pinv, qr), _mm256_mul_ps(pinv, qi));
    }
  }
  return k;
}
#endif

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
  // Has to be set before init_parts, which reads it, and before any cleanup, where it keeps a
  // borrower from freeing the template's vectors.
  est->owner = (tmpl == nullptr) ? 1 : 0;
  est->kernels = LinalgCpu_bestKernels();
  est->loading = kAuxIVAAECLoading;
  if (tmpl != nullptr) {
    est->lambda = tmpl->lambda;
    est->one_minus_lambda = tmpl->one_minus_lambda;
  }
  const int rc = init_parts(est, forget);
  if (rc != RET_OK) {
    // On failure the partly built estimator is released and *out is left as it was.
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
  Vector_free(est->weighted);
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
// Hands out the internal tensor, not a copy: the next process call rewrites it and AuxIVAAEC_free
// releases it.
ComplexTensor3* AuxIVAAEC_echoPath(const AuxIVAAEC* est) { return est->H; }

// Takes effect from the next solve. A larger value pulls H towards zero, most strongly in bins
// where the reference power is small.
void AuxIVAAEC_setLoading(AuxIVAAEC* est, float loading) {
  LINALG_ASSERT(loading > 0.0f);
  est->loading = loading;
}

void AuxIVAAEC_setKernels(AuxIVAAEC* est, LinalgKernels kernels) {
  est->kernels = LinalgCpu_available(kernels);
}

// Forgets the statistics but keeps loading, kernels and forgetting weights. With H at zero, the
// next call predicts no echo and passes the microphones through as the near end. Pinv needs no
// clearing because it is recomputed from P before it is used.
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
  // Stays in scope for both the AVX2 path and the general one. During silence the statistics
  // shrink by lambda on each call and so drift towards denormal values.
  FlushDenormals flush;
  if (est->output) {
    LINALG_ASSERT(nearend != NULL && echo != NULL);
    LINALG_ASSERT(nearend->numrows == this1->nummics && nearend->numcols == this1->numbins);
    LINALG_ASSERT(echo->numrows == this1->nummics && echo->numcols == this1->numbins);
  }
#ifdef LINALG_AVX2_BUILD
  if (est->numrefs == 1 && est->kernels == LINALG_KERNELS_AVX2) {
    // Every group of bins, padding included, as the kernels run: eight at
    // a time, then the last group.
    const int n = est->P->neonSize * kLinalgGroupSize;
    const int k = one_ref_avx2(est, mic, ref, nearend, echo, n);
    one_ref_tail(est, mic, ref, nearend, echo, k, n);
    return;
  }
#endif
  if (est->output) {
    // Outputs with the echo path of the previous call.
    BLAS_multiply_ctcm(est->H, ref, echo);
    // The correlation update below reads mic and ref again, so nearend must not share storage with
    // mic, nor echo with ref.
    BLAS_subtract_cmcm(mic, echo, nearend);
  }
  // Q = lambda Q + (1 - lambda) mic ref^H
  BLAS_updateCorr_vcmcm(est->lambda, est->Q, est->one_minus_lambda, mic, ref, est->Q);
  if (est->numrefs == 1) {
    // From here the order matters: P takes in this frame, Pinv is derived from the new P, and H
    // from Pinv and the new Q.
    ComplexMatrix_row(ref, 0, est->refrow);
    BLAS_updateCorr_vcv(est->lambda, est->P, est->one_minus_lambda, est->refrow, est->P);
    BLAS_entryInv_v(est->P, est->Pinv, est->loading);
    BLAS_multiply_vct(est->Pinv, est->Q, est->H);
  } else {
    // Two references can be correlated with each other, so one power per bin is not enough: Rxx
    // holds their 2 by 2 correlation and H is Q times its loaded inverse.
    BLAS_updateCorr_vcm(est->lambda, est->Rxx, est->one_minus_lambda, ref, est->Rxx);
    BLAS_hinv2AEC_ct(est->Rxx, est->Rinv, est->loading);
    BLAS_multiply_ctct(est->Q, est->Rinv, est->H);
  }
}

// Lets a frame count for less in the adaptation without changing how its outputs are made. Only
// the new term is scaled: with lambda 0.98 and weight 0.5 the old statistics keep 0.98 and the
// frame adds 0.01 instead of 0.02. At weight 0 the frame adds nothing and the statistics just
// decay.
void AuxIVAAEC_processWeighted(AuxIVAAEC* est, const ComplexMatrix* mic, const ComplexMatrix* ref,
                               ComplexMatrix* nearend, ComplexMatrix* echo, float weight) {
  LINALG_ASSERT(weight >= 0.0f && weight <= 1.0f);
  if (weight == 1.0f) {
    AuxIVAAEC_process(est, mic, ref, nearend, echo);
    return;
  }
  // Every build reads the new statistics' weights from one_minus_lambda
  // (padding included): run it with the weighted copy in its place.
  const int n = Vector_rawSize(est->weighted);
  const float* oml = est->one_minus_lambda->data;
  float* w = est->weighted->data;
  for (int k = 0; k < n; ++k) w[k] = oml[k] * weight;
  Vector* shared = est->one_minus_lambda;
  // Only this estimator's pointer is swapped, so others sharing the original vector see no change.
  est->one_minus_lambda = est->weighted;
  AuxIVAAEC_process(est, mic, ref, nearend, echo);
  // Must be put back: otherwise later calls would use the scaled weights, and an owner would free
  // weighted twice.
  est->one_minus_lambda = shared;
}
