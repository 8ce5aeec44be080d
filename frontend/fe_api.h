/* Front-end block chain: echo cancellation of 16-bit mono microphone PCM
 * against the playback reference.
 *
 *   fe_config cfg;
 *   fe_get_defaultParams(&cfg);
 *   cfg.aes_model_file = "workspace/mindaes.bin";
 *   void* h = fe_init(&cfg);               // null on failure
 *   fe_reset(h, FE_RESET_MODE_CHAIN);
 *   fe_process(h, mic, ref, bytes, out, tap, &out_bytes);
 *   fe_uninit(&h);
 *
 * Input of any length is cut into 10 ms blocks; every whole block yields one
 * block of cleaned signal in `out` and, when `tap` is given, one block of the
 * recognition tap. A handle is used by one thread at a time.
 *
 * Size of `out` (and `tap`): one call writes every whole block pending, the
 * remainder of earlier calls first, so at most `bytes` rounded up to whole
 * blocks; both must hold
 *   (bytes + FE_BLOCK_BYTES(rate) - 1) / FE_BLOCK_BYTES(rate) * FE_BLOCK_BYTES(rate)
 * bytes, FE_BLOCK_BYTES being 320 at 16 kHz and 960 at 48 kHz. A 1-byte
 * call after a 319-byte call at 16 kHz writes 320 bytes.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
enum {
  FE_OK = 0,
  FE_ERR_NULL = -1,          /* null handle or argument */
  FE_ERR_LENGTH = -2,        /* bad length or mode */
  FE_ERR_RESET_MODE = -3,    /* unsupported reset mode */
  FE_ERR_REF_UNDERRUN = -12, /* reference underrun in fe_process */
  FE_ERR_INTERNAL = -99      /* an internal failure, such as memory running out */
};

/* Algorithm types (fe_config.alg_type). */
enum {
  FE_ALG_TYPE_AEC = 5, /* the echo-cancelling chain */
  FE_ALG_TYPE_RTC = 6  /* the second algorithm; not available */
};

/* Reset modes of fe_reset. */
enum {
  FE_RESET_MODE = 0,      /* not supported: empties the FIFOs and returns -3 */
  FE_RESET_MODE_CHAIN = 1 /* empties the FIFOs and restarts the chain's delay estimate */
};

typedef struct fe_config {
  const char* aes_model_file;    /* echo-suppression mask model; null leaves the stage out */
  const char* nnmask_model_file; /* noise-suppression mask model; null leaves it out */
  const char* vad_model_file;    /* double-talk detector text model; null leaves it out */
  int32_t sampling_rate;         /* Hz; 16000 or 48000 [16000] */
  int32_t mic_num;               /* must be 1 */
  int32_t ref_num;               /* must be 1 */
  int32_t out_num;               /* must be 1 */
  int32_t bytes_per_sample;      /* must be 2 */
  int32_t alg_type;              /* FE_ALG_TYPE_AEC [5] */
  int32_t alg_TDE_enable;        /* delay estimator on [1]; values above 1 count as 1 */
  int32_t alg_TDE_fixed;         /* fixed reference delay in ms, 1..500 used [100] */
  int32_t alg_TDE_auto;          /* delay search range in ms, 81..500 used [300] */
  int32_t alg_AEC_enable;        /* filter banks, echo canceller, residual suppressor [1] */
  int32_t alg_ANS_enable;        /* not read by the chain [0] */
  int32_t alg_AGC_enable;        /* not read by the chain [0] */
  int32_t alg_VAD_delay;         /* delay in ms of the output behind the detector gate [-1] */
  int32_t alg_AES_alignEn;       /* align the mask's inputs with the filter banks [1] */
  float alg_AES_beta_vad;        /* main mask exponent; negative: from the model [-1] */
  float alg_AES_beta_asr;        /* recognition mask exponent; negative: from the model [-1] */
  const char* asr_src;           /* stage that feeds the tap ["aes_asr"] */
  int32_t alg_SCALE_enable;      /* output fades applied [1] */
  /* The subband echo canceller's filter and estimator (with alg_AEC_enable).
   * 0 in any of them keeps the chain's own setting; fe_init refuses (null,
   * with an error in the log) a value outside its range. */
  int32_t alg_AEC_taps; /* filter taps per bin (10 ms frames), 2..64; 0: 2 [0] */
  int32_t alg_AEC_mode; /* estimator schedule: 1..16 one level, 101..116 with a one-tap
                         * second level on the residual; the last two digits m set how
                         * often a bin is re-estimated (m <= 1: every block, ..., 11-16:
                         * every 20 blocks); 0: 1 when alg_TDE_auto <= 200, else 101 [0] */
  float alg_AEC_forget; /* forgetting factor of the per-bin estimator per re-estimation,
                         * 0.5..0.999; 0: the estimator's own (0.8 with one level, 0.85
                         * with two) [0] */
  /* How the chain follows a moving delay estimate (with alg_TDE_enable). */
  int32_t alg_TDE_minMove;   /* after its first estimate, the applied delay moves only by
                              * this many ms or more, 5..100; 0: 81 samples (about 5 ms) [0] */
  int32_t alg_AEC_restart;   /* 1: the canceller's estimates start again when the applied
                              * delay moves, and once more when its window holds only frames
                              * from after the move; 0 keeps them [0] */
  int32_t alg_AEC_divergeMs; /* the canceller's estimates start again when its output (after
                              * the residual suppressor) stays 0.5 dB or more above the
                              * microphone for this many ms while the far end plays, then not
                              * again for 1 s (nor for 1 s after a restart at a move of the
                              * applied delay); 50..2000; 0: never [0] */
  int32_t alg_AES_removed;   /* the mask channel that is given what the canceller and
                              * suppressor removed from the microphone (the microphone less
                              * channel 0): 2 in place of the microphone, 3 (a model of four
                              * channels or more) beside it; 0: none [0] */
  int32_t alg_TDE_confirm;   /* after its first estimate, the applied delay moves only when
                              * this many estimates in a row (about one per 50 ms of
                              * far-end speech) agree on the new delay, 1..100; 0: 1 [0] */
  float alg_AEC_robust;      /* a re-estimation of a bin in whose window the echo estimate is
                              * less than this many times the residual (the microphone less
                              * it) weighs that much less (at least a tenth), after the bin's
                              * first 5 re-estimations; 0.01..100; 0: every re-estimation
                              * weighs the same [0] */
  /* The residual echo suppressor (with alg_AEC_enable). */
  int32_t alg_RES_power; /* frames of its multi-frame Wiener filter, 1..8; 0: 2 [0] */
  float alg_RES_level;   /* the level added to the filter's trace (the share of the echo
                          * estimate it takes the residual echo to be), 0.001..10;
                          * 0: 0.2 [0] */
  int32_t alg_TDE_keep;  /* 1: at a bypass entry (1 s of silent reference) the fresh delay
                          * estimator keeps the applied delay, which its estimates then move
                          * as later estimates do (alg_TDE_minMove, alg_TDE_confirm); 0: it
                          * starts from the fixed delay alone [0] */

  int32_t alg_TDE_oldPeak; /* after its first estimate, the applied delay moves only when the
                            * correlation at the applied delay has fallen below this
                            * percentage of the new delay's peak (the echo has left it),
                            * 1..99; 0: no such test [0] */
  int32_t alg_TDE_inRange; /* 1: a delay estimate beyond the search range (alg_TDE_auto) is
                            * taken for none; 0: the whole correlation (about twice the range)
                            * is searched [0] */

  int32_t alg_SCALE_noLaterFade; /* 1: the output does not fade in when it comes back from
                                  * the bypass after the first time (the first return's and
                                  * fe_apply_scale's fades stay); 0: 40 blocks each time [0] */

  float alg_AEC_loading;   /* the loading added to the reference power of the canceller's
                            * estimators: below it a reference's bin is taken to carry no
                            * echo; 1e-9..1; 0: 0.001, with which the echo of a reference
                            * quieter than about -40 dBFS is cancelled less [0] */
  float alg_AEC_overdrive; /* the canceller's overdrive stage: the echo of a loudspeaker's
                            * saturation, estimated from a saturating function of the
                            * reference through the canceller's filters with one gain per
                            * bin, the gains' forgetting factor per block; 0.9..0.9999;
                            * 0: no such stage [0] */
  float alg_AES_comfort;   /* comfort noise on the recognition tap "aes_asr": each bin of the
                            * mask's recognition output is raised to this many times the
                            * noise floor of the mask's input (its least smoothed power over
                            * about 2 s) with noise of random phase, where the mask's gains
                            * took it lower, so that a recognizer hears a steady background
                            * instead of holes that come and go with the echo; the main
                            * output is not touched; 0.01..4; 0: none [0] */
} fe_config;

/* Fills `cfg` with the defaults; -1 for null. */
int fe_get_defaultParams(fe_config* cfg);

/* "<library date>;<algorithm version>" for `type` (a static buffer). */
const char* fe_get_version(int type);

/* Creates a front end; null when `cfg` is null or not supported, or when a
 * configured model cannot be read or is not a regular file (a folder, a
 * device, a FIFO: refused before it is opened). The configuration's strings
 * must stay valid until fe_uninit. */
void* fe_init(const fe_config* cfg);

/* Releases the front end and nulls `*handle`; -1 for a null handle. */
int fe_uninit(void** handle);

/* Empties the input FIFOs; mode FE_RESET_MODE_CHAIN also restarts the chain.
 * -1 null handle, -2 unknown mode, -3 FE_RESET_MODE. */
int fe_reset(void* handle, int mode);

/* Bytes of one 10 ms block at `rate` Hz (16-bit mono). */
#define FE_BLOCK_BYTES(rate) ((rate) / 50)

/* Feeds `bytes` of microphone and reference PCM (every byte is taken, of any
 * length) and writes every whole block processed into `out` (and `tap` when
 * not null), which must hold `bytes` rounded up to whole blocks (see above);
 * `*out_bytes` is the byte count written. -2 for bytes <= 0 or above INT_MAX
 * rounded down to whole blocks, -1 for null arguments, -12 when the reference
 * ran short (that microphone block is lost); a failure of the chain ends the
 * call with its code, `*out_bytes` counting what was written before it. */
int fe_process(void* handle, const char* mic, const char* ref, int bytes, char* out, char* tap,
               int* out_bytes);

/* Fades the output in over the next `ms` milliseconds. -1 null, -2 ms <= 0. */
int fe_apply_scale(void* handle, int ms);

#ifdef __cplusplus
}
#endif
