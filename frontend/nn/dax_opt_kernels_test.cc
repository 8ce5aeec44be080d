/*
 * Checks the DaxOpt fixed-point, float and half-float kernels against hand-worked values and plain
 * reference computations. A number with an exponent stands for value * 2^-exponent, and Dq turns
 * such a pair back into a double for comparison. The first tests feed literal cases, while the
 * matrix tests draw operands from fixed seeds and recompute each output in double or in 64-bit
 * integers. RefShift64 underlies RefShr and RefMacQ, which define the bit-exact results demanded
 * of the portable and AVX2 builds. The kernel choice outlives a test, so the test that switches it
 * holds a KernelChoice to put it back.
 */
#include "frontend/nn/dax_opt_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// The exponent counts fractional bits, so a larger one means a smaller number: Dq(24576, 13) is
// 24576 / 8192 = 3.0, and a negative exponent scales up.
double Dq(int16_t v, int8_t e) { return std::ldexp(static_cast<double>(v), -e); }

struct F32ToDqCase {
  float in;
  int16_t value;
  int8_t exp;
};

// A normal input fills the 16 bits: 3.0 becomes 24576 with exponent 13. The exponent stops at 30,
// so smaller inputs lose leading bits instead: 2^-20 * 2^30 gives 1024, and 2^-40 leaves 0. Zero
// of either sign takes exponent 30 too.
TEST(DaxOptConversions, FloatToPerElementInt16) {
  const F32ToDqCase cases[] = {
      {1.0f, 16384, 14},
      {0.0f, 0, 30},
      {-0.0f, 0, 30},
      {-1.5f, -24576, 14},
      {3.0f, 24576, 13},
      {1.0f + 0x1p-14f, 16385, 14},
      {1.0f + 0x1p-15f, 16384, 14},  // mantissa truncated
      {0x1p-20f, 1024, 30},          // below exponent 30: shifted right
      {-0x1p-29f, -2, 30},
      {0x1p-40f, 0, 30},
      {1e-45f, 0, 30},  // subnormal
  };
  for (const auto& c : cases) {
    // No case expects 99, so a kernel that leaves an output unwritten fails the comparison.
    int16_t v = 99;
    int8_t e = 99;
    DaxOpt_VecNorm_f32i16dq(&c.in, 1, &v, &e);
    EXPECT_EQ(c.value, v) << c.in;
    EXPECT_EQ(c.exp, e) << c.in;
  }
}

// The input is shifted left by its redundant sign bits, the upper 16 bits are kept, and the
// exponent becomes exp + shift - 16. For 1 with exponent 0 the shift is 30, giving 16384 and 14.
// For 3 with exponent 120 the full shift of 29 would give 133, so it is cut to 23, giving 384 and
// 127.
TEST(DaxOptConversions, Int32ToPerElementInt16) {
  struct Case {
    int32_t in;
    int exp;
    int16_t value;
    int8_t out_exp;
  };
  const Case cases[] = {
      {INT32_MIN, 0, -32768, -16},  // no redundant sign bit: no shift
      {INT32_MAX, 3, 32767, -13},  {1, 0, 16384, 14},
      {-1, 4, -32768, 19},         {0, 5, 0, 20},  // 31 places for zero
      {3, 120, 384, 127},                          // exponent kept inside a byte
  };
  for (const auto& c : cases) {
    int16_t v;
    int8_t e;
    DaxOpt_VecNorm_i32qi16dq(&c.in, 1, c.exp, &v, &e);
    EXPECT_EQ(c.value, v) << c.in;
    EXPECT_EQ(c.out_exp, e) << c.in;
    const double ref = std::ldexp(static_cast<double>(c.in), -c.exp);
    // Dropping the lower 16 bits costs at most 65535 units of the shifted input. INT32_MAX meets
    // that worst case and just fits, as 2147483647 * 2^-15 is about 65536. For zero the tolerance
    // is 0, so the match must be exact.
    EXPECT_NEAR(ref, Dq(v, e), std::fabs(ref) * 0x1p-15) << c.in;
  }
}

TEST(DaxOptConversions, FloatToInt32WithOneExponent) {
  const float in[] = {1.0f, 0x1p-31f, -0x1p-31f, -0.25f};
  int32_t out[4];
  EXPECT_EQ(30, DaxOpt_VecNorm_f32i32q(in, 4, out));
  EXPECT_EQ(1 << 30, out[0]);
  EXPECT_EQ(1, out[1]);  // 0.5 rounds away from zero
  EXPECT_EQ(-1, out[2]);
  EXPECT_EQ(-(1 << 28), out[3]);
  // The peak 3.0 is above 1, so the exponent drops to 28 and 3 * 2^28 = 805306368 still fits in 32
  // bits; at 30 it would not.
  const float big[] = {3.0f, -2.5f};
  EXPECT_EQ(28, DaxOpt_VecNorm_f32i32q(big, 2, out));  // trunc(30 - 1.58)
  EXPECT_EQ(3 << 28, out[0]);
  // A vector of zeros has no logarithm to derive an exponent from; the result is fixed at 30.
  const float zero[] = {0.0f, 0.0f};
  EXPECT_EQ(30, DaxOpt_VecNorm_f32i32q(zero, 2, out));
  EXPECT_EQ(0, out[0]);
}

TEST(DaxOptConversions, HalfFloats) {
  struct ToFloat {
    uint16_t h;
    float f;
  };
  // The table takes in both ends of each range: 0x0001 and 0x03ff are the smallest and largest
  // subnormals, 0x0400 the smallest normal and 0x7bff the largest finite value.
  const ToFloat to_float[] = {
      {0x0000, 0.0f},     {0x3c00, 1.0f},
      {0xc000, -2.0f},    {0x7bff, 65504.0f},
      {0x0001, 0x1p-24f}, {0x03ff, 1023 * 0x1p-24f},
      {0x0400, 0x1p-14f}, {0x3555, 0.333251953125f},
  };
  for (const auto& c : to_float) EXPECT_EQ(c.f, fp16Tofp32(c.h)) << std::hex << c.h;
  // Negative zero compares equal to 0.0f, so only the sign bit can show that the sign was kept.
  EXPECT_TRUE(std::signbit(fp16Tofp32(0x8000)));
  EXPECT_EQ(INFINITY, fp16Tofp32(0x7c00));
  EXPECT_EQ(-INFINITY, fp16Tofp32(0xfc00));
  // NaN is unequal to itself, so an EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(fp16Tofp32(0x7e00)));

  struct ToHalf {
    int16_t v;
    int8_t e;
    uint16_t h;
  };
  // A half has 11 significant bits, so from 2048 to 4096 only even integers exist and odd ones are
  // ties. The subnormal step is 2^-24, which makes {3, 25} equal to 1.5 steps, rounded to the even
  // 2.
  const ToHalf to_half[] = {
      {16384, 14, 0x3c00},  // 1.0
      {2049, 0, 0x6800},    // 2049: tie between 2048 and 2050, to even
      {2051, 0, 0x6802},    // tie between 2050 and 2052, to even
      {-2053, 0, 0xe802},   // tie between -2052 and -2054, to even
      {1, 24, 0x0001},      // smallest subnormal
      {1, 25, 0x0000},      // half of it: tie to even (0)
      {3, 26, 0x0001},      // 0.75 of it
      {3, 25, 0x0002},      // 1.5 of it: tie to even (2)
      {32767, 0, 0x7800},   // 32767 rounds to 32768
      {32767, -6, 0x7c00},  // 2^21: infinity
      {0, 30, 0x0000},
  };
  for (const auto& c : to_half) {
    uint16_t h;
    DaxOpt_VecNorm_i16dqf16(&c.v, &c.e, 1, &h);
    EXPECT_EQ(c.h, h) << c.v << "@" << int{c.e};
  }
}

// Vector operations whose shift counts come from data: counts of any size
// are clamped, none is undefined.
TEST(DaxOptVectorOps, ExponentAlignmentAndShiftClamps) {
  {
    // The first pair sums to 65534 at exponent 10, which is stored as 32767 at exponent 9. The
    // second is 1.0 + 0.5 with differing exponents.
    const int16_t a[] = {32767, 16384, 100};
    const int8_t ae[] = {10, 14, 0};
    const int16_t b[] = {32767, 16384, 12345};
    const int8_t be[] = {10, 15, 60};
    int16_t v[3];
    int8_t e[3];
    DaxOpt_VecAdd_i16dq(a, ae, b, be, 3, v, e);
    EXPECT_EQ(32767, v[0]);  // needs 17 bits: halved, exponent lowered
    EXPECT_EQ(9, e[0]);
    EXPECT_DOUBLE_EQ(1.5, Dq(v[1], e[1]));
    EXPECT_EQ(100, v[2]);  // the other is 60 places smaller
    EXPECT_EQ(0, e[2]);
  }
  {
    // One shared exponent has to be the smallest, -100, as any larger one would need left shifts.
    // The other elements move right by 100 and 140 places, which clamps to 15 and leaves 0 for
    // positive values.
    const int16_t in[] = {1000, 32767, -5};
    const int8_t ex[] = {0, 40, -100};
    int16_t out[3];
    int8_t oe;
    DaxOpt_MatNorm_i16dqi16q(in, ex, 1, 3, out, &oe);
    EXPECT_EQ(-100, oe);
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(0, out[1]);
    EXPECT_EQ(-5, out[2]);
    // With target exponent 20 the shifts are 20 left, 20 right and 120 left. Left saturation is
    // symmetric, so the negative limit is -32767 and not -32768.
    DaxOpt_VecShr_i16dqi16q(in, ex, 3, 20, out);  // left shifts saturate
    EXPECT_EQ(32767, out[0]);
    EXPECT_EQ(32767 >> 15, out[1]);
    EXPECT_EQ(-32767, out[2]);
  }
  {
    const int16_t x[] = {-3, 7};
    int32_t out[2];
    // A left shift past the width saturates by sign. The negative count below is an arithmetic
    // right shift, which rounds down: -3 ends at -1, while 7 ends at 0.
    DaxOpt_VecShl_i16i32(x, 2, 40, out);
    EXPECT_EQ(INT32_MIN, out[0]);
    EXPECT_EQ(INT32_MAX, out[1]);
    DaxOpt_VecShl_i16i32(x, 2, -40, out);
    EXPECT_EQ(-1, out[0]);
    EXPECT_EQ(0, out[1]);
  }
  {
    const int32_t x[] = {1 << 30, -7};
    const int32_t y[] = {1 << 20, 3};
    int32_t out[2];
    // The result exponent is one below the smaller input exponent, which leaves a bit of headroom
    // for the sum. That is why 2^30 comes out halved as 2^29.
    EXPECT_EQ(-41, DaxOpt_VecAddQ_i32(x, -40, y, 30, 2, out));
    EXPECT_EQ((1 << 29), out[0]);  // y is 70 places smaller: nothing of it stays
    // The product 2^50 plus the rounding term 2^30, shifted right by 31, gives 2^19. A negative
    // shift multiplies instead, so 2^55 saturates below.
    DaxOpt_VecMulQ_i32(x, y, 2, 31, out);
    EXPECT_EQ(1 << 19, out[0]);
    EXPECT_EQ(0, out[1]);  // (-21 + 2^30) >> 31
    DaxOpt_VecMulQ_i32(x, y, 2, -5, out);
    EXPECT_EQ(INT32_MAX, out[0]);
  }
  {
    const int16_t x[] = {32767, -32768};
    const int16_t y[] = {32767, 32767};
    // The first accumulator starts 5 below the limit, so adding 32767 * 32767 must saturate. The
    // second one stays in range and must be exact.
    int32_t acc[] = {INT32_MAX - 5, 10};
    DaxOpt_VecMacQ_i16i32(x, y, 2, 0, acc);
    EXPECT_EQ(INT32_MAX, acc[0]);
    EXPECT_EQ(10 - 32768 * 32767, acc[1]);
    int32_t acc2[] = {0, 0};
    // A right shift rounds the product first: (1073676289 + 16384) >> 15 is 32766.
    DaxOpt_VecMacQ_i16i32(x, y, 2, 15, acc2);
    EXPECT_EQ((32767 * 32767 + (1 << 14)) >> 15, acc2[0]);
  }
  // A length of zero returns 31 and must not read the pointer, which is null here.
  EXPECT_EQ(31, DaxOpt_VecMin_i8(nullptr, 0));
}

// The prior has one exponent for the whole vector, while each input element has its own, so both
// have to be aligned before subtracting.
TEST(DaxOptVectorOps, PriorSubtractionIsExponentAligned) {
  const int16_t in[] = {16384, -32768, 100};  // 1.0, -2.0, 100 * 2^-60
  const int8_t ex[] = {14, 14, 60};
  const int16_t prior[] = {8192, 16384, 0};  // 0.5, 1.0, 0 (exponent 14)
  int16_t out[3];
  int8_t oe[3];
  DaxOpt_MatDqSubVecQ_i16dq(in, ex, 1, 3, prior, 14, out, oe);
  EXPECT_DOUBLE_EQ(0.5, Dq(out[0], oe[0]));
  // At exponent 14, -3.0 would be -49152, outside int16, so the result needs a lower exponent.
  EXPECT_DOUBLE_EQ(-3.0, Dq(out[1], oe[1]));  // needs 17 bits: renormalised
  // The true value is about 9e-17. The bound allows for a result kept at the prior's scale, where
  // one unit is 2^-14, about 6.1e-5.
  EXPECT_LT(std::fabs(Dq(out[2], oe[2])), 1e-4);
}

// Reference int8 product in double from the same quantised operands.
double RefInt8(const std::vector<int16_t>& x, int xe, const std::vector<int8_t>& w, int row, int in,
               int we, int32_t b, bool bias) {
  // Each product is at most 2^22 in magnitude, so the sums of up to 300 of them used here are
  // exact in a double.
  double acc = 0.0;
  for (int k = 0; k < in; ++k)
    acc += static_cast<double>(x[k]) * w[static_cast<size_t>(row) * in + k];
  acc = std::ldexp(acc, -(xe + we));
  // The bias has its own scale: it carries 15 + we fractional bits whatever the input exponent xe
  // is, so it can't be added before the scaling above.
  if (bias) acc += std::ldexp(static_cast<double>(b), -(15 + we));
  return acc;
}

TEST(DaxOptMatMul, Int8ProductsMatchAReference) {
  std::mt19937 rng(5);
  // Drawn as int and cast afterwards, because the standard integer distributions are not defined
  // for 8-bit types.
  std::uniform_int_distribution<int> x_dist(-32768, 32767), w_dist(-128, 127);
  std::uniform_int_distribution<int> b_dist(-(1 << 20), 1 << 20), e_dist(-3, 12);
  // Lengths just below, at and just above 16 exercise whole blocks as well as leftovers.
  for (int in : {1, 15, 16, 17, 300}) {
    const int out = 7, frames = 3;
    std::vector<int16_t> x(static_cast<size_t>(frames) * in);
    std::vector<int8_t> xe(frames), w(static_cast<size_t>(out) * in), we(out);
    std::vector<int32_t> b(out);
    for (auto& v : x) v = static_cast<int16_t>(x_dist(rng));
    // Frame exponents run from 7 to 22 and row exponents from -3 to 12, so a mix-up of the two, or
    // of frames or rows, shows up as a wrong scale.
    for (auto& v : xe) v = static_cast<int8_t>(e_dist(rng) + 10);
    for (auto& v : w) v = static_cast<int8_t>(w_dist(rng));
    for (auto& v : we) v = static_cast<int8_t>(e_dist(rng));
    for (auto& v : b) v = b_dist(rng);
    std::vector<int16_t> y(static_cast<size_t>(frames) * out);
    std::vector<int8_t> ye(y.size());
    // The four kinds are bias, no bias, bias with ReLU and bias with sigmoid, all run on the same
    // operands and checked by the same loop.
    for (int kind = 0; kind < 4; ++kind) {
      switch (kind) {
        case 0:
          DaxOpt_MatMulMatBias_m8i16qi16dq(x.data(), xe.data(), frames, in, w.data(), we.data(),
                                           b.data(), out, y.data(), ye.data());
          break;
        case 1:
          DaxOpt_MatMulMat_m8i16qi16dq(x.data(), xe.data(), frames, in, w.data(), we.data(), out,
                                       y.data(), ye.data());
          break;
        case 2:
          DaxOpt_MatMulMatBiasReLU_m8i16qi16dq(x.data(), xe.data(), frames, in, w.data(), we.data(),
                                               b.data(), out, y.data(), ye.data());
          break;
        default:
          DaxOpt_MatMulMatBiasSigmoid_m8i16qi16dq(x.data(), xe.data(), frames, in, w.data(),
                                                  we.data(), b.data(), out, y.data(), ye.data());
          break;
      }
      for (int f = 0; f < frames; ++f) {
        const std::vector<int16_t> xf(x.begin() + f * in, x.begin() + (f + 1) * in);
        for (int j = 0; j < out; ++j) {
          double ref = RefInt8(xf, xe[f], w, j, in, we[j], b[j], kind != 1);
          if (kind == 2) ref = std::max(ref, 0.0);
          if (kind == 3) ref = 1.0 / (1.0 + std::exp(-ref));
          const size_t i = static_cast<size_t>(f) * out + j;
          // 16 significant bits, plus the bias's rounding to the input's scale.
          const double tol = std::fabs(ref) * 0x1p-14 + std::ldexp(1.0, -(xe[f] + we[j]));
          EXPECT_NEAR(ref, Dq(y[i], ye[i]), tol) << "in " << in << " kind " << kind;
        }
      }
    }
  }
}

// A zero sum has no leading bit to normalise to, so the shift has to stop at a fixed count of 63.
// The exponents are then 9 + 2 + 15 = 26 and 9 + 5 + 15 = 29.
TEST(DaxOptMatMul, ZeroAccumulatorEndsNormalisation) {
  const int16_t x[4] = {0, 0, 0, 0};
  const int8_t xe = 9;
  const int8_t w[8] = {1, 2, 3, 4, -1, -2, -3, -4};
  const int8_t we[2] = {2, 5};
  // Filled with 7 so that the zeros checked below must have been written by the kernel.
  int16_t y[2] = {7, 7};
  int8_t ye[2];
  DaxOpt_MatMulMat_m8i16qi16dq(x, &xe, 1, 4, w, we, 2, y, ye);
  EXPECT_EQ(0, y[0]);
  EXPECT_EQ(0, y[1]);
  EXPECT_EQ(9 + 2 + 63 - 48, ye[0]);  // 63 redundant sign bits for zero
  EXPECT_EQ(9 + 5 + 63 - 48, ye[1]);
}

TEST(DaxOptMatMul, FloatAndHalfProductsMatchAReference) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> d(-1024, 1024);
  const int frames = 2, in = 13, out = 6;
  // Values k / 1024 with |k| <= 1024 are exact in both formats.
  std::vector<double> x(frames * in), w(out * in), b(out);
  for (auto* v : {&x, &w, &b}) {
    for (double& e : *v) e = d(rng) / 1024.0;
  }
  std::vector<float> xf(x.begin(), x.end()), bf(b.begin(), b.end());
  std::vector<uint16_t> xh(x.size());
  // Weights at an odd address, as they are after an odd-sized int8 block.
  std::vector<unsigned char> wf(w.size() * 4 + 1), wh(w.size() * 2 + 1);
  for (size_t i = 0; i < w.size(); ++i) {
    const float f = static_cast<float>(w[i]);
    // The destination is at an odd address, so the bytes are copied; storing through a float
    // pointer would be misaligned and undefined.
    std::memcpy(&wf[1 + 4 * i], &f, 4);
    // Multiplying by 1024 recovers the integer k, which with exponent 10 is the exact value: 0.5
    // gives 512. The half bits then come from the conversion kernel.
    const int16_t q = static_cast<int16_t>(std::lround(w[i] * 1024));
    const int8_t e = 10;
    uint16_t h;
    DaxOpt_VecNorm_i16dqf16(&q, &e, 1, &h);
    std::memcpy(&wh[1 + 2 * i], &h, 2);
  }
  for (size_t i = 0; i < x.size(); ++i) {
    const int16_t q = static_cast<int16_t>(std::lround(x[i] * 1024));
    const int8_t e = 10;
    DaxOpt_VecNorm_i16dqf16(&q, &e, 1, &xh[i]);
  }
  std::vector<float> y(frames * out);
  for (int half = 0; half < 2; ++half) {
    // Skips the padding byte in front of either weight block. The kernels take the weights as
    // untyped memory, while inputs and biases stay ordinary aligned arrays.
    const void* wp = half ? static_cast<const void*>(&wh[1]) : &wf[1];
    for (int kind = 0; kind < 4; ++kind) {
      if (!half) {
        switch (kind) {
          case 0:
            DaxOpt_MatMulMatBias_f32(xf.data(), frames, in, wp, bf.data(), out, y.data());
            break;
          case 1: DaxOpt_MatMulMat_f32(xf.data(), frames, in, wp, out, y.data()); break;
          case 2:
            DaxOpt_MatMulMatBiasReLU_f32(xf.data(), frames, in, wp, bf.data(), out, y.data());
            break;
          default:
            DaxOpt_MatMulMatBiasSigmoid_f32(xf.data(), frames, in, wp, bf.data(), out, y.data());
            break;
        }
      } else {
        switch (kind) {
          case 0:
            DaxOpt_MatMulMatBias_f16f32(xh.data(), frames, in, wp, bf.data(), out, y.data());
            break;
          case 1: DaxOpt_MatMulMat_f16f32(xh.data(), frames, in, wp, out, y.data()); break;
          case 2:
            DaxOpt_MatMulMatBiasReLU_f16f32(xh.data(), frames, in, wp, bf.data(), out, y.data());
            break;
          default:
            DaxOpt_MatMulMatBiasSigmoid_f16f32(xh.data(), frames, in, wp, bf.data(), out, y.data());
            break;
        }
      }
      for (int f = 0; f < frames; ++f) {
        for (int j = 0; j < out; ++j) {
          double ref = kind == 1 ? 0.0 : b[j];
          for (int k = 0; k < in; ++k) ref += x[f * in + k] * w[j * in + k];
          if (kind == 2) ref = std::max(ref, 0.0);
          if (kind == 3) ref = 1.0 / (1.0 + std::exp(-ref));
          // Products are multiples of 2^-20 and 13 of them plus the bias stay within 14, below the
          // 2^24 units a float holds exactly. Float sums therefore lose nothing, and the tolerance
          // is there for the sigmoid.
          EXPECT_NEAR(ref, y[f * out + j], 1e-5) << "half " << half << " kind " << kind;
        }
      }
    }
  }
}

// The returned state is the seed for the next call. Two calls of 10000 samples chained through mid
// must give the same samples and the same final state as one call of 20000.
TEST(DaxOptFeatures, DitherIsContinuousAndGaussian) {
  std::vector<int16_t> x(20000, 100);
  std::vector<float> whole(x.size()), halves(x.size());
  const uint32_t end = DaxOpt_AddFixedDither_i16f32(x.data(), 20000, 17, whole.data());
  const uint32_t mid = DaxOpt_AddFixedDither_i16f32(x.data(), 10000, 17, halves.data());
  EXPECT_EQ(end, DaxOpt_AddFixedDither_i16f32(x.data(), 10000, mid, halves.data() + 10000));
  EXPECT_EQ(whole, halves);
  double sum = 0.0, sq = 0.0;
  for (float v : whole) {
    sum += v - 100.0;
    sq += (v - 100.0) * (v - 100.0);
  }
  // For 20000 unit Gaussian samples the standard error is about 0.007 for the mean and 0.01 for
  // the second moment, so 0.05 leaves a wide margin.
  EXPECT_NEAR(0.0, sum / 20000, 0.05);
  EXPECT_NEAR(1.0, sq / 20000, 0.05);
}

TEST(DaxOptFeatures, MelLogOfSilenceIsTheFloor) {
  const float power[8] = {0, 0, 0, 0, 4, 4, 0, 0};
  // The low half is the first bin and the high half the offset of the last one, so 1 | (2 << 16)
  // covers three bins. -1 marks an empty band, which uses up no weights; the last band therefore
  // starts at weight 3.
  const int32_t ranges[3] = {1 | (2 << 16), -1, 4 | (1 << 16)};  // bins 1-3, none, bins 4-5
  const float weights[5] = {0.5f, 1.0f, 0.5f, 0.25f, 0.75f};
  float out[3];
  DaxOpt_MelFltLog_f32(power, 3, ranges, weights, 1e-3f, out);
  EXPECT_FLOAT_EQ(std::log(1e-3f), out[0]);
  EXPECT_FLOAT_EQ(std::log(1e-3f), out[1]);
  // 4 * 0.25 + 4 * 0.75 = 4, well above the floor of 1e-3.
  EXPECT_FLOAT_EQ(std::log(4.0f), out[2]);
}

}  // namespace

namespace {

// One-by-one forms of the vectorised kernels, as the formats define them.
int64_t RefShift64(int64_t v, int shift) {
  // A positive shift goes left and saturates, and any other goes right. The right count is capped
  // at 63 because shifting a 64-bit value by 64 or more is undefined.
  if (shift <= 0) return v >> (-shift > 63 ? 63 : -shift);
  if (v == 0) return 0;
  if (shift > 62) return v > 0 ? INT64_MAX : INT64_MIN;
  // The largest magnitude that survives the shift: for 62 places it is 1. A value of -2 is
  // rejected too, but its exact result, -2^63, is the same INT64_MIN.
  const int64_t limit = INT64_MAX >> shift;
  if (v > limit) return INT64_MAX;
  if (v < -limit) return INT64_MIN;
  // Shifted as unsigned, since a left shift of a negative signed value is undefined before C++20.
  return static_cast<int64_t>(static_cast<uint64_t>(v) << shift);
}

int16_t RefShr(int16_t x, int d) {
  // For 16 bits, 15 places already leave just the sign, 0 or -1, so larger counts change nothing.
  if (d >= 0) return static_cast<int16_t>(x >> (d > 15 ? 15 : d));
  const int64_t v = RefShift64(x, -d);
  // Only left shifts are limited to -32767: -32768 shifted by 0 takes the branch above and stays
  // as it is.
  return static_cast<int16_t>(v > 32767 ? 32767 : v < -32767 ? -32767 : v);
}

int32_t RefMacQ(int32_t acc, int16_t x, int16_t y, int shift) {
  // Half of the last kept unit, so the right shift rounds to nearest. Left shifts and a shift of 0
  // drop no bits and need none.
  const int64_t round = shift > 0 && shift < 64 ? int64_t{1} << (shift - 1) : 0;
  // In 128 bits: a left shift saturates the product at the 64-bit limits.
  const __int128 s =
      static_cast<__int128>(acc) + RefShift64(static_cast<int64_t>(x * y) + round, -shift);
  return static_cast<int32_t>(s > INT32_MAX ? INT32_MAX : s < INT32_MIN ? INT32_MIN : s);
}

// Restores the kernel choice at the end of a test.
struct KernelChoice {
  // DaxOpt_SelectKernels hands back the choice it replaces, and that is what the destructor
  // reinstates.
  DaxOpt_Kernels saved = DaxOpt_SelectKernels(DaxOpt_BestKernels());
  ~KernelChoice() { DaxOpt_SelectKernels(saved); }
};

}  // namespace

// The vectorised integer kernels, portable and AVX2 builds, against their
// one-by-one definitions on random values with the extremes mixed in: the
// same results to the bit (odd lengths leave vector tails).
TEST(DaxOptKernels, PortableAndAvx2BuildsMatchTheDefinitions) {
  // Declared first so that its destructor also runs when a failing ASSERT returns from the middle
  // of the test.
  KernelChoice restore;
  std::mt19937 rng(31);
  const int16_t extremes[] = {0, 1, -1, 32767, -32768, 16384, -16385};
  // Every ninth position takes an extreme value. y is filled with k = i + 1, so its extremes meet
  // random values in x and not those of x.
  auto value16 = [&](int k) {
    return k % 9 == 0 ? extremes[rng() % 7] : static_cast<int16_t>(rng() & 0xffff);
  };
  for (DaxOpt_Kernels kernels : {DAXOPT_KERNELS_PORTABLE, DAXOPT_KERNELS_AVX2}) {
    DaxOpt_SelectKernels(kernels);
    for (int n : {1, 7, 128, 333, 2050}) {
      std::vector<int16_t> x(n), y(n), out(n);
      std::vector<int8_t> e(n);
      for (int i = 0; i < n; ++i) {
        x[i] = value16(i);
        y[i] = value16(i + 1);
        e[i] = static_cast<int8_t>(static_cast<int>(rng() % 80) - 40);
      }
      // With targets of -128 and 127 below, these make differences of up to 255 either way, which
      // do not fit in an int8.
      if (n > 3) e[n / 2] = -128, e[n - 1] = 127;
      int want_min = e[0];
      for (int8_t v : e) want_min = v < want_min ? v : want_min;
      EXPECT_EQ(want_min, DaxOpt_VecMin_i8(e.data(), n)) << kernels << " " << n;
      for (int target : {-128, -20, 0, 3, 17, 127}) {
        DaxOpt_VecShr_i16dqi16q(x.data(), e.data(), n, target, out.data());
        for (int i = 0; i < n; ++i) {
          ASSERT_EQ(RefShr(x[i], e[i] - target), out[i])
              << kernels << " n " << n << " target " << target << " i " << i;
        }
      }
      // Covers left shifts that saturate, a shift of 0, rounded right shifts, and counts of 31 and
      // more that exceed the width of a 32-bit lane.
      for (int shift : {-70, -40, -3, 0, 1, 7, 15, 30, 31, 40}) {
        std::vector<int32_t> acc(n), want(n);
        for (int i = 0; i < n; ++i) {
          // Every fifth accumulator starts 3 away from a limit, alternating between the upper and
          // the lower one, so that saturation is hit in both directions.
          acc[i] = i % 5 == 0 ? (i % 10 == 0 ? INT32_MAX - 3 : INT32_MIN + 3)
                              : static_cast<int32_t>(rng());
          // Worked out before the kernel runs, because the kernel updates acc in place.
          want[i] = RefMacQ(acc[i], x[i], y[i], shift);
        }
        DaxOpt_VecMacQ_i16i32(x.data(), y.data(), n, shift, acc.data());
        ASSERT_EQ(want, acc) << kernels << " n " << n << " shift " << shift;
      }
    }
    // The int8 products: sums of up to 600 products, rows in fours and a tail.
    for (int in_dim : {1, 5, 16, 256, 257, 600, 4100}) {
      // Seven rows make one group of four and a tail of three.
      const int out_dim = 7, frames = 2;
      std::vector<int16_t> in(static_cast<size_t>(frames) * in_dim), out(frames * out_dim);
      std::vector<int8_t> w(static_cast<size_t>(out_dim) * in_dim), w_exp(out_dim),
          out_exp(frames * out_dim);
      std::vector<int32_t> bias(out_dim);
      const int8_t in_exp[2] = {12, 3};
      for (size_t i = 0; i < in.size(); ++i) in[i] = value16(static_cast<int>(i));
      for (auto& v : w) v = static_cast<int8_t>(rng() & 0xff);
      for (int j = 0; j < out_dim; ++j) {
        w_exp[j] = static_cast<int8_t>(rng() % 10);
        bias[j] = static_cast<int32_t>(rng()) >> 8;
      }
      DaxOpt_MatMulMat_m8i16qi16dq(in.data(), in_exp, frames, in_dim, w.data(), w_exp.data(),
                                   out_dim, out.data(), out_exp.data());
      for (int f = 0; f < frames; ++f) {
        for (int j = 0; j < out_dim; ++j) {
          // At length 4100 the sum can reach 4100 * 2^22, about 1.7e10, so 32 bits would overflow.
          int64_t acc = 0;
          for (int k = 0; k < in_dim; ++k) acc += in[f * in_dim + k] * w[j * in_dim + k];
          // Counts the redundant sign bits, 63 for zero. A sum of 3 has 61 of them: shifted left
          // and cut to its top 16 bits it is 24576, and the exponent rises by 61 - 48 = 13, so
          // 24576 / 2^13 is 3 again.
          const int r = __builtin_clrsbll(acc);
          const int16_t v =
              static_cast<int16_t>(static_cast<int64_t>(static_cast<uint64_t>(acc) << r) >> 48);
          EXPECT_EQ(v, out[f * out_dim + j]) << kernels << " " << in_dim << " " << f << " " << j;
          EXPECT_EQ(w_exp[j] + in_exp[f] + r - 48, out_exp[f * out_dim + j])
              << kernels << " " << in_dim << " " << f << " " << j;
        }
      }
      std::vector<int16_t> relu(out.size()), sig(out.size());
      std::vector<int8_t> relu_e(out.size()), sig_e(out.size());
      // These two kinds have no one-by-one definition here, so the portable results serve as the
      // reference for the selected build.
      DaxOpt_SelectKernels(DAXOPT_KERNELS_PORTABLE);
      DaxOpt_MatMulMatBiasReLU_m8i16qi16dq(in.data(), in_exp, frames, in_dim, w.data(),
                                           w_exp.data(), bias.data(), out_dim, relu.data(),
                                           relu_e.data());
      DaxOpt_MatMulMatBiasSigmoid_m8i16qi16dq(in.data(), in_exp, frames, in_dim, w.data(),
                                              w_exp.data(), bias.data(), out_dim, sig.data(),
                                              sig_e.data());
      // Back to the build under test; without this, both runs and the later lengths would use the
      // portable kernels.
      DaxOpt_SelectKernels(kernels);
      std::vector<int16_t> relu2(out.size()), sig2(out.size());
      std::vector<int8_t> relu2_e(out.size()), sig2_e(out.size());
      DaxOpt_MatMulMatBiasReLU_m8i16qi16dq(in.data(), in_exp, frames, in_dim, w.data(),
                                           w_exp.data(), bias.data(), out_dim, relu2.data(),
                                           relu2_e.data());
      DaxOpt_MatMulMatBiasSigmoid_m8i16qi16dq(in.data(), in_exp, frames, in_dim, w.data(),
                                              w_exp.data(), bias.data(), out_dim, sig2.data(),
                                              sig2_e.data());
      EXPECT_EQ(relu, relu2);
      EXPECT_EQ(relu_e, relu2_e);
      EXPECT_EQ(sig, sig2);
      EXPECT_EQ(sig_e, sig2_e);
    }
  }
}

// Float to int32 with one exponent rounds half away from zero, as
// std::round of the scaled value does, also at the halves and the extremes.
TEST(DaxOptConversions, FloatToInt32RoundsLikeStdRound) {
  std::mt19937 rng(41);
  // 1.0 is the peak and fixes the exponent at 30, so the factor 2^-30 makes a literal its scaled
  // value: 2.5 must give 3 and -3.5 must give -4. 0.49999997 must give 0, although adding 0.5 to
  // it in float rounds up to 1.0.
  std::vector<float> in = {1.0f,
                           2.5f * 0x1p-30f,
                           -3.5f * 0x1p-30f,
                           0.5f * 0x1p-30f,
                           -0.5f * 0x1p-30f,
                           0.49999997f * 0x1p-30f,
                           0x1p-45f,
                           -1.0f,
                           0.99999994f,
                           0.0f,
                           -0.0f};
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // Scaling down by up to 2^39 spreads the values from full range to far below one output unit.
  for (int i = 0; i < 2000; ++i)
    in.push_back(u(rng) * std::ldexp(1.0f, -static_cast<int>(rng() % 40)));
  // Exact ties: k + 0.5 with k below 100000 fits a float without rounding.
  for (int i = 0; i < 200; ++i)
    in.push_back((static_cast<float>(rng() % 100000) + 0.5f) * 0x1p-30f);
  std::vector<int32_t> out(in.size());
  const int e = DaxOpt_VecNorm_f32i32q(in.data(), static_cast<int>(in.size()), out.data());
  EXPECT_EQ(30, e);
  for (size_t i = 0; i < in.size(); ++i) {
    // A float scaled by a power of two is exact in double, so std::round sees the true value.
    const double want = std::round(std::ldexp(static_cast<double>(in[i]), e));
    ASSERT_EQ(static_cast<int32_t>(want >= 2147483647.0    ? 2147483647.0
                                   : want <= -2147483648.0 ? -2147483648.0
                                                           : want),
              out[i])
        << i << " " << in[i];
  }
}
