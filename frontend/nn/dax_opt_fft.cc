// Fixed-size real FFTs: the forward transforms of 1024 and 2048 points run
// on the front end's FFT wrapper (its own vectorised power-of-two transform,
// whose packing is this one's), the others over KISS FFT's real transform,
// repacked and scaled.
#include "frontend/nn/dax_opt_fft.h"

#include <kissfft/kiss_fftr.h>

#include <new>

#include "frontend/linalg/fft_wrapper.h"
#include "frontend/linalg/linalg_assert.h"

// The wrapper fields are either filled in together or left null, and a non-null wrapper is what
// sends the forward transform that way. The KISS configurations and bins exist in both cases,
// because the inverse uses them for each size.
struct DaxOpt_RealFft {
  int n;
  kiss_fftr_cfg forward;
  kiss_fftr_cfg inverse;
  kiss_fft_cpx* bins;   // n / 2 + 1
  FFTWrapper* wrapper;  // the forward transform where the wrapper has its own
  Vector* wrapper_in;   // views on the caller's buffers
  ComplexVector* wrapper_out;
};

// Every pointer starts out null, so DaxOpt_RealFftFree can take the plan at whichever step an
// allocation fails.
DaxOpt_RealFft* DaxOpt_RealFftCreate(int n) {
  if (n != 512 && n != 640 && n != 1024 && n != 1920 && n != 2048) return nullptr;
  DaxOpt_RealFft* plan =
      new (std::nothrow) DaxOpt_RealFft{n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  if (plan == nullptr) return nullptr;
  // The complex view has n / 2 elements because the n packed floats are read as pairs: the first
  // pair holds X[0] and X[N/2], not one complex bin.
  if (FFTWrapper_ownRealTransform(n) &&
      (FFTWrapper_init(n, 0, &plan->wrapper) != 0 || Vector_init(n, 1, &plan->wrapper_in) != 0 ||
       ComplexVector_init(n / 2, 1, &plan->wrapper_out) != 0)) {
    DaxOpt_RealFftFree(plan);
    return nullptr;
  }
  // The second argument selects the direction, 0 forward and 1 inverse. With null memory arguments
  // KISS FFT allocates the configuration itself, which is why kiss_fftr_free releases it.
  plan->forward = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  plan->inverse = kiss_fftr_alloc(n, 1, nullptr, nullptr);
  plan->bins = new (std::nothrow) kiss_fft_cpx[n / 2 + 1];
  if (plan->forward == nullptr || plan->inverse == nullptr || plan->bins == nullptr) {
    DaxOpt_RealFftFree(plan);
    return nullptr;
  }
  return plan;
}

// Takes null and half-built plans alike; the two views are tested first because either may never
// have been created.
void DaxOpt_RealFftFree(DaxOpt_RealFft* plan) {
  if (plan == nullptr) return;
  FFTWrapper_free(plan->wrapper);
  if (plan->wrapper_in != nullptr) Vector_free(plan->wrapper_in);
  if (plan->wrapper_out != nullptr) ComplexVector_free(plan->wrapper_out);
  kiss_fftr_free(plan->forward);
  kiss_fftr_free(plan->inverse);
  delete[] plan->bins;
  delete plan;
}

int DaxOpt_RealFftSize(const DaxOpt_RealFft* plan) { return plan != nullptr ? plan->n : 0; }

void DaxOpt_RealFftForward(DaxOpt_RealFft* plan, const float* in, float* out) {
  LINALG_ASSERT(plan != nullptr && in != nullptr && out != nullptr);
  if (plan->wrapper != nullptr) {
    // The wrapper reads the input before it writes the output: in place works.
    Vector_setData(plan->wrapper_in, const_cast<float*>(in));
    ComplexVector_setData(plan->wrapper_out, reinterpret_cast<ComplexFloat*>(out));
    FFTWrapper_rfft(plan->wrapper, plan->wrapper_in, plan->wrapper_out);
    return;
  }
  const int half = plan->n / 2;
  // The result goes to bins first because n / 2 + 1 complex values do not fit in n floats. It also
  // means the input has been read in full before out is written, so both may be one buffer.
  kiss_fftr(plan->forward, in, plan->bins);
  out[0] = plan->bins[0].r;
  // Real input leaves bins 0 and N/2 without an imaginary part, so two floats hold both: for n =
  // 640, out[1] is the real part of bin 320.
  out[1] = plan->bins[half].r;
  for (int k = 1; k < half; ++k) {
    out[2 * k] = plan->bins[k].r;
    out[2 * k + 1] = plan->bins[k].i;
  }
}

void DaxOpt_RealFftInverse(DaxOpt_RealFft* plan, const float* in, float* out) {
  LINALG_ASSERT(plan != nullptr && in != nullptr && out != nullptr);
  const int half = plan->n / 2;
  // KISS FFT's inverse is unscaled, so a round trip would multiply by n; the factor is applied
  // while unpacking, 0.0015625 for n = 640.
  const float scale = 1.0f / static_cast<float>(plan->n);
  plan->bins[0].r = in[0] * scale;
  plan->bins[0].i = 0.0f;
  plan->bins[half].r = in[1] * scale;
  plan->bins[half].i = 0.0f;
  for (int k = 1; k < half; ++k) {
    plan->bins[k].r = in[2 * k] * scale;
    plan->bins[k].i = in[2 * k + 1] * scale;
  }
  kiss_fftri(plan->inverse, plan->bins, out);
}

namespace {

// The transform length comes from the plan, so a plan of another size would run over buffers meant
// for n floats; the assertion stops that first.
void Forward(int n, DaxOpt_RealFft* plan, const float* in, float* out) {
  LINALG_ASSERT(plan != nullptr && plan->n == n);
  DaxOpt_RealFftForward(plan, in, out);
}

void Inverse(int n, DaxOpt_RealFft* plan, const float* in, float* out) {
  LINALG_ASSERT(plan != nullptr && plan->n == n);
  DaxOpt_RealFftInverse(plan, in, out);
}

}  // namespace

void DaxOpt_RFFT512_f32(DaxOpt_RealFft* plan, const float* in, float* out) {
  Forward(512, plan, in, out);
}
void DaxOpt_RFFT640_f32(DaxOpt_RealFft* plan, const float* in, float* out) {
  Forward(640, plan, in, out);
}
void DaxOpt_RIFFT640_f32(DaxOpt_RealFft* plan, const float* in, float* out) {
  Inverse(640, plan, in, out);
}
void DaxOpt_RFFT1024_f32(DaxOpt_RealFft* plan, const float* in, float* out) {
  Forward(1024, plan, in, out);
}
void DaxOpt_RFFT1920_f32(DaxOpt_RealFft* plan, const float* in, float* out) {
  Forward(1920, plan, in, out);
}
void DaxOpt_RIFFT1920_f32(DaxOpt_RealFft* plan, const float* in, float* out) {
  Inverse(1920, plan, in, out);
}
void DaxOpt_RFFT2048_f32(DaxOpt_RealFft* plan, const float* in, float* out) {
  Forward(2048, plan, in, out);
}
