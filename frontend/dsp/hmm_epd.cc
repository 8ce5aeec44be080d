/*
 * Decides per channel whether a signal is active, from the state likelihoods given for each frame.
 * Each channel has its own hidden Markov model, which updates its state posterior, adapts its
 * transition probabilities and extends a Viterbi search by one frame. The best path is then traced
 * back through a ring of predecessors, and the activity flag flips only after a long enough run of
 * states at the path's end. The posterior is reported alongside but does not drive the flag.
 */
#include "frontend/dsp/hmm_epd.h"

#include <algorithm>
#include <cstdlib>

#include "frontend/linalg/linalg_assert.h"

// Scales x to sum to 1. A sum below 1e-6, or NaN, which fails the comparison, gives the uniform
// distribution instead, so the division cannot blow up.
void normalizeProb_fv(float* x, int n) {
  float s = 0.0f;
  for (int i = 0; i < n; ++i) s += x[i];
  if (s >= 1e-6f) {
    for (int i = 0; i < n; ++i) x[i] /= s;
  } else {
    for (int i = 0; i < n; ++i) x[i] = 1.0f / static_cast<float>(n);
  }
}

int HMMTran_init(int numstates, int backsize, HMMTran** out, float forget) {
  LINALG_ASSERT(numstates >= 2);
  HMMTran* this1 = static_cast<HMMTran*>(std::calloc(1, sizeof(HMMTran)));
  if (this1 == nullptr) return RET_NO_MEMORY;
  this1->numstates = numstates;
  // At least one ring column is guaranteed from here on, which the modulo on pos and the write to
  // path[b - 1] rely on.
  this1->backsize = backsize < 1 ? 100 : backsize;
  this1->forget = forget <= 0.0f ? 0.99f : forget;
  int ret = Matrix_init(numstates, numstates, 0, &this1->tranProb);
  if (ret == RET_OK) ret = Matrix_init(numstates, numstates, 0, &this1->joint);
  if (ret == RET_OK) ret = Vector_init(numstates, 0, &this1->prob);
  if (ret == RET_OK) ret = Vector_init(numstates, 0, &this1->post);
  if (ret == RET_OK) ret = Vector_init(numstates, 0, &this1->score);
  if (ret == RET_OK) ret = Vector_init(numstates, 0, &this1->nextScore);
  if (ret == RET_OK) {
    this1->back = static_cast<int**>(std::calloc(numstates, sizeof(int*)));
    this1->path = static_cast<int*>(std::calloc(this1->backsize, sizeof(int)));
    if (this1->back == nullptr || this1->path == nullptr) ret = RET_NO_MEMORY;
  }
  for (int i = 0; ret == RET_OK && i < numstates; ++i) {
    this1->back[i] = static_cast<int*>(std::calloc(this1->backsize, sizeof(int)));
    if (this1->back[i] == nullptr) ret = RET_NO_MEMORY;
  }
  if (ret != RET_OK) {
    // The structure came zeroed, so HMMTran_free meets null for whatever was not yet allocated,
    // including single rows of back.
    HMMTran_free(this1);
    return ret;
  }
  HMMTran_reset(this1);
  *out = this1;
  return RET_OK;
}

void HMMTran_free(HMMTran* t) {
  if (t == nullptr) return;
  Matrix_free(t->tranProb);
  Matrix_free(t->joint);
  Vector_free(t->prob);
  Vector_free(t->post);
  Vector_free(t->score);
  Vector_free(t->nextScore);
  if (t->back != nullptr) {
    for (int i = 0; i < t->numstates; ++i) std::free(t->back[i]);
    std::free(t->back);
  }
  std::free(t->path);
  std::free(t);
}

// Restores the starting model, which favours state 0, staying in a state, and moving on to the
// next one, with the last leading back to the first. For two states, prob becomes 0.75, 0.25 and
// the transition rows about 0.6, 0.4 and 0.4, 0.6.
void HMMTran_reset(HMMTran* t) {
  const int n = t->numstates;
  float* prob = t->prob->data;
  for (int i = 0; i < n; ++i) prob[i] = 1.0f;
  prob[0] += static_cast<float>(n);
  normalizeProb_fv(prob, n);
  Vector_copy(t->prob, t->score);
  Matrix* m = t->tranProb;
  Matrix_fill(m, 1.0f);
  for (int i = 0; i < n; ++i) m->data[i][i] += static_cast<float>(n);
  for (int i = 0; i + 1 < n; ++i) m->data[i][i + 1] += static_cast<float>(n) / 2.0f;
  m->data[n - 1][0] += static_cast<float>(n) / 2.0f;
  HMMTran_setTranProb(t, m);
  HMMTran_clear(t);
}

// Wipes only the path history. The posterior, the Viterbi scores and the adapted transitions
// survive, so the model keeps what it has learned.
void HMMTran_clear(HMMTran* t) {
  for (int i = 0; i < t->numstates; ++i) std::fill(t->back[i], t->back[i] + t->backsize, 0);
  std::fill(t->path, t->path + t->backsize, 0);
  t->pos = 0;
  t->optState = 0;
}

int HMMTran_numStates(const HMMTran* t) { return t->numstates; }
int HMMTran_backSize(const HMMTran* t) { return t->backsize; }
Matrix* HMMTran_tranProb(const HMMTran* t) { return t->tranProb; }
int HMMTran_optState(const HMMTran* t) { return t->optState; }

// Adds 0.001 to each entry before normalising, so that a transition that has faded to 0 can still
// be taken and learned again: a row of 1, 0 becomes about 0.999, 0.001. Passing the model's own
// matrix skips the copy and just renormalises in place, as HMMTran_reset and HMMTran_update do.
void HMMTran_setTranProb(HMMTran* t, const Matrix* m) {
  if (m != t->tranProb) Matrix_copy(m, t->tranProb);
  for (int i = 0; i < t->numstates; ++i) {
    float* row = t->tranProb->data[i];
    for (int j = 0; j < t->numstates; ++j) row[j] += 0.001f;
    normalizeProb_fv(row, t->numstates);
  }
}

// Takes one frame of likelihoods, one per state, and returns the new posterior. The vector belongs
// to the model and is overwritten by the next update.
const Vector* HMMTran_update(HMMTran* this1, const Vector* genp) {
  LINALG_ASSERT(genp->size == this1->numstates);
  const int n = this1->numstates;
  const float* g = genp->data;
  float* prob = this1->prob->data;
  float* post = this1->post->data;
  float** tran = this1->tranProb->data;
  float** joint = this1->joint->data;
  // Forward step.
  float total = 0.0f;
  for (int j = 0; j < n; ++j) post[j] = 0.0f;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      // Joint weight of having been in state i and now being in j; summed over i it gives the
      // unnormalised posterior of j.
      joint[i][j] = prob[i] * tran[i][j] * g[j];
      post[j] += joint[i][j];
      total += joint[i][j];
    }
  }
  // The floor avoids dividing by zero when the likelihoods rule out every state; post then becomes
  // uniform.
  const float inv = 1.0f / std::max(total, 1e-6f);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) joint[i][j] *= inv;
  }
  normalizeProb_fv(post, n);
  // Transition adaptation, faster for states that are likely now.
  for (int i = 0; i < n; ++i) {
    // This equals 1 - post[i] * (1 - forget). With forget 0.99, a state with posterior 1 gets d =
    // 0.99, while one with posterior 0 gets d = 1 and its row stays put.
    const float d = this1->forget + (1.0f - post[i]) * (1.0f - this1->forget);
    const float denom = std::max(post[i], 1e-6f);
    for (int j = 0; j < n; ++j) tran[i][j] = d * tran[i][j] + (1.0f - d) * joint[i][j] / denom;
  }
  // The blended rows need not sum to 1, so they are normalised again before the Viterbi step uses
  // them.
  HMMTran_setTranProb(this1, this1->tranProb);
  Vector_copy(this1->post, this1->prob);
  // Viterbi step with the adapted transitions.
  float* score = this1->score->data;
  float* next = this1->nextScore->data;
  float bestNext = -3.4028235e38f;
  this1->optState = 0;
  for (int i = 0; i < n; ++i) {
    float best = -3.4028235e38f;
    int pred = 0;  // kept when no candidate compares greater (NaN scores)
    for (int j = 0; j < n; ++j) {
      const float cand = score[j] * tran[j][i];
      if (cand > best) {
        best = cand;
        pred = j;
      }
    }
    next[i] = g[i] * best;
    // Column pos records, for each state, the best predecessor in this frame; the traceback
    // follows these links.
    this1->back[i][this1->pos] = pred;
    // The strict comparison gives ties to the lower state.
    if (next[i] > bestNext) {
      bestNext = next[i];
      this1->optState = i;
    }
  }
  // Rescaling each frame keeps the running products from shrinking to zero and does not change
  // which state leads.
  normalizeProb_fv(next, n);
  Vector_copy(this1->nextScore, this1->score);
  this1->pos = (this1->pos + 1) % this1->backsize;
  return this1->post;
}

// Returns the best state sequence of the last backsize frames, oldest first, in a buffer the next
// call overwrites. Since pos already points past the newest column, i = b - 2 reads column pos - 1
// (modulo b). With b = 4 and pos = 1, the columns read are 0, 3 and 2. Columns not written since a
// clear lead to state 0.
const int* HMMTran_bestPath(HMMTran* t) {
  const int b = t->backsize;
  t->path[b - 1] = t->optState;
  for (int i = b - 2; i >= 0; --i) t->path[i] = t->back[t->path[i + 1]][(i + 1 + t->pos) % b];
  return t->path;
}

int HMMEPD_init(int numchs, int onset, int offset, HMMEPD** out, float forget) {
  LINALG_ASSERT(numchs > 0);
  HMMEPD* this1 = static_cast<HMMEPD*>(std::calloc(1, sizeof(HMMEPD)));
  if (this1 == nullptr) return RET_NO_MEMORY;
  this1->numchs = numchs;
  this1->onset = onset <= 0 ? 3 : onset;
  this1->offset = offset <= 0 ? 25 : offset;
  int ret = Vector_init(NUM_STATES, 1, &this1->row);
  if (ret == RET_OK) ret = Vector_init(numchs, 0, &this1->prob);
  if (ret == RET_OK) ret = Vector_init(numchs, 0, &this1->active);
  if (ret == RET_OK) {
    this1->models = static_cast<HMMTran**>(std::calloc(numchs, sizeof(HMMTran*)));
    if (this1->models == nullptr) ret = RET_NO_MEMORY;
  }
  // The path must cover the longer of the two runs, because HMMEPD_update looks back onset or
  // offset entries from its end.
  const int ring = std::max(this1->onset, this1->offset);
  for (int k = 0; ret == RET_OK && k < numchs; ++k) {
    ret = HMMTran_init(NUM_STATES, ring, &this1->models[k], forget);
  }
  if (ret != RET_OK) {
    HMMEPD_free(this1);
    return ret;
  }
  *out = this1;
  return RET_OK;
}

void HMMEPD_free(HMMEPD* e) {
  if (e == nullptr) return;
  if (e->models != nullptr) {
    for (int k = 0; k < e->numchs; ++k) HMMTran_free(e->models[k]);
    std::free(e->models);
  }
  Vector_free(e->row);
  Vector_free(e->prob);
  Vector_free(e->active);
  std::free(e);
}

// Expects one row of genp per channel. The path is traced afresh each frame, so a new frame can
// revise the states of earlier ones before the runs are checked.
void HMMEPD_update(HMMEPD* this1, const Matrix* genp) {
  LINALG_ASSERT(genp->numrows == this1->numchs && genp->numcols == NUM_STATES);
  for (int k = 0; k < this1->numchs; ++k) {
    HMMTran* model = this1->models[k];
    Matrix_row(genp, k, this1->row);
    this1->prob->data[k] = HMMTran_update(model, this1->row)->data[1];
    const int* path = HMMTran_bestPath(model);
    const int b = model->backsize;
    float& active = this1->active->data[k];
    // Separate run lengths give hysteresis. With the defaults of 3 and 25, an idle channel turns
    // on once the last 3 path states are all nonzero, and an active one turns off only after 25
    // states of 0, so shorter pauses do not end it.
    if (active == 0.0f) {
      bool on = true;
      for (int i = 1; i <= this1->onset; ++i) on = on && path[b - i] != 0;
      if (on) active = 1.0f;
    } else {
      bool off = true;
      for (int i = 1; i <= this1->offset; ++i) off = off && path[b - i] == 0;
      if (off) active = 0.0f;
    }
  }
}

// Forces channel n back to inactive; the emptied history reads as state 0, while the model's
// transitions and scores are kept.
void HMMEPD_clear(HMMEPD* this1, int n) {
  LINALG_ASSERT(n >= 0 && n < this1->numchs);
  HMMTran_clear(this1->models[n]);
  this1->prob->data[n] = 0.0f;
  this1->active->data[n] = 0.0f;
}

const Vector* HMMEPD_prob(const HMMEPD* e) { return e->prob; }
const Vector* HMMEPD_isActive(const HMMEPD* e) { return e->active; }
