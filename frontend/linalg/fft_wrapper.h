// Real and complex FFTs of any size, and the periodic square-root Hann
// window. Real transforms of a power-of-two size of 1024 points or more (the
// delay estimator's) run on the wrapper's own radix-4 transform, vectorised
// (AVX2 where the processor has it, chosen at run time; the portable build
// gives the same results to the bit); every other size runs on KISS FFT.
//
// Packed real spectrum (N = rfftsize, even): N/2 complex values; element 0
// holds (X[0], X[N/2]) (the two real-valued bins DC and Nyquist), element k
// holds X[k] for k = 1 ... N/2 - 1. Forward transforms are unscaled, inverse
// transforms are scaled by 1/N, so an inverse after a forward returns the
// input.
//
// A wrapper owns its plans and scratch; it is used by one thread at a time.
// Transforms allocate nothing. The complex transforms may run in place.
#pragma once

#include "frontend/linalg/ComplexVector.h"
#include "frontend/linalg/Vector.h"

// Return code of FFTWrapper_init when KISS FFT cannot make a plan (an odd
// real size).
constexpr int FFT_RET_PLAN_FAILED = -99;

struct FFTWrapper;

// Plans a real FFT of rfftsize points and a complex FFT of cfftsize points;
// a size of 0 or below leaves that kind out. Returns 0 and stores the wrapper
// in *out, RET_NO_MEMORY (-95), or FFT_RET_PLAN_FAILED (-99); nothing stays
// allocated on failure.
int FFTWrapper_init(int rfftsize, int cfftsize, FFTWrapper** out);
void FFTWrapper_free(FFTWrapper* this1);

int FFTWrapper_rfftSize(const FFTWrapper* this1);
int FFTWrapper_cfftSize(const FFTWrapper* this1);

// fx = packed spectrum of x; x->size == rfftsize, fx->size == rfftsize / 2.
void FFTWrapper_rfft(FFTWrapper* this1, const Vector* x, ComplexVector* fx);
// x = inverse of the packed spectrum fx, scaled by 1/rfftsize.
void FFTWrapper_rifft(FFTWrapper* this1, const ComplexVector* fx, Vector* x);
// fx = unscaled forward transform of x; both of cfftsize elements.
void FFTWrapper_cfft(FFTWrapper* this1, const ComplexVector* x, ComplexVector* fx);
// x = inverse transform of fx, scaled by 1/cfftsize.
void FFTWrapper_cifft(FFTWrapper* this1, const ComplexVector* fx, ComplexVector* x);

// v[k] = sqrt((1 - cos(2 pi k / n)) / 2) for k < n = v->size (periodic).
void Window_sqrtHann(Vector* v);

// The inverse real transform in steps, so that its work can be spread over
// several calls: the steps 0 ... FFTWrapper_rifftSteps - 1, in order, with
// the same fx and x, give what FFTWrapper_rifft gives, to the bit. The
// wrapper keeps the state between the steps: no other transform of the same
// wrapper may run in between. One step (the whole transform) for sizes that
// run on KISS FFT.
int FFTWrapper_rifftSteps(const FFTWrapper* this1);
void FFTWrapper_rifftStep(FFTWrapper* this1, const ComplexVector* fx, Vector* x, int step);

// The forward real transform in steps, the twin of the above: the steps
// 0 ... FFTWrapper_rfftSteps - 1, in order, with the same x and fx, give
// what FFTWrapper_rfft gives, to the bit. Step 0 is the only one that reads
// x (it may change after it) and the last the only one that writes fx. The
// same rule of no other transform of the wrapper in between; one step for
// sizes that run on KISS FFT.
int FFTWrapper_rfftSteps(const FFTWrapper* this1);
void FFTWrapper_rfftStep(FFTWrapper* this1, const Vector* x, ComplexVector* fx, int step);

// The power-of-two real transforms behind FFTWrapper_rfft and _rifft, for
// tests and benchmarks that run a given instruction set: the same plan and
// arithmetic, compiled for the baseline (SSE2 on x86-64) and for AVX2.
enum FFTWrapperKernels : int {
  FFT_KERNELS_PORTABLE = 0,
  FFT_KERNELS_AVX2 = 1,
};
// The kernels FFTWrapper_init picks on this processor.
FFTWrapperKernels FFTWrapper_bestKernels();
// True when the wrapper runs its own transform for real size n.
bool FFTWrapper_ownRealTransform(int n);
// As FFTWrapper_rfft and _rifft with the given kernels (AVX2 only where the
// processor has it); only for wrappers whose real size has the own transform.
void FFTWrapper_rfftWith(FFTWrapper* this1, FFTWrapperKernels kernels, const Vector* x,
                         ComplexVector* fx);
void FFTWrapper_rifftWith(FFTWrapper* this1, FFTWrapperKernels kernels, const ComplexVector* fx,
                          Vector* x);
// As FFTWrapper_rfftStep with the given kernels (the same condition).
void FFTWrapper_rfftStepWith(FFTWrapper* this1, FFTWrapperKernels kernels, const Vector* x,
                             ComplexVector* fx, int step);

// Complex transforms of cfftsize points of kFFTLanes sequences at once, in
// place on split arrays: re[t * kFFTLanes + l] and im[t * kFFTLanes + l] hold
// element t of sequence l. Each lane gets, to the bit, what FFTWrapper_cfft
// gives (forward) or what FFTWrapper_cifft gives before its scaling by
// 1/cfftsize (inverse, non-zero `inverse`): the caller scales. The powers
// of two run vectorised across the lanes with the given kernels (AVX2 only
// where the processor has it), with the arithmetic of the packaged KISS
// FFT's butterflies; other sizes run KISS FFT lane by lane. Allocates
// nothing.
constexpr int kFFTLanes = 8;
void FFTWrapper_cfftLanes(FFTWrapper* this1, FFTWrapperKernels kernels, float* re, float* im,
                          int inverse);
