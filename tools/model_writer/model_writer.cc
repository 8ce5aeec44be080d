// Writer of the binary network model files.
#include "tools/model_writer/model_writer.h"

#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>

namespace model_writer {

// The fully connected codes run in groups of three: code % 3 picks the weight type (0 int8, 1
// float32, 2 half) and code / 3 the variant, where 1 means no bias. A new code must keep this
// layout, because the predicates and Quantize compute from it.
bool IsFullyConnected(int code) { return code >= kFcI8 && code <= kFcF16Sigmoid; }
bool IsInt8(int code) { return IsFullyConnected(code) && code % 3 == 0; }
bool HasBias(int code) { return IsFullyConnected(code) && code / 3 != 1; }
// Must agree with Quantize, which emits one exponent per int8 output row, two per fsmn layer and
// one per prior layer.
bool NeedsExponents(int code) { return IsInt8(code) || code == kFsmn || code == kPrior; }

namespace {

// --- generated values ---

// A small generator whose sequence is the same on every platform.
class Rng {
 public:
  // Xorshift can never leave state 0, so a zero seed is swapped for a fixed nonzero one.
  explicit Rng(uint32_t seed) : state_(seed != 0 ? seed : 0x9e3779b9u) {}
  // Uniform in [0, 1).
  double Next() {
    // The shifts and their order define the sequence; changing them changes the values of every
    // "random" description.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    // The top 24 bits over 2^24 stay exact in a double, and the largest result, 16777215 /
    // 16777216, is still below 1.
    return static_cast<double>(state_ >> 8) / 16777216.0;
  }

 private:
  uint32_t state_;
};

// Gives each value list its own seed, so resizing one list leaves the random values of the others
// alone. Callers pass the layer index, or 1000 for model-wide vectors, as `a` and a small tag for
// the kind of list as `b`. Unsigned wraparound is part of the mixing.
uint32_t Mix(uint32_t seed, uint32_t a, uint32_t b) {
  uint32_t h = seed * 0x9e3779b1u ^ (a + 0x7f4a7c15u) * 0x85ebca6bu ^ (b + 1u) * 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

bool Fail(std::string* error, const std::string& message) {
  if (error != nullptr) *error = message;
  return false;
}

// n values from a JSON value description; `rows` x `cols` shape for "eye".
bool Values(const Json::Value& desc, size_t n, size_t rows, size_t cols, uint32_t seed,
            const std::string& what, std::vector<float>* out, std::string* error) {
  // The eye form below writes just the diagonal and relies on these zeros for the rest.
  out->assign(n, 0.0f);
  if (desc.isArray()) {
    if (desc.size() != n) {
      return Fail(error, what + ": " + std::to_string(desc.size()) + " values, expected " +
                             std::to_string(n));
    }
    for (Json::ArrayIndex i = 0; i < desc.size(); ++i) {
      if (!desc[i].isNumeric()) return Fail(error, what + ": values must be numbers");
      (*out)[i] = desc[i].asFloat();
    }
    return true;
  }
  if (!desc.isObject()) return Fail(error, what + ": expected an array or an object");
  // The forms are tried in the order fill, eye, random; when several are present the first one
  // found wins.
  if (desc.isMember("fill")) {
    if (!desc["fill"].isNumeric()) return Fail(error, what + ": fill must be a number");
    std::fill(out->begin(), out->end(), desc["fill"].asFloat());
    return true;
  }
  if (desc.isMember("eye")) {
    if (!desc["eye"].isNumeric()) return Fail(error, what + ": eye must be a number");
    // Row-major diagonal up to the shorter side: a 2 x 3 shape sets indices 0 and 4. A vector
    // passed as 1 x n gets its first element alone.
    for (size_t i = 0; i < std::min(rows, cols); ++i) (*out)[i * cols + i] = desc["eye"].asFloat();
    return true;
  }
  if (desc.isMember("random")) {
    const Json::Value& r = desc["random"];
    if (!r.isObject() || !r["min"].isNumeric() || !r["max"].isNumeric()) {
      return Fail(error, what + ": random needs numbers min and max");
    }
    const double lo = r["min"].asDouble();
    const double hi = r["max"].asDouble();
    Rng rng(seed);
    // Next() stays below 1, though rounding to float can still yield max itself.
    for (float& v : *out) v = static_cast<float>(lo + (hi - lo) * rng.Next());
    return true;
  }
  return Fail(error, what + ": expected fill, eye or random");
}

// An absent key takes the default, but a present key of the wrong type is an error, so a mistyped
// value is not silently replaced.
bool IntMember(const Json::Value& obj, const char* key, int def, int* out, std::string* error) {
  if (!obj.isMember(key)) {
    *out = def;
    return true;
  }
  if (!obj[key].isInt()) return Fail(error, std::string(key) + " must be an integer");
  *out = obj[key].asInt();
  return true;
}

const struct {
  const char* name;
  int code;
} kLayerNames[] = {
    {"fc_i8", kFcI8},
    {"fc_f32", kFcF32},
    {"fc_f16", kFcF16},
    {"fc_i8_nobias", kFcI8NoBias},
    {"fc_f32_nobias", kFcF32NoBias},
    {"fc_f16_nobias", kFcF16NoBias},
    {"fc_i8_relu", kFcI8Relu},
    {"fc_f32_relu", kFcF32Relu},
    {"fc_f16_relu", kFcF16Relu},
    {"fc_i8_sigmoid", kFcI8Sigmoid},
    {"fc_f32_sigmoid", kFcF32Sigmoid},
    {"fc_f16_sigmoid", kFcF16Sigmoid},
    {"fsmn", kFsmn},
    {"skip_store", kSkipStore},
    {"skip_add", kSkipAdd},
    {"prior", kPrior},
};

// Numeric codes are taken as they are, without a look at the name table. ParseLayer gives a code
// that is neither fully connected nor fsmn no parameters and leaves its width unchanged.
bool LayerCodeOf(const Json::Value& type, int* code, std::string* error) {
  if (type.isInt()) {
    *code = type.asInt();
    return true;
  }
  if (type.isString()) {
    for (const auto& l : kLayerNames) {
      if (type.asString() == l.name) {
        *code = l.code;
        return true;
      }
    }
    return Fail(error, "unknown layer type \"" + type.asString() + "\"");
  }
  return Fail(error, "layer type must be a name or a code");
}

// `in` is the width handed over by the previous layer; l->out becomes the width the caller passes
// to the next one.
bool ParseLayer(const Json::Value& j, int index, int in, uint32_t seed, LayerDesc* l,
                std::string* error) {
  const std::string what = "layer " + std::to_string(index);
  if (!j.isObject()) return Fail(error, what + ": expected an object");
  if (!LayerCodeOf(j["type"], &l->code, error)) return false;
  if (IsFullyConnected(l->code)) {
    if (!j["out"].isInt() || j["out"].asInt() <= 0) {
      return Fail(error, what + ": out must be a positive integer");
    }
    l->out = j["out"].asInt();
    const size_t out = static_cast<size_t>(l->out);
    if (!j.isMember("weights")) return Fail(error, what + ": weights missing");
    // Weights are row-major, one row of `in` values per output. Quantize depends on this when it
    // picks an exponent per row.
    if (!Values(j["weights"], out * static_cast<size_t>(in), out, static_cast<size_t>(in),
                Mix(seed, index, 1), what + " weights", &l->weights, error)) {
      return false;
    }
    if (HasBias(l->code)) {
      if (!j.isMember("bias")) return Fail(error, what + ": bias missing");
      if (!Values(j["bias"], out, 1, out, Mix(seed, index, 2), what + " bias", &l->bias, error)) {
        return false;
      }
    }
    return true;
  }
  // Layers that are not fully connected keep their input width, and an "out" member is not read
  // for them.
  l->out = in;
  if (l->code == kFsmn) {
    // The shift default of -1 tells Quantize to reuse the coefficient exponent.
    if (!IntMember(j, "lstride", 1, &l->lstride, error) ||
        !IntMember(j, "lorder", 1, &l->lorder, error) ||
        !IntMember(j, "rstride", 0, &l->rstride, error) ||
        !IntMember(j, "rorder", 0, &l->rorder, error) ||
        !IntMember(j, "shift", -1, &l->shift, error)) {
      return false;
    }
    // Runs before the sum below, so the tap count is at least 1 and no negative order reaches a
    // size_t.
    if (l->lstride < 1 || l->lorder < 1 || l->rstride < 0 || l->rorder < 0) {
      return Fail(error, what + ": needs lstride >= 1, lorder >= 1, rstride >= 0, rorder >= 0");
    }
    if (!j.isMember("coefs")) return Fail(error, what + ": coefs missing");
    const size_t taps = static_cast<size_t>(l->lorder + l->rorder);
    // One row of `in` coefficients per tap: lorder 3, rorder 1 and width 128 need 4 x 128 = 512
    // values.
    return Values(j["coefs"], taps * static_cast<size_t>(in), taps, static_cast<size_t>(in),
                  Mix(seed, index, 3), what + " coefs", &l->coefs, error);
  }
  return true;
}

// Largest magnitude of a vector (0 for an empty one).
double MaxAbs(const float* v, size_t n) {
  // std::max keeps m when the comparison is false, so a NaN element is passed over.
  double m = 0.0;
  for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(static_cast<double>(v[i])));
  return m;
}

// The bounds are compared as doubles before the cast, because converting an out-of-range double to
// int is undefined. The cast truncates, so callers round first.
int ClampInt(double v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : static_cast<int>(v); }

int64_t RoundSat(double v, int64_t lo, int64_t hi) {
  // Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
  const double r = std::round(v);
  // Written as a negated comparison so that NaN also ends at lo instead of reaching the cast.
  if (!(r > static_cast<double>(lo))) return lo;
  if (r >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(r);
}

// Exponent that brings a largest magnitude to at most `limit`.
int ExponentFor(double max_abs, double limit, int if_zero, int lo, int hi) {
  // All zeros would divide by zero below, so the caller supplies that exponent. Otherwise the
  // result is the largest e with max_abs * 2^e within limit: for 0.8 and 127, log2(158.75) = 7.31
  // gives 7, and 0.8 * 128 = 102.4 fits, while 8 would give 204.8. The slight overshoot the
  // tolerance permits is caught by RoundSat in the callers.
  if (max_abs <= 0.0) return if_zero;
  // A description's decimal values are rounded: a largest value of exactly
  // limit * 2^-e may come back a hair above it, which must not cost the row
  // a bit (the trainer rounded it with e).
  return ClampInt(std::floor(std::log2(limit / max_abs) + 1e-6), lo, hi);
}

void PushBytes(std::vector<uint8_t>* v, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  v->insert(v->end(), b, b + n);
}

// Bytes are emitted low first by shifting, so the file is little-endian on any host. The unsigned
// copy keeps the shifts well defined for negative values.
void PushI32(std::vector<uint8_t>* v, int32_t x) {
  const uint32_t u = static_cast<uint32_t>(x);
  const uint8_t b[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
                        static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)};
  PushBytes(v, b, 4);
}

// Copies the bit pattern; a plain conversion to an integer would drop the fraction.
void PushF32(std::vector<uint8_t>* v, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  PushI32(v, static_cast<int32_t>(u));
}

// int32 values with one exponent E = trunc(30 - log2 max) (30 when all are 0).
void QuantizeVector32(const std::vector<float>& v, std::vector<int32_t>* out, int32_t* exp) {
  const double m = MaxAbs(v.data(), v.size());
  // A maximum of 3 gives trunc(30 - 1.585) = 28, and 3 * 2^28 = 805306368 fits an int32. A maximum
  // of 1 gives 30 and uses 2^30, so a spare bit remains below the sign.
  const int e = m > 0.0 ? ClampInt(std::trunc(30.0 - std::log2(m)), -100, 100) : 30;
  out->clear();
  for (float x : v) {
    out->push_back(static_cast<int32_t>(RoundSat(std::ldexp(static_cast<double>(x), e),
                                                 std::numeric_limits<int32_t>::min(),
                                                 std::numeric_limits<int32_t>::max())));
  }
  *exp = e;
}

// Text of a number without sign or exponent ("0.8", "1").
std::string Decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.6f", v);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  // Trimming zeros stops at the point, so whole numbers keep theirs: 10 goes "10.000000", "10.",
  // "10".
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

// Converts to IEEE half precision, rounding to nearest with ties to even, using integer operations
// alone so the result does not depend on the rounding mode.
uint16_t FloatToHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  const uint32_t ax = x & 0x7fffffffu;
  // An all-ones exponent marks infinity or NaN. Infinity keeps its sign; any NaN becomes one quiet
  // pattern without its payload.
  if (ax >= 0x7f800000u) return sign | (ax > 0x7f800000u ? 0x7e00u : 0x7c00u);
  // Rebiases from 127 to 15: the float 1.0 has exponent field 127, which becomes 15.
  const int exp = static_cast<int>(ax >> 23) - 112;
  // The largest finite half has exponent field 30, so 65536 (143 - 112 = 31) becomes infinity.
  if (exp >= 31) return sign | 0x7c00u;
  if (exp <= 0) {
    // Magnitudes under 2^-25 are less than half the smallest subnormal, 2^-24, and round to signed
    // zero. This also keeps the shift below at 24 or less.
    if (exp < -10) return sign;
    // Subnormal halves have no implied leading 1, so it is made explicit and shifted into units of
    // 2^-24. For 2^-15, exp is 0 and the shift 14, giving 512 units.
    const uint32_t mant = (ax & 0x7fffffu) | 0x800000u;
    const int shift = 14 - exp;
    uint32_t q = mant >> shift;
    const uint32_t rem = mant & ((1u << shift) - 1);
    const uint32_t half = 1u << (shift - 1);
    // A tie rounds up just when q is odd. A carry to 0x400 is already the encoding of the smallest
    // normal half.
    if (rem > half || (rem == half && (q & 1u))) ++q;
    return static_cast<uint16_t>(sign | q);
  }
  uint32_t h = (static_cast<uint32_t>(exp) << 10) | ((ax & 0x7fffffu) >> 13);
  const uint32_t rem = ax & 0x1fffu;
  // A carry out of the mantissa moves into the exponent, which is the correct next value: 65520 is
  // a tie on 0x7bff, which is odd, and becomes 0x7c00, infinity.
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;
  return static_cast<uint16_t>(sign | h);
}

bool ParseDescription(const std::string& json_text, ModelDesc* desc, std::string* error) {
  // JsonCpp signals some failures by throwing; the catch turns them into the same
  // false-with-message result as the explicit checks. After a failure desc may be partly filled.
  try {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(json_text.data(), json_text.data() + json_text.size(), &root, &errors)) {
      return Fail(error, "malformed JSON: " + errors);
    }
    if (!root.isObject()) return Fail(error, "the description must be a JSON object");
    *desc = ModelDesc();
    if (root.isMember("name")) {
      if (!root["name"].isString()) return Fail(error, "name must be a string");
      desc->name = root["name"].asString();
    }
    // -1 stands for no stated version and lets Quantize choose.
    if (!IntMember(root, "version", -1, &desc->version, error)) return false;
    if (!root["in_dim"].isInt() || root["in_dim"].asInt() <= 0) {
      return Fail(error, "in_dim must be a positive integer");
    }
    desc->in_dim = root["in_dim"].asInt();
    if (root.isMember("feature_block")) {
      if (!root["feature_block"].isBool())
        return Fail(error, "feature_block must be true or false");
      desc->feature_block = root["feature_block"].asBool();
    }
    int seed = 1;
    if (!IntMember(root, "seed", 1, &seed, error)) return false;
    // A negative seed wraps to a large unsigned one, so it is still usable.
    const uint32_t useed = static_cast<uint32_t>(seed);
    if (root.isMember("mask_exponents")) {
      const Json::Value& b = root["mask_exponents"];
      if (!b.isArray() || b.size() != 2 || !b[0].isNumeric() || !b[1].isNumeric()) {
        return Fail(error, "mask_exponents must be two numbers");
      }
      desc->beta_main = b[0].asDouble();
      desc->beta_asr = b[1].asDouble();
    }
    const size_t in = static_cast<size_t>(desc->in_dim);
    // An absent shift or scale stays an empty vector, which Serialize writes as an absent block.
    if (root.isMember("input_shift") && !Values(root["input_shift"], in, 1, in, Mix(useed, 1000, 1),
                                                "input_shift", &desc->input_shift, error)) {
      return false;
    }
    if (root.isMember("input_scale") && !Values(root["input_scale"], in, 1, in, Mix(useed, 1000, 2),
                                                "input_scale", &desc->input_scale, error)) {
      return false;
    }
    const Json::Value& layers = root["layers"];
    if (!layers.isArray() || layers.empty()) return Fail(error, "layers must be a non-empty array");
    // Carries the width along the chain: each layer is parsed with the output width of the one
    // before, so layer order matters.
    int dim = desc->in_dim;
    int prior_dim = 0;
    for (Json::ArrayIndex i = 0; i < layers.size(); ++i) {
      LayerDesc l;
      if (!ParseLayer(layers[i], static_cast<int>(i), dim, useed, &l, error)) return false;
      // Prior layers share one vector, sized for the widest of them: widths 40 and 60 need 60
      // values.
      if (l.code == kPrior) prior_dim = std::max(prior_dim, l.out);
      dim = l.out;
      desc->layers.push_back(std::move(l));
    }
    if (prior_dim > 0) {
      if (!root.isMember("prior")) return Fail(error, "prior layers need a prior vector");
      if (!Values(root["prior"], static_cast<size_t>(prior_dim), 1, static_cast<size_t>(prior_dim),
                  Mix(useed, 1000, 3), "prior", &desc->prior, error)) {
        return false;
      }
    }
    return true;
  } catch (const std::exception& e) {
    return Fail(error, std::string("malformed description: ") + e.what());
  }
}

// Checks sizes itself rather than relying on ParseDescription. The arrays of raw are filled in
// layer order, because the file stores one run per kind with no per-layer offsets.
bool Quantize(const ModelDesc& desc, RawModel* raw, std::string* error) {
  if (desc.in_dim <= 0 || desc.layers.empty()) return Fail(error, "no input size or no layers");
  if (desc.name.size() >= 128) return Fail(error, "the name must be shorter than 128 bytes");
  // The negated form also refuses NaN, which a plain `< 0` test would let through.
  if (!(desc.beta_main >= 0.0) || !(desc.beta_asr >= 0.0)) {
    return Fail(error, "mask exponents must not be negative");
  }
  *raw = RawModel();
  raw->name = desc.name;
  raw->feature_block = desc.feature_block;
  raw->in_dim = desc.in_dim;
  raw->num_layers = static_cast<int32_t>(desc.layers.size());
  bool needs_exps = false;
  for (const LayerDesc& l : desc.layers) needs_exps = needs_exps || NeedsExponents(l.code);
  // A stated version wins; otherwise the layers decide, and one layer that needs exponents is
  // enough.
  raw->version = desc.version >= 0 ? desc.version
                 : needs_exps      ? kVersionWithExponents
                                   : kVersionNoExponents;
  // Serialize omits the exponent block for this version, so the scales would be lost.
  if (needs_exps && raw->version == kVersionNoExponents) {
    return Fail(error, "version 32 carries no exponents, but a layer needs them");
  }
  const size_t in_n = static_cast<size_t>(desc.in_dim);
  if (!desc.input_shift.empty()) {
    if (desc.input_shift.size() != in_n) return Fail(error, "input_shift needs in_dim values");
    QuantizeVector32(desc.input_shift, &raw->shift, &raw->shift_exp);
  }
  if (!desc.input_scale.empty()) {
    if (desc.input_scale.size() != in_n) return Fail(error, "input_scale needs in_dim values");
    QuantizeVector32(desc.input_scale, &raw->scale, &raw->scale_exp);
  }
  // One exponent for the shared prior vector.
  int prior_exp = 15;
  if (!desc.prior.empty()) {
    prior_exp = ExponentFor(MaxAbs(desc.prior.data(), desc.prior.size()), 32767.0, 15, -15, 60);
    for (float p : desc.prior) {
      raw->priors.push_back(static_cast<int16_t>(
          RoundSat(std::ldexp(static_cast<double>(p), prior_exp), -32768, 32767)));
    }
  }
  // dims ends up one longer than types: the input width, then the output width of each layer.
  raw->dims.push_back(desc.in_dim);
  int in = desc.in_dim;
  for (size_t li = 0; li < desc.layers.size(); ++li) {
    const LayerDesc& l = desc.layers[li];
    const std::string what = "layer " + std::to_string(li);
    raw->types.push_back(l.code);
    const int out = IsFullyConnected(l.code) ? l.out : in;
    if (out <= 0) return Fail(error, what + ": no output size");
    const size_t on = static_cast<size_t>(out);
    const size_t inn = static_cast<size_t>(in);
    if (IsFullyConnected(l.code)) {
      if (l.weights.size() != on * inn) return Fail(error, what + ": weights must be out x in");
      if (HasBias(l.code) && l.bias.size() != on) return Fail(error, what + ": bias must be out");
      const int wtype = l.code % 3;
      for (size_t j = 0; j < on; ++j) {
        const float* row = l.weights.data() + j * inn;
        const double b = HasBias(l.code) ? static_cast<double>(l.bias[j]) : 0.0;
        if (wtype == 0) {
          // Row exponent: the largest weight fills 7 bits, and the bias
          // b * 2^(15 + e) still fits an int32.
          int e = ExponentFor(MaxAbs(row, inn), 127.0, 7, -20, 40);
          // The bias can force a smaller row exponent. With largest weight 0.5 the weights allow
          // 7; a bias of 1000 allows floor(log2(2147483.6)) = 21, less 15 is 6, so e = 6 and the
          // bias is stored as 1000 * 2^21 = 2097152000. A zero bias sets no limit.
          if (b != 0.0) e = std::min(e, ExponentFor(std::fabs(b), 2147483647.0, 7, -60, 60) - 15);
          raw->exps.push_back(static_cast<int8_t>(e));
          for (size_t k = 0; k < inn; ++k) {
            // The step through int8_t keeps the two's-complement byte, so -1 is stored as 0xff.
            raw->weights.push_back(static_cast<uint8_t>(static_cast<int8_t>(
                RoundSat(std::ldexp(static_cast<double>(row[k]), e), -128, 127))));
          }
          if (HasBias(l.code)) {
            PushI32(&raw->bias, static_cast<int32_t>(RoundSat(
                                    std::ldexp(b, 15 + e), std::numeric_limits<int32_t>::min(),
                                    std::numeric_limits<int32_t>::max())));
          }
        } else {
          for (size_t k = 0; k < inn; ++k) {
            if (wtype == 1) {
              PushF32(&raw->weights, row[k]);
            } else {
              const uint16_t h = FloatToHalf(row[k]);
              const uint8_t hb[2] = {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)};
              PushBytes(&raw->weights, hb, 2);
            }
          }
          // Half-precision layers also store float32 biases, so a bias takes 4 bytes for every
          // weight type.
          if (HasBias(l.code)) PushF32(&raw->bias, static_cast<float>(b));
        }
      }
    } else if (l.code == kFsmn) {
      const size_t taps = static_cast<size_t>(l.lorder + l.rorder);
      if (l.coefs.size() != taps * on) return Fail(error, what + ": coefs must be taps x out");
      // Four numbers per fsmn layer in this order; other layers add none, so a layer's group is
      // found by counting fsmn layers.
      raw->fsmn.insert(raw->fsmn.end(), {l.lstride, l.lorder, l.rstride, l.rorder});
      const int q = ExponentFor(MaxAbs(l.coefs.data(), l.coefs.size()), 32767.0, 15, -15, 60);
      const int s = l.shift >= 0 ? l.shift : q;
      // The shift comes before the coefficient exponent. Both are stored even when equal, so an
      // fsmn layer occupies exactly two entries.
      raw->exps.push_back(static_cast<int8_t>(s));
      raw->exps.push_back(static_cast<int8_t>(q));
      for (float c : l.coefs) {
        raw->coefs.push_back(
            static_cast<int16_t>(RoundSat(std::ldexp(static_cast<double>(c), q), -32768, 32767)));
      }
    } else if (l.code == kPrior) {
      // A longer vector is accepted because another prior layer may be wider.
      if (desc.prior.size() < on) return Fail(error, what + ": the prior vector is too short");
      raw->exps.push_back(static_cast<int8_t>(prior_exp));
    }
    raw->dims.push_back(out);
    in = out;
  }
  // Exponents 0.8 and 1 give ":0.8,1" and a newline.
  raw->trailer = ":" + Decimal(desc.beta_main) + "," + Decimal(desc.beta_asr) + "\n";
  return true;
}

// Writes the fields in a fixed order with no tags, so a field's position depends on the sizes
// before it. When rows is given, each field's name and start offset are recorded before its bytes
// are added.
std::vector<uint8_t> Serialize(const RawModel& raw, std::vector<RowOffset>* rows) {
  std::vector<uint8_t> f;
  auto row = [&](const char* name) {
    if (rows != nullptr) rows->push_back(RowOffset{name, f.size()});
  };
  // A non-empty array is element size, count, data: three int16 values take 4 + 4 + 6 = 14 bytes.
  // An empty one is a single zero word with no count after it.
  auto sized = [&](const char* name, int32_t elem, const void* data, size_t count) {
    row(name);
    if (count == 0) {
      PushI32(&f, 0);  // absent
      return;
    }
    PushI32(&f, elem);
    PushI32(&f, static_cast<int32_t>(count));
    PushBytes(&f, data, static_cast<size_t>(elem) * count);
  };
  // Unlike sized(), this writes a count without an element size.
  auto length = [&](const char* name, const std::vector<int32_t>& v) {
    row(name);
    PushI32(&f, static_cast<int32_t>(v.size()));
    for (int32_t x : v) PushI32(&f, x);
  };
  auto scalar = [&](const char* name, int32_t v) {
    row(name);
    PushI32(&f, v);
  };
  scalar("name length", static_cast<int32_t>(raw.name.size()));
  row("name");
  PushBytes(&f, raw.name.data(), raw.name.size());
  scalar("version", raw.version);
  scalar("has feature block", raw.feature_block ? 1 : 0);
  scalar("has network", 1);
  if (raw.feature_block) {
    // A placeholder: readers skip the block.
    row("feature header");
    for (int i = 0; i < 4; ++i) PushI32(&f, 0);
    const int32_t a[1] = {0};
    sized("feature array A", 4, a, 1);
    // The count must match the two zero words that follow.
    scalar("feature count", 2);
    row("feature values");
    PushI32(&f, 0);
    PushI32(&f, 0);
    sized("feature array B", 4, a, 1);
    row("feature tail");
    for (int i = 0; i < 6; ++i) PushI32(&f, 0);
  }
  scalar("input dimension", raw.in_dim);
  scalar("number of layers", raw.num_layers);
  // The values pass through tmp to fix their byte order; handing the vectors to sized() directly
  // would copy the host's layout.
  std::vector<uint8_t> tmp;
  for (int32_t v : raw.shift) PushI32(&tmp, v);
  sized("input shift", 4, tmp.data(), raw.shift.size());
  scalar("shift exponent", raw.shift_exp);
  tmp.clear();
  for (int32_t v : raw.scale) PushI32(&tmp, v);
  sized("input scale", 4, tmp.data(), raw.scale.size());
  scalar("scale exponent", raw.scale_exp);
  length("layer types", raw.types);
  length("dimensions", raw.dims);
  length("fsmn parameters", raw.fsmn);
  // Without exponents the whole block is left out, not even its zero word, so the version decides
  // how the following bytes are read.
  if (raw.version != kVersionNoExponents) sized("exponents", 1, raw.exps.data(), raw.exps.size());
  // int32 and float32 biases share this block, and both take 4 bytes, so dividing gives the count.
  sized("biases", 4, raw.bias.data(), raw.bias.size() / 4);
  // Counted in bytes, since layers with 1-, 2- and 4-byte weights can be mixed.
  sized("weights", 1, raw.weights.data(), raw.weights.size());
  tmp.clear();
  for (int16_t c : raw.coefs) {
    const uint16_t u = static_cast<uint16_t>(c);
    tmp.push_back(static_cast<uint8_t>(u));
    tmp.push_back(static_cast<uint8_t>(u >> 8));
  }
  sized("fsmn coefficients", 2, tmp.data(), raw.coefs.size());
  tmp.clear();
  for (int16_t p : raw.priors) {
    const uint16_t u = static_cast<uint16_t>(p);
    tmp.push_back(static_cast<uint8_t>(u));
    tmp.push_back(static_cast<uint8_t>(u >> 8));
  }
  sized("priors", 2, tmp.data(), raw.priors.size());
  row("exponent text");
  // Zeros go before the text so that it stays last and the file has at least 128 bytes: a 100-byte
  // body with a 7-byte text is padded to 121, 128 in total.
  if (f.size() + raw.trailer.size() < 128) f.resize(128 - raw.trailer.size(), 0);
  PushBytes(&f, raw.trailer.data(), raw.trailer.size());
  return f;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(error, "cannot open " + path);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Buffered bytes may reach the disk only on close, so the stream is tested afterwards to catch a
  // late write failure.
  out.close();
  if (!out) return Fail(error, "cannot write " + path);
  return true;
}

bool WriteModelFromDescription(const std::string& json_path, const std::string& out_path,
                               std::string* error) {
  std::ifstream in(json_path, std::ios::binary);
  if (!in) return Fail(error, "cannot read " + json_path);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ModelDesc desc;
  RawModel raw;
  // Both steps finish before the output is opened, so a bad description leaves an existing model
  // file untouched.
  if (!ParseDescription(text, &desc, error) || !Quantize(desc, &raw, error)) {
    if (error != nullptr) *error = json_path + ": " + *error;
    return false;
  }
  return WriteFile(out_path, Serialize(raw), error);
}

}  // namespace model_writer
