/* Numeric kernels of the fixed-point inference engine and of the mask's
 * feature extraction.
 *
 * Number formats (all exponents are signed bytes; a value v with exponent e
 * stands for v * 2^-e):
 *   dq  per-element int16: every value has its own exponent byte;
 *   q   per-vector int16: one exponent for a frame's vector;
 *   i32 int32 with one exponent;
 *   m8  int8 weights with one exponent per output row;
 *   f32 float, f16 IEEE half (stored as uint16_t).
 *
 * Matrix products take `frames` input vectors of `in_dim` values and a
 * row-major weight matrix of out_dim rows (row j holds the in_dim weights of
 * output j) and write frames x out_dim results. Float and half weights are
 * read byte-wise, so they may start at any address. An int8 bias b of row j
 * stands for b * 2^-(15 + w_exp[j]).
 *
 * Every kernel works on caller buffers, allocates nothing and cannot fail.
 * Shift counts of any size are accepted: they are clamped to the width of
 * the value, and a negative count shifts the other way.
 *
 * The integer products and the memory block's helpers (VecShr, VecMin,
 * VecMacQ) are written for the loop vectoriser and compiled twice, for the
 * baseline instruction set and for AVX2; the AVX2 build is chosen at run
 * time where the processor has it. Both give the same results, bit for bit.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* --- instruction sets --- */

typedef enum DaxOpt_Kernels { DAXOPT_KERNELS_PORTABLE = 0, DAXOPT_KERNELS_AVX2 = 1 } DaxOpt_Kernels;

/* The kernels this processor runs best (the default). */
DaxOpt_Kernels DaxOpt_BestKernels(void);
/* Makes every thread use `kernels` from now on (AVX2 only where the
 * processor has it) and returns the previous choice; for tests and
 * benchmarks that compare the two. */
DaxOpt_Kernels DaxOpt_SelectKernels(DaxOpt_Kernels kernels);

/* --- int8 matrix products: per-vector int16 in, per-element int16 out --- */

void DaxOpt_MatMulMatBias_m8i16qi16dq(const int16_t* in, const int8_t* in_exp, int frames,
                                      int in_dim, const int8_t* w, const int8_t* w_exp,
                                      const int32_t* bias, int out_dim, int16_t* out,
                                      int8_t* out_exp);
void DaxOpt_MatMulMat_m8i16qi16dq(const int16_t* in, const int8_t* in_exp, int frames, int in_dim,
                                  const int8_t* w, const int8_t* w_exp, int out_dim, int16_t* out,
                                  int8_t* out_exp);
void DaxOpt_MatMulMatBiasReLU_m8i16qi16dq(const int16_t* in, const int8_t* in_exp, int frames,
                                          int in_dim, const int8_t* w, const int8_t* w_exp,
                                          const int32_t* bias, int out_dim, int16_t* out,
                                          int8_t* out_exp);
void DaxOpt_MatMulMatBiasSigmoid_m8i16qi16dq(const int16_t* in, const int8_t* in_exp, int frames,
                                             int in_dim, const int8_t* w, const int8_t* w_exp,
                                             const int32_t* bias, int out_dim, int16_t* out,
                                             int8_t* out_exp);

/* --- float32 and float16 matrix products (float results) --- */

void DaxOpt_MatMulMatBias_f32(const float* in, int frames, int in_dim, const void* w,
                              const float* bias, int out_dim, float* out);
void DaxOpt_MatMulMat_f32(const float* in, int frames, int in_dim, const void* w, int out_dim,
                          float* out);
void DaxOpt_MatMulMatBiasReLU_f32(const float* in, int frames, int in_dim, const void* w,
                                  const float* bias, int out_dim, float* out);
void DaxOpt_MatMulMatBiasSigmoid_f32(const float* in, int frames, int in_dim, const void* w,
                                     const float* bias, int out_dim, float* out);

void DaxOpt_MatMulMatBias_f16f32(const uint16_t* in, int frames, int in_dim, const void* w,
                                 const float* bias, int out_dim, float* out);
void DaxOpt_MatMulMat_f16f32(const uint16_t* in, int frames, int in_dim, const void* w, int out_dim,
                             float* out);
void DaxOpt_MatMulMatBiasReLU_f16f32(const uint16_t* in, int frames, int in_dim, const void* w,
                                     const float* bias, int out_dim, float* out);
void DaxOpt_MatMulMatBiasSigmoid_f16f32(const uint16_t* in, int frames, int in_dim, const void* w,
                                        const float* bias, int out_dim, float* out);

/* --- format conversions --- */

/* float -> dq: 0 gives 0 with exponent 30; otherwise the top 15 bits of the
 * mantissa (truncated) with exponent 141 - (biased float exponent); values
 * too small for exponent 30 are shifted right (0 below 2^-30). */
void DaxOpt_VecNorm_f32i16dq(const float* in, int n, int16_t* out, int8_t* out_exp);
/* float -> int32 with one exponent E = trunc(30 - log2 max|x|) (30 for an
 * all-zero vector), values rounded half away from zero; returns E. */
int DaxOpt_VecNorm_f32i32q(const float* in, int n, int32_t* out);
/* int32 with exponent `exp` -> dq: each value shifted left by its redundant
 * sign bits (31 for 0), top 16 bits kept. */
void DaxOpt_VecNorm_i32qi16dq(const int32_t* in, int n, int exp, int16_t* out, int8_t* out_exp);
void DaxOpt_VecNorm_i16dqf32(const int16_t* in, const int8_t* exp, int n, float* out);
/* dq -> IEEE half, rounded to nearest (ties to even), with subnormals and
 * overflow to infinity. */
void DaxOpt_VecNorm_i16dqf16(const int16_t* in, const int8_t* exp, int n, uint16_t* out);
/* Per frame of `dim` dq values: all brought to the frame's smallest exponent
 * (shifted right by the difference), which is stored in out_exp[frame]. */
void DaxOpt_MatNorm_i16dqi16q(const int16_t* in, const int8_t* exp, int frames, int dim,
                              int16_t* out, int8_t* out_exp);
/* dq values brought to exponent `target` (right shifts; left shifts saturate
 * to +-32767). */
void DaxOpt_VecShr_i16dqi16q(const int16_t* in, const int8_t* exp, int n, int target, int16_t* out);
/* Smallest byte; 31 for an empty vector. */
int DaxOpt_VecMin_i8(const int8_t* v, int n);

/* --- fixed-point vector operations --- */

/* out = (x + y + 1) >> 1 after aligning both to the smaller exponent;
 * returns that exponent - 1 (the exponent of out). */
int DaxOpt_VecAddQ_i32(const int32_t* x, int x_exp, const int32_t* y, int y_exp, int n,
                       int32_t* out);
/* out = (x * y + 2^(shift-1)) >> shift, saturated to int32. */
void DaxOpt_VecMulQ_i32(const int32_t* x, const int32_t* y, int n, int shift, int32_t* out);
/* acc += (x * y + 2^(shift-1)) >> shift (no rounding term when shift <= 0),
 * saturating. */
void DaxOpt_VecMacQ_i16i32(const int16_t* x, const int16_t* y, int n, int shift, int32_t* acc);
/* out = x << shift (right for a negative count), saturated to int32. */
void DaxOpt_VecShl_i16i32(const int16_t* x, int n, int shift, int32_t* out);
/* dq + dq, aligned to the smaller exponent; a sum that needs 17 bits is
 * halved and its exponent lowered by one. out may alias a or b. */
void DaxOpt_VecAdd_i16dq(const int16_t* a, const int8_t* a_exp, const int16_t* b,
                         const int8_t* b_exp, int n, int16_t* out, int8_t* out_exp);
/* Each frame of dq values minus the int16 vector `vec` with exponent
 * vec_exp, aligned (at most 15 bits of shift) and brought back to 16 bits.
 * out may alias in. */
void DaxOpt_MatDqSubVecQ_i16dq(const int16_t* in, const int8_t* exp, int frames, int dim,
                               const int16_t* vec, int vec_exp, int16_t* out, int8_t* out_exp);
void DaxOpt_VecMul_i16f32(const int16_t* x, const float* y, int n, float* out);
void DaxOpt_VecMul_f32(const float* a, const float* b, int n, float* out);
void DaxOpt_VecMac_f32(const float* a, const float* b, int n, float* acc);
void DaxOpt_VecSet_f32(float* out, int n, float value);

/* --- feature helpers --- */

/* Power spectrum of an n2 = N/2 packed real spectrum (X[0], X[N/2], then
 * re/im of bins 1 .. N/2 - 1): n2 + 1 values |X[0]|^2 .. |X[N/2]|^2. */
void DaxOpt_CmxVecMod2_f32(const float* packed, int n2, float* out);
/* out = x - sum(x) * inv_n (out may be x). */
void DaxOpt_DcNs_f32(const float* x, int n, float inv_n, float* out);
void DaxOpt_DcNs_i16f32(const int16_t* x, int n, float inv_n, float* out);
/* In place, from the last sample down: x[i] -= coef * x[i-1]; x[0] -= coef * x[0]. */
void DaxOpt_PreEmpNs_f32(float* x, int n, float coef);
/* out = x + Gaussian dither from a fixed linear congruential sequence;
 * returns the state to pass to the next call (the sequence starts at 17). */
uint32_t DaxOpt_AddFixedDither_i16f32(const int16_t* x, int n, uint32_t state, float* out);
/* Log mel energies. Band b covers bins first .. first + count - 1 where
 * ranges[b] = first | (count - 1) << 16 (-1: no bin); its weights follow
 * those of band b - 1 in `weights`. out[b] = ln(max(sum, floor)). */
void DaxOpt_MelFltLog_f32(const float* power, int num_mel, const int32_t* ranges,
                          const float* weights, float floor, float* out);

/* IEEE half -> float, with subnormals, infinities and NaN. */
float fp16Tofp32(uint16_t h);

#ifdef __cplusplus
}
#endif
