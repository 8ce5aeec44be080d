// The type-5 block chain of the front end (see fe_chain.h).
#include "frontend/fe_chain.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/runtime/log.h"
#include "frontend/dsp/aux_iva_aec.h"
#include "frontend/dsp/bypass.h"
#include "frontend/dsp/flush_denormals.h"
#include "frontend/dsp/nn_dtd.h"
#include "frontend/dsp/overdrive_ref.h"
#include "frontend/dsp/ppf_bank.h"
#include "frontend/dsp/pwf_res.h"
#include "frontend/dsp/tde.h"
#include "frontend/dsp/two_level_aec.h"
#include "frontend/linalg/ComplexMatrix.h"
#include "frontend/linalg/Matrix.h"
#include "frontend/nn/dax_nn_engine.h"
#include "frontend/nn_mask.h"

namespace {

constexpr const char* kTag = "FE_KWS";
constexpr const char* kVersion = "fe aec v2.0.202304";

constexpr int kBlock = 160;  // samples per block
constexpr int kBlockBytes = 2 * kBlock;
constexpr int kRampLen = 150;           // blocks of the start ramp
constexpr int kFirstFadeLen = 400;      // blocks of the fade after the first bypass exit
constexpr int kLaterFadeLen = 40;       // blocks of the fade after later exits
constexpr int kNearEndWait = 39;        // blocks the near-end check waits at most (after the first)
constexpr int kBankLatency = 320;       // filter banks 160 + canceller 160
constexpr int kMaskLatency = 480;       // per mask
constexpr int kAlignLine = 2 * kBlock;  // the mask inputs' delay lines: two blocks
// The divergence watch (alg_AEC_divergeMs): block energies are smoothed with
// a time constant of about 45 ms; the far end plays while a reference block
// above -50 dBFS came within 300 ms (the echo's travel); a microphone below
// -80 dBFS is not compared; the output counts as louder 0.5 dB above the
// microphone (a canceller that does little leaves its input as it is);
// after a restart, its own or one at a move of the applied delay, the watch
// rests for 1 s.
constexpr int kDivergeLine = kBankLatency / kBlock;  // the canceller output's lag in blocks
constexpr float kDivergeSmooth = 0.2f;
constexpr float kFarEndEnergy = kBlock * 1e-5f;
constexpr int kFarEndHang = 30;
constexpr float kQuietEnergy = kBlock * 1e-8f;
constexpr float kLouder = 1.122f;
constexpr int kDivergeRest = 100;

// One signal-processing module as the chain holds it: the object and its
// three operations over a record of four spectra (slot order of the module).
struct FeModule {
  void* obj;
  void (*release)(void* obj);
  void (*process)(void* obj, ComplexMatrix* const data[4]);
};

void AecRelease(void* obj) { TwoLevelAEC_free(static_cast<TwoLevelAEC*>(obj)); }
void AecProcess(void* obj, ComplexMatrix* const d[4]) {
  const TwoLevelAEC_Data data = {d[0], d[1], d[2], d[3]};
  TwoLevelAEC_process(static_cast<TwoLevelAEC*>(obj), &data);
}
int AecInit(const TwoLevelAEC_Params* params, FeModule* m) {
  TwoLevelAEC* aec = nullptr;
  const int code = TwoLevelAEC_init(params, &aec);
  if (code != 0) return code;
  *m = FeModule{aec, AecRelease, AecProcess};
  return 0;
}

constexpr int kMaxAecTaps = 64;  // filter taps per bin accepted from the configuration
constexpr float kMinAecForget = 0.5f;
constexpr float kMaxAecForget = 0.999f;
constexpr float kMinAecRobust = 0.01f;
constexpr float kMaxAecRobust = 100.0f;
constexpr float kMinAecLoading = 1e-9f;
constexpr float kMaxAecLoading = 1.0f;
constexpr float kMinAecOverdrive = 0.9f;
constexpr float kMaxAecOverdrive = 0.9999f;
constexpr float kMinAesComfort = 0.01f;
constexpr float kMaxAesComfort = 4.0f;
constexpr int32_t kMaxResPower = 8;
constexpr float kMinResLevel = 0.001f;
constexpr float kMaxResLevel = 10.0f;

// A float field of the configuration that is 0 (the chain's own value,
// `own` in the log line) or lies in [lo, hi]; false, logged, otherwise (NaN
// included).
bool FloatSettingOk(const char* name, float value, float lo, float hi, const char* own) {
  if (value == 0.0f || (value >= lo && value <= hi)) return true;
  CONV_LOGE(kTag, "%s %g is out of range (%g..%g, or 0%s).", name, static_cast<double>(value),
            static_cast<double>(lo), static_cast<double>(hi), own);
  return false;
}

// A switch of the configuration: 0 or 1; false, logged, otherwise.
bool FlagSettingOk(const char* name, int32_t value) {
  if (value == 0 || value == 1) return true;
  CONV_LOGE(kTag, "%s %d is out of range (0 or 1).", name, value);
  return false;
}

// The canceller's parameter record of a configuration (0 in a field keeps
// the chain's own value: 2 taps, mode 1 or 101 by the delay search range,
// the estimator's own forgetting factor, no robust weighting, the
// estimators' own loading, no overdrive stage), its robust weighting's
// ratio, its loading and its overdrive stage's forgetting factor; false,
// with the reason logged, for a value out of range.
bool AecParams(const fe_config* cfg, TwoLevelAEC_Params* p, float* robust, float* loading,
               float* overdrive) {
  const int32_t taps = cfg->alg_AEC_taps;
  if (taps != 0 && (taps < 2 || taps > kMaxAecTaps)) {
    CONV_LOGE(kTag, "alg_AEC_taps %d is out of range (2..%d, or 0 for 2).", taps, kMaxAecTaps);
    return false;
  }
  const int32_t mode = cfg->alg_AEC_mode;
  if (mode != 0 && !((mode >= 1 && mode <= 16) || (mode >= 101 && mode <= 116))) {
    CONV_LOGE(kTag, "alg_AEC_mode %d is out of range (1..16 or 101..116, or 0).", mode);
    return false;
  }
  const float forget = cfg->alg_AEC_forget;
  if (!FloatSettingOk("alg_AEC_forget", forget, kMinAecForget, kMaxAecForget, "")) return false;
  *robust = cfg->alg_AEC_robust;
  if (!FloatSettingOk("alg_AEC_robust", *robust, kMinAecRobust, kMaxAecRobust, "")) return false;
  const float given = cfg->alg_AEC_loading;
  if (!FloatSettingOk("alg_AEC_loading", given, kMinAecLoading, kMaxAecLoading, " for 0.001")) {
    return false;
  }
  *loading = given != 0.0f ? given : kAuxIVAAECLoading;
  *overdrive = cfg->alg_AEC_overdrive;
  if (!FloatSettingOk("alg_AEC_overdrive", *overdrive, kMinAecOverdrive, kMaxAecOverdrive,
                      " for none")) {
    return false;
  }
  p->nummics = 1;
  p->numrefs = 1;
  p->numbins = kBlock;
  p->aec_power = taps == 0 ? 1 : taps - 1;
  p->mode = mode != 0 ? static_cast<float>(mode) : cfg->alg_TDE_auto <= 200 ? 1.0f : 101.0f;
  p->forget = forget;
  p->gain = 0.0f;
  return true;
}

// The residual suppressor's parameter record of a configuration (0 in a
// field keeps the chain's own: 2 frames, level 0.2); false, with the reason
// logged, for a value out of range.
bool ResParams(const fe_config* cfg, PWFRES_Params* p) {
  const int32_t power = cfg->alg_RES_power;
  if (power != 0 && (power < 1 || power > kMaxResPower)) {
    CONV_LOGE(kTag, "alg_RES_power %d is out of range (1..%d, or 0 for 2).", power, kMaxResPower);
    return false;
  }
  const float level = cfg->alg_RES_level;
  if (!FloatSettingOk("alg_RES_level", level, kMinResLevel, kMaxResLevel, " for 0.2")) {
    return false;
  }
  // The suppressor takes a depth of 0 as its own 2 frames.
  *p = PWFRES_Params{1, 1, kBlock, power, level == 0.0f ? 0.2f : level};
  return true;
}

void ResRelease(void* obj) { PWFRES_free(static_cast<PWFRES*>(obj)); }
void ResProcess(void* obj, ComplexMatrix* const d[4]) {
  const PWFRES_Data data = {d[0], d[1], d[2], d[3]};
  PWFRES_process(static_cast<PWFRES*>(obj), &data);
}
int ResInit(const PWFRES_Params* params, FeModule* m) {
  PWFRES* res = nullptr;
  const int code = PWFRES_init(params, &res);
  if (code != 0) return code;
  *m = FeModule{res, ResRelease, ResProcess};
  return 0;
}

// A 320-sample line that hands back the block written two blocks earlier.
struct AlignLine {
  int16_t* line;
  int pos;
};

void AlignLine_process(AlignLine* l, const int16_t* in, int16_t* out) {
  std::memcpy(out, l->line + l->pos, kBlockBytes);
  std::memcpy(l->line + l->pos, in, kBlockBytes);
  l->pos = (l->pos + kBlock) % kAlignLine;
}

}  // namespace

// The stage that feeds the recognition tap.
enum class FeTap { kNone, kTde, kAec, kAesAsr, kAes, kNnmask, kDtdvad };

struct FeAecHandle {
  const fe_config* fe;
  PPFBankAnalyzer* analyzer;
  PPFBankSynthesizer* synthesizer;
  TDE* tde;
  FeModule aec_module;
  ComplexMatrix* aec_data[4];  // microphone, reference, near end, echo
  FeModule res_module;
  ComplexMatrix* res_data[4];  // (unused), near end, reference, echo
  DtdVadNs* dtd;               // double-talk detector of the output gate
  DaxOpt_Model* aes_model;
  Dax_NNmaskObj* aes_mask;
  int aes_channels;
  int16_t* aes_input;  // aes_channels x 160
  DaxOpt_Model* ns_model;
  Dax_NNmaskObj* ns_mask;
  Bypass* bypass;
  int16_t block[2 * kBlock];  // microphone block, then reference block
  Matrix* time_in;            // 2 x 160: microphone, reference
  Matrix* time_out;           // 2 x 160: cleaned signal, reference
  // The synthesis: both rows with the detector gate (the only reader of the
  // reference row), else the cleaned signal alone (views of time_out).
  int synth_rows;
  Matrix* synth_out;
  ComplexMatrix* spec_in;   // 2 x 160
  ComplexMatrix* mic_spec;  // view: row 0 of spec_in
  ComplexMatrix* ref_spec;  // view: row 1 of spec_in
  ComplexMatrix* nearend_spec;
  ComplexMatrix* echo_spec;
  ComplexMatrix* synth_in;  // view: near end, reference
  // The canceller's overdrive stage (alg_AEC_overdrive): the overdrive
  // reference of the reference row, analysed into the canceller's frame.
  PPFBankAnalyzer* od_analyzer;  // null while the stage is off
  OverdriveRef od_ref;
  Matrix* od_time;  // 1 x 160
  void* tde_scratch;
  int tde_fixed;
  int tde_range;
  int aec_restart;  // the canceller starts its estimates again when the applied delay moves
  int aec_delay;    // the applied delay its estimates were made with
  int tde_keep;     // a bypass entry keeps the applied delay
  // The divergence watch: blocks of output above input that restart the
  // canceller (0: no watch), the count so far, blocks left of its rest, and
  // blocks the far end still counts as playing.
  int diverge_blocks;
  int diverge_count;
  int diverge_rest;
  int far_hang;
  float mic_energy[kDivergeLine];  // the microphone's last block energies
  int mic_energy_pos;
  float mic_smooth;
  float out_smooth;
  int ramp_len;
  int ramp_count;
  int16_t* vad_line;  // the gate's delay line: vad_delay samples when positive
  int vad_delay;
  int vad_pos;
  int aes_align;
  int aes_removed;  // the channel given the microphone less channel 0 (alg_AES_removed), or 0
  AlignLine ref_line;
  AlignLine mic_line;
  int16_t mic_undone[kBlock];  // the mask's microphone channel before its line
  AesRec_T aes_rec;
  int32_t aes_skip;
  const char* asr_src;
  FeTap tap_stage;  // asr_src, resolved at set-up
  int fade_len;
  int fade_count;
  int near_flag;
  int bypass_exits;
  int check_count;
  int fade_enable;
  int later_fade;  // the output fades in at later returns from the bypass (not only the first)
  int scale_len;
  int scale_count;
  int latency;
  FeStageTimes* times;
  int skip_res;
  FeMaskInputHook mask_hook;
  void* mask_hook_user;
};

namespace {

// The stage whose output feeds the tap, by its exact name.
FeTap TapStage(const char* name) {
  static const struct {
    const char* name;
    FeTap tap;
  } kTaps[] = {{"tde", FeTap::kTde}, {"aec", FeTap::kAec},       {"aes_asr", FeTap::kAesAsr},
               {"aes", FeTap::kAes}, {"nnmask", FeTap::kNnmask}, {"dtdvad", FeTap::kDtdvad}};
  if (name == nullptr) return FeTap::kNone;
  for (const auto& t : kTaps) {
    if (std::strcmp(name, t.name) == 0) return t.tap;
  }
  return FeTap::kNone;
}

bool TapIs(const FeAecHandle* h, FeTap stage) { return h->tap_stage == stage; }

// The gain of ramp block b as the undoing sees it.
float RampGain(int b) { return static_cast<float>(b) * 0.99f / kRampLen + 0.01f; }

int16_t SaturateRound(float v) {
  const float r = std::floor(v + 0.5f);
  if (r >= 32767.0f) return 32767;
  if (r <= -32768.0f) return -32768;
  return static_cast<int16_t>(r);
}

// Releases a mask and its model.
void FreeMask(Dax_NNmaskObj** mask, DaxOpt_Model** model) {
  if (*mask != nullptr) Dax_NNmaskDeInit(*mask);
  if (*model != nullptr) DaxOpt_ReleaseModel(*model);
  *mask = nullptr;
  *model = nullptr;
}

// Reads a mask model and sets the mask's features; null (logged) on failure.
Dax_NNmaskObj* MakeMask(const char* path, int dither, DaxOpt_Model** model) {
  *model = DaxOpt_CreateModelFromBin(path);
  if (*model == nullptr) {
    CONV_LOGE(kTag, "read mask model %s failed.", path);
    return nullptr;
  }
  Dax_NNmaskObj* mask = Dax_NNmaskInit(*model, 16000);
  if (mask == nullptr) {
    CONV_LOGE(kTag, "mask of model %s (input %d, output %d) not created.", path,
              DaxOpt_NnGetInDim(*model), DaxOpt_NnGetOutDim(*model));
    DaxOpt_ReleaseModel(*model);
    *model = nullptr;
    return nullptr;
  }
  Dax_NNmaskFbankCfg feat;
  feat.low_freq = 20;
  feat.win_ms = 40;
  feat.shift_ms = 20;
  feat.dither = static_cast<int8_t>(dither);
  feat.preemph = 0.97f;
  feat.num_mel = 80;
  feat.delta_order = 0;
  feat.delta_win = 0;
  feat.log_floor = 1.1921e-7f;
  if (Dax_NNmaskSetFeat(mask, &feat) != 0) {
    CONV_LOGE(kTag, "mask features of model %s not set.", path);
    FreeMask(&mask, model);
    return nullptr;
  }
  return mask;
}

// The echo-suppression mask's exponents: the file's, replaced by configured
// values >= 0; without them in the file both must be configured. Values the
// mask refuses fail the set-up.
bool SetMaskExponents(const fe_config* cfg, Dax_NNmaskObj* mask) {
  float beta_vad = 0.0f;
  float beta_asr = 0.0f;
  if (get_beta_from_mdl(cfg->aes_model_file, &beta_vad, &beta_asr) == 0) {
    if (cfg->alg_AES_beta_vad >= 0.0f) beta_vad = cfg->alg_AES_beta_vad;
    if (cfg->alg_AES_beta_asr >= 0.0f) beta_asr = cfg->alg_AES_beta_asr;
  } else if (cfg->alg_AES_beta_vad >= 0.0f && cfg->alg_AES_beta_asr >= 0.0f) {
    beta_vad = cfg->alg_AES_beta_vad;
    beta_asr = cfg->alg_AES_beta_asr;
  } else {
    CONV_LOGE(kTag, "no mask exponents in %s and none configured.", cfg->aes_model_file);
    return false;
  }
  if (Dax_NNmaskSetBeta(mask, beta_vad, beta_asr) != 0) {
    CONV_LOGE(kTag, "mask exponents %f,%f refused (each must lie in [0, 2]).",
              static_cast<double>(beta_vad), static_cast<double>(beta_asr));
    return false;
  }
  return true;
}

// The comfort noise of the mask's recognition output (alg_AES_comfort);
// false, logged, for a value out of range or a tracker not made.
bool SetMaskComfort(const fe_config* cfg, Dax_NNmaskObj* mask) {
  const float level = cfg->alg_AES_comfort;
  if (!FloatSettingOk("alg_AES_comfort", level, kMinAesComfort, kMaxAesComfort, " for none")) {
    return false;
  }
  if (level != 0.0f && Dax_NNmaskSetComfort(mask, level) != 0) {
    CONV_LOGE(kTag, "comfort noise of the recognition output not set up.");
    return false;
  }
  return true;
}

// The detector of the output gate and its delay line; false (logged) on
// failure. The gate's delay is alg_VAD_delay ms; a delay that does not fit a
// sample count is refused.
bool MakeDetector(const fe_config* cfg, FeAecHandle* h) {
  const long long delay = 16LL * cfg->alg_VAD_delay;
  if (delay > INT_MAX / 2 || delay < -(INT_MAX / 2)) {
    CONV_LOGE(kTag, "detector delay of %d ms refused.", cfg->alg_VAD_delay);
    return false;
  }
  h->dtd = dtd_vad_ns_init(cfg->vad_model_file);
  if (h->dtd == nullptr) {
    CONV_LOGE(kTag, "double-talk detector model %s not loaded.", cfg->vad_model_file);
    return false;
  }
  h->vad_delay = static_cast<int>(delay);
  if (h->vad_delay > 0) {
    h->vad_line =
        static_cast<int16_t*>(std::calloc(static_cast<size_t>(h->vad_delay), sizeof(int16_t)));
    if (h->vad_line == nullptr) {
      CONV_LOGE(kTag, "detector delay line of %d samples not allocated.", h->vad_delay);
      return false;
    }
  }
  return true;
}

// The gate: the output times the detector's decision (1 or 0, truncating).
// A positive delay first runs the output through a line of vad_delay
// samples, sample by sample, so that the decision, which follows the
// detector's onset and hangover, reaches the speech that caused it. Every
// output sample leaves the line exactly vad_delay samples after it entered,
// whether the delay is a whole number of blocks or not: a delay shorter than
// a block hands out the tail of the previous block and the head of this one,
// and the decision of this block applies to all of them.
void Gate(FeAecHandle* h, float gain, int16_t* out) {
  if (h->vad_delay <= 0) {
    for (int i = 0; i < kBlock; ++i) out[i] = static_cast<int16_t>(out[i] * gain);
    return;
  }
  for (int i = 0; i < kBlock; ++i) {
    const int16_t leaving = h->vad_line[h->vad_pos];
    h->vad_line[h->vad_pos] = out[i];
    if (++h->vad_pos == h->vad_delay) h->vad_pos = 0;
    out[i] = static_cast<int16_t>(leaving * gain);
  }
}

int MakeTde(const FeAecHandle* h, TDE** out) {
  return TDE_init(1, 1, kBlock, h->tde_fixed, h->tde_range, out);
}

// A delay-following field of the configuration: 0 keeps the estimator's
// own behaviour, a value in lo..hi goes to `set` (times `scale`), another
// is logged and refused (false).
bool SetTdeOption(TDE* tde, const char* name, int32_t value, int32_t lo, int32_t hi, int scale,
                  void (*set)(TDE*, int)) {
  if (value == 0) return true;
  if (value < lo || value > hi) {
    CONV_LOGE(kTag, "%s %d is out of range (%d..%d, or 0).", name, value, lo, hi);
    return false;
  }
  set(tde, scale * value);
  return true;
}

class StageClock {
 public:
  explicit StageClock(FeStageTimes* times) : times_(times) {
    if (times_ != nullptr) last_ = std::chrono::steady_clock::now();
  }
  void Mark(int stage) {
    if (times_ == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    times_->ns[stage] += std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
    last_ = now;
  }

 private:
  FeStageTimes* times_;
  std::chrono::steady_clock::time_point last_;
};

// Near-end activity of a raw block pair: 1 when the microphone's peak is
// not far below the reference's (or above it).
int NearEndFlag(const int16_t* mic, const int16_t* ref) {
  int peak_mic = 0;
  int peak_ref = 0;
  for (int i = 0; i < kBlock; ++i) {
    const int a = std::abs(static_cast<int>(mic[i]));
    const int b = std::abs(static_cast<int>(ref[i]));
    if (a > peak_mic) peak_mic = a;
    if (b > peak_ref) peak_ref = b;
  }
  // Squares of peaks up to 32768 sum to 2^31: double precision.
  const double m = peak_mic;
  const double r = peak_ref;
  double v = 1.0 - 2.0 * m * r / (m * m + r * r + 1.0737418);
  if (!(peak_mic > peak_ref)) v = -v;
  return v >= -0.1 ? 1 : 0;
}

float Energy(const float* x) {
  float e = 0.0f;
  for (int i = 0; i < kBlock; ++i) e += x[i] * x[i];
  return e;
}

// A canceller whose estimates no longer fit the echo path (it moved, and the
// applied delay did not) adds echo instead of removing it: its output grows
// louder than its input. The estimates then start again.
void WatchDivergence(FeAecHandle* h, const float* mic, const float* ref, const float* clean) {
  const float late_mic = h->mic_energy[h->mic_energy_pos];
  h->mic_energy[h->mic_energy_pos] = Energy(mic);
  h->mic_energy_pos = (h->mic_energy_pos + 1) % kDivergeLine;
  h->mic_smooth += kDivergeSmooth * (late_mic - h->mic_smooth);
  h->out_smooth += kDivergeSmooth * (Energy(clean) - h->out_smooth);
  if (Energy(ref) > kFarEndEnergy) {
    h->far_hang = kFarEndHang;
  } else if (h->far_hang > 0) {
    --h->far_hang;
  }
  if (h->diverge_rest > 0) {
    --h->diverge_rest;
    return;
  }
  if (h->far_hang > 0 && h->mic_smooth > kQuietEnergy && h->out_smooth > kLouder * h->mic_smooth) {
    ++h->diverge_count;
  } else {
    h->diverge_count = 0;
  }
  if (h->diverge_count >= h->diverge_blocks) {
    TwoLevelAEC_restart(static_cast<TwoLevelAEC*>(h->aec_module.obj));
    h->diverge_count = 0;
    h->diverge_rest = kDivergeRest;
  }
}

// A fresh delay estimate, from the fixed delay alone or (keep_delay) from
// the applied one.
void RestartDelayEstimate(FeAecHandle* h, bool keep_delay) {
  h->diverge_count = 0;
  h->far_hang = 0;
  if (h->tde == nullptr) return;
  // The same as a new estimator with the same settings, without allocating:
  // a bypass entry costs one clearing of its buffers.
  if (keep_delay) {
    TDE_restartKeepingDelay(h->tde);
  } else {
    TDE_restart(h->tde);
  }
}

void ProcessBlock(FeAecHandle* h, const int16_t* mic, const int16_t* ref, int16_t* out,
                  int16_t* tap) {
  StageClock clock(h->times);
  int16_t* bmic = h->block;
  int16_t* bref = h->block + kBlock;

  // 1. Start ramp (Q15).
  if (h->ramp_count < h->ramp_len) {
    const int g = 328 + h->ramp_count * 32439 / kRampLen;
    for (int i = 0; i < kBlock; ++i) {
      bmic[i] = static_cast<int16_t>((g * mic[i] + 1) >> 15);
      bref[i] = static_cast<int16_t>((g * ref[i] + 1) >> 15);
    }
    ++h->ramp_count;
  } else {
    std::memcpy(bmic, mic, kBlockBytes);
    std::memcpy(bref, ref, kBlockBytes);
  }

  // 2. Delay estimation.
  if (h->tde != nullptr) {
    TDE_process(h->tde, h->block);
    const int d = TDE_delay(h->tde);
    if (h->aec_restart && d != h->aec_delay) {
      // Estimates made with the old alignment would take seconds to fade,
      // and so would those of the windows that mix the two.
      if (h->aec_module.obj != nullptr)
        TwoLevelAEC_realign(static_cast<TwoLevelAEC*>(h->aec_module.obj), kPPFBankSegments - 1);
      h->aec_delay = d;
      // Estimates that start again are not a divergence: the watch rests as
      // after a restart of its own.
      h->diverge_count = 0;
      h->diverge_rest = kDivergeRest;
    }
    if (d > 0 && d != h->aes_rec.last_delay) {
      h->aes_skip += d - h->aes_rec.last_delay;
      if (h->aes_skip < 0) {
        h->aes_rec.ramp_undone += -h->aes_skip;
        h->aes_skip = 0;
      }
      h->aes_rec.last_delay = d;
    }
  }
  clock.Mark(FE_STAGE_TDE);

  // 3. To float.
  float* in_mic = h->time_in->data[0];
  float* in_ref = h->time_in->data[1];
  constexpr float kScale = 1.0f / 32768.0f;
  for (int i = 0; i < kBlock; ++i) {
    in_mic[i] = static_cast<float>(bmic[i]) * kScale;
    in_ref[i] = static_cast<float>(bref[i]) * kScale;
  }
  // 4.
  if (tap != nullptr && TapIs(h, FeTap::kTde)) pcm_fp32_to_int16(tap, in_mic, kBlock);
  // 5.
  Bypass_get_data(h->bypass, in_mic, in_ref);

  // 6. Echo cancellation in the subband domain.
  if (h->analyzer != nullptr) {
    PPFBankAnalyzer_process(h->analyzer, h->time_in, h->spec_in);
    if (h->od_analyzer != nullptr) {
      OverdriveRef_process(&h->od_ref, in_ref, h->od_time->data[0], kBlock);
      PPFBankAnalyzer_process(
          h->od_analyzer, h->od_time,
          TwoLevelAEC_overdriveFrame(static_cast<TwoLevelAEC*>(h->aec_module.obj)));
    }
    clock.Mark(FE_STAGE_BANKS);
    h->aec_module.process(h->aec_module.obj, h->aec_data);
    clock.Mark(FE_STAGE_AEC);
    if (!h->skip_res) h->res_module.process(h->res_module.obj, h->res_data);
    clock.Mark(FE_STAGE_RES);
    PPFBankSynthesizer_process(h->synthesizer, h->synth_rows == 2 ? h->synth_in : h->nearend_spec,
                               h->synth_out);
    if (h->diverge_blocks > 0) WatchDivergence(h, in_mic, in_ref, h->time_out->data[0]);
  } else {
    Matrix_copy(h->time_in, h->time_out);
  }
  const float* clean = h->time_out->data[0];
  // 7.
  if (tap != nullptr && TapIs(h, FeTap::kAec)) pcm_fp32_to_int16(tap, clean, kBlock);
  clock.Mark(FE_STAGE_BANKS);

  // 8. Echo-suppression mask.
  if (h->aes_mask != nullptr) {
    int16_t* ch0 = h->aes_input;
    int16_t* ch1 = h->aes_input + kBlock;
    int16_t* ch2 = h->aes_channels > 2 ? h->aes_input + 2 * kBlock : nullptr;
    pcm_fp32_to_int16(ch0, clean, kBlock);
    // The float rows hold the int16 block exactly, so the block is used.
    const int16_t* mic_src = bmic;
    if (ch2 != nullptr) {
      std::memcpy(h->mic_undone, bmic, kBlockBytes);
      recover_var_len(&h->aes_rec, &h->aes_skip, kRampLen, h->mic_undone, kBlock);
      mic_src = h->mic_undone;
    }
    if (h->aes_align && h->analyzer != nullptr) {
      AlignLine_process(&h->ref_line, bref, ch1);
      if (ch2 != nullptr) AlignLine_process(&h->mic_line, mic_src, ch2);
    } else {
      std::memcpy(ch1, bref, kBlockBytes);
      if (ch2 != nullptr) std::memcpy(ch2, mic_src, kBlockBytes);
    }
    if (h->aes_removed != 0) {
      int16_t* dst = h->aes_input + h->aes_removed * kBlock;
      for (int i = 0; i < kBlock; ++i) {
        const int v = static_cast<int>(ch2[i]) - static_cast<int>(ch0[i]);
        dst[i] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
      }
    }
    if (h->mask_hook != nullptr) h->mask_hook(h->mask_hook_user, h->aes_input, h->aes_channels);
    Dax_NNmaskRunNs2Chs(h->aes_mask, h->aes_input, out,
                        tap != nullptr && TapIs(h, FeTap::kAesAsr) ? tap : nullptr);
  } else {
    pcm_fp32_to_int16(out, clean, kBlock);
  }
  // 9.
  if (tap != nullptr && TapIs(h, FeTap::kAes)) std::memcpy(tap, out, kBlockBytes);
  // 10. Noise mask.
  if (h->ns_mask != nullptr) Dax_NNmaskRunNs(h->ns_mask, out, out);
  // 11.
  if (tap != nullptr && TapIs(h, FeTap::kNnmask)) std::memcpy(tap, out, kBlockBytes);
  clock.Mark(FE_STAGE_MASK);

  // 12. Detector gate.
  if (h->dtd != nullptr) {
    Gate(h, dtd_vad_ns(h->dtd, h->time_out->data[0], h->time_out->data[1]), out);
  }
  // 13.
  if (tap != nullptr && TapIs(h, FeTap::kDtdvad)) std::memcpy(tap, out, kBlockBytes);

  // 14. Bypass.
  const int switched = Bypass_process(h->bypass, out, tap);
  if (switched == 1) {
    // A fresh delay estimate for the next far-end talk; kept, the applied
    // delay leaves the canceller's estimates aligned when the far end comes
    // back over the same echo path.
    RestartDelayEstimate(h, h->tde_keep != 0);
    if (h->times != nullptr) ++h->times->resets;
  } else if (switched == 2) {
    if (h->bypass_exits == 0) {
      h->fade_count = 0;
    } else if (h->later_fade) {
      h->fade_len = kLaterFadeLen;
      h->check_count = 1;
    }
    ++h->bypass_exits;
  }

  // 15. Near-end check after a later bypass exit.
  if (h->check_count != 0) {
    const int flag = NearEndFlag(mic, ref);
    if (h->check_count > kNearEndWait || (h->near_flag == 0 && flag == 1)) {
      h->fade_count = 0;
      h->check_count = 0;
    } else {
      ++h->check_count;
    }
    h->near_flag = flag;
  }

  // 16. Fades.
  if (h->fade_count < h->fade_len) {
    if (h->fade_enable) fe_apply_scale_block(out, kBlock, h->fade_count, h->fade_len);
    ++h->fade_count;
    h->check_count = 0;
  }
  if (h->scale_count < h->scale_len) {
    if (h->fade_enable) fe_apply_scale_block(out, kBlock, h->scale_count, h->scale_len);
    ++h->scale_count;
  }
  clock.Mark(FE_STAGE_REST);
  if (h->times != nullptr) ++h->times->blocks;
}

}  // namespace

extern "C" {

int get_beta_from_mdl(const char* path, float* beta_a, float* beta_b) {
  if (path == nullptr || beta_a == nullptr || beta_b == nullptr) return -1;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return -1;
  unsigned char tail[128];
  const bool read = std::fseek(f, -128, SEEK_END) == 0 && std::fread(tail, 1, 128, f) == 128;
  std::fclose(f);
  if (!read) return -1;

  auto number = [&](int from, int to) {  // the text tail[from, to)
    char text[129];
    std::memcpy(text, tail + from, static_cast<size_t>(to - from));
    text[to - from] = '\0';
    return static_cast<float>(std::strtod(text, nullptr));
  };
  auto accepted = [](unsigned char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'f'; };
  int state = 0;
  int end = 0;  // one past the last character of the current number
  for (int i = 127; i >= 0; --i) {
    const unsigned char c = tail[i];
    if (state == 0) {
      if (c >= '0' && c <= '9') {
        end = i + 1;
        state = 1;
      }
    } else if (state == 1) {
      if (c == ',') {
        *beta_b = number(i + 1, end);
        end = i;
        state = 2;
      } else if (!accepted(c)) {
        return -1;
      }
    } else {
      if (c == ':') {
        if (i + 1 == end) return -1;
        *beta_a = number(i + 1, end);
        return 0;
      }
      if (!accepted(c)) return -1;
    }
  }
  return -1;
}

void fe_apply_scale_block(int16_t* block, int n, int k, int len) {
  if (len <= 0) return;
  float g = std::pow(static_cast<float>(k) * 0.99f / static_cast<float>(len) + 0.01f, 5.0f);
  if (g < 0.01f) g = 0.01f;
  for (int i = 0; i < n; ++i) block[i] = static_cast<int16_t>(static_cast<float>(block[i]) * g);
}

// The start ramp scaled block b by about b * 0.99 / ramp_blocks + 0.01. The
// samples of the mask's microphone channel are divided by that gain again,
// counting the samples already undone; after a move of the delay estimate
// the first *skip samples belong to ramp blocks already undone and are left.
void recover_var_len(AesRec_T* rec, int32_t* skip, int ramp_blocks, int16_t* samples, int n) {
  int first = 0;
  if (*skip >= kBlock) {
    *skip -= kBlock;
    return;
  }
  if (*skip > 0) {
    first = *skip;
    *skip = 0;
  }
  const int total = ramp_blocks * kBlock;
  const int r = rec->ramp_undone;
  int m = total - r;
  if (m > n - first) m = n - first;
  if (m <= 0) return;
  const int b = r / kBlock;
  const int in_block = (b + 1) * kBlock - r;  // samples left in ramp block b
  const float g0 = RampGain(b);
  const float g1 = RampGain(b + 1);
  for (int i = 0; i < m; ++i) {
    const float g = i < in_block ? g0 : g1;
    samples[first + i] = SaturateRound(static_cast<float>(samples[first + i]) / g);
  }
  rec->ramp_undone += m;
}

FeAecHandle* fe_kws_init(const fe_config* cfg) {
  if (cfg == nullptr) return nullptr;
  FeAecHandle* h = static_cast<FeAecHandle*>(std::calloc(1, sizeof(FeAecHandle)));
  if (h == nullptr) return nullptr;
  h->fe = cfg;
  h->ramp_len = kRampLen;
  h->asr_src = cfg->asr_src;
  h->tap_stage = TapStage(cfg->asr_src);
  h->fade_len = kFirstFadeLen;
  h->fade_count = kFirstFadeLen;
  h->fade_enable = cfg->alg_SCALE_enable;
  h->later_fade = cfg->alg_SCALE_noLaterFade == 1 ? 0 : 1;
  int latency = 0;
  int code = 0;
  const char* failed = nullptr;

  if (cfg->alg_TDE_enable) {
    h->tde_fixed =
        cfg->alg_TDE_fixed > 0 && cfg->alg_TDE_fixed <= 500 ? -16 * cfg->alg_TDE_fixed : 0;
    h->tde_range =
        cfg->alg_TDE_auto > 80 && cfg->alg_TDE_auto <= 500 ? 16 * cfg->alg_TDE_auto : 1280;
    code = MakeTde(h, &h->tde);
    if (code != 0) failed = "delay estimator";
    // The smallest move in ms (16 samples each), the estimates a move needs.
    if (failed == nullptr && !(SetTdeOption(h->tde, "alg_TDE_minMove", cfg->alg_TDE_minMove, 5, 100,
                                            16, TDE_setMinMove) &&
                               SetTdeOption(h->tde, "alg_TDE_confirm", cfg->alg_TDE_confirm, 1, 100,
                                            1, TDE_setConfirm) &&
                               SetTdeOption(h->tde, "alg_TDE_oldPeak", cfg->alg_TDE_oldPeak, 1, 99,
                                            1, TDE_setOldPeak))) {
      failed = "delay estimator settings";
    }
  }
  if (!FlagSettingOk("alg_AEC_restart", cfg->alg_AEC_restart) && failed == nullptr) {
    failed = "echo canceller settings";
  }
  h->aec_restart = cfg->alg_AEC_restart == 1 ? 1 : 0;
  if (!FlagSettingOk("alg_TDE_keep", cfg->alg_TDE_keep) && failed == nullptr) {
    failed = "delay estimator settings";
  }
  h->tde_keep = cfg->alg_TDE_keep == 1 ? 1 : 0;
  if (!FlagSettingOk("alg_TDE_inRange", cfg->alg_TDE_inRange) && failed == nullptr) {
    failed = "delay estimator settings";
  }
  if (h->tde != nullptr) TDE_setInRange(h->tde, cfg->alg_TDE_inRange == 1 ? 1 : 0);
  if (!FlagSettingOk("alg_SCALE_noLaterFade", cfg->alg_SCALE_noLaterFade) && failed == nullptr) {
    failed = "output fade settings";
  }
  const int32_t diverge = cfg->alg_AEC_divergeMs;
  if (diverge != 0 && (diverge < 50 || diverge > 2000)) {
    CONV_LOGE(kTag, "alg_AEC_divergeMs %d is out of range (50..2000, or 0).", diverge);
    if (failed == nullptr) failed = "echo canceller settings";
  }
  h->diverge_blocks = diverge >= 50 && diverge <= 2000 ? (diverge + 9) / 10 : 0;
  const int32_t removed = cfg->alg_AES_removed;
  const bool removed_ok = removed == 0 || removed == 2 || removed == 3;
  if (!removed_ok) {
    CONV_LOGE(kTag, "alg_AES_removed %d is out of range (2, 3, or 0).", removed);
    if (failed == nullptr) failed = "mask settings";
  }
  h->aes_removed = removed_ok ? removed : 0;
  if (h->tde != nullptr) h->aec_delay = TDE_delay(h->tde);
  if (failed == nullptr && cfg->alg_AEC_enable) {
    code = PPFBankAnalyzer_init(2, 1, &h->analyzer);
    // Without the detector gate nothing reads the synthesised reference:
    // only the cleaned signal is synthesised (the same samples).
    h->synth_rows = cfg->vad_model_file != nullptr ? 2 : 1;
    if (code == 0) code = PPFBankSynthesizer_init(h->synth_rows, 1, &h->synthesizer);
    if (code != 0) failed = "filter banks";
    if (failed == nullptr) {
      TwoLevelAEC_Params p;
      float robust = 0.0f, loading = 0.0f, overdrive = 0.0f;
      if (!AecParams(cfg, &p, &robust, &loading, &overdrive)) {
        failed = "echo canceller settings";
      } else {
        code = AecInit(&p, &h->aec_module);
        if (code != 0) failed = "echo canceller";
        if (code == 0) {
          TwoLevelAEC* aec = static_cast<TwoLevelAEC*>(h->aec_module.obj);
          TwoLevelAEC_setRobust(aec, robust);
          TwoLevelAEC_setLoading(aec, loading);
          if (overdrive != 0.0f) {
            OverdriveRef_init(&h->od_ref);
            code = TwoLevelAEC_setOverdrive(aec, overdrive);
            if (code == 0) code = PPFBankAnalyzer_init(1, 1, &h->od_analyzer);
            if (code == 0) code = Matrix_init(1, kBlock, 0, &h->od_time);
            if (code != 0) failed = "echo canceller";
          }
        }
      }
    }
    if (failed == nullptr) {
      PWFRES_Params p;
      if (!ResParams(cfg, &p)) {
        failed = "residual echo suppressor settings";
      } else {
        code = ResInit(&p, &h->res_module);
        if (code != 0) failed = "residual echo suppressor";
      }
    }
    latency += kBankLatency;
  }
  if (failed == nullptr && cfg->vad_model_file != nullptr) {
    if (MakeDetector(cfg, h)) {
      // Counted as it is configured: a negative delay (the default -1 ms)
      // lowers the latency although the gate then has no line.
      latency += h->vad_delay;
    } else {
      failed = "double-talk detector";
    }
  }
  if (failed == nullptr && cfg->aes_model_file != nullptr) {
    h->aes_mask = MakeMask(cfg->aes_model_file, 0, &h->aes_model);
    if (h->aes_mask == nullptr) failed = "echo-suppression mask";
    if (failed == nullptr && !SetMaskExponents(cfg, h->aes_mask)) failed = "mask exponents";
    if (failed == nullptr && !SetMaskComfort(cfg, h->aes_mask)) failed = "mask comfort noise";
    if (failed == nullptr) {
      Dax_NNmaskInfo info;
      if (Dax_NNmaskGetInfo(h->aes_mask, &info) != 0 || info.channels < 2) {
        // Channel 0 is the cleaned signal, 1 the reference (a one-channel
        // model has no room for it), 2 the microphone; further channels stay
        // zero.
        CONV_LOGE(kTag, "mask model %s has %d input channels; 2 or more are supported.",
                  cfg->aes_model_file, info.channels);
        failed = "mask channels";
      } else if (h->aes_removed >= info.channels) {
        CONV_LOGE(kTag, "alg_AES_removed %d asks for a channel mask model %s does not have (%d).",
                  h->aes_removed, cfg->aes_model_file, info.channels);
        failed = "mask channels";
      } else {
        h->aes_channels = info.channels;
      }
    }
    if (failed == nullptr) {
      h->aes_input = static_cast<int16_t*>(
          std::calloc(static_cast<size_t>(h->aes_channels) * kBlock, sizeof(int16_t)));
      if (h->aes_input == nullptr) failed = "mask input";
    }
    if (failed == nullptr && cfg->alg_AES_alignEn) {
      h->aes_align = 1;
      h->ref_line.line = static_cast<int16_t*>(std::calloc(kAlignLine, sizeof(int16_t)));
      h->mic_line.line = static_cast<int16_t*>(std::calloc(kAlignLine, sizeof(int16_t)));
      if (h->ref_line.line == nullptr || h->mic_line.line == nullptr) failed = "mask alignment";
    }
    latency += kMaskLatency;
  }
  if (failed == nullptr && cfg->nnmask_model_file != nullptr) {
    h->ns_mask = MakeMask(cfg->nnmask_model_file, 1, &h->ns_model);
    if (h->ns_mask == nullptr) failed = "noise mask";
    Dax_NNmaskInfo info;
    if (failed == nullptr && (Dax_NNmaskGetInfo(h->ns_mask, &info) != 0 || info.channels != 1)) {
      // The noise mask cleans the output block alone.
      CONV_LOGE(kTag, "noise mask model %s has %d input channels; 1 is supported.",
                cfg->nnmask_model_file, info.channels);
      failed = "noise mask channels";
    }
    latency += kMaskLatency;
  }
  if (failed == nullptr) {
    h->latency = latency;
    if (latency < 0) {
      // The bypass cannot hand out the microphone ahead of time.
      CONV_LOGE(kTag, "chain latency of %d samples is negative.", latency);
      failed = "bypass";
    } else {
      h->bypass = Bypass_init(latency, kBlock);
      if (h->bypass == nullptr) failed = "bypass";
    }
  }
  if (failed == nullptr) {
    code = Matrix_init(2, kBlock, 0, &h->time_in);
    if (code == 0) code = Matrix_init(2, kBlock, 0, &h->time_out);
    if (code == 0) code = ComplexMatrix_init(2, kBlock, 0, &h->spec_in);
    if (code == 0) code = ComplexMatrix_init(1, kBlock, 1, &h->mic_spec);
    if (code == 0) code = ComplexMatrix_init(1, kBlock, 1, &h->ref_spec);
    if (code == 0) code = ComplexMatrix_init(1, kBlock, 0, &h->nearend_spec);
    if (code == 0) code = ComplexMatrix_init(1, kBlock, 0, &h->echo_spec);
    if (code == 0) code = ComplexMatrix_init(2, kBlock, 1, &h->synth_in);
    if (code == 0 && h->synth_rows > 0) {
      code = Matrix_init(h->synth_rows, kBlock, 1, &h->synth_out);
      if (code == 0) Matrix_rows(h->time_out, 0, h->synth_out);
    }
    if (code != 0) {
      failed = "block buffers";
    } else {
      ComplexMatrix_rows(h->spec_in, 0, h->mic_spec);
      ComplexMatrix_rows(h->spec_in, 1, h->ref_spec);
      ComplexMatrix_rows_var(h->nearend_spec, 0, 0, 1, h->synth_in);
      ComplexMatrix_rows_var(h->spec_in, 1, 1, 1, h->synth_in);
      h->aec_data[0] = h->mic_spec;
      h->aec_data[1] = h->ref_spec;
      h->aec_data[2] = h->nearend_spec;
      h->aec_data[3] = h->echo_spec;
      h->res_data[0] = nullptr;
      h->res_data[1] = h->nearend_spec;
      h->res_data[2] = h->ref_spec;
      h->res_data[3] = h->echo_spec;
    }
  }
  if (failed == nullptr && h->tde != nullptr) {
    const int bytes = TDE_getTmpMemSize(h->tde);
    if (bytes > 0) {
      h->tde_scratch = std::calloc(static_cast<size_t>(bytes), 1);
      if (h->tde_scratch == nullptr) failed = "delay estimator scratch";
      TDE_setTmpMem(h->tde, h->tde_scratch);
    }
  }
  if (failed != nullptr) {
    CONV_LOGE(kTag, "fe_kws_init: %s not set up (%d).", failed, code);
    fe_kws_uninit(&h);
    return nullptr;
  }
  return h;
}

int fe_kws_uninit(FeAecHandle** handle) {
  if (handle == nullptr || *handle == nullptr) return 0;
  FeAecHandle* h = *handle;
  PPFBankAnalyzer_free(h->analyzer);
  PPFBankAnalyzer_free(h->od_analyzer);
  if (h->od_time != nullptr) Matrix_free(h->od_time);
  PPFBankSynthesizer_free(h->synthesizer);
  TDE_free(h->tde);
  if (h->aec_module.obj != nullptr) h->aec_module.release(h->aec_module.obj);
  if (h->res_module.obj != nullptr) h->res_module.release(h->res_module.obj);
  dtd_vad_ns_free(h->dtd);
  FreeMask(&h->aes_mask, &h->aes_model);
  FreeMask(&h->ns_mask, &h->ns_model);
  std::free(h->aes_input);
  if (h->bypass != nullptr) Bypass_deInit(h->bypass);
  if (h->time_in != nullptr) Matrix_free(h->time_in);
  if (h->synth_out != nullptr) Matrix_free(h->synth_out);
  if (h->time_out != nullptr) Matrix_free(h->time_out);
  if (h->mic_spec != nullptr) ComplexMatrix_free(h->mic_spec);
  if (h->ref_spec != nullptr) ComplexMatrix_free(h->ref_spec);
  if (h->synth_in != nullptr) ComplexMatrix_free(h->synth_in);
  if (h->spec_in != nullptr) ComplexMatrix_free(h->spec_in);
  if (h->nearend_spec != nullptr) ComplexMatrix_free(h->nearend_spec);
  if (h->echo_spec != nullptr) ComplexMatrix_free(h->echo_spec);
  std::free(h->tde_scratch);
  std::free(h->vad_line);
  std::free(h->ref_line.line);
  std::free(h->mic_line.line);
  std::free(h);
  *handle = nullptr;
  return 0;
}

int fe_kws_reset(FeAecHandle* h) {
  if (h != nullptr) RestartDelayEstimate(h, false);
  return 0;
}

int fe_kws_process_micref(FeAecHandle* h, const int16_t* mic, const int16_t* ref, int bytes,
                          int16_t* out, int16_t* tap, int* out_bytes) {
  if (h == nullptr || mic == nullptr || ref == nullptr || out == nullptr || out_bytes == nullptr) {
    return FE_ERR_NULL;
  }
  if (bytes < 0 || bytes % kBlockBytes != 0) return FE_ERR_LENGTH;
  *out_bytes = 0;
  // The recursive estimators decay towards subnormal values in silence.
  FlushDenormals flush;
  for (int b = 0; b < bytes / kBlockBytes; ++b) {
    const int offset = b * kBlock;
    ProcessBlock(h, mic + offset, ref + offset, out + offset,
                 tap != nullptr ? tap + offset : nullptr);
    *out_bytes += kBlockBytes;
  }
  return FE_OK;
}

int fe_kws_apply_scale(FeAecHandle* h, int ms) {
  if (h == nullptr) return FE_ERR_NULL;
  h->scale_count = 0;
  h->scale_len = ms / 10;
  return FE_OK;
}

const char* fe_kws_get_version(void) { return kVersion; }

int fe_kws_latency(const FeAecHandle* h) { return h != nullptr ? h->latency : 0; }

void fe_kws_set_stage_times(FeAecHandle* h, FeStageTimes* times) {
  if (h != nullptr) h->times = times;
}

void fe_kws_skip_stage(FeAecHandle* h, int stage, int skip) {
  if (h != nullptr && stage == FE_STAGE_RES) h->skip_res = skip != 0;
}

void fe_kws_set_mask_input_hook(FeAecHandle* h, FeMaskInputHook hook, void* user) {
  if (h == nullptr) return;
  h->mask_hook = hook;
  h->mask_hook_user = user;
}

}  // extern "C"
