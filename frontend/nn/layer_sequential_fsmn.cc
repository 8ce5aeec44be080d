/*
 * Pushes a block of rows through a chain of projection, memory and expansion units, with an
 * optional switch from many rows to one partway along. Init builds the sub-layers and scratch
 * matrices, setParams then cuts one caller-supplied array into consecutive pieces for them, and
 * process can run block after block. The scratch matrices are shared by all stacks, because
 * nothing in them is needed once a stack has written its output. What carries over from one block
 * to the next is the FSMN memories, which clear resets.
 */
#include "frontend/nn/layer_sequential_fsmn.h"

#include <cstdio>
#include <cstdlib>

#include "frontend/linalg/linalg_assert.h"
#include "frontend/nn/layer_pooling.h"

namespace {

// Any fusionlayer outside the stack range turns fusion off: with 4 stacks, 0 to 3 fuse, while -1
// and 4 do not. Reads numstacks too, so both fields must be set before the first call.
bool has_fusion(const SequentialFSMN* l) {
  return l->fusionlayer >= 0 && l->fusionlayer < l->numstacks;
}

}  // namespace

int SequentialFSMN_init(int numins, int dimlinear, int dimproj, int lorder, int rorder,
                        int numstacks, int fusionlayer, SequentialFSMN** out) {
  LINALG_ASSERT(numins > 0);
  LINALG_ASSERT(dimlinear > 0);
  LINALG_ASSERT(dimproj > 0);
  LINALG_ASSERT(lorder > 0);
  LINALG_ASSERT(rorder >= 0);
  LINALG_ASSERT(numstacks > 0);
  // Zeroed memory leaves the members not yet built as null, which the failure path below relies on
  // when it hands a half-built layer to SequentialFSMN_free.
  SequentialFSMN* this1 = static_cast<SequentialFSMN*>(std::calloc(1, sizeof(SequentialFSMN)));
  if (this1 == nullptr) return RET_NO_MEMORY;
  this1->numins = numins;
  this1->dimlinear = dimlinear;
  this1->dimproj = dimproj;
  this1->lorder = lorder;
  this1->rorder = rorder;
  this1->numstacks = numstacks;
  this1->fusionlayer = fusionlayer;
  const bool fusion = has_fusion(this1);
  int ret = RET_OK;
  this1->stacks =
      static_cast<SequentialFSMNStack*>(std::calloc(numstacks, sizeof(SequentialFSMNStack)));
  if (this1->stacks == nullptr) ret = RET_NO_MEMORY;
  // Summed in 64 bits so that large layers cannot overflow before Layer_clampCount reduces the
  // total to an int.
  int64_t n = 0;
  for (int i = 0; ret == RET_OK && i < numstacks; ++i) {
    SequentialFSMNStack* s = &this1->stacks[i];
    // The fusing stack itself still sees all rows. With numins 4, fusionlayer 1 and 3 stacks the
    // row counts are 4, 4 and 1.
    const int chs = (!fusion || i <= fusionlayer) ? numins : 1;
    ret = Dense_init(chs, dimlinear, dimproj, 0, ACT_NONE, &s->linear);
    if (ret == RET_OK) ret = FSMN_init(chs, dimproj, lorder, rorder, &s->memory);
    if (ret == RET_OK) ret = Dense_init(chs, dimproj, dimlinear, 1, ACT_RELU, &s->output);
    if (ret == RET_OK) {
      n += static_cast<int64_t>(Dense_numParams(s->linear)) + FSMN_numParams(s->memory) +
           Dense_numParams(s->output);
    }
  }
  this1->numparams = Layer_clampCount(n);
  if (ret == RET_OK) ret = Matrix_init(numins, dimproj, 0, &this1->A);
  if (ret == RET_OK) ret = Matrix_init(numins, dimproj, 0, &this1->B);
  if (ret == RET_OK && fusion) {
    ret = Matrix_init(1, dimproj, 1, &this1->A1);
    if (ret == RET_OK) ret = Matrix_init(1, dimproj, 1, &this1->B1);
    if (ret == RET_OK) ret = Vector_init(numins, 0, &this1->weights);
    if (ret == RET_OK) {
      // The views share row 0 of the scratch matrices, so the stacks after the fusion get one-row
      // matrices without further sample storage.
      Matrix_rows(this1->A, 0, this1->A1);
      Matrix_rows(this1->B, 0, this1->B1);
    }
  }
  if (ret != RET_OK) {
    // Stacks that were never reached are still zero here. The caller's out pointer is written on
    // success only.
    SequentialFSMN_free(this1);
    return ret;
  }
  *out = this1;
  return RET_OK;
}

void SequentialFSMN_mount(SequentialFSMN* layer, Layer* rec) {
  LAYER_MOUNT(SequentialFSMN, layer, rec);
}

int SequentialFSMN_lorder(const SequentialFSMN* layer) { return layer->lorder; }
int SequentialFSMN_rorder(const SequentialFSMN* layer) { return layer->rorder; }
int SequentialFSMN_numStacks(const SequentialFSMN* layer) { return layer->numstacks; }
Vector* SequentialFSMN_channelWeight(const SequentialFSMN* layer) { return layer->weights; }

// Frees the sub-layers before the array that holds their pointers. The parameter array is not
// freed: it belongs to whoever passed it to setParams.
void SequentialFSMN_free(SequentialFSMN* layer) {
  if (layer == nullptr) return;
  if (layer->stacks != nullptr) {
    for (int i = 0; i < layer->numstacks; ++i) {
      Dense_free(layer->stacks[i].linear);
      FSMN_free(layer->stacks[i].memory);
      Dense_free(layer->stacks[i].output);
    }
    std::free(layer->stacks);
  }
  Matrix_free(layer->A);
  Matrix_free(layer->B);
  Matrix_free(layer->A1);
  Matrix_free(layer->B1);
  Vector_free(layer->weights);
  std::free(layer);
}

int SequentialFSMN_type() { return LAYER_SEQUENTIAL_FSMN; }
int SequentialFSMN_numIns(const SequentialFSMN* layer) { return layer->numins; }
int SequentialFSMN_numOuts(const SequentialFSMN* layer) {
  return has_fusion(layer) ? 1 : layer->numins;
}
int SequentialFSMN_dimIns(const SequentialFSMN* layer) { return layer->dimlinear; }
int SequentialFSMN_dimOuts(const SequentialFSMN* layer) { return layer->dimlinear; }
// The delays add up along the chain: 3 stacks with rorder 2 lag by 6 blocks.
int SequentialFSMN_delayBlocks(const SequentialFSMN* layer) {
  return layer->numstacks * layer->rorder;
}
int SequentialFSMN_numParams(const SequentialFSMN* layer) { return layer->numparams; }
float* SequentialFSMN_params(const SequentialFSMN* layer) { return layer->params; }

// The pointers are kept, not the values, so the array must stay alive while the layer is in use.
// The walk must advance in the same order and by the same counts that init summed into numparams.
void SequentialFSMN_setParams(SequentialFSMN* layer, float* params) {
  layer->params = params;
  float* p = params;
  for (int i = 0; i < layer->numstacks; ++i) {
    SequentialFSMNStack* s = &layer->stacks[i];
    Dense_setParams(s->linear, p);
    p += Dense_numParams(s->linear);
    FSMN_setParams(s->memory, p);
    p += FSMN_numParams(s->memory);
    Dense_setParams(s->output, p);
    p += Dense_numParams(s->output);
  }
}

// Input and output may be the same matrix within a stack, because the output is written only after
// the input has been projected into a.
void SequentialFSMN_process(SequentialFSMN* this1, Matrix* datain, Matrix* dataout) {
  const bool fusion = has_fusion(this1);
  for (int i = 0; i < this1->numstacks; ++i) {
    SequentialFSMNStack* s = &this1->stacks[i];
    Matrix* input;
    Matrix* output;
    Matrix* a = this1->A;
    Matrix* b = this1->B;
    if (!fusion) {
      // Only the first stack reads datain; the later ones work in place on dataout, so datain is
      // left as it was without fusion.
      input = i == 0 ? datain : dataout;
      output = dataout;
    } else if (i <= this1->fusionlayer) {
      input = datain;
      output = datain;
    } else {
      input = dataout;
      output = dataout;
      a = this1->A1;
      b = this1->B1;
    }
    Dense_process(s->linear, input, a);
    FSMN_process(s->memory, a, b);
    Dense_process(s->output, b, output);
    if (fusion && i == this1->fusionlayer) {
      // The selection writes dimlinear floats straight into row 0 of dataout, so a different width
      // has to stop here.
      LINALG_ASSERT(dataout->numcols == this1->dimlinear);
      // By now datain holds this stack's output rather than the layer's input. The later stacks
      // continue from the single row written here.
      ChannelSelection_process(datain, this1->numins, this1->dimlinear, dataout->data[0],
                               this1->weights);
    }
  }
}

void SequentialFSMN_printSummary(SequentialFSMN* layer) {
  std::printf("SequentialFSMN\n");
  std::printf("numins = %d\n", layer->numins);
  std::printf("numouts = %d\n", SequentialFSMN_numOuts(layer));
  std::printf("dimlinear = %d\n", layer->dimlinear);
  std::printf("dimproj = %d\n", layer->dimproj);
  std::printf("lorder = %d\n", layer->lorder);
  std::printf("rorder = %d\n", layer->rorder);
  std::printf("numstacks = %d\n", layer->numstacks);
  std::printf("fusionlayer = %d\n", layer->fusionlayer);
  std::printf("numparams = %d\n", layer->numparams);
}

// Only the memories carry history; A and B are refilled from the input by each stack, and the
// parameters stay bound.
void SequentialFSMN_clear(SequentialFSMN* layer) {
  for (int i = 0; i < layer->numstacks; ++i) FSMN_clear(layer->stacks[i].memory);
}
