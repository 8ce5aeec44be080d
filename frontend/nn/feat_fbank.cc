/*
 * Turns complex spectra into mel band features and spreads band gains back over the bins.
 * FeatFBank_init places featsize + 2 bin edges evenly on the mel scale, and band_energy and
 * for_each_bin both work from them. FeatFBank_process and FeatFBank_computeSpectrum overwrite the
 * shared power buffer, so one object can't serve two such calls at once. In modes 1 and 2,
 * FeatFBank_process also carries running state per channel and band, so frames must arrive in time
 * order.
 */
#include "frontend/nn/feat_fbank.h"

#include <cmath>
#include <cstdlib>

#include "frontend/linalg/BLAS.h"
#include "frontend/linalg/linalg_assert.h"

namespace {

constexpr float kFloorDb = -75.0f;

// Bins are f / (2 * numbins) apart and the result is rounded to the nearest: 1000 Hz with 256 bins
// at 16000 Hz gives 32. Half the sample rate gives numbins, one past the last bin, which is fine
// as an exclusive end.
int band_edge(float mel, int numbins, float f) {
  return static_cast<int>(
      std::floor(FeatFBank_mel2f(mel) * 2.0f * static_cast<float>(numbins) / f + 0.5f));
}

// Energy of band b (1 ... featsize) of the power spectrum p.
float band_energy(const int* edges, int b, const float* p) {
  const int l = edges[b - 1];
  const int q = edges[b];
  const int h = edges[b + 1];
  float e = 0.0f;
  // The weight rises from 0 at l and falls from 1 at q. Edges 10, 14, 16 give 0, 0.25, 0.5, 0.75,
  // 1, 0.5. When two edges coincide the loop for that side does not run, so there is no division
  // by zero.
  for (int k = 0; k < q - l; ++k) {
    e += (p[l + k] * static_cast<float>(k)) / static_cast<float>(q - l);
  }
  for (int m = q; m < h; ++m) {
    e += (p[m] * static_cast<float>(h - m)) / static_cast<float>(h - q);
  }
  return e;
}

float log_db(float p) {
  const float v = 10.0f * std::log10(p);
  // A power of 0 has a logarithm of minus infinity and ends at the floor; so does NaN, as its
  // comparison is false.
  return v > kFloorDb ? v : kFloorDb;
}

// Calls put(bin, gain) for every bin the bands cover, with the band gains
// g interpolated linearly between the edges of the inner bands.
template <typename Put>
void for_each_bin(const FeatFBank* fb, const float* g, Put put) {
  // Gain g[i - 1] belongs to the band peaking at e[i]. Bins outside e[0] to e[n + 1] - 1 are not
  // visited, so callers' outputs keep their old contents there.
  const int* e = fb->edges;
  const int n = fb->featsize;
  for (int k = e[0]; k < e[1]; ++k) put(k, g[0]);
  for (int i = 1; i < n; ++i) {
    const int width = e[i + 1] - e[i];
    for (int j = 0; e[i] + j < e[i + 1]; ++j) {
      const float x = static_cast<float>(j) / static_cast<float>(width);
      put(e[i] + j, (1.0f - x) * g[i - 1] + x * g[i]);
    }
  }
  for (int k = e[n]; k < e[n + 1]; ++k) put(k, g[n - 1]);
}

}  // namespace

// Maps 0 Hz to 0 and 700 Hz to 2595 * log10(2), about 781; FeatFBank_mel2f is the inverse.
float FeatFBank_f2mel(float x) { return 2595.0f * std::log10(x / 700.0f + 1.0f); }

float FeatFBank_mel2f(float x) { return (std::pow(10.0f, x / 2595.0f) - 1.0f) * 700.0f; }

// On success the caller owns *out and releases it with FeatFBank_free. On failure *out is not
// written.
int FeatFBank_init(int fs, float frlower, float frupper, int numchs, int numbins, int featsize,
                   int mode, FeatFBank** out) {
  LINALG_ASSERT(fs >= 0);
  LINALG_ASSERT(frlower >= 0.0f && frlower <= 1.0f);
  LINALG_ASSERT(frupper >= 0.0f && frupper <= 1.0f);
  LINALG_ASSERT(frlower <= frupper);
  LINALG_ASSERT(numchs > 0);
  LINALG_ASSERT(numbins > 0);
  LINALG_ASSERT(featsize > 0);
  // Zeroed memory means that members not yet created are null when a failure below calls
  // FeatFBank_free.
  FeatFBank* this1 = static_cast<FeatFBank*>(std::calloc(1, sizeof(FeatFBank)));
  if (this1 == nullptr) return RET_NO_MEMORY;
  this1->numchs = numchs;
  this1->numbins = numbins;
  this1->featsize = featsize;
  this1->mode = mode;
  int ret = Vector_init(numbins, 0, &this1->power);
  if (ret == RET_OK) {
    this1->edges = static_cast<int*>(std::calloc(static_cast<size_t>(featsize) + 2, sizeof(int)));
    if (this1->edges == nullptr) ret = RET_NO_MEMORY;
  }
  if (ret == RET_OK) ret = Matrix_init(numchs, featsize, 0, &this1->S1);
  if (ret == RET_OK) ret = Matrix_init(numchs, featsize, 0, &this1->S2);
  if (ret != RET_OK) {
    FeatFBank_free(this1);
    return ret;
  }
  const float f = fs == 0 ? 16000.0f : static_cast<float>(fs);
  // Limits are fractions of half the sample rate, and 0 selects a default. At 16000 Hz the
  // defaults are 100 Hz and 7800 Hz, which with 256 bins are edges 3 and 250.
  const float lo = (frlower > 0.0f ? frlower : 0.0125f) * f * 0.5f;
  const float hi = (frupper > 0.0f ? frupper : 0.975f) * f * 0.5f;
  const float mlo = lo > 0.0f ? FeatFBank_f2mel(lo) : 0.0f;
  const float mhi = hi > 0.0f ? FeatFBank_f2mel(hi) : FeatFBank_f2mel(f / 2.0f);
  const float step = (mhi - mlo) / static_cast<float>(featsize + 1);
  for (int i = 0; i <= featsize; ++i) {
    this1->edges[i] = band_edge(mlo + static_cast<float>(i) * step, numbins, f);
  }
  // Taken from mhi directly, so rounding in step can't move the top edge.
  this1->edges[featsize + 1] = band_edge(mhi, numbins, f);
  *out = this1;
  return RET_OK;
}

void FeatFBank_free(FeatFBank* fb) {
  if (fb == nullptr) return;
  Vector_free(fb->power);
  std::free(fb->edges);
  Matrix_free(fb->S1);
  Matrix_free(fb->S2);
  std::free(fb);
}

int FeatFBank_numChannels(const FeatFBank* fb) { return fb->numchs; }
int FeatFBank_numBins(const FeatFBank* fb) { return fb->numbins; }
int FeatFBank_featSize(const FeatFBank* fb) { return fb->featsize; }

void FeatFBank_process(FeatFBank* this1, const ComplexMatrix* fx, Matrix* feat) {
  LINALG_ASSERT(fx->numrows == this1->numchs && fx->numcols == this1->numbins);
  LINALG_ASSERT(feat->numrows == this1->numchs && feat->numcols == this1->featsize);
  for (int i = 0; i < this1->numchs; ++i) {
    BLAS_absSquareRow_cm(fx, i, this1->power);
    float* out = feat->data[i];
    float* s1 = this1->S1->data[i];
    float* s2 = this1->S2->data[i];
    for (int b = 1; b <= this1->featsize; ++b) {
      float p = band_energy(this1->edges, b, this1->power->data);
      // The running state of band b sits in column b - 1.
      float& m = s1[b - 1];
      float& dev = s2[b - 1];
      if (this1->mode == 1) {
        const float v = log_db(p);
        // Uses the mean from before this frame. From zero state, v = -75 gives p = -75, then m =
        // -0.75 and dev = 0.75; dividing by at least 1 keeps a small deviation from blowing p up.
        const float d = v - m;
        p = d / (dev > 1.0f ? dev : 1.0f);
        m = 0.99f * m + (1.0f - 0.99f) * v;
        dev = static_cast<float>(0.99 * static_cast<double>(dev) +
                                 (1.0 - 0.99) * std::fabs(static_cast<double>(d)));
      } else if (this1->mode == 2) {
        // Here the average is updated first, so the current energy is part of its own normaliser.
        // The 1e-6 avoids dividing by zero in silence, and subtracting the root of 2 maps zero
        // energy to about 0.
        m = 0.975f * m + (1.0f - 0.975f) * p;
        p = std::sqrt(p / std::pow(m + 1e-6f, 0.98f) + 2.0f) - 1.4142135f;
      } else {
        p = log_db(p);
      }
      out[b - 1] = p;
    }
  }
}

// Gives linear band energies, without logarithm or normalisation, and leaves the running state
// alone.
void FeatFBank_computeSpectrum(FeatFBank* this1, const ComplexVector* fx, Vector* spectrum) {
  LINALG_ASSERT(fx->size == this1->numbins);
  LINALG_ASSERT(spectrum->size == this1->featsize);
  BLAS_absSquare_cv(fx, this1->power);
  for (int b = 1; b <= this1->featsize; ++b) {
    spectrum->data[b - 1] = band_energy(this1->edges, b, this1->power->data);
  }
}

void FeatFBank_interpGain(const FeatFBank* this1, const Vector* fbg, Vector* interpg) {
  LINALG_ASSERT(fbg->size == this1->featsize);
  LINALG_ASSERT(interpg->size == this1->numbins);
  float* y = interpg->data;
  for_each_bin(this1, fbg->data, [y](int k, float v) { y[k] = v; });
}

// Each bin depends only on itself, so fx and fy may be the same vector.
void FeatFBank_applyGain(const FeatFBank* this1, const Vector* gain, const ComplexVector* fx,
                         ComplexVector* fy) {
  LINALG_ASSERT(gain->size == this1->featsize);
  LINALG_ASSERT(fx->size == this1->numbins);
  LINALG_ASSERT(fy->size == this1->numbins);
  for_each_bin(this1, gain->data, [fx, fy](int k, float v) {
    fy->data[k].real = fx->data[k].real * v;
    fy->data[k].imag = fx->data[k].imag * v;
  });
}
