#include "frontend/dsp/block_mixer.h"

#include <gtest/gtest.h>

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
  std::vector<std::vector<std::vector<cf>>> frames;  // [block][input][bin]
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
          for (int t = 0; t < flen && t <= block; ++t) {
            want += get(BlockMixer_filter(bm, m, n), t, k) * frames[block - t][n][k];
          }
        }
        EXPECT_LT(std::abs(want - get(out.get(), m, k)), 1e-5f) << block << " " << m << " " << k;
      }
    }
  }
  BlockMixer_free(bm);
}

TEST(BlockMixerDeathTest, PreconditionsNameTheExpression) {
  BlockMixer* bm = nullptr;
  EXPECT_DEATH(BlockMixer_init(1, 1, 4, 0, &bm), "flen > 0");
  ASSERT_EQ(0, BlockMixer_init(1, 2, 4, 2, &bm));
  EXPECT_DEATH(BlockMixer_filter(bm, 2, 0), "m >= 0 && m < this1->numouts");
  EXPECT_DEATH(BlockMixer_filter(bm, 0, 1), "n >= 0 && n < this1->numins");
  auto in = make_cmatrix(1, 4);
  auto out = make_cmatrix(1, 4);
  EXPECT_DEATH(BlockMixer_process(bm, in.get(), out.get()), "blockout->numrows");
  BlockMixer_free(bm);
}

}  // namespace
