/*
 * Checks the inference engine against an independent double-precision computation of the same
 * network. JSON descriptions are parsed and quantized into raw arrays, serialized to a temporary
 * file and read back by the engine's loader, so that writer and loader are tested as a pair. The
 * engine then runs in short calls over memory owned by the test, while the reference walks whole
 * sequences layer by layer, and the two are compared by their largest relative error. Further
 * tests damage the raw arrays or the bytes and expect null, or check error codes and the arena
 * helpers. A model has to outlive the networks built from it.
 */
#include "frontend/nn/dax_nn_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "frontend/nn/dax_opt_kernels.h"
#include "tests/support/frontend/model_files.h"
#include "tools/model_writer/model_writer.h"

namespace {

using model_writer::RawModel;
using Frames = std::vector<std::vector<double>>;

// A file that cannot be opened gives an empty string here, not an error.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ModelJson(const std::string& name) {
  return ReadText(std::string(CONVSDK_SOURCE_DIR) + "/tools/model_writer/models/" + name);
}

// The checks are EXPECT and not ASSERT because ASSERT cannot be used in a function that returns a
// value. After a failure the caller therefore goes on with whatever was filled in.
RawModel RawFromJson(const std::string& json) {
  model_writer::ModelDesc desc;
  RawModel raw;
  std::string error;
  EXPECT_TRUE(model_writer::ParseDescription(json, &desc, &error)) << error;
  EXPECT_TRUE(model_writer::Quantize(desc, &raw, &error)) << error;
  return raw;
}

// Reads a model from bytes through a file, as the front end does.
DaxOpt_Model* Load(const std::vector<uint8_t>& bytes) {
  // The process id keeps test processes that run side by side apart. Within one process the name
  // is reused, so two loads must not overlap.
  const std::string path =
      testing::TempDir() + "/dax_nn_engine_test_" + std::to_string(getpid()) + ".bin";
  std::string error;
  EXPECT_TRUE(model_writer::WriteFile(path, bytes, &error)) << error;
  DaxOpt_Model* m = DaxOpt_CreateModelFromBin(path.c_str());
  // The file is gone before the model is used, so nothing may open it by its path later on.
  std::remove(path.c_str());
  return m;
}

// unique_ptr does not call its deleter for null, so the result of a refused file can be wrapped as
// well.
struct ModelDeleter {
  void operator()(DaxOpt_Model* m) const { DaxOpt_ReleaseModel(m); }
};
using ModelPtr = std::unique_ptr<DaxOpt_Model, ModelDeleter>;

// A network in vectors of caller memory.
struct Net {
  // The network lives inside obj and works in tmp, so neither vector may be resized after
  // construction. A copied Net would still point into the vectors of the original.
  std::vector<unsigned char> obj, tmp;
  DaxOpt_Net* net = nullptr;
  Net(const DaxOpt_Model* m, int max_frames, int streams) {
    // Sizing and building must be given the same frame and stream limits, or the memory would not
    // fit the network.
    obj.resize(DaxOpt_NnGetObjMemSize(m, max_frames, streams));
    tmp.resize(DaxOpt_NnGetTmpMemSize(m, max_frames, streams));
    EXPECT_GT(obj.size(), 0u);
    void* end = DaxOpt_NnSetObjMemAndInit(&net, m, obj.data(), max_frames, streams);
    EXPECT_NE(nullptr, end);
    // The end reported by the build is held against the size computed beforehand, which catches a
    // sizing pass that counts less than the build uses.
    EXPECT_LE(static_cast<unsigned char*>(end), obj.data() + obj.size());
    EXPECT_EQ(0, DaxOpt_NnSetTmpMem(net, m, tmp.data()));
  }
};

// --- double-precision reference over whole sequences ---

int32_t I32At(const std::vector<uint8_t>& b, size_t at) {
  // Puts the bytes together lowest first, whatever the byte order of the machine. The work is done
  // unsigned so that the top byte can be shifted into the sign position: ff ff ff 7f gives 2^31 -
  // 1.
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return static_cast<int32_t>(u);
}

float F32At(const std::vector<uint8_t>& b, size_t at) {
  const int32_t v = I32At(b, at);
  float f;
  // memcpy reinterprets the bits without breaking the aliasing rules.
  std::memcpy(&f, &v, 4);
  return f;
}

// Runs the network of `raw` over the frames of one stream. Memory blocks
// see zeros before the first frame and shorten the sequence by their
// look-ahead.
Frames Reference(const RawModel& raw, Frames x) {
  // The shift is added before the scale multiplies, and an empty array leaves its step out. With
  // value 2, shift 3 at exponent 1 and scale 5 at exponent 2 the result is (2 + 1.5) * 1.25 =
  // 4.375.
  for (auto& f : x) {
    for (size_t i = 0; i < f.size(); ++i) {
      if (!raw.shift.empty()) f[i] += std::ldexp(static_cast<double>(raw.shift[i]), -raw.shift_exp);
      if (!raw.scale.empty()) f[i] *= std::ldexp(static_cast<double>(raw.scale[i]), -raw.scale_exp);
    }
  }
  // Read positions in the exponents, biases, weights, memory block parameters and coefficients.
  // The layers share these arrays one after another, so a layer must move each position by exactly
  // what it used, or later layers read the wrong values. bc and wc count bytes, the others count
  // elements.
  size_t ec = 0, bc = 0, wc = 0, fc = 0, cc = 0;
  // A stack: an addition takes the most recent store that is still open, so skip connections may
  // be nested.
  std::vector<Frames> stored;
  for (int layer = 0; layer < raw.num_layers; ++layer) {
    const int code = raw.types[layer];
    const int in = raw.dims[layer], out = raw.dims[layer + 1];
    Frames y;
    if (model_writer::IsFullyConnected(code)) {
      // The twelve fully connected codes form a grid of weight type by kind. Code 8 gives 8 % 3 =
      // 2, half floats, and 8 / 3 = 2, ReLU; code 3 gives int8 weights and kind 1, which has no
      // bias.
      const int wtype = code % 3, act = code / 3;
      const bool bias = model_writer::HasBias(code);
      for (const auto& f : x) {
        std::vector<double> o(out);
        for (int j = 0; j < out; ++j) {
          double acc = 0.0, b = 0.0;
          for (int k = 0; k < in; ++k) {
            // Weights are stored output by output, with the inputs of one output side by side.
            const size_t wi = static_cast<size_t>(j) * in + k;
            double w;
            if (wtype == 0) {
              // An int8 weight is scaled by the exponent of its output row: 127 at exponent 9
              // stands for 0.248046875.
              w = std::ldexp(static_cast<double>(static_cast<int8_t>(raw.weights[wc + wi])),
                             -raw.exps[ec + j]);
            } else if (wtype == 1) {
              w = F32At(raw.weights, wc + 4 * wi);
            } else {
              w = fp16Tofp32(static_cast<uint16_t>(raw.weights[wc + 2 * wi] |
                                                   raw.weights[wc + 2 * wi + 1] << 8));
            }
            acc += w * f[k];
          }
          if (bias) {
            // The bias beside int8 weights is an int32 whose exponent is 15 above that of its row.
            // At row exponent 9 the stored value 2^24 stands for 1.0. The other weight types carry
            // a float bias, of four bytes as well.
            b = wtype == 0 ? std::ldexp(static_cast<double>(I32At(raw.bias, bc + 4 * j)),
                                        -(15 + raw.exps[ec + j]))
                           : F32At(raw.bias, bc + 4 * j);
          }
          acc += b;
          if (act == 2) acc = std::max(acc, 0.0);
          if (act == 3) acc = 1.0 / (1.0 + std::exp(-acc));
          o[j] = acc;
        }
        y.push_back(o);
      }
      // Moves on by bytes: one, four or two per weight. Biases take four bytes for each weight
      // type, and int8 layers alone use up row exponents, one per output.
      wc += static_cast<size_t>(in) * out * (wtype == 0 ? 1 : wtype == 1 ? 4 : 2);
      if (bias) bc += 4 * static_cast<size_t>(out);
      if (wtype == 0) ec += out;
    } else if (code == model_writer::kFsmn) {
      // Four numbers describe a memory block: left stride, left tap count, right stride, right tap
      // count.
      const int ls = raw.fsmn[fc], lo = raw.fsmn[fc + 1], rs = raw.fsmn[fc + 2],
                ro = raw.fsmn[fc + 3];
      // A block takes up two exponents. The coefficients are scaled by the second; the first is
      // stepped over, since doubles need no exponent for activations.
      const int q = raw.exps[ec + 1];
      fc += 4;
      ec += 2;
      auto coef = [&](int tap, int i) {
        // Coefficients are stored tap by tap with one value per channel, left taps first and right
        // taps after them. Channels are not mixed.
        return std::ldexp(static_cast<double>(raw.coefs[cc + static_cast<size_t>(tap) * out + i]),
                          -q);
      };
      // Times before the first frame read as zero, like a cleared history. There is no upper check
      // because the loop over t stops early enough for the furthest right tap.
      auto at = [&](long t, int i) { return t < 0 ? 0.0 : x[static_cast<size_t>(t)][i]; };
      // The last frames lack their look-ahead and give no output: ten frames with stride 2 and two
      // right taps leave six. The sizes are made signed so that a sequence shorter than the
      // look-ahead gives a negative count and an empty loop.
      const long n = static_cast<long>(x.size()) - static_cast<long>(rs) * ro;
      for (long t = 0; t < n; ++t) {
        std::vector<double> o(out);
        for (int i = 0; i < out; ++i) {
          double acc = at(t, i);
          // The left taps run from the oldest frame to the newest. With stride 2 and three taps
          // the delays are 5, 3 and 1 frames; with stride 1 the last tap falls on the current
          // frame itself.
          for (int v = 0; v < lo; ++v) acc += coef(v, i) * at(t - (ls * (lo - v) - 1), i);
          // Right taps look k strides ahead, so stride 2 reads t + 2 and t + 4. Their coefficients
          // start at tap index lo.
          for (int k = 1; k <= ro; ++k) acc += coef(lo + k - 1, i) * at(t + k * rs, i);
          o[i] = acc;
        }
        y.push_back(o);
      }
      cc += static_cast<size_t>(lo + ro) * out;
    } else if (code == model_writer::kSkipStore) {
      stored.push_back(x);
      y = x;
    } else if (code == model_writer::kSkipAdd) {
      const Frames s = stored.back();
      stored.pop_back();
      y = x;
      // Runs over y because a memory block between store and addition makes it shorter than s.
      // Frame t of both still belongs to the same input frame, since blocks drop frames at the end
      // of the sequence and not at its start.
      for (size_t t = 0; t < y.size(); ++t) {
        for (int i = 0; i < out; ++i) y[t][i] += s[t][i];
      }
    } else if (code == model_writer::kPrior) {
      // One exponent serves the whole prior vector.
      const int e = raw.exps[ec++];
      y = x;
      for (auto& f : y) {
        for (int i = 0; i < out; ++i) f[i] -= std::ldexp(static_cast<double>(raw.priors[i]), -e);
      }
    }
    x = y;
  }
  return x;
}

// Feeds `frames` frames of `streams` streams in calls of `per_call` frames
// and returns the output frames of each stream.
std::vector<Frames> RunEngine(const DaxOpt_Model* m, const std::vector<Frames>& in, int per_call,
                              bool int32_input) {
  const int streams = static_cast<int>(in.size());
  const int dim = DaxOpt_NnGetInDim(m), out_dim = DaxOpt_NnGetOutDim(m);
  // The network is built for per_call frames, the most that a call below passes.
  Net net(m, per_call, streams);
  std::vector<Frames> outs(streams);
  const size_t total = in[0].size();
  for (size_t start = 0; start < total; start += per_call) {
    // The last call takes what is left: ten frames in calls of three run as 3, 3, 3 and 1.
    const int n = static_cast<int>(std::min<size_t>(per_call, total - start));
    std::vector<float> xf;
    std::vector<int32_t> xi;
    for (int f = 0; f < n; ++f) {
      // Within a frame the vectors of the streams follow each other, so frame f of stream s is
      // vector f * streams + s. The output is unpacked in the same order.
      for (int s = 0; s < streams; ++s) {
        for (int i = 0; i < dim; ++i) {
          const double v = in[s][start + f][i];
          xf.push_back(static_cast<float>(v));
          // Rounds to steps of 2^-16, so 1.5 becomes 98304. Magnitudes must stay below 32768 to
          // fit an int32.
          xi.push_back(static_cast<int32_t>(std::lround(v * 65536.0)));  // exponent 16
        }
      }
    }
    DaxOpt_NnResult r;
    const int rc = int32_input
                       ? DaxOpt_NnInference(net.net, xi.data(), 16, DAXOPT_NN_INPUT_INT32, n, &r)
                       : DaxOpt_NnInference(net.net, xf.data(), 0, DAXOPT_NN_INPUT_FLOAT, n, &r);
    EXPECT_EQ(0, rc);
    // r.frames can be 0 while look-ahead is being gathered. The values are copied out at once,
    // because the next call may overwrite the memory that r points to.
    for (int f = 0; f < r.frames; ++f) {
      for (int s = 0; s < streams; ++s) {
        const int v = f * streams + s;
        std::vector<double> o(out_dim);
        for (int i = 0; i < out_dim; ++i) {
          o[i] = std::ldexp(static_cast<double>(r.out[static_cast<size_t>(v) * out_dim + i]),
                            -r.exp[v]);
        }
        outs[s].push_back(o);
      }
    }
  }
  return outs;
}

// Largest error relative to the frame's largest value (at least 1).
double MaxRelError(const Frames& ref, const Frames& got) {
  double worst = 0.0;
  // A difference in length fails the test, but the frames that both sides have are still compared.
  EXPECT_EQ(ref.size(), got.size());
  for (size_t t = 0; t < std::min(ref.size(), got.size()); ++t) {
    // The floor of 1 keeps quiet frames from inflating the error. An error of 0.05 counts as 0.001
    // in a frame that peaks at 50, and as 0.05 in one that peaks at 0.3.
    double scale = 1.0;
    for (double v : ref[t]) scale = std::max(scale, std::fabs(v));
    for (size_t i = 0; i < ref[t].size(); ++i) {
      worst = std::max(worst, std::fabs(ref[t][i] - got[t][i]) / scale);
    }
  }
  return worst;
}

// A fixed seed makes the frames repeatable from run to run. The values have a standard deviation
// of 2.
Frames RandomFrames(int n, int dim, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d(0.0, 2.0);
  Frames x(n, std::vector<double>(dim));
  for (auto& f : x) {
    for (double& v : f) v = d(rng);
  }
  return x;
}

TEST(DaxNnModel, WriterAndReaderAgree) {
  {
    const RawModel raw = RawFromJson(ModelJson("mindaes_passthrough.json"));
    ModelPtr m(Load(model_writer::Serialize(raw)));
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ("mindaes_passthrough", DaxOpt_GetModelName(m.get()));
    EXPECT_EQ(DAXOPT_MODEL_VERSION_NO_EXPONENTS, DaxOpt_GetModelVersion(m.get()));
    EXPECT_EQ(160, DaxOpt_NnGetInDim(m.get()));
    EXPECT_EQ(321, DaxOpt_NnGetOutDim(m.get()));
    Net net(m.get(), 1, 1);
    EXPECT_EQ(0, DaxOpt_NnGetCurRemainFrmNum(net.net));
    std::vector<float> x(160);
    for (int i = 0; i < 160; ++i) x[i] = static_cast<float>(std::sin(i) * 20.0);
    DaxOpt_NnResult r;
    ASSERT_EQ(0, DaxOpt_NnInference(net.net, x.data(), 0, DAXOPT_NN_INPUT_FLOAT, 1, &r));
    ASSERT_EQ(1, r.frames);
    // The comparison is exact: this network has to give 1.0 in all its outputs although the input
    // varies.
    for (int i = 0; i < 321; ++i) ASSERT_EQ(1.0, std::ldexp(r.out[i], -r.exp[0])) << i;
  }
  {
    const RawModel raw = RawFromJson(ModelJson("every_layer_kind.json"));
    const std::vector<uint8_t> bytes = model_writer::Serialize(raw);
    ModelPtr m(Load(bytes));
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(model_writer::kVersionWithExponents, DaxOpt_GetModelVersion(m.get()));
    EXPECT_EQ(19, DaxOpt_NnGetOutDim(m.get()));
    Net net(m.get(), 1, 1);
    EXPECT_EQ(2, DaxOpt_NnGetCurRemainFrmNum(net.net));
    // The exponent text closes the file.
    const std::string tail(bytes.end() - 128, bytes.end());
    // The last nine bytes are compared, newline included, so not even padding may follow the text.
    EXPECT_EQ(":0.8,1.2\n", tail.substr(128 - 9));
  }
}

// A trained row's largest int8 weight is 127 * 2^-e exactly; printed with
// seven digits it can come back a hair above, and must keep its exponent.
TEST(DaxNnModel, PrintedLargestWeightKeepsItsRowExponent) {
  const RawModel raw = RawFromJson(R"({
    "in_dim": 2,
    "layers": [{"type": "fc_i8", "out": 3, "bias": [0, 0, 0],
                "weights": [0.2480469, -0.1, 0.2480468, 0.05, 0.249, 0.0]}]
  })");
  // Three rows of two weights give three exponents, one per output.
  ASSERT_EQ(3u, raw.exps.size());
  EXPECT_EQ(9, raw.exps[0]);  // 127 * 2^-9 = 0.248046875, rounded up
  EXPECT_EQ(9, raw.exps[1]);  // rounded down
  // 0.249 * 512 = 127.488 lies too far above 127 to be a printing error, so the row drops to
  // exponent 8, where the weight is about 63.7.
  EXPECT_EQ(8, raw.exps[2]);  // truly above: one bit less
  ASSERT_EQ(6u, raw.weights.size());
  EXPECT_EQ(127, static_cast<int8_t>(raw.weights[0]));
  EXPECT_EQ(-51, static_cast<int8_t>(raw.weights[1]));  // -0.1 * 512
  // 0.2480468 * 512 is a hair below 127, so this also shows that weights are rounded and not cut
  // off.
  EXPECT_EQ(127, static_cast<int8_t>(raw.weights[2]));
}

// Every layer code, with its parameters generated by the writer, against
// the double-precision reference: int16 activations with exponents, half
// floats and int8 weights cost a few parts in a thousand.
TEST(DaxNnInference, EveryLayerKindMatchesTheReference) {
  const std::string json = ModelJson("every_layer_kind.json");
  struct Case {
    int seed;
    int streams;
    int per_call;
    bool int32_input;
  };
  // Between them the cases cover calls of one and of several frames, one and two interleaved
  // streams, and both input types.
  const Case cases[] = {{7, 1, 1, false}, {11, 1, 3, false}, {12, 2, 1, false}, {13, 2, 2, true}};
  for (const Case& c : cases) {
    std::string j = json;
    const std::string key = "\"seed\": 7";
    // Depends on this exact text being in the JSON file. If it is missing, find returns npos and
    // replace throws.
    j.replace(j.find(key), key.size(), "\"seed\": " + std::to_string(c.seed));
    const RawModel raw = RawFromJson(j);
    ModelPtr m(Load(model_writer::Serialize(raw)));
    ASSERT_NE(nullptr, m);
    std::vector<Frames> in;
    // The streams get different input, so history or output mixed up between them shows as a large
    // error.
    for (int s = 0; s < c.streams; ++s) in.push_back(RandomFrames(12, 160, c.seed * 10 + s));
    const std::vector<Frames> got = RunEngine(m.get(), in, c.per_call, c.int32_input);
    for (int s = 0; s < c.streams; ++s) {
      const Frames ref = Reference(raw, in[s]);
      // Twelve frames go in and the network holds back two.
      EXPECT_EQ(10u, ref.size());
      EXPECT_LT(MaxRelError(ref, got[s]), 1e-3) << "seed " << c.seed << " stream " << s;
    }
  }
}

// A float layer from 8 to 6 values feeds a memory block with three left and two right taps, both
// at stride 2, so the network holds back four frames. The fixed seed belongs to the generated
// parameters.
const char* kFsmnNet = R"({
  "in_dim": 8, "seed": 3,
  "layers": [
    {"type": "fc_f32", "out": 6, "weights": {"random": {"min": -1, "max": 1}},
     "bias": {"random": {"min": -1, "max": 1}}},
    {"type": "fsmn", "lstride": 2, "lorder": 3, "rstride": 2, "rorder": 2,
     "coefs": {"random": {"min": -0.5, "max": 0.5}}}
  ]
})";

TEST(DaxNnInference, MemoryBlocksHoldFramesBackUntilReset) {
  const RawModel raw = RawFromJson(kFsmnNet);
  ModelPtr m(Load(model_writer::Serialize(raw)));
  ASSERT_NE(nullptr, m);
  Net net(m.get(), 1, 1);
  const int hold = 2 * 2;  // rstride x rorder
  EXPECT_EQ(hold, DaxOpt_NnGetCurRemainFrmNum(net.net));
  const Frames in = RandomFrames(10, 8, 4);
  const Frames ref = Reference(raw, in);
  // An ASSERT in here leaves the lambda but not the test, so the comparisons after a failed run
  // are still made.
  auto run = [&](Frames* got) {
    for (int t = 0; t < 10; ++t) {
      std::vector<float> x(in[t].begin(), in[t].end());
      DaxOpt_NnResult r;
      ASSERT_EQ(0, DaxOpt_NnInference(net.net, x.data(), 0, DAXOPT_NN_INPUT_FLOAT, 1, &r));
      // Calls 0 to 3 give nothing. Call 4 completes the look-ahead and returns the output that
      // belongs to input frame 0.
      ASSERT_EQ(t < hold ? 0 : 1, r.frames) << t;
      if (r.frames == 0) continue;
      std::vector<double> o(6);
      for (int i = 0; i < 6; ++i) o[i] = std::ldexp(static_cast<double>(r.out[i]), -r.exp[0]);
      got->push_back(o);
    }
  };
  Frames first, again;
  run(&first);
  EXPECT_LT(MaxRelError(ref, first), 1e-3);
  DaxOpt_NnReset(net.net);
  run(&again);
  // Exact equality: after the reset the same input must give the same bits, so leftover history or
  // a stale exponent would show. run also checks again that the first four calls give no frames.
  EXPECT_EQ(first, again);
}

// A memory block over frames whose level rises and falls by up to 2^12:
// the history is brought to a common exponent that changes from frame to
// frame and back, and every output still matches the reference (to a few
// per cent: at the common exponent of a loud frame the quiet frames keep
// fewer bits; a frame left at another frame's exponent errs by far more).
TEST(DaxNnInference, MemoryBlocksFollowChangingLevels) {
  const RawModel raw = RawFromJson(kFsmnNet);
  ModelPtr m(Load(model_writer::Serialize(raw)));
  ASSERT_NE(nullptr, m);
  std::vector<Frames> in;
  for (int s = 0; s < 2; ++s) {
    Frames f = RandomFrames(40, 8, 20 + s);
    for (size_t t = 0; t < f.size(); ++t) {
      // Steps through the levels -6, -3, 0, 3 and 6 in mixed order: stream 0 goes -6, 0, 6, -3, 3
      // and repeats. Stream 1 is at another level in the same frame, so an exponent taken from the
      // wrong stream would show too.
      const int level = static_cast<int>((t * 7 + s) % 5) * 3 - 6;
      for (double& v : f[t]) v = std::ldexp(v, level);
    }
    in.push_back(f);
  }
  const std::vector<Frames> got = RunEngine(m.get(), in, 1, false);
  for (int s = 0; s < 2; ++s) {
    EXPECT_LT(MaxRelError(Reference(raw, in[s]), got[s]), 0.05) << "stream " << s;
  }
}

TEST(DaxNnInference, ArgumentErrors) {
  const RawModel raw = RawFromJson(kFsmnNet);
  ModelPtr m(Load(model_writer::Serialize(raw)));
  ASSERT_NE(nullptr, m);
  Net net(m.get(), 1, 1);
  // Holds two frames of eight values, so the call with two frames is refused for exceeding
  // max_frames and not for want of input.
  std::vector<float> x(16, 1.0f);
  DaxOpt_NnResult r;
  EXPECT_EQ(-1, DaxOpt_NnInference(nullptr, x.data(), 0, 3, 1, &r));
  EXPECT_EQ(-1, DaxOpt_NnInference(net.net, nullptr, 0, 3, 1, &r));
  EXPECT_EQ(-1, DaxOpt_NnInference(net.net, x.data(), 0, 3, 1, nullptr));
  EXPECT_EQ(-2, DaxOpt_NnInference(net.net, x.data(), 0, 3, 2, &r));
  EXPECT_EQ(-2, DaxOpt_NnInference(net.net, x.data(), 0, 3, 0, &r));
  // Type 1 is neither of the two input types. The test itself sets nothing in r, so the zero
  // frames and null output checked next were written by the engine.
  EXPECT_EQ(-3, DaxOpt_NnInference(net.net, x.data(), 0, 1, 1, &r));
  EXPECT_EQ(0, r.frames);
  EXPECT_EQ(nullptr, r.out);
  // Without scratch memory nothing runs.
  std::vector<unsigned char> obj(DaxOpt_NnGetObjMemSize(m.get(), 1, 1));
  DaxOpt_Net* bare = nullptr;
  // bare is built in memory of its own and gets no scratch memory, which inference has to report
  // as a null argument.
  ASSERT_NE(nullptr, DaxOpt_NnSetObjMemAndInit(&bare, m.get(), obj.data(), 1, 1));
  EXPECT_EQ(-1, DaxOpt_NnInference(bare, x.data(), 0, 3, 1, &r));
  EXPECT_EQ(0u, DaxOpt_NnGetObjMemSize(m.get(), 0, 1));
  EXPECT_EQ(0u, DaxOpt_NnGetObjMemSize(m.get(), 1, 0));
  EXPECT_EQ(0u, DaxOpt_NnGetObjMemSize(nullptr, 1, 1));
  EXPECT_EQ(-1, DaxOpt_ReleaseModel(nullptr));

  // A layer code the engine does not know: the file reads, nothing builds.
  RawModel unknown = raw;
  // The layer codes end at 15, so 16 is the first unknown one.
  unknown.types[0] = 16;
  ModelPtr u(Load(model_writer::Serialize(unknown)));
  ASSERT_NE(nullptr, u);
  EXPECT_EQ(0u, DaxOpt_NnGetObjMemSize(u.get(), 1, 1));
  EXPECT_EQ(0u, DaxOpt_NnGetTmpMemSize(u.get(), 1, 1));
  DaxOpt_Net* none = nullptr;
  EXPECT_EQ(nullptr, DaxOpt_NnSetObjMemAndInit(&none, u.get(), obj.data(), 1, 1));
  // A failed build must leave the caller's pointer as it was.
  EXPECT_EQ(nullptr, none);
}

// Cuts inside every row of a file (and at its start) give null, never a
// read past an array.
TEST(DaxNnModel, TruncatedFilesAreRejected) {
  const RawModel raw = RawFromJson(ModelJson("every_layer_kind.json"));
  std::vector<model_writer::RowOffset> rows;
  const std::vector<uint8_t> bytes = model_writer::Serialize(raw, &rows);
  // The loop below stops before the last row, so this pins down that the row left out is the
  // exponent text.
  ASSERT_EQ("exponent text", rows.back().row);
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    const size_t start = rows[i].offset, size = rows[i + 1].offset - start;
    // The first cut drops the row entirely, the second leaves it half written.
    for (size_t cut : {start, start + size / 2}) {
      // An empty row has no inside to cut: both positions would be the start of the next row.
      if (cut == start && size == 0) continue;
      const std::vector<uint8_t> part(bytes.begin(), bytes.begin() + cut);
      EXPECT_EQ(nullptr, ModelPtr(Load(part)).get()) << rows[i].row << " cut at " << cut;
    }
  }
  // The whole file loads, so the nulls above come from the cuts.
  EXPECT_NE(nullptr, ModelPtr(Load(bytes)).get());
}

TEST(DaxNnModel, InconsistentFilesAreRejected) {
  const RawModel good = RawFromJson(ModelJson("every_layer_kind.json"));
  struct Case {
    const char* what;
    std::function<void(RawModel*)> change;
  };
  // Each change upsets one agreement between the arrays while the rest stays valid. Biases are
  // kept as bytes, so one value less means four bytes less. Layers 1 and 3 are the store and its
  // addition: swapping them adds before anything is stored, and making layer 3 a second store
  // leaves stores without an addition.
  const Case cases[] = {
      {"input size differs from the first dimension", [](RawModel* r) { r->in_dim = 161; }},
      {"one layer code too many", [](RawModel* r) { r->types.push_back(0); }},
      {"one dimension missing", [](RawModel* r) { r->dims.pop_back(); }},
      {"layer count above the codes", [](RawModel* r) { r->num_layers += 1; }},
      {"zero dimension", [](RawModel* r) { r->dims[3] = 0; }},
      {"weights one byte short", [](RawModel* r) { r->weights.pop_back(); }},
      {"biases one value short", [](RawModel* r) { r->bias.resize(r->bias.size() - 4); }},
      {"exponents one short", [](RawModel* r) { r->exps.pop_back(); }},
      {"coefficients one short", [](RawModel* r) { r->coefs.pop_back(); }},
      {"priors one short", [](RawModel* r) { r->priors.pop_back(); }},
      {"memory block parameters missing", [](RawModel* r) { r->fsmn.clear(); }},
      {"memory block without left taps", [](RawModel* r) { r->fsmn[1] = 0; }},
      {"input shift one short", [](RawModel* r) { r->shift.pop_back(); }},
      {"skip add before its store", [](RawModel* r) { std::swap(r->types[1], r->types[3]); }},
      {"skip store never added", [](RawModel* r) { r->types[3] = model_writer::kSkipStore; }},
      {"no exponents in version 32", [](RawModel* r) { r->version = 32; }},
      {"name of 128 bytes", [](RawModel* r) { r->name.assign(128, 'n'); }},
  };
  for (const Case& c : cases) {
    // Starts from a fresh copy, so the changes do not pile up from case to case.
    RawModel r = good;
    c.change(&r);
    EXPECT_EQ(nullptr, ModelPtr(Load(model_writer::Serialize(r))).get()) << c.what;
  }
  RawModel longest = good;
  // One byte below the length refused above, which fixes the limit from both sides.
  longest.name.assign(127, 'n');
  ModelPtr m(Load(model_writer::Serialize(longest)));
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(std::string(127, 'n'), DaxOpt_GetModelName(m.get()));

  // Array lengths are bounded by the file: a weight count of 2^31 - 1 in a
  // small file, and a negative name length.
  std::vector<model_writer::RowOffset> rows;
  std::vector<uint8_t> bytes = model_writer::Serialize(good, &rows);
  for (const auto& row : rows) {
    if (row.row != "weights") continue;
    const uint8_t big[4] = {0xff, 0xff, 0xff, 0x7f};
    // The count lies four bytes into the row. As the largest int32 it would overflow if an int
    // offset were added to it.
    std::memcpy(&bytes[row.offset + 4], big, 4);
  }
  EXPECT_EQ(nullptr, ModelPtr(Load(bytes)).get());
  bytes = model_writer::Serialize(good);
  const uint8_t minus_one[4] = {0xff, 0xff, 0xff, 0xff};
  // The file opens with the length of the name; four ff bytes read as -1.
  std::memcpy(&bytes[0], minus_one, 4);
  EXPECT_EQ(nullptr, ModelPtr(Load(bytes)).get());
  EXPECT_EQ(nullptr, DaxOpt_CreateModelFromBin("no/such/model.bin"));
  EXPECT_EQ(nullptr, Load({}));
  // What is not a regular file is refused before it is read.
  convsdk::test::TempDir dir;
  const std::string fifo = dir.File("fifo");
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that opens
  // first and checks later would hang. /dev/zero in turn has no end to read to.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (const std::string& path : {std::string("/dev/zero"), dir.File(""), fifo}) {
    // Starts out non-null, so the null expected below has to come from the loader.
    DaxOpt_Model* read = reinterpret_cast<DaxOpt_Model*>(1);
    EXPECT_TRUE(fe_test::ReturnsWithoutWaiting(fifo, [&] {
      read = DaxOpt_CreateModelFromBin(path.c_str());
    })) << path;
    EXPECT_EQ(nullptr, ModelPtr(read).get()) << path;
  }
}

TEST(DaxNnArena, AlignedReservations) {
  struct Case {
    size_t align;
    // The table holds A alone; the ten bytes are added where the size is checked.
    size_t reserved;  // bytes + A
  };
  // A is the smallest power of two >= align: 4 below 5, at most 2^15.
  const Case cases[] = {{0, 4}, {4, 4}, {5, 8}, {16, 16}, {48, 64}, {100, 128}, {1 << 20, 1 << 15}};
  for (const Case& c : cases) {
    // The arena is filled with a nonzero letter so that the zeroing can be seen, and has room to
    // spare beyond the reservation.
    std::vector<char> arena(3 * (c.reserved + 10), 'x');
    // Starts one byte in, so the address has to be rounded up.
    char* cursor = arena.data() + 1;
    size_t size = 0;
    void* p = DaxOpt_MallocAligned(&cursor, &size, 10, c.align);
    // The size grows by bytes + A however much padding was needed: ten bytes at alignment 48 take
    // 10 + 64 = 74. Padding is at most A - 1, so the block fits from any starting address.
    EXPECT_EQ(10 + c.reserved, size) << c.align;
    EXPECT_EQ(arena.data() + 1 + 10 + c.reserved, cursor);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % c.reserved) << c.align;
    EXPECT_GE(static_cast<char*>(p), arena.data() + 1);
    EXPECT_LE(static_cast<char*>(p) + 10, cursor);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(0, static_cast<char*>(p)[i]);
    size_t only = 0;
    char* none = nullptr;
    // A null cursor only counts, and must count the same as the real reservation, or memory sized
    // this way would not suffice.
    EXPECT_EQ(nullptr, DaxOpt_MallocAligned(&none, &only, 10, c.align));
    EXPECT_EQ(size, only);
    void* stored = nullptr;
    cursor = arena.data();
    EXPECT_EQ(size, DaxOpt_AlignedMallocSetPointerAndRetAllocSize(&cursor, &stored, 10, c.align));
    EXPECT_NE(nullptr, stored);
  }
  // Each row holds position, length and expected result. Negative positions need care because %
  // keeps the sign in C++: -11 % 5 is -1, which has to become 4.
  const int wraps[][3] = {{0, 5, 0}, {5, 5, 0}, {7, 5, 2}, {-1, 5, 4}, {-11, 5, 4}, {3, 5, 3}};
  for (const auto& w : wraps) EXPECT_EQ(w[2], DaxOpt_AdjustRingBufPos(w[0], w[1]));
}

}  // namespace
