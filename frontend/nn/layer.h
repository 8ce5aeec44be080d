// Uniform interface of the floating-point layer library.
//
// Every layer type provides <Type>_init(args..., out) -> int, a mount
// function <Type>_mount(obj, Layer*) that fills the operations record below,
// and the thirteen operations named after the type (<Type>_free ...
// <Type>_clear). Layers process one block at a time: an input matrix of
// channels x features into an output matrix, keeping their own history.
//
// Layers never own their parameters: setParams aims the weight matrices and
// bias vectors (views) at consecutive stretches of one caller-owned float
// array, which must outlive the layer. A rows x cols matrix takes
// rows * 4 * ceil(cols / 4) floats of the array (every row followed by its
// padding), a vector of n takes 4 * ceil(n / 4); padding values are never
// used by the computations.
#pragma once

#include <cstdint>

#include "frontend/linalg/Matrix.h"
#include "frontend/linalg/Vector.h"

// Layer type codes (7 is not used).
enum LayerType : int {
  LAYER_DENSE = 1,
  LAYER_GRU = 2,
  LAYER_ATTENTION = 3,
  LAYER_FSMN = 4,
  LAYER_SEQUENTIAL_FSMN = 5,
  LAYER_FSMN_SELE = 6,
  LAYER_DFSMN = 8,
  LAYER_MAX_POOLING = 9,
};

// Operations record of one layer instance (fields in this order).
struct Layer {
  void* obj;                                    // the layer instance
  void (*free)(void* obj);                      // releases the layer and all it owns
  int (*type)();                                // type code
  int (*numIns)(void* obj);                     // rows of the input matrix
  int (*numOuts)(void* obj);                    // rows of the output matrix
  int (*dimIns)(void* obj);                     // columns of the input matrix
  int (*dimOuts)(void* obj);                    // columns of the output matrix
  int (*delayBlocks)(void* obj);                // look-ahead delay in blocks
  int (*numParams)(void* obj);                  // floats of parameter array consumed
  float* (*params)(void* obj);                  // start of the stretch, null before setParams
  void (*setParams)(void* obj, float* params);  // aims the weights at the stretch
  void (*process)(void* obj, Matrix* datain, Matrix* dataout);  // one block
  void (*printSummary)(void* obj);                              // configuration to standard output
  void (*clear)(void* obj);                                     // resets the history
};

// Floats of the parameter array taken by a rows x cols matrix and by a
// vector of n elements.
inline int64_t Layer_matrixFloats(int rows, int cols) {
  return static_cast<int64_t>(rows) * 4 * ((static_cast<int64_t>(cols) + 3) / 4);
}
inline int64_t Layer_vectorFloats(int n) { return 4 * ((static_cast<int64_t>(n) + 3) / 4); }

// A parameter count clamped to the int range of numParams (counts that large
// can never match a real array, so a model checked against its array length
// rejects them).
inline int Layer_clampCount(int64_t n) { return n > INT32_MAX ? INT32_MAX : static_cast<int>(n); }

// Binds the typed operations of layer type T to the untyped record fields.
template <typename T>
struct LayerBind {
  template <void (*F)(T*)>
  static void call(void* o) {
    F(static_cast<T*>(o));
  }
  template <int (*F)(const T*)>
  static int get(void* o) {
    return F(static_cast<const T*>(o));
  }
  template <float* (*F)(const T*)>
  static float* pointer(void* o) {
    return F(static_cast<const T*>(o));
  }
  template <void (*F)(T*, float*)>
  static void set(void* o, float* p) {
    F(static_cast<T*>(o), p);
  }
  template <void (*F)(T*, Matrix*, Matrix*)>
  static void run(void* o, Matrix* in, Matrix* out) {
    F(static_cast<T*>(o), in, out);
  }
};

// Fills record with object and the thirteen operations of type T. Every layer's
// mount function is this template applied to its own functions.
#define LAYER_MOUNT(T, object, record)                             \
  do {                                                             \
    *(record) = Layer{};                                           \
    (record)->obj = (object);                                      \
    (record)->free = LayerBind<T>::call<T##_free>;                 \
    (record)->type = T##_type;                                     \
    (record)->numIns = LayerBind<T>::get<T##_numIns>;              \
    (record)->numOuts = LayerBind<T>::get<T##_numOuts>;            \
    (record)->dimIns = LayerBind<T>::get<T##_dimIns>;              \
    (record)->dimOuts = LayerBind<T>::get<T##_dimOuts>;            \
    (record)->delayBlocks = LayerBind<T>::get<T##_delayBlocks>;    \
    (record)->numParams = LayerBind<T>::get<T##_numParams>;        \
    (record)->params = LayerBind<T>::pointer<T##_params>;          \
    (record)->setParams = LayerBind<T>::set<T##_setParams>;        \
    (record)->process = LayerBind<T>::run<T##_process>;            \
    (record)->printSummary = LayerBind<T>::call<T##_printSummary>; \
    (record)->clear = LayerBind<T>::call<T##_clear>;               \
  } while (0)
