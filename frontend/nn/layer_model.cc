/*
 * Turns a flat float array into a runnable chain of neural layers and drives it block by block.
 * Model_loadParams produces such an array from text, and Model_init or Model_initChecked hands it
 * to build, which creates the layers from their descriptors, allocates the matrices between them
 * and aims each layer at its stretch of parameters. After that a layer is reached only through the
 * function pointers mounted in its Layer record, so the chain code needs no knowledge of types.
 * Model_process binds the caller's input and output to the two ends and runs the layers in order.
 * Model_free must come before the parameter array is released, since the layers keep pointers into
 * it.
 */
#include "frontend/nn/layer_model.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/runtime/regular_file.h"
#include "frontend/linalg/linalg_assert.h"
#include "frontend/nn/layer_attention.h"
#include "frontend/nn/layer_dense.h"
#include "frontend/nn/layer_dfsmn.h"
#include "frontend/nn/layer_fsmn.h"
#include "frontend/nn/layer_fsmn_sele.h"
#include "frontend/nn/layer_gru.h"
#include "frontend/nn/layer_pooling.h"
#include "frontend/nn/layer_sequential_fsmn.h"

namespace {

constexpr int kHeaderSize = 10;
constexpr int kDescriptorSize = 10;
constexpr int kNumArgs = 7;
constexpr int kLineBuffer = 1000;  // 999 characters and the terminator
// The largest text model read: about six million values.
constexpr uint64_t kMaxTextModelBytes = uint64_t{64} << 20;

// Integer stored as a float: truncated toward zero, saturated to the int
// range, NaN as 0.
int to_int(float v) {
  // Both range tests below are false for NaN, so without this line it would reach the cast, which
  // is undefined for it.
  if (std::isnan(v)) return 0;
  // As a float this constant rounds up to 2147483648, the first value an int cannot hold. The
  // largest float below it is 2147483520, so whatever passes both tests fits the cast.
  if (v >= 2147483647.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int>(v);
}

// One layer descriptor with the caller's defaults filled in.
struct Descriptor {
  int type;
  int a[kNumArgs];
};

// Layer i starts at 10 + 10 i: for i = 1 the type code is at 20 and the arguments at 21 to 27.
// Arguments that a type does not use are read too and ignored later.
Descriptor read_descriptor(const float* params, int i, int numins, int numouts) {
  Descriptor d{};
  const float* p = params + kHeaderSize + kDescriptorSize * i;
  d.type = to_int(p[0]);
  for (int k = 0; k < kNumArgs; ++k) d.a[k] = to_int(p[1 + k]);
  if (d.a[0] <= 0) d.a[0] = numins;
  // Argument 1 is an output channel count only for these two types; elsewhere it is a dimension
  // and must stay as stored, so that a zero is refused. The attention default is the model's
  // output count, the other one the model's input count.
  if (d.type == LAYER_ATTENTION && d.a[1] <= 0) d.a[1] = numouts;
  if (d.type == LAYER_FSMN_SELE && d.a[1] <= 0) d.a[1] = numins;
  return d;
}

// Channels are matrix rows and dims are matrix columns, so a layer can follow another when both
// output numbers equal its input numbers.
struct Shape {
  int numIns;
  int numOuts;
  int dimIns;
  int dimOuts;
};

// Checks a descriptor the way the layer initialisers do, and bounds every
// argument that sizes a parameter matrix by the array length (limit > 0):
// no consistent array can hold a matrix with more rows or columns than it
// has values. Fills the layer's shape when the descriptor is usable.
bool check_descriptor(const Descriptor& d, int64_t limit, Shape* shape) {
  const int* a = d.a;
  // A limit of 0 means the length is unknown, and then sizes are not bounded. The channel count
  // a[0] is left out of the calls because check_chain ties it to the rows coming from the previous
  // layer.
  auto sized = [limit](std::initializer_list<int> v) {
    if (limit <= 0) return true;
    for (int x : v) {
      if (x > limit) return false;
    }
    return true;
  };
  switch (d.type) {
    case LAYER_DENSE:
    case LAYER_GRU:
      if (a[0] <= 0 || a[1] <= 0 || a[2] <= 0 || !sized({a[1], a[2]})) return false;
      // The activation code is argument 4 for a dense layer, after the bias flag, but argument 3
      // for a GRU.
      if (d.type == LAYER_DENSE && (a[4] < ACT_NONE || a[4] > ACT_LOG_SOFTMAX)) return false;
      if (d.type == LAYER_GRU && (a[3] < ACT_NONE || a[3] > ACT_LOG_SOFTMAX)) return false;
      *shape = {a[0], a[0], a[1], a[2]};
      return true;
    case LAYER_ATTENTION:
      // The layer keeps its channels or merges them into one; no other output count is accepted.
      if (a[0] <= 0 || (a[1] != a[0] && a[1] != 1) || a[2] <= 0 || a[3] <= 0 || a[4] <= 0 ||
          !sized({a[2], a[3]}))
        return false;
      *shape = {a[0], a[1], a[2], a[2]};
      return true;
    case LAYER_FSMN:
      if (a[0] <= 0 || a[1] <= 0 || a[2] <= 0 || a[3] < 0 || !sized({a[1], a[2], a[3]}))
        return false;
      *shape = {a[0], a[0], a[1], a[1]};
      return true;
    case LAYER_SEQUENTIAL_FSMN: {
      if (a[0] <= 0 || a[1] <= 0 || a[2] <= 0 || a[3] <= 0 || a[4] < 0 || a[5] <= 0 ||
          !sized({a[1], a[2], a[3], a[4], a[5]}))
        return false;
      // An index a[6] inside [0, a[5]) reduces the output to one channel. With a[5] = 4, a[6] = 2
      // gives one channel, while -1 or 4 keeps all a[0].
      const bool fusion = a[6] >= 0 && a[6] < a[5];
      *shape = {a[0], fusion ? 1 : a[0], a[1], a[1]};
      return true;
    }
    case LAYER_FSMN_SELE:
      if (a[0] <= 0 || (a[1] != a[0] && a[1] != 1) || a[2] <= 0 || a[3] <= 0 || a[4] <= 0 ||
          a[5] <= 0 || a[6] < 0 || !sized({a[2], a[3], a[4], a[5], a[6]}))
        return false;
      *shape = {a[0], a[1], a[2], a[3]};
      return true;
    case LAYER_DFSMN:
      if (a[0] <= 0 || a[1] <= 0 || a[2] <= 0 || a[3] <= 0 || a[4] <= 0 || a[5] < 0 || a[6] <= 0 ||
          !sized({a[1], a[2], a[3], a[4], a[5], a[6]}))
        return false;
      *shape = {a[0], a[0], a[1], a[3]};
      return true;
    // Pooling has no parameters, so the array length sets no bound on its dims.
    case LAYER_MAX_POOLING:
      if (a[0] <= 0 || a[1] <= 0) return false;
      *shape = {a[0], 1, a[1], a[1]};
      return true;
    default: return false;
  }
}

// Creates the layer of a descriptor and mounts it into rec.
int create_layer(const Descriptor& d, Layer* rec) {
  // A type code without a case falls through with RET_INVALID_ARGUMENT. rec is filled only after a
  // successful init, so a failed layer leaves nothing mounted that would need freeing.
  const int* a = d.a;
  int ret = RET_INVALID_ARGUMENT;
  switch (d.type) {
    case LAYER_DENSE: {
      Dense* l = nullptr;
      ret = Dense_init(a[0], a[1], a[2], a[3], a[4], &l);
      if (ret == RET_OK) Dense_mount(l, rec);
      break;
    }
    case LAYER_GRU: {
      GRU* l = nullptr;
      ret = GRU_init(a[0], a[1], a[2], a[3], &l);
      if (ret == RET_OK) GRU_mount(l, rec);
      break;
    }
    case LAYER_ATTENTION: {
      Attention* l = nullptr;
      ret = Attention_init(a[0], a[1], a[2], a[3], a[4], &l);
      if (ret == RET_OK) Attention_mount(l, rec);
      break;
    }
    case LAYER_FSMN: {
      FSMN* l = nullptr;
      ret = FSMN_init(a[0], a[1], a[2], a[3], &l);
      if (ret == RET_OK) FSMN_mount(l, rec);
      break;
    }
    case LAYER_SEQUENTIAL_FSMN: {
      SequentialFSMN* l = nullptr;
      ret = SequentialFSMN_init(a[0], a[1], a[2], a[3], a[4], a[5], a[6], &l);
      if (ret == RET_OK) SequentialFSMN_mount(l, rec);
      break;
    }
    case LAYER_FSMN_SELE: {
      FSMNSele* l = nullptr;
      ret = FSMNSele_init(a[0], a[1], a[2], a[3], a[4], a[5], a[6], &l);
      if (ret == RET_OK) FSMNSele_mount(l, rec);
      break;
    }
    case LAYER_DFSMN: {
      DFSMN* l = nullptr;
      ret = DFSMN_init(a[0], a[1], a[2], a[3], a[4], a[5], a[6], &l);
      if (ret == RET_OK) DFSMN_mount(l, rec);
      break;
    }
    case LAYER_MAX_POOLING: {
      MaxPooling* l = nullptr;
      ret = MaxPooling_init(a[0], a[1], &l);
      if (ret == RET_OK) MaxPooling_mount(l, rec);
      break;
    }
    default: break;
  }
  return ret;
}

// Header and descriptors of an array from outside: true when Model_init
// would build a chain that runs.
bool check_chain(int numins, int numouts, const float* params, int count) {
  // With a count of 0 the caller vouches that the header and the descriptors can be read.
  if (count > 0 && count < kHeaderSize) return false;
  const int hnumins = to_int(params[0]);
  const int hnumouts = to_int(params[1]);
  const int dimins = to_int(params[2]);
  const int dimouts = to_int(params[3]);
  const int numlayers = to_int(params[4]);
  if ((hnumins > 0 && hnumins != numins) || (hnumouts > 0 && hnumouts != numouts)) return false;
  if (dimins <= 0 || dimouts <= 0 || numlayers <= 0) return false;
  // Dividing instead of multiplying keeps a huge layer count from overflowing. An array of 25
  // values has room for (25 - 10) / 10 = 1 descriptor, so two layers are refused before the second
  // is read.
  if (count > 0 && numlayers > (count - kHeaderSize) / kDescriptorSize) return false;
  Shape prev{numins, numins, dimins, dimins};  // the chain's input as an output shape
  for (int i = 0; i < numlayers; ++i) {
    Shape s{};
    if (!check_descriptor(read_descriptor(params, i, numins, numouts), count, &s)) return false;
    // After a dense layer 3 -> 5 on two channels, the next layer must take 2 rows of 5 columns.
    if (s.numIns != prev.numOuts || s.dimIns != prev.dimOuts) return false;
    prev = s;
  }
  return prev.numOuts == numouts && prev.dimOuts == dimouts;
}

// Shared body of the two initialisers; count < 0 means the caller's own
// array (no length check).
int build(int numins, int numouts, float* params, int count, Model** out) {
  // Zeroed memory matters for the error path: slots that were never reached hold null outputs
  // there. *out is written only at the very end, so a failure leaves it as it was.
  Model* this1 = static_cast<Model*>(std::calloc(1, sizeof(Model)));
  if (this1 == nullptr) return RET_NO_MEMORY;
  this1->numins = numins;
  this1->numouts = numouts;
  this1->dimins = to_int(params[2]);
  this1->dimouts = to_int(params[3]);
  this1->numlayers = to_int(params[4]);
  int ret = RET_OK;
  this1->layers = static_cast<ModelLayer*>(std::calloc(this1->numlayers, sizeof(ModelLayer)));
  if (this1->layers == nullptr) ret = RET_NO_MEMORY;
  int built = 0;
  // Summed in 64 bits, so that large layer sizes cannot wrap round to a total that happens to
  // match count.
  int64_t total = kHeaderSize + static_cast<int64_t>(kDescriptorSize) * this1->numlayers;
  for (int i = 0; ret == RET_OK && i < this1->numlayers; ++i) {
    ModelLayer* slot = &this1->layers[i];
    ret = create_layer(read_descriptor(params, i, numins, numouts), &slot->layer);
    if (ret != RET_OK) break;
    // Counted before the output matrix is allocated, so a failure there still frees the layer just
    // created.
    ++built;
    void* obj = slot->layer.obj;
    total += slot->layer.numParams(obj);
    // The last slot gets no matrix of its own; Model_process puts the caller's output there.
    if (i + 1 < this1->numlayers) {
      ret = Matrix_init(slot->layer.numOuts(obj), slot->layer.dimOuts(obj), 0, &slot->output);
    }
  }
  this1->numparams = Layer_clampCount(total);
  // The array must hold every stretch before any layer is aimed at it.
  if (ret == RET_OK && count > 0 && total != count) ret = RET_INVALID_ARGUMENT;
  if (ret != RET_OK) {
    // Only the first built slots have a mounted free function; calling it on a later slot would
    // jump through a null pointer.
    for (int i = 0; i < built; ++i) this1->layers[i].layer.free(this1->layers[i].layer.obj);
    for (int i = 0; this1->layers != nullptr && i < this1->numlayers; ++i) {
      Matrix_free(this1->layers[i].output);
    }
    std::free(this1->layers);
    std::free(this1);
    return ret;
  }
  // The first stretch follows the last descriptor, at 20 for one layer and 30 for two. p advances
  // by what each layer reports, so the stretches must lie in layer order without gaps.
  float* p = params + kHeaderSize + kDescriptorSize * this1->numlayers;
  for (int i = 0; i < this1->numlayers; ++i) {
    ModelLayer* slot = &this1->layers[i];
    slot->layer.setParams(slot->layer.obj, p);
    p += slot->layer.numParams(slot->layer.obj);
    // Neighbours share one matrix by pointer and nothing is copied between layers. The input of
    // layer 0 stays null until the first Model_process.
    if (i > 0) slot->input = this1->layers[i - 1].output;
  }
  *out = this1;
  return RET_OK;
}

}  // namespace

// An input without values still succeeds, with a count of 0 and an allocated array that the caller
// has to free.
int Model_loadParams(const char* path, int* count, float** values) {
  if (path == nullptr || path[0] == '\0') return RET_INVALID_ARGUMENT;
  // Only a regular file, read whole and never past its size: a device that
  // never ends (/dev/zero, /dev/urandom), a FIFO or a folder is refused
  // before a byte is read, and the values can be no more than its lines.
  std::vector<unsigned char> text;
  // Growing the vector can throw; the catch turns that into a return code, so no exception leaves
  // this function.
  try {
    if (!convsdk::ReadRegularFile(path, kMaxTextModelBytes, &text)) return RET_INVALID_ARGUMENT;
  } catch (...) {
    return RET_NO_MEMORY;
  }
  int n = 0;
  int capacity = 256;
  float* v = static_cast<float*>(std::malloc(sizeof(float) * capacity));
  if (v == nullptr) return RET_NO_MEMORY;
  char line[kLineBuffer];
  size_t pos = 0;
  while (pos < text.size()) {
    // One piece as a line reader with this buffer takes it: up to and with
    // the line feed, at most 999 characters.
    size_t len = 0;
    // Stopping at 999 leaves line[999] for the terminator. The line feed is counted in len, so the
    // next piece starts behind it.
    while (len < kLineBuffer - 1 && pos + len < text.size()) {
      if (text[pos + len++] == '\n') break;
    }
    std::memcpy(line, text.data() + pos, len);
    line[len] = '\0';
    pos += len;
    // Only the first character counts: a blank before the sign makes the line data, and it parses
    // as 0.
    if (line[0] == '#') continue;
    // Cuts at the first CR, LF or NUL, so a line holding just CRLF becomes empty and is skipped.
    line[std::strcspn(line, "\r\n")] = '\0';
    if (line[0] == '\0') continue;
    if (n == capacity) {
      // The capacity test keeps the doubling within int. A failed realloc leaves the old block
      // allocated, which is why v is freed below.
      float* grown = capacity <= INT32_MAX / 2
                         ? static_cast<float*>(std::realloc(v, sizeof(float) * capacity * 2))
                         : nullptr;
      if (grown == nullptr) {
        std::free(v);
        return RET_NO_MEMORY;
      }
      v = grown;
      capacity *= 2;
    }
    // The leading integer, wrapped to 32 bits, is the float's bit pattern.
    const long parsed = std::strtol(line, nullptr, 10);
    const uint32_t bits = static_cast<uint32_t>(static_cast<unsigned long>(parsed));
    // Copies the bits rather than converting the number: 1065353216 becomes 1.0f.
    std::memcpy(&v[n++], &bits, sizeof(bits));
  }
  *count = n;
  *values = v;
  return RET_OK;
}

// Meant for an array the program itself supplies: a bad header is fatal, and neither its length
// nor the fit between neighbouring layers is examined here.
int Model_init(int numins, int numouts, float* params, Model** out) {
  LINALG_ASSERT(numins > 0);
  LINALG_ASSERT(numouts > 0);
  LINALG_ASSERT(to_int(params[0]) <= 0 || to_int(params[0]) == numins);
  LINALG_ASSERT(to_int(params[1]) <= 0 || to_int(params[1]) == numouts);
  LINALG_ASSERT(to_int(params[2]) > 0);
  LINALG_ASSERT(to_int(params[3]) > 0);
  LINALG_ASSERT(to_int(params[4]) > 0);
  return build(numins, numouts, params, -1, out);
}

// A negative count is refused because build would take it as a request to skip the length check.
// check_chain must run first, so that the layer initialisers see only arguments it has accepted.
int Model_initChecked(int numins, int numouts, float* params, int count, Model** out) {
  LINALG_ASSERT(numins > 0);
  LINALG_ASSERT(numouts > 0);
  if (count < 0 || !check_chain(numins, numouts, params, count)) return RET_INVALID_ARGUMENT;
  return build(numins, numouts, params, count, out);
}

void Model_free(Model* model) {
  if (model == nullptr) return;
  // The last output belongs to the caller and is left alone, as is the parameter array.
  for (int i = 0; i < model->numlayers; ++i) {
    model->layers[i].layer.free(model->layers[i].layer.obj);
    if (i + 1 < model->numlayers) Matrix_free(model->layers[i].output);
  }
  std::free(model->layers);
  std::free(model);
}

int Model_numIns(const Model* model) { return model->numins; }
int Model_numOuts(const Model* model) { return model->numouts; }
int Model_dimIns(const Model* model) { return model->dimins; }
int Model_dimOuts(const Model* model) { return model->dimouts; }
int Model_numLayers(const Model* model) { return model->numlayers; }
// Includes the header and descriptors: one dense layer with 12 parameters gives 10 + 10 + 12 = 32.
int Model_numParams(const Model* model) { return model->numparams; }

int Model_delayBlocks(const Model* model) {
  // The layers run in series, so their delays add up.
  int d = 0;
  for (int i = 0; i < model->numlayers; ++i) {
    d += model->layers[i].layer.delayBlocks(model->layers[i].layer.obj);
  }
  return d;
}

const Layer* Model_layer(const Model* this1, int idx) {
  LINALG_ASSERT(idx >= 0 && idx < this1->numlayers);
  return &this1->layers[idx].layer;
}

// For layer 0 this is the matrix of the latest Model_process call, or null before the first; it is
// valid only while the caller keeps that matrix. Model_output behaves the same for the last layer.
Matrix* Model_input(const Model* this1, int idx) {
  LINALG_ASSERT(idx >= 0 && idx < this1->numlayers);
  return this1->layers[idx].input;
}

Matrix* Model_output(const Model* this1, int idx) {
  LINALG_ASSERT(idx >= 0 && idx < this1->numlayers);
  return this1->layers[idx].output;
}

void Model_process(Model* this1, Matrix* input, Matrix* output) {
  LINALG_ASSERT(input->numrows == this1->numins && input->numcols == this1->dimins);
  LINALG_ASSERT(output->numrows == this1->numouts && output->numcols == this1->dimouts);
  const int last = this1->numlayers - 1;
  // Rebound on every call, so the caller may pass different matrices each time. In a chain of one
  // layer both land in the same slot.
  this1->layers[0].input = input;
  this1->layers[last].output = output;
  for (int i = 0; i <= last; ++i) {
    ModelLayer* slot = &this1->layers[i];
    slot->layer.process(slot->layer.obj, slot->input, slot->output);
  }
}

void Model_clear(Model* model) {
  // Resets what the layers carry from block to block; parameters and matrix wiring stay, so
  // processing can go on directly.
  for (int i = 0; i < model->numlayers; ++i) {
    model->layers[i].layer.clear(model->layers[i].layer.obj);
  }
}

void Model_printSummary(const Model* model) {
  static const char kRule[] = "--------------------\n";
  std::printf("Model summary:\n");
  std::printf("numins =  %d\n", model->numins);
  std::printf("numouts = %d\n", model->numouts);
  std::printf("dimins = %d\n", model->dimins);
  std::printf("dimouts = %d\n", model->dimouts);
  std::printf("numlayers = %d\n", model->numlayers);
  std::printf("numparams = %d\n", model->numparams);
  std::printf("%s", kRule);
  for (int i = 0; i < model->numlayers; ++i) {
    // Together with the rule printed above, this puts one before every layer and none after the
    // last.
    if (i > 0) std::printf("%s", kRule);
    model->layers[i].layer.printSummary(model->layers[i].layer.obj);
  }
}
