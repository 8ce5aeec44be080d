/*
 * Runs recorded microphone audio and its reference through the speech front end in 10 ms frames
 * and hands back results cut to the microphone's length. Process checks the inputs and picks a
 * path by reference rate: 16 kHz goes through a synchronous fe_process loop, 48 kHz through
 * convsdk::Aec, whose results arrive by callback in a mutex-guarded Collector. Settings from the
 * command line pass through two option tables, which parsing, testing and applying all walk; a
 * negative setting means it was not given. File reading and writing choose between WAV and raw
 * samples by the name's extension.
 */
#include "tools/fe_offline/fe_offline.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "core/runtime/regular_file.h"
#include "core/runtime/wav_io.h"
#include "frontend/aec.h"
#include "frontend/fe_api.h"
#include "frontend/fe_chain.h"
#include "frontend/fe_conversation.h"

namespace fe_offline {
namespace {

namespace fs = std::filesystem;

constexpr int kMicRate = 16000;
constexpr int kFrame = 160;  // 10 ms at 16 kHz
constexpr const char* kModelName = "mindaes.bin";

// The result is false in every case, so a caller can set the message and leave in one return
// statement.
bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

bool IsWav(const std::string& path) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  // tolower is undefined for negative values other than EOF, so each byte passes through unsigned
  // char first; names may hold non-ASCII bytes.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".wav";
}

// The shift binds tighter than the or: bytes 0x34, 0x12 give 0x1234, whatever the host's byte
// order.
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A folder whose "mindaes.bin" is the model: its own folder when the file has
// that name, else a temporary folder with a copy (removed by the destructor).
class Workspace {
 public:
  bool Make(const std::string& model, std::string* error) {
    const fs::path path(model);
    if (path.filename() == kModelName) {
      // A bare "mindaes.bin" has no parent path, and an empty folder name would not stand for the
      // current one, hence ".".
      dir_ = path.has_parent_path() ? path.parent_path().string() : ".";
      return true;
    }
    // mkdtemp replaces the six X's in place, so the pattern must be a writable string; afterwards
    // it holds the name of the folder made.
    std::string pattern = (fs::temp_directory_path() / "fe_offline_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return Fail(error, "cannot make a temporary folder");
    dir_ = pattern;
    // Set before the copy, so that the destructor removes the folder even when the copy fails.
    temporary_ = true;
    std::error_code ec;
    fs::copy_file(path, fs::path(dir_) / kModelName, ec);
    if (ec) return Fail(error, "cannot copy " + model + ": " + ec.message());
    return true;
  }
  ~Workspace() {
    // Without this test the destructor would delete the folder that holds the user's own model.
    if (!temporary_) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool temporary_ = false;
};

// Processed frames coming back from the echo canceller's worker.
struct Collector {
  // Guards all the fields below: OnFrame appends to them while ProcessThroughAec waits on cond and
  // later reads them.
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<int16_t> out;
  std::vector<int16_t> tap;
  size_t frames = 0;
  // Once set it stays set, so a single bad frame fails the whole run.
  bool broken = false;

  static void OnFrame(const unsigned char* pcm, int bytes, void* user) {
    Collector* c = static_cast<Collector*>(user);
    std::lock_guard<std::mutex> lock(c->mutex);
    // A frame is 160 pairs of 16-bit samples, output first and tap second: 4 * 160 = 640 bytes.
    // Any other size cannot be split into the two channels.
    if (pcm == nullptr || bytes != 4 * kFrame) {
      c->broken = true;
    } else {
      // Pair i starts at byte 4 * i: for i = 1, bytes 4 and 5 are the output sample and bytes 6
      // and 7 the tap sample.
      for (int i = 0; i < kFrame; ++i) {
        c->out.push_back(static_cast<int16_t>(Le16(pcm + 4 * i)));
        c->tap.push_back(static_cast<int16_t>(Le16(pcm + 4 * i + 2)));
      }
      ++c->frames;
    }
    // Also signalled for a bad frame, so that the waiting side gives up at once instead of sitting
    // out its timeout.
    c->cond.notify_all();
  }
};

// The 16 kHz path. Each fe_process call writes its frame straight to the same offset of the
// output, so no thread or queue is involved here. The caller must have checked that both inputs
// have the same length.
bool ProcessDirect(const std::vector<int16_t>& mic, const std::vector<int16_t>& ref,
                   const Options& options, std::vector<int16_t>* out, std::vector<int16_t>* tap,
                   std::string* error) {
  fe_config cfg;
  ChainConfig(options.chain, &cfg);
  // These pointers borrow from options, which outlives the handle. They are set after ChainConfig
  // because that call fills the whole configuration first.
  cfg.aes_model_file = options.model.c_str();
  cfg.asr_src = options.tap.c_str();
  void* h = fe_init(&cfg);
  if (h == nullptr) return Fail(error, "the front end does not start with model " + options.model);
  fe_reset(h, FE_RESET_MODE_CHAIN);
  if (options.skip_suppressor) fe_kws_skip_stage(fe_get_kws_handle(h), FE_STAGE_RES, 1);
  // Rounds up to whole frames: 1000 samples give (1000 + 159) / 160 = 7 frames, or 1120 samples,
  // the last 120 of them zeros.
  const size_t frames = (mic.size() + kFrame - 1) / kFrame;
  std::vector<int16_t> m(frames * kFrame, 0), r(frames * kFrame, 0);
  std::copy(mic.begin(), mic.end(), m.begin());
  // r is sized from the microphone, so a longer reference would write past its end; Process has
  // refused unequal lengths before this.
  std::copy(ref.begin(), ref.end(), r.begin());
  std::vector<int16_t> o(m.size()), t(m.size());
  bool ok = true;
  for (size_t i = 0; ok && i < m.size(); i += kFrame) {
    int out_bytes = 0;
    const int code =
        fe_process(h, reinterpret_cast<const char*>(&m[i]), reinterpret_cast<const char*>(&r[i]),
                   2 * kFrame, reinterpret_cast<char*>(&o[i]),
                   tap != nullptr ? reinterpret_cast<char*>(&t[i]) : nullptr, &out_bytes);
    // A frame of another size is a failure too, since it would leave a gap or an overlap in the
    // output, which is laid out by input offset.
    if (code != FE_OK || out_bytes != 2 * kFrame) {
      ok = Fail(error, "the front end failed with code " + std::to_string(code));
    }
  }
  // Reached after success and after a failed frame alike, because the loop ends through ok and not
  // through a return.
  fe_uninit(&h);
  if (!ok) return false;
  // Drops the samples that belong to the zero padding of the last frame.
  o.resize(mic.size());
  *out = std::move(o);
  if (tap != nullptr) {
    t.resize(mic.size());
    *tap = std::move(t);
  }
  return true;
}

// The 48 kHz path. Frames are handed to the canceller here and come back through
// Collector::OnFrame, so the function limits how far it runs ahead and then waits for the rest
// before it copies the results.
bool ProcessThroughAec(const std::vector<int16_t>& mic, const std::vector<int16_t>& ref,
                       const Options& options, std::vector<int16_t>* out, std::vector<int16_t>* tap,
                       std::string* error) {
  Workspace workspace;
  if (!workspace.Make(options.model, error)) return false;
  Collector collector;
  convsdk::AecCallbacks callbacks;
  callbacks.vad_and_asr_callback = Collector::OnFrame;
  callbacks.user_data = &collector;
  // Declared after workspace and collector, so it is destroyed before them: on every return the
  // model folder and the callback's target outlive the canceller.
  convsdk::Aec aec;
  // As the core creates it: 10 ms frames, 200 ms tolerated delay, "Avatar".
  if (aec.Create(workspace.dir(), true, kMicRate, options.ref_rate, 10, 200, &callbacks, false, "",
                 "", convsdk::kFeAvatarMode) != 0 ||
      !aec.has_aligner()) {
    return Fail(error, "the front end does not start with model " + options.model);
  }
  const size_t frames = (mic.size() + kFrame - 1) / kFrame;
  std::vector<int16_t> m(frames * kFrame, 0);
  std::copy(mic.begin(), mic.end(), m.begin());
  // 48000 / 100 = 480 reference samples go with each 160 microphone samples.
  const size_t ref_frame = static_cast<size_t>(options.ref_rate / 100);
  constexpr size_t kInFlight = 64;  // well below the worker queue's bound
  // True once `done` frames have come back, false on a bad frame or after 30 seconds. The limit
  // applies to each call, so a long recording is not cut off as long as frames keep coming.
  auto wait_for = [&](size_t done) {
    std::unique_lock<std::mutex> lock(collector.mutex);
    return collector.cond.wait_for(lock, std::chrono::seconds(30), [&] {
      return collector.broken || collector.frames >= done;
    }) && !collector.broken;
  };
  for (size_t f = 0; f < frames; ++f) {
    // Frame 64 waits for 0 returned frames and passes at once, frame 65 needs 1 back, and so on,
    // so the backlog stays bounded for a recording of any length. After a break the final wait
    // below settles the result.
    if (f >= kInFlight && !wait_for(f - kInFlight)) break;
    const size_t r0 = f * ref_frame;
    const bool has_ref = r0 < ref.size();
    // The reference may end early: with 1000 samples, frames 0 and 1 get 480 each, frame 2 gets
    // the last 40, and later frames get a null pointer and length 0. Reference beyond the last
    // microphone frame is not used.
    const size_t r_len = has_ref ? std::min(ref_frame, ref.size() - r0) : 0;
    aec.UpdateAudio(reinterpret_cast<const char*>(&m[f * kFrame]),
                    has_ref ? reinterpret_cast<const char*>(&ref[r0]) : nullptr, 0, 0, 2 * kFrame,
                    static_cast<int>(2 * r_len));
  }
  // Microphone frames still waiting for reference go on with silence.
  for (int i = 0; i < 4; ++i) aec.UpdateAudio(nullptr, nullptr, 0, 0, 0, 0);
  // The count includes the padded last frame, so success means that every microphone sample has
  // its result.
  const bool ok = wait_for(frames);
  {
    // The canceller still exists at this point and may call OnFrame, so the buffers are read and
    // resized under the lock.
    std::lock_guard<std::mutex> lock(collector.mutex);
    if (!ok) {
      return Fail(error, "the echo canceller returned " + std::to_string(collector.frames) +
                             " of " + std::to_string(frames) + " frames");
    }
    // At least frames * 160 samples are present after a successful wait, so this only cuts padding
    // and never adds samples.
    collector.out.resize(mic.size());
    collector.tap.resize(mic.size());
    *out = collector.out;
    if (tap != nullptr) *tap = collector.tap;
  }
  return true;
}

// The text must be a number from start to end. The finite test refuses "inf" and "nan", and also
// overflow, which strtof returns as infinity. On failure *value keeps what it had.
bool ParseFloat(const char* text, float* value) {
  char* end = nullptr;
  const float v = std::strtof(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

}  // namespace

// strtol stops at the first character that is not a digit, so "12ms" fails on the 'm'. An
// overflowing number is clamped to the limits of long, which the range test refuses, so errno need
// not be read. On failure *value is left alone.
bool ParseInt(const char* text, int* value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < -1000000 || v > 1000000) return false;
  *value = static_cast<int>(v);
  return true;
}

// Text only: ParseChainOption works from the tables below, so a new option needs both a line here
// and a row there. The extern declaration in the header gives this constant external linkage,
// which a const at namespace scope would otherwise lack.
const char* const kChainOptionsHelp =
    "  --tde-fixed MS      fixed reference delay (alg_TDE_fixed; the conversation's: 30)\n"
    "  --tde-auto MS       delay search range (alg_TDE_auto)\n"
    "  --aec-taps N        canceller taps per bin (alg_AEC_taps, 2..64; 0: 2)\n"
    "  --aec-mode M        canceller schedule (alg_AEC_mode, 1..16, 101..116; 0: by range)\n"
    "  --aec-forget F      canceller forgetting factor (alg_AEC_forget, 0.5..0.999; 0: own)\n"
    "  --tde-min-move MS   smallest move of the applied delay (alg_TDE_minMove, 5..100; 0: 81\n"
    "                      samples)\n"
    "  --tde-confirm N     estimates in a row a move of the applied delay needs\n"
    "                      (alg_TDE_confirm, 1..100; 0: 1)\n"
    "  --tde-old-peak P    a move waits until the applied delay's correlation is below P %\n"
    "                      of the new peak (alg_TDE_oldPeak, 1..99; 0: no test)\n"
    "  --tde-in-range 0|1  estimates beyond the search range are none (alg_TDE_inRange)\n"
    "  --no-later-fade 0|1 no output fade when the output comes back from the bypass\n"
    "                      after the first time (alg_SCALE_noLaterFade)\n"
    "  --aec-restart 0|1   canceller restarts when the delay moves (alg_AEC_restart)\n"
    "  --tde-keep 0|1      a bypass entry keeps the applied delay (alg_TDE_keep)\n"
    "  --aec-diverge MS    canceller restarts when its output stays above its input this long\n"
    "                      (alg_AEC_divergeMs, 50..2000; 0: never)\n"
    "  --aec-robust R      re-estimations whose echo estimate is under R times the residual\n"
    "                      weigh less (alg_AEC_robust, 0.01..100; 0: all the same)\n"
    "  --aec-loading L     loading of the canceller's reference power (alg_AEC_loading,\n"
    "                      1e-9..1; 0: 0.001)\n"
    "  --aec-overdrive F   forgetting factor of the canceller's overdrive stage per block\n"
    "                      (alg_AEC_overdrive, 0.9..0.9999; 0: no such stage)\n"
    "  --res-power N       frames of the residual suppressor's filter (alg_RES_power, 1..8;\n"
    "                      0: 2)\n"
    "  --res-level L       the residual suppressor's level (alg_RES_level, 0.001..10; 0: 0.2)\n"
    "  --aes-comfort L     comfort noise on the recognition tap, L times the noise floor of\n"
    "                      the mask's input (alg_AES_comfort, 0.01..4; 0: none)\n"
    "  --aes-beta-asr B    exponent of the recognition tap's gains (alg_AES_beta_asr, 0..2;\n"
    "                      the conversation's: 0.5)\n"
    "  --aes-removed CH    the mask channel given what the canceller and suppressor removed\n"
    "                      from the microphone (alg_AES_removed; 2: in place of it, 3: beside\n"
    "                      it; 0: none)\n"
    "  --plain-canceller   the chain's own canceller and suppressor (taps, mode, forget, min\n"
    "                      move, confirm, old peak, in range, restart, kept delay,\n"
    "                      divergence watch, robust, loading, overdrive, res power and\n"
    "                      level 0)\n";

namespace {

// Each chain option: its word, the setting it fills, the fe_config field
// that setting replaces, and whether --plain-canceller sets it to 0.
struct IntOption {
  const char* name;
  // Pointers to members, so that one row can read or write the setting in any ChainSettings and
  // the field in any fe_config.
  int ChainSettings::*setting;
  int32_t fe_config::*field;
  bool plain;
};
struct FloatOption {
  const char* name;
  float ChainSettings::*setting;
  float fe_config::*field;
  bool plain;
};

// A row here or in kFloatOptions is enough for an option to be parsed, detected and applied. A
// name belongs in one table only, because an int match is taken before a float one.
constexpr IntOption kIntOptions[] = {
    {"--tde-fixed", &ChainSettings::tde_fixed, &fe_config::alg_TDE_fixed, false},
    {"--tde-auto", &ChainSettings::tde_auto, &fe_config::alg_TDE_auto, false},
    {"--aec-taps", &ChainSettings::aec_taps, &fe_config::alg_AEC_taps, true},
    {"--aec-mode", &ChainSettings::aec_mode, &fe_config::alg_AEC_mode, true},
    {"--tde-min-move", &ChainSettings::tde_min_move, &fe_config::alg_TDE_minMove, true},
    {"--tde-confirm", &ChainSettings::tde_confirm, &fe_config::alg_TDE_confirm, true},
    {"--tde-old-peak", &ChainSettings::tde_old_peak, &fe_config::alg_TDE_oldPeak, true},
    {"--tde-in-range", &ChainSettings::tde_in_range, &fe_config::alg_TDE_inRange, true},
    {"--no-later-fade", &ChainSettings::no_later, &fe_config::alg_SCALE_noLaterFade, false},
    {"--aec-restart", &ChainSettings::aec_restart, &fe_config::alg_AEC_restart, true},
    {"--tde-keep", &ChainSettings::tde_keep, &fe_config::alg_TDE_keep, true},
    {"--aec-diverge", &ChainSettings::aec_diverge, &fe_config::alg_AEC_divergeMs, true},
    {"--res-power", &ChainSettings::res_power, &fe_config::alg_RES_power, true},
    {"--aes-removed", &ChainSettings::aes_removed, &fe_config::alg_AES_removed, false},
};
constexpr FloatOption kFloatOptions[] = {
    {"--aec-forget", &ChainSettings::aec_forget, &fe_config::alg_AEC_forget, true},
    {"--aec-robust", &ChainSettings::aec_robust, &fe_config::alg_AEC_robust, true},
    {"--aec-loading", &ChainSettings::aec_loading, &fe_config::alg_AEC_loading, true},
    {"--aec-overdrive", &ChainSettings::aec_overdrive, &fe_config::alg_AEC_overdrive, true},
    {"--res-level", &ChainSettings::res_level, &fe_config::alg_RES_level, true},
    {"--aes-comfort", &ChainSettings::aes_comfort, &fe_config::alg_AES_comfort, false},
    {"--aes-beta-asr", &ChainSettings::aes_beta_asr, &fe_config::alg_AES_beta_asr, false},
};

}  // namespace

// Settings change in command-line order: "--aec-taps 4 --plain-canceller" ends with 0 taps, the
// reverse order with 4.
int ParseChainOption(int argc, char** argv, int* i, ChainSettings* settings, std::string* error) {
  const char* arg = argv[*i];
  if (std::strcmp(arg, "--plain-canceller") == 0) {
    // The value is 0 and not -1: 0 counts as given and replaces the conversation's value, while -1
    // would leave that value in force.
    for (const IntOption& o : kIntOptions) {
      if (o.plain) settings->*o.setting = 0;
    }
    for (const FloatOption& o : kFloatOptions) {
      if (o.plain) settings->*o.setting = 0.0f;
    }
    return 1;
  }
  int* int_field = nullptr;
  float* float_field = nullptr;
  for (const IntOption& o : kIntOptions) {
    if (std::strcmp(arg, o.name) == 0) int_field = &(settings->*o.setting);
  }
  for (const FloatOption& o : kFloatOptions) {
    if (std::strcmp(arg, o.name) == 0) float_field = &(settings->*o.setting);
  }
  // Not a chain option: *i and the settings are untouched, so the caller can try its own options
  // on the same word.
  if (int_field == nullptr && float_field == nullptr) return 0;
  // Fail returns false, so the result is -1 here; the conditional only joins setting the message
  // and returning. *i still points at the option.
  if (*i + 1 >= argc) return Fail(error, std::string(arg) + " needs a value") ? 1 : -1;
  // Whatever word follows is taken as the value, even one that starts with dashes: "--aec-taps
  // --plain-canceller" ends as a bad value.
  const char* value = argv[++*i];
  const bool ok =
      int_field != nullptr ? ParseInt(value, int_field) : ParseFloat(value, float_field);
  if (!ok) return Fail(error, std::string(arg) + ": bad value " + value) ? 1 : -1;
  return 1;
}

// Tells whether a setting was given, not whether it differs: "--tde-fixed 30" counts although 30
// is the conversation's own value. 0 counts as well.
bool AnyChainSetting(const ChainSettings& settings) {
  for (const IntOption& o : kIntOptions) {
    if (settings.*o.setting >= 0) return true;
  }
  for (const FloatOption& o : kFloatOptions) {
    if (settings.*o.setting >= 0) return true;
  }
  return false;
}

void ChainConfig(const ChainSettings& settings, fe_config* cfg) {
  // Must come first, since the loops below replace only the fields whose settings were given and
  // rely on the rest being filled.
  convsdk::FeConversationConfig(convsdk::kFeAvatarMode, cfg);
  // Values are copied as they are; the ranges named in the help text are not tested here or in the
  // parser.
  for (const IntOption& o : kIntOptions) {
    if (settings.*o.setting >= 0) cfg->*o.field = settings.*o.setting;
  }
  for (const FloatOption& o : kFloatOptions) {
    if (settings.*o.setting >= 0) cfg->*o.field = settings.*o.setting;
  }
}

// The result is cleared first, so a failed read leaves no samples of an earlier file. raw_channels
// matters only for raw files, as a WAV file states its own channel count.
bool ReadPcm(const std::string& path, int raw_channels, Pcm* pcm, std::string* error) {
  *pcm = Pcm();
  convsdk::wav::Audio audio;
  const bool read = IsWav(path)
                        ? convsdk::wav::ReadFile(path, &audio, error)
                        : convsdk::wav::ReadRawFile(path, raw_channels,
                                                    convsdk::wav::Partial::kRefuse, &audio, error);
  if (!read) return false;
  if (audio.samples.empty()) return Fail(error, path + ": no samples");
  pcm->samples = std::move(audio.samples);
  pcm->channels = audio.channels;
  pcm->rate = audio.rate;
  return true;
}

// A raw file keeps neither channels nor rate, so whoever reads it back has to supply the channel
// count.
bool WritePcm(const std::string& path, const std::vector<int16_t>& samples, int channels, int rate,
              std::string* error) {
  return IsWav(path) ? convsdk::wav::WriteFile(path, samples, channels, rate, error)
                     : convsdk::wav::WriteRawFile(path, samples, error);
}

// The checks run before any front end is created, and both paths rely on them: non-empty inputs
// mean at least one frame to process.
bool Process(const std::vector<int16_t>& mic, const std::vector<int16_t>& ref,
             const Options& options, std::vector<int16_t>* out, std::vector<int16_t>* tap,
             std::string* error) {
  if (mic.empty()) return Fail(error, "the microphone input is empty");
  if (ref.empty()) return Fail(error, "the reference input is empty");
  if (!convsdk::IsRegularFile(options.model)) {
    return Fail(error, "cannot read the model " + options.model + " (not a regular file)");
  }
  if (options.ref_rate == kMicRate) {
    // The direct path pairs samples by index, so both recordings must cover the same span; the 48
    // kHz path has no such test because it accepts a reference that is shorter or longer.
    if (ref.size() != mic.size()) {
      return Fail(error,
                  "a 16 kHz reference must be sample-aligned with the microphone, but it "
                  "has " +
                      std::to_string(ref.size()) + " samples and the microphone " +
                      std::to_string(mic.size()));
    }
    return ProcessDirect(mic, ref, options, out, tap, error);
  }
  if (options.ref_rate == 48000) {
    // aec.Create is not given the chain settings, so they would be dropped without a word;
    // refusing them keeps a benchmark from reporting results for settings that were not in force.
    if (AnyChainSetting(options.chain)) {
      return Fail(error,
                  "front-end settings other than the conversation's need a 16 kHz reference");
    }
    return ProcessThroughAec(mic, ref, options, out, tap, error);
  }
  return Fail(error, "reference rate " + std::to_string(options.ref_rate) +
                         " Hz: 16000 or 48000 are supported");
}

}  // namespace fe_offline
