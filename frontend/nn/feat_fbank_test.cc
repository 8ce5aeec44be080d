/*
 * Checks the filter bank against expectations worked out in the tests themselves. Flat spectra
 * make band energies computable by hand: Make builds the bank, Flat the input, and FlatEnergy
 * turns the bank's own edges into the energy to expect. Those edges are pinned separately against
 * kDetectorEdges, which the gain test also uses as its reference. Objects returned by the helpers
 * belong to the calling test, which frees them.
 */
#include "frontend/nn/feat_fbank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// The detector's bands: 16 kHz, 320 bins of 25 Hz, 40 bands, 100 Hz to
// 7800 Hz.
const std::vector<int> kDetectorEdges = {4,   6,   8,   10,  12,  15,  17,  20,  23,  26,  29,
                                         32,  36,  40,  44,  48,  52,  57,  62,  68,  73,  79,
                                         86,  92,  100, 107, 115, 124, 133, 142, 152, 163, 174,
                                         186, 199, 213, 227, 242, 258, 275, 293, 312};

// The two zero limits select the defaults, 0.0125 and 0.975 of 8000 Hz, which give the 100 Hz and
// 7800 Hz behind kDetectorEdges. EXPECT is used because ASSERT cannot return from a function with
// a result, so a failed init yields null.
FeatFBank* Make(int numchs, int numbins, int featsize, int mode) {
  FeatFBank* fb = nullptr;
  EXPECT_EQ(0, FeatFBank_init(16000, 0.0f, 0.0f, numchs, numbins, featsize, mode, &fb));
  return fb;
}

// Spectra whose bins all have power level[row] (real part only).
ComplexMatrix* Flat(const std::vector<float>& level, int numbins) {
  ComplexMatrix* m = nullptr;
  EXPECT_EQ(0, ComplexMatrix_init(static_cast<int>(level.size()), numbins, 0, &m));
  for (int i = 0; i < m->numrows; ++i)
    for (int k = 0; k < numbins; ++k) m->data[i][k] = {std::sqrt(level[i]), 0.0f};
  return m;
}

// Band energy of a flat spectrum of power 1: a rising side of w bins sums
// (w - 1) / 2, a falling side of w bins (w + 1) / 2, an empty side 0.
float FlatEnergy(const FeatFBank* fb, int b) {
  // Bands count from 1, so edges[b] is the centre of band b. Band 5 of the detector has edges 12,
  // 15, 17: the rise of 3 gives 1 and the fall of 2 gives 1.5, together 2.5.
  const int rise = fb->edges[b] - fb->edges[b - 1];
  const int fall = fb->edges[b + 1] - fb->edges[b];
  return (rise > 0 ? 0.5f * (rise - 1) : 0.0f) + (fall > 0 ? 0.5f * (fall + 1) : 0.0f);
}

TEST(FeatFBank, BandEdgesAndMelScale) {
  FeatFBank* fb = Make(1, 320, 40, 0);
  // 40 bands need 42 edges, because neighbours share them and one more is needed at either end.
  EXPECT_EQ(std::vector<int>(fb->edges, fb->edges + 42), kDetectorEdges);
  EXPECT_EQ(FeatFBank_numChannels(fb), 1);
  EXPECT_EQ(FeatFBank_numBins(fb), 320);
  EXPECT_EQ(FeatFBank_featSize(fb), 40);
  FeatFBank_free(fb);
  // 781.17 is 1127 ln 2, the common mel formula 1127 ln(1 + x / 700) at x = 700.
  EXPECT_NEAR(FeatFBank_f2mel(700.0f), 781.17f, 0.01f);
  EXPECT_NEAR(FeatFBank_mel2f(FeatFBank_f2mel(1234.0f)), 1234.0f, 0.01f);
}

TEST(FeatFBank, TriangularBandEnergies) {
  FeatFBank* fb = Make(1, 320, 40, 0);
  ComplexVector* fx = nullptr;
  Vector* spectrum = nullptr;
  ASSERT_EQ(0, ComplexVector_init(320, 0, &fx));
  ASSERT_EQ(0, Vector_init(40, 0, &spectrum));
  for (int k = 0; k < 320; ++k) fx->data[k] = {1.0f, 0.0f};
  FeatFBank_computeSpectrum(fb, fx, spectrum);
  for (int b = 1; b <= 40; ++b) EXPECT_NEAR(spectrum->data[b - 1], FlatEnergy(fb, b), 1e-4f) << b;
  // A single bin at a band's centre edge belongs to that band alone.
  ComplexVector_fill(fx, 0.0f, 0.0f);
  // The power sits in the imaginary part, so 2 squared gives 4 only if that part is counted. Bin
  // 29 has weight 1 in band 10 and 0 in its neighbours, hence the exact comparison.
  fx->data[kDetectorEdges[10]] = {0.0f, 2.0f};
  FeatFBank_computeSpectrum(fb, fx, spectrum);
  for (int b = 1; b <= 40; ++b) EXPECT_EQ(spectrum->data[b - 1], b == 10 ? 4.0f : 0.0f) << b;
  ComplexVector_free(fx);
  Vector_free(spectrum);
  FeatFBank_free(fb);
}

TEST(FeatFBank, LogModeFloorsEmptyBands) {
  // 16 bins cannot hold 40 distinct bands: bands with coinciding edges are
  // empty and sit at the floor.
  FeatFBank* fb = Make(1, 16, 40, 0);
  ComplexMatrix* fx = Flat({0.5f}, 16);
  Matrix* feat = nullptr;
  ASSERT_EQ(0, Matrix_init(1, 40, 0, &feat));
  FeatFBank_process(fb, fx, feat);
  int empty = 0;
  for (int b = 1; b <= 40; ++b) {
    // Energy is linear in power, so level 0.5 halves the unit result. A band with a rise of 1 and
    // no fall also counts as empty, since its single bin has weight 0.
    const float e = 0.5f * FlatEnergy(fb, b);
    if (e == 0.0f) ++empty;
    EXPECT_FLOAT_EQ(feat->data[0][b - 1], e == 0.0f ? -75.0f : 10.0f * std::log10(e)) << b;
  }
  // Guards the test itself: without an empty band the floor would never have been exercised.
  EXPECT_GT(empty, 0);
  Matrix_free(feat);
  ComplexMatrix_free(fx);
  FeatFBank_free(fb);
}

TEST(FeatFBank, RunningModesKeepOneStatePerBand) {
  // Two channels of different flat levels; every band has its own energy,
  // so a band reading a neighbour's state shows up against the recurrence.
  const std::vector<float> level = {0.01f, 3.0f};
  // Each mode gets a fresh bank, because the running state lives in the instance and builds up
  // over frames.
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    FeatFBank* fb = Make(2, 320, 40, mode);
    ComplexMatrix* fx = Flat(level, 320);
    Matrix* feat = nullptr;
    ASSERT_EQ(0, Matrix_init(2, 40, 0, &feat));
    // Reference state for 2 channels of 40 bands, indexed i * 40 + b - 1, starting from zero like
    // a new bank.
    std::vector<float> s1(80, 0.0f), s2(80, 0.0f);
    for (int frame = 0; frame < 1500; ++frame) {
      FeatFBank_process(fb, fx, feat);
      for (int i = 0; i < 2; ++i) {
        for (int b = 1; b <= 40; ++b) {
          const float p = level[i] * FlatEnergy(fb, b);
          float& m = s1[i * 40 + b - 1];
          float& dev = s2[i * 40 + b - 1];
          float want;
          if (mode == 1) {
            const float v = std::max(10.0f * std::log10(p), -75.0f);
            const float d = v - m;
            // Mode 1 normalises with the state from before this frame and updates afterwards. On
            // frame 0 the mean is 0 and the deviation is raised to 1, so the result is the dB
            // value itself.
            want = d / std::max(dev, 1.0f);
            m = 0.99f * m + (1.0f - 0.99f) * v;
            dev = static_cast<float>(0.99 * dev + (1.0 - 0.99) * std::fabs(d));
            if (frame == 0) {
              ASSERT_FLOAT_EQ(want, v);
            }
          } else {
            // Mode 2 updates the mean first, so the current energy is already in the divisor. With
            // p = 1 on the first frame m is 0.025 and the result is about 4.84.
            m = 0.975f * m + (1.0f - 0.975f) * p;
            want = std::sqrt(p / std::pow(m + 1e-6f, 0.98f) + 2.0f) - 1.4142135f;
          }
          ASSERT_NEAR(feat->data[i][b - 1], want, 1e-4f) << "frame " << frame << " band " << b;
        }
      }
    }
    // A constant input settles: mode 1 towards 0.
    if (mode == 1) {
      // After 1500 frames the initial error of the mean has shrunk by 0.99^1500, about 3e-7, so
      // the tolerance mainly has to cover float rounding.
      for (int b = 0; b < 40; ++b) EXPECT_LT(std::fabs(feat->data[1][b]), 1e-3f) << b;
    }
    Matrix_free(feat);
    ComplexMatrix_free(fx);
    FeatFBank_free(fb);
  }
  // Mode 2 on silence gives (about) 0.
  FeatFBank* fb = Make(1, 320, 40, 2);
  ComplexMatrix* fx = Flat({0.0f}, 320);
  Matrix* feat = nullptr;
  ASSERT_EQ(0, Matrix_init(1, 40, 0, &feat));
  // With p = 0 the mean stays 0, and the 1e-6 offset makes the quotient 0 instead of 0 / 0,
  // leaving sqrt(2) - 1.4142135.
  FeatFBank_process(fb, fx, feat);
  for (int b = 0; b < 40; ++b) EXPECT_NEAR(feat->data[0][b], 0.0f, 1e-6f);
  Matrix_free(feat);
  ComplexMatrix_free(fx);
  FeatFBank_free(fb);
}

TEST(FeatFBank, BandGainsInterpolatedOntoBins) {
  FeatFBank* fb = Make(1, 320, 40, 0);
  Vector* g = nullptr;
  Vector* bins = nullptr;
  ComplexVector* fx = nullptr;
  ComplexVector* fy = nullptr;
  ASSERT_EQ(0, Vector_init(40, 0, &g));
  ASSERT_EQ(0, Vector_init(320, 0, &bins));
  ASSERT_EQ(0, ComplexVector_init(320, 0, &fx));
  ASSERT_EQ(0, ComplexVector_init(320, 0, &fy));
  for (int i = 0; i < 40; ++i) g->data[i] = static_cast<float>(i + 1);
  // All gains are positive, so a remaining -1 marks a bin that was not written.
  Vector_fill(bins, -1.0f);
  for (int k = 0; k < 320; ++k) fx->data[k] = {static_cast<float>(k), -2.0f};
  ComplexVector_fill(fy, -1.0f, -1.0f);
  FeatFBank_interpGain(fb, g, bins);
  FeatFBank_applyGain(fb, g, fx, fy);
  const std::vector<int>& e = kDetectorEdges;
  for (int k = 0; k < 320; ++k) {
    float want = -1.0f;
    if (k >= e[0] && k < e[1]) want = 1.0f;
    if (k >= e[40] && k < e[41]) want = 40.0f;
    for (int i = 1; i < 40; ++i) {
      if (k >= e[i] && k < e[i + 1]) {
        // Between two centres the gain runs linearly. Bin 16 lies halfway between centres 15 and
        // 17 of bands 5 and 6, so it gets 5.5; the outer halves of the first and last band hold 1
        // and 40.
        const float x = static_cast<float>(k - e[i]) / static_cast<float>(e[i + 1] - e[i]);
        want = (1 - x) * i + x * (i + 1);
      }
    }
    EXPECT_FLOAT_EQ(bins->data[k], want) << k;
    if (want < 0) {
      EXPECT_EQ(fy->data[k].real, -1.0f) << k;
    } else {
      EXPECT_FLOAT_EQ(fy->data[k].real, k * want) << k;
      EXPECT_FLOAT_EQ(fy->data[k].imag, -2.0f * want) << k;
    }
  }
  Vector_free(g);
  Vector_free(bins);
  ComplexVector_free(fx);
  ComplexVector_free(fy);
  FeatFBank_free(fb);
}

}  // namespace
