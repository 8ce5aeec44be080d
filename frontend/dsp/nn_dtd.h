// Neural voice-activity and double-talk detector.
//
// NNDTD turns the spectra of the microphones (and of the first reference)
// into 40-band log filter-bank features, runs them through a layer model
// read from a text model file, and feeds the model's two outputs per
// microphone (inactive, active likelihoods) to an HMM end-point detector.
//
// Model input layout: microphone k's features are columns 0 ... 39 of input
// row k; with a reference, its features are the last 40 columns of every
// input row. The model must put out 2 columns per microphone.
//
// dtd_vad_ns is the block wrapper of the front end: it joins two 160-sample
// halves into a 320-sample block, high-pass filters microphone and
// reference at 125 Hz, analyses them with the 320-bin filter bank and runs
// the detector; its decision (1.0 active, 0.0 not) changes every second
// call and is held in between.
#pragma once

#include "frontend/dsp/hmm_epd.h"
#include "frontend/linalg/ComplexMatrix.h"
#include "frontend/linalg/Matrix.h"
#include "frontend/nn/feat_fbank.h"
#include "frontend/nn/layer_model.h"

constexpr int FBANK_SIZE = 40;

struct NNDTDParams {
  int nummics;            // > 0
  int numrefs;            // >= 0 (only the first reference is used)
  int numouts;            // equal to nummics
  int numbins;            // bins per spectrum row
  float forget;           // HMM forgetting factor (<= 0 selects 0.99)
  float onset;            // seconds of active states to switch on
  float hangbefore;       // seconds reported as the hang-before length
  float offset;           // seconds of inactive states to switch off
  const char* modelpath;  // detector text model
};

// Input of one update; any member may be null.
struct NNDTDData {
  const ComplexMatrix* mic;  // nummics x numbins
  const ComplexMatrix* ref;  // >= 1 x numbins (row 0 used)
  const Matrix* featmic;     // nummics x 40
  const Matrix* featref;     // >= 1 x 40 (row 0 used)
};

struct NNDTD {
  int nummics;
  int numrefs;
  int numbins;
  FeatFBank* fbank;        // nummics (+1 with a reference) channels, 40 log bands
  ComplexMatrix* spectra;  // view of the caller's spectrum rows
  Matrix* feat;            // view of the feature columns of the model input
  Model* model;
  float* params;  // the model's parameter array
  int numvalues;
  Matrix* input;   // nummics x model dimins
  Matrix* output;  // nummics x 2
  int hangbefore;  // blocks
  HMMEPD* epd;
};

// Detector operations record.
struct DTDetector {
  void* obj;
  int (*init)(const NNDTDParams* params, void** out);
  void (*free)(void* obj);
  int (*numMics)(void* obj);
  int (*numRefs)(void* obj);
  int (*numOuts)(void* obj);
  int (*numBins)(void* obj);
  int (*delayBlocks)(void* obj);
  int (*hangbeforeBlocks)(void* obj);
  int (*getLook)(void* obj);
  void (*setLook)(void* obj, int look);
  float (*getLevel)(void* obj);
  void (*setLevel)(void* obj, float level);
  void (*lock)(void* obj);
  void (*unlock)(void* obj);
  void (*update)(void* obj, const NNDTDData* data);
  void (*clear)(void* obj, int n);
  const Vector* (*prob)(void* obj);
  const Vector* (*isActive)(void* obj);
  const Vector* (*mask)(void* obj);
};

// Fatal unless nummics > 0, numrefs >= 0, numouts == nummics, numbins > 0.
// Returns 0, -95, or -97 for a model file that cannot be read, whose value
// count differs from what its layer chain consumes, or whose chain does not
// fit the detector (a header for other shapes, layers that do not link up,
// fewer than 40 input or other than 2 output columns). On failure nothing
// stays allocated and *out is untouched.
int NNDTD_init(const NNDTDParams* params, NNDTD** out);
void NNDTD_mount(NNDTD* dtd, DTDetector* rec);
void NNDTD_free(NNDTD* dtd);
// Needs featmic or mic; with a reference configured the spectrum path needs
// ref as well (the feature path keeps the last reference features when
// featref is null).
void NNDTD_update(NNDTD* dtd, const NNDTDData* data);
void NNDTD_clear(NNDTD* dtd, int n);
const Vector* NNDTD_prob(const NNDTD* dtd);
const Vector* NNDTD_isActive(const NNDTD* dtd);
int NNDTD_numMics(const NNDTD* dtd);
int NNDTD_numRefs(const NNDTD* dtd);
int NNDTD_numOuts(const NNDTD* dtd);
int NNDTD_numBins(const NNDTD* dtd);
int NNDTD_delayBlocks(const NNDTD* dtd);
int NNDTD_hangbeforeBlocks(const NNDTD* dtd);
int NNDTD_getLook(const NNDTD* dtd);
void NNDTD_setLook(NNDTD* dtd, int look);
float NNDTD_getLevel(const NNDTD* dtd);
void NNDTD_setLevel(NNDTD* dtd, float level);
void NNDTD_lock(NNDTD* dtd);
void NNDTD_unlock(NNDTD* dtd);
const Vector* NNDTD_mask(const NNDTD* dtd);

struct PPFBankAnalyzer;
struct HPF;

// Block wrapper of the front end's detector gate.
struct DtdVadNs {
  PPFBankAnalyzer* bank;  // two channels, mode 5
  int blocksize;          // 320
  int numbins;            // 320
  int fill;               // samples collected in the time matrix
  HPF* hpf;               // two channels, 125 Hz
  Matrix* time;           // row 0 microphone, row 1 reference
  ComplexMatrix* spectra;
  ComplexMatrix* micspec;  // row views of spectra
  ComplexMatrix* refspec;
  NNDTD* dtd;
  NNDTDData data;
  float decision;  // last decision, 1.0 or 0.0
};

// Number of samples of each argument of dtd_vad_ns.
constexpr int DTD_VAD_NS_HALF = 160;

// Detector with the front end's settings (one microphone, one reference,
// onset 0.3 s, offset 0.2 s, hang-before 0.4 s) and the text model at path;
// null when anything fails (nothing stays allocated).
DtdVadNs* dtd_vad_ns_init(const char* path);
void dtd_vad_ns_free(DtdVadNs* w);
// mic and ref: 160 samples each. Returns 1.0 (active) or 0.0; the detector
// runs on every second call and its decision is held in between.
float dtd_vad_ns(DtdVadNs* w, const float* mic, const float* ref);
