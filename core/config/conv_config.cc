/*
 * Builds the configuration in layers: an optional copy of another object, then the keys of a JSON
 * text on top, then the checks that decide the returned code. One parsed root serves both the
 * dax_config_ parser and the table of keys that ParseConvParameters walks in a fixed order. An
 * absent key leaves its member alone or puts in a default, depending on the key. GetRefFrameLen
 * and GetConvModeString compute their answers at each call, so they follow later updates.
 */
#include "core/config/conv_config.h"

#include <cstdint>

#include "core/config/config_json.h"
#include "core/conv_types.h"
#include "core/runtime/log.h"
#include "core/runtime/text_utils.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "ConvConfig";

const char* BoolText(bool v) { return v ? "true" : "false"; }

struct NamedValue {
  const char* name;
  int32_t value;
};

constexpr NamedValue kLogLevelNames[] = {
    {"verbose", 0}, {"debug", 1}, {"info", 2}, {"warning", 3}, {"warn", 3}, {"error", 4},
};

constexpr NamedValue kModeNames[] = {
    {"tap2talk", kModeTapToTalk}, {"tap_to_talk", kModeTapToTalk},   {"mix_duplex", kModeMixDuplex},
    {"duplex", kModeMixDuplex},   {"push_to_talk", kModePushToTalk}, {"push2talk", kModePushToTalk},
};

// The array reference lets N be deduced, so rows can be added freely. *value is written only on a
// match.
template <size_t N>
bool LookUp(const NamedValue (&table)[N], const std::string& name, int32_t* value) {
  for (const NamedValue& entry : table) {
    if (config_json::EqualsIgnoreCase(name, entry.name)) {
      *value = entry.value;
      return true;
    }
  }
  return false;
}

// A flag given as a bool or as the text "true"/"false" (any case).
enum class FlagResult { kBool, kText, kInvalidText, kAbsent };

// *flag is written only for a bool or a valid text, so a caller may pass the member itself: the
// text "yes" or the number 1 leaves it as it was.
FlagResult ReadFlag(const Json::Value& value, bool* flag) {
  if (value.isBool()) {
    *flag = value.asBool();
    return FlagResult::kBool;
  }
  if (value.isString()) {
    const std::string text = value.asString();
    if (config_json::EqualsIgnoreCase(text, "true")) {
      *flag = true;
      return FlagResult::kText;
    }
    if (config_json::EqualsIgnoreCase(text, "false")) {
      *flag = false;
      return FlagResult::kText;
    }
    return FlagResult::kInvalidText;
  }
  return FlagResult::kAbsent;
}

}  // namespace

// Malformed JSON is logged and skipped, and the checks then run on what the copy or earlier calls
// left. Nothing is rolled back when a check fails: the object keeps the new values and the caller
// gets the code.
int32_t ConvConfig::UpdateConvConfig(const ConvConfig* source, const char* json, bool new_task) {
  if (source != nullptr && source != this) *this = *source;
  if (json != nullptr) {
    Json::Value root;
    if (!config_json::ParseObject(json, &root)) {
      CONV_LOGE(kTag, "wrong json format: %s", TextUtils::Printable(json).c_str());
    } else {
      dax_config_.ParseGeneralParameters(root);
      ParseConvParameters(root);
    }
  }

  // More than a check: success also switches the echo canceller module on, so it has to follow the
  // copy and the JSON, and run on calls without JSON too.
  const int32_t mode_result = CheckMode();
  if (mode_result != 0) return mode_result;
  const int32_t rate_result = CheckAudioRates();
  if (rate_result != 0) return rate_result;

  if (dax_config_.GetEnableForceVoiceDetectionSetting()) {
    const bool enable = dax_config_.GetEnableVoiceDetection();
    dax_config_.SetEnableVoiceDetection(enable);
    CONV_LOGI(kTag, "Force to %s VoiceDetection.", enable ? "enable" : "disable");
  }

  // Reached only after both checks pass, so a refused update creates no task id.
  if (new_task) dax_config_.CreateNewTaskId();
  return 0;
}

// Row order in the table matters: "workspace" has to precede "debug_path", whose default is built
// from it. The corrections after the loop need the final values: save_log and save_wav are read
// after debug_path and would otherwise switch saving back on.
void ConvConfig::ParseConvParameters(const Json::Value& root) {
  using logsdk::kLogLevelDebug;
  using logsdk::kLogLevelInfo;
  using logsdk::kLogLevelWarning;
  constexpr int kNoLog = -1;
  enum Kind { kWorkspace, kDebugPath, kFlag, kLogLevel, kInt, kMode };
  struct Key {
    const char* key;
    Kind kind;
    // kFlag: the member and its name in the log lines.
    bool ConvConfig::*flag;
    const char* flag_name;
    // kInt: the member, the line of a given value, and what an absent or
    // non-integer value does (back to `fallback` when `reset`).
    int32_t ConvConfig::*number;
    int set_level;
    const char* set_text;
    // True makes an absent key undo an earlier setting: a log_file_count of 5 returns to the
    // default with the next text that lacks it. The inbound_frame_len and channel_select rows keep
    // the earlier value instead.
    bool reset;
    int32_t fallback;
    // kFlag and kInt: the line when absent (kNoLog: none).
    int absent_level;
    const char* absent_text;
  };
  // The keys in the order they are read (and logged).
  static const Key kKeys[] = {
      {"workspace", kWorkspace, nullptr, nullptr, nullptr, 0, nullptr, false, 0, kNoLog, nullptr},
      {"debug_path", kDebugPath, nullptr, nullptr, nullptr, 0, nullptr, false, 0, kNoLog, nullptr},
      {"save_log", kFlag, &ConvConfig::save_logs_flag, "save_logs_flag", nullptr, 0, nullptr, false,
       0, kLogLevelWarning, "no save_logs_flag setting !!!"},
      {"save_wav", kFlag, &ConvConfig::save_wavs_flag, "save_wavs_flag", nullptr, 0, nullptr, false,
       0, kLogLevelDebug, "no save_wavs_flag setting !!!"},
      {"log_level", kLogLevel, nullptr, nullptr, nullptr, 0, nullptr, false, 0, kNoLog, nullptr},
      {"log_file_size", kInt, nullptr, nullptr, &ConvConfig::log_file_size_mb, kLogLevelInfo,
       "log_file_size_mb is %d MB", true, kDefaultLogFileSizeMb, kLogLevelDebug,
       "no log_file_size_mb setting, use default %d."},
      {"log_file_count", kInt, nullptr, nullptr, &ConvConfig::log_file_count, kLogLevelInfo,
       "log_file_count is %d", true, kDefaultLogFileCount, kLogLevelDebug,
       "no log_file_count setting, use default %d."},
      {"audio_save_size", kInt, nullptr, nullptr, &ConvConfig::audio_save_size_mb, kLogLevelInfo,
       "audio_save_size_mb is %d MB", true, kDefaultAudioSaveSizeMb, kLogLevelDebug,
       "no audio_save_size_mb setting, use default %d MB"},
      {"init_timeout", kInt, nullptr, nullptr, &ConvConfig::conv_init_timeout, kLogLevelDebug,
       "conv_init_timeout is %d", true, kDefaultConvInitTimeout, kLogLevelDebug,
       "no conv_init_timeout setting, use default %d."},
      {"mode", kMode, nullptr, nullptr, nullptr, 0, nullptr, false, 0, kNoLog, nullptr},
      {"aec_apply_scale", kInt, nullptr, nullptr, &ConvConfig::aec_apply_scale, kLogLevelDebug,
       "aec_apply_scale is %dms", true, kDefaultAecApplyScaleMs, kLogLevelDebug,
       "no aec_apply_scale setting, use default %d."},
      {"aec_callback_frame_ms", kInt, nullptr, nullptr, &ConvConfig::aec_callback_frame,
       kLogLevelDebug, "aec_callback_frame is %dms", true, kDefaultAecCallbackFrameMs,
       kLogLevelDebug, "no aec_callback_frame_ms setting, use default %d."},
      {"inbound_frame_len", kInt, nullptr, nullptr, &ConvConfig::frame_len, kLogLevelInfo,
       "frame_len is %d", false, 0, kNoLog, nullptr},
      {"channel_select", kInt, nullptr, nullptr, &ConvConfig::channel_select, kLogLevelInfo,
       "channel_select is %d", false, 0, kLogLevelDebug,
       "no channel_select setting, use default %d."},
  };

  for (const Key& k : kKeys) {
    // The root is const, so a missing key yields a null value instead of being inserted; it then
    // fails the type tests below and takes the absent branch.
    const Json::Value& value = root[k.key];
    switch (k.kind) {
      case kWorkspace:
        if (value.isString()) {
          workspace = value.asString();
          CONV_LOGI(kTag, "workspace is %s", workspace.c_str());
        } else {
          CONV_LOGW(kTag, "no workspace setting !!!");
        }
        break;
      case kDebugPath:
        if (value.isString()) {
          debug_path = value.asString();
          // A path given or derived earlier is kept. With none, a workspace of "/data" gives
          // "/data/debug".
          CONV_LOGI(kTag, "debug_path is %s", debug_path.c_str());
        } else if (debug_path.empty()) {
          // Without a workspace there is no default directory: the path
          // stays empty.
          if (!workspace.empty()) debug_path = workspace + "/debug";
          CONV_LOGW(kTag, "no debug_path setting, use default workspace/debug");
        }
        break;
      case kFlag:
        switch (ReadFlag(value, &(this->*k.flag))) {
          case FlagResult::kBool:
            CONV_LOGI(kTag, "%s is %s", k.flag_name, BoolText(this->*k.flag));
            break;
          case FlagResult::kText: break;
          case FlagResult::kInvalidText:
            CONV_LOGW(kTag, "invalid %s %s !!!", k.flag_name, value.asString().c_str());
            break;
          case FlagResult::kAbsent: CONV_LOG(k.absent_level, kTag, "%s", k.absent_text); break;
        }
        break;
      case kLogLevel: {
        int32_t level = 0;
        if (value.isInt()) {
          log_level = value.asInt();
          CONV_LOGI(kTag, "log_level is %d", log_level);
        } else if (value.isString() && LookUp(kLogLevelNames, value.asString(), &level)) {
          log_level = level;
          CONV_LOGI(kTag, "log_level is %d", log_level);
        } else if (value.isString()) {
          CONV_LOGW(kTag, "invalid log_level %s, use default kConvLogLevelInfo.",
                    value.asString().c_str());
        } else {
          CONV_LOGW(kTag, "no log_level setting, use default kConvLogLevelInfo");
        }
        break;
      }
      case kInt:
        // JsonCpp's isInt also accepts a whole-numbered real, so 60.0 is taken, while 60.5, the
        // text "60" or a number beyond the int range counts as absent. The texts of a kInt row
        // serve as format strings, so each one given needs exactly one %d.
        if (value.isInt()) {
          this->*k.number = value.asInt();
          CONV_LOG(k.set_level, kTag, k.set_text, this->*k.number);
        } else {
          if (k.reset) this->*k.number = k.fallback;
          if (k.absent_level != kNoLog)
            CONV_LOG(k.absent_level, kTag, k.absent_text, this->*k.number);
        }
        break;
      case kMode: {
        int32_t mode = 0;
        // An integer is stored unjudged and left to CheckMode: 7 passes here and makes
        // UpdateConvConfig return kConvErrInvalidMode.
        if (value.isInt()) {
          conv_mode = value.asInt();
          CONV_LOGI(kTag, "conv_mode is %d (0:kModeTapToTalk, 1:kModeMixDuplex, 2:kModePushToTalk)",
                    conv_mode);
        } else if (value.isString() && LookUp(kModeNames, value.asString(), &mode)) {
          conv_mode = mode;
          mode_setting_flag_ = true;
          CONV_LOGI(kTag, "conv_mode is %d (0:kModeTapToTalk, 1:kModeMixDuplex, 2:kModePushToTalk)",
                    conv_mode);
        } else if (value.isString()) {
          mode_setting_flag_ = false;
          CONV_LOGW(kTag, "invalid conv_mode %s, use default kModeMixDuplex.",
                    value.asString().c_str());
        } else {
          mode_setting_flag_ = false;
          CONV_LOGW(kTag, "no conv_mode setting, use default %d.", conv_mode);
        }
        break;
      }
    }
  }

  if (conv_init_timeout <= 0) {
    // A start-up that may take no time at all would fail every connect
    // while its threads go on running.
    CONV_LOGW(kTag, "invalid conv_init_timeout %d, use default %d.", conv_init_timeout,
              kDefaultConvInitTimeout);
    conv_init_timeout = kDefaultConvInitTimeout;
  }

  // An empty string given for debug_path ends up here too, even with a workspace set, since the
  // default is derived only when the key holds no string. Saving is then off whatever the text
  // asked for.
  if (debug_path.empty()) {
    CONV_LOGW(kTag, "The debug path is empty, take save_wav and save_log to false.");
    save_wavs_flag = false;
    save_logs_flag = false;
  }
}

// The three modes differ only in their log line; each enables the echo canceller module. An
// unknown mode returns before that and leaves the module setting as it was.
int32_t ConvConfig::CheckMode() {
  switch (conv_mode) {
    case kModePushToTalk: CONV_LOGI(kTag, "current is PushToTalk, enable AEC"); break;
    case kModeMixDuplex: CONV_LOGI(kTag, "current is Duplex, enable AEC"); break;
    case kModeTapToTalk: CONV_LOGI(kTag, "current is TapToTalk, %s AEC", "enable"); break;
    default: CONV_LOGE(kTag, "Invalid mode(%d).", conv_mode); return kConvErrInvalidMode;
  }
  enable_aec_module_.Set(true);
  return 0;
}

// Zero or less means unset and passes, because GetRefFrameLen and AudioSettings::FromConfig put
// the default in its place. The limits themselves are allowed.
int32_t ConvConfig::CheckAudioRates() const {
  const int32_t rate = dax_config_.GetOutSampleRate();
  if (rate > 0 && (rate < kMinOutboundSampleRate || rate > kMaxOutboundSampleRate)) {
    CONV_LOGE(kTag, "invalid outbound_sample_rate %d, the audio path serves %d to %d Hz.", rate,
              kMinOutboundSampleRate, kMaxOutboundSampleRate);
    return kConvErrInvalidParam;
  }
  return 0;
}

// A negative mode asks for the current one. Apart from "unknown", the returned names are also
// accepted as the "mode" key.
std::string ConvConfig::GetConvModeString(int mode) const {
  if (mode < 0) mode = conv_mode;
  switch (mode) {
    case kModeTapToTalk: return "tap2talk";
    case kModeMixDuplex: return "duplex";
    case kModePushToTalk: return "push2talk";
    default: return "unknown";
  }
}

// Gives the reference samples that last as long as frame_len microphone samples: 320 at 16000 Hz
// in and 24000 Hz out give 480. The rate fallbacks must match those of AudioSettings::FromConfig,
// or the length would belong to another rate than the one in use.
int32_t ConvConfig::GetRefFrameLen() const {
  const int32_t dax_rate = dax_config_.GetSampleRate();
  const int32_t in_rate = dax_rate > 0 ? dax_rate : kInputSampleRate;
  const int32_t out_rate =
      dax_config_.GetOutSampleRate() > 0 ? dax_config_.GetOutSampleRate() : kOutputSampleRate;
  if (in_rate == 0) return 0;
  // Multiplying before dividing keeps the ratio's fraction: 44100 * 320 / 16000 is 882, while
  // dividing first would give 2 and so 640. The product needs 64 bits, since 48000 * 100000
  // already exceeds int32_t.
  const int64_t len = static_cast<int64_t>(out_rate) * frame_len / in_rate;
  // A huge configured frame length must not wrap into a negative size.
  if (len > INT32_MAX) return INT32_MAX;
  if (len < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(len);
}

void ConvConfig::SetDialogId(const std::string& id) {
  dialog_id.Set(id);
  CONV_LOGI(kTag, "Update current dialog_id: %s", id.c_str());
}

}  // namespace convsdk
