// Per-bin matrix algebra and adaptive updates over complex tensors.
//
// The group-wise kernels handle one group of four bins per step: they load the
// four bins of every element they read into lane arrays, compute in lane loops
// of fixed length four (which the compiler turns into vector code) and store
// the lanes back. All reads of an element happen before its writes, which is
// what lets several of them run in place.

#include "frontend/linalg/BLAS_algebra.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "frontend/linalg/linalg_assert.h"
#include "frontend/linalg/linalg_memory.h"

namespace {

// Group loops run over neonDepth and step by kLanes, so neonDepth counts groups of bins, not bins.
// A group starts at bin group * kLanes: group 2 covers bins 8 to 11. Containers read or written
// this way need storage for whole groups, because all four lanes are touched whatever the depth.
constexpr int kLanes = kLinalgGroupSize;

// Four complex values, de-interleaved.
struct Lanes {
  // Separate real and imaginary arrays let each lane loop apply the same scalar formula to four
  // independent bins; no lane ever mixes with another.
  float re[kLanes];
  float im[kLanes];
};

inline void load_lanes(const ComplexFloat* p, Lanes& c) {
  for (int l = 0; l < kLanes; ++l) {
    c.re[l] = p[l].real;
    c.im[l] = p[l].imag;
  }
}

inline void store_lanes(ComplexFloat* p, const Lanes& c) {
  for (int l = 0; l < kLanes; ++l) {
    p[l].real = c.re[l];
    p[l].imag = c.im[l];
  }
}

// Group of element (i, j) that starts at bin offset.
inline ComplexFloat* at(const ComplexTensor3* t, int i, int j, int offset) {
  return t->data[i][j] + offset;
}

inline ComplexFloat* row_at(const ComplexMatrix* m, int i, int offset) {
  return m->data[i] + offset;
}

// Shared by the inverse-correlation and RLS updates, for one group of bins:
// v_i = sum_j p[i][j] x[j] into the scratch block (n complex groups) and
// s = sum_i re(x_i^* v_i).
void correlation_times_vector(const ComplexTensor3* p, const ComplexMatrix* x, int n, int offset,
                              ComplexFloat* vtmp, float s[kLanes]) {
  for (int l = 0; l < kLanes; ++l) s[l] = 0.0f;
  for (int i = 0; i < n; ++i) {
    // The row sum is kept in a local and stored once the row is complete. Row i ends up in vtmp[4
    // * i] to vtmp[4 * i + 3], the layout hermitian_downdate and the weight update in
    // BLAS_updateRLS rely on.
    Lanes v;
    for (int l = 0; l < kLanes; ++l) {
      v.re[l] = 0.0f;
      v.im[l] = 0.0f;
    }
    for (int j = 0; j < n; ++j) {
      Lanes pij;
      Lanes xj;
      load_lanes(at(p, i, j, offset), pij);
      load_lanes(row_at(x, j, offset), xj);
      for (int l = 0; l < kLanes; ++l) {
        v.re[l] += pij.re[l] * xj.re[l] - pij.im[l] * xj.im[l];
        v.im[l] += pij.re[l] * xj.im[l] + pij.im[l] * xj.re[l];
      }
    }
    Lanes xi;
    load_lanes(row_at(x, i, offset), xi);
    // Only the real part of x_i^* v_i is summed. For a Hermitian p the full sum x^H p x is real,
    // so the imaginary parts would cancel anyway.
    for (int l = 0; l < kLanes; ++l) s[l] += xi.re[l] * v.re[l] + xi.im[l] * v.im[l];
    store_lanes(vtmp + i * kLanes, v);
  }
}

// out = (p - g v v^H) * scale per lane, written row by row with the lower
// triangle mirrored; reads only elements not yet written, so p may be out.
void hermitian_downdate(const ComplexTensor3* p, const ComplexFloat* vtmp, int n, int offset,
                        const float g[kLanes], const float scale[kLanes], ComplexTensor3* out) {
  // Only the diagonal and upper triangle of p are read. Step i writes row i from the diagonal
  // rightwards and column i downwards, and those places are not read again, so an in-place call
  // sees old values throughout. Walking the rows in another order stays correct only if each upper
  // element is still read before its own store.
  for (int i = 0; i < n; ++i) {
    Lanes vi;
    Lanes pii;
    load_lanes(vtmp + i * kLanes, vi);
    load_lanes(at(p, i, i, offset), pii);
    Lanes oii;
    for (int l = 0; l < kLanes; ++l) {
      const float norm = vi.re[l] * vi.re[l] + vi.im[l] * vi.im[l];
      oii.re[l] = (pii.re[l] - g[l] * norm) * scale[l];
      // The diagonal of a Hermitian matrix is real, so the imaginary part is set to zero instead
      // of being carried over, which stops rounding residue from building up over repeated
      // updates.
      oii.im[l] = 0.0f;
    }
    store_lanes(at(out, i, i, offset), oii);
    for (int j = i + 1; j < n; ++j) {
      Lanes vj;
      Lanes pij;
      load_lanes(vtmp + j * kLanes, vj);
      load_lanes(at(p, i, j, offset), pij);
      Lanes oij;
      Lanes oji;
      for (int l = 0; l < kLanes; ++l) {
        // v_i v_j^*
        const float cr = vi.re[l] * vj.re[l] + vi.im[l] * vj.im[l];
        const float ci = vi.im[l] * vj.re[l] - vi.re[l] * vj.im[l];
        oij.re[l] = (pij.re[l] - g[l] * cr) * scale[l];
        oij.im[l] = (pij.im[l] - g[l] * ci) * scale[l];
        // The lower element is the exact conjugate of the upper one rather than a second
        // computation, so the result stays exactly Hermitian however often the update is repeated.
        oji.re[l] = oij.re[l];
        oji.im[l] = -oij.im[l];
      }
      store_lanes(at(out, i, j, offset), oij);
      store_lanes(at(out, j, i, offset), oji);
    }
  }
}

}  // namespace

// ---- Adaptive updates ----------------------------------------------------

int BLAS_updateInvCorrScratch(int n) { return kLanes * n; }

// Convenience form that allocates and releases the work block on each call. Callers that update
// repeatedly can hold a block of BLAS_updateInvCorrScratch(n) complex elements, n being the rows
// of x, and call BLAS_updateInvCorr_cmWith directly.
void BLAS_updateInvCorr_cm(const ComplexTensor3* p, const ComplexMatrix* x, ComplexTensor3* out,
                           float alpha, float beta) {
  const int n = x->numrows;
  ComplexFloat* vtmp = static_cast<ComplexFloat*>(linalg_detail::linalg_alloc_zeroed(
      sizeof(ComplexFloat) * static_cast<size_t>(BLAS_updateInvCorrScratch(n))));
  LINALG_ASSERT(vtmp != NULL);
  BLAS_updateInvCorr_cmWith(p, x, out, alpha, beta, vtmp);
  linalg_detail::linalg_release(vtmp);
}

// If p is the inverse of R, out is the inverse of alpha R + beta x x^H, obtained by the matrix
// inversion lemma without inverting anything. For n = 1 with p = 2, x = 1 and alpha = beta = 0.5:
// v = 2, s = 2, g = 0.5 / 1.5 = 1/3 and out = (2 - 4/3) * 2 = 4/3, which is the inverse of 0.5 *
// 0.5 + 0.5 = 0.75. The caller keeps ownership of scratch.
void BLAS_updateInvCorr_cmWith(const ComplexTensor3* p, const ComplexMatrix* x, ComplexTensor3* out,
                               float alpha, float beta, ComplexFloat* scratch) {
  const int n = x->numrows;
  ComplexFloat* vtmp = scratch;
  std::memset(static_cast<void*>(vtmp), 0,
              sizeof(ComplexFloat) * static_cast<size_t>(BLAS_updateInvCorrScratch(n)));
  // alpha must be non-zero. The single factor is spread over four lanes because hermitian_downdate
  // takes one scale per bin, which BLAS_updateRLS needs for its per-bin lambda.
  const float inv_alpha = 1.0f / alpha;
  float scale[kLanes];
  for (int l = 0; l < kLanes; ++l) scale[l] = inv_alpha;
  for (int group = 0; group < p->neonDepth; ++group) {
    const int offset = group * kLanes;
    float s[kLanes];
    // v and s must both be complete before the downdate starts, since with out equal to p the
    // downdate overwrites the matrix they are computed from.
    correlation_times_vector(p, x, n, offset, vtmp, s);
    float g[kLanes];
    for (int l = 0; l < kLanes; ++l) g[l] = beta / (alpha + beta * s[l]);
    hermitian_downdate(p, vtmp, n, offset, g, scale, out);
  }
}

// Recursive least squares step with a forgetting factor and a weight per bin: p, the inverse
// correlation, is downdated in place, then every row of w moves by g e_m v^H. p is n by n, w has
// one row per output and n columns, x has n rows and e has one row for each row of w.
void BLAS_updateRLS(const Vector* lambda, ComplexTensor3* p, ComplexTensor3* w, const Vector* beta,
                    const ComplexMatrix* x, const ComplexMatrix* e) {
  const int n = p->numrows;
  const int mics = w->numrows;
  ComplexFloat* vkg = static_cast<ComplexFloat*>(
      linalg_detail::linalg_alloc_zeroed(sizeof(ComplexFloat) * kLanes * static_cast<size_t>(n)));
  LINALG_ASSERT(vkg != NULL);
  for (int group = 0; group < p->neonDepth; ++group) {
    const int offset = group * kLanes;
    float s[kLanes];
    correlation_times_vector(p, x, n, offset, vkg, s);
    // lambda and beta are read in whole groups like the tensors, so each needs four readable
    // values for the last group too, and lambda must be non-zero in every bin.
    const float* lam = lambda->data + offset;
    const float* bet = beta->data + offset;
    float g[kLanes];
    float scale[kLanes];
    for (int l = 0; l < kLanes; ++l) {
      g[l] = bet[l] / (lam[l] + bet[l] * s[l]);
      scale[l] = 1.0f / lam[l];
    }
    // p may be overwritten before w is updated because the weight step uses only vkg and g, both
    // derived from the old p. The product g v equals beta times the new p times x, so the new
    // matrix need not be multiplied by x again.
    hermitian_downdate(p, vkg, n, offset, g, scale, p);
    for (int m = 0; m < mics; ++m) {
      Lanes em;
      load_lanes(row_at(e, m, offset), em);
      for (int l = 0; l < kLanes; ++l) {
        // The error is scaled by g once per row of w, not once per coefficient. With lambda = beta
        // = 0.5, p = 2, x = 1 and e = 0.3, g is 1/3 and v is 2, so the weight grows by 0.1 * 2 =
        // 0.2.
        em.re[l] *= g[l];
        em.im[l] *= g[l];
      }
      for (int j = 0; j < n; ++j) {
        Lanes vj;
        Lanes wmj;
        load_lanes(vkg + j * kLanes, vj);
        load_lanes(at(w, m, j, offset), wmj);
        for (int l = 0; l < kLanes; ++l) {
          // (g e_m) v_j^*
          wmj.re[l] += em.re[l] * vj.re[l] + em.im[l] * vj.im[l];
          wmj.im[l] += em.im[l] * vj.re[l] - em.re[l] * vj.im[l];
        }
        store_lanes(at(w, m, j, offset), wmj);
      }
    }
  }
  linalg_detail::linalg_release(vkg);
}

// Square-root form of the update in BLAS_updateRLS. iu holds a lower triangular factor U with U^H
// U as the inverse correlation; its upper triangle is neither read nor written. With gain = 1 /
// sqrt(lambda) and sqrtbeta = sqrt(beta), the new factor and the echopath change match the direct
// form, with nearend in the place of e. Working on the factor keeps U^H U Hermitian and
// non-negative by construction.
void BLAS_updateIQRDRLS(ComplexTensor3* iu, const Vector* sqrtbeta, const ComplexMatrix* bufref,
                        const ComplexMatrix* nearend, ComplexTensor3* echopath, float gain) {
  LINALG_ASSERT(iu->numrows == iu->numcols);
  const int fsize = iu->numrows;
  const int numbins = iu->depth;
  LINALG_ASSERT(sqrtbeta->size == numbins);
  LINALG_ASSERT(bufref->numrows == fsize && bufref->numcols == numbins);
  LINALG_ASSERT(nearend->numcols == numbins);
  const int nummics = nearend->numrows;
  LINALG_ASSERT(echopath->numrows == nummics && echopath->numcols == fsize &&
                echopath->depth == numbins);

  // One pair of work vectors serves all bins: a is fully rewritten and q cleared for each bin, so
  // nothing carries over from one bin to the next.
  ComplexVector* avec = nullptr;
  ComplexVector* qvec = nullptr;
  int retcode = ComplexVector_init(fsize, 0, &avec);
  LINALG_ASSERT(retcode == RET_OK);
  retcode = ComplexVector_init(fsize, 0, &qvec);
  LINALG_ASSERT(retcode == RET_OK);
  ComplexFloat* a = avec->data;
  ComplexFloat* q = qvec->data;

  // This loop runs over single bins up to depth, not over groups, so padding lanes are left
  // untouched.
  for (int k = 0; k < numbins; ++k) {
    const float sb = sqrtbeta->data[k];
    // The gain is already part of c, which is why a has to be computed before step 2 scales the
    // factor; taken from the scaled factor, a would contain the gain twice.
    const float c = -(gain * sb);
    // 1. a = -(gain sqrtbeta) iu x, with the old factor.
    for (int j = 0; j < fsize; ++j) {
      const ComplexFloat xj = bufref->data[j][k];
      // The diagonal of the factor is taken as real, a property that step 2 enforces and the
      // rotations in step 3 preserve.
      const float djj = iu->data[j][j][k].real;
      float ar = djj * xj.real;
      float ai = djj * xj.imag;
      for (int i = 0; i < j; ++i) {
        const ComplexFloat u = iu->data[j][i][k];
        const ComplexFloat xi = bufref->data[i][k];
        ar += u.real * xi.real - u.imag * xi.imag;
        ai += u.real * xi.imag + u.imag * xi.real;
      }
      a[j].real = c * ar;
      a[j].imag = c * ai;
    }
    // 2. Scale the factor by gain, keeping the diagonal real.
    for (int j = 0; j < fsize; ++j) {
      for (int i = 0; i < j; ++i) {
        iu->data[j][i][k].real *= gain;
        iu->data[j][i][k].imag *= gain;
      }
      iu->data[j][j][k].real = gain * iu->data[j][j][k].real;
      iu->data[j][j][k].imag = 0.0f;
    }
    // 3. Rotations that annihilate a, row by row.
    for (int i = 0; i < fsize; ++i) {
      q[i].real = 0.0f;
      q[i].imag = 0.0f;
    }
    // f accumulates 1 + |a_0|^2 + ... + |a_j|^2 and d is its root, so d is at least 1 and the
    // divisions by it cannot hit zero.
    float d_prev = 1.0f;
    float f = 1.0f;
    float d = 1.0f;
    for (int j = 0; j < fsize; ++j) {
      f += a[j].real * a[j].real + a[j].imag * a[j].imag;
      d = std::sqrt(f);
      // ratio and r are the cosine and sine of a rotation, since ratio^2 + |r|^2 = (d_prev^2 +
      // |a_j|^2) / d^2 = 1. For a_0 = 0.75: f = 1.5625, d = 1.25, ratio = 0.8 and r = 0.6.
      const float ratio = d_prev / d;
      const float rr = a[j].real / d;  // r = a_j^* / d
      const float ri = -a[j].imag / d;
      for (int i = 0; i <= j; ++i) {
        // Both old values are copied first, because the new q[i] and the new iu[j][i] each need
        // the old pair. At i = j, q[i] is still zero, so the diagonal is only multiplied by ratio
        // and remains real.
        const ComplexFloat t = q[i];
        const ComplexFloat u = iu->data[j][i][k];
        // q[i] = ratio t + r u
        q[i].real = ratio * t.real + (rr * u.real - ri * u.imag);
        q[i].imag = ratio * t.imag + (rr * u.imag + ri * u.real);
        // iu[j][i] = ratio u - r^* t
        iu->data[j][i][k].real = ratio * u.real - (rr * t.real + ri * t.imag);
        iu->data[j][i][k].imag = ratio * u.imag - (rr * t.imag - ri * t.real);
      }
      // Carrying d forward makes the ratios telescope: after the last row, q equals a^H times the
      // scaled factor, divided by the final d. Step 4 depends on that and on d still holding the
      // last row's value.
      d_prev = d;
    }
    // 4. Echo-path correction.
    const float coef = -(sb / d);
    // The two minus signs, in c and in coef, cancel. Since q carries one factor 1 / d and coef
    // another, the correction is divided by d^2 = 1 + gain^2 * sqrtbeta^2 * x^H P x, where P is
    // the old U^H U.
    for (int m = 0; m < nummics; ++m) {
      const ComplexFloat ne = nearend->data[m][k];
      const float cr = coef * ne.real;
      const float ci = coef * ne.imag;
      for (int i = 0; i < fsize; ++i) {
        ComplexFloat& h = echopath->data[m][i][k];
        h.real += cr * q[i].real - ci * q[i].imag;
        h.imag += cr * q[i].imag + ci * q[i].real;
      }
    }
  }
  ComplexVector_free(qvec);
  ComplexVector_free(avec);
}

// Rank-one refresh of an inverse. If ma0 is the inverse of W, ma1 is the inverse of W after dw^H
// is added to its row j, by the Sherman-Morrison formula. In the 1 by 1 case with ma0 = 0.5 (W =
// 2) and dw = 2: u = 1, g = 0.5 and ma1 = 0.5 - 0.25 * 1 = 0.25, the inverse of 4.
void BLAS_updateMixing_cm(const ComplexTensor3* ma0, int j, const ComplexMatrix* dw,
                          ComplexTensor3* ma1) {
  LINALG_ASSERT(ma0->numrows == ma1->numrows && ma0->numcols == ma1->numcols &&
                ma0->depth == ma1->depth);
  LINALG_ASSERT(dw->numrows == ma0->numrows && dw->numcols == ma0->depth);
  LINALG_ASSERT(j >= 0 && j < ma0->numcols);
  const int rows = ma0->numrows;
  const int cols = ma0->numcols;
  ComplexVector* uvec = nullptr;
  const int retcode = ComplexVector_init(cols, 0, &uvec);
  LINALG_ASSERT(retcode == RET_OK);
  // u is finished for all columns of a bin before any element of that bin is written; together
  // with the per-row copy of column j this is what permits ma1 to be ma0.
  ComplexFloat* u = uvec->data;

  for (int k = 0; k < ma0->depth; ++k) {
    // 1. u_m = sum_r dw[r]^* ma0[r][m]
    for (int m = 0; m < cols; ++m) {
      float ur = 0.0f;
      float ui = 0.0f;
      for (int r = 0; r < rows; ++r) {
        const ComplexFloat w = dw->data[r][k];
        const ComplexFloat a = ma0->data[r][m][k];
        ur += w.real * a.real + w.imag * a.imag;
        ui += w.real * a.imag - w.imag * a.real;
      }
      u[m].real = ur;
      u[m].imag = ui;
    }
    // 2. g = 1 / (1 + u_j)
    const float den_r = 1.0f + u[j].real;
    // 1 + u_j must not be zero: it is the factor by which the determinant of W changes, so zero
    // means that the changed matrix has no inverse.
    const float den_i = u[j].imag;
    const float den_norm = den_r * den_r + den_i * den_i;
    const float gr = den_r / den_norm;
    const float gi = -den_i / den_norm;
    // 3. ma1[r][m] = ma0[r][m] - (g ma0[r][j]) u_m; the column j factor is
    // read before row r is written, so ma1 may also be ma0.
    for (int r = 0; r < rows; ++r) {
      const ComplexFloat arj = ma0->data[r][j][k];
      const float cr = gr * arj.real - gi * arj.imag;
      const float ci = gr * arj.imag + gi * arj.real;
      for (int m = 0; m < cols; ++m) {
        const ComplexFloat a = ma0->data[r][m][k];
        ComplexFloat& o = ma1->data[r][m][k];
        o.real = a.real - (cr * u[m].real - ci * u[m].imag);
        o.imag = a.imag - (cr * u[m].imag + ci * u[m].real);
      }
    }
  }
  ComplexVector_free(uvec);
}

// ---- Per-bin matrix algebra ----------------------------------------------

void BLAS_hinv2_ct(const ComplexTensor3* t, ComplexTensor3* out, float eps) {
  // Closed-form inverse of [a b; b^* d] as [d -b; -b^* a] / (a d - |b|^2), for the top-left 2 by 2
  // block only. Just the upper triangle and the real diagonal are read, and each group is loaded
  // completely before it is stored. With eps = 0, a = 2, d = 3 and b = 1 + i: the determinant is
  // 4, giving 0.75 and 0.5 on the diagonal and -0.25 - 0.25i above it.
  for (int group = 0; group < t->neonDepth; ++group) {
    const int offset = group * kLanes;
    Lanes t00;
    Lanes t01;
    Lanes t11;
    load_lanes(at(t, 0, 0, offset), t00);
    load_lanes(at(t, 0, 1, offset), t01);
    load_lanes(at(t, 1, 1, offset), t11);
    Lanes o00;
    Lanes o01;
    Lanes o10;
    Lanes o11;
    for (int l = 0; l < kLanes; ++l) {
      const float a = t00.re[l] + eps;
      const float d = t11.re[l] + eps;
      const float br = t01.re[l];
      const float bi = t01.im[l];
      const float inv_det = 1.0f / (a * d - (br * br + bi * bi));
      o00.re[l] = d * inv_det;
      o00.im[l] = 0.0f;
      o01.re[l] = -br * inv_det;
      o01.im[l] = -bi * inv_det;
      o10.re[l] = -br * inv_det;
      o10.im[l] = bi * inv_det;
      o11.re[l] = a * inv_det;
      o11.im[l] = 0.0f;
    }
    store_lanes(at(out, 0, 0, offset), o00);
    store_lanes(at(out, 0, 1, offset), o01);
    store_lanes(at(out, 1, 0, offset), o10);
    store_lanes(at(out, 1, 1, offset), o11);
  }
}

// Same inverse as BLAS_hinv2_ct, but bin by bin so that each bin can fall back on its own when its
// determinant vanishes. The inputs of a bin are copied to locals before the first store.
void BLAS_hinv2AEC_ct(const ComplexTensor3* tensor, ComplexTensor3* result, float eps) {
  LINALG_ASSERT(tensor->numrows == result->numrows && tensor->numcols == result->numcols &&
                tensor->depth == result->depth);
  for (int k = 0; k < tensor->depth; ++k) {
    const float a = tensor->data[0][0][k].real + eps;
    const float d = tensor->data[1][1][k].real + eps;
    const ComplexFloat b = tensor->data[0][1][k];
    const float det = a * d - (b.real * b.real + b.imag * b.imag);
    float r00 = d / det;
    float r11 = a / det;
    ComplexFloat r01 = {-b.real / det, -b.imag / det};
    ComplexFloat r10 = {-b.real / det, b.imag / det};
    // The quotients are tested instead of the determinant, which catches both x / 0 and 0 / 0.
    // With a = b = d = 1 after loading, det = 0 and r00 is infinite, so the result becomes 1 in
    // the first element and 0 elsewhere.
    if (!std::isfinite(r00) || !std::isfinite(r11)) {
      // Singular: invert the first diagonal element alone.
      r00 = 1.0f / a;
      r11 = 0.0f;
      r01 = {0.0f, 0.0f};
      r10 = {0.0f, 0.0f};
    }
    result->data[0][0][k] = {r00, 0.0f};
    result->data[0][1][k] = r01;
    result->data[1][0][k] = r10;
    result->data[1][1][k] = {r11, 0.0f};
  }
}

// Inverse of a general 2 by 2 matrix: all four elements are read and no symmetry is assumed. The
// adjugate is multiplied by det^* / |det|^2, which turns the complex division into one real
// division.
void BLAS_inv2_ct(const ComplexTensor3* tensor, ComplexTensor3* tinv) {
  LINALG_ASSERT(tensor->numrows == tinv->numrows && tensor->numcols == tinv->numcols &&
                tensor->depth == tinv->depth);
  LINALG_ASSERT(tensor->numrows >= 2 && tensor->numcols >= 2);
  LINALG_ASSERT(tinv->numrows >= 2 && tinv->numcols >= 2);
  for (int k = 0; k < tensor->depth; ++k) {
    const ComplexFloat t00 = tensor->data[0][0][k];
    const ComplexFloat t01 = tensor->data[0][1][k];
    const ComplexFloat t10 = tensor->data[1][0][k];
    const ComplexFloat t11 = tensor->data[1][1][k];
    const float det_r =
        (t00.real * t11.real - t00.imag * t11.imag) - (t01.real * t10.real - t01.imag * t10.imag);
    const float det_i =
        (t00.real * t11.imag + t00.imag * t11.real) - (t01.real * t10.imag + t01.imag * t10.real);
    float big = det_r * det_r + det_i * det_i;
    // For |det| below 1e-3 the divisor becomes 1, so the result is the adjugate times det^*: it
    // shrinks towards zero instead of growing without bound. A zero matrix yields zero, not NaN.
    if (big < 1e-6f) big = 1.0f;
    // w = det^* / |det|^2
    const float wr = det_r / big;
    const float wi = -det_i / big;
    tinv->data[0][0][k] = {t11.real * wr - t11.imag * wi, t11.real * wi + t11.imag * wr};
    tinv->data[0][1][k] = {-(t01.real * wr - t01.imag * wi), -(t01.real * wi + t01.imag * wr)};
    tinv->data[1][0][k] = {-(t10.real * wr - t10.imag * wi), -(t10.real * wi + t10.imag * wr)};
    tinv->data[1][1][k] = {t00.real * wr - t00.imag * wi, t00.real * wi + t00.imag * wr};
  }
}

void BLAS_ldl_ct(const ComplexTensor3* t, ComplexTensor3* l, float eps) {
  const int n = t->numrows;
  for (int group = 0; group < t->neonDepth; ++group) {
    const int offset = group * kLanes;
    // Rows must go top down: row i uses the finished rows j < i of l, both their elements and
    // their D_j.
    for (int i = 0; i < n; ++i) {
      // D_i = re(t[i][i]) - sum_{j<i} |l[j][i]|^2 D_j + eps
      Lanes tii;
      load_lanes(at(t, i, i, offset), tii);
      float dd[kLanes];
      for (int ln = 0; ln < kLanes; ++ln) dd[ln] = tii.re[ln];
      for (int j = 0; j < i; ++j) {
        Lanes lji;
        Lanes ljj;
        load_lanes(at(l, j, i, offset), lji);
        load_lanes(at(l, j, j, offset), ljj);
        for (int ln = 0; ln < kLanes; ++ln) {
          dd[ln] -= (lji.re[ln] * lji.re[ln] + lji.im[ln] * lji.im[ln]) * ljj.re[ln];
        }
      }
      Lanes lii;
      float inv_d[kLanes];
      for (int ln = 0; ln < kLanes; ++ln) {
        // eps is added after the subtraction, which equals adding it to t[i][i] beforehand. It
        // lifts D_i off zero when t is positive semidefinite but rank deficient, and D_i is a
        // divisor here and again in BLAS_hinv_ct.
        dd[ln] += eps;
        lii.re[ln] = dd[ln];
        lii.im[ln] = 0.0f;
        inv_d[ln] = 1.0f / dd[ln];
      }
      store_lanes(at(l, i, i, offset), lii);
      for (int m = i + 1; m < n; ++m) {
        // l[i][m] = (t[i][m] - sum_{j<i} l[j][i]^* l[j][m] D_j) / D_i
        Lanes acc;
        load_lanes(at(t, i, m, offset), acc);
        for (int j = 0; j < i; ++j) {
          Lanes lji;
          Lanes ljm;
          Lanes ljj;
          load_lanes(at(l, j, i, offset), lji);
          load_lanes(at(l, j, m, offset), ljm);
          load_lanes(at(l, j, j, offset), ljj);
          for (int ln = 0; ln < kLanes; ++ln) {
            const float pr = lji.re[ln] * ljm.re[ln] + lji.im[ln] * ljm.im[ln];
            const float pi = lji.re[ln] * ljm.im[ln] - lji.im[ln] * ljm.re[ln];
            acc.re[ln] -= pr * ljj.re[ln];
            acc.im[ln] -= pi * ljj.re[ln];
          }
        }
        Lanes zero;
        for (int ln = 0; ln < kLanes; ++ln) {
          acc.re[ln] *= inv_d[ln];
          acc.im[ln] *= inv_d[ln];
          zero.re[ln] = 0.0f;
          zero.im[ln] = 0.0f;
        }
        store_lanes(at(l, i, m, offset), acc);
        store_lanes(at(l, m, i, offset), zero);
      }
    }
  }
}

void BLAS_hinv_ct(const ComplexTensor3* t, ComplexTensor3* l, ComplexTensor3* out, float eps) {
  BLAS_ldl_ct(t, l, eps);
  const int n = t->numrows;
  for (int group = 0; group < t->neonDepth; ++group) {
    const int offset = group * kLanes;
    // Back substitution on U out = D^-1 U^-H. The right side is lower triangular with 1 / D_p on
    // its diagonal, so the unknown part of U^-H is never needed when only the diagonal and upper
    // elements are solved for.
    for (int p = n - 1; p >= 0; --p) {
      // out[p][p] = 1 / D_p - sum_{q>p} re(l[p][q] out[q][p])
      Lanes lpp;
      load_lanes(at(l, p, p, offset), lpp);
      Lanes diag;
      for (int ln = 0; ln < kLanes; ++ln) {
        diag.re[ln] = 1.0f / lpp.re[ln];
        diag.im[ln] = 0.0f;
      }
      // The elements out[q][p] below the diagonal exist already: they were stored as mirrors while
      // the later columns q were processed, which is why p runs downwards.
      for (int q = p + 1; q < n; ++q) {
        Lanes lpq;
        Lanes oqp;
        load_lanes(at(l, p, q, offset), lpq);
        load_lanes(at(out, q, p, offset), oqp);
        for (int ln = 0; ln < kLanes; ++ln) {
          diag.re[ln] -= lpq.re[ln] * oqp.re[ln] - lpq.im[ln] * oqp.im[ln];
        }
      }
      store_lanes(at(out, p, p, offset), diag);
      // b runs upwards from the diagonal because out[b][p] needs every out[q][p] with q > b: those
      // with q <= p come from this column, those with q > p from earlier mirrors.
      for (int b = p - 1; b >= 0; --b) {
        // out[b][p] = -sum_{q>b} l[b][q] out[q][p]; out[p][b] its conjugate
        Lanes sum;
        for (int ln = 0; ln < kLanes; ++ln) {
          sum.re[ln] = 0.0f;
          sum.im[ln] = 0.0f;
        }
        for (int q = b + 1; q < n; ++q) {
          Lanes lbq;
          Lanes oqp;
          load_lanes(at(l, b, q, offset), lbq);
          load_lanes(at(out, q, p, offset), oqp);
          for (int ln = 0; ln < kLanes; ++ln) {
            sum.re[ln] += lbq.re[ln] * oqp.re[ln] - lbq.im[ln] * oqp.im[ln];
            sum.im[ln] += lbq.re[ln] * oqp.im[ln] + lbq.im[ln] * oqp.re[ln];
          }
        }
        Lanes obp;
        Lanes opb;
        for (int ln = 0; ln < kLanes; ++ln) {
          obp.re[ln] = -sum.re[ln];
          obp.im[ln] = -sum.im[ln];
          opb.re[ln] = -sum.re[ln];
          opb.im[ln] = sum.im[ln];
        }
        store_lanes(at(out, b, p, offset), obp);
        store_lanes(at(out, p, b, offset), opb);
      }
    }
  }
}

// Solves the 2 by 2 problem row_i a = lambda_i row_i b per bin, so the rows of v are left
// eigenvectors. lambda row 0 takes the root with the plus sign, the larger one when b is positive
// definite. Mode 2 stores the rows unscaled, mode 1 scales by the stronger channel, and any other
// mode scales by the matching channel.
void BLAS_heig2_ctct(int mode, const ComplexTensor3* a, const ComplexTensor3* b, Matrix* lambda,
                     ComplexTensor3* v, float eps) {
  for (int group = 0; group < a->neonDepth; ++group) {
    const int offset = group * kLanes;
    Lanes a00;
    Lanes a01;
    Lanes a11;
    Lanes b00;
    Lanes b01;
    Lanes b11;
    load_lanes(at(a, 0, 0, offset), a00);
    load_lanes(at(a, 0, 1, offset), a01);
    load_lanes(at(a, 1, 1, offset), a11);
    load_lanes(at(b, 0, 0, offset), b00);
    load_lanes(at(b, 0, 1, offset), b01);
    load_lanes(at(b, 1, 1, offset), b11);
    // The loop stages keep the square root (a library call) and the per-lane
    // choices of mode 1 out of the arithmetic loops.
    float h_i[kLanes];
    float inv_2hb[kLanes];
    float delta[kLanes];
    for (int l = 0; l < kLanes; ++l) {
      // The loading goes into the local copies only; a and b are left unchanged.
      a00.re[l] += eps;
      a11.re[l] += eps;
      b00.re[l] += eps;
      b11.re[l] += eps;
      const float h_b = b00.re[l] * b11.re[l] - (b01.re[l] * b01.re[l] + b01.im[l] * b01.im[l]);
      h_i[l] = 2.0f * (a01.re[l] * b01.re[l] + a01.im[l] * b01.im[l]) - a00.re[l] * b11.re[l] -
               a11.re[l] * b00.re[l];
      const float h_a = a00.re[l] * a11.re[l] - (a01.re[l] * a01.re[l] + a01.im[l] * a01.im[l]);
      // Discriminant of h_b l^2 + h_i l + h_a = 0, which is det(a - l b) = 0 written out. With a =
      // diag(3, 1), b the identity and eps = 0: h_b = 1, h_i = -4, h_a = 3, delta = 4, and the
      // roots are (2 + 4) / 2 = 3 and (4 - 2) / 2 = 1.
      delta[l] = h_i[l] * h_i[l] - 4.0f * h_b * h_a;
      inv_2hb[l] = 1.0f / (2.0f * h_b);
    }
    float root[kLanes];
    for (int l = 0; l < kLanes; ++l) root[l] = std::sqrt(delta[l]);

    float* lambda1 = lambda->data[0] + offset;
    float* lambda2 = lambda->data[1] + offset;
    // Unscaled rows: e00 = a11 - l1 b11, e01 = l1 b01 - a01,
    // e10 = (l2 b01 - a01)^*, e11 = a00 - l2 b00.
    Lanes e00;
    Lanes e01;
    Lanes e10;
    Lanes e11;
    for (int l = 0; l < kLanes; ++l) {
      const float l1 = (root[l] - h_i[l]) * inv_2hb[l];
      const float l2 = (-h_i[l] - root[l]) * inv_2hb[l];
      lambda1[l] = l1;
      lambda2[l] = l2;
      e00.re[l] = a11.re[l] - l1 * b11.re[l];
      e00.im[l] = 0.0f;
      e11.re[l] = a00.re[l] - l2 * b00.re[l];
      e11.im[l] = 0.0f;
      e01.re[l] = l1 * b01.re[l] - a01.re[l];
      e01.im[l] = l1 * b01.im[l] - a01.im[l];
      e10.re[l] = l2 * b01.re[l] - a01.re[l];
      e10.im[l] = -(l2 * b01.im[l] - a01.im[l]);
    }
    if (mode == 2) {
      store_lanes(at(v, 0, 0, offset), e00);
      store_lanes(at(v, 0, 1, offset), e01);
      store_lanes(at(v, 1, 0, offset), e10);
      store_lanes(at(v, 1, 1, offset), e11);
      // The rest of the loop body only computes scaling, which mode 2 does not want; lambda has
      // already been written for this group.
      continue;
    }
    // Row factors f0 = e11 / det, f1 = e00 / det (det = e00 e11 - e01 e10);
    // the alternatives -e10 / det and -e01 / det for mode 1.
    Lanes f0;
    Lanes f1;
    Lanes c10;
    Lanes c01;
    for (int l = 0; l < kLanes; ++l) {
      const float pr = e01.re[l] * e10.re[l] - e01.im[l] * e10.im[l];
      const float pi = e01.re[l] * e10.im[l] + e01.im[l] * e10.re[l];
      const float dr = e00.re[l] * e11.re[l] - pr;
      // e00 and e11 are real, so the imaginary part of the determinant comes from e01 e10 alone.
      const float di = -pi;
      const float inv_norm = 1.0f / (dr * dr + di * di);
      const float ir = dr * inv_norm;
      const float ii = -di * inv_norm;
      f0.re[l] = e11.re[l] * ir;
      f0.im[l] = e11.re[l] * ii;
      f1.re[l] = e00.re[l] * ir;
      f1.im[l] = e00.re[l] * ii;
      c10.re[l] = -(e10.re[l] * ir - e10.im[l] * ii);
      c10.im[l] = -(e10.re[l] * ii + e10.im[l] * ir);
      c01.re[l] = -(e01.re[l] * ir - e01.im[l] * ii);
      c01.im[l] = -(e01.re[l] * ii + e01.im[l] * ir);
    }
    // The four candidates are the entries of the inverse of E, the matrix of unscaled rows: f0 and
    // c10 form its column 0, f1 and c01 its column 1. Mode 1 takes the entry of larger magnitude
    // in each column, deciding per bin, with ties going to the off-diagonal entry.
    if (mode == 1) {
      for (int l = 0; l < kLanes; ++l) {
        const float n10 = c10.re[l] * c10.re[l] + c10.im[l] * c10.im[l];
        const float n11 = f0.re[l] * f0.re[l] + f0.im[l] * f0.im[l];
        if (n10 >= n11) {
          f0.re[l] = c10.re[l];
          f0.im[l] = c10.im[l];
        }
        const float n01 = c01.re[l] * c01.re[l] + c01.im[l] * c01.im[l];
        const float n00 = f1.re[l] * f1.re[l] + f1.im[l] * f1.im[l];
        if (n01 >= n00) {
          f1.re[l] = c01.re[l];
          f1.im[l] = c01.im[l];
        }
      }
    }
    Lanes v00;
    Lanes v01;
    Lanes v10;
    Lanes v11;
    // Without the replacement of mode 1 this is diag(E^-1) E, which cancels any scale of the
    // unscaled rows: multiplying a row of E by a constant divides the matching factor by the same
    // constant.
    for (int l = 0; l < kLanes; ++l) {
      v00.re[l] = e00.re[l] * f0.re[l];
      v00.im[l] = e00.re[l] * f0.im[l];
      v01.re[l] = e01.re[l] * f0.re[l] - e01.im[l] * f0.im[l];
      v01.im[l] = e01.re[l] * f0.im[l] + e01.im[l] * f0.re[l];
      v10.re[l] = e10.re[l] * f1.re[l] - e10.im[l] * f1.im[l];
      v10.im[l] = e10.re[l] * f1.im[l] + e10.im[l] * f1.re[l];
      v11.re[l] = e11.re[l] * f1.re[l];
      v11.im[l] = e11.re[l] * f1.im[l];
    }
    store_lanes(at(v, 0, 0, offset), v00);
    store_lanes(at(v, 0, 1, offset), v01);
    store_lanes(at(v, 1, 0, offset), v10);
    store_lanes(at(v, 1, 1, offset), v11);
  }
}

void BLAS_diagload_ct(ComplexTensor3* t, float x) {
  // Only min(rows, columns) diagonal elements exist, so a non-square tensor is loaded along its
  // shorter side. Just the real part changes, which keeps a Hermitian tensor Hermitian.
  const int n = t->numrows < t->numcols ? t->numrows : t->numcols;
  for (int i = 0; i < n; ++i) {
    for (int group = 0; group < t->neonDepth; ++group) {
      ComplexFloat* tii = at(t, i, i, group * kLanes);
      Lanes c;
      load_lanes(tii, c);
      for (int l = 0; l < kLanes; ++l) c.re[l] += x;
      store_lanes(tii, c);
    }
  }
}

// Scales a bin by factor when the real trace of its matrix exceeds threshold, and leaves the
// others as they are. The comparison is strict, and a NaN trace compares false and is left alone.
// With threshold 10 and factor 0.5, traces of 12, 4, 11 and 10 give scales of 0.5, 1, 0.5 and 1.
void BLAS_rescale_ct(ComplexTensor3* t, float threshold, float factor) {
  const int n = t->numrows < t->numcols ? t->numrows : t->numcols;
  for (int group = 0; group < t->neonDepth; ++group) {
    const int offset = group * kLanes;
    // The whole trace is summed before anything in the group is scaled, because the decision for a
    // bin depends on all its diagonal elements.
    float trace[kLanes] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i < n; ++i) {
      Lanes tii;
      load_lanes(at(t, i, i, offset), tii);
      for (int l = 0; l < kLanes; ++l) trace[l] += tii.re[l];
    }
    // Per-lane factor (1 for the bins left alone) and mirror flag; a group
    // with no bin above the threshold is skipped.
    float scale[kLanes];
    bool mirror[kLanes];
    int over = 0;
    for (int l = 0; l < kLanes; ++l) {
      mirror[l] = trace[l] > threshold;
      scale[l] = mirror[l] ? factor : 1.0f;
      over += mirror[l] ? 1 : 0;
    }
    if (over == 0) continue;
    for (int i = 0; i < n; ++i) {
      Lanes tii;
      load_lanes(at(t, i, i, offset), tii);
      for (int l = 0; l < kLanes; ++l) tii.re[l] *= scale[l];  // x * 1 == x
      store_lanes(at(t, i, i, offset), tii);
      for (int j = i + 1; j < n; ++j) {
        Lanes tij;
        Lanes tji;
        load_lanes(at(t, i, j, offset), tij);
        // The lower element is loaded as well because it is stored back for all four lanes; bins
        // that are not scaled must get their own value again, even if it is not the conjugate of
        // the upper one.
        load_lanes(at(t, j, i, offset), tji);
        for (int l = 0; l < kLanes; ++l) {
          tij.re[l] *= scale[l];
          tij.im[l] *= scale[l];
        }
        // When all four bins are scaled the mirror can be written without a test per lane; the
        // outcome equals that of the other branch. Scaled bins thus leave exactly Hermitian off
        // the diagonal, with the upper triangle as the source.
        if (over == kLanes) {
          for (int l = 0; l < kLanes; ++l) {
            tji.re[l] = tij.re[l];
            tji.im[l] = -tij.im[l];
          }
        } else {
          for (int l = 0; l < kLanes; ++l) {
            if (mirror[l]) {
              tji.re[l] = tij.re[l];
              tji.im[l] = -tij.im[l];
            }
          }
        }
        store_lanes(at(t, i, j, offset), tij);
        store_lanes(at(t, j, i, offset), tji);
      }
    }
  }
}
