/*
 * Decides per microphone whether a model sees activity, from filter-bank features of the
 * microphones and, if present, one reference channel. NNDTD_update fills the model's input matrix,
 * runs the model and hands its two outputs per microphone to HMMEPD, which smooths them into
 * on/off decisions. The feature matrix has no storage of its own: its rows point into the model
 * input. NNDTD_mount exposes the detector through a table of callbacks. The dtd_vad_ns functions
 * wrap it for one microphone and one reference in the time domain, collecting samples until a
 * block is full.
 */
#include "frontend/dsp/nn_dtd.h"

#include <cstdlib>

#include "frontend/dsp/hpf.h"
#include "frontend/dsp/ppf_bank.h"
#include "frontend/linalg/linalg_assert.h"

namespace {

// Must equal NUM_STATES: HMMEPD_update reads each output row as (inactive, active) and asserts the
// width.
constexpr int kModelOutputs = 2;

// Block period in seconds of a filter bank with numbins bins.
float block_period(int numbins) {
  // The periods match blocks of numbins samples at 16000 Hz: 160 / 16000 = 0.01. Any count other
  // than 160 or 256 is taken as 0.02 s.
  if (numbins == 160) return 0.01f;
  if (numbins == 256) return 0.016f;
  return 0.02f;
}

// Rounds down: 0.3 s at 0.016 s per block is 18.75 and gives 18. A time shorter than one block
// gives 0, for which HMMEPD_init takes its default run length.
int blocks(float seconds, float period) { return static_cast<int>(seconds / period); }

void copy_row(const float* src, float* dst, int n) {
  for (int j = 0; j < n; ++j) dst[j] = src[j];
}

// Reads and builds the detector model; -97 for a file that does not fit.
int load_model(NNDTD* this1, const NNDTDParams* p) {
  // Values and model are stored in this1 straight away, so after a failure NNDTD_free in the
  // caller releases them.
  int ret = Model_loadParams(p->modelpath, &this1->numvalues, &this1->params);
  if (ret != RET_OK) return ret;
  // A count of 0 would skip the length checks: a file without values is no
  // model.
  if (this1->numvalues == 0) return RET_INVALID_ARGUMENT;
  ret = Model_initChecked(p->nummics, p->numouts, this1->params, this1->numvalues, &this1->model);
  if (ret == RET_OK &&
      (Model_dimOuts(this1->model) != kModelOutputs || Model_dimIns(this1->model) < FBANK_SIZE)) {
    ret = RET_INVALID_ARGUMENT;
  }
  return ret;
}

}  // namespace

int NNDTD_init(const NNDTDParams* params, NNDTD** out) {
  LINALG_ASSERT(params->nummics > 0);
  LINALG_ASSERT(params->numrefs >= 0);
  LINALG_ASSERT(params->numouts == params->nummics);
  LINALG_ASSERT(params->numbins > 0);
  NNDTD* this1 = static_cast<NNDTD*>(std::calloc(1, sizeof(NNDTD)));
  if (this1 == nullptr) return RET_NO_MEMORY;
  this1->nummics = params->nummics;
  this1->numrefs = params->numrefs;
  this1->numbins = params->numbins;
  // However many references are announced, just one extra row is set up, and updates read row 0 of
  // the reference data.
  const int nch = params->nummics + (params->numrefs > 0 ? 1 : 0);
  // From here each step runs only if the previous ones succeeded, and one exit below frees
  // whatever was built.
  int ret = FeatFBank_init(16000, 0.0f, 0.0f, nch, params->numbins, FBANK_SIZE, 0, &this1->fbank);
  if (ret == RET_OK) ret = ComplexMatrix_init(nch, params->numbins, 1, &this1->spectra);
  if (ret == RET_OK) ret = Matrix_init(nch, FBANK_SIZE, 1, &this1->feat);
  if (ret == RET_OK) ret = load_model(this1, params);
  if (ret == RET_OK) {
    // The width comes from the loaded model, so load_model has to run first.
    ret = Matrix_init(params->nummics, Model_dimIns(this1->model), 0, &this1->input);
  }
  if (ret == RET_OK) ret = Matrix_init(params->nummics, kModelOutputs, 0, &this1->output);
  if (ret == RET_OK) {
    // Features written to row k of feat land in the first FBANK_SIZE columns of input row k, with
    // no copy in between.
    for (int k = 0; k < params->nummics; ++k) this1->feat->data[k] = this1->input->data[k];
    if (params->numrefs > 0) {
      // The reference row points at the last FBANK_SIZE columns of input row 0. NNDTD_update
      // copies it from there to the other rows.
      this1->feat->data[params->nummics] =
          this1->input->data[0] + (this1->input->numcols - FBANK_SIZE);
    }
    const float t = block_period(params->numbins);
    // Kept only to be reported by NNDTD_hangbeforeBlocks. It is not passed to HMMEPD and does not
    // shift the decisions.
    this1->hangbefore = blocks(params->hangbefore, t);
    ret = HMMEPD_init(params->numouts, blocks(params->onset, t), blocks(params->offset, t),
                      &this1->epd, params->forget);
  }
  if (ret != RET_OK) {
    NNDTD_free(this1);
    return ret;
  }
  *out = this1;
  return RET_OK;
}

void NNDTD_free(NNDTD* dtd) {
  if (dtd == nullptr) return;
  FeatFBank_free(dtd->fbank);
  ComplexMatrix_free(dtd->spectra);
  Matrix_free(dtd->feat);
  Model_free(dtd->model);
  std::free(dtd->params);
  Matrix_free(dtd->input);
  Matrix_free(dtd->output);
  HMMEPD_free(dtd->epd);
  std::free(dtd);
}

// Takes either ready features or spectra, and features win when both are given. All shapes are
// checked before anything is written.
void NNDTD_update(NNDTD* this1, const NNDTDData* data) {
  if (data->featmic != nullptr) {
    LINALG_ASSERT(data->featmic->numrows == this1->nummics && data->featmic->numcols == FBANK_SIZE);
  }
  if (data->featref != nullptr) {
    LINALG_ASSERT(data->featref->numrows >= 1 && data->featref->numcols == FBANK_SIZE);
  }
  if (data->mic != nullptr) {
    LINALG_ASSERT(data->mic->numrows == this1->nummics && data->mic->numcols == this1->numbins);
  }
  if (data->ref != nullptr) {
    LINALG_ASSERT(data->ref->numrows >= 1 && data->ref->numcols == this1->numbins);
  }
  LINALG_ASSERT(data->featmic != nullptr || data->mic != nullptr);
  const bool withref = this1->numrefs > 0;
  if (data->featmic != nullptr) {
    for (int k = 0; k < this1->nummics; ++k) {
      copy_row(data->featmic->data[k], this1->feat->data[k], FBANK_SIZE);
    }
    // Without featref, the reference columns of row 0 are not rewritten by this call.
    if (withref && data->featref != nullptr) {
      copy_row(data->featref->data[0], this1->feat->data[this1->nummics], FBANK_SIZE);
    }
  } else {
    // Spectra of the microphones alone are not enough for a detector with a reference, since the
    // filter bank processes all rows together.
    LINALG_ASSERT(!withref || data->ref != nullptr);
    ComplexMatrix_rows_var(data->mic, 0, 0, this1->nummics, this1->spectra);
    if (withref) ComplexMatrix_rows_var(data->ref, 0, this1->nummics, 1, this1->spectra);
    // Writes through the rows of feat, so the result is already in the model input.
    FeatFBank_process(this1->fbank, this1->spectra, this1->feat);
  }
  if (withref) {
    const int at = this1->input->numcols - FBANK_SIZE;
    // Row 0 already holds the reference features, so copying starts at row 1 and a single
    // microphone needs none.
    for (int k = 1; k < this1->nummics; ++k) {
      copy_row(this1->input->data[0] + at, this1->input->data[k] + at, FBANK_SIZE);
    }
  }
  Model_process(this1->model, this1->input, this1->output);
  HMMEPD_update(this1->epd, this1->output);
}

// Resets the end-point state of microphone n. The filter bank and the model are left as they are.
void NNDTD_clear(NNDTD* this1, int n) {
  LINALG_ASSERT(n >= 0 && n < this1->nummics);
  HMMEPD_clear(this1->epd, n);
}

const Vector* NNDTD_prob(const NNDTD* dtd) { return HMMEPD_prob(dtd->epd); }
const Vector* NNDTD_isActive(const NNDTD* dtd) { return HMMEPD_isActive(dtd->epd); }
int NNDTD_numMics(const NNDTD* dtd) { return dtd->nummics; }
int NNDTD_numRefs(const NNDTD* dtd) { return dtd->numrefs; }
// NNDTD_init asserts numouts == nummics, so one stored count answers both queries.
int NNDTD_numOuts(const NNDTD* dtd) { return dtd->nummics; }
int NNDTD_numBins(const NNDTD* dtd) { return dtd->numbins; }
int NNDTD_delayBlocks(const NNDTD*) { return 0; }
int NNDTD_hangbeforeBlocks(const NNDTD* dtd) { return dtd->hangbefore; }
// Look-ahead, level, locking and mask have no state behind them: setters ignore their value,
// getters return a constant and mask is null.
int NNDTD_getLook(const NNDTD*) { return 0; }
void NNDTD_setLook(NNDTD*, int) {}
float NNDTD_getLevel(const NNDTD*) { return 0.0f; }
void NNDTD_setLevel(NNDTD*, float) {}
void NNDTD_lock(NNDTD*) {}
void NNDTD_unlock(NNDTD*) {}
const Vector* NNDTD_mask(const NNDTD*) { return nullptr; }

// Fills rec with callbacks that cast the void pointer back to NNDTD. Mounting creates nothing:
// rec->obj is the caller's dtd.
void NNDTD_mount(NNDTD* dtd, DTDetector* rec) {
  *rec = DTDetector{};
  rec->obj = dtd;
  // Builds a separate detector and stores it in *o only on success. rec->obj keeps its value.
  rec->init = [](const NNDTDParams* p, void** o) {
    NNDTD* d = nullptr;
    const int ret = NNDTD_init(p, &d);
    if (ret == RET_OK) *o = d;
    return ret;
  };
  rec->free = [](void* o) { NNDTD_free(static_cast<NNDTD*>(o)); };
  rec->numMics = [](void* o) { return NNDTD_numMics(static_cast<NNDTD*>(o)); };
  rec->numRefs = [](void* o) { return NNDTD_numRefs(static_cast<NNDTD*>(o)); };
  rec->numOuts = [](void* o) { return NNDTD_numOuts(static_cast<NNDTD*>(o)); };
  rec->numBins = [](void* o) { return NNDTD_numBins(static_cast<NNDTD*>(o)); };
  rec->delayBlocks = [](void* o) { return NNDTD_delayBlocks(static_cast<NNDTD*>(o)); };
  rec->hangbeforeBlocks = [](void* o) { return NNDTD_hangbeforeBlocks(static_cast<NNDTD*>(o)); };
  rec->getLook = [](void* o) { return NNDTD_getLook(static_cast<NNDTD*>(o)); };
  rec->setLook = [](void* o, int look) { NNDTD_setLook(static_cast<NNDTD*>(o), look); };
  rec->getLevel = [](void* o) { return NNDTD_getLevel(static_cast<NNDTD*>(o)); };
  rec->setLevel = [](void* o, float level) { NNDTD_setLevel(static_cast<NNDTD*>(o), level); };
  rec->lock = [](void* o) { NNDTD_lock(static_cast<NNDTD*>(o)); };
  rec->unlock = [](void* o) { NNDTD_unlock(static_cast<NNDTD*>(o)); };
  rec->update = [](void* o, const NNDTDData* d) { NNDTD_update(static_cast<NNDTD*>(o), d); };
  rec->clear = [](void* o, int n) { NNDTD_clear(static_cast<NNDTD*>(o), n); };
  rec->prob = [](void* o) { return NNDTD_prob(static_cast<NNDTD*>(o)); };
  rec->isActive = [](void* o) { return NNDTD_isActive(static_cast<NNDTD*>(o)); };
  rec->mask = [](void* o) { return NNDTD_mask(static_cast<NNDTD*>(o)); };
}

// Builds the whole chain for two channels, row 0 microphone and row 1 reference. Any failure frees
// what exists and returns null.
DtdVadNs* dtd_vad_ns_init(const char* path) {
  // The zeroed struct also sets fill to 0 and leaves the feature pointers in data null, so
  // NNDTD_update takes the spectrum path.
  DtdVadNs* w = static_cast<DtdVadNs*>(std::calloc(1, sizeof(DtdVadNs)));
  if (w == nullptr) return nullptr;
  int ret = PPFBankAnalyzer_init(2, 5, &w->bank);
  if (ret == RET_OK) {
    w->blocksize = PPFBankAnalyzer_blockSize(w->bank);
    w->numbins = PPFBankAnalyzer_numBins(w->bank);
    // Power 4 selects the 125 Hz cut-off. Block size and bin count must be read from the bank
    // before the later buffers are sized.
    ret = HPF_init(2, w->blocksize, 4, &w->hpf);
  }
  if (ret == RET_OK) ret = Matrix_init(2, w->blocksize, 0, &w->time);
  if (ret == RET_OK) ret = ComplexMatrix_init(2, w->numbins, 0, &w->spectra);
  if (ret == RET_OK) ret = ComplexMatrix_init(1, w->numbins, 1, &w->micspec);
  if (ret == RET_OK) ret = ComplexMatrix_init(1, w->numbins, 1, &w->refspec);
  if (ret == RET_OK) {
    // micspec and refspec are bound to rows 0 and 1 once, here. dtd_vad_ns refills spectra and
    // never binds them again.
    ComplexMatrix_rows(w->spectra, 0, w->micspec);
    ComplexMatrix_rows_var(w->spectra, 1, 0, 1, w->refspec);
    NNDTDParams p{};
    p.nummics = 1;
    p.numrefs = 1;
    p.numouts = 1;
    p.numbins = w->numbins;
    p.forget = 0.0f;
    p.onset = 0.3f;
    p.hangbefore = 0.4f;
    p.offset = 0.2f;
    p.modelpath = path;
    ret = NNDTD_init(&p, &w->dtd);
  }
  if (ret != RET_OK) {
    dtd_vad_ns_free(w);
    return nullptr;
  }
  w->data.mic = w->micspec;
  w->data.ref = w->refspec;
  w->decision = 0.0f;
  return w;
}

void dtd_vad_ns_free(DtdVadNs* w) {
  if (w == nullptr) return;
  PPFBankAnalyzer_free(w->bank);
  HPF_free(w->hpf);
  Matrix_free(w->time);
  ComplexMatrix_free(w->spectra);
  ComplexMatrix_free(w->micspec);
  ComplexMatrix_free(w->refspec);
  NNDTD_free(w->dtd);
  std::free(w);
}

// Each call takes DTD_VAD_NS_HALF samples per channel. Until a block is full, it returns the
// decision of the last complete block, or 0 if there was none.
float dtd_vad_ns(DtdVadNs* w, const float* mic, const float* ref) {
  copy_row(mic, w->time->data[0] + w->fill, DTD_VAD_NS_HALF);
  copy_row(ref, w->time->data[1] + w->fill, DTD_VAD_NS_HALF);
  w->fill += DTD_VAD_NS_HALF;
  if (w->fill < w->blocksize) return w->decision;
  // Filters in place, which HPF_process allows. The order is fixed: each stage reads what the one
  // before it wrote.
  HPF_process(w->hpf, w->time, w->time);
  PPFBankAnalyzer_process(w->bank, w->time, w->spectra);
  NNDTD_update(w->dtd, &w->data);
  // The flag is exactly 0.0 or 1.0, so 0.5 merely separates the two.
  w->decision = NNDTD_isActive(w->dtd)->data[0] >= 0.5f ? 1.0f : 0.0f;
  w->fill = 0;
  return w->decision;
}
