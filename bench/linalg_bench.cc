// Cost of the linear-algebra kernels that the live echo-cancellation chain
// runs once or more per 10-ms block, at 161 frequency bins (320-point FFT).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "frontend/linalg/BLAS.h"

namespace {

// A real 320-point transform has 320 / 2 + 1 = 161 distinct bins, with DC and Nyquist included.
constexpr int kBins = 161;
constexpr int kChannels = 2;

// Owns the inputs and outputs of one benchmark: the constructor allocates all of them and the
// destructor frees them, so hand it on by reference; a copy would free the same objects twice.
struct Operands {
  Vector* v = nullptr;
  Vector* v2 = nullptr;
  Vector* block = nullptr;  // 160 real samples
  ComplexVector* a = nullptr;
  ComplexVector* b = nullptr;
  ComplexVector* c = nullptr;
  ComplexMatrix* x = nullptr;
  ComplexMatrix* y = nullptr;
  ComplexTensor3* t = nullptr;
  ComplexTensor3* u = nullptr;
  ComplexTensor3* out = nullptr;

  Operands() {
    // Reseeded for every instance, so fills that draw on std::rand give the same operands
    // whichever benchmarks run and in whatever order.
    std::srand(1);
    Vector_init(kBins, 0, &v);
    Vector_init(kBins, 0, &v2);
    Vector_init(160, 0, &block);
    ComplexVector_init(kBins, 0, &a);
    ComplexVector_init(kBins, 0, &b);
    ComplexVector_init(kBins, 0, &c);
    ComplexMatrix_init(kChannels, kBins, 0, &x);
    ComplexMatrix_init(kChannels, kBins, 0, &y);
    ComplexTensor3_init(kChannels, kChannels, kBins, 0, &t);
    ComplexTensor3_init(kChannels, kChannels, kBins, 0, &u);
    // Gets no random fill below, because the benchmarks only ever write to it.
    ComplexTensor3_init(kChannels, kChannels, kBins, 0, &out);
    Vector_setRandom(v);
    Vector_setRandom(v2);
    Vector_setRandom(block);
    ComplexVector_setRandom(a);
    ComplexVector_setRandom(b);
    ComplexVector_setRandom(c);
    ComplexMatrix_setRandom(x);
    ComplexMatrix_setRandom(y);
    ComplexTensor3_setRandomHermitian(t);
    ComplexTensor3_setRandomHermitian(u);
    // Only t is loaded, as it is the tensor that the two hinv2 benchmarks invert; u is just
    // multiplied or updated.
    BLAS_diagload_ct(t, 2.0f);  // well conditioned
  }
  ~Operands() {
    Vector_free(v);
    Vector_free(v2);
    Vector_free(block);
    ComplexVector_free(a);
    ComplexVector_free(b);
    ComplexVector_free(c);
    ComplexMatrix_free(x);
    ComplexMatrix_free(y);
    ComplexTensor3_free(t);
    ComplexTensor3_free(u);
    ComplexTensor3_free(out);
  }
};

// Times op(); its result (the output it wrote) is kept from being optimised away.
template <typename Op>
void Repeat(benchmark::State& state, Op op) {
  // The clock starts with this loop, so operands built by the caller and their release afterwards
  // are not counted.
  for (auto _ : state) {
    auto result = op();
    benchmark::DoNotOptimize(result);
  }
}

void BM_entryMultiply_cvcv(benchmark::State& state) {
  Operands o;
  // The closure is passed by value but holds o by reference, so all iterations work on the one set
  // of operands built above.
  Repeat(state, [&] {
    BLAS_entryMultiply_cvcv(o.a, o.b, o.c);
    return o.c->data;
  });
}
BENCHMARK(BM_entryMultiply_cvcv);

void BM_entryMultiplyConj_cvcv(benchmark::State& state) {
  Operands o;
  Repeat(state, [&] {
    BLAS_entryMultiplyConj_cvcv(o.a, o.b, o.c);
    return o.c->data;
  });
}
BENCHMARK(BM_entryMultiplyConj_cvcv);

void BM_add_cvcv(benchmark::State& state) {
  Operands o;
  Repeat(state, [&] {
    BLAS_add_cvcv(o.a, o.b, o.c);
    return o.c->data;
  });
}
BENCHMARK(BM_add_cvcv);

void BM_subtract_cmcm(benchmark::State& state) {
  Operands o;
  // Operands has no spare 2 x 161 matrix; a separate destination leaves x and y unchanged from one
  // iteration to the next.
  ComplexMatrix* r = nullptr;
  ComplexMatrix_init(kChannels, kBins, 0, &r);
  Repeat(state, [&] {
    BLAS_subtract_cmcm(o.x, o.y, r);
    return r->data[0];
  });
  ComplexMatrix_free(r);
}
BENCHMARK(BM_subtract_cmcm);

void BM_multiply_scv(benchmark::State& state) {
  Operands o;
  Repeat(state, [&] {
    // Reads a and writes c. Halving one vector in place would take values near 1 below the normal
    // float range after about 126 iterations, and the timing could change with them.
    BLAS_multiply_scv(o.a, o.c, 0.5f);
    return o.c->data;
  });
}
BENCHMARK(BM_multiply_scv);

void BM_entryMultiply_vcv(benchmark::State& state) {
  Operands o;
  Repeat(state, [&] {
    BLAS_entryMultiply_vcv(o.v, o.a, o.c);
    return o.c->data;
  });
}
BENCHMARK(BM_entryMultiply_vcv);

void BM_absSquare_cv(benchmark::State& state) {
  Operands o;
  Repeat(state, [&] {
    BLAS_absSquare_cv(o.a, o.v2);
    return o.v2->data;
  });
}
BENCHMARK(BM_absSquare_cv);

void BM_multiply_ctct(benchmark::State& state) {
  Operands o;
  Repeat(state, [&] {
    BLAS_multiply_ctct(o.t, o.u, o.out);
    return o.out->data[0][0];
  });
}
BENCHMARK(BM_multiply_ctct);

void BM_entryMultiplySumRows_cmcm(benchmark::State& state) {
  Operands o;
  Repeat(state, [&] {
    // Two 2 x 161 matrices go in and one 161-bin vector comes out, hence c as the destination.
    BLAS_entryMultiplySumRows_cmcm(o.x, o.y, o.c);
    return o.c->data;
  });
}
BENCHMARK(BM_entryMultiplySumRows_cmcm);

void BM_updateCorr_cv(benchmark::State& state) {
  Operands o;
  Repeat(state, [&] {
    // v is both the old and the new average. The weights sum to 1, so with a fixed input the
    // repeated update settles instead of growing: after 100 iterations about 0.99^100 = 37% of the
    // starting value is left.
    BLAS_updateCorr_cv(o.v, o.a, o.v, 0.99f, 0.01f);
    return o.v->data;
  });
}
BENCHMARK(BM_updateCorr_cv);

void BM_updateCorr_cvcv(benchmark::State& state) {
  Operands o;
  Repeat(state, [&] {
    BLAS_updateCorr_cvcv(o.c, o.a, o.b, o.c, 0.99f, 0.01f);
    return o.c->data;
  });
}
BENCHMARK(BM_updateCorr_cvcv);

void BM_updateCorr_cm(benchmark::State& state) {
  Operands o;
  Repeat(state, [&] {
    BLAS_updateCorr_cm(o.u, o.x, o.u, 0.99f, 0.01f);
    return o.u->data[0][0];
  });
}
BENCHMARK(BM_updateCorr_cm);

void BM_updateCorr_vcm(benchmark::State& state) {
  Operands o;
  // Replaces the random values with the same 0.99 and 0.01 as the scalar-weight benchmark above,
  // now one weight per bin, so the two times can be compared.
  Vector_fill(o.v, 0.99f);
  Vector_fill(o.v2, 0.01f);
  Repeat(state, [&] {
    BLAS_updateCorr_vcm(o.v, o.u, o.v2, o.x, o.u);
    return o.u->data[0][0];
  });
}
BENCHMARK(BM_updateCorr_vcm);

void BM_preemphasis(benchmark::State& state) {
  Operands o;
  float s = 0.0f;
  // s takes the returned value and goes into the next call, so each iteration depends on the one
  // before.
  Repeat(state, [&] { return s = BLAS_preemphasis(o.block, o.block, 0.97f, s); });
}
BENCHMARK(BM_preemphasis);

void BM_deemphasis(benchmark::State& state) {
  Operands o;
  Vector* y = nullptr;
  Vector_init(160, 0, &y);
  // The last argument stays 0 and the output goes to y, so every iteration filters the same block
  // from the same start.
  Repeat(state, [&] { return BLAS_deemphasis(o.block, y, 0.97f, 0.0f); });
  Vector_free(y);
}
BENCHMARK(BM_deemphasis);

void BM_hinv2_ct(benchmark::State& state) {
  Operands o;
  Repeat(state, [&] {
    BLAS_hinv2_ct(o.t, o.out, 1e-6f);
    return o.out->data[0][0];
  });
}
BENCHMARK(BM_hinv2_ct);

void BM_hinv2AEC_ct(benchmark::State& state) {
  Operands o;
  Repeat(state, [&] {
    // Same input, destination and constant as BM_hinv2_ct, so the difference in time is that
    // between the two kernels.
    BLAS_hinv2AEC_ct(o.t, o.out, 1e-6f);
    return o.out->data[0][0];
  });
}
BENCHMARK(BM_hinv2AEC_ct);

}  // namespace
