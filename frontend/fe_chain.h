/* The front end's type-5 algorithm: the per-block echo-cancelling chain
 * behind fe_api.h, and the byte FIFOs that cut the API's input into blocks.
 *
 * Every 160-sample block runs, in this order: start ramp, delay estimation,
 * conversion to float, tap "tde", bypass input, analysis bank, subband echo
 * canceller, residual echo suppressor, synthesis bank, tap "aec", the
 * echo-suppression mask (tap "aes_asr" comes from its recognition output),
 * tap "aes", the optional noise mask and tap "nnmask", the detector gate and
 * tap "dtdvad", bypass output, the near-end check after a bypass, the
 * bypass-exit fade and the fade asked for by fe_apply_scale.
 *
 * The chain's latency counts 320 samples for the filter banks and the
 * canceller, 480 for each mask and, with a detector model, the gate's delay
 * of 16 x alg_VAD_delay samples; the bypass delays the microphone by it.
 * The processed path has that latency too, except that a gate delay of zero
 * or less adds no delay line to it: with the default -1 ms the counter (and
 * the bypass) is 16 samples short of the processed path.
 *
 * Everything is allocated by fe_kws_init; a block allocates nothing (only
 * fe_kws_reset, at bypass entry, makes a new delay estimator). A handle is
 * used by one thread at a time.
 */
#pragma once

#include <stdint.h>

#include "frontend/fe_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- byte FIFO ---------------------------------------------------------- */

typedef struct my_fifo {
  uint8_t* buffer;
  uint32_t size;
  uint32_t write_pos;
  uint32_t read_pos;
  uint32_t count;
} my_fifo;

/* Null for size 0 or out of memory. */
my_fifo* my_fifo_alloc(uint32_t size);
/* 1, or -1 for null. */
int my_fifo_free(my_fifo* f);
int my_fifo_clear(my_fifo* f);
/* Takes n bytes (only the first `size` of a larger write); when they do not
 * fit, the oldest bytes are overwritten. Returns the bytes taken, 0 for
 * n = 0, -1 for null. */
int my_fifo_put(my_fifo* f, const void* src, uint32_t n);
/* Copies min(count, n) bytes out without waiting; 0 for n = 0, -1 for null. */
int my_fifo_get_nonblock(my_fifo* f, void* dst, uint32_t n);
int my_fifo_get(my_fifo* f, void* dst, uint32_t n);
/* Bytes held, -1 for null. */
int get_fifo_count(const my_fifo* f);

/* ---- chain helpers ------------------------------------------------------ */

/* The mask exponents at the end of a model file: its last 128 bytes end with
 * ":<a>,<b>" followed only by non-digits. 0 when found, else -1. */
int get_beta_from_mdl(const char* path, float* beta_a, float* beta_b);

/* Scales n samples by max((k * 0.99 / len + 0.01)^5, 0.01), truncating. */
void fe_apply_scale_block(int16_t* block, int n, int k, int len);

/* Bookkeeping of the mask's microphone channel: the start ramp already
 * undone, and samples to leave untouched because the delay estimate moved. */
typedef struct AesRec_T {
  int32_t last_delay;
  int32_t ramp_undone;
} AesRec_T;

/* Divides the start ramp out of n microphone samples (see fe_chain.cc). */
void recover_var_len(AesRec_T* rec, int32_t* skip, int ramp_blocks, int16_t* samples, int n);

/* ---- the chain ---------------------------------------------------------- */

/* Optional per-stage clock of a chain (for benchmarks): when set, every block
 * adds the nanoseconds spent in each stage. */
enum {
  FE_STAGE_TDE = 0, /* ramp and delay estimation */
  FE_STAGE_BANKS,   /* analysis and synthesis banks, conversions, bypass */
  FE_STAGE_AEC,     /* subband echo canceller */
  FE_STAGE_RES,     /* residual echo suppressor */
  FE_STAGE_MASK,    /* echo-suppression and noise masks */
  FE_STAGE_REST,    /* detector gate, near-end check, fades */
  FE_STAGE_COUNT
};
typedef struct FeStageTimes {
  int64_t ns[FE_STAGE_COUNT];
  int64_t blocks;
  int64_t resets; /* blocks that entered the bypass (and made a new delay estimator) */
} FeStageTimes;

typedef struct FeAecHandle FeAecHandle;

/* Builds the chain of a validated configuration; null on any failure (the
 * reason is logged). The configuration must outlive the chain. */
FeAecHandle* fe_kws_init(const fe_config* cfg);
/* Releases the chain and nulls *h; 0. */
int fe_kws_uninit(FeAecHandle** h);
/* Returns the delay estimator to its initial state, as a new one with the
 * same settings would be, without allocating, and starts the divergence
 * watch's count again; 0. */
int fe_kws_reset(FeAecHandle* h);
/* Processes bytes (a multiple of 320) of 16 kHz mono microphone and reference
 * PCM; out (and tap unless null) receive as many bytes. -2 for a length that
 * is not a multiple of 320. */
int fe_kws_process_micref(FeAecHandle* h, const int16_t* mic, const int16_t* ref, int bytes,
                          int16_t* out, int16_t* tap, int* out_bytes);
/* Fades the output in over ms / 10 blocks. */
int fe_kws_apply_scale(FeAecHandle* h, int ms);
const char* fe_kws_get_version(void);

/* The chain's latency counter in samples: the bypass path's delay (see the
 * top of this file for the processed path). */
int fe_kws_latency(const FeAecHandle* h);
/* Per-stage clock; null stops the timing. */
void fe_kws_set_stage_times(FeAecHandle* h, FeStageTimes* times);

/* Diagnostics: leaves out the residual echo suppressor (FE_STAGE_RES) when
 * `skip` is non-zero, so that the canceller's own output can be measured. */
void fe_kws_skip_stage(FeAecHandle* h, int stage, int skip);

/* Diagnostics: `hook` (null to stop) receives every block the
 * echo-suppression mask is given, just before it runs: `channels` planar
 * blocks of 160 samples (cleaned signal, aligned reference and, with three
 * or more channels, the microphone with the start ramp undone; any further
 * channels are zero). */
typedef void (*FeMaskInputHook)(void* user, const int16_t* input, int channels);
void fe_kws_set_mask_input_hook(FeAecHandle* h, FeMaskInputHook hook, void* user);

/* The front-end handle's chain (null for another algorithm type). */
FeAecHandle* fe_get_kws_handle(void* fe_handle);

/* The second algorithm is not available: these only print that they were
 * called. */
void* fe_rtc16k_init(const fe_config* cfg);
int fe_rtc16k_get_length(void* h);
int fe_rtc16k_reset(void* h);
int fe_rtc16k_process_micref(void* h, const int16_t* mic, const int16_t* ref, int bytes,
                             int16_t* out, int* out_bytes);
int fe_rtc16k_uninit(void** h);
int fe_rtc16k_get_stats(void* h);
void* fe_rtc48k_init(const fe_config* cfg);
int fe_rtc48k_get_length(void* h);
int fe_rtc48k_reset(void* h);
int fe_rtc48k_process_micref(void* h, const int16_t* mic, const int16_t* ref, int bytes,
                             int16_t* out, int* out_bytes);
int fe_rtc48k_uninit(void** h);
int fe_rtc48k_get_stats(void* h);
const char* fe_rtc_get_version(void);

#ifdef __cplusplus
}
#endif
