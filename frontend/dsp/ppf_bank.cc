/*
 * Splits blocks of real samples into packed subband spectra and rebuilds samples from them, with
 * six weighted segments per frame folded into a transform of twice the block size. Analysis
 * pre-emphasises a block, keeps it among the six newest, folds these and transforms the result;
 * synthesis runs the inverse transform, spreads it over six accumulators and emits the one that is
 * complete. Both keep their blocks in lists of pointers that rotate once per call, while the
 * coefficients stay at fixed positions. Emphasis state and block lists carry over between calls,
 * so a bank serves one continuous stream, in order. The scratch frame and row views belong to the
 * bank, so two threads cannot process with the same one at once.
 */
#include "frontend/dsp/ppf_bank.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "frontend/linalg/BLAS.h"
#include "frontend/linalg/fft_wrapper.h"
#include "frontend/linalg/linalg_assert.h"

namespace {

constexpr int kSegments = kPPFBankSegments;
// Shared by both directions: the de-emphasis cancels the pre-emphasis only while the two use the
// same factor.
constexpr float kEmphasis = 0.9f;

// The prototype points into a static table of 6 x blocksize taps and is not owned. The delay
// matters to the synthesiser alone.
struct ModeInfo {
  int blocksize;
  int delay;
  const float* prototype;
};

// For an unknown mode, info stays unwritten and must not be read. Both initialisers call this
// before they allocate, so a bad mode needs no cleanup.
bool LookupMode(int mode, ModeInfo* info) {
  switch (mode) {
    case 1: *info = ModeInfo{160, 160, _WINDOW_PPFA}; return true;
    case 5: *info = ModeInfo{320, 960, _WINDOW_PPFA_320_1920_DELAY960}; return true;
    default: return false;
  }
}

// Moves the first of the six list entries to the end.
template <typename T>
void RotateList(T* (&list)[kSegments]) {
  // Moves pointers, not samples: A B C D E F becomes B C D E F A. The former first entry can then
  // be reused as the last one.
  std::rotate(list, list + 1, list + kSegments);
}

}  // namespace

// Segment p of the history is weighted by coef[p]. As blocks age they move down through the
// history positions and so meet different coefficients, although the coefficients themselves stay
// put.
struct PPFBankAnalyzer {
  int numchs;
  int blocksize;
  int numbins;
  int numsegs;
  FFTWrapper* fft;             // real size 2B
  float* emphasis;             // per-channel pre-emphasis state (last input sample)
  Vector* coef[kSegments];     // a_p[t] = prototype[6B - 1 - t - pB]
  Matrix* history[kSegments];  // numchs x B each, oldest first
  Vector* frame;               // 2B folded frame
  Vector* half[2];             // views: first and second half of frame
  Vector* in_row;              // view: one row of the input
  Vector* row;                 // view: one row of a history matrix
  ComplexVector* spectrum;     // view: one row of the output
};

// Mirrors the analyser, but the coefficients are used in stored order and can therefore be views
// of the table instead of reversed copies.
struct PPFBankSynthesizer {
  int numchs;
  int blocksize;
  int numbins;
  int numsegs;
  int delay;
  FFTWrapper* fft;                 // real size 2B
  float* emphasis;                 // per-channel de-emphasis state (last output sample)
  Vector* coef[kSegments];         // views: s_p[t] = prototype[pB + t]
  Matrix* accumulator[kSegments];  // numchs x B each, the one due for output first
  Vector* frame;                   // 2B inverse transform
  Vector* half[2];                 // views: first and second half of frame
  Vector* row;                     // view: one row of an accumulator
  Vector* out_row;                 // view: one row of the output
  ComplexVector* spectrum;         // view: one row of the input
};

// ---- Analysis --------------------------------------------------------------

int PPFBankAnalyzer_init(int numchs, int mode, PPFBankAnalyzer** out) {
  LINALG_ASSERT(numchs > 0);
  ModeInfo info;
  if (!LookupMode(mode, &info)) return PPF_RET_BAD_MODE;
  // Zeroed memory leaves the members that are not yet built null, which the shared failure path
  // relies on when it frees a partly built bank.
  PPFBankAnalyzer* a = static_cast<PPFBankAnalyzer*>(std::calloc(1, sizeof(PPFBankAnalyzer)));
  if (a == nullptr) return RET_NO_MEMORY;
  const int b = info.blocksize;
  a->numchs = numchs;
  a->blocksize = b;
  a->numbins = b;
  a->numsegs = kSegments;
  // A real transform of 2B points has B + 1 distinct bins; packing the Nyquist value into element
  // 0 makes them fit the B complex entries of an output row.
  int code = FFTWrapper_init(2 * b, 0, &a->fft);
  if (code == RET_OK) {
    a->emphasis = static_cast<float*>(std::calloc(static_cast<size_t>(numchs), sizeof(float)));
    if (a->emphasis == nullptr) code = RET_NO_MEMORY;
  }
  // Once a step fails, code keeps its error and the remaining allocations are skipped, so the
  // first failure is the one returned.
  for (int p = 0; p < kSegments && code == RET_OK; ++p) {
    code = Vector_init(b, 0, &a->coef[p]);
    if (code != RET_OK) break;
    // Reverses the prototype across all six segments. With B = 160, p = 0 and t = 0 read tap 959,
    // while p = 5 and t = 159 read tap 0, so the newest sample meets the first tap.
    for (int t = 0; t < b; ++t) a->coef[p]->data[t] = info.prototype[kSegments * b - 1 - t - p * b];
    code = Matrix_init(numchs, b, 0, &a->history[p]);
  }
  if (code == RET_OK) code = Vector_init(2 * b, 0, &a->frame);
  // The vectors created with flag 1 are views without samples of their own; they have to be
  // pointed at data before use.
  if (code == RET_OK) code = Vector_init(b, 1, &a->half[0]);
  if (code == RET_OK) code = Vector_init(b, 1, &a->half[1]);
  if (code == RET_OK) code = Vector_init(b, 1, &a->in_row);
  if (code == RET_OK) code = Vector_init(b, 1, &a->row);
  if (code == RET_OK) code = ComplexVector_init(b, 1, &a->spectrum);
  if (code != RET_OK) {
    PPFBankAnalyzer_free(a);
    return code;
  }
  // Both halves alias the frame, so folding into them fills the transform's input directly. This
  // must wait until the frame is known to exist.
  Vector_setData(a->half[0], a->frame->data);
  Vector_setData(a->half[1], a->frame->data + b);
  *out = a;
  return RET_OK;
}

void PPFBankAnalyzer_free(PPFBankAnalyzer* this1) {
  // Also called by init on a bank whose later members are still null.
  if (this1 == nullptr) return;
  FFTWrapper_free(this1->fft);
  std::free(this1->emphasis);
  for (int p = 0; p < kSegments; ++p) {
    Vector_free(this1->coef[p]);
    Matrix_free(this1->history[p]);
  }
  Vector_free(this1->frame);
  Vector_free(this1->half[0]);
  Vector_free(this1->half[1]);
  Vector_free(this1->in_row);
  Vector_free(this1->row);
  ComplexVector_free(this1->spectrum);
  std::free(this1);
}

int PPFBankAnalyzer_numChannels(const PPFBankAnalyzer* this1) { return this1->numchs; }
int PPFBankAnalyzer_blockSize(const PPFBankAnalyzer* this1) { return this1->blocksize; }
int PPFBankAnalyzer_numBins(const PPFBankAnalyzer* this1) { return this1->numbins; }

// At 16 kHz with 320 bins, 1000 Hz gives floor(40.5) = 40. The upper clamp is needed at half the
// sample rate: 8000 Hz gives 320, one past the end, and becomes 319.
int PPFBankAnalyzer_f2i(const PPFBankAnalyzer* this1, float fs, float f) {
  LINALG_ASSERT(f >= 0.0f && f <= fs / 2.0f);
  const int i =
      static_cast<int>(std::floor(2.0f * f * static_cast<float>(this1->numbins) / fs + 0.5f));
  return std::min(std::max(i, 0), this1->numbins - 1);
}

// Inverse of the mapping above for bin centres: bin 40 of 320 at 16 kHz is 1000 Hz. The last bin
// is 7975 Hz, since the Nyquist value has no index of its own.
float PPFBankAnalyzer_i2f(const PPFBankAnalyzer* this1, int fi, float fs) {
  LINALG_ASSERT(fi >= 0 && fi < this1->numbins);
  return static_cast<float>(fi) * fs / (2.0f * static_cast<float>(this1->numbins));
}

void PPFBankAnalyzer_process(PPFBankAnalyzer* this1, const Matrix* input, ComplexMatrix* output) {
  LINALG_ASSERT(input->numrows == this1->numchs && input->numcols == this1->blocksize);
  LINALG_ASSERT(output->numrows == this1->numchs && output->numcols == this1->numbins);
  // The oldest slot takes the new block and becomes the newest.
  RotateList(this1->history);
  // Taken after the rotation, so the write below replaces the block that has just dropped out of
  // the six-block span.
  Matrix* newest = this1->history[kSegments - 1];
  for (int i = 0; i < this1->numchs; ++i) {
    Matrix_row(input, i, this1->in_row);
    Matrix_row(newest, i, this1->row);
    // The returned state is the block's last input sample, which the next block needs as its
    // predecessor; without it there would be a step at each block border. It is kept per channel.
    this1->emphasis[i] = BLAS_preemphasis(this1->in_row, this1->row, kEmphasis, this1->emphasis[i]);
    // Fold: even segments into the first half, odd ones into the second.
    for (int p = 0; p < kSegments; ++p) {
      // Sample m of the 6B span lands at m mod 2B of the frame. With B = 160, segment 3 covers
      // samples 480 to 639 and goes to 160 to 319, the second half. Swapping the halves would flip
      // the sign of the odd bins.
      Matrix_row(this1->history[p], i, this1->row);
      Vector* half = this1->half[p % 2];
      if (p < 2) {
        // The first two segments overwrite their halves, which removes the previous channel's
        // frame without a separate clearing pass; the later four add to them.
        BLAS_entryMultiply_vv(this1->row, this1->coef[p], half);
      } else {
        BLAS_entryMultiplyAdd_vvv(half, this1->row, this1->coef[p], half);
      }
    }
    ComplexMatrix_row(output, i, this1->spectrum);
    // The spectrum view points at the caller's output row, so the transform writes its result
    // there without a copy.
    FFTWrapper_rfft(this1->fft, this1->frame, this1->spectrum);
  }
}

// ---- Synthesis -------------------------------------------------------------

int PPFBankSynthesizer_init(int numchs, int mode, PPFBankSynthesizer** out) {
  LINALG_ASSERT(numchs > 0);
  ModeInfo info;
  if (!LookupMode(mode, &info)) return PPF_RET_BAD_MODE;
  PPFBankSynthesizer* s =
      static_cast<PPFBankSynthesizer*>(std::calloc(1, sizeof(PPFBankSynthesizer)));
  if (s == nullptr) return RET_NO_MEMORY;
  const int b = info.blocksize;
  s->numchs = numchs;
  s->blocksize = b;
  s->numbins = b;
  s->numsegs = kSegments;
  s->delay = info.delay;
  int code = FFTWrapper_init(2 * b, 0, &s->fft);
  if (code == RET_OK) {
    s->emphasis = static_cast<float*>(std::calloc(static_cast<size_t>(numchs), sizeof(float)));
    if (s->emphasis == nullptr) code = RET_NO_MEMORY;
  }
  for (int p = 0; p < kSegments && code == RET_OK; ++p) {
    code = Vector_init(b, 1, &s->coef[p]);
    if (code != RET_OK) break;
    // The coefficients alias the constant table. The cast merely satisfies the view's non-const
    // pointer, and the processing below only reads through it.
    Vector_setData(s->coef[p], const_cast<float*>(info.prototype + p * b));
    code = Matrix_init(numchs, b, 0, &s->accumulator[p]);
  }
  if (code == RET_OK) code = Vector_init(2 * b, 0, &s->frame);
  if (code == RET_OK) code = Vector_init(b, 1, &s->half[0]);
  if (code == RET_OK) code = Vector_init(b, 1, &s->half[1]);
  if (code == RET_OK) code = Vector_init(b, 1, &s->row);
  if (code == RET_OK) code = Vector_init(b, 1, &s->out_row);
  if (code == RET_OK) code = ComplexVector_init(b, 1, &s->spectrum);
  if (code != RET_OK) {
    PPFBankSynthesizer_free(s);
    return code;
  }
  Vector_setData(s->half[0], s->frame->data);
  Vector_setData(s->half[1], s->frame->data + b);
  *out = s;
  return RET_OK;
}

void PPFBankSynthesizer_free(PPFBankSynthesizer* this1) {
  if (this1 == nullptr) return;
  FFTWrapper_free(this1->fft);
  std::free(this1->emphasis);
  for (int p = 0; p < kSegments; ++p) {
    // These are views of the static prototype table and own no samples, unlike the analyser's
    // reversed copies.
    Vector_free(this1->coef[p]);
    Matrix_free(this1->accumulator[p]);
  }
  Vector_free(this1->frame);
  Vector_free(this1->half[0]);
  Vector_free(this1->half[1]);
  Vector_free(this1->row);
  Vector_free(this1->out_row);
  ComplexVector_free(this1->spectrum);
  std::free(this1);
}

int PPFBankSynthesizer_numChannels(const PPFBankSynthesizer* this1) { return this1->numchs; }
int PPFBankSynthesizer_blockSize(const PPFBankSynthesizer* this1) { return this1->blocksize; }
int PPFBankSynthesizer_numBins(const PPFBankSynthesizer* this1) { return this1->numbins; }
// Reports the mode's delay for callers that align signals; the processing does not use it.
int PPFBankSynthesizer_delay(const PPFBankSynthesizer* this1) { return this1->delay; }

void PPFBankSynthesizer_process(PPFBankSynthesizer* this1, const ComplexMatrix* input,
                                Matrix* output) {
  LINALG_ASSERT(input->numrows == this1->numchs && input->numcols == this1->numbins);
  LINALG_ASSERT(output->numrows == this1->numchs && output->numcols == this1->blocksize);
  for (int i = 0; i < this1->numchs; ++i) {
    ComplexMatrix_row(input, i, this1->spectrum);
    FFTWrapper_rifft(this1->fft, this1->spectrum, this1->frame);
    // Overlap-add: even accumulators take the first half, odd ones the second.
    for (int p = 0; p < kSegments; ++p) {
      Matrix_row(this1->accumulator[p], i, this1->row);
      // Each frame adds one weighted segment to each accumulator. Because the list rotates after a
      // call, a given accumulator receives segment 5 first and segment 0 six calls later in its
      // turn, at the sixth frame.
      BLAS_entryMultiplyAdd_vvv(this1->row, this1->half[p % 2], this1->coef[p], this1->row);
    }
    // With this frame's segment 0 added, the first accumulator has its share from all six frames
    // that overlap it, so it can be output.
    Matrix_row(this1->accumulator[0], i, this1->row);
    Matrix_row(output, i, this1->out_row);
    // Runs on the finished sum, since the recursion needs final samples in order. The state
    // returned is the last output sample and continues the recursion in the next block.
    this1->emphasis[i] = BLAS_deemphasis(this1->row, this1->out_row, kEmphasis, this1->emphasis[i]);
    // Has to follow the output and precede the rotation: the accumulator is reused as the last
    // one, and the next frame adds to whatever it holds. The rotation sits outside the channel
    // loop because the channels share the list.
    Vector_fill(this1->row, 0.0f);
  }
  // The emptied accumulator moves to the end.
  RotateList(this1->accumulator);
}
