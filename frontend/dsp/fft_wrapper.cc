/*
 * Wraps KISS FFT plans for one real and one complex transform size behind the linalg vectors. Real
 * transforms go through an unpacked scratch spectrum and convert to or from a packed form of
 * rfftsize / 2 bins. Forward transforms are unscaled and the inverses divide by the size, so a
 * round trip returns the input up to rounding. The scratch buffers belong to the wrapper, so two
 * threads must not run transforms on the same one at once.
 */
#include "frontend/dsp/fft_wrapper.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <cmath>
#include <cstdlib>
#include <type_traits>

#include "frontend/linalg/linalg_assert.h"
#include "frontend/linalg/linalg_types.h"

// ComplexFloat and kiss_fft_cpx are both two floats, real part first, so
// container storage is handed to KISS FFT directly.
static_assert(std::is_same<kiss_fft_scalar, float>::value, "single-precision KISS FFT expected");
static_assert(sizeof(kiss_fft_cpx) == sizeof(ComplexFloat), "complex layouts differ");

// Owns its plans and buffers. A size of 0 means that kind of transform was not requested; its
// pointers stay null and its transforms must not be called.
struct FFTWrapper {
  int rfftsize;
  int cfftsize;
  kiss_fftr_cfg rfwd;     // real forward plan (rfftsize > 0)
  kiss_fftr_cfg rinv;     // real inverse plan
  kiss_fft_cfg cfwd;      // complex forward plan (cfftsize > 0)
  kiss_fft_cfg cinv;      // complex inverse plan
  kiss_fft_cpx* rspec;    // rfftsize / 2 + 1 bins of the unpacked real spectrum
  kiss_fft_cpx* cbuffer;  // cfftsize elements: input copy for in-place complex transforms
};

namespace {

kiss_fft_cpx* AsKiss(ComplexFloat* p) { return reinterpret_cast<kiss_fft_cpx*>(p); }
const kiss_fft_cpx* AsKiss(const ComplexFloat* p) {
  return reinterpret_cast<const kiss_fft_cpx*>(p);
}

// Runs a complex plan; KISS FFT would allocate a temporary buffer for an
// in-place call, so the input goes through the wrapper's own copy instead.
void RunComplex(kiss_fft_cfg plan, kiss_fft_cpx* copy, int n, const ComplexFloat* in,
                ComplexFloat* out) {
  const kiss_fft_cpx* src = AsKiss(in);
  // Only identical pointers are caught here, so the two arrays must be either the same or fully
  // separate.
  if (in == out) {
    for (int i = 0; i < n; ++i) copy[i] = src[i];
    src = copy;
  }
  kiss_fft(plan, src, AsKiss(out));
}

}  // namespace

int FFTWrapper_init(int rfftsize, int cfftsize, FFTWrapper** out) {
  // The real KISS FFT transform handles even lengths only, so an odd size is refused before
  // anything is allocated.
  if (rfftsize > 0 && rfftsize % 2 != 0) return FFT_RET_PLAN_FAILED;
  // Zeroed memory keeps every pointer null until it is filled, which lets FFTWrapper_free clean up
  // after a failure at any step.
  FFTWrapper* w = static_cast<FFTWrapper*>(std::calloc(1, sizeof(FFTWrapper)));
  if (w == nullptr) return RET_NO_MEMORY;
  w->rfftsize = rfftsize > 0 ? rfftsize : 0;
  w->cfftsize = cfftsize > 0 ? cfftsize : 0;
  int code = RET_OK;
  if (w->rfftsize > 0) {
    w->rfwd = kiss_fftr_alloc(w->rfftsize, 0, nullptr, nullptr);
    w->rinv = kiss_fftr_alloc(w->rfftsize, 1, nullptr, nullptr);
    w->rspec = static_cast<kiss_fft_cpx*>(
        std::calloc(static_cast<size_t>(w->rfftsize / 2 + 1), sizeof(kiss_fft_cpx)));
    if (w->rfwd == nullptr || w->rinv == nullptr || w->rspec == nullptr) code = RET_NO_MEMORY;
  }
  if (code == RET_OK && w->cfftsize > 0) {
    w->cfwd = kiss_fft_alloc(w->cfftsize, 0, nullptr, nullptr);
    w->cinv = kiss_fft_alloc(w->cfftsize, 1, nullptr, nullptr);
    w->cbuffer = static_cast<kiss_fft_cpx*>(
        std::calloc(static_cast<size_t>(w->cfftsize), sizeof(kiss_fft_cpx)));
    if (w->cfwd == nullptr || w->cinv == nullptr || w->cbuffer == nullptr) code = RET_NO_MEMORY;
  }
  // On failure the caller's pointer is left unwritten.
  if (code != RET_OK) {
    FFTWrapper_free(w);
    return code;
  }
  *out = w;
  return RET_OK;
}

void FFTWrapper_free(FFTWrapper* this1) {
  if (this1 == nullptr) return;
  kiss_fftr_free(this1->rfwd);
  kiss_fftr_free(this1->rinv);
  kiss_fft_free(this1->cfwd);
  kiss_fft_free(this1->cinv);
  std::free(this1->rspec);
  std::free(this1->cbuffer);
  std::free(this1);
}

int FFTWrapper_rfftSize(const FFTWrapper* this1) { return this1->rfftsize; }

int FFTWrapper_cfftSize(const FFTWrapper* this1) { return this1->cfftsize; }

// Packs the spectrum as DC, bins 1 to half - 1, and Nyquist stored beside DC. For rfftsize 8, KISS
// FFT gives bins 0 to 4; bins 0 to 3 are copied and the real part of bin 4 goes into dst[0].imag.
void FFTWrapper_rfft(FFTWrapper* this1, const Vector* x, ComplexVector* fx) {
  LINALG_ASSERT(x->size == this1->rfftsize);
  LINALG_ASSERT(fx->size == this1->rfftsize / 2);
  const int half = this1->rfftsize / 2;
  kiss_fftr(this1->rfwd, x->data, this1->rspec);
  ComplexFloat* dst = fx->data;
  for (int k = 0; k < half; ++k) dst[k] = ComplexFloat{this1->rspec[k].r, this1->rspec[k].i};
  // The DC and Nyquist bins of a real signal have no imaginary part, so this slot is free and
  // nothing is lost.
  dst[0].imag = this1->rspec[half].r;
}

// Undoes the packing of FFTWrapper_rfft in the scratch spectrum, leaving fx untouched, and then
// transforms back.
void FFTWrapper_rifft(FFTWrapper* this1, const ComplexVector* fx, Vector* x) {
  LINALG_ASSERT(fx->size == this1->rfftsize / 2);
  LINALG_ASSERT(x->size == this1->rfftsize);
  const int n = this1->rfftsize;
  const int half = n / 2;
  const ComplexFloat* src = fx->data;
  kiss_fft_cpx* half_spectrum = this1->rspec;
  for (int k = 0; k < half; ++k) half_spectrum[k] = kiss_fft_cpx{src[k].real, src[k].imag};
  // The loop has copied the Nyquist value into this imaginary part; it must be cleared because DC
  // is purely real.
  half_spectrum[0].i = 0.0f;
  half_spectrum[half] = kiss_fft_cpx{src[0].imag, 0.0f};
  kiss_fftri(this1->rinv, half_spectrum, x->data);
  // KISS FFT's inverse is unnormalised: for n = 4, the input 1, 0, 0, 0 comes back as 4, 0, 0, 0
  // before this factor of 0.25.
  const float scale = 1.0f / static_cast<float>(n);
  for (int i = 0; i < n; ++i) x->data[i] *= scale;
}

void FFTWrapper_cfft(FFTWrapper* this1, const ComplexVector* x, ComplexVector* fx) {
  LINALG_ASSERT(x->size == this1->cfftsize);
  LINALG_ASSERT(fx->size == this1->cfftsize);
  RunComplex(this1->cfwd, this1->cbuffer, this1->cfftsize, x->data, fx->data);
}

void FFTWrapper_cifft(FFTWrapper* this1, const ComplexVector* fx, ComplexVector* x) {
  LINALG_ASSERT(fx->size == this1->cfftsize);
  LINALG_ASSERT(x->size == this1->cfftsize);
  RunComplex(this1->cinv, this1->cbuffer, this1->cfftsize, fx->data, x->data);
  const float scale = 1.0f / static_cast<float>(this1->cfftsize);
  for (int i = 0; i < this1->cfftsize; ++i) {
    x->data[i].real *= scale;
    x->data[i].imag *= scale;
  }
}

// Fills v with the square root of a periodic Hann window: the divisor is n, not n - 1. For n = 4
// this gives 0, 0.707, 1, 0.707. With even n, the squares of samples n / 2 apart add up to 1 (0 +
// 1, 0.5 + 0.5), so applying the window before and after a transform at half overlap keeps the
// signal level.
void Window_sqrtHann(Vector* v) {
  if (v == nullptr) return;
  const int n = v->size;
  for (int k = 0; k < n; ++k) {
    const double c = std::cos(2.0 * M_PI * static_cast<double>(k) / static_cast<double>(n));
    v->data[k] = static_cast<float>(std::sqrt((1.0 - c) / 2.0));
  }
}
