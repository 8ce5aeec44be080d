// Numeric kernels of the fixed-point inference engine and of the mask's
// feature extraction.
#include "frontend/nn/dax_opt_kernels.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "frontend/linalg/cpu_features.h"

// Forced inlining compiles a body inside its caller, so a caller marked for AVX2 gets that body
// built with AVX2 instructions while the portable caller shares the same source.
#define DAXOPT_INLINE inline __attribute__((always_inline))

namespace {

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

inline int32_t Sat32(int64_t v) {
  return v > kInt32Max ? kInt32Max : v < kInt32Min ? kInt32Min : static_cast<int32_t>(v);
}

// v * 2^shift with an arithmetic (flooring) right shift for negative counts,
// saturated to int64.
inline int64_t Shift64(int64_t v, int shift) {
  // Counts beyond 63 are capped because a wider shift of an int64 is undefined; at 63 the result
  // is already 0 or -1. Flooring means -3 shifted by -1 gives -2.
  if (shift <= 0) {
    const int s = -shift > 63 ? 63 : -shift;
    return v >> s;
  }
  if (v == 0) return 0;
  if (shift > 62) return v > 0 ? kInt64Max : kInt64Min;
  // Testing against the limit before shifting avoids overflow. With shift 62 the limit is 1, so 2
  // saturates to the maximum and -2 gives the minimum, which is also its exact result.
  const int64_t limit = kInt64Max >> shift;
  if (v > limit) return kInt64Max;
  if (v < -limit) return kInt64Min;
  return static_cast<int64_t>(static_cast<uint64_t>(v) << shift);
}

// 2^e as a double, for |e| <= 1000: multiplying by it is ldexp's result
// whenever that is neither subnormal nor infinite (the callers' values are
// at most 2^63 with exponent bytes, far from both), without the call.
inline double Pow2(int e) {
  // Writes the biased exponent field directly with a zero mantissa: e = 0 gives 1023 << 52, the
  // bits of 1.0.
  const uint64_t bits = static_cast<uint64_t>(e + 1023) << 52;
  double d;
  std::memcpy(&d, &bits, sizeof(d));
  return d;
}

// ldexp(v, e) for a value of at most 2^64 in magnitude.
inline double Ldexp(double v, int e) {
  return e >= -1000 && e <= 1000 ? v * Pow2(e) : std::ldexp(v, e);
}

inline int64_t AddSat64(int64_t a, int64_t b) {
  int64_t r;
  // Addition overflows only when both operands have the same sign, so the sign of a alone picks
  // the limit.
  if (__builtin_add_overflow(a, b, &r)) return a > 0 ? kInt64Max : kInt64Min;
  return r;
}

// Stores value * 2^-exp as a dq pair, keeping the exponent inside a byte.
inline void StoreDq(int32_t value, int exp, int16_t* out, int8_t* out_exp) {
  // Too large an exponent is lowered to 127 by dropping low bits: value 12 with exponent 129
  // becomes 3 with 127. The cap of 31 keeps the int32 shift defined.
  if (exp > 127) {
    const int s = exp - 127 > 31 ? 31 : exp - 127;
    value >>= s;
    exp = 127;
  } else if (exp < -128) {
    // Here the mantissa must grow instead: 100 with exponent -130 becomes 400 with -128. It
    // saturates at 32767 in magnitude when the product no longer fits an int16.
    const int64_t v = Shift64(value, -128 - exp);
    value = v > 32767 ? 32767 : v < -32767 ? -32767 : static_cast<int32_t>(v);
    exp = -128;
  }
  *out = static_cast<int16_t>(value);
  *out_exp = static_cast<int8_t>(exp);
}

// A 64-bit accumulator with exponent `base` as dq: shifted left until its
// top two bits differ (63 places for 0 and -1), bits 63..48 kept.
inline void Norm64(int64_t acc, int base, int16_t* out, int8_t* out_exp) {
  // The builtin counts the bits below the sign bit that repeat it. An accumulator of 1 has 62,
  // giving mantissa 1 << 14 and exponent base + 14; 0 gives mantissa 0 and exponent base + 15. The
  // shift is done unsigned because negative values would otherwise be shifted as signed ones.
  const int r = __builtin_clrsbll(acc);
  const int64_t shifted = static_cast<int64_t>(static_cast<uint64_t>(acc) << r);
  StoreDq(static_cast<int32_t>(shifted >> 48), base + r - 48, out, out_exp);
}

// The 32-bit counterpart of Norm64, keeping bits 31..16: v = 1 shifts by 30 and becomes 16384 with
// exponent base + 14.
inline void Norm32(int32_t v, int base, int16_t* out, int8_t* out_exp) {
  const int r = __builtin_clrsb(v);
  const int32_t shifted = static_cast<int32_t>(static_cast<uint32_t>(v) << r);
  StoreDq(shifted >> 16, base + r - 16, out, out_exp);
}

inline uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}

inline float BitsFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}

// Splits a float into a 15-bit mantissa and an exponent taken from its bits, truncating the lower
// mantissa bits. The value represented is mantissa * 2^-exponent, and both zeros become 0 with
// exponent 30.
inline void F32ToDq(float f, int16_t* out, int8_t* out_exp) {
  const uint32_t u = FloatBits(f);
  if ((u & 0x7fffffffu) == 0) {
    *out = 0;
    *out_exp = 30;
    return;
  }
  const int biased = static_cast<int>((u >> 23) & 0xff);
  // 1.0 has biased exponent 127, so e is 14 and the mantissa, implicit bit included, is 0x4000:
  // 16384 * 2^-14 = 1.
  const int e = 141 - biased;
  int32_t m = static_cast<int32_t>(0x4000u | ((u >> 9) & 0x3fffu));
  int exp = e;
  // Exponents stop at 30, so smaller values lose mantissa bits instead. The mantissa has 15 bits,
  // so from e = 45 on a shift of 15 or more would leave nothing.
  if (e > 30) {
    m = e >= 45 ? 0 : m >> (e - 30);
    exp = 30;
  }
  *out = static_cast<int16_t>((u & 0x80000000u) ? -m : m);
  *out_exp = static_cast<int8_t>(exp);
}

// Converts to half precision, rounding to nearest with ties to even. Infinities keep their sign,
// and a NaN becomes one quiet NaN pattern with the sign kept.
uint16_t F32ToF16(float f) {
  const uint32_t x = FloatBits(f);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  const uint32_t ax = x & 0x7fffffffu;
  if (ax >= 0x7f800000u) return sign | (ax > 0x7f800000u ? 0x7e00u : 0x7c00u);
  const int exp = static_cast<int>(ax >> 23) - 127 + 15;
  if (exp >= 31) return sign | 0x7c00u;
  if (exp <= 0) {
    // Magnitudes under 2^-25 are less than half the smallest subnormal half, so they round to a
    // signed zero.
    if (exp < -10) return sign;
    const uint32_t mant = (ax & 0x7fffffu) | 0x800000u;
    // The implicit bit is made explicit and the mantissa shifted into units of 2^-24, by 14 to 24
    // places. Rounding up from 0x3ff gives 0x400, which is the encoding of the smallest normal
    // half, so the carry needs no extra case.
    const int shift = 14 - exp;
    uint32_t q = mant >> shift;
    const uint32_t rem = mant & ((1u << shift) - 1);
    const uint32_t half = 1u << (shift - 1);
    if (rem > half || (rem == half && (q & 1u))) ++q;
    return static_cast<uint16_t>(sign | q);
  }
  uint32_t h = (static_cast<uint32_t>(exp) << 10) | ((ax & 0x7fffffu) >> 13);
  const uint32_t rem = ax & 0x1fffu;
  // The carry runs from the mantissa into the exponent field by itself: 65520 is a tie above the
  // odd pattern 0x7bff and becomes 0x7c00, infinity.
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;  // may carry into infinity
  return static_cast<uint16_t>(sign | h);
}

// Copying the bytes lets a weight table start at an address that is not aligned for float; LoadU16
// does the same for halves.
inline float LoadF32(const unsigned char* p) {
  float f;
  std::memcpy(&f, p, sizeof(f));
  return f;
}

inline uint16_t LoadU16(const unsigned char* p) {
  uint16_t h;
  std::memcpy(&h, p, sizeof(h));
  return h;
}

// Sum of x[k] * w[k] in 64 bits. Blocks of 256 products fit an int32
// (|x * w| <= 2^22), so integer order does not matter: any vector order gives
// the same sum.
DAXOPT_INLINE int64_t DotI16I8(const int16_t* __restrict x, const int8_t* __restrict w, int n) {
  int64_t acc = 0;
  int k = 0;
  // 256 products of at most 2^22 reach 2^30, within an int32, so the inner loop stays in narrow
  // lanes and widens once per block. The remainder is shorter than a block and has the same bound.
  for (; k + 256 <= n; k += 256) {
    int32_t s = 0;
    for (int l = 0; l < 256; ++l) s += x[k + l] * w[k + l];
    acc += s;
  }
  int32_t s = 0;
  for (; k < n; ++k) s += x[k] * w[k];
  return acc + s;
}

// Four rows of weights against one input: the same sums as four DotI16I8,
// with the input read once.
DAXOPT_INLINE void Dot4I16I8(const int16_t* __restrict x, const int8_t* __restrict w0,
                             const int8_t* __restrict w1, const int8_t* __restrict w2,
                             const int8_t* __restrict w3, int n, int64_t* sums) {
  int64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  int k = 0;
  for (; k < n;) {
    // The last block is cut short at n, so one loop covers both the full blocks and the remainder
    // without breaking the int32 bound.
    const int end = n - k > 256 ? k + 256 : n;
    int32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int l = k; l < end; ++l) {
      const int32_t v = x[l];
      s0 += v * w0[l];
      s1 += v * w1[l];
      s2 += v * w2[l];
      s3 += v * w3[l];
    }
    a0 += s0;
    a1 += s1;
    a2 += s2;
    a3 += s3;
    k = end;
  }
  sums[0] = a0;
  sums[1] = a1;
  sums[2] = a2;
  sums[3] = a3;
}

// The raw sums of one frame: sums[j] = x . row j.
DAXOPT_INLINE void DotRowsBody(const int16_t* x, const int8_t* w, int in_dim, int out_dim,
                               int64_t* sums) {
  int j = 0;
  const size_t row = static_cast<size_t>(in_dim);
  // Rows lie one after another, in_dim bytes each. Groups of four share one pass over x, and the
  // up to three rows left over go singly with identical results.
  for (; j + 4 <= out_dim; j += 4) {
    const int8_t* r = w + row * j;
    Dot4I16I8(x, r, r + row, r + 2 * row, r + 3 * row, in_dim, sums + j);
  }
  for (; j < out_dim; ++j) sums[j] = DotI16I8(x, w + row * j, in_dim);
}

// x >> (d > 15 ? 15 : d) for d >= 0; otherwise x * 2^-d saturated to +-32767
// (any shift of 16 or more saturates every non-zero value).
DAXOPT_INLINE void VecShrBody(const int16_t* __restrict in, const int8_t* __restrict exp, int n,
                              int target, int16_t* __restrict out) {
  for (int i = 0; i < n; ++i) {
    const int32_t d = static_cast<int32_t>(exp[i]) - target;
    const int32_t x = in[i];
    // Both shifts are computed for every element and one is chosen at the end, which keeps the
    // loop free of branches for vectorising. Each count is therefore forced into range even when
    // its result is discarded, since a negative count is undefined.
    const int32_t rs = d > 15 ? 15 : (d < 0 ? 0 : d);
    const int32_t ls = d < -16 ? 16 : (d < 0 ? -d : 0);
    const int32_t right = x >> rs;
    // |x| <= 2^15 and ls <= 16: the shifted value stays inside int32 (the
    // shift on the unsigned form is a plain per-lane shift).
    int32_t left = static_cast<int32_t>(static_cast<uint32_t>(x) << ls);
    left = left > 32767 ? 32767 : (left < -32767 ? -32767 : left);
    // The right-shift side does not clamp, so -32768 passes unchanged when d is 0, while the
    // left-shift side stops at -32767.
    out[i] = static_cast<int16_t>(d >= 0 ? right : left);
  }
}

// Starts from v[0], so n must be at least 1; DaxOpt_VecMin_i8 handles the empty case before
// calling.
DAXOPT_INLINE int VecMinBody(const int8_t* __restrict v, int n) {
  int8_t m = v[0];
  for (int i = 1; i < n; ++i) m = v[i] < m ? v[i] : m;
  return m;
}

// acc += (x y + 2^(shift-1)) >> shift, saturated, for 0 < shift <= 30: the
// rounded product then fits an int32 (|x y| <= 2^30).
DAXOPT_INLINE void VecMacQBody(const int16_t* __restrict x, const int16_t* __restrict y, int n,
                               int shift, int32_t* __restrict acc) {
  // Adding half a unit before the flooring shift rounds to nearest with ties upward: with shift 1
  // a product of 3 gives 2, and -3 gives -1.
  const int32_t round = int32_t{1} << (shift - 1);
  for (int i = 0; i < n; ++i) {
    const int32_t t = (static_cast<int32_t>(x[i]) * y[i] + round) >> shift;
    const int32_t a = acc[i];
    const int32_t s = static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(t));
    // The sum has overflowed exactly when its sign differs from the signs of both operands. The
    // addition is done unsigned because signed overflow is undefined.
    const bool overflow = ((a ^ s) & (t ^ s)) < 0;
    acc[i] = overflow ? (a < 0 ? kInt32Min : kInt32Max) : s;
  }
}

void DotRowsPortable(const int16_t* x, const int8_t* w, int in_dim, int out_dim, int64_t* sums) {
  DotRowsBody(x, w, in_dim, out_dim, sums);
}
void VecShrPortable(const int16_t* in, const int8_t* exp, int n, int target, int16_t* out) {
  VecShrBody(in, exp, n, target, out);
}
int VecMinPortable(const int8_t* v, int n) { return VecMinBody(v, n); }
void VecMacQPortable(const int16_t* x, const int16_t* y, int n, int shift, int32_t* acc) {
  VecMacQBody(x, y, n, shift, acc);
}

#ifdef LINALG_AVX2_BUILD
// The same sums with AVX2 multiply-adds of int16 pairs: eight int32 lanes
// per row, each taking two products per step (|x w| <= 2^22), so blocks of
// 2048 inputs (128 steps, at most 2^30 per lane) never overflow before they
// go into the 64-bit sum, four rows' lanes at a time. Integer sums: the
// same result in any order.
__attribute__((target("avx2"))) void DotRowsAvx2(const int16_t* x, const int8_t* w, int in_dim,
                                                 int out_dim, int64_t* sums) {
  constexpr int kBlock = 2048;
  const size_t row = static_cast<size_t>(in_dim);
  // The vector loop covers whole groups of 16 inputs; the up to 15 remaining columns are summed in
  // scalar code for each row.
  const int vec_end = in_dim - in_dim % 16;
  int j = 0;
  for (; j + 4 <= out_dim; j += 4) {
    const int8_t* r[4] = {w + row * j, w + row * (j + 1), w + row * (j + 2), w + row * (j + 3)};
    __m256i total = _mm256_setzero_si256();  // the four rows' sums, 64 bits each
    for (int k0 = 0; k0 < vec_end; k0 += kBlock) {
      const int k1 = vec_end - k0 > kBlock ? k0 + kBlock : vec_end;
      __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                        _mm256_setzero_si256()};
      for (int k = k0; k < k1; k += 16) {
        const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + k));
        for (int t = 0; t < 4; ++t) {
          // Weights are sign-extended to int16 so that madd can multiply them by the inputs and
          // add neighbouring pairs into int32 lanes.
          const __m256i wv =
              _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r[t] + k)));
          acc[t] = _mm256_add_epi32(acc[t], _mm256_madd_epi16(xv, wv));
        }
      }
      // The four rows' lanes widened and summed together: (row 0 ... row 3).
      __m256i wide[4];
      for (int t = 0; t < 4; ++t) {
        wide[t] = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(acc[t])),
                                   _mm256_cvtepi32_epi64(_mm256_extracti128_si256(acc[t], 1)));
      }
      // Unpacking pairs up the two rows' lanes, so each half of s01 holds partial sums for rows 0
      // and 1, and s23 the same for rows 2 and 3. The permutes then line up the low halves and the
      // high halves, and adding them leaves one total per row in row order.
      const __m256i s01 = _mm256_add_epi64(_mm256_unpacklo_epi64(wide[0], wide[1]),
                                           _mm256_unpackhi_epi64(wide[0], wide[1]));
      const __m256i s23 = _mm256_add_epi64(_mm256_unpacklo_epi64(wide[2], wide[3]),
                                           _mm256_unpackhi_epi64(wide[2], wide[3]));
      total = _mm256_add_epi64(total, _mm256_add_epi64(_mm256_permute2x128_si256(s01, s23, 0x20),
                                                       _mm256_permute2x128_si256(s01, s23, 0x31)));
    }
    alignas(32) int64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
    for (int t = 0; t < 4; ++t) {
      // At most 15 products of 2^22 stay under 2^26, so an int32 is enough for the tail.
      int32_t tail = 0;
      for (int k = vec_end; k < in_dim; ++k) tail += x[k] * r[t][k];
      sums[j + t] = lanes[t] + tail;
    }
  }
  for (; j < out_dim; ++j) sums[j] = DotI16I8(x, w + row * j, in_dim);
}
__attribute__((target("avx2"))) void VecShrAvx2(const int16_t* in, const int8_t* exp, int n,
                                                int target, int16_t* out) {
  VecShrBody(in, exp, n, target, out);
}
__attribute__((target("avx2"))) int VecMinAvx2(const int8_t* v, int n) { return VecMinBody(v, n); }
// The same sums written out: sixteen exact products from the low and high
// halves of the int16 products, rounded and shifted, then added with the
// saturation of VecMacQBody (the overflow test and the saturated value as
// there, chosen per lane); the tail as VecMacQBody.
__attribute__((target("avx2"))) void VecMacQAvx2(const int16_t* x, const int16_t* y, int n,
                                                 int shift, int32_t* acc) {
  const __m256i round = _mm256_set1_epi32(int32_t{1} << (shift - 1));
  const __m128i count = _mm_cvtsi32_si128(shift);
  const __m256i max = _mm256_set1_epi32(kInt32Max);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i yv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + i));
    const __m256i lo = _mm256_mullo_epi16(xv, yv);
    const __m256i hi = _mm256_mulhi_epi16(xv, yv);
    // Unpacking interleaves within each 128-bit half, which leaves the products out of order; the
    // permutes below restore index order so that each lane meets its own accumulator.
    const __m256i p0 = _mm256_unpacklo_epi16(lo, hi);  // products 0-3 and 8-11
    const __m256i p1 = _mm256_unpackhi_epi16(lo, hi);  // 4-7 and 12-15
    const __m256i prods[2] = {_mm256_permute2x128_si256(p0, p1, 0x20),
                              _mm256_permute2x128_si256(p0, p1, 0x31)};
    for (int h = 0; h < 2; ++h) {
      __m256i* dst = reinterpret_cast<__m256i*>(acc + i + 8 * h);
      const __m256i t = _mm256_sra_epi32(_mm256_add_epi32(prods[h], round), count);
      const __m256i a = _mm256_loadu_si256(dst);
      const __m256i sum = _mm256_add_epi32(a, t);
      const __m256i overflow = _mm256_and_si256(_mm256_xor_si256(a, sum), _mm256_xor_si256(t, sum));
      // The arithmetic shift yields 0 or -1 from the sign of a, and the exclusive or turns that
      // into the int32 maximum or minimum.
      const __m256i saturated = _mm256_xor_si256(_mm256_srai_epi32(a, 31), max);
      // The blend looks only at the top bit of each 32-bit lane, which is just where the overflow
      // test leaves its answer, so no full mask has to be built.
      const __m256 r = _mm256_blendv_ps(_mm256_castsi256_ps(sum), _mm256_castsi256_ps(saturated),
                                        _mm256_castsi256_ps(overflow));
      _mm256_storeu_si256(dst, _mm256_castps_si256(r));
    }
  }
  VecMacQBody(x + i, y + i, n - i, shift, acc + i);
}
#endif

bool HaveAvx2() { return LinalgCpu_haveAvx2(); }

std::atomic<int> g_kernels{-1};  // -1: not chosen yet

// The choice is made on first use and then remembered. Relaxed ordering is enough because the
// integer stands alone: no other data is published through it.
bool UseAvx2() {
  int k = g_kernels.load(std::memory_order_relaxed);
  if (k < 0) {
    k = HaveAvx2() ? DAXOPT_KERNELS_AVX2 : DAXOPT_KERNELS_PORTABLE;
    g_kernels.store(k, std::memory_order_relaxed);
  }
  return k == DAXOPT_KERNELS_AVX2;
}

// Runs the chosen kernel; both paths produce exact integer sums, so switching between them does
// not change results.
void DotRows(const int16_t* x, const int8_t* w, int in_dim, int out_dim, int64_t* sums) {
#ifdef LINALG_AVX2_BUILD
  if (UseAvx2()) return DotRowsAvx2(x, w, in_dim, out_dim, sums);
#endif
  DotRowsPortable(x, w, in_dim, out_dim, sums);
}

// Passed as a template argument, so the test on it inside the row loops is settled at compile
// time.
enum class Act { kNone, kReLU, kSigmoid };

// Rows per pass of the int8 products: their raw sums are kept on the stack.
constexpr int kRowChunk = 64;

// Multiplies each frame by the weight rows, with one exponent per input frame, one per weight row
// and one per output value. Exact integer sums come from DotRows first; bias, activation and
// normalisation then follow row by row.
template <Act act, bool has_bias>
void MatMulM8(const int16_t* in, const int8_t* in_exp, int frames, int in_dim, const int8_t* w,
              const int8_t* w_exp, const int32_t* bias, int out_dim, int16_t* out,
              int8_t* out_exp) {
  int64_t sums[kRowChunk];
  for (int f = 0; f < frames; ++f) {
    const int16_t* x = in + static_cast<size_t>(f) * in_dim;
    const int xe = in_exp[f];
    int16_t* y = out + static_cast<size_t>(f) * out_dim;
    int8_t* ye = out_exp + static_cast<size_t>(f) * out_dim;
    // Rows go through in groups of up to 64 so that the raw sums fit the fixed stack array,
    // whatever out_dim is.
    for (int j0 = 0; j0 < out_dim; j0 += kRowChunk) {
      const int rows = out_dim - j0 < kRowChunk ? out_dim - j0 : kRowChunk;
      DotRows(x, w + static_cast<size_t>(j0) * in_dim, in_dim, rows, sums);
      for (int r = 0; r < rows; ++r) {
        const int j = j0 + r;
        int64_t acc = sums[r];
        // Multiplying mantissas adds their exponents, so the raw sum stands for acc * 2^-base.
        const int base = w_exp[j] + xe;
        if (act == Act::kSigmoid) {
          // The bias has exponent w_exp[j] + 15, and shifting it by xe - 15 brings it to base:
          // with xe = 12, a bias of 80 becomes 10. On this path the shifted bias is also limited
          // to the int32 range before it is added.
          if (has_bias) acc = AddSat64(acc, Sat32(Shift64(bias[j], xe - 15)));
          // The sigmoid is evaluated on the real value in double and converted back. A sum of 0
          // gives 0.5, stored as 16384 with exponent 15; a very negative z makes the exponential
          // infinite and the result 0.
          const double z = Ldexp(static_cast<double>(acc), -base);
          F32ToDq(static_cast<float>(1.0 / (1.0 + std::exp(-z))), &y[j], &ye[j]);
          continue;
        }
        if (has_bias) acc = AddSat64(acc, Shift64(bias[j], xe - 15));
        // Clamping the full accumulator before normalising means a negative sum ends as mantissa
        // 0, with its exponent still derived from base.
        if (act == Act::kReLU && acc < 0) acc = 0;
        Norm64(acc, base, &y[j], &ye[j]);
      }
    }
  }
}

// A NaN fails the comparison, so the rectifier turns it into 0, whereas the sigmoid and the plain
// case pass it on.
inline float ActF(Act act, float v) {
  if (act == Act::kReLU) return v > 0.0f ? v : 0.0f;
  if (act == Act::kSigmoid) return 1.0f / (std::exp(-v) + 1.0f);
  return v;
}

// Float products, each output summed in input order; four rows at a time
// so that the four sums proceed side by side. Load reads one input value
// (float or half) and Weight one weight from its byte address.
template <Act act, typename In, typename LoadIn, typename Weight>
void MatMulFloat(const In* in, int frames, int in_dim, const void* w, int w_size, const float* bias,
                 int out_dim, float* out, LoadIn load, Weight weight) {
  const unsigned char* wb = static_cast<const unsigned char*>(w);
  // The stride is in bytes, because weights are reached by byte address and their width is w_size:
  // 4 for floats, 2 for halves.
  const size_t row = static_cast<size_t>(in_dim) * w_size;
  for (int f = 0; f < frames; ++f) {
    const In* x = in + static_cast<size_t>(f) * in_dim;
    float* y = out + static_cast<size_t>(f) * out_dim;
    int j = 0;
    for (; j + 4 <= out_dim; j += 4) {
      const unsigned char* r0 = wb + row * j;
      const unsigned char* r1 = r0 + row;
      const unsigned char* r2 = r1 + row;
      const unsigned char* r3 = r2 + row;
      // A null bias means zero; otherwise the sum starts from the bias rather than adding it last,
      // which matters for the rounding of float sums.
      float s0 = bias ? bias[j] : 0.0f, s1 = bias ? bias[j + 1] : 0.0f;
      float s2 = bias ? bias[j + 2] : 0.0f, s3 = bias ? bias[j + 3] : 0.0f;
      for (int k = 0; k < in_dim; ++k) {
        const float xv = load(x[k]);
        const size_t o = static_cast<size_t>(k) * w_size;
        s0 += xv * weight(r0 + o);
        s1 += xv * weight(r1 + o);
        s2 += xv * weight(r2 + o);
        s3 += xv * weight(r3 + o);
      }
      y[j] = ActF(act, s0);
      y[j + 1] = ActF(act, s1);
      y[j + 2] = ActF(act, s2);
      y[j + 3] = ActF(act, s3);
    }
    // Leftover rows start from the bias and add in the same input order as the groups of four, so
    // a row's arithmetic does not depend on which loop handles it.
    for (; j < out_dim; ++j) {
      const unsigned char* r = wb + row * j;
      float s = bias ? bias[j] : 0.0f;
      for (int k = 0; k < in_dim; ++k)
        s += load(x[k]) * weight(r + static_cast<size_t>(k) * w_size);
      y[j] = ActF(act, s);
    }
  }
}

template <Act act>
void MatMulF32(const float* in, int frames, int in_dim, const void* w, const float* bias,
               int out_dim, float* out) {
  MatMulFloat<act>(
      in, frames, in_dim, w, 4, bias, out_dim, out, [](float v) { return v; }, LoadF32);
}

template <Act act>
void MatMulF16(const uint16_t* in, int frames, int in_dim, const void* w, const float* bias,
               int out_dim, float* out) {
  // Inputs and weights are both widened to float one value at a time, so the sums and the
  // activation run in single precision.
  MatMulFloat<act>(in, frames, in_dim, w, 2, bias, out_dim, out, fp16Tofp32,
                   [](const unsigned char* p) { return fp16Tofp32(LoadU16(p)); });
}

}  // namespace

// --- instruction sets ---

DaxOpt_Kernels DaxOpt_BestKernels(void) {
  return HaveAvx2() ? DAXOPT_KERNELS_AVX2 : DAXOPT_KERNELS_PORTABLE;
}

// Asking for AVX2 on a processor without it selects the portable kernels. The setting is shared by
// the whole process, so it affects every later call from any thread.
DaxOpt_Kernels DaxOpt_SelectKernels(DaxOpt_Kernels kernels) {
  // Reading through UseAvx2 settles a choice not yet made, so the returned value is always a
  // concrete set that can be passed back to restore it.
  const DaxOpt_Kernels previous = UseAvx2() ? DAXOPT_KERNELS_AVX2 : DAXOPT_KERNELS_PORTABLE;
  const int k =
      kernels == DAXOPT_KERNELS_AVX2 && HaveAvx2() ? DAXOPT_KERNELS_AVX2 : DAXOPT_KERNELS_PORTABLE;
  g_kernels.store(k, std::memory_order_relaxed);
  return previous;
}

// --- int8 products ---

void DaxOpt_MatMulMatBias_m8i16qi16dq(const int16_t* in, const int8_t* in_exp, int frames,
                                      int in_dim, const int8_t* w, const int8_t* w_exp,
                                      const int32_t* bias, int out_dim, int16_t* out,
                                      int8_t* out_exp) {
  MatMulM8<Act::kNone, true>(in, in_exp, frames, in_dim, w, w_exp, bias, out_dim, out, out_exp);
}

void DaxOpt_MatMulMat_m8i16qi16dq(const int16_t* in, const int8_t* in_exp, int frames, int in_dim,
                                  const int8_t* w, const int8_t* w_exp, int out_dim, int16_t* out,
                                  int8_t* out_exp) {
  // The null bias is not read, since has_bias is false in this instantiation.
  MatMulM8<Act::kNone, false>(in, in_exp, frames, in_dim, w, w_exp, nullptr, out_dim, out, out_exp);
}

void DaxOpt_MatMulMatBiasReLU_m8i16qi16dq(const int16_t* in, const int8_t* in_exp, int frames,
                                          int in_dim, const int8_t* w, const int8_t* w_exp,
                                          const int32_t* bias, int out_dim, int16_t* out,
                                          int8_t* out_exp) {
  MatMulM8<Act::kReLU, true>(in, in_exp, frames, in_dim, w, w_exp, bias, out_dim, out, out_exp);
}

void DaxOpt_MatMulMatBiasSigmoid_m8i16qi16dq(const int16_t* in, const int8_t* in_exp, int frames,
                                             int in_dim, const int8_t* w, const int8_t* w_exp,
                                             const int32_t* bias, int out_dim, int16_t* out,
                                             int8_t* out_exp) {
  MatMulM8<Act::kSigmoid, true>(in, in_exp, frames, in_dim, w, w_exp, bias, out_dim, out, out_exp);
}

// --- float products ---

void DaxOpt_MatMulMatBias_f32(const float* in, int frames, int in_dim, const void* w,
                              const float* bias, int out_dim, float* out) {
  MatMulF32<Act::kNone>(in, frames, in_dim, w, bias, out_dim, out);
}
void DaxOpt_MatMulMat_f32(const float* in, int frames, int in_dim, const void* w, int out_dim,
                          float* out) {
  MatMulF32<Act::kNone>(in, frames, in_dim, w, nullptr, out_dim, out);
}
void DaxOpt_MatMulMatBiasReLU_f32(const float* in, int frames, int in_dim, const void* w,
                                  const float* bias, int out_dim, float* out) {
  MatMulF32<Act::kReLU>(in, frames, in_dim, w, bias, out_dim, out);
}
void DaxOpt_MatMulMatBiasSigmoid_f32(const float* in, int frames, int in_dim, const void* w,
                                     const float* bias, int out_dim, float* out) {
  MatMulF32<Act::kSigmoid>(in, frames, in_dim, w, bias, out_dim, out);
}

void DaxOpt_MatMulMatBias_f16f32(const uint16_t* in, int frames, int in_dim, const void* w,
                                 const float* bias, int out_dim, float* out) {
  MatMulF16<Act::kNone>(in, frames, in_dim, w, bias, out_dim, out);
}
void DaxOpt_MatMulMat_f16f32(const uint16_t* in, int frames, int in_dim, const void* w, int out_dim,
                             float* out) {
  MatMulF16<Act::kNone>(in, frames, in_dim, w, nullptr, out_dim, out);
}
void DaxOpt_MatMulMatBiasReLU_f16f32(const uint16_t* in, int frames, int in_dim, const void* w,
                                     const float* bias, int out_dim, float* out) {
  MatMulF16<Act::kReLU>(in, frames, in_dim, w, bias, out_dim, out);
}
void DaxOpt_MatMulMatBiasSigmoid_f16f32(const uint16_t* in, int frames, int in_dim, const void* w,
                                        const float* bias, int out_dim, float* out) {
  MatMulF16<Act::kSigmoid>(in, frames, in_dim, w, bias, out_dim, out);
}

// --- conversions ---

void DaxOpt_VecNorm_f32i16dq(const float* in, int n, int16_t* out, int8_t* out_exp) {
  for (int i = 0; i < n; ++i) F32ToDq(in[i], &out[i], &out_exp[i]);
}

// Converts a vector to int32 values sharing one exponent, which is returned, chosen from the
// largest magnitude so that most of the 32 bits are used.
int DaxOpt_VecNorm_f32i32q(const float* in, int n, int32_t* out) {
  float max = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float a = std::fabs(in[i]);
    if (a > max) max = a;  // NaN never wins
  }
  // Kept when all the inputs are zero or NaN, or the vector is empty, where a logarithm would have
  // nothing to work on.
  int e = 30;
  if (max > 0.0f) {
    // A maximum of 1000 has log2 of about 9.97, so e is 20 and it becomes 1048576000, just under
    // 2^30. Truncation toward zero can round a negative exponent up, but the peak still stays
    // below 2^31. An infinite maximum ends at -128.
    const double t = std::trunc(30.0 - std::log2(static_cast<double>(max)));
    e = t > 127.0 ? 127 : t < -128.0 ? -128 : static_cast<int>(t);
  }
  for (int i = 0; i < n; ++i) {
    if (std::isnan(in[i])) {
      out[i] = 0;
      continue;
    }
    // x 2^e is exact in double, and so is adding one half to it where that
    // matters (at most 53 significant bits): truncating the sum rounds half
    // away from zero, as std::round does.
    const double scaled = Ldexp(static_cast<double>(in[i]), e);
    const double v = std::trunc(scaled + std::copysign(0.5, scaled));
    // The limits are tested before the cast, since converting an out-of-range double to an integer
    // is undefined; infinities end here as the int32 limits.
    out[i] = v >= 2147483647.0    ? kInt32Max
             : v <= -2147483648.0 ? kInt32Min
                                  : static_cast<int32_t>(v);
  }
  return e;
}

// Goes from one shared exponent to one per value, so small entries regain a full mantissa's worth
// of precision.
void DaxOpt_VecNorm_i32qi16dq(const int32_t* in, int n, int exp, int16_t* out, int8_t* out_exp) {
  for (int i = 0; i < n; ++i) Norm32(in[i], exp, &out[i], &out_exp[i]);
}

void DaxOpt_VecNorm_i16dqf32(const int16_t* in, const int8_t* exp, int n, float* out) {
  // The exponent counts fractional bits, hence the minus sign: 16384 with exponent 14 is 1.0.
  for (int i = 0; i < n; ++i) out[i] = std::ldexp(static_cast<float>(in[i]), -exp[i]);
}

void DaxOpt_VecNorm_i16dqf16(const int16_t* in, const int8_t* exp, int n, uint16_t* out) {
  for (int i = 0; i < n; ++i) {
    // Exact in float except far outside the half range, where the result is
    // 0 or infinity either way.
    out[i] = F32ToF16(std::ldexp(static_cast<float>(in[i]), -exp[i]));
  }
}

void DaxOpt_MatNorm_i16dqi16q(const int16_t* in, const int8_t* exp, int frames, int dim,
                              int16_t* out, int8_t* out_exp) {
  for (int f = 0; f < frames; ++f) {
    const size_t o = static_cast<size_t>(f) * dim;
    // The smallest exponent belongs to the coarsest scale in the frame. Aligning to it needs only
    // right shifts, so nothing saturates: with exponents 14 and 12, a mantissa of 16384 at 14
    // becomes 4096 at 12.
    const int m = DaxOpt_VecMin_i8(exp + o, dim);
    DaxOpt_VecShr_i16dqi16q(in + o, exp + o, dim, m, out + o);
    out_exp[f] = static_cast<int8_t>(m);
  }
}

void DaxOpt_VecShr_i16dqi16q(const int16_t* in, const int8_t* exp, int n, int target,
                             int16_t* out) {
  if (n <= 0) return;
#ifdef LINALG_AVX2_BUILD
  if (UseAvx2()) return VecShrAvx2(in, exp, n, target, out);
#endif
  VecShrPortable(in, exp, n, target, out);
}

int DaxOpt_VecMin_i8(const int8_t* v, int n) {
  // An empty vector yields 31, one above the largest exponent F32ToDq produces.
  if (n <= 0) return 31;
#ifdef LINALG_AVX2_BUILD
  if (UseAvx2()) return VecMinAvx2(v, n);
#endif
  return VecMinPortable(v, n);
}

// --- vector operations ---

int DaxOpt_VecAddQ_i32(const int32_t* x, int x_exp, const int32_t* y, int y_exp, int n,
                       int32_t* out) {
  // Both operands are brought to the smaller exponent, so the finer one loses low bits while the
  // coarser one stays exact.
  const int e = x_exp < y_exp ? x_exp : y_exp;
  const int sx = x_exp - e;
  const int sy = y_exp - e;
  for (int i = 0; i < n; ++i) {
    const int64_t a = Shift64(x[i], -sx);
    const int64_t b = Shift64(y[i], -sy);
    // The sum is halved with rounding and the exponent lowered by one to match, which makes it fit
    // an int32 for any inputs. For example 100 with exponent 3 plus 40 with exponent 1 gives (25 +
    // 40 + 1) >> 1 = 33 with exponent 0, for a true 32.5.
    out[i] = static_cast<int32_t>((a + b + 1) >> 1);
  }
  return e - 1;
}

void DaxOpt_VecMulQ_i32(const int32_t* x, const int32_t* y, int n, int shift, int32_t* out) {
  // Half of the last kept unit, or 0 when the shift is zero or negative, since a left shift
  // discards nothing. Shifts of 64 or more also get 0, because the constant itself could not be
  // formed.
  const int64_t round = shift > 0 && shift < 64 ? int64_t{1} << (shift - 1) : 0;
  for (int i = 0; i < n; ++i) {
    const int64_t p = static_cast<int64_t>(x[i]) * y[i];
    // The product can reach 2^62 and the rounding term as well, so even this addition needs
    // saturation.
    out[i] = Sat32(Shift64(AddSat64(p, round), -shift));
  }
}

void DaxOpt_VecMacQ_i16i32(const int16_t* x, const int16_t* y, int n, int shift, int32_t* acc) {
  // Only these shifts keep the rounded product within an int32, as the fast kernels require. Zero,
  // negative and larger shifts take the 64-bit loop below, which saturates in the same way.
  if (shift > 0 && shift <= 30) {
#ifdef LINALG_AVX2_BUILD
    if (UseAvx2()) return VecMacQAvx2(x, y, n, shift, acc);
#endif
    return VecMacQPortable(x, y, n, shift, acc);
  }
  const int64_t round = shift > 0 && shift < 64 ? int64_t{1} << (shift - 1) : 0;
  for (int i = 0; i < n; ++i) {
    const int64_t p = static_cast<int64_t>(x[i] * y[i]) + round;
    acc[i] = Sat32(AddSat64(acc[i], Shift64(p, -shift)));
  }
}

// A negative shift moves right with flooring; left shifts saturate at the int32 limits.
void DaxOpt_VecShl_i16i32(const int16_t* x, int n, int shift, int32_t* out) {
  for (int i = 0; i < n; ++i) out[i] = Sat32(Shift64(x[i], shift));
}

void DaxOpt_VecAdd_i16dq(const int16_t* a, const int8_t* a_exp, const int16_t* b,
                         const int8_t* b_exp, int n, int16_t* out, int8_t* out_exp) {
  for (int i = 0; i < n; ++i) {
    const int ea = a_exp[i];
    const int eb = b_exp[i];
    int e = ea < eb ? ea : eb;
    // The caps keep the shift below the width of an int32 when the exponents are far apart; by
    // then the smaller operand has already shrunk to 0 or -1.
    const int da = ea - e > 31 ? 31 : ea - e;
    const int db = eb - e > 31 ? 31 : eb - e;
    int32_t s = (static_cast<int32_t>(a[i]) >> da) + (static_cast<int32_t>(b[i]) >> db);
    // Two int16 values sum to between -65536 and 65534, so one halving always brings the result
    // back into range: 30000 + 20000 at exponent 14 becomes 25000 at 13. The exponent may fall to
    // -129 here, which StoreDq absorbs.
    if (s > 32767 || s < -32768) {
      s >>= 1;
      --e;
    }
    StoreDq(s, e, &out[i], &out_exp[i]);
  }
}

// Subtracts the same vector, which has a single exponent, from each frame, whose values carry
// their own.
void DaxOpt_MatDqSubVecQ_i16dq(const int16_t* in, const int8_t* exp, int frames, int dim,
                               const int16_t* vec, int vec_exp, int16_t* out, int8_t* out_exp) {
  for (int f = 0; f < frames; ++f) {
    const size_t o = static_cast<size_t>(f) * dim;
    for (int i = 0; i < dim; ++i) {
      const int ev = exp[o + i];
      int e = ev < vec_exp ? ev : vec_exp;
      // A cap of 15 is enough, since an int16 shifted that far is already 0 or -1.
      const int dv = ev - e > 15 ? 15 : ev - e;
      const int dp = vec_exp - e > 15 ? 15 : vec_exp - e;
      int32_t d = (static_cast<int32_t>(in[o + i]) >> dv) - (static_cast<int32_t>(vec[i]) >> dp);
      while (d > 32767 || d < -32768) {
        d >>= 1;
        --e;
      }
      StoreDq(d, e, &out[o + i], &out_exp[o + i]);
    }
  }
}

void DaxOpt_VecMul_i16f32(const int16_t* x, const float* y, int n, float* out) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<float>(x[i]) * y[i];
}

void DaxOpt_VecMul_f32(const float* a, const float* b, int n, float* out) {
  for (int i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

void DaxOpt_VecMac_f32(const float* a, const float* b, int n, float* acc) {
  for (int i = 0; i < n; ++i) acc[i] += a[i] * b[i];
}

void DaxOpt_VecSet_f32(float* out, int n, float value) {
  for (int i = 0; i < n; ++i) out[i] = value;
}

// --- feature helpers ---

void DaxOpt_CmxVecMod2_f32(const float* packed, int n2, float* out) {
  // Turns n2 packed pairs into n2 + 1 squared magnitudes. The first two values are saved before
  // the loop because out[1] would overwrite the second; each later step reads at 2k and 2k + 1 and
  // writes at k, so out may be the same buffer as packed.
  const float dc = packed[0];
  const float nyquist = packed[1];
  for (int k = 1; k < n2; ++k) {
    const float re = packed[2 * k];
    const float im = packed[2 * k + 1];
    out[k] = re * re + im * im;
  }
  out[0] = dc * dc;
  out[n2] = nyquist * nyquist;
}

void DaxOpt_DcNs_f32(const float* x, int n, float inv_n, float* out) {
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += x[i];
  // The reciprocal of n comes from the caller, which spares a division; the result has zero mean
  // only when inv_n is 1 / n.
  const float mean = sum * inv_n;
  for (int i = 0; i < n; ++i) out[i] = x[i] - mean;
}

void DaxOpt_DcNs_i16f32(const int16_t* x, int n, float inv_n, float* out) {
  // The integer sum is exact, so rounding enters only when it is converted to float for the mean.
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) sum += x[i];
  const float mean = static_cast<float>(sum) * inv_n;
  for (int i = 0; i < n; ++i) out[i] = static_cast<float>(x[i]) - mean;
}

void DaxOpt_PreEmpNs_f32(float* x, int n, float coef) {
  if (n <= 0) return;
  // Runs backwards so that x[i - 1] still holds its original value when x[i] needs it; a forward
  // pass would filter already filtered samples.
  for (int i = n - 1; i > 0; --i) x[i] -= coef * x[i - 1];
  // The first sample has no predecessor and uses itself: with coef 0.97, an input of 100, 200
  // becomes 3, 103.
  x[0] -= coef * x[0];
}

// Adds Gaussian noise of unit variance by the Box-Muller method, taking two steps of a linear
// congruential generator per sample. The same starting state repeats the same noise, and passing
// the returned state to the next call continues the sequence.
uint32_t DaxOpt_AddFixedDither_i16f32(const int16_t* x, int n, uint32_t state, float* out) {
  constexpr float kTwoPi = 6.283185307179586f;
  for (int i = 0; i < n; ++i) {
    const uint32_t s1 = 214013u * state + 2531011u;
    const uint32_t s2 = 214013u * s1 + 2531011u;
    // The 15 random bits plus 1 give 1 to 32768, so dividing by 32769 stays strictly between 0 and
    // 1 and the logarithm is finite.
    const float r1 = static_cast<float>(((s1 >> 16) & 0x7fffu) + 1u);
    const float r2 = static_cast<float>(((s2 >> 16) & 0x7fffu) + 1u);
    out[i] = static_cast<float>(x[i]) +
             std::sqrt(-2.0f * std::log(r1 / 32769.0f)) * std::cos(kTwoPi * r2 / 32769.0f);
    state = s2;
  }
  return state;
}

void DaxOpt_MelFltLog_f32(const float* power, int num_mel, const int32_t* ranges,
                          const float* weights, float floor, float* out) {
  for (int b = 0; b < num_mel; ++b) {
    float sum = 0.0f;
    // The low 16 bits hold the first bin and the high 16 the bin count less one: 0x00020005 covers
    // bins 5, 6 and 7. A negative entry marks an empty band, which uses up no weights and comes
    // out as the log of the floor.
    const int32_t r = ranges[b];
    if (r >= 0) {
      const int first = r & 0xffff;
      const int count = ((r >> 16) & 0xffff) + 1;
      for (int k = 0; k < count; ++k) sum += weights[k] * power[first + k];
      // The weights of all bands are stored back to back, so the bands have to be handled in
      // order.
      weights += count;
    }
    out[b] = std::log(sum > floor ? sum : floor);
  }
}

float fp16Tofp32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t e = (h >> 10) & 0x1fu;
  const uint32_t m = h & 0x3ffu;
  if (e == 0) {
    // Zeros and subnormals have no implicit bit, so the value is the mantissa times 2^-24;
    // negating afterwards keeps the sign of a negative zero.
    const float v = static_cast<float>(m) * (1.0f / 16777216.0f);  // m * 2^-24, exact
    return sign ? -v : v;
  }
  // Infinity keeps its zero mantissa, and a NaN keeps its payload in the upper mantissa bits.
  if (e == 31) return BitsFloat(sign | 0x7f800000u | (m << 13));
  // Adding 112 moves the exponent from bias 15 to bias 127: 0x3c00 has exponent field 15, which
  // becomes 127, giving 1.0.
  return BitsFloat(sign | ((e + 112u) << 23) | (m << 13));
}
