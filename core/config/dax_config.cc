/*
 * Turns a dialog-request JSON text into typed settings and a map of free-form JSON values.
 * UpdateDaxConfig optionally copies another configuration, then ParseGeneralParameters overlays
 * the keys it finds, so a setting missing from the text usually keeps its earlier value. Dialog
 * attributes are parsed last: they are merged with the typed fields, then stored both in the
 * caller's JSON tree and in the extend-parameter map. The setters change the same fields and map
 * between parses. The class takes no lock of its own.
 */
#include "core/config/dax_config.h"

#include <memory>
#include <sstream>

#include "core/config/config_json.h"
#include "core/runtime/json_writer.h"
#include "core/runtime/log.h"
#include "core/runtime/random_utils.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "DaxConfig";
constexpr const char* kDialogAttributes = "dialog_attributes";

const char* BoolText(bool v) { return v ? "true" : "false"; }

}  // namespace

DaxConfig::DaxConfig() : extend_params_names{kDialogAttributes} {}

// The order is copy, overlay, new task id. The copy brings the source's task id and extend
// parameters along, so without new_task both objects share one task id. A text that fails to parse
// still gets a new id when asked for.
int32_t DaxConfig::UpdateDaxConfig(const DaxConfig* source, const char* json, bool new_task) {
  if (source != nullptr && source != this) *this = *source;
  if (json != nullptr) {
    Json::Value root;
    if (!config_json::ParseObject(json, &root)) {
      CONV_LOGE(kTag, "wrong json format");
    } else {
      ParseGeneralParameters(root);
    }
  }
  if (new_task) CreateNewTaskId();
  return 0;
}

void DaxConfig::ParseGeneralParameters(Json::Value& root) {
  if (!root.isObject()) return;
  const Json::Value& r = root;  // reads never add members

  const Json::Value& device = r["device_id"];
  if (device.isString()) {
    device_id = device.asString();
    CONV_LOGD(kTag, "device_id is %s", device_id.c_str());
  }

  const Json::Value& agent = r["user_agent"];
  if (agent.isString()) {
    user_agent = agent.asString();
    CONV_LOGD(kTag, "user_agent is %s", user_agent.c_str());
  } else {
    CONV_LOGD(kTag, "no user_agent setting !!!");
  }

  // A missing or non-boolean key clears only the "was set" flag; enable_voice_detection keeps its
  // value. ParseDialogAttributes runs later, so a boolean voice_detection_enabled there overrides
  // this one.
  const Json::Value& detection = r["enable_voice_detection"];
  if (detection.isBool()) {
    enable_voice_detection = detection.asBool();
    voice_detection_setting_ = true;
    CONV_LOGI(kTag, "voice_detection_enabled(enable_voice_detection) is %s",
              BoolText(enable_voice_detection));
  } else {
    voice_detection_setting_ = false;
    CONV_LOGD(kTag, "no voice_detection_enabled(enable_voice_detection) setting, use default.");
  }

  // Extend members: object members whose names match a known extend name.
  const std::vector<std::string> members = root.getMemberNames();
  // The name list is the one known before this text's dax_params are read; names added below take
  // part from the next parse on. Non-object values are passed over here.
  for (const std::string& name : extend_params_names) {
    for (const std::string& member : members) {
      const Json::Value& value = r[member];
      if (value.isObject() && MatchExtendParamsName(member, name)) {
        extend_params_[member] = value;
      }
    }
  }

  const Json::Value& rule = r["dax_rule"];
  if (rule.isObject()) {
    custom_params_rule_ = rule;
    CONV_LOGD(kTag, "set custome params rule in DaxConfig: %s", JsonWriter::Fast(rule).c_str());
  }

  const Json::Value& params = r["dax_params"];
  if (params.isObject()) {
    // Unlike the top-level scan, this stores values of whatever JSON type, under their exact name,
    // replacing an earlier value of that name.
    for (const std::string& name : params.getMemberNames()) {
      AddExtendParamsName(name);
      SetExtendParams(name, params[name]);
    }
  }

  const Json::Value& dialog = r["dialog_id"];
  if (dialog.isString()) {
    dialog_id = dialog.asString();
    CONV_LOGI(kTag, "dialog_id is %s", dialog_id.c_str());
  } else if (dialog_id.empty()) {
    CONV_LOGD(kTag, "no dialog_id setting!!!");
  }

  // Runs last so that the merged attributes replace the raw dialog_attributes object the scan
  // above may have stored.
  ParseDialogAttributes(root);
}

void DaxConfig::ParseDialogAttributes(Json::Value& root) {
  if (!root.isMember(kDialogAttributes) || !root[kDialogAttributes].isObject()) return;
  // Works on a copy, which is written back to root and the map once complete. On a fresh
  // configuration {"voice":"a"} becomes {"voice":"a","inbound_format":"pcm"}, since pcm is the
  // field's initial value.
  Json::Value attrs = root[kDialogAttributes];

  if (attrs.isMember("voice")) {
    if (attrs["voice"].isString()) {
      voice = attrs["voice"].asString();
      CONV_LOGI(kTag, "voice is %s", voice.c_str());
    } else if (voice.empty()) {
      CONV_LOGW(kTag, "no voice setting!!!");
    }
  }

  if (attrs.isMember("inbound_format")) {
    if (attrs["inbound_format"].isString()) {
      inbound_format = attrs["inbound_format"].asString();
      CONV_LOGI(kTag, "inbound format is %s", inbound_format.c_str());
    } else if (inbound_format.empty()) {
      CONV_LOGI(kTag, "no inbound format setting, use default pcm");
      inbound_format = "pcm";
    }
  }
  // The field wins over an unusable value: with the field at "pcm", an inbound_format of 8 is
  // replaced by "pcm".
  if (!inbound_format.empty()) attrs["inbound_format"] = inbound_format;

  if (attrs.isMember("outbound_format")) {
    if (attrs["outbound_format"].isString()) {
      outbound_format = attrs["outbound_format"].asString();
      CONV_LOGI(kTag, "outbound format is %s", outbound_format.c_str());
    } else if (outbound_format.empty()) {
      CONV_LOGW(kTag, "no outbound format setting, use default by server.");
    }
  }
  if (!outbound_format.empty()) attrs["outbound_format"] = outbound_format;

  if (attrs.isMember("outbound_sample_rate")) {
    if (attrs["outbound_sample_rate"].isInt()) {
      outbound_sample_rate = attrs["outbound_sample_rate"].asInt();
      CONV_LOGI(kTag, "outbound sample_rate is %d", outbound_sample_rate);
    } else if (outbound_sample_rate == 0) {
      CONV_LOGW(kTag, "no outbound sample_rat setting, use default by server.");
    }
  }
  // Zero means unset and is not written. With 24000 held from before, attributes without a rate,
  // or with the string "16000", end up with 24000.
  if (outbound_sample_rate > 0) attrs["outbound_sample_rate"] = outbound_sample_rate;

  if (attrs.isMember("voice_detection_enabled")) {
    if (attrs["voice_detection_enabled"].isBool()) {
      enable_voice_detection = attrs["voice_detection_enabled"].asBool();
      voice_detection_setting_ = true;
      CONV_LOGI(kTag, "voice_detection_enabled is %s", BoolText(enable_voice_detection));
    } else {
      voice_detection_setting_ = false;
      CONV_LOGD(kTag, "no voice_detection_enabled setting, use default.");
    }
  }

  root[kDialogAttributes] = attrs;
  extend_params_[kDialogAttributes] = attrs;
  CONV_LOGI(kTag, "dialog_attributes params %s", JsonWriter::Compact(attrs).c_str());
}

void DaxConfig::CreateNewTaskId() {
  task_id = RandomUtils::random_uuid();
  logsdk::Log::SetEventTrackId(task_id);
  CONV_LOGI(kTag, "create a new task_id: %s", task_id.c_str());
}

void DaxConfig::SetCustomParamsRule(const Json::Value& rule) { custom_params_rule_ = rule; }

// Keeps the list free of empty names and duplicates, so the parse scans for a name once.
void DaxConfig::AddExtendParamsName(const std::string& name) {
  if (name.empty()) return;
  for (const std::string& known : extend_params_names) {
    if (known == name) return;
  }
  extend_params_names.push_back(name);
  CONV_LOGD(kTag, "add (%s) in extend_params_names", name.c_str());
}

void DaxConfig::SetExtendParams(const std::string& name, const Json::Value& value) {
  extend_params_[name] = value;
  CONV_LOGD(kTag, "set extend params (%s) in DaxConfig: %s", name.c_str(),
            JsonWriter::Fast(value).c_str());
}

// Also updates the stored attributes in place, so that GetExtendParams returns the same flag as
// the field. The "was set" flag stays as the last parse left it.
void DaxConfig::SetEnableVoiceDetection(bool enable) {
  enable_voice_detection = enable;
  Json::Value& attrs = extend_params_[kDialogAttributes];
  if (attrs.isObject()) attrs["voice_detection_enabled"] = enable;
}

void DaxConfig::SetOutFormat(const std::string& format) {
  CONV_LOGV(kTag, "Set outbound format from (%s) to (%s).", outbound_format.c_str(),
            format.c_str());
  outbound_format = format;
}

void DaxConfig::SetOutSampleRate(int32_t sample_rate) {
  CONV_LOGV(kTag, "Set outbound sample_rate from (%d) to (%d).", outbound_sample_rate, sample_rate);
  outbound_sample_rate = sample_rate;
}

Json::Value DaxConfig::GetExtendParams(const std::string& name) const {
  // Uses find because operator[] on the map would insert an entry and cannot be used in a const
  // method.
  auto it = extend_params_.find(name);
  Json::Value value = it != extend_params_.end() ? it->second : Json::Value();
  CONV_LOGD(kTag, "get extend params %s: %s", name.c_str(), JsonWriter::Fast(value).c_str());
  return value;
}

std::vector<std::string> DaxConfig::GetExtendParamsName(const std::string& name) const {
  std::vector<std::string> names;
  for (const auto& entry : extend_params_) {
    if (MatchExtendParamsName(entry.first, name)) names.push_back(entry.first);
  }
  return names;
}

// For the name "dialog_attributes", "x_dialog_attributes" matches: the name is found at index 2,
// after a "_". "_dialog_attributes" does not, as index 1 leaves no prefix before the underscore.
// An empty name is refused, because find would report it at index 0 of every string.
bool DaxConfig::MatchExtendParamsName(const std::string& member, const std::string& name) {
  if (name.empty()) return false;
  if (member == name) return true;
  const size_t pos = member.find(name);
  return pos != std::string::npos && pos >= 2 && member[pos - 1] == '_';
}

}  // namespace convsdk
