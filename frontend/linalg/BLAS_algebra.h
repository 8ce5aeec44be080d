// Per-bin matrix algebra and adaptive updates over complex tensors.
//
// Same naming scheme as BLAS.h. Operands are ComplexTensor3 (ct: rows x
// columns x bins, the depth index being the frequency bin), ComplexMatrix
// (cm: channels x bins), Vector (v: one value per bin) and float scalars,
// which follow the containers; the output is the last container argument.
// Every per-bin computation is independent of the other bins.
//
// The kernels without a per-bin scalar loop (all but hinv2AEC_ct, inv2_ct,
// updateIQRDRLS and updateMixing_cm) work on whole groups of four bins and so
// also write the padding bins of their outputs. Reciprocals are computed by
// exact division.
//
// Only the preconditions listed as checked are fatal assertions; the other
// operands must have the shapes stated. Singular inputs are handled only
// where stated; elsewhere a zero divisor yields infinities or NaN.
#pragma once

#include "frontend/linalg/ComplexMatrix.h"
#include "frontend/linalg/ComplexTensor3.h"
#include "frontend/linalg/ComplexVector.h"
#include "frontend/linalg/Matrix.h"
#include "frontend/linalg/Vector.h"

// ---- Adaptive updates ----------------------------------------------------

// Inverse-correlation update by the matrix inversion lemma, per bin, with
// n = x->numrows, p and out n x n x bins:
//   v = p x, s = re(x^H v), g = beta / (alpha + beta s),
//   out = (p - g v v^H) / alpha (real diagonal, Hermitian).
// May run in place (p == out). Stops the process when its scratch block
// cannot be allocated.
void BLAS_updateInvCorr_cm(const ComplexTensor3* p, const ComplexMatrix* x, ComplexTensor3* out,
                           float alpha, float beta);
// Complex values of the scratch BLAS_updateInvCorr_cmWith needs for n rows.
int BLAS_updateInvCorrScratch(int n);
// BLAS_updateInvCorr_cm with the caller's scratch (BLAS_updateInvCorrScratch(n)
// values; nothing allocated): the same arithmetic, the same bits.
void BLAS_updateInvCorr_cmWith(const ComplexTensor3* p, const ComplexMatrix* x, ComplexTensor3* out,
                               float alpha, float beta, ComplexFloat* scratch);

// Recursive-least-squares step of a multichannel filter, per bin k, with
// n = p->numrows (p: n x n x bins, w: mics x n x bins, x: n x bins,
// e: mics x bins, lambda and beta: per-bin weights):
//   v = p x, s = re(x^H v), g = beta[k] / (lambda[k] + beta[k] s),
//   p = (p - g v v^H) / lambda[k], w[m][j] += g e[m] v_j^*.
// p and w are updated in place.
void BLAS_updateRLS(const Vector* lambda, ComplexTensor3* p, ComplexTensor3* w, const Vector* beta,
                    const ComplexMatrix* x, const ComplexMatrix* e);

// Inverse-QR recursive-least-squares step of an echo path. iu is the lower
// triangular inverse Cholesky factor (fsize x fsize x numbins, real
// diagonal) with P = iu^H iu the inverse correlation; after the step P is
// the inverse of gain^-2 R + sqrtbeta^2 x x^H (x = bufref column k), and
// echopath[m][.][k] += nearend[m][k] sqrtbeta^2 P x.
// Checked, in this order: iu square, sqrtbeta size = numbins, bufref
// fsize x numbins, nearend numcols = numbins, echopath
// nummics x fsize x numbins.
void BLAS_updateIQRDRLS(ComplexTensor3* iu, const Vector* sqrtbeta, const ComplexMatrix* bufref,
                        const ComplexMatrix* nearend, ComplexTensor3* echopath, float gain);

// Rank-one update of per-bin mixing matrices (ma0, ma1: rows x cols x bins,
// dw: rows x bins, j a column index):
//   u_m = sum_r dw[r]^* ma0[r][m], g = 1 / (1 + u_j),
//   ma1[r][m] = ma0[r][m] - (g ma0[r][j]) u_m.
// With ma0 = A^-1 this gives ma1 = (A + e_j dw^H)^-1. Checked, in this
// order: equal shapes, dw rows x bins, j in range.
void BLAS_updateMixing_cm(const ComplexTensor3* ma0, int j, const ComplexMatrix* dw,
                          ComplexTensor3* ma1);

// ---- Per-bin matrix algebra ----------------------------------------------

// Inverse of the loaded 2 x 2 Hermitian slice [[t00 + eps, t01], [t01^*,
// t11 + eps]] (reads [0][0], [0][1], [1][1]; writes the four elements). The
// determinant is not tested. In place allowed.
void BLAS_hinv2_ct(const ComplexTensor3* t, ComplexTensor3* out, float eps);

// As BLAS_hinv2_ct, but a bin whose result is not finite (singular loaded
// slice) gets out[0][0] = 1 / (t00 + eps) and zeros elsewhere.
// Checked: equal shapes.
void BLAS_hinv2AEC_ct(const ComplexTensor3* tensor, ComplexTensor3* result, float eps);

// Inverse of a general 2 x 2 complex slice: w = det^* / |det|^2, where a
// squared determinant below 1e-6 is taken as 1 (a zero slice gives zeros).
// Only the leading 2 x 2 block is read and written. Checked: equal shapes,
// then both at least 2 x 2.
void BLAS_inv2_ct(const ComplexTensor3* tensor, ComplexTensor3* tinv);

// Per-bin factorisation t + eps I = U^H D U (no pivoting): l receives D on
// its diagonal, the strictly upper part of the unit upper triangular U above
// it, and zeros below. l has t's shape; n = t->numrows.
void BLAS_ldl_ct(const ComplexTensor3* t, ComplexTensor3* l, float eps);

// Per-bin inverse of t + eps I through BLAS_ldl_ct (l is the work tensor);
// both triangles of out are written. out must differ from l.
void BLAS_hinv_ct(const ComplexTensor3* t, ComplexTensor3* l, ComplexTensor3* out, float eps);

// Generalised 2 x 2 Hermitian eigenproblem a v = lambda b v per bin (a and b
// loaded with eps on the diagonal). lambda (at least 2 rows x bins) gets the
// two roots of det(a - lambda b) = 0; row r of v holds the conjugated
// eigenvector of root r: unscaled in mode 2, scaled by the other diagonal
// element over the determinant otherwise (mode 1 picks the larger factor).
void BLAS_heig2_ctct(int mode, const ComplexTensor3* a, const ComplexTensor3* b, Matrix* lambda,
                     ComplexTensor3* v, float eps);

// re(t[i][i][k]) += x for i below min(numrows, numcols), every bin.
void BLAS_diagload_ct(ComplexTensor3* t, float x);

// Per bin: when the real trace exceeds threshold, scales the real part of the
// diagonal and the strict upper triangle by factor and mirrors the upper
// triangle into the lower one (conjugated); otherwise leaves the bin.
void BLAS_rescale_ct(ComplexTensor3* t, float threshold, float factor);
