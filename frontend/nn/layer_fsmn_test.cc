#include "frontend/nn/layer_fsmn.h"

#include <gtest/gtest.h>

#include <vector>

#include "frontend/nn/layer_dfsmn.h"
#include "frontend/nn/layer_fsmn_sele.h"
#include "frontend/nn/layer_sequential_fsmn.h"
#include "tests/support/frontend/test_matrices.h"
#include "tests/support/frontend/text_model_writer.h"

namespace {

using testmat::ExpectRows;
using testmat::MakeMatrix;
using testmat::Rows;
using testmat::Zeros;
using textmodel::ModelArray;

// Identity weights of a dense layer (n x n).
ModelArray& Identity(ModelArray& a, int n) {
  return a.Matrix(n, n, [](int i, int j) { return i == j ? 1.0f : 0.0f; });
}

struct FsmnCase {
  const char* name;
  int lorder;
  int rorder;
  std::vector<float> left;   // lorder taps (one column)
  std::vector<float> right;  // rorder taps
  // Expected output of each block for the inputs 1, 2, 3, 4 ...
  std::vector<float> want;
};

TEST(FSMN, TapsLookAheadAndInPlace) {
  const std::vector<FsmnCase> cases = {
      {"tap 0 passes the frame", 1, 0, {0}, {}, {1, 2, 3, 4}},
      {"tap 1 doubles it", 1, 0, {1}, {}, {2, 4, 6, 8}},
      // left taps 10 (older), 100 (current): out = x + 10 x[-1] + 100 x.
      {"two left taps", 2, 0, {10, 100}, {}, {101, 212, 323, 434}},
      // rorder 2: the current frame is the input of two blocks ago; the
      // right taps see the inputs of blocks n - 1 and n.
      {"look-ahead", 1, 2, {10}, {100, 1000}, {1000, 2100, 3211, 4322}},
  };
  for (const FsmnCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModelArray p;
    p.Matrix(c.lorder, 1, [&](int i, int) { return c.left[i]; });
    if (c.rorder > 0) p.Matrix(c.rorder, 1, [&](int i, int) { return c.right[i]; });
    for (bool inplace : {false, true}) {
      FSMN* f = nullptr;
      // Two channels: the second gets the negated input.
      ASSERT_EQ(0, FSMN_init(2, 1, c.lorder, c.rorder, &f));
      Layer rec;
      FSMN_mount(f, &rec);
      EXPECT_EQ(rec.numParams(f), static_cast<int>(p.values.size()));
      EXPECT_EQ(rec.delayBlocks(f), c.rorder);
      rec.setParams(f, p.values.data());
      for (size_t n = 0; n < c.want.size(); ++n) {
        const float x = static_cast<float>(n + 1);
        auto in = MakeMatrix({{x}, {-x}});
        auto out = Zeros(2, 1);
        Matrix* dst = inplace ? in.get() : out.get();
        rec.process(f, in.get(), dst);
        ExpectRows(dst, {{c.want[n]}, {-c.want[n]}});
      }
      rec.clear(f);
      auto in = MakeMatrix({{5.0f}, {0.0f}});
      auto out = Zeros(2, 1);
      rec.process(f, in.get(), out.get());
      // After clear the history is empty again.
      const float first = c.want[0] * 5.0f;
      ExpectRows(out.get(), {{first}, {0.0f}});
      rec.free(f);
    }
  }
}

// A DFSMN unit whose expanding layer has zero weights and bias `bias`, and
// whose projection maps the expanded values with weight `proj`: the unit
// adds bias * proj * dimexpand to every output (after ReLU of the bias).
void AppendUnit(ModelArray& a, int dimin, int dimexpand, int dimout, float bias, float proj,
                int lorder, int rorder) {
  a.Zeros(dimexpand, dimin).Vector(dimexpand, [bias](int) { return bias; });
  a.Matrix(dimout, dimexpand, [proj](int, int) { return proj; });
  a.Zeros(lorder, dimout);
  if (rorder > 0) a.Zeros(rorder, dimout);
}

TEST(DFSMN, ResidualRules) {
  // Unit 0 with dimins 3 != dimouts 2: no residual, output = 1 * 2 * 1 = 2.
  // Unit 1 (zero weights): its FSMN gives 0, plus the residual 2.
  {
    ModelArray p;
    AppendUnit(p, 3, 1, 2, 1.0f, 2.0f, 1, 0);
    AppendUnit(p, 2, 1, 2, 0.0f, 0.0f, 1, 0);
    DFSMN* d = nullptr;
    auto in = MakeMatrix({{7, 8, 9}});
    auto out = Zeros(1, 2);
    ASSERT_EQ(0, DFSMN_init(1, 3, 1, 2, 1, 0, 2, &d));
    ASSERT_EQ(DFSMN_numParams(d), static_cast<int>(p.values.size()));
    DFSMN_setParams(d, p.values.data());
    DFSMN_process(d, in.get(), out.get());
    ExpectRows(out.get(), {{2, 2}});
    DFSMN_free(d);
  }
  // dimins == dimouts with zero weights: only the residual remains, at once
  // with rorder 0 and one block late with rorder 1.
  for (int rorder : {0, 1}) {
    SCOPED_TRACE(rorder);
    ModelArray p;
    AppendUnit(p, 2, 3, 2, 0.0f, 0.0f, 1, rorder);
    DFSMN* d = nullptr;
    ASSERT_EQ(0, DFSMN_init(1, 2, 3, 2, 1, rorder, 1, &d));
    ASSERT_EQ(DFSMN_numParams(d), static_cast<int>(p.values.size()));
    EXPECT_EQ(DFSMN_delayBlocks(d), rorder);
    DFSMN_setParams(d, p.values.data());
    const Rows inputs = {{1, 2}, {3, 4}, {5, 6}};
    for (size_t n = 0; n < inputs.size(); ++n) {
      auto in = MakeMatrix({inputs[n]});
      auto out = Zeros(1, 2);
      DFSMN_process(d, in.get(), out.get());
      if (rorder == 0) {
        ExpectRows(out.get(), {inputs[n]});
      } else {
        ExpectRows(out.get(), {n == 0 ? std::vector<float>{0, 0} : inputs[n - 1]});
      }
    }
    DFSMN_clear(d);
    auto in = MakeMatrix({{9, 9}});
    auto out = Zeros(1, 2);
    DFSMN_process(d, in.get(), out.get());
    ExpectRows(out.get(), {rorder == 0 ? std::vector<float>{9, 9} : std::vector<float>{0, 0}});
    DFSMN_free(d);
  }
}

// Stacks of identity linear layer, pass-through FSMN and identity output
// layer with zero bias: every stack computes ReLU of its input.
std::vector<float> ReluStacks(int numstacks) {
  ModelArray p;
  for (int i = 0; i < numstacks; ++i) {
    Identity(p, 2);
    p.Zeros(1, 2);
    Identity(p, 2).Vector(2, [](int) { return 0.0f; });
  }
  return p.values;
}

TEST(SequentialFSMN, FusionAfterAStackOrNever) {
  const Rows input = {{1, -1}, {0.5f, 2}};
  const Rows relu = {{1, 0}, {0.5f, 2}};
  for (int fusion : {-1, 2, 5}) {
    SCOPED_TRACE(fusion);
    std::vector<float> params = ReluStacks(2);
    SequentialFSMN* s = nullptr;
    ASSERT_EQ(0, SequentialFSMN_init(2, 2, 2, 1, 0, 2, fusion, &s));
    EXPECT_EQ(SequentialFSMN_numParams(s), static_cast<int>(params.size()));
    EXPECT_EQ(SequentialFSMN_numOuts(s), 2);
    EXPECT_EQ(SequentialFSMN_channelWeight(s), nullptr);
    SequentialFSMN_setParams(s, params.data());
    auto in = MakeMatrix(input);
    auto out = Zeros(2, 2);
    SequentialFSMN_process(s, in.get(), out.get());
    ExpectRows(out.get(), relu);
    ExpectRows(in.get(), input);  // untouched
    SequentialFSMN_free(s);
  }
  // Fusion after stack 0: the input holds stack 0's result, channel
  // selection picks column 0 from channel 0 and column 1 from channel 1.
  std::vector<float> params = ReluStacks(2);
  SequentialFSMN* s = nullptr;
  ASSERT_EQ(0, SequentialFSMN_init(2, 2, 2, 1, 0, 2, 0, &s));
  EXPECT_EQ(SequentialFSMN_numOuts(s), 1);
  EXPECT_EQ(SequentialFSMN_numParams(s), static_cast<int>(params.size()));
  SequentialFSMN_setParams(s, params.data());
  auto in = MakeMatrix(input);
  auto out = Zeros(1, 2);
  SequentialFSMN_process(s, in.get(), out.get());
  ExpectRows(out.get(), {{1, 2}});
  ExpectRows(in.get(), relu);
  const Vector* w = SequentialFSMN_channelWeight(s);
  EXPECT_FLOAT_EQ(w->data[0], 0.5f);
  EXPECT_FLOAT_EQ(w->data[1], 0.5f);
  SequentialFSMN_free(s);
}

TEST(FSMNSele, SingleChannelWeightShowsAnyPositiveColumn) {
  // dimins 2 -> dimlinear 2 -> dimproj 2 -> dimlinear 2, identities with
  // biases b1 (first layer) and zero elsewhere: the output is ReLU(x + b1).
  for (float shift : {0.0f, -10.0f}) {
    ModelArray p;
    Identity(p, 2).Vector(2, [shift](int) { return shift; });
    Identity(p, 2);
    p.Zeros(1, 2);
    Identity(p, 2).Vector(2, [](int) { return 0.0f; });
    FSMNSele* f = nullptr;
    ASSERT_EQ(0, FSMNSele_init(1, 1, 2, 2, 2, 1, 0, &f));
    ASSERT_EQ(FSMNSele_numParams(f), static_cast<int>(p.values.size()));
    FSMNSele_setParams(f, p.values.data());
    auto in = MakeMatrix({{3, -1}});
    auto out = Zeros(1, 2);
    FSMNSele_process(f, in.get(), out.get());
    if (shift == 0.0f) {
      ExpectRows(out.get(), {{3, 0}});
      EXPECT_EQ(FSMNSele_channelWeight(f)->data[0], 1.0f);
    } else {
      ExpectRows(out.get(), {{0, 0}});
      EXPECT_EQ(FSMNSele_channelWeight(f)->data[0], 0.0f);
    }
    FSMNSele_free(f);
  }
}

}  // namespace
