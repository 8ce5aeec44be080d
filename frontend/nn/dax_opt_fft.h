/* Real FFTs of the fixed sizes 512, 640, 1024, 1920 and 2048 points.
 *
 * Spectra are packed in N floats: X[0] (real), X[N/2] (real), then the real
 * and imaginary parts of X[k] for k = 1 .. N/2 - 1, where
 * X[k] = sum_n x[n] e^(-2 pi i k n / N) (unscaled). The inverse undoes the
 * packing and scales by 1/N, so inverse(forward(x)) = x.
 *
 *   DaxOpt_RealFft* plan = DaxOpt_RealFftCreate(640);   // at set-up
 *   DaxOpt_RFFT640_f32(plan, time, spectrum);           // per frame
 *   DaxOpt_RIFFT640_f32(plan, spectrum, time);
 *   DaxOpt_RealFftFree(plan);
 *
 * A plan carries its own work buffer: one plan per thread. The transforms
 * allocate nothing, and input and output may be the same buffer.
 */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DaxOpt_RealFft DaxOpt_RealFft;

/* A transform applied through a plan of its size. */
typedef void (*DaxOpt_RealFftFn)(DaxOpt_RealFft* plan, const float* in, float* out);

/* Null for a size other than the five above or when memory runs out. */
DaxOpt_RealFft* DaxOpt_RealFftCreate(int n);
void DaxOpt_RealFftFree(DaxOpt_RealFft* plan);
int DaxOpt_RealFftSize(const DaxOpt_RealFft* plan);

/* Any size, forward and inverse. */
void DaxOpt_RealFftForward(DaxOpt_RealFft* plan, const float* in, float* out);
void DaxOpt_RealFftInverse(DaxOpt_RealFft* plan, const float* in, float* out);

/* Named sizes; the plan must have that size (fatal otherwise). */
void DaxOpt_RFFT512_f32(DaxOpt_RealFft* plan, const float* in, float* out);
void DaxOpt_RFFT640_f32(DaxOpt_RealFft* plan, const float* in, float* out);
void DaxOpt_RIFFT640_f32(DaxOpt_RealFft* plan, const float* in, float* out);
void DaxOpt_RFFT1024_f32(DaxOpt_RealFft* plan, const float* in, float* out);
void DaxOpt_RFFT1920_f32(DaxOpt_RealFft* plan, const float* in, float* out);
void DaxOpt_RIFFT1920_f32(DaxOpt_RealFft* plan, const float* in, float* out);
void DaxOpt_RFFT2048_f32(DaxOpt_RealFft* plan, const float* in, float* out);

#ifdef __cplusplus
}
#endif
