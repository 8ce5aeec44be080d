/*
 * Checks the text reader and the layer chain from both ends: exact bit patterns out of small text
 * files, and chain outputs against results worked out by hand or by running the same layers
 * separately. ModelArray assembles the header, descriptors and padded parameter stretches, and the
 * arrays from OneDense and DenseGru are reused with single values changed to provoke errors.
 * Arrays handed to a model stay alive until Model_free, because the layers read their weights from
 * them. Where a GRU is involved, a fresh copy is used for each build, since setting its parameters
 * alters the array.
 */
#include "frontend/nn/layer_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frontend/nn/layer_dense.h"
#include "frontend/nn/layer_gru.h"
#include "tests/support/frontend/model_files.h"
#include "tests/support/frontend/test_matrices.h"
#include "tests/support/frontend/text_model_writer.h"

namespace {

using testmat::ExpectRows;
using testmat::MakeMatrix;
using testmat::Rows;
using testmat::RowsOf;
using testmat::Zeros;
using textmodel::Bits;
using textmodel::ModelArray;

// Compared as integers because a pattern such as -1 is a NaN when read as a float, and NaN never
// equals itself.
std::vector<int32_t> BitsOf(const float* v, int n) {
  std::vector<int32_t> out;
  for (int i = 0; i < n; ++i) out.push_back(Bits(v[i]));
  return out;
}

// text is a std::string so that a case can contain NUL bytes; want holds the expected bit patterns
// in file order.
struct LoadCase {
  const char* name;
  std::string text;
  std::vector<int32_t> want;
};

// In the 1000-character case the first 999 blanks form a piece without digits, hence the 0, and
// "42" is the second piece. With 997 blanks the digits just fit; the line feed left over forms an
// empty piece and is skipped. In the NUL case the first line starts with its terminator and counts
// as empty, and the second ends after the 7.
TEST(ModelLoadParams, LineRules) {
  const std::vector<LoadCase> cases = {
      {"comment, blank, CRLF", "# a comment\n\n1065353216\r\n", {1065353216}},
      {"blank then digits then letters", " 42abc\n", {42}},
      {"letters only", "abc\n", {0}},
      {"blanks before the comment sign", "  # not a comment\n", {0}},
      {"negative and plus signs", "-1082130432\n+7\n", {-1082130432, 7}},
      {"no final newline", "12\n1056964608", {12, 1056964608}},
      {"carriage return only", "\r\n5\r", {5}},
      {"wraps to 32 bits", "4294967295\n4294967296\n", {-1, 0}},
      {"1000-character line is two pieces", std::string(999, ' ') + "42\n", {0, 42}},
      {"999-character line is one", std::string(997, ' ') + "42\n3\n", {42, 3}},
      {"empty file", "", {}},
      {"NUL bytes end a line's text", std::string("\0\0\n7\0x\n", 7), {7}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = textmodel::TempPath("model.txt");
    textmodel::WriteText(path, c.text);
    // Starts at -1 so that the empty file, which must give 0, shows that count was really written.
    int count = -1;
    float* values = nullptr;
    ASSERT_EQ(0, Model_loadParams(path.c_str(), &count, &values));
    EXPECT_EQ(BitsOf(values, count), c.want);
    std::free(values);
  }
  // 1.0, -1.0 and 0.5 as the writer stores them.
  const std::string path = textmodel::TempPath("floats.txt");
  textmodel::WriteTextModel(path, {1.0f, -1.0f, 0.5f});
  int count = 0;
  float* values = nullptr;
  ASSERT_EQ(0, Model_loadParams(path.c_str(), &count, &values));
  ASSERT_EQ(count, 3);
  EXPECT_EQ(values[0], 1.0f);
  EXPECT_EQ(values[1], -1.0f);
  EXPECT_EQ(values[2], 0.5f);
  std::free(values);
}

// count and values hold marker values through all the calls; the checks at the end prove that no
// failing call touched them.
TEST(ModelLoadParams, UnreadablePathsGiveInvalidArgument) {
  int count = 7;
  float* values = nullptr;
  EXPECT_EQ(-97, Model_loadParams(nullptr, &count, &values));
  EXPECT_EQ(-97, Model_loadParams("", &count, &values));
  EXPECT_EQ(-97, Model_loadParams(textmodel::TempPath("missing.txt").c_str(), &count, &values));
  // What is not a regular file is refused before it is read: a device that
  // never ends (NUL lines without end, or endless values), a folder, a FIFO
  // (whose open would wait for a writer).
  convsdk::test::TempDir dir;
  const std::string fifo = dir.File("fifo");
  // The FIFO has no writer, so a plain blocking open for reading would hang on it.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (const std::string& path :
       {std::string("/dev/zero"), std::string("/dev/urandom"), dir.File(""), fifo}) {
    int result = 0;
    EXPECT_TRUE(fe_test::ReturnsWithoutWaiting(fifo, [&] {
      result = Model_loadParams(path.c_str(), &count, &values);
    })) << path;
    EXPECT_EQ(-97, result) << path;
  }
  EXPECT_EQ(count, 7);
  EXPECT_EQ(values, nullptr);
}

// One Dense 3 -> 2 with bias and no activation, weights 1 ... 6, bias
// (0.5, -1).
std::vector<float> OneDense(float header_numins) {
  // The zeros in the header and the first layer argument stand for the caller's channel counts.
  // Each row of three weights is padded to four values, so row 0 is 1, 2, 3 and a filler.
  ModelArray a;
  a.Header(header_numins, 0, 3, 2, 1).Layer(1, {0, 3, 2, 1, 0});
  a.Matrix(2, 3, [](int i, int j) { return static_cast<float>(i * 3 + j + 1); });
  a.Vector(2, [](int j) { return j == 0 ? 0.5f : -1.0f; });
  return a.values;
}

TEST(Model, OneDenseChainAgainstHandResult) {
  std::vector<float> params = OneDense(0);
  ASSERT_EQ(params.size(), 32u);  // 10 + 10 + 2 rows of 4 + bias of 4
  // Header numins 0: the chain takes the caller's two channels.
  Model* m = nullptr;
  ASSERT_EQ(0, Model_init(2, 2, params.data(), &m));
  EXPECT_EQ(Model_numParams(m), 32);
  EXPECT_EQ(Model_numLayers(m), 1);
  EXPECT_EQ(Model_dimIns(m), 3);
  EXPECT_EQ(Model_dimOuts(m), 2);
  EXPECT_EQ(Model_layer(m, 0)->type(), 1);
  auto in = MakeMatrix({{1, 0, -1}, {0, 1, 2}});
  auto out = Zeros(2, 2);
  Model_process(m, in.get(), out.get());
  // Channel 0: 1 - 3 + 0.5 = -1.5 and 4 - 6 - 1 = -3. Channel 1: 2 + 6 + 0.5 = 8.5 and 5 + 12 - 1
  // = 16.
  ExpectRows(out.get(), {{-1.5f, -3.0f}, {8.5f, 16.0f}});
  // The model keeps the caller's matrices by pointer, at both ends of its single layer.
  EXPECT_EQ(Model_input(m, 0), in.get());
  EXPECT_EQ(Model_output(m, 0), out.get());
  Model_free(m);
}

// The two numparams lines differ on purpose: 32 is the whole array, 12 the dense layer's share.
// The text is compared exactly, including the double space after "numins =".
TEST(Model, PrintsItsSummary) {
  std::vector<float> params = OneDense(1);
  Model* m = nullptr;
  ASSERT_EQ(0, Model_init(1, 1, params.data(), &m));
  testing::internal::CaptureStdout();
  Model_printSummary(m);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Model summary:\nnumins =  1\nnumouts = 1\ndimins = 3\ndimouts = 2\nnumlayers = 1\n"
            "numparams = 32\n--------------------\nDense\nnumchs = 1\ndimins = 3\ndimouts = 2\n"
            "hasbias = 1\nact = 0\nnumparams = 12\n");
  Model_free(m);
}

// Header (0, 0, 3, 2, 2), Dense 3 -> 5 (bias, tanh), GRU 5 -> 2 (act 0),
// random weights: the stretches start at 30 and 30 + 24.
std::vector<float> DenseGru() {
  // The fixed seed makes every call return the same array, so tests can compare runs and alter
  // single values.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-0.8f, 0.8f);
  auto r = [&](int, int) { return u(rng); };
  ModelArray a;
  a.Header(0, 0, 3, 2, 2).Layer(1, {0, 3, 5, 1, 2}).Layer(2, {0, 5, 2, 0});
  a.Matrix(5, 3, r).Vector(5, [&](int) { return u(rng); });
  // The GRU stretch in order: three matrices from 5 inputs to 2 outputs, three recurrent 2 x 2
  // matrices, then six bias vectors of 2.
  for (int k = 0; k < 3; ++k) a.Matrix(2, 5, r);
  for (int k = 0; k < 3; ++k) a.Matrix(2, 2, r);
  for (int k = 0; k < 6; ++k) a.Vector(2, [&](int) { return u(rng); });
  return a.values;
}

// The two sides cannot share an array: the GRU biases would then be folded twice and both results
// would change.
TEST(Model, DenseGruChainEqualsTheLayersRunByHand) {
  std::vector<float> params = DenseGru();
  std::vector<float> own = params;  // the hand-run layers fold their own copy
  Model* m = nullptr;
  ASSERT_EQ(0, Model_init(2, 2, params.data(), &m));
  EXPECT_EQ(Model_numParams(m), static_cast<int>(params.size()));
  EXPECT_EQ(Model_input(m, 1), Model_output(m, 0));
  Dense* d = nullptr;
  GRU* g = nullptr;
  ASSERT_EQ(0, Dense_init(2, 3, 5, 1, 2, &d));
  ASSERT_EQ(0, GRU_init(2, 5, 2, 0, &g));
  // Two descriptors follow the header, so the first stretch begins at 10 + 2 * 10 = 30.
  Dense_setParams(d, own.data() + 30);
  GRU_setParams(g, own.data() + 30 + Dense_numParams(d));
  ASSERT_EQ(30 + Dense_numParams(d) + GRU_numParams(g), static_cast<int>(params.size()));
  auto mid = Zeros(2, 5);
  auto want = Zeros(2, 2);
  auto out = Zeros(2, 2);
  const Rows blocks[] = {
      {{1, 0, -1}, {0.5f, 0.5f, 2}}, {{-1, 2, 0}, {0, 0, 0}}, {{3, 1, 1}, {1, -2, 1}}};
  // Several blocks are needed because the GRU carries state from one to the next; a single block
  // would not show whether the chain preserves it. The tolerance is zero, as both sides do the
  // same arithmetic on the same values.
  for (const Rows& x : blocks) {
    auto in = MakeMatrix(x);
    Model_process(m, in.get(), out.get());
    Dense_process(d, in.get(), mid.get());
    GRU_process(g, mid.get(), want.get());
    ExpectRows(out.get(), RowsOf(want.get()), 0.0f);
  }
  // Clearing the chain restarts the recurrence.
  Model_clear(m);
  // Both sides are cleared, then given the first block again. If Model_clear left the recurrent
  // state in place, the chain would continue from the third block and differ from the cleared
  // layer.
  GRU_clear(g);
  auto in = MakeMatrix(blocks[0]);
  Model_process(m, in.get(), out.get());
  Dense_process(d, in.get(), mid.get());
  GRU_process(g, mid.get(), want.get());
  ExpectRows(out.get(), RowsOf(want.get()), 0.0f);
  Model_free(m);
  Dense_free(d);
  GRU_free(g);
}

TEST(Model, UnknownTypeCodeIsRejected) {
  std::vector<float> params = OneDense(0);
  // Position 10 is the type code of the first layer. Model_init reports this through its return
  // value, unlike a header conflict, which is fatal.
  params[10] = 7;
  Model* m = nullptr;
  EXPECT_EQ(-97, Model_init(1, 1, params.data(), &m));
  EXPECT_EQ(m, nullptr);
}

TEST(ModelDeathTest, CallerShapesAgainstHeaderAreFatal) {
  std::vector<float> params = OneDense(2);
  Model* m = nullptr;
  // The header asks for 2 channels and the caller for 1. The pattern looks for the function name
  // and the failed condition in the message.
  EXPECT_DEATH(Model_init(1, 1, params.data(), &m), "Model_init: .*== numins");
}

// A case changes one value, or the length, and leaves the rest of a good array alone.
struct CheckedCase {
  const char* name;
  int at;       // position to change, or -1
  float value;  // new value there
  int delta;    // values dropped (< 0) or added (> 0) at the end
};

// Dropping n - 5 values leaves 5, less than a header; dropping n - 25 leaves 25, room for one
// descriptor where two are announced. Positions 12, 13 and 15 are the dense layer's input size,
// output size and activation, and 21 is the GRU's channel count, which no longer matches the
// single channel before it. One value more or less passes the chain check and is caught only when
// the layers' total is compared with the count.
TEST(Model, CheckedInitRejectsArraysThatDoNotFit) {
  const std::vector<float> good = DenseGru();
  const int n = static_cast<int>(good.size());
  const std::vector<CheckedCase> cases = {
      {"one value short", -1, 0, -1},
      {"one value too many", -1, 0, 1},
      {"shorter than the header", -1, 0, -(n - 5)},
      {"shorter than the descriptors", -1, 0, -(n - 25)},
      {"header numins for other channels", 0, 2, 0},
      {"header numouts for other channels", 1, 3, 0},
      {"header dimins not the first layer's", 2, 4, 0},
      {"header dimouts not the last layer's", 3, 3, 0},
      {"no layers", 4, 0, 0},
      {"more layers than descriptors fit", 4, 50, 0},
      {"unknown type code", 10, 7, 0},
      {"layer argument out of range", 12, 0, 0},
      {"activation code out of range", 15, 9, 0},
      {"layers that do not link up", 21, 2, 0},
      {"a matrix larger than the file", 13, 1e9f, 0},
      {"header value not a number", 2, textmodel::kPad, 0},
  };
  for (const CheckedCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> v = good;
    if (c.at >= 0) v[c.at] = c.value;
    v.resize(v.size() + c.delta, 0.0f);
    // Exactly as long as the file: anything aimed past the end shows up.
    float* exact = static_cast<float*>(std::malloc(sizeof(float) * v.size()));
    std::memcpy(exact, v.data(), sizeof(float) * v.size());
    Model* m = nullptr;
    EXPECT_EQ(-97, Model_initChecked(1, 1, exact, static_cast<int>(v.size()), &m));
    EXPECT_EQ(m, nullptr);
    // Nothing was written into the array (the GRU folds its biases only
    // once the count has been accepted).
    EXPECT_EQ(0, std::memcmp(exact, v.data(), sizeof(float) * v.size()));
    std::free(exact);
  }
  // The unchanged array must be accepted, otherwise the rejections above would prove nothing.
  std::vector<float> v = good;
  Model* m = nullptr;
  ASSERT_EQ(0, Model_initChecked(1, 1, v.data(), n, &m));
  EXPECT_EQ(Model_numParams(m), n);
  Model_free(m);
  // A count of 0 leaves the length unchecked.
  v = good;
  // v was restored first because the accepted build has already folded the GRU biases in it.
  ASSERT_EQ(0, Model_initChecked(1, 1, v.data(), 0, &m));
  Model_free(m);
}

TEST(Model, TwoLayerFileWithUnalignedStretches) {
  // 80 -> 3 (bias, ReLU) -> 2 (bias, softmax): stretches at 30 and 274.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.2f, 0.2f);
  ModelArray a;
  a.Header(0, 0, 80, 2, 2).Layer(1, {0, 80, 3, 1, 1}).Layer(1, {0, 3, 2, 1, 4});
  a.Matrix(3, 80, [&](int, int) { return u(rng); }).Vector(3, [&](int) { return u(rng); });
  a.Matrix(2, 3, [&](int, int) { return u(rng); }).Vector(2, [&](int) { return u(rng); });
  const std::string path = textmodel::TempPath("two_layers.txt");
  textmodel::WriteTextModel(path, a.values);
  int count = 0;
  float* values = nullptr;
  ASSERT_EQ(0, Model_loadParams(path.c_str(), &count, &values));
  ASSERT_EQ(count, static_cast<int>(a.values.size()));
  Model* m = nullptr;
  ASSERT_EQ(0, Model_initChecked(1, 1, values, count, &m));
  // The first layer takes 3 * 80 weights and a bias padded to 4, so the second starts at 30 + 244
  // = 274, which is not a multiple of 4. The equality also shows that the layer points into the
  // loaded array and has no copy.
  EXPECT_EQ(Model_layer(m, 1)->params(Model_layer(m, 1)->obj), values + 274);

  Rows x(1, std::vector<float>(80));
  for (int j = 0; j < 80; ++j) x[0][j] = static_cast<float>(j % 7) - 3.0f;
  auto in = MakeMatrix(x);
  auto out = Zeros(1, 2);
  Model_process(m, in.get(), out.get());
  // By hand from the written values.
  const std::vector<float>& p = a.values;
  float hidden[3];
  for (int i = 0; i < 3; ++i) {
    // Rows of 80 need no padding, so the bias follows directly after 240 weights.
    float s = p[30 + 240 + i];
    for (int j = 0; j < 80; ++j) s += p[30 + i * 80 + j] * x[0][j];
    hidden[i] = s > 0 ? s : 0;
  }
  float logit[2];
  for (int i = 0; i < 2; ++i) {
    // Here each row of 3 is padded to 4, which puts the bias 8 values into the stretch.
    logit[i] = p[274 + 8 + i];
    for (int j = 0; j < 3; ++j) logit[i] += p[274 + i * 4 + j] * hidden[j];
  }
  // Softmax over two values, with numerator and denominator divided by exp(logit[0]). The small
  // tolerance allows for sums rounded in a different order.
  const float e1 = std::exp(logit[1] - logit[0]);
  ExpectRows(out.get(), {{1 / (1 + e1), e1 / (1 + e1)}}, 1e-6f);
  Model_free(m);
  std::free(values);
}

}  // namespace
