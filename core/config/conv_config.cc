#include "core/config/conv_config.h"

#include <cstdint>

#include "core/config/config_json.h"
#include "core/conv_types.h"
#include "core/runtime/log.h"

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

int32_t ConvConfig::UpdateConvConfig(const ConvConfig* source, const char* json, bool new_task) {
  if (source != nullptr && source != this) *this = *source;
  if (json != nullptr) {
    Json::Value root;
    if (!config_json::ParseObject(json, &root)) {
      CONV_LOGE(kTag, "wrong json format: %s", json);
    } else {
      dax_config_.ParseGeneralParameters(root);
      ParseConvParameters(root);
    }
  }

  const int32_t mode_result = CheckMode();
  if (mode_result != 0) return mode_result;

  if (dax_config_.GetEnableForceVoiceDetectionSetting()) {
    const bool enable = dax_config_.GetEnableVoiceDetection();
    dax_config_.SetEnableVoiceDetection(enable);
    CONV_LOGI(kTag, "Force to %s VoiceDetection.", enable ? "enable" : "disable");
  }

  if (new_task) dax_config_.CreateNewTaskId();
  return 0;
}

void ConvConfig::ParseConvParameters(const Json::Value& root) {
  const Json::Value& ws = root["workspace"];
  if (ws.isString()) {
    workspace = ws.asString();
    CONV_LOGI(kTag, "workspace is %s", workspace.c_str());
  } else {
    CONV_LOGW(kTag, "no workspace setting !!!");
  }

  const Json::Value& dp = root["debug_path"];
  if (dp.isString()) {
    debug_path = dp.asString();
    CONV_LOGI(kTag, "debug_path is %s", debug_path.c_str());
  } else if (debug_path.empty()) {
    // Without a workspace there is no default directory: the path stays empty.
    if (!workspace.empty()) debug_path = workspace + "/debug";
    CONV_LOGW(kTag, "no debug_path setting, use default workspace/debug");
  }

  const Json::Value& sl = root["save_log"];
  switch (ReadFlag(sl, &save_logs_flag)) {
    case FlagResult::kBool:
      CONV_LOGI(kTag, "save_logs_flag is %s", BoolText(save_logs_flag));
      break;
    case FlagResult::kText: break;
    case FlagResult::kInvalidText:
      CONV_LOGW(kTag, "invalid save_logs_flag %s !!!", sl.asString().c_str());
      break;
    case FlagResult::kAbsent: CONV_LOGW(kTag, "no save_logs_flag setting !!!"); break;
  }

  const Json::Value& sw = root["save_wav"];
  switch (ReadFlag(sw, &save_wavs_flag)) {
    case FlagResult::kBool:
      CONV_LOGI(kTag, "save_wavs_flag is %s", BoolText(save_wavs_flag));
      break;
    case FlagResult::kText: break;
    case FlagResult::kInvalidText:
      CONV_LOGW(kTag, "invalid save_wavs_flag %s !!!", sw.asString().c_str());
      break;
    case FlagResult::kAbsent: CONV_LOGD(kTag, "no save_wavs_flag setting !!!"); break;
  }

  const Json::Value& ll = root["log_level"];
  int32_t level = 0;
  if (ll.isInt()) {
    log_level = ll.asInt();
    CONV_LOGI(kTag, "log_level is %d", log_level);
  } else if (ll.isString() && LookUp(kLogLevelNames, ll.asString(), &level)) {
    log_level = level;
    CONV_LOGI(kTag, "log_level is %d", log_level);
  } else if (ll.isString()) {
    CONV_LOGW(kTag, "invalid log_level %s, use default kConvLogLevelInfo.", ll.asString().c_str());
  } else {
    CONV_LOGW(kTag, "no log_level setting, use default kConvLogLevelInfo");
  }

  if (root["log_file_size"].isInt()) {
    log_file_size_mb = root["log_file_size"].asInt();
    CONV_LOGI(kTag, "log_file_size_mb is %d MB", log_file_size_mb);
  } else {
    log_file_size_mb = kDefaultLogFileSizeMb;
    CONV_LOGD(kTag, "no log_file_size_mb setting, use default %d.", log_file_size_mb);
  }

  if (root["log_file_count"].isInt()) {
    log_file_count = root["log_file_count"].asInt();
    CONV_LOGI(kTag, "log_file_count is %d", log_file_count);
  } else {
    log_file_count = kDefaultLogFileCount;
    CONV_LOGD(kTag, "no log_file_count setting, use default %d.", log_file_count);
  }

  if (root["audio_save_size"].isInt()) {
    audio_save_size_mb = root["audio_save_size"].asInt();
    CONV_LOGI(kTag, "audio_save_size_mb is %d MB", audio_save_size_mb);
  } else {
    audio_save_size_mb = kDefaultAudioSaveSizeMb;
    CONV_LOGD(kTag, "no audio_save_size_mb setting, use default %d MB", audio_save_size_mb);
  }

  if (root["init_timeout"].isInt()) {
    conv_init_timeout = root["init_timeout"].asInt();
    CONV_LOGD(kTag, "conv_init_timeout is %d", conv_init_timeout);
  } else {
    conv_init_timeout = kDefaultConvInitTimeout;
    CONV_LOGD(kTag, "no conv_init_timeout setting, use default %d.", conv_init_timeout);
  }

  const Json::Value& md = root["mode"];
  int32_t mode = 0;
  if (md.isInt()) {
    conv_mode = md.asInt();
    CONV_LOGI(kTag, "conv_mode is %d (0:kModeTapToTalk, 1:kModeMixDuplex, 2:kModePushToTalk)",
              conv_mode);
  } else if (md.isString() && LookUp(kModeNames, md.asString(), &mode)) {
    conv_mode = mode;
    mode_setting_flag_ = true;
    CONV_LOGI(kTag, "conv_mode is %d (0:kModeTapToTalk, 1:kModeMixDuplex, 2:kModePushToTalk)",
              conv_mode);
  } else if (md.isString()) {
    mode_setting_flag_ = false;
    CONV_LOGW(kTag, "invalid conv_mode %s, use default kModeMixDuplex.", md.asString().c_str());
  } else {
    mode_setting_flag_ = false;
    CONV_LOGW(kTag, "no conv_mode setting, use default %d.", conv_mode);
  }

  if (root["aec_apply_scale"].isInt()) {
    aec_apply_scale = root["aec_apply_scale"].asInt();
    CONV_LOGD(kTag, "aec_apply_scale is %dms", aec_apply_scale);
  } else {
    aec_apply_scale = kDefaultAecApplyScaleMs;
    CONV_LOGD(kTag, "no aec_apply_scale setting, use default %d.", aec_apply_scale);
  }

  if (root["aec_callback_frame_ms"].isInt()) {
    aec_callback_frame = root["aec_callback_frame_ms"].asInt();
    CONV_LOGD(kTag, "aec_callback_frame is %dms", aec_callback_frame);
  } else {
    aec_callback_frame = kDefaultAecCallbackFrameMs;
    CONV_LOGD(kTag, "no aec_callback_frame_ms setting, use default %d.", aec_callback_frame);
  }

  if (root["inbound_frame_len"].isInt()) {
    frame_len = root["inbound_frame_len"].asInt();
    CONV_LOGI(kTag, "frame_len is %d", frame_len);
  }

  if (root["channel_select"].isInt()) {
    channel_select = root["channel_select"].asInt();
    CONV_LOGI(kTag, "channel_select is %d", channel_select);
  } else {
    CONV_LOGD(kTag, "no channel_select setting, use default %d.", channel_select);
  }

  if (debug_path.empty()) {
    CONV_LOGW(kTag, "The debug path is empty, take save_wav and save_log to false.");
    save_wavs_flag = false;
    save_logs_flag = false;
  }
}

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

std::string ConvConfig::GetConvModeString(int mode) const {
  if (mode < 0) mode = conv_mode;
  switch (mode) {
    case kModeTapToTalk: return "tap2talk";
    case kModeMixDuplex: return "duplex";
    case kModePushToTalk: return "push2talk";
    default: return "unknown";
  }
}

int32_t ConvConfig::GetRefFrameLen() const {
  const int32_t dax_rate = dax_config_.GetSampleRate();
  const int32_t in_rate = dax_rate > 0 ? dax_rate : kInputSampleRate;
  const int32_t out_rate =
      dax_config_.GetOutSampleRate() > 0 ? dax_config_.GetOutSampleRate() : kOutputSampleRate;
  if (in_rate == 0) return 0;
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
