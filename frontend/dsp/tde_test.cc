#include "frontend/dsp/tde.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "frontend/linalg/fft_wrapper.h"

namespace {

constexpr int kBlock = 160;

struct Estimator {
  TDE* tde = nullptr;
  std::vector<char> scratch;
  Estimator(int mics, int refs, int fixed, int range) {
    EXPECT_EQ(0, TDE_init(mics, refs, kBlock, fixed, range, &tde));
    scratch.resize(TDE_getTmpMemSize(tde));
    TDE_setTmpMem(tde, scratch.data());
  }
  ~Estimator() { TDE_free(tde); }
};

// Reference white noise and a microphone that hears it `lag` samples late,
// generated block by block so that the lag can change on the way.
class EchoSource {
 public:
  explicit EchoSource(int ref_scale, int mic_scale = 1)
      : ref_scale_(ref_scale), mic_scale_(mic_scale), history_(1 << 16, 0) {}
  void Next(int lag, int16_t* block) {
    for (int i = 0; i < kBlock; ++i) {
      const int v = static_cast<int>(dist_(gen_));
      history_[pos_ % history_.size()] = v;
      block[kBlock + i] = Clip(v * ref_scale_);
      block[i] = Clip(history_[(pos_ + history_.size() - lag) % history_.size()] * mic_scale_);
      ++pos_;
    }
  }

 private:
  static int16_t Clip(int v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }
  int ref_scale_, mic_scale_;
  std::mt19937 gen_{17};
  std::normal_distribution<float> dist_{0.0f, 2.0f};
  std::vector<int> history_;
  size_t pos_ = 0;
};

void Feed(Estimator& e, EchoSource& src, int lag, int blocks, int16_t* block) {
  for (int k = 0; k < blocks; ++k) {
    src.Next(lag, block);
    TDE_process(e.tde, block);
  }
}

// The estimator's computation done plainly, for one microphone and one
// reference without a fixed delay: each transform whole where the cycle
// needs it (both windows' spectra when a cycle ends, the inverse and the
// decision when the next begins), the bins one by one.
class PlainEstimator {
 public:
  explicit PlainEstimator(const TDE* shape)
      : n_(TDE_fftSize(shape)), k_(TDE_cycleBlocks(shape)), len_(TDE_ringSize(shape)) {
    EXPECT_EQ(0, FFTWrapper_init(n_, 0, &fft_));
    Vector_init(n_, 0, &window_);
    Vector_init(n_, 0, &frame_);
    Vector_init(n_, 0, &corr_);
    for (ComplexVector** v : {&mic_spec_, &ref_spec_, &cross_, &phat_}) {
      ComplexVector_init(n_ / 2, 0, v);
    }
    Window_sqrtHann(window_);
    for (int i = 0; i < n_; ++i) window_->data[i] *= 1.0f / 32768.0f;
    EXPECT_EQ(0, DelayedBuffer_init(1, kBlock, n_ / 2, &mic_line_));
    EXPECT_EQ(0, DelayedBuffer_init(1, kBlock, n_ / 2, &ref_line_));
    mic_ring_.assign(len_, 0);
    ref_ring_.assign(len_, 0);
    for (int j = 0; j < k_; ++j) bins_.push_back(TDE_binsInBlock(shape, j));
  }
  ~PlainEstimator() {
    FFTWrapper_free(fft_);
    for (Vector* v : {window_, frame_, corr_}) Vector_free(v);
    for (ComplexVector* v : {mic_spec_, ref_spec_, cross_, phat_}) ComplexVector_free(v);
    DelayedBuffer_free(mic_line_);
    DelayedBuffer_free(ref_line_);
  }
  int applied() const { return applied_; }
  int raw() const { return raw_; }

  void Process(int16_t* block) {
    for (int i = 0; i < kBlock; ++i) {
      mic_ring_[(writepos_ + i) % len_] = block[i];
      ref_ring_[(writepos_ + i) % len_] = block[kBlock + i];
    }
    writepos_ = (writepos_ + kBlock) % len_;
    DelayedBuffer_process(mic_line_, block);
    DelayedBuffer_process(ref_line_, block + kBlock);
    if (counter_ == 0) Estimate();
    for (int j = 0; j < bins_[counter_]; ++j, ++cursor_) UpdateBin(cursor_);
    if (counter_ == k_ - 2) pending_ = energy_ / (n_ / 2) >= 0.01;
    if (++counter_ == k_) {
      Spectrum(mic_ring_, mic_spec_);
      Spectrum(ref_ring_, ref_spec_);
      readpos_ = (readpos_ + n_) % len_;
      counter_ = 0;
      cursor_ = 0;
    }
  }

 private:
  void Spectrum(const std::vector<int16_t>& ring, ComplexVector* out) {
    for (int i = 0; i < n_; ++i) {
      frame_->data[i] = window_->data[i] * static_cast<float>(ring[(readpos_ + i) % len_]);
    }
    FFTWrapper_rfft(fft_, frame_, out);
  }
  void UpdateBin(int b) {
    const ComplexFloat x = mic_spec_->data[b], y = ref_spec_->data[b];
    ComplexFloat& s = cross_->data[b];
    const float pr = x.real * y.real + x.imag * y.imag;
    const float pi = x.real * y.imag - x.imag * y.real;
    s.real = 0.6f * s.real + (1.0f - 0.6f) * pr;
    s.imag = 0.6f * s.imag + (1.0f - 0.6f) * pi;
    const float mag2 = s.real * s.real + s.imag * s.imag;
    const float mag = std::sqrt(mag2);
    phat_->data[b] =
        mag < 1e-6f ? ComplexFloat{0.0f, 0.0f} : ComplexFloat{s.real / mag, s.imag / mag};
    energy_ += mag2;
  }
  void Estimate() {
    if (pending_) {
      pending_ = false;
      FFTWrapper_rifft(fft_, phat_, corr_);
      int m = -1;
      float peak = -3.4028235e38f;
      for (int i = 0; i < n_; ++i) {
        if (corr_->data[i] > peak) {
          peak = corr_->data[i];
          m = i;
        }
      }
      if (!(peak > 0.0f)) m = 0;
      if (m > n_ / 2) m -= n_;
      raw_ = m;
      if (m <= -81 && std::abs(m - applied_) >= 81) {
        applied_ = m;
        DelayedBuffer_setDelay(ref_line_, std::min(n_ / 2, -m));
      }
    }
    energy_ = 0.0;
  }

  const int n_, k_, len_;
  FFTWrapper* fft_ = nullptr;
  Vector *window_ = nullptr, *frame_ = nullptr, *corr_ = nullptr;
  ComplexVector *mic_spec_ = nullptr, *ref_spec_ = nullptr, *cross_ = nullptr, *phat_ = nullptr;
  DelayedBuffer *mic_line_ = nullptr, *ref_line_ = nullptr;
  std::vector<int16_t> mic_ring_, ref_ring_;
  std::vector<int> bins_;
  int writepos_ = 0, readpos_ = 0, counter_ = 0, cursor_ = 0;
  double energy_ = 0.0;
  bool pending_ = false;
  int raw_ = 0, applied_ = 0;
};

}  // namespace

TEST(TDE, SetUpTable) {
  struct Case {
    int fixed, range, mode, d, n, k, l;
    std::vector<int> balance;
  };
  const Case cases[] = {
      {-1600, 4800, 2, 4800, 16384, 5, 16480, {0, 2730, 2731, 2731, 0}},
      {-1600, 1280, 2, 1280, 4096, 5, 4160, {0, 682, 683, 683, 0}},
      {0, 0, 2, 16000, 32768, 5, 32800, {0, 5461, 5461, 5462, 0}},
      {0, 640, 2, 640, 2048, 4, 2080, {0, 512, 512, 0}},
      {0, 300, 2, 480, 1024, 3, 1120, {0, 512, 0}},
      {-1600, -1, 1, 0, 0, 0, 0, {}},
      {0, -1, 0, 0, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    TDE* t = nullptr;
    ASSERT_EQ(0, TDE_init(1, 1, kBlock, c.fixed, c.range, &t));
    EXPECT_EQ(c.mode, TDE_mode(t)) << c.range;
    EXPECT_EQ(c.d, TDE_searchRange(t)) << c.range;
    EXPECT_EQ(c.n, TDE_fftSize(t)) << c.range;
    EXPECT_EQ(c.k, TDE_cycleBlocks(t)) << c.range;
    EXPECT_EQ(c.l, TDE_ringSize(t)) << c.range;
    EXPECT_EQ(16 * c.n / 2, TDE_getTmpMemSize(t)) << c.range;
    for (int j = 0; j < c.k; ++j) EXPECT_EQ(c.balance[j], TDE_binsInBlock(t, j)) << c.range;
    EXPECT_EQ(c.fixed, TDE_delay(t));
    TDE_free(t);
  }
  TDE* t = nullptr;
  ASSERT_EQ(0, TDE_init(1, 0, kBlock, -1600, 4800, &t));  // no reference: pass-through
  EXPECT_EQ(0, TDE_mode(t));
  TDE_free(t);
  EXPECT_EQ(0, TDE_getTmpMemSize(nullptr));
}

// Fixed delays only: F < 0 delays the reference, F > 0 the microphone.
TEST(TDE, FixedDelayDelaysOneSide) {
  for (int fixed : {-1600, 320}) {
    Estimator e(1, 1, fixed, -1);
    std::vector<int16_t> mic, ref, out_mic, out_ref;
    int16_t block[2 * kBlock];
    for (int k = 0; k < 20; ++k) {
      for (int i = 0; i < kBlock; ++i) {
        block[i] = static_cast<int16_t>(k * kBlock + i);
        block[kBlock + i] = static_cast<int16_t>(-(k * kBlock + i));
      }
      mic.insert(mic.end(), block, block + kBlock);
      ref.insert(ref.end(), block + kBlock, block + 2 * kBlock);
      TDE_process(e.tde, block);
      out_mic.insert(out_mic.end(), block, block + kBlock);
      out_ref.insert(out_ref.end(), block + kBlock, block + 2 * kBlock);
    }
    const int dm = fixed > 0 ? fixed : 0, dr = fixed < 0 ? -fixed : 0;
    for (size_t i = 0; i < mic.size(); ++i) {
      ASSERT_EQ(i < size_t(dm) ? 0 : mic[i - dm], out_mic[i]) << fixed << " " << i;
      ASSERT_EQ(i < size_t(dr) ? 0 : ref[i - dr], out_ref[i]) << fixed << " " << i;
    }
    EXPECT_EQ(fixed, TDE_delay(e.tde));
  }
}

// The microphone hears the reference d samples late. Lags below 81 are only
// recorded, larger ones are applied (the delayed reference then lines up with
// the microphone), and a later estimate that moved by less than 81 samples
// is recorded but not applied. A larger smallest move (TDE_setMinMove)
// holds later moves below it, never the first estimate.
TEST(TDE, EstimatesAndAppliesTheEchoLag) {
  struct Step {
    int lag, raw, applied;
  };
  struct Scenario {
    int min_move;  // 0: not set
    std::vector<Step> steps;
  };
  const std::vector<Scenario> scenarios = {
      {0, {{60, -60, 0}}},
      {0, {{500, -500, -500}, {540, -540, -500}, {3000, -3000, -3000}}},
      {40, {{500, -500, -500}, {540, -540, -500}, {600, -600, -600}}},  // below 81: 81
      {240, {{100, -100, -100}, {300, -300, -100}, {340, -340, -340}, {100, -100, -100}}},
      {240, {{3000, -3000, -3000}, {2900, -2900, -3000}, {3200, -3200, -3000}}},
  };
  for (const Scenario& scenario : scenarios) {
    const std::vector<Step>& steps = scenario.steps;
    SCOPED_TRACE(testing::Message() << "smallest move " << scenario.min_move);
    Estimator e(1, 1, 0, 4800);
    if (scenario.min_move != 0) TDE_setMinMove(e.tde, scenario.min_move);
    EchoSource src(1000, 1000);
    int16_t block[2 * kBlock];
    for (const Step& s : steps) {
      Feed(e, src, s.lag, 5 * 30, block);  // 30 cycles of 5 blocks
      EXPECT_EQ(s.raw, TDE_refOffset(e.tde)) << "lag " << s.lag;
      EXPECT_EQ(s.applied, TDE_delay(e.tde)) << "lag " << s.lag;
    }
    if (steps.back().applied == -steps.back().lag) {
      src.Next(steps.back().lag, block);
      TDE_process(e.tde, block);
      EXPECT_TRUE(std::equal(block, block + kBlock, block + kBlock)) << "aligned";
    }
  }
}

// A reference far below the energy threshold takes no estimate, although its
// phase carries the lag; the same signal louder does. The fixed delay adds
// to both figures.
TEST(TDE, QuietReferenceTakesNoEstimate) {
  for (int ref_scale : {0, 1}) {
    Estimator e(1, 1, -320, 4800);
    EchoSource src(ref_scale, 1000);
    int16_t block[2 * kBlock];
    Feed(e, src, 500 + 320, 5 * 30, block);
    EXPECT_EQ(-320, TDE_refOffset(e.tde)) << ref_scale;
    EXPECT_EQ(-320, TDE_delay(e.tde)) << ref_scale;
  }
  Estimator e(1, 1, -320, 4800);
  EchoSource src(500, 1000);
  int16_t block[2 * kBlock];
  Feed(e, src, 500 + 320, 5 * 30, block);
  EXPECT_EQ(-820, TDE_refOffset(e.tde));
  EXPECT_EQ(-820, TDE_delay(e.tde));
}

// A restarted estimator behaves as a new one with the same arguments: after
// an estimate and a moved lag, the same input gives the same blocks and the
// same figures, sample for sample.
TEST(TDE, RestartEqualsANewEstimator) {
  struct Case {
    int fixed, range;
  };
  // Without a fixed delay there is no fixed delay line to clear.
  for (const Case c : {Case{-480, 4800}, Case{-480, -1}, Case{0, 4800}}) {
    SCOPED_TRACE(testing::Message() << "fixed " << c.fixed << " range " << c.range);
    Estimator used(1, 1, c.fixed, c.range);
    EchoSource warm(1000, 1000);
    int16_t block[2 * kBlock];
    Feed(used, warm, 900, 5 * 30, block);
    if (c.range > 0) {
      ASSERT_EQ(-900, TDE_delay(used.tde));
    }
    TDE_restart(used.tde);
    EXPECT_EQ(c.fixed, TDE_delay(used.tde));
    EXPECT_EQ(c.fixed, TDE_refOffset(used.tde));
    Estimator fresh(1, 1, c.fixed, c.range);
    EchoSource a(1000, 1000), b(1000, 1000);
    int16_t x[2 * kBlock], y[2 * kBlock];
    for (int k = 0; k < 5 * 40; ++k) {
      const int lag = k < 100 ? 300 : 2000;
      a.Next(lag, x);
      b.Next(lag, y);
      TDE_process(used.tde, x);
      TDE_process(fresh.tde, y);
      ASSERT_TRUE(std::equal(x, x + 2 * kBlock, y)) << "block " << k;
      ASSERT_EQ(TDE_delay(fresh.tde), TDE_delay(used.tde)) << "block " << k;
      ASSERT_EQ(TDE_refOffset(fresh.tde), TDE_refOffset(used.tde)) << "block " << k;
    }
    if (c.range > 0) {
      EXPECT_EQ(-2000, TDE_delay(used.tde));
    }
  }
}

// A restart that keeps the delay leaves the alignment and what the delay
// lines hold: the same input gives the blocks of an estimator never
// restarted. Its fresh estimates then move the lag as later estimates do
// (here by 240 samples or more), where a new estimator takes its first as
// it comes.
TEST(TDE, RestartKeepingDelayKeepsTheAlignment) {
  Estimator kept(1, 1, -480, 4800), twin(1, 1, -480, 4800), fresh(1, 1, -480, 4800);
  EchoSource a(1000, 1000), b(1000, 1000), c(1000, 1000);
  int16_t x[2 * kBlock], y[2 * kBlock], z[2 * kBlock];
  for (Estimator* e : {&kept, &twin, &fresh}) TDE_setMinMove(e->tde, 240);
  Feed(kept, a, 900, 5 * 30, x);
  Feed(twin, b, 900, 5 * 30, y);
  Feed(fresh, c, 900, 5 * 30, z);
  ASSERT_EQ(-900, TDE_delay(kept.tde));
  TDE_restartKeepingDelay(kept.tde);
  TDE_restart(fresh.tde);
  EXPECT_EQ(-900, TDE_delay(kept.tde));
  for (int k = 0; k < 5 * 30; ++k) {
    a.Next(900, x);
    b.Next(900, y);
    TDE_process(kept.tde, x);
    TDE_process(twin.tde, y);
    ASSERT_TRUE(std::equal(x, x + 2 * kBlock, y)) << "block " << k;
    ASSERT_EQ(-900, TDE_delay(kept.tde)) << "block " << k;
  }
  TDE_restartKeepingDelay(kept.tde);
  Feed(kept, a, 1000, 5 * 30, x);
  Feed(fresh, c, 1000, 5 * 30, z);
  EXPECT_EQ(-1000, TDE_refOffset(kept.tde));
  EXPECT_EQ(-900, TDE_delay(kept.tde));
  EXPECT_EQ(-1000, TDE_delay(fresh.tde));
}

// The estimator spreads its transforms over the blocks of a cycle; block by
// block it gives what the plain computation gives, to the bit: the same
// delayed samples, the same raw and applied lags, for cycles of 5, 4 and 3
// blocks, through a move of the echo's lag and a restart in mid-cycle.
TEST(TDE, SpreadWorkEqualsThePlainComputation) {
  struct Case {
    int range, first_lag, second_lag;
  };
  for (const Case c : {Case{4800, 700, 2500}, Case{640, 300, 600}, Case{480, 200, 420}}) {
    SCOPED_TRACE(testing::Message() << "range " << c.range);
    Estimator e(1, 1, 0, c.range);
    auto plain = std::make_unique<PlainEstimator>(e.tde);
    EchoSource src(1000, 1000);
    int16_t x[2 * kBlock], y[2 * kBlock];
    const int restart = 10 * TDE_cycleBlocks(e.tde) + 2;
    for (int k = 0; k < 300; ++k) {
      if (k == restart) {
        TDE_restart(e.tde);
        plain = std::make_unique<PlainEstimator>(e.tde);
      }
      src.Next(k < 150 ? c.first_lag : c.second_lag, x);
      std::copy(x, x + 2 * kBlock, y);
      TDE_process(e.tde, x);
      plain->Process(y);
      ASSERT_TRUE(std::equal(x, x + 2 * kBlock, y)) << "block " << k;
      ASSERT_EQ(plain->applied(), TDE_delay(e.tde)) << "block " << k;
      ASSERT_EQ(plain->raw(), TDE_refOffset(e.tde)) << "block " << k;
    }
    EXPECT_EQ(-c.second_lag, TDE_delay(e.tde));
  }
}

// Delay line: each channel comes out `delay` samples late, zeros first.
TEST(DelayedBuffer, DelaysEveryChannel) {
  for (int delay : {0, 1, 100, 160, 333, 500}) {
    DelayedBuffer* db = nullptr;
    ASSERT_EQ(0, DelayedBuffer_init(2, kBlock, 500, &db));
    DelayedBuffer_setDelay(db, delay);
    EXPECT_EQ(delay, DelayedBuffer_getDelay(db));
    int16_t block[2 * kBlock];
    for (int k = 0; k < 10; ++k) {
      for (int i = 0; i < kBlock; ++i) {
        block[i] = static_cast<int16_t>(1 + k * kBlock + i);
        block[kBlock + i] = static_cast<int16_t>(-1 - k * kBlock - i);
      }
      DelayedBuffer_process(db, block);
      for (int i = 0; i < kBlock; ++i) {
        const int s = k * kBlock + i - delay;
        ASSERT_EQ(s < 0 ? 0 : 1 + s, block[i]) << delay << " " << k << " " << i;
        ASSERT_EQ(s < 0 ? 0 : -1 - s, block[kBlock + i]) << delay << " " << k << " " << i;
      }
    }
    EXPECT_EQ(2, DelayedBuffer_numChannels(db));
    EXPECT_EQ(kBlock, DelayedBuffer_blockSize(db));
    EXPECT_EQ(500, DelayedBuffer_capacity(db));
    DelayedBuffer_free(db);
  }
}

TEST(TDEDeathTest, PreconditionsNameTheExpression) {
  DelayedBuffer* db = nullptr;
  ASSERT_EQ(0, DelayedBuffer_init(1, kBlock, 100, &db));
  EXPECT_DEATH(
      DelayedBuffer_setDelay(db, 101),
      "DelayedBuffer_setDelay: DelayedBuffer:[0-9]+: .*delay >= 0 && delay <= this1->capacity");
  EXPECT_DEATH(DelayedBuffer_setDelay(db, -1), "delay >= 0 && delay <= this1->capacity");
  DelayedBuffer_free(db);
  DelayedBuffer* none = nullptr;
  EXPECT_DEATH(DelayedBuffer_init(1, kBlock, 0, &none), "capacity > 0");
  TDE* t = nullptr;
  EXPECT_DEATH(TDE_init(0, 1, kBlock, 0, 0, &t), "TDE_init: TDE:[0-9]+: .*nummics > 0");
  EXPECT_DEATH(TDE_init(1, -1, kBlock, 0, 0, &t), "numrefs >= 0");
  EXPECT_DEATH(TDE_init(1, 1, 0, 0, 0, &t), "blocksize > 0");
}

// With TDE_setConfirm(n) a move of the applied lag needs n estimates in a
// row: a lag the echo visits for two estimates moves it at n = 1 and not at
// n = 6, a lag that stays is applied with the sixth estimate that finds it,
// and the first estimate is applied as it comes. Estimates that find no lag
// (a lag under 81 samples) never move it.
TEST(TDE, ConfirmedMovesOnly) {
  struct Case {
    int visit;    // cycles of the second lag (its estimates come a few cycles later);
                  // 0: 40 cycles of a lag too short to be found instead
    int confirm;  // 0: not set
    bool moves;   // the applied lag reaches the second lag
  };
  const Case cases[] = {{4, 0, true}, {4, 1, true}, {4, 6, false}, {40, 6, true}, {0, 6, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.visit << " cycles, confirm " << c.confirm);
    Estimator e(1, 1, 0, 1280);
    if (c.confirm != 0) TDE_setConfirm(e.tde, c.confirm);
    EchoSource src(1000, 1000);
    int16_t block[2 * kBlock];
    std::vector<int> raw, applied;
    auto run = [&](int lag, int cycles) {
      for (int k = 0; k < cycles; ++k) {
        Feed(e, src, lag, 5, block);
        raw.push_back(TDE_refOffset(e.tde));
        applied.push_back(TDE_delay(e.tde));
      }
    };
    run(300, 40);
    const auto first = std::find(raw.begin(), raw.end(), -300) - raw.begin();
    ASSERT_LT(first, 40);
    EXPECT_EQ(-300, applied[first]) << "the first estimate";
    if (c.visit == 0) {
      run(60, 40);
      EXPECT_EQ(-60, raw.back());
      EXPECT_EQ(-300, applied.back());
      continue;
    }
    run(1000, c.visit);
    run(300, 40);
    const auto found = std::find(raw.begin() + 40, raw.end(), -1000) - raw.begin();
    ASSERT_LT(found, static_cast<long>(raw.size()));
    const auto reached = std::find(applied.begin(), applied.end(), -1000) - applied.begin();
    EXPECT_EQ(c.moves, reached < static_cast<long>(applied.size()));
    if (c.moves) {
      EXPECT_EQ(found + (c.confirm > 1 ? c.confirm - 1 : 0), reached);
    } else {
      EXPECT_EQ(2, std::count(raw.begin(), raw.end(), -1000));
    }
    EXPECT_EQ(-300, applied.back());
  }
}

// Reference white noise heard through two paths, each a lag and a gain, both
// changeable block by block.
class TwoPathSource {
 public:
  TwoPathSource() : history_(1 << 16, 0) {}
  void Next(int lag1, float gain1, int lag2, float gain2, int16_t* block) {
    const size_t n = history_.size();
    for (int i = 0; i < kBlock; ++i) {
      history_[pos_ % n] = dist_(gen_);
      block[kBlock + i] = Clip(history_[pos_ % n]);
      block[i] =
          Clip(gain1 * history_[(pos_ + n - lag1) % n] + gain2 * history_[(pos_ + n - lag2) % n]);
      ++pos_;
    }
  }

 private:
  static int16_t Clip(float v) { return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f)); }
  std::mt19937 gen_{23};
  std::normal_distribution<float> dist_{0.0f, 2000.0f};
  std::vector<float> history_;
  size_t pos_ = 0;
};

// With confirmations, an echo within 81 samples of the fixed alignment is an
// estimate of the applied lag: a lone visit elsewhere is not taken as a first
// estimate (as it is without confirmations), and a lag that stays is applied
// after the confirmations.
TEST(TDE, AnEchoAtTheFixedAlignmentSettlesIt) {
  struct Case {
    int confirm;
    int visit;    // cycles of the lag of 1000 samples
    int applied;  // the applied lag at the end of the visit and 10 cycles after
  };
  const Case cases[] = {{1, 4, -1000}, {6, 4, 0}, {6, 40, -1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "confirm " << c.confirm << ", " << c.visit << " cycles");
    Estimator e(1, 1, 0, 1280);
    TDE_setConfirm(e.tde, c.confirm);
    EchoSource src(1000, 1000);
    int16_t block[2 * kBlock];
    Feed(e, src, 60, 5 * 40, block);
    ASSERT_EQ(-60, TDE_refOffset(e.tde));
    ASSERT_EQ(0, TDE_delay(e.tde));
    Feed(e, src, 1000, 5 * c.visit, block);
    Feed(e, src, c.applied == 0 ? 60 : 1000, 5 * 10, block);
    EXPECT_EQ(c.applied, TDE_delay(e.tde));
  }
}

// TDE_setOldPeak: a second path louder than the applied one draws the peak
// away (the first at 0.7 of its gain), but while the applied lag keeps half
// of the peak's correlation the move waits; when the first path goes (an
// echo-path change) the move is made after its confirmations. Without the
// test the peak moves it.
TEST(TDE, AMoveWaitsWhileTheEchoReachesTheAppliedLag) {
  struct Case {
    int percent;     // 0: not set
    float residual;  // the first path's gain once the second is there
    bool moves;
  };
  const Case cases[] = {{0, 0.7f, true}, {50, 0.7f, false}, {50, 0.0f, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.percent << " %, first path " << c.residual);
    Estimator e(1, 1, 0, 1280);
    TDE_setConfirm(e.tde, 3);
    if (c.percent != 0) TDE_setOldPeak(e.tde, c.percent);
    TwoPathSource src;
    int16_t block[2 * kBlock];
    for (int k = 0; k < 5 * 40; ++k) {
      src.Next(300, 0.5f, 700, 0.0f, block);
      TDE_process(e.tde, block);
    }
    ASSERT_EQ(-300, TDE_delay(e.tde));
    int first_seen = -1, reached = -1;
    for (int k = 0; k < 40; ++k) {
      for (int b = 0; b < 5; ++b) {
        src.Next(300, 0.5f * c.residual, 700, 0.5f, block);
        TDE_process(e.tde, block);
      }
      if (first_seen < 0 && TDE_refOffset(e.tde) == -700) first_seen = k;
      if (reached < 0 && TDE_delay(e.tde) == -700) reached = k;
    }
    ASSERT_GE(first_seen, 0) << "the peak follows the louder path";
    EXPECT_EQ(c.moves, reached >= 0);
    if (c.moves) {
      EXPECT_LE(reached, first_seen + 4);
    }
  }
}

TEST(TDE, RestartForgetsTheSettledAlignment) {
  Estimator e(1, 1, 0, 1280);
  TDE_setConfirm(e.tde, 6);
  EchoSource src(1000, 1000);
  int16_t block[2 * kBlock];
  Feed(e, src, 60, 5 * 40, block);
  TDE_restartKeepingDelay(e.tde);
  Feed(e, src, 60, 5 * 20, block);
  Feed(e, src, 1000, 5 * 4, block);
  EXPECT_EQ(0, TDE_delay(e.tde)) << "kept: the visit needs its confirmations";
  TDE_restart(e.tde);
  Feed(e, src, 1000, 5 * 20, block);
  EXPECT_EQ(-1000, TDE_delay(e.tde)) << "restarted: the first estimate is taken as it comes";
}

// TDE_setInRange(1): the correlation reaches N/2 (2048 samples for a range
// of 1280); a peak beyond the range is no estimate and leaves the applied
// lag, which the whole search moves.
TEST(TDE, APeakBeyondTheRangeIsNoEstimate) {
  for (int in_range : {0, 1}) {
    SCOPED_TRACE(in_range);
    Estimator e(1, 1, 0, 1280);
    TDE_setInRange(e.tde, in_range);
    EchoSource src(1000, 1000);
    int16_t block[2 * kBlock];
    Feed(e, src, 300, 5 * 40, block);
    ASSERT_EQ(-300, TDE_delay(e.tde));
    Feed(e, src, 1900, 5 * 40, block);
    EXPECT_EQ(-1900, TDE_refOffset(e.tde));
    EXPECT_EQ(in_range == 1 ? -300 : -1900, TDE_delay(e.tde));
  }
}
