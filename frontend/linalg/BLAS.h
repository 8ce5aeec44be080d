// Linear-algebra kernels over the single-precision containers.
//
// Naming: BLAS_<operation>_<operand codes>, the codes naming the container
// operands in argument order: s float scalar (passed after the containers),
// v Vector, cv ComplexVector, m Matrix, cm ComplexMatrix, ct ComplexTensor3,
// fv / iv plain float / int array followed by its length. The output is the
// last container argument. In the tensor kernels rows and columns index
// channels and depth indexes the frequency bin.
//
// Element-wise, scaling and broadcast kernels run over whole four-element
// groups of their output (multiply_sv, multiply_sm and multiply_sct: of their
// input) and so also write its padding lanes; they and the update kernels may
// run in place. Contractions (multiply_mv, multiplyAdd_mvv, multiply_ctcm,
// multiply_ctct, multiplySquare_ctcm, quadraticForm_ctcm) need an output
// distinct from their inputs. Reductions marked four-lane clear the padding
// lanes of their inputs and return (lane 0 + lane 2) + (lane 1 + lane 3).
// No kernel allocates memory.
#pragma once

#include "frontend/linalg/ComplexMatrix.h"
#include "frontend/linalg/ComplexTensor3.h"
#include "frontend/linalg/ComplexVector.h"
#include "frontend/linalg/Matrix.h"
#include "frontend/linalg/Vector.h"

// ---- Plain arrays --------------------------------------------------------
void BLAS_fill_fv(float* x, int n, float value);
void BLAS_print_iv(const int* x, int n);
void BLAS_print_fv(const float* x, int n);
// Largest value (first of equal maxima); index -1 and -3.4028235e38 for n == 0.
// Either out pointer may be null.
void BLAS_max_fv(const float* x, int n, int* index, float* value);
int BLAS_sum_iv(const int* x, int n);
float BLAS_sum_fv(const float* x, int n);
float BLAS_mean_fv(const float* x, int n);
// Variance divided by n. Either out pointer may be null.
void BLAS_meanVar_fv(const float* x, int n, float* mean, float* variance);

// ---- Reductions and norms ------------------------------------------------
float BLAS_sum_v(Vector* v);  // four-lane
float BLAS_sum_m(const Matrix* m);
float BLAS_normL1_m(const Matrix* m);
float BLAS_normSquare_cm(const ComplexMatrix* cm);
float BLAS_rowNormL1_m(const Matrix* m, int i);
float BLAS_rowNormSquare_m(const Matrix* m, int i);
float BLAS_rowNormSquare_cm(ComplexMatrix* cm, int i);  // four-lane
void BLAS_rowsNormL1_m(const Matrix* m, Vector* result);
void BLAS_rowsNormSquare_m(Matrix* m, Vector* result);           // four-lane
void BLAS_rowsNormSquare_cm(ComplexMatrix* cm, Vector* result);  // four-lane
// result[j] = sum over rows, for every group column (padding included).
void BLAS_sumRows_m(const Matrix* m, Vector* result);
void BLAS_sumColumns_m(Matrix* m, Vector* result);  // four-lane
float BLAS_innerProduct_vv(Vector* a, Vector* b);   // four-lane

// ---- Spectra and normalisation -------------------------------------------
void BLAS_absSquare_cv(const ComplexVector* cv, Vector* v);
void BLAS_absSquare_cm(const ComplexMatrix* cm, Matrix* m);
void BLAS_absSquareRow_cm(const ComplexMatrix* cm, int i, Vector* v);
// v[i] = ln(|cv[i]|^2 + floor); returns the last value.
float BLAS_logSpectrum_cv(const ComplexVector* cv, Vector* v, float floor);
void BLAS_logSpectrum_cm(const ComplexMatrix* cm, Matrix* m, float floor);
// u = v / ||v||; u unchanged when the norm is below 1e-6.
void BLAS_normalize_cv(const ComplexVector* v, ComplexVector* u);
// Per column; a column with norm below 1e-6 or not finite is copied unscaled.
void BLAS_normalizeColumns_cm(const ComplexMatrix* cm, ComplexMatrix* out);
// Phase transform of a cross-spectral tensor.
void BLAS_phat_ct(const ComplexTensor3* in, ComplexTensor3* out, float eps);

// ---- Element-wise arithmetic ---------------------------------------------
void BLAS_add_vv(const Vector* a, const Vector* b, Vector* out);
void BLAS_add_mm(const Matrix* a, const Matrix* b, Matrix* out);
void BLAS_add_cvcv(const ComplexVector* a, const ComplexVector* b, ComplexVector* out);
void BLAS_add_cmcm(const ComplexMatrix* a, const ComplexMatrix* b, ComplexMatrix* out);
void BLAS_subtract_cvcv(const ComplexVector* a, const ComplexVector* b, ComplexVector* out);
void BLAS_subtract_cmcm(const ComplexMatrix* a, const ComplexMatrix* b, ComplexMatrix* out);
void BLAS_subtract_ctct(const ComplexTensor3* a, const ComplexTensor3* b, ComplexTensor3* out);
void BLAS_multiply_sv(const Vector* x, Vector* y, float s);
void BLAS_multiply_sm(const Matrix* x, Matrix* y, float s);
void BLAS_multiply_scv(const ComplexVector* x, ComplexVector* y, float s);
void BLAS_multiply_scm(const ComplexMatrix* x, ComplexMatrix* y, float s);
void BLAS_multiply_sct(const ComplexTensor3* x, ComplexTensor3* y, float s);
void BLAS_entryMultiply_vv(const Vector* a, const Vector* b, Vector* out);
void BLAS_entryMultiply_vcv(const Vector* a, const ComplexVector* b, ComplexVector* out);
void BLAS_entryMultiply_cvcv(const ComplexVector* a, const ComplexVector* b, ComplexVector* out);
// out[i] = a[i] * conj(b[i])
void BLAS_entryMultiplyConj_cvcv(const ComplexVector* a, const ComplexVector* b,
                                 ComplexVector* out);
// out[i] = a[i] + b[i] * e[i]
void BLAS_entryMultiplyAdd_vvv(const Vector* a, const Vector* b, const Vector* e, Vector* out);
// y = 1 / (x + eps)
void BLAS_entryInv_v(const Vector* x, Vector* y, float eps);
void BLAS_entryInv_m(const Matrix* x, Matrix* y, float eps);
// out = alpha * a + beta * b
void BLAS_update_v(const Vector* a, const Vector* b, Vector* out, float alpha, float beta);
void BLAS_update_m(const Matrix* a, const Matrix* b, Matrix* out, float alpha, float beta);
// result = alpha .* avgv + beta .* v, or with beta null (1 - alpha) .* v.
void BLAS_update_vv(const Vector* alpha, const Vector* avgv, const Vector* beta, const Vector* v,
                    Vector* result);

// ---- Broadcast products (the vector runs along the last index) -----------
void BLAS_multiply_vm(const Vector* v, const Matrix* m, Matrix* out);
void BLAS_multiply_vcm(const Vector* v, const ComplexMatrix* cm, ComplexMatrix* out);
void BLAS_multiply_cvcm(const ComplexVector* cv, const ComplexMatrix* cm, ComplexMatrix* out);
void BLAS_multiply_vct(const Vector* v, const ComplexTensor3* ct, ComplexTensor3* out);

// ---- Contractions ----------------------------------------------------------
// y = w x
void BLAS_multiply_mv(const Matrix* w, const Vector* x, Vector* y);
// y = b + w x
void BLAS_multiplyAdd_mvv(const Matrix* w, const Vector* x, const Vector* b, Vector* y);
// y[i][k] = sum_j t[i][j][k] x[j][k]
void BLAS_multiply_ctcm(const ComplexTensor3* t, const ComplexMatrix* x, ComplexMatrix* y);
// out[i][j][k] = sum_m a[i][m][k] b[m][j][k]
void BLAS_multiply_ctct(const ComplexTensor3* a, const ComplexTensor3* b, ComplexTensor3* out);
// y[i][k] = |sum_j t[i][j][k] x[j][k]|^2
void BLAS_multiplySquare_ctcm(const ComplexTensor3* t, const ComplexMatrix* x, Matrix* y);
// Accumulating: c[j] += sum_i a[i][j] b[i][j]
void BLAS_entryMultiplySumRows_mm(const Matrix* a, const Matrix* b, Vector* c);
void BLAS_entryMultiplySumRows_cmcm(const ComplexMatrix* a, const ComplexMatrix* b,
                                    ComplexVector* out);
// Accumulating: out[j][k] += sum_i a[i][j][k] b[i][j][k]
void BLAS_entryMultiplySumRows_ctct(const ComplexTensor3* a, const ComplexTensor3* b,
                                    ComplexMatrix* out);
// q[k] = w^H tc w per bin, reading the upper triangle of tc only.
void BLAS_quadraticForm_ctcm(const ComplexTensor3* tc, const ComplexMatrix* mw, Vector* q);

// ---- Recursive correlation updates ---------------------------------------
// out[k] = alpha p[k] + beta |x[k]|^2
void BLAS_updateCorr_cv(const Vector* p, const ComplexVector* x, Vector* out, float alpha,
                        float beta);
void BLAS_updateCorr_vcv(const Vector* alpha, const Vector* p, const Vector* beta,
                         const ComplexVector* x, Vector* out);
// out[k] = alpha p[k] + beta x[k] conj(y[k])
void BLAS_updateCorr_cvcv(const ComplexVector* p, const ComplexVector* x, const ComplexVector* y,
                          ComplexVector* out, float alpha, float beta);
// out = alpha r + beta x x^H per bin, Hermitian with a real diagonal.
void BLAS_updateCorr_cm(const ComplexTensor3* r, const ComplexMatrix* x, ComplexTensor3* out,
                        float alpha, float beta);
void BLAS_updateCorr_vcm(const Vector* alpha, const ComplexTensor3* r, const Vector* beta,
                         const ComplexMatrix* x, ComplexTensor3* out);
// out = alpha r + beta x y^H per bin.
void BLAS_updateCorr_cmcm(const ComplexTensor3* r, const ComplexMatrix* x, const ComplexMatrix* y,
                          ComplexTensor3* out, float alpha, float beta);
void BLAS_updateCorr_vcmcm(const Vector* alpha, const ComplexTensor3* r, const Vector* beta,
                           const ComplexMatrix* x, const ComplexMatrix* y, ComplexTensor3* out);

// ---- Filters across blocks -----------------------------------------------
// y[n] = x[n] - coef x[n-1], x[-1] = state; returns x[size-1] (the next
// state). In place allowed.
float BLAS_preemphasis(const Vector* x, Vector* y, float coef, float state);
// y[n] = x[n] + coef y[n-1], y[-1] = state; returns the last y.
float BLAS_deemphasis(const Vector* x, Vector* y, float coef, float state);

// Per-bin matrix algebra and adaptive updates.
#if defined(__has_include)
#if __has_include("frontend/linalg/BLAS_algebra.h")
#include "frontend/linalg/BLAS_algebra.h"
#endif
#endif
