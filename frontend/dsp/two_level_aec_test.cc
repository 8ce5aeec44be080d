#include "frontend/dsp/two_level_aec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "frontend/dsp/ppf_bank.h"
#include "tests/support/frontend/complex_matrices.h"

namespace {

using aec_test::cf;
using aec_test::CMatrixPtr;
using aec_test::get;
using aec_test::make_cmatrix;
using aec_test::set;

TwoLevelAEC_Params params(int aec_power, float mode, float forget = 0.0f, float gain = 0.0f,
                          int numbins = 160, int numrefs = 1) {
  return TwoLevelAEC_Params{1, numrefs, numbins, aec_power, mode, forget, gain};
}

TEST(TwoLevelAEC, DerivesItsSettingsFromTheParameters) {
  struct Case {
    const char* name;
    TwoLevelAEC_Params p;
    int two_levels, interval, bins_per_block, fft_size, filter_length;
    float forget1, forget2;
  };
  const Case cases[] = {
      {"front end", params(1, 101.0f), 1, 1, 160, 2, 2, 0.85f, 0.9f},
      {"one level", params(1, 1.0f), 0, 1, 160, 2, 2, 0.8f, 0.995f},
      {"general path", params(0, 101.0f), 1, 1, 160, 32, 17, 0.85f, 0.9f},
      {"mode 7", params(1, 7.0f), 0, 8, 20, 2, 2, 0.8f, 0.995f},
      {"mode 0 is 116", params(1, 0.0f), 1, 20, 8, 2, 2, 0.85f, 0.9f},
      {"116 above 160 bins", params(1, 0.5f, 0, 0, 320), 1, 16, 20, 2, 2, 0.85f, 0.9f},
      {"mode 2", params(1, 2.9f), 0, 2, 80, 2, 2, 0.8f, 0.995f},
      {"mode 3", params(1, 3.0f), 0, 4, 40, 2, 2, 0.8f, 0.995f},
      {"mode 5", params(1, 105.0f), 1, 5, 32, 2, 2, 0.85f, 0.9f},
      {"mode 9", params(1, 9.0f), 0, 10, 16, 2, 2, 0.8f, 0.995f},
      {"mode 17", params(1, 17.0f), 0, 20, 8, 2, 2, 0.8f, 0.995f},
      {"mode 100 is one level", params(1, 100.0f), 0, 20, 8, 2, 2, 0.8f, 0.995f},
      {"mode 200", params(1, 200.0f), 1, 1, 160, 2, 2, 0.85f, 0.9f},
      {"T 4", params(2, 1.0f), 0, 1, 160, 4, 3, 0.8f, 0.995f},
      {"T 6 rounds up", params(3, 1.0f), 0, 1, 160, 8, 4, 0.8f, 0.995f},
      {"T 10 rounds up", params(5, 1.0f), 0, 1, 160, 16, 6, 0.8f, 0.995f},
      {"forget given", params(1, 101.0f, 0.95f), 1, 1, 160, 2, 2, 0.95f, 0.9f},
      {"forget above 1", params(1, 1.0f, 1.5f), 0, 1, 160, 2, 2, 1.0f, 0.995f},
      {"negative forget", params(1, 1.0f, -2.0f), 0, 1, 160, 2, 2, 0.8f, 0.995f},
      {"fewer bins than the interval", params(1, 50.0f, 0, 0, 10), 0, 20, 1, 2, 2, 0.8f, 0.995f},
      {"two references", params(0, 1.0f, 0, 0, 160, 2), 0, 1, 160, 32, 17, 0.8f, 0.995f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoLevelAEC_Settings s;
    TwoLevelAEC_settings(&c.p, &s);
    EXPECT_EQ(c.two_levels, s.two_levels);
    EXPECT_EQ(c.interval, s.update_interval);
    EXPECT_EQ(c.bins_per_block, s.bins_per_block);
    EXPECT_EQ(c.fft_size, s.fft_size);
    EXPECT_EQ(c.filter_length, s.filter_length);
    EXPECT_FLOAT_EQ(c.forget1, s.forget1);
    if (c.two_levels) {
      EXPECT_FLOAT_EQ(c.forget2, s.forget2);
    }
    EXPECT_FLOAT_EQ(1.0f, s.linear_gain);
    // The canceller is built to match: a second estimator only with two
    // levels, the filters with F taps.
    TwoLevelAEC* aec = nullptr;
    ASSERT_EQ(0, TwoLevelAEC_init(&c.p, &aec));
    EXPECT_EQ(c.two_levels != 0, aec->second != nullptr);
    EXPECT_EQ(c.filter_length, TwoLevelAEC_filter(aec, 0, c.p.numrefs - 1)->numrows);
    EXPECT_EQ(1, TwoLevelAEC_delayBlocks(aec));
    TwoLevelAEC_free(aec);
  }
  TwoLevelAEC_Params p = params(1, 101.0f, 0.0f, 6.0f);
  TwoLevelAEC_Settings s;
  TwoLevelAEC_settings(&p, &s);
  EXPECT_NEAR(1.99526f, s.linear_gain, 1e-5f);
}

// A canceller with its four spectra.
struct Canceller {
  TwoLevelAEC* aec = nullptr;
  CMatrixPtr mic, ref, nearend, echo;
  explicit Canceller(const TwoLevelAEC_Params& p) {
    EXPECT_EQ(0, TwoLevelAEC_init(&p, &aec));
    mic = make_cmatrix(p.nummics, p.numbins);
    ref = make_cmatrix(p.numrefs, p.numbins);
    nearend = make_cmatrix(p.nummics, p.numbins);
    echo = make_cmatrix(p.nummics, p.numbins);
  }
  ~Canceller() { TwoLevelAEC_free(aec); }
  void run() {
    const TwoLevelAEC_Data d = {mic.get(), ref.get(), nearend.get(), echo.get()};
    TwoLevelAEC_process(aec, &d);
  }
};

TEST(TwoLevelAEC, SilentReferenceGivesTheDelayedMicrophoneTimesTheGain) {
  struct Case {
    float mode;
    float gain_db;
    float factor;
  };
  for (const Case c : {Case{1.0f, 0.0f, 1.0f}, Case{101.0f, 0.0f, 1.0f},
                       Case{101.0f, 6.0f, 1.99526f}, Case{1.0f, -6.0f, 0.501187f}}) {
    SCOPED_TRACE(c.mode);
    SCOPED_TRACE(c.gain_db);
    Canceller x(params(0, c.mode, 0.0f, c.gain_db, 24));
    std::mt19937 gen(1);
    std::vector<cf> previous(24, cf(0, 0));
    for (int block = 0; block < 50; ++block) {
      aec_test::fill_random(x.mic.get(), gen, 1.0f);
      x.run();
      for (int k = 0; k < 24; ++k) {
        const cf want = c.factor * previous[k];
        ASSERT_LT(std::abs(get(x.nearend.get(), 0, k) - want), 1e-5f * (1 + std::abs(want)));
        ASSERT_EQ(cf(0, 0), get(x.echo.get(), 0, k));
        previous[k] = get(x.mic.get(), 0, k);
      }
    }
  }
}

TEST(TwoLevelAEC, TapsLandOnTheirLags) {
  // Subband path mic[n] = a ref[n + 1] + b ref[n] + c ref[n - 1] in every
  // bin, white reference. Tap 0 is lag -1, tap l lag l - 1; the
  // modulation-domain estimate weighs lag l by the window's correlation
  // rho_l = sum w_t w_(t-l) / sum w_t^2.
  const int bins = 4;
  Canceller x(params(4, 1.0f, 0.999f, 0.0f, bins));  // U 8, F 5, one level
  const int u = 8;
  std::vector<double> w(u);
  double w2 = 0.0, w11 = 0.0;
  for (int t = 0; t < u; ++t) w[t] = std::sqrt((1 - std::cos(2 * M_PI * t / u)) / 2);
  for (int t = 0; t < u; ++t) w2 += w[t] * w[t];
  for (int t = 1; t < u; ++t) w11 += w[t] * w[t - 1];
  const float rho1 = static_cast<float>(w11 / w2);
  const cf a(0.3f, 0.2f), b(-0.6f, 0.1f), c(0.1f, -0.4f);
  std::mt19937 gen(2);
  std::vector<CMatrixPtr> refs;
  for (int i = 0; i < 3; ++i) {
    refs.push_back(make_cmatrix(1, bins));
    aec_test::fill_random(refs.back().get(), gen, 1.0f);
  }
  for (int block = 0; block < 6000; ++block) {
    // refs[0] = ref[n - 1], refs[1] = ref[n], refs[2] = ref[n + 1]
    for (int k = 0; k < bins; ++k) {
      set(x.mic.get(), 0, k,
          a * get(refs[2].get(), 0, k) + b * get(refs[1].get(), 0, k) +
              c * get(refs[0].get(), 0, k));
    }
    ComplexMatrix_copy(refs[1].get(), x.ref.get());
    x.run();
    std::rotate(refs.begin(), refs.begin() + 1, refs.end());
    aec_test::fill_random(refs[2].get(), gen, 1.0f);
  }
  const ComplexMatrix* f = TwoLevelAEC_filter(x.aec, 0, 0);
  const cf want[5] = {rho1 * a, b, rho1 * c, cf(0, 0), cf(0, 0)};
  for (int k = 0; k < bins; ++k) {
    for (int t = 0; t < 5; ++t) {
      EXPECT_LT(std::abs(get(f, t, k) - want[t]), 0.05f) << "bin " << k << " tap " << t;
    }
  }
}

// Time-domain echo test: a white-noise reference through the analysis bank,
// a fixed echo path per bin in the subband domain, the canceller, and the
// synthesis bank. Returns the echo reduction in dB over the last quarter
// (echo energy after synthesis over output energy), and with a near-end
// talker also the level of the output relative to the near end.
struct EchoResult {
  double reduction_db;
  double output_vs_nearend_db;
  bool finite;
};

EchoResult RunEchoPath(const TwoLevelAEC_Params& p, int taps, float nearend_amp, int blocks,
                       unsigned seed) {
  PPFBankAnalyzer* ana = nullptr;
  PPFBankSynthesizer* syn_out = nullptr;
  PPFBankSynthesizer* syn_echo = nullptr;
  PPFBankSynthesizer* syn_near = nullptr;
  EXPECT_EQ(0, PPFBankAnalyzer_init(2, 1, &ana));
  EXPECT_EQ(0, PPFBankSynthesizer_init(1, 1, &syn_out));
  EXPECT_EQ(0, PPFBankSynthesizer_init(1, 1, &syn_echo));
  EXPECT_EQ(0, PPFBankSynthesizer_init(1, 1, &syn_near));
  const int block = PPFBankAnalyzer_blockSize(ana);
  const int bins = PPFBankAnalyzer_numBins(ana);
  EXPECT_EQ(p.numbins, bins);
  Matrix* time_in = nullptr;
  Matrix* time_out = nullptr;
  Matrix_init(2, block, 0, &time_in);
  Matrix_init(1, block, 0, &time_out);
  auto bands = make_cmatrix(2, bins);  // row 0 near end, row 1 reference
  auto prev_ref = make_cmatrix(1, bins);
  auto echo_bands = make_cmatrix(1, bins);
  auto near_bands = make_cmatrix(1, bins);
  Canceller x(p);

  std::mt19937 gen(seed);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::uniform_real_distribution<float> mag(0.2f, 0.9f), phase(0.0f, 6.2831853f);
  std::vector<cf> h0(bins), h1(bins);
  for (int k = 0; k < bins; ++k) {
    h0[k] = std::polar(mag(gen), phase(gen));
    h1[k] = taps > 1 ? std::polar(0.6f * mag(gen), phase(gen)) : cf(0, 0);
  }
  EchoResult r{0, 0, true};
  double echo_energy = 0, out_energy = 0, near_energy = 0;
  // Signals one block late, to line up with the canceller's output.
  std::vector<float> echo_late(block, 0.0f), near_late(block, 0.0f);
  for (int n = 0; n < blocks; ++n) {
    for (int i = 0; i < block; ++i) {
      time_in->data[0][i] = nearend_amp * noise(gen);
      time_in->data[1][i] = noise(gen);
    }
    PPFBankAnalyzer_process(ana, time_in, bands.get());
    for (int k = 0; k < bins; ++k) {
      const cf xr = get(bands.get(), 1, k);
      const cf e = h0[k] * xr + h1[k] * get(prev_ref.get(), 0, k);
      set(echo_bands.get(), 0, k, e);
      set(near_bands.get(), 0, k, get(bands.get(), 0, k));
      set(x.mic.get(), 0, k, e + get(bands.get(), 0, k));
      set(x.ref.get(), 0, k, xr);
      set(prev_ref.get(), 0, k, xr);
    }
    x.run();
    const bool counted = n >= blocks * 3 / 4;
    PPFBankSynthesizer_process(syn_out, x.nearend.get(), time_out);
    for (int i = 0; i < block; ++i) {
      const float y = time_out->data[0][i];
      if (!std::isfinite(y)) r.finite = false;
      if (counted) out_energy += double(y) * y;
    }
    PPFBankSynthesizer_process(syn_echo, echo_bands.get(), time_out);
    for (int i = 0; i < block; ++i) {
      if (counted) echo_energy += double(echo_late[i]) * echo_late[i];
      echo_late[i] = time_out->data[0][i];
    }
    PPFBankSynthesizer_process(syn_near, near_bands.get(), time_out);
    for (int i = 0; i < block; ++i) {
      if (counted) near_energy += double(near_late[i]) * near_late[i];
      near_late[i] = time_out->data[0][i];
    }
  }
  r.reduction_db = 10 * std::log10(echo_energy / out_energy);
  r.output_vs_nearend_db = near_energy > 0 ? 10 * std::log10(out_energy / near_energy) : 0.0;
  Matrix_free(time_in);
  Matrix_free(time_out);
  PPFBankAnalyzer_free(ana);
  PPFBankSynthesizer_free(syn_out);
  PPFBankSynthesizer_free(syn_echo);
  PPFBankSynthesizer_free(syn_near);
  return r;
}

TEST(TwoLevelAEC, CancelsASubbandEchoPath) {
  struct Case {
    const char* name;
    TwoLevelAEC_Params p;
    int taps;
  };
  const Case cases[] = {
      {"front end, one tap", params(1, 101.0f), 1},
      {"one level, one tap", params(1, 1.0f), 1},
      {"general path, one tap", params(0, 101.0f), 1},
      {"general path, two taps", params(0, 101.0f), 2},
      {"general path one level, two taps", params(0, 1.0f), 2},
  };
  for (const Case& c : cases) {
    const EchoResult r = RunEchoPath(c.p, c.taps, 0.0f, 800, 7);
    std::printf("[ echo     ] %-34s reduction %.1f dB\n", c.name, r.reduction_db);
    EXPECT_TRUE(r.finite) << c.name;
    EXPECT_GT(r.reduction_db, 20.0) << c.name;
  }
}

TEST(TwoLevelAEC, KeepsTheNearEndUnderDoubleTalk) {
  // Near end as loud as the reference, all the time: the output stays
  // finite and carries the near end (neither cancelled nor amplified).
  for (const TwoLevelAEC_Params& p : {params(1, 101.0f), params(0, 101.0f)}) {
    const EchoResult r = RunEchoPath(p, 2, 1.0f, 600, 8);
    std::printf("[ dbltalk  ] U %d: output vs near end %.2f dB\n", p.aec_power == 0 ? 32 : 2,
                r.output_vs_nearend_db);
    EXPECT_TRUE(r.finite);
    EXPECT_GT(r.output_vs_nearend_db, -3.0);
    EXPECT_LT(r.output_vs_nearend_db, 3.0);
  }
}

TEST(TwoLevelAEC, RobustWeightingKeepsTheEchoPathThroughDoubleTalk) {
  // The conversation's kind of estimator (21 taps, a bin every 20 blocks,
  // forgetting factor 0.97) learns a one-tap path in single talk, then hears
  // a near end four times the echo's power for 30 re-estimations per bin.
  // Robust weighting learns the same filter in single talk and lets the near
  // end move it far less.
  const int bins = 20;
  const TwoLevelAEC_Params p = params(20, 16.0f, 0.97f, 0.0f, bins);
  const cf path(0.6f, -0.2f);
  double misalignment[2] = {0.0, 0.0};
  std::vector<std::vector<cf>> learnt(2);
  for (int robust = 0; robust < 2; ++robust) {
    Canceller x(p);
    TwoLevelAEC_setRobust(x.aec, robust ? 1.0f : 0.0f);
    std::mt19937 gen(11);
    std::normal_distribution<float> d(0.0f, 1.0f);
    const ComplexMatrix* filter = TwoLevelAEC_filter(x.aec, 0, 0);
    const int flen = 21;
    for (int block = 0; block < 3600; ++block) {
      const bool double_talk = block >= 3000;
      if (block == 3000) {
        for (int t = 0; t < flen; ++t)
          for (int k = 0; k < bins; ++k) learnt[robust].push_back(get(filter, t, k));
      }
      for (int k = 0; k < bins; ++k) {
        const cf r(d(gen), d(gen));
        const cf n = 2.0f * std::abs(path) * cf(d(gen), d(gen));
        set(x.ref.get(), 0, k, r);
        set(x.mic.get(), 0, k, path * r + (double_talk ? n : cf(0, 0)));
      }
      x.run();
    }
    double moved = 0.0, norm = 0.0;
    for (int t = 0; t < flen; ++t) {
      for (int k = 0; k < bins; ++k) {
        const cf before = learnt[robust][t * bins + k];
        moved += std::norm(get(filter, t, k) - before);
        norm += std::norm(before);
      }
    }
    misalignment[robust] = moved / norm;
  }
  std::printf("[ robust   ] filter moved by double talk: %.4f plain, %.4f robust\n",
              misalignment[0], misalignment[1]);
  EXPECT_EQ(learnt[0], learnt[1]);  // single talk weighs every window fully
  EXPECT_LT(misalignment[1], 0.5 * misalignment[0]);
}

// Echo reduction (dB) of the conversation's kind of estimator on a one-tap
// path, over the last quarter of 2000 blocks of a reference of the given
// standard deviation per bin (no near end); `loading` 0 keeps the estimators'
// own.
double ReductionAtLevel(float level, float loading) {
  const int bins = 16;
  Canceller x(params(20, 16.0f, 0.97f, 0.0f, bins));
  if (loading > 0.0f) TwoLevelAEC_setLoading(x.aec, loading);
  std::mt19937 gen(5);
  std::normal_distribution<float> d(0.0f, level);
  const cf path(0.6f, -0.2f);
  double echo = 0.0, left = 0.0;
  for (int block = 0; block < 2000; ++block) {
    for (int k = 0; k < bins; ++k) {
      const cf r(d(gen), d(gen));
      set(x.ref.get(), 0, k, r);
      set(x.mic.get(), 0, k, path * r);
    }
    x.run();
    if (block < 1500) continue;
    for (int k = 0; k < bins; ++k) {
      echo += std::norm(get(x.mic.get(), 0, k));
      left += std::norm(get(x.nearend.get(), 0, k));
    }
  }
  return 10.0 * std::log10(echo / left);
}

TEST(TwoLevelAEC, LoadingSetsTheQuietestReferenceItFollows) {
  // The estimators' own loading of 0.001 is a sixth of the statistics'
  // power of a reference bin of standard deviation 0.01: the echo of such a
  // reference is left far louder than that of one ten times louder, and a
  // loading of 1e-5 cancels both alike.
  const double loud = ReductionAtLevel(0.1f, 0.0f);
  const double quiet = ReductionAtLevel(0.01f, 0.0f);
  const double quiet_small = ReductionAtLevel(0.01f, 1e-5f);
  std::printf("[ loading  ] reduction %.1f dB loud, %.1f dB quiet, %.1f dB quiet with 1e-5\n", loud,
              quiet, quiet_small);
  EXPECT_LT(quiet, loud - 10.0);
  EXPECT_GT(quiet_small, loud - 1.0);
}

TEST(TwoLevelAEC, RobustWeightingLearnsANewPathInDoubleTalkAfterARestart) {
  // The echo path changes, the canceller restarts, and the near end (as
  // loud as the echo) talks through the first five re-estimations per bin
  // before the far end is heard alone again. The near end's windows must
  // not weigh fully just because the estimates started again: with the
  // weighting the filter ends far closer to the new path than without.
  const int bins = 20;
  const int flen = 21;
  const TwoLevelAEC_Params p = params(20, 16.0f, 0.97f, 0.0f, bins);
  const cf old_path(0.6f, -0.2f), new_path(-0.3f, 0.7f);
  // The filter after 3200 blocks: with a change, 3000 of the old path, a
  // restart, 100 of the new path in double talk and 100 of it alone;
  // without, the new path alone all along (what the far end teaches).
  auto learn = [&](bool robust, bool change) {
    Canceller x(p);
    TwoLevelAEC_setRobust(x.aec, robust ? 1.0f : 0.0f);
    std::mt19937 gen(12);
    std::normal_distribution<float> d(0.0f, 1.0f);
    const int restart_at = 3000;
    for (int block = 0; block < restart_at + 200; ++block) {
      if (change && block == restart_at) TwoLevelAEC_restart(x.aec);
      const bool double_talk = change && block >= restart_at && block < restart_at + 100;
      const cf path = change && block < restart_at ? old_path : new_path;
      for (int k = 0; k < bins; ++k) {
        const cf r(d(gen), d(gen));
        const cf n = std::abs(path) * cf(d(gen), d(gen));
        set(x.ref.get(), 0, k, r);
        set(x.mic.get(), 0, k, path * r + (double_talk ? n : cf(0, 0)));
      }
      x.run();
    }
    std::vector<cf> taps;
    const ComplexMatrix* filter = TwoLevelAEC_filter(x.aec, 0, 0);
    for (int t = 0; t < flen; ++t)
      for (int k = 0; k < bins; ++k) taps.push_back(get(filter, t, k));
    return taps;
  };
  const std::vector<cf> ideal = learn(false, false);
  double misalignment[2] = {0.0, 0.0};
  for (int robust = 0; robust < 2; ++robust) {
    const std::vector<cf> taps = learn(robust == 1, true);
    double err = 0.0, norm = 0.0;
    for (size_t i = 0; i < taps.size(); ++i) {
      err += std::norm(taps[i] - ideal[i]);
      norm += std::norm(ideal[i]);
    }
    misalignment[robust] = err / norm;
  }
  std::printf("[ restart  ] misalignment after double talk: %.4f plain, %.4f robust\n",
              misalignment[0], misalignment[1]);
  EXPECT_LT(misalignment[1], 0.7 * misalignment[0]);
}

// Runs a canceller over `blocks` blocks of a unit reference per bin whose
// echo `echo(block, k, r, draw)` gives for bin k and the reference value r
// (`draw()` gives further standard normal values from the run's generator),
// plus a quiet noise; `before(block)` runs before each block. Returns the
// echo reduction (dB) over the last `measured` blocks (the output is one
// block late: its echo is the last block's).
template <typename Before, typename Echo>
double OneTapReduction(Canceller* x, int bins, int blocks, int measured, unsigned seed,
                       Before before, Echo echo) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  auto draw = [&] { return d(gen); };
  double echo_energy = 0.0, left = 0.0;
  std::vector<cf> last_echo(bins), block_echo(bins);
  for (int block = 0; block < blocks; ++block) {
    before(block);
    for (int k = 0; k < bins; ++k) {
      const cf r(draw(), draw());
      block_echo[k] = echo(block, k, r, draw);
      set(x->ref.get(), 0, k, r);
      set(x->mic.get(), 0, k, block_echo[k] + 1e-3f * cf(draw(), draw()));
    }
    x->run();
    if (block >= blocks - measured) {
      for (int k = 0; k < bins; ++k) {
        echo_energy += std::norm(last_echo[k]);
        left += std::norm(get(x->nearend.get(), 0, k));
      }
    }
    last_echo = block_echo;
  }
  return 10.0 * std::log10(echo_energy / left);
}

TEST(TwoLevelAEC, RealignDropsTheWindowsThatMixTheTwoAlignments) {
  // The conversation's kind of estimator learns a one-tap path; then the
  // alignment moves (the reference the canceller gets is now another
  // delay's, so the echo path it sees is another), and the far end goes on
  // alone for 1.5 s. A restart at the move leaves the first windows after it
  // (half old path, half new) in the statistics, which the forgetting
  // factor of 0.97 keeps for seconds; a realignment drops them once the
  // window holds the new alignment alone.
  const int bins = 20;
  const TwoLevelAEC_Params p = params(20, 16.0f, 0.97f, 0.0f, bins);
  const cf old_path(0.6f, -0.2f), new_path(-0.3f, 0.7f);
  const int move_at = 2000;
  auto reduction = [&](bool realign) {
    Canceller x(p);
    TwoLevelAEC_setRobust(x.aec, 1.0f);
    return OneTapReduction(
        &x, bins, move_at + 150, 50, 21,
        [&](int block) {
          if (block != move_at) return;
          if (realign) {
            TwoLevelAEC_realign(x.aec, 5);
          } else {
            TwoLevelAEC_restart(x.aec);
          }
        },
        [&](int block, int, cf r, auto&) { return (block < move_at ? old_path : new_path) * r; });
  };
  const double restarted = reduction(false), realigned = reduction(true);
  std::printf(
      "[ realign  ] echo reduction 1-1.5 s after the move: %.1f dB restarted, %.1f dB "
      "realigned\n",
      restarted, realigned);
  EXPECT_GT(realigned, 30.0);
  EXPECT_GT(realigned, restarted + 20.0);
}

TEST(TwoLevelAEC, OverdriveStageTakesTheOverdrivesEcho) {
  // The conversation's kind of estimator. The echo is the reference through
  // a one-tap path plus, 6 dB below it, a signal the reference does not
  // predict (the loudspeaker's overdrive) through the same path, and a
  // quiet noise. The first level leaves the overdrive's echo; the stage,
  // given the overdrive as its frame, takes it (what is left is mostly the
  // first level's own error, which the overdrive's echo, a near end to it,
  // puts in its estimates).
  const int bins = 20;
  const TwoLevelAEC_Params p = params(20, 16.0f, 0.97f, 0.0f, bins);
  const cf path(0.6f, -0.2f);
  auto reduction = [&](bool stage) {
    Canceller x(p);
    EXPECT_EQ(nullptr, TwoLevelAEC_overdriveFrame(x.aec));
    if (stage) {
      EXPECT_EQ(0, TwoLevelAEC_setOverdrive(x.aec, 0.99f));
    }
    return OneTapReduction(
        &x, bins, 1500, 200, 23, [](int) {},
        [&](int, int k, cf r, auto& draw) {
          const cf g(0.5f * draw(), 0.5f * draw());
          if (stage) set(TwoLevelAEC_overdriveFrame(x.aec), 0, k, g);
          return path * (r + g);
        });
  };
  const double linear = reduction(false), overdrive = reduction(true);
  std::printf("[ overdrive] echo reduction %.1f dB without the stage, %.1f dB with it\n", linear,
              overdrive);
  EXPECT_LT(linear, 8.0);
  EXPECT_GT(overdrive, 20.0);
}

TEST(TwoLevelAEC, CancelsTwoReferencesIntoTwoMicrophones) {
  // Every microphone hears both references through its own one-tap path per
  // bin; each pair (m, r) must land in its own filter.
  struct Case {
    const char* name;
    float mode;
  };
  for (const Case c : {Case{"one level", 1.0f}, Case{"two levels", 101.0f}}) {
    SCOPED_TRACE(c.name);
    const int bins = 12;
    TwoLevelAEC_Params p = {2, 2, bins, 1, c.mode, 0.0f, 0.0f};
    Canceller x(p);
    std::mt19937 gen(4);
    std::uniform_real_distribution<float> mag(0.2f, 0.9f), phase(0.0f, 6.2831853f);
    cf h[2][2][bins];
    for (auto& hm : h) {
      for (auto& hr : hm) {
        for (cf& v : hr) v = std::polar(mag(gen), phase(gen));
      }
    }
    double mic_energy = 0.0, out_energy = 0.0;
    std::vector<std::vector<cf>> prev(2, std::vector<cf>(bins));
    for (int block = 0; block < 300; ++block) {
      aec_test::fill_random(x.ref.get(), gen, 1.0f);
      for (int m = 0; m < 2; ++m) {
        for (int k = 0; k < bins; ++k) {
          set(x.mic.get(), m, k,
              h[m][0][k] * get(x.ref.get(), 0, k) + h[m][1][k] * get(x.ref.get(), 1, k));
        }
      }
      x.run();
      for (int m = 0; m < 2; ++m) {
        for (int k = 0; k < bins; ++k) {
          if (block >= 200) {
            mic_energy += std::norm(prev[m][k]);
            out_energy += std::norm(get(x.nearend.get(), m, k));
          }
          prev[m][k] = get(x.mic.get(), m, k);
        }
      }
    }
    EXPECT_GT(10 * std::log10(mic_energy / out_energy), 30.0);
  }
}

// True when a value of the tensor is subnormal.
bool has_subnormal(const ComplexTensor3* t) {
  for (int i = 0; i < t->numrows; ++i) {
    for (int j = 0; j < t->numcols; ++j) {
      for (int k = 0; k < t->depth; ++k) {
        const ComplexFloat z = t->data[i][j][k];
        if (std::fpclassify(z.real) == FP_SUBNORMAL || std::fpclassify(z.imag) == FP_SUBNORMAL) {
          return true;
        }
      }
    }
  }
  return false;
}

TEST(TwoLevelAEC, EstimatesDecayInSilenceWithoutSubnormals) {
  // After an echo the reference and microphone fall silent: the correlations
  // decay by the forgetting factor every block and pass through the
  // subnormal range, where arithmetic is very slow; they are flushed to zero.
  Canceller x(params(1, 101.0f, 0.0f, 0.0f, 8));
  std::mt19937 gen(3);
  for (int block = 0; block < 20; ++block) {
    aec_test::fill_random(x.ref.get(), gen, 1.0f);
    ComplexMatrix_copy(x.ref.get(), x.mic.get());
    x.run();
  }
  ComplexMatrix_fill(x.ref.get(), 0.0f, 0.0f);
  ComplexMatrix_fill(x.mic.get(), 0.0f, 0.0f);
  for (int block = 0; block < 1000; ++block) {
    x.run();
    ASSERT_FALSE(has_subnormal(x.aec->second->Q)) << block;
    if (x.aec->est != nullptr) {
      for (int k = 0; k < 8; ++k) ASSERT_FALSE(has_subnormal(x.aec->est[k]->Q)) << block;
    } else {
      ASSERT_FALSE(has_subnormal(x.aec->lane_Q)) << block;
    }
  }
}

bool same_bits(const ComplexMatrix* a, const ComplexMatrix* b) {
  for (int i = 0; i < a->numrows; ++i) {
    if (std::memcmp(a->data[i], b->data[i], sizeof(ComplexFloat) * a->numcols) != 0) return false;
  }
  return true;
}

// Every build gives the reference build's bits: the outputs of every block
// and the filters, on the same random spectra (an echo of the reference plus
// near end, bursts of silence in between so that the estimates also decay),
// at the front end's setting, the 25-tap settings with one and two levels,
// and shapes that exercise the lanes' edges: bins not a multiple of the
// lanes, a share that wraps around the last bin, several microphones, two
// references (estimated per bin in every build), a gain.
TEST(TwoLevelAEC, EveryBuildGivesTheReferenceBits) {
  struct Case {
    const char* name;
    TwoLevelAEC_Params p;
    int blocks;
    float robust = 0.0f;   // TwoLevelAEC_setRobust
    float near = 0.05f;    // the near end's amplitude against the echo's 0.6
    float loading = 0.0f;  // TwoLevelAEC_setLoading (0: not called)
  };
  const Case cases[] = {
      {"front end", {1, 1, 160, 1, 101.0f, 0.0f, 0.0f}, 120},
      {"25 taps, interval 20, robust, loading",
       {1, 1, 160, 24, 16.0f, 0.93f, 0.0f},
       160,
       2.0f,
       0.5f,
       1e-5f},
      {"two references, loading", {2, 2, 24, 3, 101.0f, 0.0f, 0.0f}, 60, 0.0f, 0.05f, 1e-5f},
      {"25 taps, interval 20, robust", {1, 1, 160, 24, 16.0f, 0.93f, 0.0f}, 160, 2.0f, 0.5f},
      {"17 taps, every bin, robust", {1, 1, 37, 16, 101.0f, 0.9f, 0.0f}, 90, 4.0f, 0.5f},
      {"three microphones, robust", {3, 1, 45, 5, 104.0f, 0.0f, 0.0f}, 80, 1.0f, 0.5f},
      {"two references, robust", {2, 2, 24, 3, 101.0f, 0.0f, 0.0f}, 60, 1.0f, 0.5f},
      {"25 taps, interval 20", {1, 1, 160, 24, 16.0f, 0.93f, 0.0f}, 160},
      {"25 taps, two levels", {1, 1, 160, 24, 116.0f, 0.93f, 0.0f}, 160},
      {"25 taps, every bin", {1, 1, 40, 24, 101.0f, 0.93f, 0.0f}, 90},
      {"17 taps (U 32), two levels", {1, 1, 64, 16, 116.0f, 0.0f, 0.0f}, 120},
      {"37 bins, 5 per block", {1, 1, 37, 3, 105.0f, 0.0f, 0.0f}, 120},
      {"13 bins, one per block", {1, 1, 13, 2, 50.0f, 0.9f, 0.0f}, 60},
      {"three microphones", {3, 1, 45, 5, 104.0f, 0.0f, 0.0f}, 80},
      {"two references", {2, 2, 24, 3, 101.0f, 0.0f, 0.0f}, 60},
      {"gain", {1, 1, 20, 1, 1.0f, 0.0f, 6.0f}, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoLevelAEC* aecs[3] = {nullptr, nullptr, nullptr};
    const LinalgKernels builds[3] = {LINALG_KERNELS_REFERENCE, LINALG_KERNELS_PORTABLE,
                                     LINALG_KERNELS_AVX2};
    for (int b = 0; b < 3; ++b) {
      ASSERT_EQ(0, TwoLevelAEC_initWith(&c.p, builds[b], &aecs[b]));
      TwoLevelAEC_setRobust(aecs[b], c.robust);
      if (c.loading > 0.0f) TwoLevelAEC_setLoading(aecs[b], c.loading);
    }
    auto mic = make_cmatrix(c.p.nummics, c.p.numbins);
    auto ref = make_cmatrix(c.p.numrefs, c.p.numbins);
    std::vector<CMatrixPtr> nearend, echo;
    for (int b = 0; b < 3; ++b) {
      nearend.push_back(make_cmatrix(c.p.nummics, c.p.numbins));
      echo.push_back(make_cmatrix(c.p.nummics, c.p.numbins));
    }
    std::mt19937 gen(7);
    std::normal_distribution<float> d(0.0f, 1.0f);
    for (int block = 0; block < c.blocks; ++block) {
      const bool silent = block % 50 >= 40;
      for (int r = 0; r < c.p.numrefs; ++r) {
        for (int k = 0; k < c.p.numbins; ++k)
          set(ref.get(), r, k, silent ? cf(0, 0) : cf(d(gen), d(gen)));
      }
      for (int m = 0; m < c.p.nummics; ++m) {
        for (int k = 0; k < c.p.numbins; ++k) {
          cf y = silent ? cf(0, 0) : c.near * cf(d(gen), d(gen));
          for (int r = 0; r < c.p.numrefs; ++r)
            y += cf(0.6f, -0.2f * (m + 1)) * get(ref.get(), r, k);
          set(mic.get(), m, k, y);
        }
      }
      for (int b = 0; b < 3; ++b) {
        // A restart half way: the estimates start again from the same histories.
        if (block == c.blocks / 2) TwoLevelAEC_restart(aecs[b]);
        const TwoLevelAEC_Data data = {mic.get(), ref.get(), nearend[b].get(), echo[b].get()};
        TwoLevelAEC_process(aecs[b], &data);
      }
      for (int b = 1; b < 3; ++b) {
        ASSERT_TRUE(same_bits(nearend[0].get(), nearend[b].get()))
            << "build " << b << " block " << block;
        ASSERT_TRUE(same_bits(echo[0].get(), echo[b].get())) << "build " << b << " block " << block;
      }
    }
    for (int b = 1; b < 3; ++b) {
      for (int m = 0; m < c.p.nummics; ++m) {
        for (int r = 0; r < c.p.numrefs; ++r) {
          EXPECT_TRUE(
              same_bits(TwoLevelAEC_filter(aecs[0], m, r), TwoLevelAEC_filter(aecs[b], m, r)))
              << "build " << b << " filter " << m << " " << r;
        }
      }
    }
    for (TwoLevelAEC* a : aecs) TwoLevelAEC_free(a);
  }
}

TEST(TwoLevelAECDeathTest, PreconditionsNameTheExpression) {
  TwoLevelAEC* aec = nullptr;
  TwoLevelAEC_Params bad = params(-1, 1.0f);
  EXPECT_DEATH(TwoLevelAEC_init(&bad, &aec), "params->aec_power >= 0");
  const TwoLevelAEC_Params p = params(1, 1.0f, 0, 0, 16);
  ASSERT_EQ(0, TwoLevelAEC_init(&p, &aec));
  EXPECT_DEATH(TwoLevelAEC_setRobust(aec, -1.0f), "ratio >= 0.0f && ratio <= 100.0f");
  EXPECT_DEATH(TwoLevelAEC_setRobust(aec, std::nanf("")), "ratio >= 0.0f && ratio <= 100.0f");
  EXPECT_DEATH(TwoLevelAEC_setOverdrive(aec, 1.0f), "forget > 0.0f && forget < 1.0f");
  auto mic = make_cmatrix(1, 15);
  auto other = make_cmatrix(1, 16);
  const TwoLevelAEC_Data d = {mic.get(), other.get(), other.get(), other.get()};
  EXPECT_DEATH(TwoLevelAEC_process(aec, &d),
               "data->mic->numrows == this1->nummics && data->mic->numcols == this1->numbins");
  TwoLevelAEC_free(aec);
}

}  // namespace
