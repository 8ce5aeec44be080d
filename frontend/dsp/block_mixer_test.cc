/*
 * Checks the filter bank against a plain sum over remembered frames, its builds against each other
 * bit for bit, and a mixer with borrowed filters against one holding copies. Taps are written
 * straight into the matrices that BlockMixer_filter returns, and frames are then pushed through
 * block by block. The output depends on earlier frames, so mixers under comparison must receive
 * the same inputs in the same order from their creation on.
 */
#include "frontend/dsp/block_mixer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "tests/support/frontend/complex_matrices.h"

namespace {

using aec_test::cf;
using aec_test::get;
using aec_test::make_cmatrix;
using aec_test::set;

TEST(BlockMixer, FiltersEachOutputOverInputsAndPastFrames) {
  // 2 inputs, 3 outputs, 5 bins, 3 taps; complex filters, no conjugation,
  // tap t applied to the frame t blocks old.
  const int ins = 2, outs = 3, bins = 5, flen = 3;
  BlockMixer* bm = nullptr;
  ASSERT_EQ(0, BlockMixer_init(ins, outs, bins, flen, &bm));
  EXPECT_EQ(flen, BlockMixer_filterLength(bm));
  std::mt19937 gen(1);
  for (int m = 0; m < outs; ++m) {
    for (int n = 0; n < ins; ++n) aec_test::fill_random(BlockMixer_filter(bm, m, n), gen, 1.0f);
  }
  auto in = make_cmatrix(ins, bins);
  auto out = make_cmatrix(outs, bins);
  // Every frame is kept here, so the expected sum does not lean on the mixer's own history.
  std::vector<std::vector<std::vector<cf>>> frames;  // [block][input][bin]
  // Six blocks with three taps: from block 2 on all taps meet a real frame, and from block 3 on
  // old frames have to drop out.
  for (int block = 0; block < 6; ++block) {
    aec_test::fill_random(in.get(), gen, 1.0f);
    frames.push_back({});
    for (int n = 0; n < ins; ++n) {
      frames.back().push_back({});
      for (int k = 0; k < bins; ++k) frames.back()[n].push_back(get(in.get(), n, k));
    }
    BlockMixer_process(bm, in.get(), out.get());
    for (int m = 0; m < outs; ++m) {
      for (int k = 0; k < bins; ++k) {
        cf want(0, 0);
        for (int n = 0; n < ins; ++n) {
          // At block 1 only taps 0 and 1 have a frame. Older history rows are still zero from
          // init, so leaving them out of the sum changes nothing.
          for (int t = 0; t < flen && t <= block; ++t) {
            want += get(BlockMixer_filter(bm, m, n), t, k) * frames[block - t][n][k];
          }
        }
        // A tolerance is needed because the order of the additions here may differ from the
        // mixer's, and with it the rounding.
        EXPECT_LT(std::abs(want - get(out.get(), m, k)), 1e-5f) << block << " " << m << " " << k;
      }
    }
  }
  BlockMixer_free(bm);
}

// The portable and AVX2 builds of the filter sums give the reference build's
// bits, for shapes with one and several inputs and outputs, a single tap and
// 25 taps, and bins that leave padding in the last group.
TEST(BlockMixer, EveryBuildGivesTheReferenceBits) {
  struct Case {
    int ins, outs, bins, flen;
  };
  for (const Case c :
       {Case{1, 1, 160, 2}, Case{1, 1, 160, 25}, Case{2, 3, 37, 4}, Case{1, 2, 5, 1}}) {
    SCOPED_TRACE(c.flen);
    SCOPED_TRACE(c.bins);
    // Index 0 is the reference that the other two are compared with.
    const LinalgKernels builds[3] = {LINALG_KERNELS_REFERENCE, LINALG_KERNELS_PORTABLE,
                                     LINALG_KERNELS_AVX2};
    BlockMixer* bms[3];
    std::mt19937 gen(4);
    for (int b = 0; b < 3; ++b) {
      ASSERT_EQ(0, BlockMixer_init(c.ins, c.outs, c.bins, c.flen, &bms[b]));
      BlockMixer_setKernels(bms[b], builds[b]);
    }
    for (int m = 0; m < c.outs; ++m) {
      for (int n = 0; n < c.ins; ++n) {
        // Drawn once and copied to the others: a second draw from the same generator would give
        // other taps.
        aec_test::fill_random(BlockMixer_filter(bms[0], m, n), gen, 1.0f);
        for (int b = 1; b < 3; ++b) {
          ComplexMatrix_copy(BlockMixer_filter(bms[0], m, n), BlockMixer_filter(bms[b], m, n));
        }
      }
    }
    auto in = make_cmatrix(c.ins, c.bins);
    std::vector<aec_test::CMatrixPtr> outs;
    for (int b = 0; b < 3; ++b) outs.push_back(make_cmatrix(c.outs, c.bins));
    // 40 blocks are more than the longest filter of 25 taps, so every history fills up and then
    // discards frames.
    for (int block = 0; block < 40; ++block) {
      aec_test::fill_random(in.get(), gen, 1.0f);
      for (int b = 0; b < 3; ++b) BlockMixer_process(bms[b], in.get(), outs[b].get());
      for (int b = 1; b < 3; ++b) {
        for (int m = 0; m < c.outs; ++m) {
          ASSERT_EQ(0,
                    std::memcmp(outs[0]->data[m], outs[b]->data[m], sizeof(ComplexFloat) * c.bins))
              << "build " << b << " block " << block << " output " << m;
        }
      }
    }
    for (BlockMixer* bm : bms) BlockMixer_free(bm);
  }
}

TEST(BlockMixer, SharedFiltersFollowTheOwnersWithAHistoryOfTheirOwn) {
  // A mixer sharing another's filters gives what the owner gives for the
  // same input, after the owner's filters change too, while the owner
  // filters another signal.
  const int ins = 2, outs = 1, bins = 7, flen = 4;
  BlockMixer* owner = nullptr;
  BlockMixer* shared = nullptr;
  BlockMixer* twin = nullptr;  // the owner's shape and filters, copied by hand
  ASSERT_EQ(0, BlockMixer_init(ins, outs, bins, flen, &owner));
  ASSERT_EQ(0, BlockMixer_initShared(owner, &shared));
  // Made by the ordinary init, so it shares nothing with the owner and needs its taps copied in.
  ASSERT_EQ(0, BlockMixer_init(ins, outs, bins, flen, &twin));
  EXPECT_EQ(flen, BlockMixer_filterLength(shared));
  EXPECT_EQ(ins, BlockMixer_numIns(shared));
  std::mt19937 gen(3);
  auto a = make_cmatrix(ins, bins), b = make_cmatrix(ins, bins);
  auto out_owner = make_cmatrix(outs, bins), out_shared = make_cmatrix(outs, bins),
       out_twin = make_cmatrix(outs, bins);
  for (int block = 0; block < 8; ++block) {
    // New taps come at blocks 0, 3 and 6, with unchanged ones between. They are written into the
    // owner's matrices in place, which the shared mixer reads directly; only the twin needs the
    // copy.
    if (block % 3 == 0) {
      for (int n = 0; n < ins; ++n) {
        aec_test::fill_random(BlockMixer_filter(owner, 0, n), gen, 1.0f);
        ComplexMatrix_copy(BlockMixer_filter(owner, 0, n), BlockMixer_filter(twin, 0, n));
      }
    }
    aec_test::fill_random(a.get(), gen, 1.0f);
    aec_test::fill_random(b.get(), gen, 1.0f);
    // The owner runs first on a different signal. If the two had a common history, frames of a
    // would leak into the shared mixer's output and it would leave the twin's.
    BlockMixer_process(owner, a.get(), out_owner.get());
    BlockMixer_process(shared, b.get(), out_shared.get());
    BlockMixer_process(twin, b.get(), out_twin.get());
    for (int k = 0; k < bins; ++k) {
      // Exact equality is fair: both mixers apply equal taps to equal histories, and the builds
      // agree to the bit.
      EXPECT_EQ(get(out_twin.get(), 0, k), get(out_shared.get(), 0, k)) << block << " " << k;
    }
  }
  // The borrower is freed before the owner, whose filters it points to.
  BlockMixer_free(shared);
  BlockMixer_free(twin);
  BlockMixer_free(owner);
}

TEST(BlockMixerDeathTest, PreconditionsNameTheExpression) {
  BlockMixer* bm = nullptr;
  EXPECT_DEATH(BlockMixer_init(1, 1, 4, 0, &bm), "flen > 0");
  // Two outputs and one input: the valid indices are m = 0 or 1 and n = 0, so each call below is
  // one past the end in a single index.
  ASSERT_EQ(0, BlockMixer_init(1, 2, 4, 2, &bm));
  EXPECT_DEATH(BlockMixer_filter(bm, 2, 0), "m >= 0 && m < this1->numouts");
  EXPECT_DEATH(BlockMixer_filter(bm, 0, 1), "n >= 0 && n < this1->numins");
  auto in = make_cmatrix(1, 4);
  // One row where the mixer has two outputs. The input fits, so the check on blockin passes and
  // the one on blockout stops the call.
  auto out = make_cmatrix(1, 4);
  EXPECT_DEATH(BlockMixer_process(bm, in.get(), out.get()), "blockout->numrows");
  BlockMixer_free(bm);
}

}  // namespace
