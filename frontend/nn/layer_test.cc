/*
 * Checks the layers' arithmetic against hand-worked numbers and plain reference code. A typical
 * test fills a parameter array, initialises a layer, binds the array, processes a small matrix and
 * compares the resulting rows. Several tests put NaN into the padding lanes, so a kernel that let
 * padding leak into a result would show it at once. The recurrent and windowed layers are run for
 * two blocks in a row, because their second result depends on state left by the first. The last
 * test checks that bad shapes end the process with a message naming the failed condition.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "frontend/nn/layer_activations.h"
#include "frontend/nn/layer_attention.h"
#include "frontend/nn/layer_dense.h"
#include "frontend/nn/layer_gru.h"
#include "frontend/nn/layer_pooling.h"
#include "tests/support/frontend/test_matrices.h"
#include "tests/support/frontend/text_model_writer.h"

namespace {

using testmat::ExpectRows;
using testmat::MakeMatrix;
using testmat::Rows;
using testmat::Zeros;
using textmodel::ModelArray;
constexpr float kNaN = testmat::kNaN;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Uses the identity sigmoid(x) = 0.5 + 0.5 tanh(x / 2) on the approximated tanh, so the references
// carry the same approximation error as the layers and tight tolerances remain possible.
float RefSigmoid(float x) { return 0.5f + 0.5f * TanhApprox_tanh(0.5f * x); }

TEST(TanhApprox, PointsAndSaturation) {
  EXPECT_EQ(TanhApprox_tanh(0.0f), 0.0f);
  EXPECT_NEAR(TanhApprox_tanh(0.5f), 0.462116f, 1e-6f);
  // Exact equality holds because x = 1 falls on a table entry: there are 25 entries per unit,
  // which puts x = 8 at entry 200.
  EXPECT_EQ(TanhApprox_tanh(1.0f), TANSIG_TABLE[25]);
  EXPECT_FLOAT_EQ(TANSIG_TABLE[25], 0.761594f);
  EXPECT_EQ(TanhApprox_tanh(8.0f), 1.0f);
  EXPECT_EQ(TanhApprox_tanh(100.0f), 1.0f);
  EXPECT_EQ(TanhApprox_tanh(-8.0f), -1.0f);
  // NaN comes out as 1, not as NaN, so a bad input does not spread through the tanh.
  EXPECT_EQ(TanhApprox_tanh(kNaN), 1.0f);
  // The stored entries that differ from plain rounding.
  EXPECT_FLOAT_EQ(TANSIG_TABLE[70], 0.992631f);
  EXPECT_FLOAT_EQ(TANSIG_TABLE[170], 0.999997f);
  EXPECT_EQ(TANSIG_TABLE[190], 1.0f);
  EXPECT_EQ(TANSIG_TABLE[200], 1.0f);
}

// Steps of 0.001 land between the table entries as well as on them, and the range of -12 to 12
// runs past the saturation at 8. The odd symmetry is compared exactly, the distance to the real
// tanh only by its maximum.
TEST(TanhApprox, OddAndCloseToTanhEverywhere) {
  float worst = 0.0f;
  for (int i = -12000; i <= 12000; ++i) {
    const float x = i * 0.001f;
    EXPECT_EQ(TanhApprox_tanh(-x), -TanhApprox_tanh(x)) << x;
    worst = std::max(worst, std::fabs(TanhApprox_tanh(x) - static_cast<float>(std::tanh(x))));
  }
  EXPECT_LT(worst, 5e-6f);
}

// One activation run: in and want have the same length, and type is the code given to
// Activation_init.
struct ActCase {
  int type;
  std::vector<float> in;
  std::vector<float> want;
};

TEST(Activation, AppliesEachFunctionInPlace) {
  const float kLog = std::log(0.5f);
  const float e2 = std::exp(2.0f);
  // In the softmax case {1, 3, 1} the common factor e cancels, leaving 1 / (2 + e^2) = 0.107 and
  // e^2 / (2 + e^2) = 0.787. Type 5 is the logarithm of type 4, hence log 0.5 for two equal
  // inputs.
  const std::vector<ActCase> cases = {
      {0, {-1.0f, 2.0f}, {-1.0f, 2.0f}},
      {1, {-1.0f, -0.0f, -1e-30f, 3.0f}, {0.0f, -0.0f, 0.0f, 3.0f}},
      {2, {0.5f, -0.5f}, {0.462116f, -0.462116f}},
      {3, {0.0f, 1.0f}, {0.5f, RefSigmoid(1.0f)}},
      {4, {0.0f, 0.0f}, {0.5f, 0.5f}},
      {4, {1.0f, 3.0f, 1.0f}, {1 / (2 + e2), e2 / (2 + e2), 1 / (2 + e2)}},
      {5, {0.0f, 0.0f}, {kLog, kLog}},
      // A sum below 1e-6 leaves the exponentials as they are.
      {4, {-kInf, -kInf}, {0.0f, 0.0f}},
      {5, {-kInf, -kInf}, {0.0f, 0.0f}},
  };
  for (const ActCase& c : cases) {
    Activation* act = nullptr;
    ASSERT_EQ(0, Activation_init(c.type, &act));
    EXPECT_EQ(Activation_type(act), c.type);
    Vector* v = nullptr;
    ASSERT_EQ(0, Vector_init(static_cast<int>(c.in.size()), 0, &v));
    // The lanes past size are set to NaN. They must not enter the softmax sum, and the loop after
    // the comparison expects them to be NaN still.
    for (int i = 0; i < Vector_rawSize(v); ++i) v->data[i] = i < v->size ? c.in[i] : kNaN;
    Activation_process(act, v);
    for (int i = 0; i < v->size; ++i) {
      EXPECT_NEAR(v->data[i], c.want[i], 1e-6f) << "type " << c.type << " element " << i;
      // EXPECT_NEAR cannot tell -0 from 0, so the sign is checked separately: type 1 keeps -0 but
      // turns -1e-30 into +0.
      EXPECT_EQ(std::signbit(v->data[i]), std::signbit(c.want[i])) << c.type << " " << i;
    }
    for (int i = v->size; i < Vector_rawSize(v); ++i) EXPECT_TRUE(std::isnan(v->data[i]));
    Vector_free(v);
    Activation_free(act);
  }
  Activation* act = nullptr;
  EXPECT_EQ(-97, Activation_init(6, &act));
  EXPECT_EQ(-97, Activation_init(-1, &act));
  // A rejected type must leave the caller's pointer alone.
  EXPECT_EQ(act, nullptr);
}

TEST(Dense, MultipliesEveryChannelAndIgnoresPadding) {
  // 2 channels, 3 -> 2, padding lanes of weights, bias and input are NaN.
  ModelArray p;
  p.Matrix(2, 3, [](int i, int j) { return static_cast<float>(i * 3 + j + 1); });  // 1 2 3 / 4 5 6
  p.Vector(2, [](int j) { return j == 0 ? 0.5f : -100.0f; });
  // Rows are padded to 4 floats: two weight rows take 8 and the bias vector takes 4. Without a
  // bias the layer counts only the first 8.
  ASSERT_EQ(p.values.size(), 12u);
  auto in = MakeMatrix({{1, 0, -1}, {2, 1, 0}});
  for (int hasbias : {0, 1}) {
    Dense* d = nullptr;
    ASSERT_EQ(0, Dense_init(2, 3, 2, hasbias, 1, &d));
    // The calls go through the mounted record, so the test covers the function table as well as
    // the layer.
    Layer rec;
    Dense_mount(d, &rec);
    EXPECT_EQ(rec.numParams(d), hasbias ? 12 : 8);
    EXPECT_EQ(rec.params(d), nullptr);
    rec.setParams(d, p.values.data());
    EXPECT_EQ(rec.params(d), p.values.data());
    auto out = Zeros(2, 2);
    rec.process(d, in.get(), out.get());
    // W x = (-2, -2) and (4, 13); ReLU after the bias.
    if (hasbias) {
      // Second channel: 4 + 0.5 = 4.5, and 13 - 100 = -87 is cut to 0. The first channel's -1.5
      // and -102 are cut as well.
      ExpectRows(out.get(), {{0.0f, 0.0f}, {4.5f, 0.0f}});
    } else {
      ExpectRows(out.get(), {{0.0f, 0.0f}, {4.0f, 13.0f}});
    }
    rec.free(d);
  }
}

TEST(GRU, TwoHandStepsAndFoldedBiases) {
  // 1 channel, 2 -> 2, distinct values everywhere.
  const int di = 2, dout = 2;
  ModelArray p;
  auto w = [](float base) { return [base](int i, int j) { return base + 0.1f * i - 0.07f * j; }; };
  p.Matrix(dout, di, w(0.3f)).Matrix(dout, di, w(-0.2f)).Matrix(dout, di, w(0.5f));  // Wz Wr Wh
  p.Matrix(dout, dout, w(0.1f)).Matrix(dout, dout, w(0.4f)).Matrix(dout, dout, w(-0.3f));
  auto b = [](float base) { return [base](int j) { return base + 0.05f * j; }; };
  p.Vector(dout, b(0.1f)).Vector(dout, b(-0.1f)).Vector(dout, b(0.2f));   // bz br bh
  p.Vector(dout, b(0.3f)).Vector(dout, b(0.05f)).Vector(dout, b(-0.2f));  // cz cr ch
  // GRU_setParams changes the array it is given, so the layer gets a copy and p.values stays as
  // the unfolded reference.
  std::vector<float> params = p.values;

  // Reference in plain arithmetic on the values before folding.
  auto at = [&](int m, int i, int j) { return p.values[m * 8 + i * 4 + j]; };  // 2x2 stretches
  // The six matrices take 2 x 4 floats each, so the bias vectors start at 48 and follow every 4
  // floats: bias(3, 1) is element 61.
  auto bias = [&](int v, int j) { return p.values[48 + v * 4 + j]; };
  std::vector<float> h(2, 0.0f);
  auto step = [&](const std::vector<float>& x) {
    // The gate multiplies the whole recurrent term, its bias included. That is why ch cannot be
    // folded into bh, while bz and cz are simply added together and can be.
    auto lin = [&](int wm, int um, int bv, int cv, int j, const std::vector<float>& gate) {
      float a = bias(bv, j), u = bias(cv, j);
      for (int k = 0; k < 2; ++k) a += at(wm, j, k) * x[k];
      for (int k = 0; k < 2; ++k) u += at(um, j, k) * h[k];
      return gate.empty() ? a + u : a + gate[j] * u;
    };
    std::vector<float> r(2), c(2), z(2), none;
    for (int j = 0; j < 2; ++j) r[j] = RefSigmoid(lin(1, 4, 1, 4, j, none));
    for (int j = 0; j < 2; ++j) c[j] = TanhApprox_tanh(lin(2, 5, 2, 5, j, r));
    for (int j = 0; j < 2; ++j) z[j] = RefSigmoid(lin(0, 3, 0, 3, j, none));
    // The state is updated last, since r, c and z are all computed from the previous h.
    for (int j = 0; j < 2; ++j) h[j] = z[j] * h[j] + (1 - z[j]) * c[j];
    return h;
  };

  GRU* g = nullptr;
  ASSERT_EQ(0, GRU_init(1, di, dout, 2, &g));
  EXPECT_EQ(GRU_numParams(g), 6 * 8 + 6 * 4);
  GRU_setParams(g, params.data());
  // bz += cz, br += cr; cz and cr are zeroed in the array, ch is kept.
  for (int j = 0; j < 2; ++j) {
    EXPECT_FLOAT_EQ(params[48 + j], bias(0, j) + bias(3, j));
    EXPECT_FLOAT_EQ(params[52 + j], bias(1, j) + bias(4, j));
    EXPECT_EQ(params[60 + j], 0.0f);
    EXPECT_EQ(params[64 + j], 0.0f);
    EXPECT_EQ(params[68 + j], bias(5, j));
  }
  const std::vector<float> folded = params;
  // Binding an array that is already folded must not change a single bit: the second fold adds the
  // zeros left by the first. Both layers then share the array.
  GRU* again = nullptr;
  ASSERT_EQ(0, GRU_init(1, di, dout, 2, &again));
  GRU_setParams(again, params.data());
  EXPECT_EQ(0, std::memcmp(folded.data(), params.data(), folded.size() * sizeof(float)));

  auto out = Zeros(1, 2);
  auto out2 = Zeros(1, 2);
  for (const Rows& x : {Rows{{1.0f, -0.5f}}, Rows{{0.25f, 2.0f}}}) {
    auto in = MakeMatrix(x);
    // Advances the reference state, so it must run exactly once per block.
    const std::vector<float> want = step(x[0]);
    GRU_process(g, in.get(), out.get());
    GRU_process(again, in.get(), out2.get());
    ExpectRows(out.get(), {want}, 1e-5f);
    ExpectRows(out2.get(), {want}, 1e-5f);
    ExpectRows(g->H, {want}, 1e-5f);
  }
  GRU_clear(g);
  ExpectRows(g->H, {{0.0f, 0.0f}});
  GRU_free(g);
  GRU_free(again);
}

TEST(Attention, WindowMeanWeightedByExpScore) {
  // 3 inputs pooled into one window of 2 x 3 = 6 rows; dimfeat 1, dimatt 1,
  // W1 = 1, b1 = 0, W2 = 1: weight of a row x is exp(tanh(x)).
  std::vector<float> params = {1, kNaN, kNaN, kNaN, 0, kNaN, kNaN, kNaN, 1, kNaN, kNaN, kNaN};
  Attention* a = nullptr;
  ASSERT_EQ(0, Attention_init(3, 1, 1, 1, 2, &a));
  EXPECT_EQ(Attention_numParams(a), 12);
  Attention_setParams(a, params.data());
  Vector* win = Attention_attentionWindow(a, 0);
  ASSERT_EQ(win->size, 6);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(win->data[k], 1.0f);

  auto wt = [](float x) { return std::exp(TanhApprox_tanh(x)); };
  auto out = Zeros(1, 1);
  auto in = MakeMatrix({{1.0f}, {2.0f}, {-1.0f}});
  Attention_process(a, in.get(), out.get());
  // Three empty rows still weigh 1 each.
  float num = wt(1) * 1 + wt(2) * 2 + wt(-1) * -1;
  // An empty row has value 0 and weight exp(tanh(0)) = 1, so it adds to the denominator but not to
  // the numerator.
  float den = 3 + wt(1) + wt(2) + wt(-1);
  EXPECT_NEAR(out->data[0][0], num / den, 1e-6f);
  auto in2 = MakeMatrix({{0.5f}, {0.0f}, {3.0f}});
  Attention_process(a, in2.get(), out.get());
  // The second block pushes the three empty rows out of the window, which takes 3 off the
  // denominator; the first block's rows still count.
  num += wt(0.5f) * 0.5f + wt(3) * 3 - 3 * 0.0f;
  den += wt(0.5f) + wt(0) + wt(3) - 3;
  EXPECT_NEAR(out->data[0][0], num / den, 1e-6f);
  Attention_free(a);

  // One window per channel.
  ASSERT_EQ(0, Attention_init(2, 2, 1, 1, 1, &a));
  Attention_setParams(a, params.data());
  auto two = MakeMatrix({{4.0f}, {-2.0f}});
  auto out2 = Zeros(2, 1);
  Attention_process(a, two.get(), out2.get());
  // With a window of one row the weight cancels, so each channel returns its own input.
  ExpectRows(out2.get(), {{4.0f}, {-2.0f}});
  EXPECT_EQ(Attention_attentionWindow(a, 1)->size, 1);
  Attention_free(a);
}

struct SelectCase {
  Rows in;
  std::vector<float> out;
  std::vector<float> weights;
};

TEST(MaxPooling, ChannelSelection) {
  // Second case by column: channel 0 wins 1 and gets a vote, the maximum 0 gives none, channel 2
  // wins 4 and gets a vote, -1 gives none. Votes of 1, 0, 1 become 0.5, 0, 0.5.
  const std::vector<SelectCase> cases = {
      // All negative: the column maxima, no votes.
      {{{-1, -5}, {-2, -0.5f}}, {-1, -0.5f}, {0, 0}},
      // Ties go to the lowest channel; only positive maxima vote.
      {{{1, 0, 3, -1}, {1, 0, 2, -3}, {0.5f, -1, 4, -2}}, {1, 0, 4, -1}, {0.5f, 0, 0.5f}},
      {{{2, 2, 2}}, {2, 2, 2}, {1}},
  };
  for (const SelectCase& c : cases) {
    const int n = static_cast<int>(c.in.size());
    const int d = static_cast<int>(c.in[0].size());
    MaxPooling* mp = nullptr;
    ASSERT_EQ(0, MaxPooling_init(n, d, &mp));
    Layer rec;
    MaxPooling_mount(mp, &rec);
    EXPECT_EQ(rec.type(), 9);
    EXPECT_EQ(rec.numOuts(mp), 1);
    EXPECT_EQ(rec.numParams(mp), 0);
    EXPECT_EQ(rec.params(mp), nullptr);
    auto in = MakeMatrix(c.in);
    auto out = Zeros(1, d);
    rec.process(mp, in.get(), out.get());
    ExpectRows(out.get(), {c.out});
    // The vector belongs to the layer, so it is read before the free below.
    const Vector* w = MaxPooling_channelWeight(mp);
    for (int i = 0; i < n; ++i) EXPECT_FLOAT_EQ(w->data[i], c.weights[i]) << i;
    rec.free(mp);
  }
}

TEST(LayerDeathTest, ShapePreconditionsNameFunctionAndExpression) {
  Dense* d = nullptr;
  ASSERT_EQ(0, Dense_init(1, 3, 2, 0, 0, &d));
  // Two output rows of 3 weights, each padded to 4, make the 8 floats.
  std::vector<float> p(8, 0.0f);
  Dense_setParams(d, p.data());
  // The row count is right; the 4 columns are wrong for a layer that takes 3.
  auto wrong = Zeros(1, 4);
  auto out = Zeros(1, 2);
  EXPECT_DEATH(Dense_process(d, wrong.get(), out.get()),
               "Dense_process: Dense:[0-9]+: .*datain->numrows == this1->numchs");
  EXPECT_DEATH(Dense_init(1, 0, 2, 0, 0, &d), "Dense_init: .*dimins > 0");
  GRU* g = nullptr;
  EXPECT_DEATH(GRU_init(0, 1, 1, 0, &g), "GRU_init: .*numchs > 0");
  Attention* a = nullptr;
  // Two outputs from three inputs satisfy neither condition. The bars are escaped because the
  // pattern is a regular expression.
  EXPECT_DEATH(Attention_init(3, 2, 1, 1, 1, &a), "numouts == numins \\|\\| numouts == 1");
  Dense_free(d);
}

}  // namespace
