/*
 * Stacks units that expand, project and then filter each channel over time, adding the unit's
 * input back where the widths agree. Data runs from datain through the shared expandbuf and
 * projbuf into dataout, which then serves as the input of the next unit. Each unit keeps its own
 * history in its FSMN memory and, when there is look-ahead, in a queue of past inputs that delays
 * the added input to match.
 */
#include "frontend/nn/layer_dfsmn.h"

#include <cstdio>
#include <cstdlib>

#include "frontend/linalg/BLAS.h"
#include "frontend/linalg/linalg_assert.h"

namespace {

// Added in 64 bits, because the sum of three int counts could overflow an int.
int64_t unit_params(const DFSMNUnit* u) {
  return static_cast<int64_t>(Dense_numParams(u->expand)) + Dense_numParams(u->project) +
         FSMN_numParams(u->memory);
}

int init_unit(const DFSMN* l, int dimin, DFSMNUnit* u) {
  int ret = Dense_init(l->numchs, dimin, l->dimexpand, 1, ACT_RELU, &u->expand);
  if (ret == RET_OK)
    ret = Dense_init(l->numchs, l->dimexpand, l->dimouts, 0, ACT_NONE, &u->project);
  if (ret == RET_OK) ret = FSMN_init(l->numchs, l->dimouts, l->lorder, l->rorder, &u->memory);
  // The queue exists only when input and output widths agree and there is a delay to bridge. With
  // rorder 0 the pointer stays null, which DFSMN_process takes as a cue to add the current input
  // directly.
  if (ret == RET_OK && dimin == l->dimouts && l->rorder > 0) {
    u->skip = static_cast<Matrix**>(std::calloc(l->rorder, sizeof(Matrix*)));
    // The unit may be half built on this return; DFSMN_init releases it through DFSMN_free.
    if (u->skip == nullptr) return RET_NO_MEMORY;
    for (int r = 0; ret == RET_OK && r < l->rorder; ++r) {
      ret = Matrix_init(l->numchs, l->dimouts, 0, &u->skip[r]);
    }
  }
  return ret;
}

void free_unit(const DFSMN* l, DFSMNUnit* u) {
  Dense_free(u->expand);
  Dense_free(u->project);
  FSMN_free(u->memory);
  if (u->skip != nullptr) {
    // Slots that were never created are null, since the array was zeroed when allocated.
    for (int r = 0; r < l->rorder; ++r) Matrix_free(u->skip[r]);
    std::free(u->skip);
  }
}

}  // namespace

int DFSMN_init(int numchs, int dimins, int dimexpand, int dimouts, int lorder, int rorder,
               int numstacks, DFSMN** out) {
  LINALG_ASSERT(numchs > 0);
  LINALG_ASSERT(dimins > 0);
  LINALG_ASSERT(dimexpand > 0);
  LINALG_ASSERT(dimouts > 0);
  LINALG_ASSERT(lorder > 0);
  LINALG_ASSERT(rorder >= 0);
  LINALG_ASSERT(numstacks > 0);
  DFSMN* this1 = static_cast<DFSMN*>(std::calloc(1, sizeof(DFSMN)));
  if (this1 == nullptr) return RET_NO_MEMORY;
  this1->numchs = numchs;
  this1->dimins = dimins;
  this1->dimexpand = dimexpand;
  this1->dimouts = dimouts;
  this1->lorder = lorder;
  this1->rorder = rorder;
  this1->numstacks = numstacks;
  int ret = RET_OK;
  this1->units = static_cast<DFSMNUnit*>(std::calloc(numstacks, sizeof(DFSMNUnit)));
  if (this1->units == nullptr) ret = RET_NO_MEMORY;
  int64_t n = 0;
  for (int u = 0; ret == RET_OK && u < numstacks; ++u) {
    // Only the first unit sees dimins. The later ones read dimouts columns, so they always have
    // the added input.
    ret = init_unit(this1, u == 0 ? dimins : dimouts, &this1->units[u]);
    if (ret == RET_OK) n += unit_params(&this1->units[u]);
  }
  this1->numparams = Layer_clampCount(n);
  // One set of scratch buffers serves all units, since their contents are needed only while a
  // single unit runs.
  if (ret == RET_OK) ret = Matrix_init(numchs, dimexpand, 0, &this1->expandbuf);
  if (ret == RET_OK) ret = Matrix_init(numchs, dimouts, 0, &this1->projbuf);
  if (ret == RET_OK) ret = Matrix_init(numchs, dimouts, 0, &this1->inputcopy);
  if (ret != RET_OK) {
    DFSMN_free(this1);
    return ret;
  }
  *out = this1;
  return RET_OK;
}

void DFSMN_mount(DFSMN* layer, Layer* rec) { LAYER_MOUNT(DFSMN, layer, rec); }

void DFSMN_free(DFSMN* layer) {
  if (layer == nullptr) return;
  if (layer->units != nullptr) {
    for (int u = 0; u < layer->numstacks; ++u) free_unit(layer, &layer->units[u]);
    std::free(layer->units);
  }
  Matrix_free(layer->expandbuf);
  Matrix_free(layer->projbuf);
  Matrix_free(layer->inputcopy);
  std::free(layer);
}

int DFSMN_type() { return LAYER_DFSMN; }
int DFSMN_numIns(const DFSMN* layer) { return layer->numchs; }
int DFSMN_numOuts(const DFSMN* layer) { return layer->numchs; }
int DFSMN_dimIns(const DFSMN* layer) { return layer->dimins; }
int DFSMN_dimOuts(const DFSMN* layer) { return layer->dimouts; }
// The delay adds up along the stack: 4 units with rorder 2 lag 8 blocks.
int DFSMN_delayBlocks(const DFSMN* layer) { return layer->numstacks * layer->rorder; }
int DFSMN_numParams(const DFSMN* layer) { return layer->numparams; }
float* DFSMN_params(const DFSMN* layer) { return layer->params; }

void DFSMN_setParams(DFSMN* layer, float* params) {
  layer->params = params;
  float* p = params;
  // The order expand, project, memory within each unit fixes the layout of the parameter array.
  // Each step advances by the sub-layer's own count, padding included.
  for (int u = 0; u < layer->numstacks; ++u) {
    DFSMNUnit* unit = &layer->units[u];
    Dense_setParams(unit->expand, p);
    p += Dense_numParams(unit->expand);
    Dense_setParams(unit->project, p);
    p += Dense_numParams(unit->project);
    FSMN_setParams(unit->memory, p);
    p += FSMN_numParams(unit->memory);
  }
}

void DFSMN_process(DFSMN* this1, Matrix* datain, Matrix* dataout) {
  for (int u = 0; u < this1->numstacks; ++u) {
    DFSMNUnit* unit = &this1->units[u];
    Matrix* s = u == 0 ? datain : dataout;
    // Same width test as in init_unit, so a null queue further down can only mean rorder 0.
    const bool residual = s->numcols == this1->dimouts;
    // From the second unit on, s is dataout itself, which FSMN_process overwrites, so the input
    // has to be saved first. The expansion has already consumed s by then.
    if (residual) Matrix_copy(s, this1->inputcopy);
    Dense_process(unit->expand, s, this1->expandbuf);
    Dense_process(unit->project, this1->expandbuf, this1->projbuf);
    FSMN_process(unit->memory, this1->projbuf, dataout);
    if (!residual) continue;
    if (unit->skip == nullptr) {
      BLAS_add_mm(dataout, this1->inputcopy, dataout);
    } else {
      // The unit input of rorder blocks ago is added, then the oldest slot
      // takes this block's input and becomes the newest.
      BLAS_add_mm(dataout, unit->skip[0], dataout);
      // Rotates pointers, so only one matrix is copied per block. With rorder 3 the slots hold
      // blocks t-3, t-2, t-1; after t-3 is added they become t-2, t-1, t.
      Matrix* oldest = unit->skip[0];
      for (int r = 0; r + 1 < this1->rorder; ++r) unit->skip[r] = unit->skip[r + 1];
      unit->skip[this1->rorder - 1] = oldest;
      Matrix_copy(this1->inputcopy, oldest);
    }
  }
}

void DFSMN_printSummary(DFSMN* layer) {
  std::printf("DFSMN\n");
  std::printf("numchs = %d\n", layer->numchs);
  std::printf("dimins = %d\n", layer->dimins);
  std::printf("dimexpand = %d\n", layer->dimexpand);
  std::printf("dimouts = %d\n", layer->dimouts);
  std::printf("lorder = %d\n", layer->lorder);
  std::printf("rorder = %d\n", layer->rorder);
  std::printf("numstacks = %d\n", layer->numstacks);
  std::printf("numparams = %d\n", layer->numparams);
}

// Zeroes the queues and clears the memories, leaving the parameters in place. The scratch buffers
// need no reset, because each is written before it is read.
void DFSMN_clear(DFSMN* layer) {
  for (int u = 0; u < layer->numstacks; ++u) {
    DFSMNUnit* unit = &layer->units[u];
    FSMN_clear(unit->memory);
    if (unit->skip != nullptr) {
      for (int r = 0; r < layer->rorder; ++r) Matrix_fill(unit->skip[r], 0.0f);
    }
  }
}
