/*
 * Checks the HMM and the per-channel end-point detector against values worked out by hand or by a
 * second, plain implementation. The HMMTran tests read and write struct fields directly, so they
 * also pin the trellis layout: back[state][column], with pos as the next column to write. The
 * HMMEPD tests feed fixed likelihoods and compare the decision after each block. Objects from the
 * init calls are freed by hand at the end of each test.
 */
#include "frontend/dsp/hmm_epd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/frontend/test_matrices.h"

namespace {

using testmat::MakeMatrix;

// The third case has a sum that is small but not zero: 6e-7 lies below the 1e-6 limit, so the
// 1:2:3 ratio is dropped and every element becomes 1/3.
TEST(HMMTran, NormalizeProb) {
  struct Case {
    std::vector<float> in, want;
  };
  for (const Case& c : std::vector<Case>{{{0, 0}, {0.5f, 0.5f}},
                                         {{1, 3}, {0.25f, 0.75f}},
                                         {{1e-7f, 2e-7f, 3e-7f}, {1 / 3.0f, 1 / 3.0f, 1 / 3.0f}}}) {
    std::vector<float> x = c.in;
    normalizeProb_fv(x.data(), static_cast<int>(x.size()));
    for (size_t i = 0; i < x.size(); ++i) EXPECT_FLOAT_EQ(x[i], c.want[i]);
  }
}

TEST(HMMTran, FreshModel) {
  HMMTran* t = nullptr;
  ASSERT_EQ(0, HMMTran_init(2, 0, &t, 0.0f));
  EXPECT_EQ(HMMTran_backSize(t), 100);
  EXPECT_FLOAT_EQ(t->forget, 0.99f);
  EXPECT_FLOAT_EQ(t->prob->data[0], 0.75f);
  EXPECT_FLOAT_EQ(t->prob->data[1], 0.25f);
  EXPECT_FLOAT_EQ(t->score->data[0], 0.75f);
  // The fresh rows hold weights 3 and 2, with the larger on the diagonal. Adding 0.001 to each
  // gives 3.001 and 2.001, which sum to 5.002.
  const Matrix* m = HMMTran_tranProb(t);
  EXPECT_FLOAT_EQ(m->data[0][0], 3.001f / 5.002f);
  EXPECT_FLOAT_EQ(m->data[0][1], 2.001f / 5.002f);
  EXPECT_FLOAT_EQ(m->data[1][0], 2.001f / 5.002f);
  EXPECT_FLOAT_EQ(m->data[1][1], 3.001f / 5.002f);
  EXPECT_EQ(HMMTran_optState(t), 0);
  HMMTran_free(t);
}

// Recomputes one update in double precision. With these inputs the posterior is about (0.234,
// 0.766).
TEST(HMMTran, OneUpdateByHand) {
  HMMTran* t = nullptr;
  ASSERT_EQ(0, HMMTran_init(2, 5, &t, 0.9f));
  const double g[2] = {0.2, 0.8};
  double prob[2] = {0.75, 0.25};
  double tran[2][2] = {{3.001 / 5.002, 2.001 / 5.002}, {2.001 / 5.002, 3.001 / 5.002}};
  double joint[2][2], post[2] = {0, 0}, total = 0;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      joint[i][j] = prob[i] * tran[i][j] * g[j];
      post[j] += joint[i][j];
      total += joint[i][j];
    }
  // Only post is scaled here. joint keeps its raw values, which is why the matrix step below
  // divides it by total.
  for (double& p : post) p /= total;
  for (int i = 0; i < 2; ++i) {
    // The weight of the old row shrinks as the state's posterior grows: 0.234 gives d = 0.977 and
    // 0.766 gives d = 0.923, so the likelier state adapts faster.
    const double d = 0.9 + (1 - post[i]) * 0.1;
    double row = 0;
    for (int j = 0; j < 2; ++j) {
      // The blended row does not sum to 1 (row 0 comes to about 1.049), so the division by row
      // must follow.
      tran[i][j] = d * tran[i][j] + (1 - d) * (joint[i][j] / total) / post[i] + 0.001;
      row += tran[i][j];
    }
    for (int j = 0; j < 2; ++j) tran[i][j] /= row;
  }
  // Viterbi from the fresh scores (0.75, 0.25) with the adapted matrix.
  double next[2];
  int pred[2];
  for (int i = 0; i < 2; ++i) {
    const double c0 = 0.75 * tran[0][i], c1 = 0.25 * tran[1][i];
    pred[i] = c1 > c0 ? 1 : 0;
    next[i] = g[i] * std::max(c0, c1);
  }

  Vector* genp = nullptr;
  ASSERT_EQ(0, Vector_init(2, 0, &genp));
  genp->data[0] = 0.2f;
  genp->data[1] = 0.8f;
  const Vector* p = HMMTran_update(t, genp);
  EXPECT_NEAR(p->data[0], post[0], 1e-6);
  EXPECT_NEAR(p->data[1], post[1], 1e-6);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(t->tranProb->data[i][j], tran[i][j], 1e-6) << i << j;
  // next is about (0.087, 0.253), so state 1 scores about 0.745 and becomes optState, while both
  // predecessors are state 0.
  EXPECT_NEAR(t->score->data[1], next[1] / (next[0] + next[1]), 1e-6);
  EXPECT_EQ(HMMTran_optState(t), next[1] > next[0] ? 1 : 0);
  EXPECT_EQ(t->back[0][0], pred[0]);
  EXPECT_EQ(t->back[1][0], pred[1]);
  EXPECT_EQ(t->pos, 1);
  Vector_free(genp);
  HMMTran_free(t);
}

// Seven updates go through a ring of three columns, so columns are overwritten while the test
// keeps the full predecessor history for comparison.
TEST(HMMTran, BestPathFollowsTheRingAcrossItsWrap) {
  const int kBack = 3;
  HMMTran* t = nullptr;
  ASSERT_EQ(0, HMMTran_init(2, kBack, &t, 0.5f));
  Vector* genp = nullptr;
  ASSERT_EQ(0, Vector_init(2, 0, &genp));
  const float seq[][2] = {{0.1f, 0.9f},   {0.9f, 0.1f}, {0.2f, 0.8f}, {0.3f, 0.7f},
                          {0.95f, 0.05f}, {0.4f, 0.6f}, {0.1f, 0.9f}};
  // Predecessors of every step, read as they are stored.
  std::vector<std::vector<int>> preds;
  int switches = 0;
  for (const auto& g : seq) {
    genp->data[0] = g[0];
    genp->data[1] = g[1];
    HMMTran_update(t, genp);
    // pos already points past the column just written. Adding kBack - 1 steps back by one without
    // going negative: pos 0 gives column 2.
    const int col = (t->pos + kBack - 1) % kBack;
    preds.push_back({t->back[0][col], t->back[1][col]});
    // Backtrack over the whole history.
    std::vector<int> full(preds.size());
    full.back() = HMMTran_optState(t);
    // preds[s][q] is the state at step s - 1 that leads best to state q at step s, so the walk
    // runs from newest to oldest.
    for (size_t s = preds.size() - 1; s > 0; --s) full[s - 1] = preds[s][full[s]];
    // The path holds the last kBack states of that backtrack (fewer before
    // the ring is full).
    const int* path = HMMTran_bestPath(t);
    const int known = std::min<int>(kBack, static_cast<int>(full.size()));
    for (int i = 0; i < known; ++i) {
      // Both sequences are aligned at their newest entry, since path is filled to its end even
      // before the ring is full.
      EXPECT_EQ(path[kBack - 1 - i], full[full.size() - 1 - i]) << "step " << full.size();
    }
    for (int i = 1; i < kBack; ++i) switches += path[i] != path[i - 1];
  }
  EXPECT_GT(switches, 2);  // the sequence moves the path between the states
  Vector_free(genp);
  HMMTran_free(t);
}

TEST(HMMTran, TiesAndNaNKeepTheLowestState) {
  HMMTran* t = nullptr;
  ASSERT_EQ(0, HMMTran_init(2, 4, &t, 0.0f));
  Matrix* flat = nullptr;
  ASSERT_EQ(0, Matrix_init(2, 2, 0, &flat));
  Matrix_fill(flat, 1.0f);
  // Equal weights normalise to 0.5 each, and with equal scores both predecessors tie exactly. The
  // tie must go to state 0.
  HMMTran_setTranProb(t, flat);
  t->score->data[0] = t->score->data[1] = 0.5f;
  t->prob->data[0] = t->prob->data[1] = 0.5f;
  Vector* genp = nullptr;
  ASSERT_EQ(0, Vector_init(2, 0, &genp));
  Vector_fill(genp, 1.0f);
  HMMTran_update(t, genp);
  EXPECT_EQ(t->back[0][0], 0);
  EXPECT_EQ(t->back[1][0], 0);
  EXPECT_EQ(HMMTran_optState(t), 0);
  // Likelihoods that are not numbers compare false everywhere: the path
  // stays on state 0 instead of indexing with an unset predecessor.
  Vector_fill(genp, std::numeric_limits<float>::quiet_NaN());
  // Six updates exceed the four ring columns, so every stored predecessor comes from a NaN block.
  for (int k = 0; k < 6; ++k) HMMTran_update(t, genp);
  const int* path = HMMTran_bestPath(t);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(path[i], 0);
  Matrix_free(flat);
  Vector_free(genp);
  HMMTran_free(t);
}

TEST(HMMEPD, OnsetAndOffsetSwitchBlocks) {
  HMMEPD* e = nullptr;
  ASSERT_EQ(0, HMMEPD_init(1, 3, 4, &e, 0.0f));
  ASSERT_EQ(HMMTran_backSize(e->models[0]), 4);
  auto on = MakeMatrix({{0.1f, 0.9f}});
  auto off = MakeMatrix({{0.9f, 0.1f}});
  // 1 = active likelihoods, 0 = inactive; want = decision after the block.
  const std::vector<int> in = {0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1};
  const std::vector<int> want = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0};
  for (size_t n = 0; n < in.size(); ++n) {
    HMMEPD_update(e, in[n] ? on.get() : off.get());
    EXPECT_EQ(HMMEPD_isActive(e)->data[0], static_cast<float>(want[n])) << "block " << n;
    if (n > 3) {
      EXPECT_EQ(HMMEPD_prob(e)->data[0] > 0.5f, in[n] == 1) << "block " << n;
    }
  }
  // The sequence ended with one active block, so two more complete the onset of three.
  HMMEPD_update(e, on.get());
  HMMEPD_update(e, on.get());
  EXPECT_EQ(HMMEPD_isActive(e)->data[0], 1.0f);
  HMMEPD_clear(e, 0);
  EXPECT_EQ(HMMEPD_isActive(e)->data[0], 0.0f);
  EXPECT_EQ(HMMEPD_prob(e)->data[0], 0.0f);
  HMMEPD_free(e);
}

TEST(HMMEPD, RingIsTheLongerRun) {
  struct Case {
    int onset, offset, ring;
  };
  // Zero or negative lengths take their defaults before the maximum is formed: (0, 0) becomes (3,
  // 25) and (30, -1) becomes (30, 25).
  for (const Case& c : std::vector<Case>{{15, 10, 15}, {0, 0, 25}, {30, -1, 30}}) {
    HMMEPD* e = nullptr;
    ASSERT_EQ(0, HMMEPD_init(2, c.onset, c.offset, &e, 0.0f));
    EXPECT_EQ(HMMTran_backSize(e->models[0]), c.ring);
    EXPECT_EQ(HMMTran_backSize(e->models[1]), c.ring);
    HMMEPD_free(e);
  }
}

TEST(HMMEPDDeathTest, WrongInputShape) {
  HMMEPD* e = nullptr;
  ASSERT_EQ(0, HMMEPD_init(2, 3, 3, &e, 0.0f));
  auto one = MakeMatrix({{0.5f, 0.5f}});
  // The matrix has one row for a two-channel detector. The death test runs the call in a child
  // process, so e is still valid here and must be freed.
  EXPECT_DEATH(HMMEPD_update(e, one.get()),
               "HMMEPD_update: HMMEPD:[0-9]+: .*genp->numrows == this1->numchs && "
               "genp->numcols == NUM_STATES");
  HMMEPD_free(e);
}

}  // namespace
