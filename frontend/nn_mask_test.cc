/*
 * Exercises the echo-suppression mask, its log-mel filter bank and its delta features through
 * their C interface. The mask tests write a small network with zero weights to a temporary file
 * and load it, so the network's output is its bias whatever the features hold, and the expected
 * gain is known beforehand. Synthetic signals then run through the mask block by block, and the
 * outputs are compared with channel 0 delayed and scaled or, for comfort noise, by their power.
 * The filter bank and delta tests use no network and check the features against a direct
 * computation or a closed formula.
 */
#include "frontend/nn_mask.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tools/model_writer/model_writer.h"

namespace {

// Lets a unique_ptr own the model. Release takes place when the pointer leaves scope, so a model
// has to be declared before the masks built on it: locals are destroyed in reverse order, and the
// model must outlive them.
struct ModelDeleter {
  void operator()(DaxOpt_Model* m) const { DaxOpt_ReleaseModel(m); }
};
using ModelPtr = std::unique_ptr<DaxOpt_Model, ModelDeleter>;

// Frees the mask object but not its model, which stays with its own ModelPtr and can serve several
// masks in turn.
struct MaskDeleter {
  void operator()(Dax_NNmaskObj* o) const { Dax_NNmaskDeInit(o); }
};
using MaskPtr = std::unique_ptr<Dax_NNmaskObj, MaskDeleter>;

// Takes a JSON description through parsing, quantizing and serializing to a file, then loads that
// file as a caller of the engine would. The checks are EXPECT and not ASSERT because ASSERT
// returns without a value, which a function returning a ModelPtr cannot do.
ModelPtr ModelFromJson(const std::string& json) {
  model_writer::ModelDesc desc;
  model_writer::RawModel raw;
  std::string error;
  EXPECT_TRUE(model_writer::ParseDescription(json, &desc, &error)) << error;
  EXPECT_TRUE(model_writer::Quantize(desc, &raw, &error)) << error;
  // The process id keeps test processes running side by side from overwriting each other's file.
  // Calls within one process reuse the same path, which works because each call removes its file
  // before it returns.
  const std::string path =
      testing::TempDir() + "/nn_mask_test_" + std::to_string(getpid()) + ".bin";
  EXPECT_TRUE(model_writer::WriteFile(path, model_writer::Serialize(raw), &error)) << error;
  ModelPtr m(DaxOpt_CreateModelFromBin(path.c_str()));
  std::remove(path.c_str());
  EXPECT_NE(nullptr, m);
  return m;
}

// One float layer in -> out with zero weights: the output is the bias.
std::string ConstNet(int in, int out, const std::string& bias, const std::string& extra = "") {
  // `bias` is pasted in as raw JSON, either a fill object or an array with one value per output.
  // `extra` lands inside the layer list right after the first layer's closing brace, so it has to
  // start with a comma.
  return "{\"in_dim\": " + std::to_string(in) +
         ", \"layers\": [{\"type\": \"fc_f32\", \"out\": " + std::to_string(out) +
         ", \"weights\": {\"fill\": 0}, \"bias\": " + bias + "}" + extra + "]}";
}

// Speech and noise estimates of a model with 2 x 321 outputs.
std::string SpeechNoiseBias(double s, double n) {
  // Builds an array of 642 numbers: indices 0 to 320 hold the speech estimate and 321 to 641 the
  // noise estimate, one of each per bin of a 640-sample window (640 / 2 + 1 = 321).
  std::string a = "[";
  for (int i = 0; i < 642; ++i) a += (i ? "," : "") + std::to_string(i < 321 ? s : n);
  return a + "]";
}

// Two channels of 80 bands in, every gain 1 out.
ModelPtr PassThroughModel() { return ModelFromJson(ConstNet(160, 321, "{\"fill\": 1}")); }

// Channel 0: sines, plus white noise unless low_only (then every component
// lies well below the top bins). Other channels: other signals.
std::vector<std::vector<int16_t>> Signals(int channels, int n, int rate, bool low_only) {
  // The fixed seed gives the same samples on each run, so a failure can be repeated.
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> noise(-6000, 6000);
  std::vector<std::vector<int16_t>> x(channels, std::vector<int16_t>(n));
  // Four sines of amplitude 4000 plus noise of at most 6000 peak at 22000, within the int16 range,
  // so the cast further down cannot overflow.
  const double freqs[] = {300.0, 1000.0, 2500.0, 5000.0};
  for (int c = 0; c < channels; ++c) {
    for (int t = 0; t < n; ++t) {
      double v = 0.0;
      // The factor c + 1 and the phase c make the channels differ from one another; a mask that
      // cleaned the wrong channel would then miss the expected copy of channel 0.
      for (double f : freqs) v += 4000.0 * std::sin(2.0 * M_PI * f * (c + 1) * t / rate + c);
      if (!low_only || c > 0) v += noise(rng);
      x[c][t] = static_cast<int16_t>(v);
    }
  }
  return x;
}

// Runs blocks of every channel through the mask; returns main and
// recognition outputs.
void Run(Dax_NNmaskObj* mask, const std::vector<std::vector<int16_t>>& x, std::vector<int16_t>* out,
         std::vector<int16_t>* asr) {
  // The block size and channel count come from the mask itself, so the same helper serves both
  // rates and any feature configuration the mask has accepted.
  Dax_NNmaskInfo info;
  ASSERT_EQ(0, Dax_NNmaskGetInfo(mask, &info));
  const int block = info.block, channels = static_cast<int>(x.size());
  ASSERT_EQ(info.channels, channels);
  // Rounds down to whole blocks, since a call takes exactly one block per channel; a shorter
  // remainder of the signal is dropped.
  const size_t n = x[0].size() / block * block;
  out->assign(n, 0);
  asr->assign(n, 0);
  std::vector<int16_t> in(static_cast<size_t>(channels) * block);
  for (size_t b = 0; b < n; b += block) {
    for (int c = 0; c < channels; ++c) {
      // Lays the channels out one after another (planar), as the mask reads them: with blocks of
      // 160 samples, channel 1 starts at in[160].
      std::copy(x[c].begin() + b, x[c].begin() + b + block, in.begin() + c * block);
    }
    ASSERT_EQ(0, Dax_NNmaskRunNs2Chs(mask, in.data(), out->data() + b, asr->data() + b));
  }
}

// Output = gain x input delayed by `latency` samples, after the first
// frames (zeros before the first output, a fade-in over win - hop samples).
void ExpectDelayedCopy(Dax_NNmaskObj* mask, int latency, double gain_main, double gain_asr,
                       bool low_only, double tol) {
  // Window and hop are read back from the mask, so the steady part is found correctly after a
  // feature change too. At 16 kHz the defaults give win = 40 x 16000 / 1000 = 640 and hop = 640
  // bytes / 2 = 320.
  Dax_NNmaskInfo info;
  ASSERT_EQ(0, Dax_NNmaskGetInfo(mask, &info));
  const int win = info.feat.win_ms * info.rate / 1000;
  const int hop = info.hop_bytes / 2;
  // 40 blocks of 10 ms, which is 6400 samples per channel at 16 kHz.
  const auto x = Signals(info.channels, 40 * info.rate / 100, info.rate, low_only);
  std::vector<int16_t> out, asr;
  Run(mask, x, &out, &asr);
  // Nothing may come out before the latency has passed, so these samples must be exactly zero and
  // no tolerance applies.
  for (int t = 0; t < latency; ++t) {
    ASSERT_EQ(0, out[t]) << t;
    ASSERT_EQ(0, asr[t]) << t;
  }
  // Keeps the largest error and its position, so that a mismatch is reported once and not for
  // thousands of samples.
  int worst_at = -1;
  double worst = 0.0;
  // Comparison starts where the overlapping windows first add up fully. With a latency of 480, a
  // window of 640 and a hop of 320 that is sample 800; samples 480 to 799 belong to the fade-in
  // and are not checked.
  for (size_t t = latency + win - hop; t < out.size(); ++t) {
    const double in = x[0][t - latency];
    const double err =
        std::max(std::fabs(out[t] - gain_main * in), std::fabs(asr[t] - gain_asr * in));
    if (err > worst) {
      worst = err;
      worst_at = static_cast<int>(t);
    }
  }
  EXPECT_LE(worst, tol) << "at " << worst_at;
}

TEST(NnMask, WeightedOverlapAddRestoresTheDelayedInput) {
  struct Case {
    const char* what;
    std::string json;  // empty: the pass-through model
    int rate;
    int shift_ms;  // 0: default
    int latency;
  };
  // The latency is the window less one block: 640 - 160 = 480 at 16 kHz and 1920 - 480 = 1440 at
  // 48 kHz. Halving the hop does not alter it. The extra layer with one frame of look-ahead holds
  // back one hop, hence 480 + 320 = 800.
  const Case cases[] = {
      {"pass-through model", "", 16000, 0, 480},
      {"one frame held back",
       ConstNet(
           160, 321, "{\"fill\": 1}",
           R"(, {"type": "fsmn", "lorder": 1, "rstride": 1, "rorder": 1, "coefs": {"fill": 0}})"),
       16000, 0, 800},
      {"hop of one block", "", 16000, 10, 480},
      {"one channel", ConstNet(80, 321, "{\"fill\": 1}"), 16000, 0, 480},
      {"four channels", ConstNet(320, 321, "{\"fill\": 1}"), 16000, 0, 480},
      {"48 kHz", ConstNet(240, 961, "{\"fill\": 1}"), 48000, 0, 1440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelPtr m = c.json.empty() ? PassThroughModel() : ModelFromJson(c.json);
    ASSERT_NE(nullptr, m);
    MaskPtr mask(Dax_NNmaskInit(m.get(), c.rate));
    ASSERT_NE(nullptr, mask);
    // SetFeat takes a whole configuration, so the current one is read first and just the hop is
    // replaced.
    if (c.shift_ms != 0) {
      Dax_NNmaskInfo info;
      ASSERT_EQ(0, Dax_NNmaskGetInfo(mask.get(), &info));
      info.feat.shift_ms = c.shift_ms;
      ASSERT_EQ(0, Dax_NNmaskSetFeat(mask.get(), &info.feat));
    }
    // With every gain 1 the output should be the input again, so one int16 step is allowed for
    // rounding.
    ExpectDelayedCopy(mask.get(), c.latency, 1.0, 1.0, false, 1.0);
  }
}

// Covers networks with two estimates per bin: the ratio S / (S + N) is limited to 0..1, raised to
// each output's exponent, and the floor is added last.
TEST(NnMask, GainsFromSpeechAndNoiseEstimates) {
  struct Case {
    double s, n;
    float beta_main, beta_asr, floor;
    double gain_main, gain_asr;
  };
  // Worked values: S 3 and N 1 give 3 / 4 = 0.75, and its square root for exponent 0.5. S -0.5 and
  // N 1 give -0.5 / 0.5 = -1, taken as 0, so the floor of 0.2 is all that remains. S 1 and N -0.5
  // give 1 / 0.5 = 2, taken as 1. In the last row 0.5 + 0.3 = 0.8.
  const Case cases[] = {
      {1, 1, 1, 2, 0, 0.5, 0.25},
      {1, 1, 0, 0, 0, 1.0, 1.0},  // exponent 0: the estimate itself is the gain
      {3, 1, 1, 0.5f, 0, 0.75, std::sqrt(0.75)},
      {-0.5, 1, 0.5f, 0.5f, 0.2f, 0.2, 0.2},  // a negative ratio counts as 0
      {1, -0.5, 1, 1, 0, 1.0, 1.0},           // a ratio above 1 counts as 1
      {1, 1, 1, 1, 0.3f, 0.8, 0.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "S " << c.s << " N " << c.n << " beta " << c.beta_main);
    ModelPtr m = ModelFromJson(ConstNet(160, 642, SpeechNoiseBias(c.s, c.n)));
    MaskPtr mask(Dax_NNmaskInit(m.get(), 16000));
    ASSERT_NE(nullptr, mask);
    ASSERT_EQ(0, Dax_NNmaskSetBeta(mask.get(), c.beta_main, c.beta_asr));
    ASSERT_EQ(0, Dax_NNmaskSetGain(mask.get(), c.floor));
    // Out-of-range settings are refused and change nothing.
    EXPECT_EQ(-2, Dax_NNmaskSetBeta(mask.get(), 2.5f, 1.0f));
    // Here the main exponent is valid and the recognition one is not, the reverse of the call
    // before. Neither may be stored alone, which the signal check at the end would show as a wrong
    // gain.
    EXPECT_EQ(-2, Dax_NNmaskSetBeta(mask.get(), 1.0f, -0.1f));
    // NAN compares false with both limits, so a test for "below 0 or above 2" would let it pass;
    // it needs a check that the value lies inside the range.
    EXPECT_EQ(-2, Dax_NNmaskSetBeta(mask.get(), NAN, 1.0f));
    EXPECT_EQ(-2, Dax_NNmaskSetGain(mask.get(), 1.5f));
    EXPECT_EQ(-2, Dax_NNmaskSetGain(mask.get(), -0.1f));
    ExpectDelayedCopy(mask.get(), 480, c.gain_main, c.gain_asr, true, 3.0);
  }
}

TEST(NnMask, DirectGainsTakeEachOutputsExponent) {
  struct Case {
    float beta_main, beta_asr, floor;
    double gain_main, gain_asr;
  };
  // The network gives 0.25 for each bin. Exponent 0.5 makes it 0.5, exponent 2 makes it 0.0625 and
  // exponent 1.5 makes it 0.125. With a floor of 0.2 the last row becomes 0.25 + 0.2 = 0.45 and
  // 0.5 + 0.2 = 0.7.
  const Case cases[] = {
      {1, 1, 0, 0.25, 0.25},       // the gains as they are
      {1, 0.5f, 0, 0.25, 0.5},     // the square root
      {0, 2, 0, 0.25, 0.0625},     // 0: the gains as they are
      {1, 1.5f, 0, 0.25, 0.125},   // a sharper gain
      {1, 0.5f, 0.2f, 0.45, 0.7},  // the floor after the exponent
  };
  ModelPtr m = ModelFromJson(ConstNet(160, 321, "{\"fill\": 0.25}"));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.beta_main << " " << c.beta_asr << " " << c.floor);
    MaskPtr mask(Dax_NNmaskInit(m.get(), 16000));
    ASSERT_NE(nullptr, mask);
    ASSERT_EQ(0, Dax_NNmaskSetBeta(mask.get(), c.beta_main, c.beta_asr));
    ASSERT_EQ(0, Dax_NNmaskSetGain(mask.get(), c.floor));
    ExpectDelayedCopy(mask.get(), 480, c.gain_main, c.gain_asr, false, 3.0);
  }
}

TEST(NnMask, InitChecksTheModelAgainstTheFeaturesAndTheSynthesis) {
  struct Case {
    int in, out, rate;
    bool ok;
  };
  // Inputs must be whole channels of 80 bands at 16 kHz or 120 at 48 kHz: 170 / 80 and 160 / 120
  // are not whole. Outputs must be 321 or 642 at 16 kHz (window 640), 961 or 1922 at 48 kHz
  // (window 1920). The rate 8000 is refused here although the filter bank alone accepts it.
  const Case cases[] = {
      {160, 321, 16000, true},  {160, 642, 16000, true},  {240, 321, 16000, true},
      {80, 321, 16000, true},    // one channel
      {120, 961, 48000, true},   // one channel of 120 bands
      {320, 321, 16000, true},   // four channels
      {480, 961, 48000, true},   // four channels of 120 bands
      {170, 321, 16000, false},  // not whole mel bands
      {160, 320, 16000, false}, {160, 643, 16000, false}, {160, 161, 16000, false},
      {160, 321, 8000, false},  {160, 321, 44100, false}, {240, 961, 48000, true},
      {240, 1922, 48000, true}, {240, 321, 48000, false}, {160, 961, 48000, false},
  };
  for (const Case& c : cases) {
    ModelPtr m = ModelFromJson(ConstNet(c.in, c.out, "{\"fill\": 1}"));
    MaskPtr mask(Dax_NNmaskInit(m.get(), c.rate));
    EXPECT_EQ(c.ok, mask != nullptr) << c.in << " -> " << c.out << " at " << c.rate;
  }
  EXPECT_EQ(nullptr, Dax_NNmaskInit(nullptr, 16000));
}

TEST(NnMask, InfoAndRefusedFeatureChanges) {
  ModelPtr m = PassThroughModel();
  MaskPtr mask(Dax_NNmaskInit(m.get(), 16000));
  ASSERT_NE(nullptr, mask);
  Dax_NNmaskInfo info;
  ASSERT_EQ(0, Dax_NNmaskGetInfo(mask.get(), &info));
  EXPECT_STREQ("dfsmn_8_16_48k", info.name);
  EXPECT_EQ(320, info.block_bytes);
  EXPECT_EQ(160, info.block);
  EXPECT_EQ(640, info.hop_bytes);
  EXPECT_EQ(4 * 321, info.out_bytes);
  EXPECT_EQ(16000, info.rate);
  EXPECT_EQ(2, info.channels);
  EXPECT_EQ(0.0f, info.gain_floor);
  EXPECT_EQ(20, info.feat.low_freq);
  EXPECT_EQ(40, info.feat.win_ms);
  EXPECT_EQ(20, info.feat.shift_ms);
  EXPECT_EQ(0, info.feat.dither);
  EXPECT_FLOAT_EQ(0.97f, info.feat.preemph);
  EXPECT_EQ(80, info.feat.num_mel);
  EXPECT_FLOAT_EQ(1.1921e-7f, info.feat.log_floor);

  // Configurations that the network or the 40 ms synthesis cannot take.
  const Dax_NNmaskFbankCfg good = info.feat;
  struct Change {
    const char* what;
    void (*apply)(Dax_NNmaskFbankCfg*);
  };
  // Some of these are refused by the mask and not by the filter bank. A 25 ms window is 400
  // samples and so 201 bins, against the network's 321 outputs. Delta order 1 doubles the features
  // to 2 x 80 x 2 = 320 values, against 160 network inputs. Likewise 160 / 60 is not whole, and a
  // 30 ms hop does not fit into 40 ms evenly.
  const Change changes[] = {
      {"bands that do not divide the input", [](Dax_NNmaskFbankCfg* c) { c->num_mel = 60; }},
      {"25 ms window", [](Dax_NNmaskFbankCfg* c) { c->win_ms = 25; }},
      {"hop not dividing the window", [](Dax_NNmaskFbankCfg* c) { c->shift_ms = 30; }},
      {"window beyond the largest transform", [](Dax_NNmaskFbankCfg* c) { c->win_ms = 200; }},
      {"delta features the network does not take",
       [](Dax_NNmaskFbankCfg* c) {
         c->delta_order = 1;
         c->delta_win = 5;
       }},
  };
  for (const Change& ch : changes) {
    Dax_NNmaskFbankCfg cfg = good;
    ch.apply(&cfg);
    EXPECT_EQ(-1, Dax_NNmaskSetFeat(mask.get(), &cfg)) << ch.what;
    ASSERT_EQ(0, Dax_NNmaskGetInfo(mask.get(), &info));
    EXPECT_EQ(2, info.channels) << ch.what;
    EXPECT_EQ(40, info.feat.win_ms) << ch.what;
    EXPECT_EQ(20, info.feat.shift_ms) << ch.what;
    EXPECT_EQ(0, info.feat.delta_order) << ch.what;
  }
  // Besides the reported fields, the signal path must have survived the refusals, so a full run
  // has to give the delayed copy.
  ExpectDelayedCopy(mask.get(), 480, 1.0, 1.0, false, 1.0);

  // The same network input read as four channels of 40 bands.
  Dax_NNmaskFbankCfg bands40 = good;
  bands40.num_mel = 40;
  // A successful change starts the stream over. The check that follows depends on it: its first
  // 480 samples must be zero, although the previous run left signal in the buffers.
  ASSERT_EQ(0, Dax_NNmaskSetFeat(mask.get(), &bands40));
  ASSERT_EQ(0, Dax_NNmaskGetInfo(mask.get(), &info));
  EXPECT_EQ(4, info.channels);
  ExpectDelayedCopy(mask.get(), 480, 1.0, 1.0, false, 1.0);

  std::vector<int16_t> block(320), out(160);
  EXPECT_EQ(-1, Dax_NNmaskRunNs(nullptr, block.data(), out.data()));
  EXPECT_EQ(-1, Dax_NNmaskRunNs(mask.get(), nullptr, out.data()));
  // The main output is required even when a recognition output is supplied; of the two, just the
  // recognition one may be null.
  EXPECT_EQ(-1, Dax_NNmaskRunNs2Chs(mask.get(), block.data(), nullptr, out.data()));
  EXPECT_EQ(-1, Dax_NNmaskSetBeta(nullptr, 1, 1));
  EXPECT_EQ(-1, Dax_NNmaskSetGain(nullptr, 0));
  EXPECT_EQ(-1, Dax_NNmaskGetInfo(nullptr, &info));
  EXPECT_EQ(-1, Dax_NNmaskSetFeat(mask.get(), nullptr));
  EXPECT_EQ(-1, Dax_NNmaskDeInit(nullptr));
}

TEST(NnMask, MaskOfOneFrame) {
  ModelPtr m = ModelFromJson(ConstNet(160, 321, "{\"fill\": 0.25}"));
  MaskPtr mask(Dax_NNmaskInit(m.get(), 16000));
  ASSERT_NE(nullptr, mask);
  // One hop for two channels, 2 x 320 samples. The results start at -1, a value the network cannot
  // give here, so entries left unwritten would be noticed.
  std::vector<int16_t> frame(2 * 320, 1000);
  std::vector<float> values(321, -1.0f);
  ASSERT_EQ(0, Dax_NNmaskRunGetMask(mask.get(), frame.data(), values.data()));
  for (float v : values) ASSERT_EQ(1.0f, v);  // the features are still warming up
  // The 640-sample window is full after the second hop, so from this call on the network's bias is
  // returned in place of the neutral 1.0.
  ASSERT_EQ(0, Dax_NNmaskRunGetMask(mask.get(), frame.data(), values.data()));
  for (float v : values) ASSERT_EQ(0.25f, v);
  EXPECT_EQ(-1, Dax_NNmaskRunGetMask(mask.get(), nullptr, values.data()));
}

// --- filter bank ---

struct FbankDeleter {
  void operator()(Dax_NNmaskFbankObj* f) const { Dax_NNmaskFbankDeInit(f); }
};
using FbankPtr = std::unique_ptr<Dax_NNmaskFbankObj, FbankDeleter>;

TEST(NnMaskFbank, ChannelsBandsAndTransformSizes) {
  struct Init {
    int rate, in_dim, channels;  // 0: refused
  };
  const Init inits[] = {{16000, 160, 2}, {16000, 240, 3}, {16000, 170, 0}, {16000, 0, 0},
                        {8000, 120, 2},  {48000, 240, 2}, {44100, 160, 0}};
  for (const Init& i : inits) {
    FbankPtr fb(Dax_NNmaskFbankInit(i.rate, i.in_dim));
    EXPECT_EQ(i.channels, fb ? Dax_NNmaskFbankGetInChNum(fb.get()) : 0)
        << i.rate << " " << i.in_dim;
  }
  FbankPtr fb(Dax_NNmaskFbankInit(16000, 160));
  ASSERT_NE(nullptr, fb);
  // The scratch size follows the transform length, the next power of two that holds the window:
  // 640 samples need 1024 and 400 need 512, at 8 bytes per point.
  EXPECT_EQ(8 * 1024, Dax_NNmaskFbankGetTmpMemSize(fb.get()));
  EXPECT_EQ(2 * 320 * 2, Dax_NNmaskFbankGetInLen(fb.get()));
  EXPECT_EQ(4 * 160, Dax_NNmaskFbankGetOutLen(fb.get()));
  EXPECT_EQ(640, Dax_NNmaskFbankGetWinLen(fb.get()));
  // The window spans two hops, 640 / 320.
  EXPECT_EQ(2, Dax_NNmaskFbankGetDelayFrmNum(fb.get()));
  Dax_NNmaskFbankCfg cfg;
  ASSERT_EQ(0, Dax_NNmaskFbankGetCfg(fb.get(), &cfg));
  const Dax_NNmaskFbankCfg base = cfg;

  cfg.win_ms = 25;  // 400 samples
  ASSERT_EQ(0, Dax_NNmaskFbankSetCfg(fb.get(), &cfg));
  EXPECT_EQ(8 * 512, Dax_NNmaskFbankGetTmpMemSize(fb.get()));
  cfg.win_ms = 200;  // 3200 samples: no transform that large
  EXPECT_EQ(-1, Dax_NNmaskFbankSetCfg(fb.get(), &cfg));
  // The refused change must leave the last accepted window of 400 samples, not the initial 640.
  EXPECT_EQ(400, Dax_NNmaskFbankGetWinLen(fb.get()));
  cfg = base;
  cfg.num_mel = 60;  // 160 values are not whole 60-band channels
  EXPECT_EQ(-1, Dax_NNmaskFbankSetCfg(fb.get(), &cfg));
  cfg.num_mel = 40;
  // The network input stays at 160 values, so halving the bands doubles the channels: 2 x 80 / 40
  // = 4. Going back to 80 bands below gives 4 x 40 / 80 = 2 again.
  ASSERT_EQ(0, Dax_NNmaskFbankSetCfg(fb.get(), &cfg));
  EXPECT_EQ(4, Dax_NNmaskFbankGetInChNum(fb.get()));
  cfg.num_mel = 80;
  cfg.delta_order = 2;
  cfg.delta_win = 5;
  ASSERT_EQ(0, Dax_NNmaskFbankSetCfg(fb.get(), &cfg));
  EXPECT_EQ(2, Dax_NNmaskFbankGetInChNum(fb.get()));
  // Three sets of 80 floats per channel (static, first and second order) for two channels, 1920
  // bytes.
  EXPECT_EQ(4 * 80 * 3 * 2, Dax_NNmaskFbankGetOutLen(fb.get()));
  // Two hops for the window plus the delta delay for order 2 and half width 2: 2 + 2 x 2 x 3 = 14,
  // so 16 in all.
  EXPECT_EQ(2 + 2 + 2 * 2 * 3, Dax_NNmaskFbankGetDelayFrmNum(fb.get()));
  // Walks over pointers to members, setting one field at a time to zero in an otherwise valid
  // configuration, so a refusal can be put down to that field.
  for (auto bad :
       {&Dax_NNmaskFbankCfg::win_ms, &Dax_NNmaskFbankCfg::shift_ms, &Dax_NNmaskFbankCfg::num_mel}) {
    Dax_NNmaskFbankCfg b = base;
    b.*bad = 0;
    EXPECT_EQ(-1, Dax_NNmaskFbankSetCfg(fb.get(), &b));
  }
}

// Natural-log form of the mel scale, on which 1000 Hz lies at about 1000 mel.
double MelOf(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }

// Log-mel features of one 40 ms frame against a direct computation.
TEST(NnMaskFbank, LogMelFeaturesMatchADirectComputation) {
  FbankPtr fb(Dax_NNmaskFbankInit(16000, 160));
  ASSERT_NE(nullptr, fb);
  // The size is reported in bytes, hence the division by 4 for floats. Run returns -1 until
  // scratch memory has been set.
  std::vector<float> scratch(Dax_NNmaskFbankGetTmpMemSize(fb.get()) / 4);
  ASSERT_EQ(0, Dax_NNmaskFbankSetTmpMem(fb.get(), scratch.data()));
  const auto x = Signals(2, 640, 16000, false);
  std::vector<int16_t> hop(2 * 320);
  std::vector<float> feat(160, -99.0f);
  for (int call = 0; call < 2; ++call) {
    for (int c = 0; c < 2; ++c) {
      std::copy(x[c].begin() + call * 320, x[c].begin() + (call + 1) * 320, hop.begin() + c * 320);
    }
    // The first hop fills just half of the window, so no channel is ready; the second returns the
    // channel count, 2.
    EXPECT_EQ(call == 0 ? 0 : 2, Dax_NNmaskFbankRun(fb.get(), hop.data(), feat.data()));
  }
  const int n = 640, nfft = 1024;
  // 80 overlapping triangles need 82 edge points and so 81 equal steps, here about 34.7 mel each.
  // Each triangle spans two steps, its centre being the left edge of the next one.
  const double lo = MelOf(20), hi = MelOf(8000), step = (hi - lo) / 81;
  for (int c = 0; c < 2; ++c) {
    std::vector<double> s(n);
    double mean = 0.0;
    for (int t = 0; t < n; ++t) mean += x[c][t];
    mean /= n;
    for (int t = 0; t < n; ++t) s[t] = x[c][t] - mean;
    // Runs backwards because it works in place: s[t - 1] must still be the unfiltered sample when
    // s[t] is computed.
    for (int t = n - 1; t > 0; --t) s[t] -= 0.97 * s[t - 1];
    // The first sample has no predecessor and stands in for it, which leaves 0.03 of its value.
    s[0] -= 0.97 * s[0];
    // Hamming window, 0.08 at both ends; it comes after the pre-emphasis, and swapping the two
    // steps would change the result.
    for (int t = 0; t < n; ++t) s[t] *= 0.54 - 0.46 * std::cos(2.0 * M_PI * t / (n - 1));
    std::vector<double> power(nfft / 2);
    for (int k = 0; k < nfft / 2; ++k) {
      double re = 0.0, im = 0.0;
      // Summing over 640 samples with a period of 1024 equals a transform of the frame padded with
      // zeros. Bin 512 can be left out: 8000 Hz is the right edge of the last triangle, where its
      // weight is 0.
      for (int t = 0; t < n; ++t) {
        re += s[t] * std::cos(2.0 * M_PI * k * t / nfft);
        im -= s[t] * std::sin(2.0 * M_PI * k * t / nfft);
      }
      power[k] = re * re + im * im;
    }
    for (int j = 0; j < 80; ++j) {
      const double left = lo + j * step, centre = left + step, right = centre + step;
      double e = 0.0;
      for (int k = 0; k < nfft / 2; ++k) {
        const double m = MelOf(16000.0 * k / nfft);
        if (m > left && m < right) {
          e += power[k] *
               (m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre));
        }
      }
      // The floor keeps the logarithm finite for an empty band, at about -15.9. An error of 2e-3
      // in the logarithm is about 0.2 % of the energy.
      EXPECT_NEAR(std::log(std::max(e, 1.1921e-7)), feat[c * 80 + j], 2e-3) << c << " band " << j;
    }
  }
}

// Each order is the regression over N = (win - 1) / 2 frames either side of
// the order below; a frame comes out order + order x N x (order + 1) frames
// later. For x = a t^2 the first order is 2 a t and the second 2 a.
TEST(NnMaskFbank, DeltaFeaturesOfAQuadratic) {
  struct Case {
    int order, win, delay;
  };
  // Delays worked out: order 2 with window 5 has N = 2 and 2 + 2 x 2 x 3 = 14; order 3 with window
  // 3 has N = 1 and 3 + 3 x 1 x 4 = 15.
  const Case cases[] = {{1, 3, 3}, {1, 5, 5}, {2, 5, 14}, {2, 7, 20}, {3, 3, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "order " << c.order << ", window " << c.win);
    std::unique_ptr<Dax_NNmaskFbankDeltaObj, void (*)(Dax_NNmaskFbankDeltaObj*)> d(
        Dax_NNmaskFbankDeltaInit(c.order, c.win, 3), Dax_NNmaskFbankDeltaDeInit);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(c.order, Dax_NNmaskFbankDeltaGetOrder(d.get()));
    EXPECT_EQ(c.delay, Dax_NNmaskFbankDeltaGetDelayFrmNum(d.get()));
    const int half = (c.win - 1) / 2;
    for (int t = 0; t < c.delay + 40; ++t) {
      // Three quadratics with factors 1, 2 and 3, so values mixed up between dimensions would
      // show. The regression is exact for them: (t + i)^2 - (t - i)^2 = 4ti, and the sum of 4t i^2
      // over 2 i^2 is 2t.
      const float frame[3] = {1.0f * t * t, 2.0f * t * t, 3.0f * t * t};
      ASSERT_EQ(t < c.delay ? 0 : 1, Dax_NNmaskFbankDeltaRun(d.get(), frame)) << t;
      const int at = t - c.delay;         // the frame the output belongs to
      // Order k reaches k x N frames back, 4 frames for order 2 and window 5. This also skips the
      // calls made before any output is ready, where `at` is negative.
      if (at < c.order * half) continue;  // its window still reaches before the first frame
      const float* out = Dax_NNmaskFbankDeltaGetCurBuf(d.get());
      const double expected[] = {1.0 * at * at, 2.0 * at, 2.0, 0.0};
      for (int o = 0; o <= c.order; ++o) {
        for (int i = 0; i < 3; ++i) {
          // The tolerance grows with the square of the frame number because float rounding grows
          // with the size of the values.
          EXPECT_NEAR((i + 1) * expected[o], out[o * 3 + i], 1e-5 * (1 + at * at)) << t;
        }
      }
    }
  }
  // (2 - 1) / 2 is 0 in integers, which would leave the regression's sums empty and its divisor
  // zero.
  EXPECT_EQ(nullptr, Dax_NNmaskFbankDeltaInit(1, 2, 3));  // no half width
  EXPECT_EQ(-1, Dax_NNmaskFbankDeltaRun(nullptr, nullptr));
}

// With delta features the filter bank's features come out as many hops
// later as its delay grows, and their static part is that of the frame the
// delay names.
TEST(NnMaskFbank, DeltaFeaturesComeOutAfterTheReportedDelay) {
  FbankPtr plain(Dax_NNmaskFbankInit(16000, 160));
  FbankPtr delta(Dax_NNmaskFbankInit(16000, 160));
  ASSERT_NE(nullptr, plain);
  ASSERT_NE(nullptr, delta);
  Dax_NNmaskFbankCfg cfg;
  ASSERT_EQ(0, Dax_NNmaskFbankGetCfg(delta.get(), &cfg));
  cfg.delta_order = 1;
  cfg.delta_win = 5;
  ASSERT_EQ(0, Dax_NNmaskFbankSetCfg(delta.get(), &cfg));
  const int lag =
      Dax_NNmaskFbankGetDelayFrmNum(delta.get()) - Dax_NNmaskFbankGetDelayFrmNum(plain.get());
  ASSERT_EQ(1 + 1 * 2 * 2, lag);
  std::vector<float> scratch_plain(Dax_NNmaskFbankGetTmpMemSize(plain.get()) / 4);
  // Asked for after SetCfg, since the scratch size depends on the configuration in force.
  std::vector<float> scratch_delta(Dax_NNmaskFbankGetTmpMemSize(delta.get()) / 4);
  ASSERT_EQ(0, Dax_NNmaskFbankSetTmpMem(plain.get(), scratch_plain.data()));
  ASSERT_EQ(0, Dax_NNmaskFbankSetTmpMem(delta.get(), scratch_delta.data()));

  const int calls = 20;
  const auto x = Signals(2, calls * 320, 16000, false);
  std::vector<std::vector<float>> static_features;  // per call of the plain bank
  std::vector<int16_t> hop(2 * 320);
  std::vector<float> a(160), b(2 * 160);
  for (int call = 0; call < calls; ++call) {
    for (int c = 0; c < 2; ++c) {
      std::copy(x[c].begin() + call * 320, x[c].begin() + (call + 1) * 320, hop.begin() + c * 320);
    }
    const int ready_plain = Dax_NNmaskFbankRun(plain.get(), hop.data(), a.data());
    const int ready_delta = Dax_NNmaskFbankRun(delta.get(), hop.data(), b.data());
    // Stored on the first call too, when nothing is ready, so that the index equals the call
    // number. The delta bank first delivers at call 6, which looks up entry 6 - 5 = 1, the plain
    // bank's first real features.
    static_features.push_back(a);
    EXPECT_EQ(call < 1 ? 0 : 2, ready_plain) << call;
    ASSERT_EQ(call < 1 + lag ? 0 : 2, ready_delta) << call;
    if (ready_delta == 0) continue;
    for (int c = 0; c < 2; ++c) {
      for (int j = 0; j < 80; ++j) {
        // Each channel takes 160 values in the delta bank's output, 80 static and then 80 delta,
        // against 80 in the plain one. Equality is exact because both banks compute the static
        // part from the same samples.
        ASSERT_EQ(static_features[call - lag][c * 80 + j], b[c * 160 + j]) << call << " " << j;
      }
    }
  }
}

// Power of x[from, to).
double Power(const std::vector<int16_t>& x, size_t from, size_t to) {
  // Mean square of the range, which must not be empty since the sum is divided by its length.
  double e = 0.0;
  for (size_t t = from; t < to; ++t) e += static_cast<double>(x[t]) * x[t];
  return e / static_cast<double>(to - from);
}

TEST(NnMask, ComfortNoiseRefillsTheRecognitionOutputOnly) {
  // Every gain 0: the main output is silent, and the recognition output has
  // only the comfort noise, at its level times the input's noise floor.
  ModelPtr m = ModelFromJson(ConstNet(160, 321, "{\"fill\": 0}"));
  const int n = 16000 * 8;
  std::mt19937 rng(3);
  std::normal_distribution<double> d(0.0, 300.0);
  std::vector<std::vector<int16_t>> x(2, std::vector<int16_t>(n));
  for (int t = 0; t < n; ++t) {
    // White noise, 20 dB quieter in the second half; a second channel.
    x[0][t] = static_cast<int16_t>(d(rng) * (t < n / 2 ? 1.0 : 0.1));
    x[1][t] = static_cast<int16_t>(d(rng));
  }
  // The two halves have standard deviations of 300 and 30, so their powers lie 20 dB apart and the
  // noise floor has to follow the drop.
  const double loud = Power(x[0], 16000, n / 2), quiet = Power(x[0], n / 2, n);
  struct Case {
    float level;
    double want_db;  // recognition output over input, both halves
  };
  // The level scales power: 10 log10(0.5) is about -3 dB. For level 0 the ratio has no finite
  // logarithm, so that case checks for exact silence and its last number is not used.
  for (const Case c : {Case{1.0f, 0.0}, Case{0.5f, -3.0}, Case{0.0f, -300.0}}) {
    SCOPED_TRACE(c.level);
    MaskPtr mask(Dax_NNmaskInit(m.get(), 16000));
    ASSERT_NE(nullptr, mask);
    ASSERT_EQ(0, Dax_NNmaskSetComfort(mask.get(), c.level));
    // The call below is written with :: because a test body is a member of a class derived from
    // testing::Test, whose own Run would otherwise be found first.
    std::vector<int16_t> out, asr;
    ::Run(mask.get(), x, &out, &asr);
    EXPECT_EQ(0.0, Power(out, 0, out.size()));
    // After 2 s of each half (the floor falls at once and takes about two
    // seconds to rise).
    const double first = Power(asr, 3 * 16000, n / 2);
    const double second = Power(asr, n / 2 + 2 * 16000, n);
    if (c.level == 0.0f) {
      // Neither power can be negative, so a sum of zero means that both are zero.
      EXPECT_EQ(0.0, first + second);
      continue;
    }
    EXPECT_NEAR(c.want_db, 10.0 * std::log10(first / loud), 1.5);
    EXPECT_NEAR(c.want_db, 10.0 * std::log10(second / quiet), 1.5);
  }
  MaskPtr mask(Dax_NNmaskInit(m.get(), 16000));
  EXPECT_EQ(-2, Dax_NNmaskSetComfort(mask.get(), 4.5f));
  EXPECT_EQ(-2, Dax_NNmaskSetComfort(mask.get(), -1.0f));
  EXPECT_EQ(-2, Dax_NNmaskSetComfort(mask.get(), NAN));
  EXPECT_EQ(-1, Dax_NNmaskSetComfort(nullptr, 1.0f));
}

}  // namespace
