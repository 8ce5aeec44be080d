/* Fixed-point inference engine for feed-forward speech networks: fully
 * connected layers (int8, float32 or float16 weights), FSMN memory blocks,
 * skip connections and a prior subtraction, read from a binary model file.
 *
 *   DaxOpt_Model* model = DaxOpt_CreateModelFromBin("mindaes.bin");
 *   size_t obj = DaxOpt_NnGetObjMemSize(model, 1, 1);
 *   size_t tmp = DaxOpt_NnGetTmpMemSize(model, 1, 1);
 *   ... allocate obj and tmp bytes (any alignment) ...
 *   DaxOpt_Net* net;
 *   DaxOpt_NnSetObjMemAndInit(&net, model, obj_mem, 1, 1);
 *   DaxOpt_NnSetTmpMem(net, model, tmp_mem);
 *   DaxOpt_NnResult r;
 *   DaxOpt_NnInference(net, features, 0, DAXOPT_NN_INPUT_FLOAT, 1, &r);
 *   // r.frames frames of out_dim values r.out[i] * 2^-r.exp[frame]
 *   DaxOpt_ReleaseModel(model);   // after every network made from it
 *
 * All memory belongs to the caller: the object memory holds the network and
 * the history of its memory blocks, the scratch memory the per-call work
 * buffers (it may be shared with other users between calls). Nothing is
 * allocated during inference. The model is read-only once created and may
 * be shared; a network object is used by one thread.
 *
 * Activations are int16 values with an exponent byte each; a value v with
 * exponent e stands for v * 2^-e.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DaxOpt_Model DaxOpt_Model;
typedef struct DaxOpt_Net DaxOpt_Net;

/* Result codes. */
enum {
  DAXOPT_NN_OK = 0,
  DAXOPT_NN_ERR_NULL = -1,   /* null argument (or no scratch memory given) */
  DAXOPT_NN_ERR_FRAMES = -2, /* frame count out of range */
  DAXOPT_NN_ERR_NET = -3     /* failure inside the network */
};

/* Input types of DaxOpt_NnInference. */
enum {
  DAXOPT_NN_INPUT_INT32 = 2, /* int32 values with the given exponent */
  DAXOPT_NN_INPUT_FLOAT = 3  /* float values */
};

/* Layer codes of the model file. */
enum {
  DAXOPT_LAYER_FC_I8 = 0,
  DAXOPT_LAYER_FC_F32 = 1,
  DAXOPT_LAYER_FC_F16 = 2,
  DAXOPT_LAYER_FC_I8_NOBIAS = 3,
  DAXOPT_LAYER_FC_F32_NOBIAS = 4,
  DAXOPT_LAYER_FC_F16_NOBIAS = 5,
  DAXOPT_LAYER_FC_I8_RELU = 6,
  DAXOPT_LAYER_FC_F32_RELU = 7,
  DAXOPT_LAYER_FC_F16_RELU = 8,
  DAXOPT_LAYER_FC_I8_SIGMOID = 9,
  DAXOPT_LAYER_FC_F32_SIGMOID = 10,
  DAXOPT_LAYER_FC_F16_SIGMOID = 11,
  DAXOPT_LAYER_FSMN = 12,
  DAXOPT_LAYER_SKIP_STORE = 13,
  DAXOPT_LAYER_SKIP_ADD = 14,
  DAXOPT_LAYER_PRIOR = 15
};

/* The file version that carries no exponent array. */
enum { DAXOPT_MODEL_VERSION_NO_EXPONENTS = 32 };

/* Output of one inference call: frames x streams vectors of out_dim int16
 * values, each vector with one exponent. Valid until the next call or until
 * the scratch memory is used otherwise. */
typedef struct DaxOpt_NnResult {
  const int16_t* out;
  const int8_t* exp;
  int frames;
} DaxOpt_NnResult;

/* --- model --- */

/* Reads a model file; null when it cannot be read, is not a regular file
 * (a folder, a device, a FIFO), is larger than 256 MiB, is truncated or does
 * not hold a consistent network. */
DaxOpt_Model* DaxOpt_CreateModelFromBin(const char* path);
/* -1 for null. */
int DaxOpt_ReleaseModel(DaxOpt_Model* model);
int DaxOpt_GetModelVersion(const DaxOpt_Model* model);
const char* DaxOpt_GetModelName(const DaxOpt_Model* model);
/* dims[0] and dims[num_layers]; 0 for null. */
int DaxOpt_NnGetInDim(const DaxOpt_Model* model);
int DaxOpt_NnGetOutDim(const DaxOpt_Model* model);
/* Multiply-accumulate operations of one frame of one stream (weights and
 * memory-block taps), for cost estimates. */
int64_t DaxOpt_NnGetMacsPerFrame(const DaxOpt_Model* model);

/* --- network object --- */

/* Bytes of object memory for up to max_frames frames of `streams` streams
 * per call (1..4096 and 1..64); 0 for null, out-of-range arguments or an
 * unknown layer code. */
size_t DaxOpt_NnGetObjMemSize(const DaxOpt_Model* model, int max_frames, int streams);
/* Builds the network in `memory` (at least DaxOpt_NnGetObjMemSize bytes) and
 * stores it in *net; returns the end of the memory used, or null (and *net
 * untouched) for a bad argument or an unknown layer code. */
void* DaxOpt_NnSetObjMemAndInit(DaxOpt_Net** net, const DaxOpt_Model* model, void* memory,
                                int max_frames, int streams);
/* Bytes of scratch memory; 0 as for DaxOpt_NnGetObjMemSize. */
size_t DaxOpt_NnGetTmpMemSize(const DaxOpt_Model* model, int max_frames, int streams);
/* Hands the scratch memory to the network (its model must be `model`):
 * 0, or -1 for a null argument or another model. */
int DaxOpt_NnSetTmpMem(DaxOpt_Net* net, const DaxOpt_Model* model, void* scratch);

/* Runs `frames` frames (frames x streams vectors of in_dim values). 0 with
 * result->frames frames (0 while the memory blocks are still gathering
 * their look-ahead); -1 null argument, -2 frames <= 0 or above max_frames,
 * -3 unsupported input type or failure inside the network. */
int DaxOpt_NnInference(DaxOpt_Net* net, const void* input, int input_exponent, int input_type,
                       int frames, DaxOpt_NnResult* result);
/* Clears the history of every layer: the network starts over. */
void DaxOpt_NnReset(DaxOpt_Net* net);
/* Frames the network holds back (the memory blocks' look-ahead). */
int DaxOpt_NnGetCurRemainFrmNum(const DaxOpt_Net* net);

/* --- arena helpers --- */

/* Reserves bytes + A in an arena, A the smallest power of two >= align
 * (4 when align < 5, at most 2^15): adds bytes + A to *size, and unless
 * the cursor is null returns the first A-aligned address at or after
 * *cursor, zeroes `bytes` there and advances *cursor by bytes + A. Returns
 * null when only sizing. */
void* DaxOpt_MallocAligned(char** cursor, size_t* size, size_t bytes, size_t align);
/* The same, storing the address in *ptr; returns the bytes reserved. */
size_t DaxOpt_AlignedMallocSetPointerAndRetAllocSize(char** cursor, void** ptr, size_t bytes,
                                                     size_t align);
/* pos wrapped into [0, len) (len > 0). */
int DaxOpt_AdjustRingBufPos(int pos, int len);

#ifdef __cplusplus
}
#endif
