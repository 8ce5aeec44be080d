// Subband echo canceller: per-bin multi-tap filters over past reference
// frames, estimated in the modulation domain, with an optional one-tap second
// level on the residual and an optional overdrive stage (see
// TwoLevelAEC_setOverdrive).
//
// Every block the newest microphone and reference frames (channels x bins)
// join histories of U frames. A rotating share of the bins is re-estimated:
// the U values of a bin over time are windowed (square-root Hann) and
// transformed, a forgetting-factor least-squares estimator per bin gives the
// echo path per modulation frequency, and its inverse transform becomes the
// bin's F filter taps (tap 0 the lag -1 value, tap l the lag l - 1 value).
// All bins are filtered every block. The filter sees one reference frame
// ahead of the microphone frame it cleans, so the output is one block late.
//
//   TwoLevelAEC_Params p = {1, 1, 160, 1, 101.0f, 0.0f, 0.0f};
//   TwoLevelAEC* aec = nullptr;
//   TwoLevelAEC_init(&p, &aec);
//   TwoLevelAEC_Data d = {mic, ref, nearend, echo};   // channels x bins spectra
//   TwoLevelAEC_process(aec, &d);
//   TwoLevelAEC_free(aec);
#pragma once

#include <stdint.h>

#include "frontend/dsp/aux_iva_aec.h"
#include "frontend/dsp/block_mixer.h"
#include "frontend/linalg/ComplexMatrix.h"
#include "frontend/linalg/ComplexTensor3.h"
#include "frontend/linalg/Matrix.h"
#include "frontend/linalg/Vector.h"
#include "frontend/linalg/cpu_features.h"
#include "frontend/linalg/fft_wrapper.h"

struct TwoLevelAEC_Params {
  int32_t nummics;    // microphone channels
  int32_t numrefs;    // reference channels
  int32_t numbins;    // bins per block
  int32_t aec_power;  // filter taps per bin minus one; 0 means 16
  float mode;    // truncated to m; m < 1 means 116; m > 100 adds the second level, m % 100 is used
  float forget;  // first-level forgetting factor; <= 0: 0.8 (one level) or 0.85 (two); > 1: 1
  float gain;    // output gain in dB; 0 is unity
};

// The four spectra of one block; the layout is shared with the block chain.
struct TwoLevelAEC_Data {
  ComplexMatrix* mic;      // nummics x numbins, input
  ComplexMatrix* ref;      // numrefs x numbins, input
  ComplexMatrix* nearend;  // nummics x numbins, output: echo-cancelled, one block late
  ComplexMatrix* echo;     // nummics x numbins, output: echo estimate
};

// Values derived from the parameter record.
struct TwoLevelAEC_Settings {
  int two_levels;       // the second, one-tap level is present
  int update_interval;  // I: a bin is re-estimated every I blocks
  int bins_per_block;   // numbins / I, at least 1
  int fft_size;         // U: frames of history and modulation transform size
  int filter_length;    // F: taps per bin
  float forget1;        // first-level forgetting factor
  float forget2;        // second-level forgetting factor
  float linear_gain;    // sqrt(10^(gain / 10))
};

struct TwoLevelAEC {
  int nummics;
  int numrefs;
  int numbins;
  TwoLevelAEC_Settings settings;
  // The build: the reference re-estimates one bin at a time through an
  // estimator per bin (est); the others, with one reference, kFFTLanes
  // neighbouring bins at a time, their estimates in lane_Q and lane_P (the
  // same arithmetic per value, so the same bits). With two references every
  // build re-estimates through est; the mixer runs the build's filter sums.
  LinalgKernels kernels;
  int cursor;                // next bin to re-estimate
  ComplexTensor3* mic_hist;  // U x nummics x numbins, newest frame last
  ComplexTensor3* ref_hist;  // U x numrefs x numbins
  ComplexVector* work;       // U values of one bin over time
  ComplexVector* rowview;    // view of one modulation row or echo-path tube
  ComplexMatrix* mic_mod;    // nummics x U modulation spectra of one bin
  ComplexMatrix* ref_mod;    // numrefs x U
  Vector* window;            // U-point square-root Hann window
  FFTWrapper* fft;           // complex U-point transforms
  AuxIVAAEC** est;           // numbins first-level estimators (K = U)
  BlockMixer* mixer;         // numrefs inputs, nummics outputs, F taps
  AuxIVAAEC* second;         // second level (numbins bins, with outputs), or null
  ComplexMatrix* prev_mic;   // view: microphone frame one block old
  ComplexMatrix* prev_ref;   // view: reference frame one block old
  ComplexMatrix* echo1;      // nummics x numbins first-level echo (two levels)
  ComplexMatrix* residual;   // nummics x numbins first-level residual (two levels)
  ComplexTensor3* lane_Q;    // nummics x U x numbins cross-correlations (lanes builds)
  Matrix* lane_P;            // U x numbins reference powers (lanes builds)
  float* lanes;              // scratch of the lanes builds (split re/im, kFFTLanes wide)
  float robust;              // see TwoLevelAEC_setRobust; 0: off
  float loading;             // see TwoLevelAEC_setLoading
  int* updates;              // re-estimations of each bin since init, counted up to
                             // kTwoLevelAECRobustWarmUp (a restart sets it there)
  int realign_left;          // frames until the histories hold none from before the
                             // last TwoLevelAEC_realign (0: none pending)
  // The overdrive stage (TwoLevelAEC_setOverdrive), all null while it is off.
  ComplexMatrix* od_frame;     // numrefs x numbins overdrive reference, given every block
  BlockMixer* od_mixer;        // the first level's filters over the overdrive reference
  AuxIVAAEC* od_est;           // one gain per bin (numbins bins, with outputs)
  ComplexMatrix* od_filtered;  // 1 x numbins overdrive reference through the filters
  ComplexMatrix* od_echo;      // 1 x numbins its echo (the gains applied)
  ComplexMatrix* od_out;       // 1 x numbins the residual less that echo
};

// Re-estimations of a bin after init that weigh 1 whatever the robust
// weighting finds (so that an estimator starting from nothing converges).
// A restart does not give them again: it follows a move of the alignment,
// an echo-path change that often comes in double talk, and windows that
// weighed 1 there would hold the near end as long as the estimates
// remember them.
constexpr int kTwoLevelAECRobustWarmUp = 5;
// The least weight of a re-estimation under the robust weighting.
constexpr float kTwoLevelAECRobustFloor = 0.1f;

// Derives the settings of a parameter record (no checks, no allocation).
void TwoLevelAEC_settings(const TwoLevelAEC_Params* params, TwoLevelAEC_Settings* out);

// Fatal unless nummics, numrefs and numbins are positive and aec_power is
// not negative. Returns 0, -95 or the error of a part (nothing allocated
// then).
int TwoLevelAEC_init(const TwoLevelAEC_Params* params, TwoLevelAEC** out);
// As TwoLevelAEC_init with the given build (TwoLevelAEC_init takes the best
// one; AVX2 only where the processor has it). For tests and benchmarks.
int TwoLevelAEC_initWith(const TwoLevelAEC_Params* params, LinalgKernels kernels,
                         TwoLevelAEC** out);
void TwoLevelAEC_free(TwoLevelAEC* aec);
// Robust weighting of the first level's re-estimations (0, the default:
// every re-estimation weighs the same). With a ratio c > 0 a re-estimation of
// a bin adds its window's statistics with the weight (E / R) / c, clamped to
// [kTwoLevelAECRobustFloor, 1], where E is the energy of the current echo
// estimate over the window's modulation spectra and R that of the microphone
// less it: a window in which the residual is more than 1 / c of the echo
// estimate (the near end talking, in double talk) teaches the echo path less.
// A bin's first kTwoLevelAECRobustWarmUp re-estimations after init weigh 1;
// after a restart the weighting applies from the first. Fatal
// unless 0 <= ratio <= 100.
void TwoLevelAEC_setRobust(TwoLevelAEC* aec, float ratio);
// The loading added to every estimator's reference power
// (kAuxIVAAECLoading from init). A bin whose reference statistics are not
// well above it is taken to carry little echo: that keeps an estimator from
// fitting the microphone to a reference too weak to carry any, and also
// from following a quiet one. The overdrive stage's estimator takes
// kTwoLevelAECOverdriveLoading of it. Fatal unless positive.
void TwoLevelAEC_setLoading(TwoLevelAEC* aec, float loading);

// The overdrive stage's loading over the estimators' (TwoLevelAEC_setLoading):
// the overdrive reference lies 20-30 dB below the reference, and with the
// estimators' own loading the stage would leave a quiet loudspeaker's
// overdrive alone.
constexpr float kTwoLevelAECOverdriveLoading = 1e-3f;

// Zeroes every bin's estimates (both levels), ends the robust weighting's
// warm-up, and keeps the histories and the filters: each bin's filter is
// re-estimated from the new statistics as the bins come round. For an echo
// path that has changed under the same alignment.
void TwoLevelAEC_restart(TwoLevelAEC* aec);
// For a reference whose alignment has moved: a restart now, and another
// once the histories hold no frame from before the move, U + straddling
// frames later (straddling: the frames after the move that still carry
// some of the signal from before it, as an analysis bank's window does).
// The re-estimations in between see windows that mix the two alignments;
// kept in the statistics, they would bias every later estimate for as long
// as the forgetting factor remembers them (seconds). Their filters serve
// until the bins come round after the second restart. A TwoLevelAEC_restart
// in between leaves the second one pending; another realignment counts
// afresh. Fatal unless straddling >= 0.
void TwoLevelAEC_realign(TwoLevelAEC* aec, int straddling);

// The overdrive stage: a loudspeaker driven into saturation adds to its
// echo a part that the first level's linear filters do not follow. With the
// stage on, the caller writes every block's frame of an overdrive reference
// (a memoryless saturating function of each reference less its linear part,
// analysed as the reference is; see overdrive_ref.h) into
// TwoLevelAEC_overdriveFrame before TwoLevelAEC_process. The stage filters
// it with the first level's filters (the room carries the overdrive as it
// carries the rest of the sound; with several references their filtered
// overdrives add up) and takes the result, times a gain per bin, from the
// first level's residual (before the second level, if any); the gains come
// from a forgetting-factor least-squares estimator updated every block with
// the factor `forget`. One gain per bin over seconds of blocks takes in next
// to nothing of a near end. Restarts and realignments keep the gains: they
// belong to the loudspeaker. Returns 0 or -95 (the stage is off then);
// calling it again starts the stage afresh. Fatal unless 0 < forget < 1 and
// the canceller has one microphone.
int TwoLevelAEC_setOverdrive(TwoLevelAEC* aec, float forget);
// The frame the caller fills for the overdrive stage (numrefs x numbins),
// owned by the canceller; null while the stage is off.
ComplexMatrix* TwoLevelAEC_overdriveFrame(const TwoLevelAEC* aec);

int TwoLevelAEC_numMics(const TwoLevelAEC* aec);
int TwoLevelAEC_numRefs(const TwoLevelAEC* aec);
int TwoLevelAEC_numBins(const TwoLevelAEC* aec);
int TwoLevelAEC_delayBlocks(const TwoLevelAEC* aec);  // 1
// The filter of microphone m and reference r (F x numbins), for inspection.
ComplexMatrix* TwoLevelAEC_filter(const TwoLevelAEC* aec, int m, int r);

// One block: data->mic and data->ref in, data->nearend and data->echo out.
void TwoLevelAEC_process(TwoLevelAEC* aec, const TwoLevelAEC_Data* data);
