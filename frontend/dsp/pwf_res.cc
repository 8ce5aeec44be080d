#include "frontend/dsp/pwf_res.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "frontend/dsp/flush_denormals.h"
#include "frontend/linalg/BLAS.h"
#include "frontend/linalg/linalg_assert.h"

namespace {

constexpr float kOldWeight = 0.25f;
constexpr float kNewWeight = 0.75f;
constexpr float kEchoEnergyGate = 3.1622778e-5f;  // channel 0's echo energy per block
constexpr double kLoading2 = 1e-5;                // diagonal loading of the 2 x 2 inverse
constexpr float kInitialInverse = 100000.0f;      // diagonal of the inverse at start (P != 2)
constexpr float kRescaleThreshold = 100000.0f;    // trace of the inverse that triggers ...
constexpr float kRescaleFactor = 0.01f;           // ... this scaling
constexpr double kMinDenominator = 1e-6;

struct Cd {
  double re;
  double im;
};

inline Cd cd(const ComplexFloat& z) { return {z.real, z.imag}; }
inline Cd mul(Cd a, Cd b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Cd add(Cd a, Cd b) { return {a.re + b.re, a.im + b.im}; }
inline Cd scale(double s, Cd a) { return {s * a.re, s * a.im}; }

// One Hermitian 2 x 2 correlation [[r00, r01], [r01^*, r11]].
struct Herm2 {
  double r00;
  double r11;
  Cd r01;
};

// The two correlations of one channel and bin (two-frame filter).
struct Corr2 {
  Herm2 rx;
  Herm2 ry;
};

// r = 0.25 r + 0.75 v v^H for v = (v0, v1).
inline void update_herm2(Herm2& r, const ComplexFloat& v0, const ComplexFloat& v1) {
  const Cd a = cd(v0);
  const Cd b = cd(v1);
  const double old_w = kOldWeight;
  const double new_w = kNewWeight;
  r.r00 = old_w * r.r00 + new_w * (a.re * a.re + a.im * a.im);
  r.r11 = old_w * r.r11 + new_w * (b.re * b.re + b.im * b.im);
  const Cd ab = {a.re * b.re + a.im * b.im, a.im * b.re - a.re * b.im};  // a b^*
  r.r01 = add(scale(old_w, r.r01), scale(new_w, ab));
}

// Gain of one bin from the real trace of W.
inline double bin_gain(double ns_level, double trace) {
  const double den = ns_level + trace;
  return den >= kMinDenominator ? 1.0 / den : 1.0;
}

// Stores G[p][ch][k] = conj(w[p] * gain) for p < n, unless a value is not
// finite in single precision: then the bin keeps its previous filter.
void store_filter(ComplexTensor3* G, int ch, int k, const Cd* w, int n, double gain) {
  for (int p = 0; p < n; ++p) {
    const float re = static_cast<float>(w[p].re * gain);
    const float im = static_cast<float>(-w[p].im * gain);
    if (!std::isfinite(re) || !std::isfinite(im)) return;
  }
  for (int p = 0; p < n; ++p) {
    G->data[p][ch][k].real = static_cast<float>(w[p].re * gain);
    G->data[p][ch][k].imag = static_cast<float>(-w[p].im * gain);
  }
}

// Two-frame filter of channel ch, per bin: Rx and Ry are smoothed, and with
// S = Ry + 1e-5 I the product W = S^-1 Rx is formed through the determinant
// and the adjugate of S.
//
// All of this runs in double precision. The loading is absolute, so for a
// loud echo that is (nearly) the same from frame to frame S^-1 has an
// eigenvalue near 1e5 along the direction the echo does not excite; single
// precision correlations carry rounding errors of about 1e-7 of their size
// in that direction, and S^-1 blows them up into a filter that amplifies
// (or a determinant that cancels to zero or below). Formed in double, W is
// the product of a positive definite and a positive semi-definite matrix,
// so its trace is not negative, the gain is at most 1 / ns_level, and the
// output stays within about the largest recent input of the bin. A bin whose
// determinant still comes out non-positive keeps its previous filter.
void update_filter_two(PWFRES* res, int ch) {
  Corr2* corr = static_cast<Corr2*>(res->corr2) + static_cast<size_t>(ch) * res->numbins;
  ComplexFloat* const x0 = res->xhist->data[0][ch];
  ComplexFloat* const x1 = res->xhist->data[1][ch];
  ComplexFloat* const y0 = res->yhist->data[0][ch];
  ComplexFloat* const y1 = res->yhist->data[1][ch];
  for (int k = 0; k < res->numbins; ++k) {
    Corr2& c = corr[k];
    update_herm2(c.rx, x0[k], x1[k]);
    update_herm2(c.ry, y0[k], y1[k]);
    const double a = c.ry.r00 + kLoading2;
    const double d = c.ry.r11 + kLoading2;
    const Cd b = c.ry.r01;
    const double det = a * d - (b.re * b.re + b.im * b.im);
    if (!(det > 0.0) || !std::isfinite(det)) continue;
    // adj(S) = [[d, -b], [-b^*, a]]; the first column of W and its trace:
    //   W00 = (d Rx00 - b Rx10) / det, W10 = (-b^* Rx00 + a Rx10) / det,
    //   W11 = (-b^* Rx01 + a Rx11) / det, with Rx10 = Rx01^*.
    const Cd rx00 = {c.rx.r00, 0.0};
    const Cd rx11 = {c.rx.r11, 0.0};
    const Cd rx01 = c.rx.r01;
    const Cd rx10 = {rx01.re, -rx01.im};
    const Cd nb = {-b.re, -b.im};
    const Cd nbc = {-b.re, b.im};
    const Cd w00 = add(scale(d, rx00), mul(nb, rx10));
    const Cd w10 = add(mul(nbc, rx00), scale(a, rx10));
    const Cd w11 = add(mul(nbc, rx01), scale(a, rx11));
    const Cd w[2] = {scale(1.0 / det, w00), scale(1.0 / det, w10)};
    const double trace = (w00.re + w11.re) / det;
    store_filter(res->G, ch, k, w, 2, bin_gain(res->ns_level, trace));
  }
}

// One-frame filter of channel ch, per bin: the inversion lemma's update of
// the inverse echo power, p = p / (0.25 + 0.75 p |y|^2), which is that of
// the general path below for one frame, is taken in this form in double
// precision: the general form subtracts two values of the order of the
// initial 100000 and leaves a wrong, even negative inverse (a gain above 1)
// for the first blocks. Rx, the rescaling and the gain are as there.
void update_filter_one(PWFRES* res, int ch) {
  const double old_w = kOldWeight;
  const double new_w = kNewWeight;
  ComplexFloat* rx = res->Rx[ch]->data[0][0];
  ComplexFloat* ry = res->Ry[ch]->data[0][0];
  const ComplexFloat* x = res->xhist->data[0][ch];
  const ComplexFloat* y = res->yhist->data[0][ch];
  for (int k = 0; k < res->numbins; ++k) {
    const double xx =
        static_cast<double>(x[k].real) * x[k].real + static_cast<double>(x[k].imag) * x[k].imag;
    const double yy =
        static_cast<double>(y[k].real) * y[k].real + static_cast<double>(y[k].imag) * y[k].imag;
    const double rxk = old_w * rx[k].real + new_w * xx;
    double inv = ry[k].real / (old_w + new_w * ry[k].real * yy);
    if (inv > kRescaleThreshold) inv *= kRescaleFactor;
    rx[k] = ComplexFloat{static_cast<float>(rxk), 0.0f};
    ry[k] = ComplexFloat{static_cast<float>(inv), 0.0f};
    const double wk = static_cast<double>(ry[k].real) * rx[k].real;
    const Cd w = {wk, 0.0};
    store_filter(res->G, ch, k, &w, 1, bin_gain(res->ns_level, wk));
  }
}

// Filter of channel ch with P != 2: the inverse of Ry is updated directly
// by the inversion lemma and rescaled when its trace runs away.
void update_filter_general(PWFRES* res, int ch) {
  const int n = res->P;
  BLAS_updateInvCorr_cmWith(res->Ry[ch], res->view, res->Ry[ch], kOldWeight, kNewWeight,
                            res->inv_scratch);
  BLAS_rescale_ct(res->Ry[ch], kRescaleThreshold, kRescaleFactor);
  BLAS_multiply_ctct(res->Ry[ch], res->Rx[ch], res->W);
  ComplexTensor3_realTraces(res->W, res->trace);
  Cd* w = static_cast<Cd*>(res->column);
  for (int k = 0; k < res->numbins; ++k) {
    for (int p = 0; p < n; ++p) w[p] = cd(res->W->data[p][0][k]);
    store_filter(res->G, ch, k, w, n, bin_gain(res->ns_level, res->trace->data[k]));
  }
}

int init_parts(PWFRES* res) {
  const int n = res->P;
  const int chs = res->numchs;
  const int bins = res->numbins;
  if (ComplexTensor3_init(n, chs, bins, 0, &res->xhist) != RET_OK) return RET_NO_MEMORY;
  if (ComplexTensor3_init(n, chs, bins, 0, &res->yhist) != RET_OK) return RET_NO_MEMORY;
  if (n == 2) {
    res->corr2 = std::calloc(static_cast<size_t>(chs) * bins, sizeof(Corr2));
    if (res->corr2 == nullptr) return RET_NO_MEMORY;
  } else {
    res->Rx = static_cast<ComplexTensor3**>(std::calloc(static_cast<size_t>(chs), sizeof(void*)));
    res->Ry = static_cast<ComplexTensor3**>(std::calloc(static_cast<size_t>(chs), sizeof(void*)));
    if (res->Rx == nullptr || res->Ry == nullptr) return RET_NO_MEMORY;
    for (int i = 0; i < chs; ++i) {
      if (ComplexTensor3_init(n, n, bins, 0, &res->Rx[i]) != RET_OK) return RET_NO_MEMORY;
      if (ComplexTensor3_init(n, n, bins, 0, &res->Ry[i]) != RET_OK) return RET_NO_MEMORY;
      for (int p = 0; p < n; ++p) {
        for (int k = 0; k < bins; ++k) res->Ry[i]->data[p][p][k].real = kInitialInverse;
      }
    }
    if (ComplexTensor3_init(n, n, bins, 0, &res->W) != RET_OK) return RET_NO_MEMORY;
    if (Vector_init(bins, 0, &res->trace) != RET_OK) return RET_NO_MEMORY;
    res->column = std::calloc(static_cast<size_t>(n), sizeof(Cd));
    res->inv_scratch = static_cast<ComplexFloat*>(
        std::calloc(static_cast<size_t>(BLAS_updateInvCorrScratch(n)), sizeof(ComplexFloat)));
    if (res->column == nullptr || res->inv_scratch == nullptr) return RET_NO_MEMORY;
  }
  if (ComplexMatrix_init(n, bins, 1, &res->view) != RET_OK) return RET_NO_MEMORY;
  if (ComplexTensor3_init(n, chs, bins, 0, &res->G) != RET_OK) return RET_NO_MEMORY;
  return RET_OK;
}

}  // namespace

int PWFRES_init(const PWFRES_Params* params, PWFRES** out) {
  LINALG_ASSERT(params->numchs > 0);
  LINALG_ASSERT(params->numrefs > 0);
  LINALG_ASSERT(params->numbins > 0);
  LINALG_ASSERT(params->ns_power >= 0);
  LINALG_ASSERT(params->ns_level >= 0.0f);
  PWFRES* res = static_cast<PWFRES*>(std::calloc(1, sizeof(PWFRES)));
  if (res == nullptr) return RET_NO_MEMORY;
  res->numchs = params->numchs;
  res->numrefs = params->numrefs;
  res->numbins = params->numbins;
  res->P = params->ns_power == 0 ? 2 : params->ns_power;
  res->ns_level = params->ns_level;
  const int rc = init_parts(res);
  if (rc != RET_OK) {
    PWFRES_free(res);
    return rc;
  }
  *out = res;
  return RET_OK;
}

void PWFRES_free(PWFRES* res) {
  if (res == nullptr) return;
  ComplexTensor3_free(res->xhist);
  ComplexTensor3_free(res->yhist);
  std::free(res->corr2);
  for (int i = 0; i < res->numchs; ++i) {
    if (res->Rx != nullptr) ComplexTensor3_free(res->Rx[i]);
    if (res->Ry != nullptr) ComplexTensor3_free(res->Ry[i]);
  }
  std::free(res->Rx);
  std::free(res->Ry);
  ComplexTensor3_free(res->W);
  ComplexMatrix_free(res->view);
  Vector_free(res->trace);
  ComplexTensor3_free(res->G);
  std::free(res->column);
  std::free(res->inv_scratch);
  std::free(res);
}

int PWFRES_numChannels(const PWFRES* res) { return res->numchs; }
int PWFRES_numRefs(const PWFRES* res) { return res->numrefs; }
int PWFRES_numBins(const PWFRES* res) { return res->numbins; }
int PWFRES_delayBlocks(const PWFRES*) { return 0; }
void PWFRES_lockOutput(PWFRES*) {}
void PWFRES_unlockOutput(PWFRES*) {}

void PWFRES_process(PWFRES* res, const PWFRES_Data* data) {
  const PWFRES* this1 = res;
  ComplexMatrix* nearend = data->nearend;
  ComplexMatrix* echo = data->echo;
  LINALG_ASSERT(nearend->numrows == this1->numchs && nearend->numcols == this1->numbins);
  LINALG_ASSERT(echo->numrows == this1->numchs && echo->numcols == this1->numbins);
  FlushDenormals flush;

  // 1. Newest frames into slice 0.
  ComplexTensor3_shiftIn(res->xhist, 3, nearend);
  ComplexTensor3_shiftIn(res->yhist, 3, echo);

  // 2. Nothing to suppress while channel 0's echo estimate is silent.
  if (BLAS_rowNormSquare_cm(echo, 0) < kEchoEnergyGate) return;

  // 3. Correlations and filter per channel.
  for (int i = 0; i < res->numchs; ++i) {
    if (res->P == 2) {
      update_filter_two(res, i);
    } else if (res->P == 1) {
      update_filter_one(res, i);
    } else {
      ComplexTensor3_lateralSlice(res->xhist, i, res->view);
      BLAS_updateCorr_cm(res->Rx[i], res->view, res->Rx[i], kOldWeight, kNewWeight);
      ComplexTensor3_lateralSlice(res->yhist, i, res->view);
      update_filter_general(res, i);
    }
  }

  // 4. nearend[i] = sum_p G[p][i] x[p][i]; the newest frame is kept in the
  // history, so the output matrix can be cleared first.
  const size_t row_bytes =
      sizeof(ComplexFloat) * static_cast<size_t>(nearend->numNeonColumns) * kLinalgGroupSize;
  for (int i = 0; i < res->numchs; ++i) std::memset(nearend->data[i], 0, row_bytes);
  BLAS_entryMultiplySumRows_ctct(res->G, res->xhist, nearend);
}
