// Writer of the binary network model files read by the front end's
// inference engine (frontend/nn/dax_nn_engine.h).
//
// A model is described in float form (ModelDesc, usually parsed from a JSON
// description), quantised into the file's arrays (RawModel) and serialised:
//
//   model_writer::ModelDesc desc;
//   std::string error;
//   model_writer::ParseDescription(json_text, &desc, &error);
//   model_writer::RawModel raw;
//   model_writer::Quantize(desc, &raw, &error);
//   model_writer::WriteFile("mindaes.bin", model_writer::Serialize(raw), &error);
//
// The JSON description:
//   {
//     "name": "mindaes_passthrough",
//     "in_dim": 160,
//     "mask_exponents": [1, 1],      // the ":a,b" text at the end of the file
//     "seed": 1,                     // of the generated values
//     "version": 33,                 // optional; default 32 unless a layer
//                                    //   needs exponents, then 33
//     "feature_block": false,        // optional placeholder feature block
//     "input_shift": <values>,       // optional, in_dim values added to the input
//     "input_scale": <values>,       // optional, in_dim factors after the shift
//     "prior": <values>,             // the prior vector of the prior layers
//     "layers": [
//       {"type": "fc_f32", "out": 321, "weights": {"fill": 0}, "bias": {"fill": 1}},
//       {"type": "fsmn", "lstride": 1, "lorder": 10, "rstride": 1, "rorder": 1,
//        "coefs": {"random": {"min": -0.1, "max": 0.1}}},
//       {"type": "skip_store"}, {"type": "skip_add"}, {"type": "prior"}
//     ]
//   }
// Layer types: fc_i8, fc_f32, fc_f16 (with bias), the same with _nobias,
// _relu or _sigmoid, fsmn, skip_store, skip_add, prior, or a number (the
// layer code). <values> is an array of numbers, {"fill": v},
// {"eye": v} (weights only: v on the diagonal) or
// {"random": {"min": a, "max": b}}. Weights are out x in, row-major; FSMN
// coefficients (lorder + rorder) x out, tap after tap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace model_writer {

// Layer codes of the file.
//
// The codes, like the half-float conversion (FloatToHalf below), are the
// writer's own, written from the file format and not taken from the reader
// (frontend/nn/dax_nn_engine.h, frontend/nn/dax_opt_kernels.cc): the writer
// stays an independent check of the reader. A wrong code or rounding on
// either side then shows up where the front end's tests read the writer's
// files, instead of passing on both sides through one shared definition.
enum LayerCode {
  kFcI8 = 0,
  kFcF32 = 1,
  kFcF16 = 2,
  kFcI8NoBias = 3,
  kFcF32NoBias = 4,
  kFcF16NoBias = 5,
  kFcI8Relu = 6,
  kFcF32Relu = 7,
  kFcF16Relu = 8,
  kFcI8Sigmoid = 9,
  kFcF32Sigmoid = 10,
  kFcF16Sigmoid = 11,
  kFsmn = 12,
  kSkipStore = 13,
  kSkipAdd = 14,
  kPrior = 15
};

constexpr int kVersionNoExponents = 32;
constexpr int kVersionWithExponents = 33;

bool IsFullyConnected(int code);
bool IsInt8(int code);   // int8 fully connected
bool HasBias(int code);  // fully connected with a bias
bool NeedsExponents(int code);

struct LayerDesc {
  int code = kFcF32;
  int out = 0;                 // output size; memory blocks, skips and priors keep their input size
  std::vector<float> weights;  // out x in
  std::vector<float> bias;     // out
  int lstride = 1, lorder = 1, rstride = 0, rorder = 0;
  int shift = -1;            // product shift of a memory block; -1: its coefficient exponent
  std::vector<float> coefs;  // (lorder + rorder) x out
};

struct ModelDesc {
  std::string name;
  int version = -1;  // -1: 32 without exponents, else 33
  int in_dim = 0;
  bool feature_block = false;
  std::vector<float> input_shift;  // empty: none
  std::vector<float> input_scale;
  std::vector<float> prior;
  std::vector<LayerDesc> layers;
  double beta_main = 1.0;
  double beta_asr = 1.0;
};

// The arrays of the file, as a reader sees them.
struct RawModel {
  std::string name;
  int32_t version = kVersionNoExponents;
  bool feature_block = false;
  int32_t in_dim = 0;
  int32_t num_layers = 0;
  std::vector<int32_t> shift;  // empty: absent
  int32_t shift_exp = 0;
  std::vector<int32_t> scale;
  int32_t scale_exp = 0;
  std::vector<int32_t> types;
  std::vector<int32_t> dims;
  std::vector<int32_t> fsmn;
  std::vector<int8_t> exps;      // not written with version 32
  std::vector<uint8_t> bias;     // 4 bytes per value: int32 or float
  std::vector<uint8_t> weights;  // int8, float or half, layer after layer
  std::vector<int16_t> coefs;
  std::vector<int16_t> priors;
  std::string trailer;  // ":a,b" of the mask exponents
};

// Start of one row of the file (for tests that cut files).
struct RowOffset {
  std::string row;
  size_t offset;
};

// Parses a JSON description; false with a message on a malformed one.
bool ParseDescription(const std::string& json_text, ModelDesc* desc, std::string* error);

// Quantises a description: int8 weights with one exponent per row chosen
// from the row's largest weight (and bias), half floats rounded to nearest,
// int16 coefficients and priors with one exponent each. False with a message
// when sizes do not fit.
bool Quantize(const ModelDesc& desc, RawModel* raw, std::string* error);

// The file's bytes: packed little-endian int32 scalars, the arrays, and the
// exponent text in the last 128 bytes (zero padding before it keeps the file
// at least 128 bytes long). rows, when given, receives where each row starts.
std::vector<uint8_t> Serialize(const RawModel& raw, std::vector<RowOffset>* rows = nullptr);

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

// Description file -> model file.
bool WriteModelFromDescription(const std::string& json_path, const std::string& out_path,
                               std::string* error);

// IEEE half of a float, rounded to nearest (ties to even); independent of
// the reader's conversion (see LayerCode).
uint16_t FloatToHalf(float f);

}  // namespace model_writer
