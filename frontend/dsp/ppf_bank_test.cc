/*
 * Exercises the analysis and synthesis filter banks through their C interface in modes 1 and 5.
 * Banks owns a matched pair with the matrices between them, and each block of samples goes from
 * time_in through bins to time_out. The banks carry state from block to block, so signals are fed
 * in order and start-up is left out of the measurements. Other tests pin prototype values, sizes,
 * error codes, the bin-to-frequency mapping and the fatal preconditions.
 */
#include "frontend/dsp/ppf_bank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

// Both banks must be built with the same mode, because bins and time_out are sized from the
// analyzer alone and the synthesizer then uses them too. The destructor releases everything, so a
// test that leaves early leaks nothing.
struct Banks {
  PPFBankAnalyzer* ana = nullptr;
  PPFBankSynthesizer* syn = nullptr;
  Matrix* time_in = nullptr;
  Matrix* time_out = nullptr;
  ComplexMatrix* bins = nullptr;
  int block = 0;
  Banks(int numchs, int mode) {
    EXPECT_EQ(0, PPFBankAnalyzer_init(numchs, mode, &ana));
    EXPECT_EQ(0, PPFBankSynthesizer_init(numchs, mode, &syn));
    block = PPFBankAnalyzer_blockSize(ana);
    Matrix_init(numchs, block, 0, &time_in);
    Matrix_init(numchs, block, 0, &time_out);
    ComplexMatrix_init(numchs, PPFBankAnalyzer_numBins(ana), 0, &bins);
  }
  ~Banks() {
    PPFBankAnalyzer_free(ana);
    PPFBankSynthesizer_free(syn);
    Matrix_free(time_in);
    Matrix_free(time_out);
    ComplexMatrix_free(bins);
  }
};

using Signal = std::vector<float>;

Signal WhiteNoise(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 0.2f);
  Signal s(n);
  for (auto& v : s) v = dist(gen);
  return s;
}

// Linear sweep from 20 Hz to 8 kHz at 16 kHz.
Signal Chirp(int n) {
  Signal s(n);
  const double dur = n / 16000.0;
  for (int i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    // The phase is the integral of the frequency 20 + 7980 t / dur, hence the factor 2 under the
    // quadratic term. For a 4 s signal the sweep passes 4010 Hz at 2 s.
    s[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * (20 * t + 7980 / (2 * dur) * t * t)));
  }
  return s;
}

// Runs both channels through analysis and synthesis and returns the error of
// each, in dB relative to the input, after the synthesis delay.
std::vector<double> RoundTripErrorDb(int mode, const std::vector<Signal>& in) {
  const int numchs = static_cast<int>(in.size());
  Banks banks(numchs, mode);
  const int b = banks.block;
  const int delay = PPFBankSynthesizer_delay(banks.syn);
  // Integer division drops an incomplete last block. The length comes from channel 0, so the other
  // channels must be at least as long.
  const int blocks = static_cast<int>(in[0].size()) / b;
  std::vector<Signal> out(numchs, Signal(blocks * b));
  for (int k = 0; k < blocks; ++k) {
    for (int c = 0; c < numchs; ++c)
      for (int t = 0; t < b; ++t) banks.time_in->data[c][t] = in[c][k * b + t];
    PPFBankAnalyzer_process(banks.ana, banks.time_in, banks.bins);
    PPFBankSynthesizer_process(banks.syn, banks.bins, banks.time_out);
    for (int c = 0; c < numchs; ++c)
      for (int t = 0; t < b; ++t) out[c][k * b + t] = banks.time_out->data[c][t];
  }
  std::vector<double> db;
  for (int c = 0; c < numchs; ++c) {
    double err = 0, ref = 0;
    // Skipping 12 blocks leaves out the start-up and keeps i - delay from going negative: mode 1
    // starts at 1920 with delay 160, mode 5 at 3840 with delay 960.
    for (int i = 12 * b; i < blocks * b; ++i) {
      const double e = out[c][i] - in[c][i - delay];
      err += e * e;
      ref += double(in[c][i - delay]) * in[c][i - delay];
    }
    // This is an energy ratio, so -110 dB means an RMS error of about 3e-6 of the input. A perfect
    // match gives minus infinity, which still passes the limit.
    db.push_back(10 * std::log10(err / ref));
  }
  return db;
}

}  // namespace

// Analysis followed by synthesis gives each channel back after the delay,
// to float precision: white noise on one channel and a sweep on the other,
// in both modes.
TEST(PPFBank, ReconstructsInputAfterDelay) {
  for (int mode : {1, 5}) {
    const int n = 16000 * 4;
    // Different signals on the two channels make swapped channels or leakage between them show up
    // as error.
    const auto db = RoundTripErrorDb(mode, {WhiteNoise(n, 7), Chirp(n)});
    EXPECT_LE(db[0], -110.0) << "mode " << mode << " noise";
    EXPECT_LE(db[1], -110.0) << "mode " << mode << " chirp";
    RecordProperty("mode" + std::to_string(mode) + "_noise_db", std::to_string(db[0]));
    RecordProperty("mode" + std::to_string(mode) + "_chirp_db", std::to_string(db[1]));
  }
}

// The prototypes are fixed data: these values are part of them, and each
// table peaks at its stated index.
TEST(PPFBank, PrototypesHoldTheirFixedValues) {
  struct Case {
    const float* table;
    int size, index;
    float value;
    bool peak;
  };
  const float* p1 = _WINDOW_PPFA;
  const float* p5 = _WINDOW_PPFA_320_1920_DELAY960;
  const Case cases[] = {
      {p1, 960, 0, 0.10978011f, false},   {p1, 960, 1, 0.11409635f, false},
      {p1, 960, 2, 0.11848584f, false},   {p1, 960, 3, 0.12294656f, false},
      {p1, 960, 208, 1.0275528f, true},   {p1, 960, 959, -0.01912595f, false},
      {p5, 1920, 0, -0.01921299f, false}, {p5, 1920, 734, 0.9594698f, true},
  };
  for (const Case& c : cases) {
    // The comparison is exact, with no tolerance, so even a change in a coefficient's last bit
    // fails.
    EXPECT_EQ(c.value, c.table[c.index]) << c.size << " taps, index " << c.index;
    if (c.peak) {
      // max_element compares signed values and returns the first maximum, so an equal value
      // earlier in the table would fail too.
      EXPECT_EQ(c.index, std::max_element(c.table, c.table + c.size) - c.table) << c.size;
    }
  }
}

TEST(PPFBank, SizesAndCodes) {
  struct Case {
    int mode, block, delay;
  };
  for (const Case& c : {Case{1, 160, 160}, Case{5, 320, 960}}) {
    Banks banks(2, c.mode);
    EXPECT_EQ(2, PPFBankAnalyzer_numChannels(banks.ana));
    EXPECT_EQ(c.block, PPFBankAnalyzer_blockSize(banks.ana));
    EXPECT_EQ(c.block, PPFBankAnalyzer_numBins(banks.ana));
    EXPECT_EQ(2, PPFBankSynthesizer_numChannels(banks.syn));
    EXPECT_EQ(c.block, PPFBankSynthesizer_blockSize(banks.syn));
    EXPECT_EQ(c.block, PPFBankSynthesizer_numBins(banks.syn));
    EXPECT_EQ(c.delay, PPFBankSynthesizer_delay(banks.syn));
  }
  PPFBankAnalyzer* a = nullptr;
  PPFBankSynthesizer* s = nullptr;
  // The channel count is valid here, so the mode alone causes the -97. The pointers must stay
  // null, which leaves nothing to free.
  for (int mode : {0, 2, 4, 6}) {
    EXPECT_EQ(-97, PPFBankAnalyzer_init(1, mode, &a));
    EXPECT_EQ(-97, PPFBankSynthesizer_init(1, mode, &s));
  }
  EXPECT_EQ(nullptr, a);
  EXPECT_EQ(nullptr, s);
}

// A sine lands in the bin that f2i names, in both modes; f2i and i2f agree.
TEST(PPFBank, SineLandsInItsBin) {
  struct Case {
    int mode;
    float f;
    int bin;
  };
  // Bins are 8000 / 160 = 50 Hz wide in mode 1 and 25 Hz in mode 5. So 3210 Hz gives 64.2, bin 64,
  // and 60 Hz in mode 5 gives 2.4, bin 2. 8000 Hz would give 160 and is held at the last bin, 159.
  const Case cases[] = {{1, 100, 2},    {1, 1000, 20}, {1, 3210, 64},  {1, 7900, 158},
                        {1, 8000, 159}, {5, 1000, 40}, {5, 4025, 161}, {5, 60, 2}};
  for (const Case& c : cases) {
    Banks banks(1, c.mode);
    EXPECT_EQ(c.bin, PPFBankAnalyzer_f2i(banks.ana, 16000, c.f)) << c.f;
    if (c.f >= 8000) continue;  // clamped: the tone sits in the Nyquist half
    // The tolerance is half a bin width: 25 Hz in mode 1, 12.5 Hz in mode 5.
    EXPECT_NEAR(c.f, PPFBankAnalyzer_i2f(banks.ana, c.bin, 16000), 25.0f * 160 / banks.block);
    const int b = banks.block;
    int best = -1;
    // The index k * b + t keeps the sine's phase continuous across blocks. Each pass overwrites
    // bins, so the search below sees the last block, when the start-up has passed.
    for (int k = 0; k < 12; ++k) {
      for (int t = 0; t < b; ++t)
        banks.time_in->data[0][t] = std::sin(2 * M_PI * c.f * (k * b + t) / 16000.0);
      PPFBankAnalyzer_process(banks.ana, banks.time_in, banks.bins);
    }
    float peak = -1;
    // Bin 0 is not searched, so a case that expects bin 0 could not pass.
    for (int i = 1; i < b; ++i) {
      const float m = ComplexMatrix_absSquare(banks.bins, 0, i);
      if (m > peak) peak = m, best = i;
    }
    EXPECT_EQ(c.bin, best) << "mode " << c.mode << " f " << c.f;
  }
}

TEST(PPFBankDeathTest, PreconditionsNameTheExpression) {
  Banks banks(2, 1);
  Matrix* wrong = nullptr;
  // The column count is right and the row count is not, so the channel half of the condition is
  // what fails.
  Matrix_init(1, 160, 0, &wrong);
  // EXPECT_DEATH runs the statement in a child process, so banks and wrong remain usable here
  // afterwards. The pattern accepts any line number, but a changed condition text must be changed
  // here as well.
  EXPECT_DEATH(PPFBankAnalyzer_process(banks.ana, wrong, banks.bins),
               "PPFBankAnalyzer_process: ppf_bank.cc:[0-9]+: .*input->numrows == this1->numchs "
               "&& input->numcols == this1->blocksize");
  EXPECT_DEATH(PPFBankSynthesizer_process(banks.syn, banks.bins, wrong),
               "output->numrows == this1->numchs && output->numcols == this1->blocksize");
  EXPECT_DEATH(PPFBankAnalyzer_f2i(banks.ana, 16000, 8001), "f >= 0.0f && f <= fs / 2.0f");
  // 160 is one past the last bin of mode 1, just as 8001 Hz above is just past half the sampling
  // rate.
  EXPECT_DEATH(PPFBankAnalyzer_i2f(banks.ana, 160, 16000), "fi >= 0 && fi < this1->numbins");
  PPFBankAnalyzer* a = nullptr;
  // A channel count of zero is fatal, unlike an unknown mode, which returns a code.
  EXPECT_DEATH(PPFBankAnalyzer_init(0, 1, &a), "numchs > 0");
  Matrix_free(wrong);
}
