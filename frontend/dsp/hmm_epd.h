// HMM end-point detector.
//
// HMMTran is a small hidden Markov model that adapts its transition matrix
// to the likelihoods it is fed, keeps the forward (posterior) probabilities
// and a Viterbi trellis over a ring of the last backsize blocks. HMMEPD
// runs one two-state model (0 inactive, 1 active) per channel and switches
// a channel on when the last onset states of its best path are all active,
// and off when the last offset states are all inactive.
#pragma once

#include "frontend/linalg/Matrix.h"
#include "frontend/linalg/Vector.h"

constexpr int NUM_STATES = 2;

struct HMMTran {
  int numstates;
  int backsize;
  float forget;
  Matrix* tranProb;  // row = from-state, rows sum to 1
  Matrix* joint;     // last block's normalised joint probabilities
  Vector* prob;      // forward probability carried to the next block
  Vector* post;      // posterior of the last block
  Vector* score;     // normalised Viterbi scores
  Vector* nextScore;
  int** back;  // numstates rings of backsize best predecessors
  int* path;   // backsize entries, oldest first
  int pos;     // next ring position
  int optState;
};

// s = sum of x; every element divided by s when s >= 1e-6, else 1 / n.
void normalizeProb_fv(float* x, int n);

// backsize < 1 selects 100, forget <= 0 selects 0.99. Fatal unless
// numstates >= 2. Returns 0 or -95 (nothing allocated, *out untouched).
int HMMTran_init(int numstates, int backsize, HMMTran** out, float forget);
void HMMTran_free(HMMTran* t);
// Fresh probabilities, transition matrix and trellis.
void HMMTran_reset(HMMTran* t);
// Empties the trellis only.
void HMMTran_clear(HMMTran* t);
int HMMTran_numStates(const HMMTran* t);
int HMMTran_backSize(const HMMTran* t);
Matrix* HMMTran_tranProb(const HMMTran* t);
int HMMTran_optState(const HMMTran* t);
// Copies m (unless it is the model's own matrix), adds 0.001 to every
// element and normalises every row.
void HMMTran_setTranProb(HMMTran* t, const Matrix* m);
// One block of state likelihoods genp (numstates); returns the posterior.
const Vector* HMMTran_update(HMMTran* t, const Vector* genp);
// Best state sequence over the ring, oldest first (backsize entries).
const int* HMMTran_bestPath(HMMTran* t);

struct HMMEPD {
  int numchs;
  int onset;
  int offset;
  Vector* row;     // view of one input row
  Vector* prob;    // active-state posterior per channel
  Vector* active;  // 0.0 or 1.0 per channel
  HMMTran** models;
};

// onset <= 0 selects 3, offset <= 0 selects 25; every channel's model keeps
// a ring of max(onset, offset). Fatal unless numchs > 0. Returns 0 or -95.
int HMMEPD_init(int numchs, int onset, int offset, HMMEPD** out, float forget);
void HMMEPD_free(HMMEPD* e);
// genp numchs x 2: row k holds channel k's (inactive, active) likelihoods.
void HMMEPD_update(HMMEPD* e, const Matrix* genp);
void HMMEPD_clear(HMMEPD* e, int n);
const Vector* HMMEPD_prob(const HMMEPD* e);
const Vector* HMMEPD_isActive(const HMMEPD* e);
