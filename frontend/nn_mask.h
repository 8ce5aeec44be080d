/* Neural echo-suppression mask: a short-time spectral suppressor driven by
 * the fixed-point network of frontend/nn/dax_nn_engine.h.
 *
 *   DaxOpt_Model* model = DaxOpt_CreateModelFromBin(path);
 *   Dax_NNmaskObj* mask = Dax_NNmaskInit(model, 16000);   // null on failure
 *   Dax_NNmaskSetFeat(mask, &cfg);                         // optional
 *   Dax_NNmaskSetBeta(mask, 1.0f, 0.5f);                   // optional
 *   per 10 ms block: Dax_NNmaskRunNs2Chs(mask, in, out, out_asr);
 *   Dax_NNmaskDeInit(mask);
 *   DaxOpt_ReleaseModel(model);                            // the caller's
 *
 * Each block holds `channels` planar blocks of rate / 100 int16 samples;
 * channel 0 is the signal to clean, the others (the echo-suppression mask's
 * reference and microphone), if any, only feed the network's log-mel
 * features. Frames of 40 ms every 20 ms are
 * analysed; the network's per-bin gains are applied to channel 0's spectrum
 * and the result is resynthesised by weighted overlap-add. The output lags
 * the input by 30 ms (480 samples at 16 kHz) plus one hop (20 ms) for every
 * frame the network holds back; it is zero until the first frame is out.
 *
 * A model with (win / 2 + 1) outputs gives the gains g directly, and each
 * output takes them as g^beta (1 leaves them; 0 too); one with twice as
 * many gives a speech and a noise estimate S and N, and the gain is
 * (S / (S + N))^beta. One exponent is the main output's and one the
 * recognition output's. One object is used by one thread.
 */
#pragma once

#include <stdint.h>

#include "frontend/nn/dax_nn_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
enum {
  DAX_NNMASK_OK = 0,
  DAX_NNMASK_ERR_NULL = -1,  /* null argument or failure */
  DAX_NNMASK_ERR_RANGE = -2, /* value out of range, or feature failure */
  DAX_NNMASK_ERR_NET = -3    /* inference failure */
};

/* Feature configuration (front-end values in brackets). */
typedef struct Dax_NNmaskFbankCfg {
  int32_t low_freq;    /* Hz, lower edge of the mel scale [20] */
  int32_t win_ms;      /* analysis window [40] */
  int32_t shift_ms;    /* hop [20] */
  int8_t dither;       /* add the fixed dither before the DC removal [0] */
  float preemph;       /* pre-emphasis coefficient [0.97] */
  int32_t num_mel;     /* mel bands per channel [80] */
  int32_t delta_order; /* delta feature order, 0: none [0] */
  int32_t delta_win;   /* delta window in frames [0] */
  float log_floor;     /* floor of the mel energies before the logarithm [1.1921e-7] */
} Dax_NNmaskFbankCfg;

typedef struct Dax_NNmaskInfo {
  char name[32];       /* "dfsmn_8_16_48k" */
  int32_t block_bytes; /* 2 x block */
  int32_t block;       /* samples per block and channel */
  int32_t hop_bytes;   /* 2 x hop */
  int32_t out_bytes;   /* 4 x network outputs */
  float gain_floor;
  int32_t rate;
  int32_t channels;
  Dax_NNmaskFbankCfg feat;
} Dax_NNmaskInfo;

typedef struct Dax_NNmaskObj Dax_NNmaskObj;
typedef struct Dax_NNmaskFbankObj Dax_NNmaskFbankObj;
typedef struct Dax_NNmaskFbankDeltaObj Dax_NNmaskFbankDeltaObj;

/* --- mask --- */

/* rate 16000 or 48000. Null when the model's input is not whole channels
 * of mel features (how many channels a caller feeds is its own check), its
 * output is neither win / 2 + 1 nor twice that, or memory runs out. The
 * model must outlive the object. */
Dax_NNmaskObj* Dax_NNmaskInit(const DaxOpt_Model* model, int rate);
/* Releases the object (not the model); -1 for null. */
int Dax_NNmaskDeInit(Dax_NNmaskObj* obj);
/* New features; every buffer is rebuilt and the stream starts over. -1 when
 * the configuration does not fit the network or the synthesis (the object
 * keeps its previous configuration). */
int Dax_NNmaskSetFeat(Dax_NNmaskObj* obj, const Dax_NNmaskFbankCfg* cfg);
/* Exponents of the main and the recognition gains, each in [0, 2]; -2 (and
 * both unchanged) otherwise. */
int Dax_NNmaskSetBeta(Dax_NNmaskObj* obj, float beta_main, float beta_asr);
/* Floor added to every gain, in [0, 1]. */
int Dax_NNmaskSetGain(Dax_NNmaskObj* obj, float gain);
/* Comfort noise on the recognition output: each bin of it is raised to
 * `level` times the noise floor of channel 0 (the least of its smoothed
 * power over about 2 s) with noise of random phase, where the gains took
 * it below that (frontend/dsp/comfort_noise.h). level in [0, 4]; 0, the
 * default, none; -2 (unchanged) otherwise, -1 when memory runs out. The
 * main output is not touched. */
int Dax_NNmaskSetComfort(Dax_NNmaskObj* obj, float level);
int Dax_NNmaskGetInfo(const Dax_NNmaskObj* obj, Dax_NNmaskInfo* info);
/* One block: `in` holds channels x block samples; `out` (and `out_asr`
 * unless null) receive block samples. out may be in. -1 for null
 * arguments, else 0. */
int Dax_NNmaskRunNs(Dax_NNmaskObj* obj, const int16_t* in, int16_t* out);
int Dax_NNmaskRunNs2Chs(Dax_NNmaskObj* obj, const int16_t* in, int16_t* out, int16_t* out_asr);
/* Features and inference of one frame (channels x hop samples), without
 * synthesis: `mask` receives the network's outputs, or all 1.0 while it
 * has none. -2 feature failure, -3 inference failure. */
int Dax_NNmaskRunGetMask(Dax_NNmaskObj* obj, const int16_t* frame, float* mask);

/* --- log-mel filter bank --- */

/* rate 8000, 16000 or 48000 (60, 80 or 120 mel bands); in_dim a multiple of
 * the band count (channels = in_dim / bands). */
Dax_NNmaskFbankObj* Dax_NNmaskFbankInit(int rate, int in_dim);
/* The network input size stays: channels become channels x old bands / new
 * bands. -1 (nothing changed) for a bad configuration. */
int Dax_NNmaskFbankSetCfg(Dax_NNmaskFbankObj* fb, const Dax_NNmaskFbankCfg* cfg);
int Dax_NNmaskFbankGetCfg(const Dax_NNmaskFbankObj* fb, Dax_NNmaskFbankCfg* cfg);
void Dax_NNmaskFbankDeInit(Dax_NNmaskFbankObj* fb);
int Dax_NNmaskFbankGetTmpMemSize(const Dax_NNmaskFbankObj* fb); /* bytes */
int Dax_NNmaskFbankSetTmpMem(Dax_NNmaskFbankObj* fb, void* mem);
int Dax_NNmaskFbankGetInLen(const Dax_NNmaskFbankObj* fb);  /* bytes per call */
int Dax_NNmaskFbankGetOutLen(const Dax_NNmaskFbankObj* fb); /* bytes of features */
int Dax_NNmaskFbankGetInChNum(const Dax_NNmaskFbankObj* fb);
int Dax_NNmaskFbankGetWinLen(const Dax_NNmaskFbankObj* fb); /* samples */
int Dax_NNmaskFbankGetHopLen(const Dax_NNmaskFbankObj* fb); /* samples */
/* Hops between the oldest sample of a frame and the newest input when its
 * features come out (the hops a window spans, plus the delta delay). */
int Dax_NNmaskFbankGetDelayFrmNum(const Dax_NNmaskFbankObj* fb);
/* One hop per channel (planar int16) in; returns the number of channels
 * whose features were written (all or none), -1 for null arguments or no
 * scratch memory. Features are channel after channel: the bands, then each
 * delta order. */
int Dax_NNmaskFbankRun(Dax_NNmaskFbankObj* fb, const int16_t* in, float* features);

/* --- delta features --- */

/* order >= 1, win >= 3 (half width N = (win - 1) / 2), dim values per frame.
 * Order k is sum_{i=1..N} i (x[t+i] - x[t-i]) / (2 sum_{i=1..N} i^2) of order
 * k - 1 (frames before the first read as the first). A frame comes out with
 * the frame `order + order x N x (order + 1)` frames after it (the delay). */
Dax_NNmaskFbankDeltaObj* Dax_NNmaskFbankDeltaInit(int order, int win, int dim);
/* Adds a frame; 1 when an output frame is ready, 0 while filling, -1 null. */
int Dax_NNmaskFbankDeltaRun(Dax_NNmaskFbankDeltaObj* d, const float* frame);
/* The latest output: the frame, then each order (order + 1) x dim values. */
const float* Dax_NNmaskFbankDeltaGetCurBuf(const Dax_NNmaskFbankDeltaObj* d);
int Dax_NNmaskFbankDeltaGetOrder(const Dax_NNmaskFbankDeltaObj* d);
int Dax_NNmaskFbankDeltaGetDelayFrmNum(const Dax_NNmaskFbankDeltaObj* d);
void Dax_NNmaskFbankDeltaDeInit(Dax_NNmaskFbankDeltaObj* d);

#ifdef __cplusplus
}
#endif
