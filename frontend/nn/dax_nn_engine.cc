// Fixed-point inference engine and its binary model reader.
#include "frontend/nn/dax_nn_engine.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/runtime/regular_file.h"
#include "frontend/nn/dax_opt_kernels.h"

namespace {

// Bounds that keep every size computation far inside 64 bits.
constexpr int kMaxDim = 65536;
constexpr int kMaxLayers = 1024;
constexpr int kMaxFsmnSpan = 4096;  // lstride * lorder + rstride * rorder
constexpr int kMaxFrames = 4096;
constexpr int kMaxStreams = 64;
// Alignment in bytes of each block carved from the object and scratch memory. DaxOpt_MallocAligned
// adds this much slack per block, so a larger value raises both reported sizes.
constexpr size_t kVecAlign = 16;
// Exponent of the history before any frame arrived: larger than any real
// exponent, so it never lowers the common exponent of a window.
constexpr int8_t kEmptyExp = 127;

// One array of the model file, kept as bytes.
struct Blob {
  // Owned memory from Take, released by FreeBlob. Null means the array is absent from the file,
  // which the shift and scale code uses as its on/off test.
  unsigned char* data = nullptr;
  uint64_t bytes = 0;
};

}  // namespace

// A loaded model. The parameter arrays hold the values of all layers back to back with no offsets
// stored, so a layer's share can only be found by walking the layers from the first with a
// ParamCursor.
struct DaxOpt_Model {
  char name[128];
  int version;
  int in_dim;
  int num_layers;
  Blob shift;  // in_dim int32 or absent
  int shift_exp;
  Blob scale;
  int scale_exp;
  Blob types;  // num_layers int32
  Blob dims;   // num_layers + 1 int32
  Blob fsmn;   // 4 int32 per memory block
  // int8 values: one per output for an int8 fully connected layer, two per memory block (product
  // shift, then coefficient exponent) and one per prior layer.
  Blob exps;
  // Four bytes per output of each layer with a bias: int32 for int8 weights, float for the other
  // two weight types.
  Blob bias;
  Blob weights;
  // int16 rows of one value per dimension, lorder + rorder rows for each memory block, left taps
  // first.
  Blob coefs;
  Blob priors;
};

namespace {

const int32_t* I32s(const Blob& b) { return reinterpret_cast<const int32_t*>(b.data); }

enum class Kind { kFc, kFsmn, kStore, kAdd, kPrior, kUnknown };
// The order is fixed by WTypeOf, which casts code % 3 to this type. Reordering the values would
// misread the weights of existing models.
enum class WType { kI8, kF32, kF16 };
// The order is fixed by ActOf, which casts code / 3 to this type. Code 7, for instance, gives 7 %
// 3 = 1 (kF32) and 7 / 3 = 2 (kReLU).
enum class Act { kNone, kNoBias, kReLU, kSigmoid };

// The fully connected codes are tested as one contiguous range, so a new code must not be placed
// between its ends unless it follows the code % 3 and code / 3 scheme.
Kind KindOf(int code) {
  if (code >= DAXOPT_LAYER_FC_I8 && code <= DAXOPT_LAYER_FC_F16_SIGMOID) return Kind::kFc;
  switch (code) {
    case DAXOPT_LAYER_FSMN: return Kind::kFsmn;
    case DAXOPT_LAYER_SKIP_STORE: return Kind::kStore;
    case DAXOPT_LAYER_SKIP_ADD: return Kind::kAdd;
    case DAXOPT_LAYER_PRIOR: return Kind::kPrior;
    default: return Kind::kUnknown;
  }
}

WType WTypeOf(int code) { return static_cast<WType>(code % 3); }
Act ActOf(int code) { return static_cast<Act>(code / 3); }
int WeightBytes(WType t) { return t == WType::kI8 ? 1 : t == WType::kF32 ? 4 : 2; }

// Parameters of one layer, resolved from the model's arrays.
struct LayerParams {
  // The pointers below refer to the model's own arrays and are null where the layer has no such
  // parameter. They stay valid only as long as the model does.
  int code;
  int in;
  int out;
  const int8_t* exps;
  const unsigned char* bias;
  const unsigned char* weights;
  const int32_t* fsmn;  // lstride, lorder, rstride, rorder
  const int16_t* coefs;
  const int16_t* prior;
};

// Read positions in the parameter arrays (bytes, except fsmn: int32 values).
struct ParamCursor {
  uint64_t exps = 0;
  uint64_t bias = 0;
  uint64_t weights = 0;
  uint64_t fsmn = 0;
  uint64_t coefs = 0;
};

// Frames one output depends on, the newest included. With lstride 1, lorder 10, rstride 1, rorder
// 2 this is 10 + 2 = 12: nine past frames, the current one and two of look-ahead. The int products
// need values that passed FsmnParamsValid.
int FsmnSpan(const int32_t* p) { return p[0] * p[1] + p[2] * p[3]; }
// Frames of look-ahead: an output can only be computed once this many later frames have arrived.
int FsmnHold(const int32_t* p) { return p[2] * p[3]; }

bool FsmnParamsValid(const int32_t* p) {
  for (int i = 0; i < 4; ++i) {
    if (p[i] < 0 || p[i] > kMaxFsmnSpan) return false;
  }
  // The left taps include the current frame, so lstride and lorder are >= 1.
  if (p[0] < 1 || p[1] < 1) return false;
  // Each factor may be as large as 4096 on its own, so the sum of the products needs its own
  // limit; it decides how much history is allocated.
  const int64_t span = int64_t{p[0]} * p[1] + int64_t{p[2]} * p[3];
  return span <= kMaxFsmnSpan;
}

}  // namespace

// Resolves the parameters of `layer` at the cursor and advances the cursor
// past what the layer consumes. False when an array is too short or the
// layer's shape is not supported.
static bool DaxOpt_NnUpdateParam(const DaxOpt_Model* m, int layer, ParamCursor* c, LayerParams* p) {
  const int32_t* dims = I32s(m->dims);
  const int code = I32s(m->types)[layer];
  const uint64_t in = static_cast<uint64_t>(dims[layer]);
  const uint64_t out = static_cast<uint64_t>(dims[layer + 1]);
  *p = LayerParams{code,    dims[layer], dims[layer + 1], nullptr, nullptr,
                   nullptr, nullptr,     nullptr,         nullptr};
  // Sizes in bytes this layer consumes from each array; those that stay zero leave the matching
  // pointer null and the cursor unmoved.
  uint64_t need_exps = 0, need_bias = 0, need_weights = 0, need_coefs = 0;
  switch (KindOf(code)) {
    case Kind::kFc: {
      const WType t = WTypeOf(code);
      // Computed in 64 bits: the largest case, 65536 x 65536 x 4 bytes, is 2^34 and would overflow
      // an int.
      need_weights = in * out * static_cast<uint64_t>(WeightBytes(t));
      if (ActOf(code) != Act::kNoBias) need_bias = out * 4;
      if (t == WType::kI8) need_exps = out;
      break;
    }
    case Kind::kFsmn: {
      // The block adds the current frame to its filtered sum, value by value, so input and output
      // must have the same dimension.
      if (in != out) return false;
      // Both sides count int32 values here, whereas the other cursors count bytes.
      if (c->fsmn + 4 > m->fsmn.bytes / 4) return false;
      const int32_t* f = I32s(m->fsmn) + c->fsmn;
      if (!FsmnParamsValid(f)) return false;
      p->fsmn = f;
      c->fsmn += 4;
      // One int16 row of out values per tap. With out 128, lorder 10 and rorder 2 that is 128 x 12
      // x 2 = 3072 bytes.
      need_coefs = out * static_cast<uint64_t>(f[1] + f[3]) * 2;
      need_exps = 2;
      break;
    }
    case Kind::kStore:
    case Kind::kAdd:
      if (in != out) return false;
      break;
    case Kind::kPrior:
      if (in != out) return false;
      // Checked here because the priors have no cursor and so are not covered by the common check
      // below.
      if (out * 2 > m->priors.bytes) return false;
      p->prior = reinterpret_cast<const int16_t*>(m->priors.data);  // every prior reads from 0
      need_exps = 1;
      break;
    // An unknown layer consumes nothing and is accepted here, so a model containing one still
    // loads. LayoutObject is what refuses to build a network from it.
    case Kind::kUnknown: break;
  }
  // Checked for all four arrays before any pointer is formed, so a failed layer never yields a
  // pointer past the end of its array.
  if (c->exps + need_exps > m->exps.bytes || c->bias + need_bias > m->bias.bytes ||
      c->weights + need_weights > m->weights.bytes || c->coefs + need_coefs > m->coefs.bytes) {
    return false;
  }
  if (need_exps) p->exps = reinterpret_cast<const int8_t*>(m->exps.data + c->exps);
  if (need_bias) p->bias = m->bias.data + c->bias;
  if (need_weights) p->weights = m->weights.data + c->weights;
  if (need_coefs) p->coefs = reinterpret_cast<const int16_t*>(m->coefs.data + c->coefs);
  c->exps += need_exps;
  c->bias += need_bias;
  c->weights += need_weights;
  c->coefs += need_coefs;
  return true;
}

// --- model file reader ---

namespace {

// The largest model file read: far above any model the engine can run in
// a block's time.
constexpr uint64_t kMaxModelFileBytes = uint64_t{256} << 20;

// Reads little-endian values from the file's bytes, never past their end.
class FileReader {
 public:
  FileReader(const unsigned char* data, uint64_t size) : p_(data), remaining_(size) {}

  bool Bytes(void* dst, uint64_t n) {
    // The length is compared with what is left instead of moving the pointer first, so a huge n
    // cannot wrap the pointer around.
    if (n > remaining_) return false;
    if (n > 0) std::memcpy(dst, p_, static_cast<size_t>(n));
    p_ += n;
    remaining_ -= n;
    return true;
  }
  bool Skip(uint64_t n) {
    if (n > remaining_) return false;
    p_ += n;
    remaining_ -= n;
    return true;
  }
  bool I32(int32_t* v) {
    // Assembled from single bytes, which works at any file offset and on hosts of either byte
    // order.
    unsigned char b[4];
    if (!Bytes(b, 4)) return false;
    *v =
        static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                             static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
    return true;
  }
  // Reads (or skips, with out null) n bytes into a new blob.
  bool Take(uint64_t n, Blob* out) {
    // Tested before allocating, so a length field in a damaged file cannot request more memory
    // than the file has bytes left.
    if (n > remaining_) return false;
    if (out == nullptr) return Skip(n);
    // At least one byte is allocated so that data is non-null even for an empty array.
    out->data = new (std::nothrow) unsigned char[n > 0 ? n : 1];
    if (out->data == nullptr) return false;
    out->bytes = n;
    return Bytes(out->data, n);
  }
  // Sized array: element size, then (when > 0) count, then the bytes.
  bool SizedArray(Blob* out) {
    int32_t elem = 0, count = 0;
    if (!I32(&elem)) return false;
    // An element size of zero or less marks an absent array, and no count follows it in the file.
    // Reading one anyway would shift every later field by four bytes.
    if (elem <= 0) return true;
    if (!I32(&count)) return false;
    if (count <= 0) return true;
    // Two positive int32 values multiply to less than 2^62, so the product cannot overflow; Take
    // then holds it against the remaining bytes.
    return Take(static_cast<uint64_t>(elem) * static_cast<uint64_t>(count), out);
  }
  // Length array: count, then count int32 values.
  bool LengthArray(Blob* out, int32_t* count) {
    *count = 0;
    if (!I32(count)) return false;
    // A negative count is reported to the caller as 0, with the blob left absent.
    if (*count <= 0) {
      *count = 0;
      return true;
    }
    if (!Take(static_cast<uint64_t>(*count) * 4, out)) return false;
    if (out != nullptr) FixEndian(out);
    return true;
  }

 private:
  // Little-endian int32 values in place (a no-op on little-endian hosts).
  static void FixEndian(Blob* b) {
    for (uint64_t i = 0; i + 4 <= b->bytes; i += 4) {
      const unsigned char* p = b->data + i;
      const int32_t v = static_cast<int32_t>(
          static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
      std::memcpy(b->data + i, &v, 4);
    }
  }

  const unsigned char* p_;
  uint64_t remaining_;
};

void FreeBlob(Blob* b) {
  delete[] b->data;
  b->data = nullptr;
  b->bytes = 0;
}

// Also used on a half-read model: blobs that were not reached are still null, and delete[] accepts
// null.
void FreeModel(DaxOpt_Model* m) {
  if (m == nullptr) return;
  Blob* blobs[] = {&m->shift, &m->scale, &m->types, &m->dims,    &m->fsmn,
                   &m->exps,  &m->bias,  &m->coefs, &m->weights, &m->priors};
  for (Blob* b : blobs) FreeBlob(b);
  delete m;
}

// Skip connections pair up as a stack: an add closes the latest open store.
// Fills partner[] (the other layer of each pair, -1 elsewhere).
bool PairSkips(const DaxOpt_Model* m, std::vector<int>* partner) {
  // For the layers store, store, add, add the result is {3, 2, 1, 0}: layer 2 closes layer 1, then
  // layer 3 closes layer 0. The vectors may throw when memory runs out, so both callers wrap the
  // call in a try block.
  const int32_t* types = I32s(m->types);
  const int32_t* dims = I32s(m->dims);
  partner->assign(static_cast<size_t>(m->num_layers), -1);
  std::vector<int> open;
  for (int i = 0; i < m->num_layers; ++i) {
    if (types[i] == DAXOPT_LAYER_SKIP_STORE) {
      open.push_back(i);
    } else if (types[i] == DAXOPT_LAYER_SKIP_ADD) {
      if (open.empty()) return false;
      const int s = open.back();
      open.pop_back();
      // Stored and added frames are combined value by value, so both ends need the same dimension
      // even if layers in between change it.
      if (dims[s] != dims[i]) return false;
      (*partner)[s] = i;
      (*partner)[i] = s;
    }
  }
  // A store left open makes the model invalid. Its ring is created only when the matching add is
  // laid out, so it would have nowhere to put its frames.
  return open.empty();
}

// Every count and array length against what the layers consume.
bool ValidateModel(const DaxOpt_Model* m, int32_t types_count, int32_t dims_count) {
  if (m->num_layers < 1 || m->num_layers > kMaxLayers) return false;
  // Must come before types and dims are indexed: the loops here, in PairSkips and in
  // DaxOpt_NnUpdateParam rely on these counts instead of checking the array bounds themselves.
  if (types_count != m->num_layers || dims_count != m->num_layers + 1) return false;
  const int32_t* dims = I32s(m->dims);
  for (int i = 0; i <= m->num_layers; ++i) {
    if (dims[i] < 1 || dims[i] > kMaxDim) return false;
  }
  if (m->in_dim != dims[0]) return false;
  // shift and scale are optional, but when present they need one int32 for each input value. A
  // longer array is accepted and its tail ignored.
  const uint64_t vec_bytes = static_cast<uint64_t>(m->in_dim) * 4;
  if (m->shift.data != nullptr && m->shift.bytes < vec_bytes) return false;
  if (m->scale.data != nullptr && m->scale.bytes < vec_bytes) return false;
  // A dry run of the same walk the engine makes later. Once it has passed,
  // DaxOpt_NnGetMacsPerFrame and MaxFsmnWork can repeat it on the unchanged model without looking
  // at the return value.
  ParamCursor c;
  LayerParams p;
  for (int i = 0; i < m->num_layers; ++i) {
    if (!DaxOpt_NnUpdateParam(m, i, &c, &p)) return false;
  }
  std::vector<int> partner;
  try {
    return PairSkips(m, &partner);
  } catch (...) {
    return false;
  }
}

DaxOpt_Model* ReadModel(const unsigned char* data, uint64_t size) {
  FileReader r(data, size);
  // The empty parentheses zero the whole struct, so FreeModel can be called from any point of the
  // read.
  DaxOpt_Model* m = new (std::nothrow) DaxOpt_Model();
  if (m == nullptr) return nullptr;
  int32_t v = 0, has_features = 0, has_network = 0, types_count = 0, dims_count = 0, fsmn_count = 0;
  // The length must stay below the 128 bytes of name to leave room for the terminator, so the
  // longest name has 127 characters.
  bool ok = r.I32(&v) && v >= 0 && v < static_cast<int32_t>(sizeof(m->name)) &&
            r.Bytes(m->name, static_cast<uint64_t>(v));
  if (ok) m->name[v] = '\0';
  ok = ok && r.I32(&m->version) && r.I32(&has_features) && r.I32(&has_network);
  // The engine does not use the feature section, but it has no total length to jump over, so its
  // fields are walked one by one to find where the network starts.
  if (ok && has_features != 0) {
    int32_t count = 0;
    ok = r.Skip(16) && r.SizedArray(nullptr) && r.I32(&count) &&
         r.Skip(count > 0 ? static_cast<uint64_t>(count) * 4 : 0) && r.SizedArray(nullptr) &&
         r.Skip(24);
  }
  // A file without a network holds nothing to run.
  ok = ok && has_network != 0;
  // The chain follows the field order of the file, and && keeps that order and stops at the first
  // failed read. Moving a term changes what each later field is read from.
  ok = ok && r.I32(&m->in_dim) && r.I32(&m->num_layers) && r.SizedArray(&m->shift) &&
       r.I32(&m->shift_exp) && r.SizedArray(&m->scale) && r.I32(&m->scale_exp) &&
       r.LengthArray(&m->types, &types_count) && r.LengthArray(&m->dims, &dims_count) &&
       r.LengthArray(&m->fsmn, &fsmn_count);
  // Files of this version carry no exponent array, so exps stays empty. Layers that need exponents
  // (int8 fully connected, memory block, prior) then fail validation, while float layers with a
  // bias or without one still load.
  if (ok && m->version != DAXOPT_MODEL_VERSION_NO_EXPONENTS) ok = r.SizedArray(&m->exps);
  ok = ok && r.SizedArray(&m->bias) && r.SizedArray(&m->weights) && r.SizedArray(&m->coefs) &&
       r.SizedArray(&m->priors);
  ok = ok && ValidateModel(m, types_count, dims_count);
  if (!ok) {
    FreeModel(m);
    return nullptr;
  }
  return m;
}

}  // namespace

DaxOpt_Model* DaxOpt_CreateModelFromBin(const char* path) {
  if (path == nullptr) return nullptr;
  // Only a regular file, read whole and never past its size: a device, a
  // FIFO or a folder is refused before a byte is read.
  std::vector<unsigned char> bytes;
  // Reading the file may throw when memory runs out; the caller gets null instead of an exception.
  try {
    if (!convsdk::ReadRegularFile(path, kMaxModelFileBytes, &bytes)) return nullptr;
  } catch (...) {
    return nullptr;
  }
  if (bytes.empty()) return nullptr;
  // Every array is copied into the model, so the file bytes can go when this function returns.
  return ReadModel(bytes.data(), bytes.size());
}

// Networks built from this model keep pointers into its arrays, so they must no longer be used
// after this call.
int DaxOpt_ReleaseModel(DaxOpt_Model* model) {
  if (model == nullptr) return DAXOPT_NN_ERR_NULL;
  FreeModel(model);
  return DAXOPT_NN_OK;
}

int DaxOpt_GetModelVersion(const DaxOpt_Model* model) {
  return model != nullptr ? model->version : 0;
}

// The text belongs to the model and is gone once the model is released.
const char* DaxOpt_GetModelName(const DaxOpt_Model* model) {
  return model != nullptr ? model->name : nullptr;
}

int DaxOpt_NnGetInDim(const DaxOpt_Model* model) {
  return model != nullptr ? I32s(model->dims)[0] : 0;
}

int DaxOpt_NnGetOutDim(const DaxOpt_Model* model) {
  return model != nullptr ? I32s(model->dims)[model->num_layers] : 0;
}

// Multiplications for one frame of one stream. A fully connected layer from 256 to 128 adds 256 x
// 128 = 32768; a memory block of dimension 128 with 10 + 2 taps adds 128 x 12 = 1536. Bias, skip,
// prior and normalisation work is not counted.
int64_t DaxOpt_NnGetMacsPerFrame(const DaxOpt_Model* model) {
  if (model == nullptr) return 0;
  int64_t macs = 0;
  ParamCursor c;
  LayerParams p;
  for (int i = 0; i < model->num_layers; ++i) {
    DaxOpt_NnUpdateParam(model, i, &c, &p);
    if (KindOf(p.code) == Kind::kFc) macs += int64_t{p.in} * p.out;
    if (KindOf(p.code) == Kind::kFsmn) macs += int64_t{p.out} * (p.fsmn[1] + p.fsmn[3]);
  }
  return macs;
}

// --- arena helpers ---

void* DaxOpt_MallocAligned(char** cursor, size_t* size, size_t bytes, size_t align) {
  // The alignment is rounded up to a power of two, from 4 up to a cap of 32768; an align of 10
  // becomes 16.
  size_t a = 4;
  while (a < align && a < (size_t{1} << 15)) a <<= 1;
  // The full alignment is added whatever padding the address really needs. The size therefore does
  // not depend on where the memory starts, and a sizing pass without memory gives exactly what the
  // later layout pass uses.
  if (size != nullptr) *size += bytes + a;
  if (cursor == nullptr || *cursor == nullptr) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(*cursor);
  // Moves up to the next multiple of a, by at most a - 1 bytes. With a = 16 and an address ending
  // 12 past a multiple, the padding is 4, so the block always fits in the bytes + a reserved for
  // it.
  char* p = *cursor + ((a - at % a) % a);
  std::memset(p, 0, bytes);
  *cursor += bytes + a;
  return p;
}

size_t DaxOpt_AlignedMallocSetPointerAndRetAllocSize(char** cursor, void** ptr, size_t bytes,
                                                     size_t align) {
  size_t size = 0;
  void* p = DaxOpt_MallocAligned(cursor, &size, bytes, align);
  if (ptr != nullptr) *ptr = p;
  return size;
}

int DaxOpt_AdjustRingBufPos(int pos, int len) {
  if (len <= 0) return 0;
  // The remainder keeps the sign of pos in C++, hence the correction below: with len 5, pos 12
  // gives 2 and pos -1 gives 4.
  pos %= len;
  return pos < 0 ? pos + len : pos;
}

// --- network object ---

namespace {

struct InNorm {
  int32_t has_shift;
  int32_t has_scale;
};

// Memory block: the last span - 1 input frames per stream, oldest at head.
struct FsmnObj {
  int dim;
  int lstride, lorder, rstride, rorder;
  int span;
  int hold;
  int shift;     // product shift s
  int coef_exp;  // coefficient exponent q
  const int16_t* coefs;
  int streams;
  int fill;  // frames gathered, up to hold
  // Slot of the oldest frame, which is also the one the next frame overwrites. It is shared by all
  // streams.
  int head;
  int16_t* hist;  // streams x (span - 1) x dim
  // One exponent for each history value, laid out as hist. A value stands for its mantissa divided
  // by 2 to its exponent, so a smaller exponent means a coarser scale.
  int8_t* hist_exp;
  // Each history frame as last brought to a common exponent (same layout
  // as hist) and that exponent per frame (kNotBrought: not yet): while the
  // common exponent stays, a frame is brought once, not once per tap.
  int16_t* brought;
  int16_t* brought_to;  // streams x (span - 1)
};

// Outside the int8 range of the exponents, so it can never equal a common exponent and always
// forces a fresh conversion.
constexpr int16_t kNotBrought = -32768;

// Skip connection: a first-in first-out ring of frames per stream between
// a store and its add.
struct SkipRing {
  int dim;
  int streams;
  int capacity;  // frames
  int head;
  int count;
  int16_t* values;  // capacity x streams x dim
  int8_t* exps;
};

// Activation buffers of one call.
struct InOutAddr {
  // Activations are ordered by frame, then stream, then dimension: the vector of frame f and
  // stream s starts at (f * streams + s) * dim. Each value has its own exponent in in_e.
  int16_t* in_v;
  int8_t* in_e;
  int16_t* out_v;
  int8_t* out_e;
  int16_t* q_v;  // per-vector copy for the int8 layers
  // One exponent per vector here, unlike in_e and out_e with one per value.
  int8_t* q_e;
  float* f_in;
  float* f_out;
  int32_t* norm_tmp;
  int16_t* fsmn_work;
  int32_t* fsmn_acc;
  // Frames currently in the in buffers. Set for each call and lowered by a memory block that holds
  // frames back, so later layers may see fewer than were passed in.
  int frames;
  int streams;
};

typedef void (*SetScratchFn)(DaxOpt_Net* net, void* obj);
// Returns 0 to go on with the next layer, a positive value when no frame is left to pass on, and a
// negative value on failure.
typedef int (*ProcessFn)(DaxOpt_Net* net, int layer);
typedef void (*ResetFn)(void* obj);
typedef int (*HeldFn)(const void* obj);

// set_scratch and reset may be null for layers without state and are tested before the call;
// process is set for every layer.
struct LayerFns {
  SetScratchFn set_scratch;
  ProcessFn process;
  ResetFn reset;
  HeldFn held;
};

}  // namespace

// Lives at the start of the memory the caller provides, with its tables and layer objects behind
// it. Nothing in it is allocated separately, so there is no release function for it here.
struct DaxOpt_Net {
  const DaxOpt_Model* model;
  InNorm* norm;
  LayerFns* fns;
  void** objs;
  LayerParams* params;
  InOutAddr addr;
  int max_frames;
  int streams;
  int max_dim;
  int max_fsmn_work;  // dim x span of the largest memory block
  int held;
  int scratch_ready;
};

namespace {

// Layers that write to the out buffers call this last, so the next layer always finds its input in
// in_v and in_e. Layers that work in place must not call it.
void DaxOpt_NnSwapInOutAddr(InOutAddr* a) {
  int16_t* v = a->in_v;
  int8_t* e = a->in_e;
  a->in_v = a->out_v;
  a->in_e = a->out_e;
  a->out_v = v;
  a->out_e = e;
}

// Fully connected layers: no object, no scratch of their own, hold nothing.
int DaxOpt_NnFullConnectProcess(DaxOpt_Net* net, int layer) {
  const LayerParams& p = net->params[layer];
  InOutAddr& a = net->addr;
  const int vecs = a.frames * a.streams;
  const size_t in_n = static_cast<size_t>(vecs) * p.in;
  // The same bias bytes are viewed as float or int32; the weight type decides which view is used
  // below.
  const float* fbias = reinterpret_cast<const float*>(p.bias);
  const int32_t* ibias = reinterpret_cast<const int32_t*>(p.bias);
  const Act act = ActOf(p.code);
  switch (WTypeOf(p.code)) {
    case WType::kI8: {
      const int8_t* w = reinterpret_cast<const int8_t*>(p.weights);
      // The int8 kernels take a single exponent per input vector, so the per-value exponents are
      // first brought together into the q buffers, leaving in_v as it was.
      DaxOpt_MatNorm_i16dqi16q(a.in_v, a.in_e, vecs, p.in, a.q_v, a.q_e);
      if (act == Act::kNone) {
        DaxOpt_MatMulMatBias_m8i16qi16dq(a.q_v, a.q_e, vecs, p.in, w, p.exps, ibias, p.out, a.out_v,
                                         a.out_e);
      } else if (act == Act::kNoBias) {
        DaxOpt_MatMulMat_m8i16qi16dq(a.q_v, a.q_e, vecs, p.in, w, p.exps, p.out, a.out_v, a.out_e);
      } else if (act == Act::kReLU) {
        DaxOpt_MatMulMatBiasReLU_m8i16qi16dq(a.q_v, a.q_e, vecs, p.in, w, p.exps, ibias, p.out,
                                             a.out_v, a.out_e);
      } else {
        DaxOpt_MatMulMatBiasSigmoid_m8i16qi16dq(a.q_v, a.q_e, vecs, p.in, w, p.exps, ibias, p.out,
                                                a.out_v, a.out_e);
      }
      break;
    }
    case WType::kF32:
      DaxOpt_VecNorm_i16dqf32(a.in_v, a.in_e, static_cast<int>(in_n), a.f_in);
      if (act == Act::kNone) {
        DaxOpt_MatMulMatBias_f32(a.f_in, vecs, p.in, p.weights, fbias, p.out, a.f_out);
      } else if (act == Act::kNoBias) {
        DaxOpt_MatMulMat_f32(a.f_in, vecs, p.in, p.weights, p.out, a.f_out);
      } else if (act == Act::kReLU) {
        DaxOpt_MatMulMatBiasReLU_f32(a.f_in, vecs, p.in, p.weights, fbias, p.out, a.f_out);
      } else {
        DaxOpt_MatMulMatBiasSigmoid_f32(a.f_in, vecs, p.in, p.weights, fbias, p.out, a.f_out);
      }
      // Back to int16 values with one exponent each, the form every layer expects as input.
      DaxOpt_VecNorm_f32i16dq(a.f_out, vecs * p.out, a.out_v, a.out_e);
      break;
    case WType::kF16: {
      // The half-precision input borrows f_in, which has room for the same number of 32-bit values
      // and so is twice as large as needed.
      uint16_t* h = reinterpret_cast<uint16_t*>(a.f_in);
      DaxOpt_VecNorm_i16dqf16(a.in_v, a.in_e, static_cast<int>(in_n), h);
      if (act == Act::kNone) {
        DaxOpt_MatMulMatBias_f16f32(h, vecs, p.in, p.weights, fbias, p.out, a.f_out);
      } else if (act == Act::kNoBias) {
        DaxOpt_MatMulMat_f16f32(h, vecs, p.in, p.weights, p.out, a.f_out);
      } else if (act == Act::kReLU) {
        DaxOpt_MatMulMatBiasReLU_f16f32(h, vecs, p.in, p.weights, fbias, p.out, a.f_out);
      } else {
        DaxOpt_MatMulMatBiasSigmoid_f16f32(h, vecs, p.in, p.weights, fbias, p.out, a.f_out);
      }
      DaxOpt_VecNorm_f32i16dq(a.f_out, vecs * p.out, a.out_v, a.out_e);
      break;
    }
  }
  DaxOpt_NnSwapInOutAddr(&a);
  return 0;
}

// --- memory block ---

void DaxOpt_NnFsmnReset(void* obj) {
  FsmnObj* f = static_cast<FsmnObj*>(obj);
  f->fill = 0;
  f->head = 0;
  // Counts values, not bytes, which is right as a byte count only for hist_exp. It is zero for a
  // span of 1, which keeps no history.
  const size_t n = static_cast<size_t>(f->streams) * (f->span - 1) * f->dim;
  std::memset(f->hist, 0, n * sizeof(int16_t));
  std::memset(f->hist_exp, kEmptyExp, n);
  const size_t frames = static_cast<size_t>(f->streams) * (f->span - 1);
  // Marking the frames as not brought is enough to void the old converted copies, so brought
  // itself needs no clearing. memset cannot write this value, whose two bytes differ.
  for (size_t i = 0; i < frames; ++i) f->brought_to[i] = kNotBrought;
}

int DaxOpt_NnFsmnHeld(const void* obj) { return static_cast<const FsmnObj*>(obj)->hold; }

// One output frame of one stream from its history and the new frame x;
// the new frame, brought to the common exponent, is left in `work`, and
// that exponent is returned.
int FsmnFrame(FsmnObj* f, int stream, const int16_t* x, const int8_t* xe, int16_t* work,
              int32_t* acc, int16_t* y, int8_t* ye) {
  const int dim = f->dim;
  const int past = f->span - 1;
  const size_t hist_n = static_cast<size_t>(past) * dim;
  const int16_t* hist = f->hist + static_cast<size_t>(stream) * hist_n;
  const int8_t* hist_exp = f->hist_exp + static_cast<size_t>(stream) * hist_n;
  int16_t* brought = f->brought + static_cast<size_t>(stream) * hist_n;
  int16_t* brought_to = f->brought_to + static_cast<size_t>(stream) * past;
  // The exponent all frames of the window are brought to is the smallest of any value in it, so
  // conversion only ever shifts right and cannot overflow int16. The minimum also covers history
  // frames that no tap reads.
  int m = DaxOpt_VecMin_i8(xe, dim);
  if (past > 0) {
    const int hm = DaxOpt_VecMin_i8(hist_exp, static_cast<int>(hist_n));
    m = hm < m ? hm : m;
  }
  // Position of the frame this output belongs to, hold frames behind the newest. With span 12 and
  // hold 2, past is 11 and t is 9: positions 0 to 8 are its past, 10 and 11 its look-ahead.
  const int t = past - f->hold;
  // Frame j of the oldest-first order (j = past: the new frame) at the
  // common exponent; only the frames the taps read are brought (with
  // strides above one most frames of the history lie between the taps),
  // and a history frame already brought to this exponent is not again.
  auto frame = [&](int j) -> const int16_t* {
    if (j >= past) return work;
    const int slot = (f->head + j) % past;
    int16_t* dst = brought + static_cast<size_t>(slot) * dim;
    if (brought_to[slot] != m) {
      DaxOpt_VecShr_i16dqi16q(hist + static_cast<size_t>(slot) * dim,
                              hist_exp + static_cast<size_t>(slot) * dim, dim, m, dst);
      brought_to[slot] = static_cast<int16_t>(m);
    }
    return dst;
  };
  // Must run before the first use of frame(), which returns work for the newest frame. With no
  // look-ahead that is already the case for frame(t).
  DaxOpt_VecShr_i16dqi16q(x, xe, dim, m, work);
  const int s = f->shift;
  // The sum starts with the current frame itself, so the taps add to it. Products of value and
  // coefficient have exponent m + q and are shifted right by s; shifting the frame left by q - s
  // puts it on the same scale. With q = 15 and s = 5 the shift is 10.
  DaxOpt_VecShl_i16i32(frame(t), dim, f->coef_exp - s, acc);
  for (int v = 0; v < f->lorder; ++v) {
    // Runs from the oldest tap to the newest. With lstride 2 and lorder 3 the positions are t - 5,
    // t - 3 and t - 1; with lstride 1 they are t - 2, t - 1 and t. Tap 0 always lands on position
    // 0, the oldest frame.
    const int idx = t - (f->lstride * (f->lorder - v) - 1);
    DaxOpt_VecMacQ_i16i32(frame(idx), f->coefs + static_cast<size_t>(v) * dim, dim, s, acc);
  }
  for (int k = 1; k <= f->rorder; ++k) {
    // The last right tap, k = rorder, reaches t + hold = past, which is the new frame in work.
    const int idx = t + k * f->rstride;
    DaxOpt_VecMacQ_i16i32(frame(idx), f->coefs + static_cast<size_t>(f->lorder + k - 1) * dim, dim,
                          s, acc);
  }
  // The sum is on the scale of the shifted products, so its exponent is m + q - s.
  DaxOpt_VecNorm_i32qi16dq(acc, dim, m + f->coef_exp - s, y, ye);
  return m;
}

int DaxOpt_NnFsmnProcess(DaxOpt_Net* net, int layer) {
  FsmnObj* f = static_cast<FsmnObj*>(net->objs[layer]);
  InOutAddr& a = net->addr;
  const int dim = f->dim;
  const int past = f->span - 1;
  const size_t hist_n = static_cast<size_t>(past) * dim;
  int produced = 0;
  for (int fr = 0; fr < a.frames; ++fr) {
    // Decided once per frame, before fill changes, so that all streams emit or wait together.
    const bool emit = f->fill >= f->hold;
    for (int s = 0; s < a.streams; ++s) {
      const size_t in_off = (static_cast<size_t>(fr) * a.streams + s) * dim;
      // Stays at this mark while the block is still filling, because work then holds no converted
      // copy of the new frame.
      int brought_to = kNotBrought;
      if (emit) {
        // Outputs are packed from the start of the out buffer. While filling, produced lags behind
        // fr.
        const size_t out_off = (static_cast<size_t>(produced) * a.streams + s) * dim;
        brought_to = FsmnFrame(f, s, a.in_v + in_off, a.in_e + in_off, a.fsmn_work, a.fsmn_acc,
                               a.out_v + out_off, a.out_e + out_off);
      }
      if (past > 0) {
        // The new frame replaces the oldest one. FsmnFrame may still read that slot as position 0,
        // so the history is written only after it has run.
        const size_t slot = static_cast<size_t>(s) * hist_n + static_cast<size_t>(f->head) * dim;
        std::memcpy(f->hist + slot, a.in_v + in_off, dim * sizeof(int16_t));
        std::memcpy(f->hist_exp + slot, a.in_e + in_off, dim);
        // The new frame as FsmnFrame brought it.
        if (brought_to != kNotBrought) {
          std::memcpy(f->brought + slot, a.fsmn_work, dim * sizeof(int16_t));
        }
        // Written even when there is no converted copy: the old mark describes the frame just
        // overwritten and would otherwise let its stale copy be used.
        f->brought_to[static_cast<size_t>(s) * past + f->head] = static_cast<int16_t>(brought_to);
      }
    }
    // Advanced only after all streams have stored this frame, since they share head. The test also
    // avoids a remainder by zero when the span is 1.
    if (past > 0) f->head = (f->head + 1) % past;
    if (emit) {
      ++produced;
    } else {
      ++f->fill;
    }
  }
  // With hold 2 and 4 frames per call, the first call passes on 2 frames and each later call 4,
  // always two frames behind the input.
  a.frames = produced;
  DaxOpt_NnSwapInOutAddr(&a);
  return produced > 0 ? 0 : 1;
}

void DaxOpt_NnFsmnSetTmpMem(DaxOpt_Net*, void*) {}  // uses the shared work buffers

// --- skip connections ---

void DaxOpt_NnInOutReset(void* obj) {
  SkipRing* r = static_cast<SkipRing*>(obj);
  // The stored frames are not cleared; with count at zero they are never read.
  r->head = 0;
  r->count = 0;
}

int DaxOpt_NnInOutHeld(const void*) { return 0; }

int DaxOpt_NnInOutStore(DaxOpt_Net* net, int layer) {
  SkipRing* r = static_cast<SkipRing*>(net->objs[layer]);
  InOutAddr& a = net->addr;
  // A ring slot holds one frame of all streams together, so one head and one count serve them all.
  const size_t frame_n = static_cast<size_t>(r->streams) * r->dim;
  for (int f = 0; f < a.frames; ++f) {
    if (r->count == r->capacity) {  // never with a consistent network
      r->head = (r->head + 1) % r->capacity;
      --r->count;
    }
    // The first free slot, just behind the newest stored frame. The activations stay in the in
    // buffers, so the next layer reads the same frames that were stored.
    const size_t slot = static_cast<size_t>((r->head + r->count) % r->capacity) * frame_n;
    std::memcpy(r->values + slot, a.in_v + f * frame_n, frame_n * sizeof(int16_t));
    std::memcpy(r->exps + slot, a.in_e + f * frame_n, frame_n);
    ++r->count;
  }
  return 0;
}

// Adds the frames stored earlier: as many frames as the layers between the
// store and here held back, so input and memory-block output line up.
int DaxOpt_NnInOutAdd(DaxOpt_Net* net, int layer) {
  SkipRing* r = static_cast<SkipRing*>(net->objs[layer]);
  InOutAddr& a = net->addr;
  const size_t frame_n = static_cast<size_t>(r->streams) * r->dim;
  for (int f = 0; f < a.frames; ++f) {
    // More frames arrived than were stored. DaxOpt_NnInference turns this into DAXOPT_NN_ERR_NET.
    if (r->count == 0) return -1;
    const size_t slot = static_cast<size_t>(r->head) * frame_n;
    int16_t* v = a.in_v + f * frame_n;
    int8_t* e = a.in_e + f * frame_n;
    DaxOpt_VecAdd_i16dq(v, e, r->values + slot, r->exps + slot, static_cast<int>(frame_n), v, e);
    // Takes the oldest frame off the ring. If the store pushed 4 frames and the layers between
    // held 2 back, 2 are taken now and 2 wait for the next call.
    r->head = (r->head + 1) % r->capacity;
    --r->count;
  }
  return 0;
}

// --- prior ---

int DaxOpt_NnPriorProcess(DaxOpt_Net* net, int layer) {
  const LayerParams& p = net->params[layer];
  InOutAddr& a = net->addr;
  // Subtracts the same prior vector from every frame of every stream, in place, so the buffers are
  // not swapped.
  DaxOpt_MatDqSubVecQ_i16dq(a.in_v, a.in_e, a.frames * a.streams, p.out, p.prior, p.exps[0], a.in_v,
                            a.in_e);
  return 0;
}

// --- input normalisation ---

int DaxOpt_NnInNormTransProcess(DaxOpt_Net* net, const void* input, int input_exp, int type) {
  const DaxOpt_Model* m = net->model;
  InOutAddr& a = net->addr;
  const int dim = m->in_dim;
  const int vecs = a.frames * a.streams;
  const bool shift = net->norm->has_shift != 0;
  const bool scale = net->norm->has_scale != 0;
  if (type != DAXOPT_NN_INPUT_FLOAT && type != DAXOPT_NN_INPUT_INT32) return -1;
  // With one exponent per value, all vectors can be converted in a single pass when nothing has to
  // be added or multiplied.
  if (!shift && !scale) {
    if (type == DAXOPT_NN_INPUT_FLOAT) {
      DaxOpt_VecNorm_f32i16dq(static_cast<const float*>(input), vecs * dim, a.in_v, a.in_e);
    } else {
      DaxOpt_VecNorm_i32qi16dq(static_cast<const int32_t*>(input), vecs * dim, input_exp, a.in_v,
                               a.in_e);
    }
    return 0;
  }
  for (int i = 0; i < vecs; ++i) {
    const size_t o = static_cast<size_t>(i) * dim;
    // Used for int32 input only; for float input the conversion below chooses an exponent for each
    // vector and input_exp is ignored.
    int e = input_exp;
    if (type == DAXOPT_NN_INPUT_FLOAT) {
      e = DaxOpt_VecNorm_f32i32q(static_cast<const float*>(input) + o, dim, a.norm_tmp);
    } else {
      // Copied because the following steps overwrite norm_tmp and the caller's input must stay
      // unchanged.
      std::memcpy(a.norm_tmp, static_cast<const int32_t*>(input) + o, dim * sizeof(int32_t));
    }
    // The shift is added before the scale multiplies, so the result is (x + shift) * scale.
    // Bringing both operands to one scale may change the exponent, hence the returned value.
    if (shift) e = DaxOpt_VecAddQ_i32(a.norm_tmp, e, I32s(m->shift), m->shift_exp, dim, a.norm_tmp);
    if (scale) {
      DaxOpt_VecMulQ_i32(a.norm_tmp, I32s(m->scale), dim, 31, a.norm_tmp);
      // A product has the sum of both exponents, less the 31 bits the multiplication shifts out: e
      // = 20 with scale_exp = 30 gives 19.
      e = e + m->scale_exp - 31;
    }
    DaxOpt_VecNorm_i32qi16dq(a.norm_tmp, dim, e, a.in_v + o, a.in_e + o);
  }
  return 0;
}

// Lays out (or, with memory null, only sizes) the object memory.
bool LayoutObject(const DaxOpt_Model* m, int max_frames, int streams, char* memory, size_t* size,
                  DaxOpt_Net** out) {
  if (m == nullptr || max_frames < 1 || max_frames > kMaxFrames || streams < 1 ||
      streams > kMaxStreams) {
    return false;
  }
  const int layers = m->num_layers;
  const int32_t* types = I32s(m->types);
  for (int i = 0; i < layers; ++i) {
    if (KindOf(types[i]) == Kind::kUnknown) return false;
  }
  std::vector<int> partner;
  std::vector<int> hold_before;  // frames held by the layers before layer i
  try {
    if (!PairSkips(m, &partner)) return false;
    // One entry more than there are layers; the last one becomes the total held by the whole
    // network.
    hold_before.assign(static_cast<size_t>(layers) + 1, 0);
  } catch (...) {
    return false;
  }
  char* cur = memory;
  char** cursor = memory != nullptr ? &cur : nullptr;
  *size = 0;
  // Every block goes through this call in both modes. The sequence of calls and sizes must not
  // depend on whether memory is present, or the reported size would not match the layout.
  auto take = [&](size_t bytes) { return DaxOpt_MallocAligned(cursor, size, bytes, kVecAlign); };
  DaxOpt_Net* net = static_cast<DaxOpt_Net*>(take(sizeof(DaxOpt_Net)));
  InNorm* norm = static_cast<InNorm*>(take(sizeof(InNorm)));
  LayerFns* fns = static_cast<LayerFns*>(take(sizeof(LayerFns) * layers));
  void** objs = static_cast<void**>(take(sizeof(void*) * layers));
  LayerParams* params = static_cast<LayerParams*>(take(sizeof(LayerParams) * layers));
  ParamCursor pc;
  int max_dim = m->in_dim, max_work = 0;
  for (int i = 0; i < layers; ++i) {
    LayerParams p;
    if (!DaxOpt_NnUpdateParam(m, i, &pc, &p)) return false;
    if (params != nullptr) params[i] = p;
    max_dim = p.out > max_dim ? p.out : max_dim;
    const Kind kind = KindOf(p.code);
    // Entry i + 1 includes layer i. Only memory blocks hold frames back, so the other kinds copy
    // the previous sum.
    hold_before[i + 1] = hold_before[i] + (kind == Kind::kFsmn ? FsmnHold(p.fsmn) : 0);
    LayerFns f{nullptr, nullptr, nullptr, nullptr};
    void* obj = nullptr;
    if (kind == Kind::kFc) {
      f.process = DaxOpt_NnFullConnectProcess;
    } else if (kind == Kind::kPrior) {
      f.process = DaxOpt_NnPriorProcess;
    } else if (kind == Kind::kFsmn) {
      const int span = FsmnSpan(p.fsmn);
      const size_t hist_n = static_cast<size_t>(streams) * (span - 1) * p.out;
      FsmnObj* o = static_cast<FsmnObj*>(take(sizeof(FsmnObj)));
      int16_t* hist = static_cast<int16_t*>(take(hist_n * sizeof(int16_t)));
      int8_t* hist_exp = static_cast<int8_t*>(take(hist_n));
      int16_t* brought = static_cast<int16_t*>(take(hist_n * sizeof(int16_t)));
      int16_t* brought_to =
          static_cast<int16_t*>(take(static_cast<size_t>(streams) * (span - 1) * sizeof(int16_t)));
      max_work = p.out * span > max_work ? p.out * span : max_work;
      if (o != nullptr) {
        *o = FsmnObj{p.out,     p.fsmn[0], p.fsmn[1], p.fsmn[2], p.fsmn[3], span, FsmnHold(p.fsmn),
                     p.exps[0], p.exps[1], p.coefs,   streams,   0,         0,    hist,
                     hist_exp,  brought,   brought_to};
        // Needed although the memory is zero-filled: an exponent of 0 would lower the common
        // exponent, and a brought_to of 0 would count as already converted.
        DaxOpt_NnFsmnReset(o);
      }
      obj = o;
      f = LayerFns{DaxOpt_NnFsmnSetTmpMem, DaxOpt_NnFsmnProcess, DaxOpt_NnFsmnReset,
                   DaxOpt_NnFsmnHeld};
    } else if (kind == Kind::kStore) {
      // The add reads the frames the layers in between held back, plus one
      // call's frames; the hold is known once the add is reached.
      f = LayerFns{nullptr, DaxOpt_NnInOutStore, DaxOpt_NnInOutReset, DaxOpt_NnInOutHeld};
    } else {  // add
      const int s = partner[i];
      // Frames held by the layers strictly between the pair. For store, memory block with hold 2,
      // fully connected, add (layers 0 to 3) this is hold_before[3] - hold_before[1] = 2, so with
      // max_frames 4 the ring gets 6 slots: 2 waiting plus 4 new.
      const int between = hold_before[i] - hold_before[s + 1];
      const int capacity = max_frames + between;
      const size_t n = static_cast<size_t>(capacity) * streams * p.out;
      SkipRing* r = static_cast<SkipRing*>(take(sizeof(SkipRing)));
      int16_t* values = static_cast<int16_t*>(take(n * sizeof(int16_t)));
      int8_t* exps = static_cast<int8_t*>(take(n));
      if (r != nullptr) {
        *r = SkipRing{p.out, streams, capacity, 0, 0, values, exps};
        // Store and add share one ring, and the add creates it. The store comes earlier in the
        // layer order, so its table entry is filled in afterwards.
        objs[s] = r;
      }
      obj = r;
      f = LayerFns{nullptr, DaxOpt_NnInOutAdd, DaxOpt_NnInOutReset, DaxOpt_NnInOutHeld};
    }
    if (fns != nullptr) {
      fns[i] = f;
      if (kind != Kind::kStore) objs[i] = obj;
    }
  }
  // Without memory the pointers above are all null, and size is the only result.
  if (net == nullptr) return true;
  norm->has_shift = m->shift.data != nullptr;
  norm->has_scale = m->scale.data != nullptr;
  net->model = m;
  net->norm = norm;
  net->fns = fns;
  net->objs = objs;
  net->params = params;
  net->max_frames = max_frames;
  net->streams = streams;
  net->max_dim = max_dim;
  net->max_fsmn_work = max_work;
  net->held = hold_before[layers];
  // Inference is refused until DaxOpt_NnSetTmpMem has supplied the activation buffers.
  net->scratch_ready = 0;
  net->addr.streams = streams;
  *out = net;
  return true;
}

// Includes the input dimension, entry 0, because the in buffers also carry the normalised input.
int MaxDim(const DaxOpt_Model* m) {
  int d = 0;
  for (int i = 0; i <= m->num_layers; ++i) d = I32s(m->dims)[i] > d ? I32s(m->dims)[i] : d;
  return d;
}

int MaxFsmnWork(const DaxOpt_Model* m) {
  ParamCursor c;
  LayerParams p;
  int w = 0;
  for (int i = 0; i < m->num_layers; ++i) {
    DaxOpt_NnUpdateParam(m, i, &c, &p);
    if (KindOf(p.code) == Kind::kFsmn) {
      const int span = FsmnSpan(p.fsmn);
      w = p.out * span > w ? p.out * span : w;
    }
  }
  return w;
}

// Lays out (or sizes) the scratch memory into addr.
void LayoutScratch(const DaxOpt_Model* m, int max_frames, int streams, char* memory, size_t* size,
                   InOutAddr* addr) {
  char* cur = memory;
  char** cursor = memory != nullptr ? &cur : nullptr;
  *size = 0;
  auto take = [&](size_t bytes) { return DaxOpt_MallocAligned(cursor, size, bytes, kVecAlign); };
  const size_t vecs = static_cast<size_t>(max_frames) * streams;
  // Every activation buffer is sized for a full call at the widest layer, since the in and out
  // buffers change places from layer to layer.
  const size_t n = vecs * MaxDim(m);
  const size_t work = static_cast<size_t>(MaxFsmnWork(m));
  InOutAddr a{};
  a.in_v = static_cast<int16_t*>(take(n * sizeof(int16_t)));
  a.in_e = static_cast<int8_t*>(take(n));
  a.out_v = static_cast<int16_t*>(take(n * sizeof(int16_t)));
  a.out_e = static_cast<int8_t*>(take(n));
  a.q_v = static_cast<int16_t*>(take(n * sizeof(int16_t)));
  a.q_e = static_cast<int8_t*>(take(vecs));
  a.f_in = static_cast<float*>(take(n * sizeof(float)));
  a.f_out = static_cast<float*>(take(n * sizeof(float)));
  a.norm_tmp = static_cast<int32_t*>(take(static_cast<size_t>(m->in_dim) * sizeof(int32_t)));
  a.fsmn_work = static_cast<int16_t*>(take(work * sizeof(int16_t)));
  a.fsmn_acc = static_cast<int32_t*>(take(static_cast<size_t>(MaxDim(m)) * sizeof(int32_t)));
  // Replaces the whole struct, with frames and streams set to zero, so the caller has to restore
  // streams.
  if (addr != nullptr) *addr = a;
}

}  // namespace

// Bytes needed for the object memory, or 0 for a null model, an unknown layer type or a frame or
// stream count out of range. The same max_frames and streams must be passed to
// DaxOpt_NnSetObjMemAndInit.
size_t DaxOpt_NnGetObjMemSize(const DaxOpt_Model* model, int max_frames, int streams) {
  size_t size = 0;
  DaxOpt_Net* net = nullptr;
  if (!LayoutObject(model, max_frames, streams, nullptr, &size, &net)) return 0;
  return size;
}

void* DaxOpt_NnSetObjMemAndInit(DaxOpt_Net** net, const DaxOpt_Model* model, void* memory,
                                int max_frames, int streams) {
  if (net == nullptr || memory == nullptr) return nullptr;
  size_t size = 0;
  DaxOpt_Net* made = nullptr;
  // On failure *net is left as it was, though part of the memory may already have been written.
  if (!LayoutObject(model, max_frames, streams, static_cast<char*>(memory), &size, &made)) {
    return nullptr;
  }
  *net = made;
  // First byte behind the object memory, which is where a caller can place the next block. The
  // memory itself may start at any address, as the slack in size covers the alignment.
  return static_cast<char*>(memory) + size;
}

size_t DaxOpt_NnGetTmpMemSize(const DaxOpt_Model* model, int max_frames, int streams) {
  size_t obj = 0;
  DaxOpt_Net* net = nullptr;
  // Run for its checks only: LayoutScratch itself does not test the model or the limits.
  if (!LayoutObject(model, max_frames, streams, nullptr, &obj, &net)) return 0;
  size_t size = 0;
  LayoutScratch(model, max_frames, streams, nullptr, &size, nullptr);
  return size;
}

int DaxOpt_NnSetTmpMem(DaxOpt_Net* net, const DaxOpt_Model* model, void* scratch) {
  // The scratch layout follows the dimensions of the model, so it must be the very model the
  // network was built from.
  if (net == nullptr || scratch == nullptr || model == nullptr || net->model != model) {
    return DAXOPT_NN_ERR_NULL;
  }
  size_t size = 0;
  // scratch needs the size DaxOpt_NnGetTmpMemSize reports for the same model, frames and streams.
  // History and skip rings are in the object memory, so changing the scratch between calls loses
  // no state.
  LayoutScratch(model, net->max_frames, net->streams, static_cast<char*>(scratch), &size,
                &net->addr);
  net->addr.streams = net->streams;
  for (int i = 0; i < model->num_layers; ++i) {
    if (net->fns[i].set_scratch != nullptr) net->fns[i].set_scratch(net, net->objs[i]);
  }
  net->scratch_ready = 1;
  return DAXOPT_NN_OK;
}

int DaxOpt_NnInference(DaxOpt_Net* net, const void* input, int input_exponent, int input_type,
                       int frames, DaxOpt_NnResult* result) {
  // Cleared first, so errors and calls without output both leave a result with no frames and null
  // pointers.
  if (result != nullptr) *result = DaxOpt_NnResult{nullptr, nullptr, 0};
  if (net == nullptr || input == nullptr || result == nullptr || !net->scratch_ready) {
    return DAXOPT_NN_ERR_NULL;
  }
  if (frames <= 0 || frames > net->max_frames) return DAXOPT_NN_ERR_FRAMES;
  InOutAddr& a = net->addr;
  a.frames = frames;
  if (DaxOpt_NnInNormTransProcess(net, input, input_exponent, input_type) != 0) {
    return DAXOPT_NN_ERR_NET;
  }
  const DaxOpt_Model* m = net->model;
  for (int i = 0; i < m->num_layers; ++i) {
    const int r = net->fns[i].process(net, i);
    if (r < 0) return DAXOPT_NN_ERR_NET;
    // The remaining layers are skipped, and the call succeeds with zero frames. Frames already put
    // into memory blocks and skip rings stay there for the next call.
    if (r > 0) return DAXOPT_NN_OK;  // no output yet
  }
  const int vecs = a.frames * a.streams;
  // Brings each output vector to a single exponent. The last layer's result is in the in buffers,
  // which leaves the out buffers free as the target. The returned pointers refer to scratch memory
  // and are overwritten by the next call.
  DaxOpt_MatNorm_i16dqi16q(a.in_v, a.in_e, vecs, DaxOpt_NnGetOutDim(m), a.out_v, a.out_e);
  *result = DaxOpt_NnResult{a.out_v, a.out_e, a.frames};
  return DAXOPT_NN_OK;
}

void DaxOpt_NnReset(DaxOpt_Net* net) {
  if (net == nullptr) return;
  for (int i = 0; i < net->model->num_layers; ++i) {
    // Fully connected and prior layers have neither a reset function nor an object. A skip ring is
    // reset twice, through its store and through its add, which does no harm.
    if (net->fns[i].reset != nullptr && net->objs[i] != nullptr) net->fns[i].reset(net->objs[i]);
  }
}

// The sum of the look-ahead of all memory blocks, fixed when the network is laid out. It does not
// change with the frames fed so far.
int DaxOpt_NnGetCurRemainFrmNum(const DaxOpt_Net* net) { return net != nullptr ? net->held : 0; }
