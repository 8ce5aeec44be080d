// Dialog-request settings: device id, user agent, dialog id, task id, dialog
// attributes, extend parameters and the custom parameter rule.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace convsdk {

class DaxConfig {
 public:
  DaxConfig();

  // Parses `json` (null: nothing to parse; a text that is not a JSON object
  // is logged and changes nothing) and applies the general parameters; with `new_task` a new task
  // id is made. `source`, when given, is copied first. Returns 0.
  int32_t UpdateDaxConfig(const DaxConfig* source, const char* json, bool new_task);

  // Applies the dialog keys of a parsed configuration object. "dialog_attributes"
  // is normalised in `root` as well.
  void ParseGeneralParameters(Json::Value& root);

  // Replaces the task id with a new random identifier and hands it to the
  // logger as the event-track id.
  void CreateNewTaskId();

  void SetCustomParamsRule(const Json::Value& rule);
  void AddExtendParamsName(const std::string& name);
  void SetExtendParams(const std::string& name, const Json::Value& value);
  void SetEnableVoiceDetection(bool enable);
  void SetOutFormat(const std::string& format);
  void SetOutSampleRate(int32_t sample_rate);

  const std::string& GetDeviceId() const { return device_id; }
  const std::string& GetUserAgent() const { return user_agent; }
  bool GetEnableVoiceDetection() const { return enable_voice_detection; }
  // True when the last parse found a boolean voice-detection setting.
  bool GetEnableForceVoiceDetectionSetting() const { return voice_detection_setting_; }
  const std::string& GetFormat() const { return inbound_format; }
  int32_t GetSampleRate() const { return sample_rate_; }  // 0: unset
  const std::string& GetTaskId() const { return task_id; }
  const std::string& GetVoice() const { return voice; }
  const std::string& GetOutFormat() const { return outbound_format; }
  int32_t GetOutSampleRate() const { return outbound_sample_rate; }  // 0: unset
  const std::string& GetDialogId() const { return dialog_id; }
  const Json::Value& GetCustomParamsRule() const { return custom_params_rule_; }
  const std::vector<std::string>& GetAllExtendParamsName() const { return extend_params_names; }
  // The stored value, or null when absent.
  Json::Value GetExtendParams(const std::string& name) const;
  // The stored extend-parameter names that match `name`: equal to it, or
  // containing it at index 2 or later right after a "_".
  std::vector<std::string> GetExtendParamsName(const std::string& name) const;

  // The matching rule of extend-parameter names.
  static bool MatchExtendParamsName(const std::string& member, const std::string& name);

 private:
  void ParseDialogAttributes(Json::Value& root);

  std::string user_agent;
  std::string dialog_id;
  std::string device_id;
  std::string task_id;
  bool enable_voice_detection = true;
  bool voice_detection_setting_ = false;
  std::string inbound_format = "pcm";
  int32_t sample_rate_ = 0;
  std::string voice;
  std::string outbound_format;
  int32_t outbound_sample_rate = 0;
  std::map<std::string, Json::Value> extend_params_;
  std::vector<std::string> extend_params_names;
  Json::Value custom_params_rule_;
};

}  // namespace convsdk
