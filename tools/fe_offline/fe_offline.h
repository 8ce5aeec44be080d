// Offline runs of the front end over whole recordings, as a stream in 10 ms
// frames: the library behind tools/fe_process_file and the echo-quality
// benchmark.
//
// The configuration is the one a conversation uses
// (convsdk::FeConversationConfig in "Avatar" mode, as the echo-canceller
// interface fills it), unless ChainSettings say otherwise. A 16 kHz
// reference goes to fe_process with the microphone sample-aligned as
// recorded; a 48 kHz reference goes through convsdk::Aec (resampler and
// aligner) as in a conversation, both starting together.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/fe_api.h"

namespace fe_offline {

// 16-bit PCM of one file: interleaved samples, channel count and rate (0 for
// a raw file, whose rate the caller knows).
struct Pcm {
  std::vector<int16_t> samples;
  int channels = 1;
  int rate = 0;
};

// Reads a WAV file (".wav", case-insensitive: 16-bit PCM) or raw 16-bit
// little-endian samples (any other name, `raw_channels` interleaved), with
// the tree's WAV reader (core/runtime/wav_io.h): only regular files of a
// bounded size. False with a message for an unreadable, malformed or empty
// file, and for one that is not a regular file (a folder, a device, a
// FIFO).
bool ReadPcm(const std::string& path, int raw_channels, Pcm* pcm, std::string* error);

// Writes mono or interleaved samples as WAV (".wav") or raw.
bool WritePcm(const std::string& path, const std::vector<int16_t>& samples, int channels, int rate,
              std::string* error);

// Front-end settings other than the conversation's, as the offline tools
// and benchmarks take them on their command lines (-1: the conversation's
// value). The canceller's fields take fe_config's ranges, 0 giving the
// chain's own setting.
struct ChainSettings {
  int tde_fixed = -1;        // --tde-fixed MS: alg_TDE_fixed
  int tde_auto = -1;         // --tde-auto MS: alg_TDE_auto
  int aec_taps = -1;         // --aec-taps N: alg_AEC_taps
  int aec_mode = -1;         // --aec-mode M: alg_AEC_mode
  float aec_forget = -1;     // --aec-forget F: alg_AEC_forget
  int tde_min_move = -1;     // --tde-min-move MS: alg_TDE_minMove
  int tde_confirm = -1;      // --tde-confirm N: alg_TDE_confirm
  int aec_restart = -1;      // --aec-restart 0|1: alg_AEC_restart
  int aec_diverge = -1;      // --aec-diverge MS: alg_AEC_divergeMs
  float aec_robust = -1;     // --aec-robust R: alg_AEC_robust
  int res_power = -1;        // --res-power N: alg_RES_power
  float res_level = -1;      // --res-level L: alg_RES_level
  int aes_removed = -1;      // --aes-removed CH: alg_AES_removed
  int tde_keep = -1;         // --tde-keep 0|1: alg_TDE_keep
  int tde_old_peak = -1;     // --tde-old-peak P: alg_TDE_oldPeak
  int tde_in_range = -1;     // --tde-in-range 0|1: alg_TDE_inRange
  int no_later = -1;         // --no-later-fade 0|1: alg_SCALE_noLaterFade
  float aec_loading = -1;    // --aec-loading L: alg_AEC_loading
  float aec_overdrive = -1;  // --aec-overdrive F: alg_AEC_overdrive
  float aes_comfort = -1;    // --aes-comfort L: alg_AES_comfort
  float aes_beta_asr = -1;   // --aes-beta-asr B: alg_AES_beta_asr
};

// A whole decimal number within +-1000000 and nothing after it.
bool ParseInt(const char* text, int* value);

// The options above and --plain-canceller (the canceller's, the delay
// following's and the residual suppressor's settings 0: the chain's own),
// one line each, for usage texts.
extern const char* const kChainOptionsHelp;

// Takes the option at argv[*i] when it is one of kChainOptionsHelp's, with
// its value (*i then points at the value): 1 when taken, 0 when it is not
// such an option, -1 (with a message in `error`) for a missing or malformed
// value.
int ParseChainOption(int argc, char** argv, int* i, ChainSettings* settings, std::string* error);

// Whether `settings` changes anything of the conversation's configuration.
bool AnyChainSetting(const ChainSettings& settings);

// The conversation's configuration with `settings` applied (model files
// null).
void ChainConfig(const ChainSettings& settings, fe_config* cfg);

struct Options {
  std::string model;             // the echo-suppression model file
  int ref_rate = 16000;          // 16000 or 48000
  std::string tap = "aes_asr";   // stage of the recognition tap (16 kHz reference only)
  bool skip_suppressor = false;  // diagnostics: leave out the residual suppressor (16 kHz only)
  ChainSettings chain;           // 16 kHz reference only: the 48 kHz path runs convsdk::Aec
};

// Runs a 16 kHz microphone and its reference through the front end. `out`
// (and `tap` unless null) receive exactly mic.size() samples; the chain's
// fixed latency stays in them. False with a message when the inputs do not
// fit (empty, a 16 kHz reference of another length, an unknown rate) or the
// front end does not run.
bool Process(const std::vector<int16_t>& mic, const std::vector<int16_t>& ref,
             const Options& options, std::vector<int16_t>* out, std::vector<int16_t>* tap,
             std::string* error);

}  // namespace fe_offline
