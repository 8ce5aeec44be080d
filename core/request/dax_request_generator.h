// Writer of the dialog requests the core sends to the agent.
//
// Every request is a JSON object with a "header" ("namespace", "name", a new
// 32-digit "request_id" and, once known, "dialog_id") and a "payload" object,
// written by JsonCpp's compact writer (sorted keys, no blanks, a trailing
// newline). The generator keeps the parameters that go into the requests,
// the extend parameters (JSON objects placed into a request by name) and the
// custom parameter rule that places extend parameters into Start and Stop.
//
// Not locked: its owner calls it under its own mutex.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

namespace convsdk {

class DaxRequestGenerator {
 public:
  // Request names.
  static constexpr const char* kStart = "Start";
  static constexpr const char* kStop = "Stop";
  static constexpr const char* kSendSpeech = "SendSpeech";
  static constexpr const char* kStopSpeech = "StopSpeech";
  static constexpr const char* kRequestToSpeak = "RequestToSpeak";
  static constexpr const char* kRequestToRespond = "RequestToRespond";
  static constexpr const char* kLocalRespondingStarted = "LocalRespondingStarted";
  static constexpr const char* kLocalRespondingEnded = "LocalRespondingEnded";
  static constexpr const char* kAvatarStateChanged = "AvatarStateChanged";
  static constexpr const char* kDefaultNameSpace = "VoiceChat";

  DaxRequestGenerator();
  ~DaxRequestGenerator();

  // Stores `value` under `key`: "RequestId", "NameSpace", "Name",
  // "DialogId", "UserAgent", "SdkVersion", "DeviceId", "Mode",
  // "RespondType", "RespondText" (texts), "FromState", "SeqId", "ToState"
  // (the leading decimal number of the text). 0 when stored; -1 when either
  // argument is null, the key is unknown or a number does not fit 32 bits.
  int32_t SetParam(const char* key, const char* value);
  // The same for a whole string: a text keeps every character, a zero
  // character included.
  int32_t SetParam(const char* key, const std::string& value);

  // Stores (or replaces) the extend parameter `name`. 0; -1 for a null name.
  int32_t SetExtendParam(const char* name, const Json::Value& value);

  // Replaces the custom parameter rule: an object whose members name root
  // sections ("payload", "header", ...) and hold arrays of extend-parameter
  // names. Returns 0.
  int32_t SetExtendRuleParam(const Json::Value& rule);

  // The request texts.
  std::string GetStartCommand();
  std::string GetStopCommand();
  std::string GetSendHumanSpeechEvent();     // SendSpeech
  std::string GetStopHumanSpeechEvent();     // StopSpeech
  std::string GetRequestToSpeakEvent();      // RequestToSpeak
  std::string GetRequestToRespondEvent();    // RequestToRespond
  std::string GetRespondingStartedEvent();   // LocalRespondingStarted
  std::string GetRespondingEndedEvent();     // LocalRespondingEnded
  std::string GetAvatarStateChangedEvent();  // AvatarStateChanged

  // Writes "namespace", "name", a new "request_id" (also stored) and, when
  // the dialog id is set, "dialog_id" into `header`.
  void GeneratePublicHeader(Json::Value& header, const std::string& name);

  // Sets payload[key] to the extend parameter "<name>_<key>" or, when there
  // is none, to the extend parameter `key`; nothing when neither exists.
  void AddExtendParams(Json::Value& payload, const std::string& key, const std::string& name);

  // Applies the custom parameter rule for request `name` to `root`.
  void AddAllCustomParams(Json::Value& root, const std::string& name);

  // Stored values.
  const std::string& GetRequestId() const { return request_id_; }
  const std::string& GetDialogId() const { return dialog_id_; }
  const std::string& GetRespondType() const { return respond_type_; }
  const std::string& GetRespondText() const { return respond_text_; }
  int32_t GetFromState() const { return from_state_; }
  int32_t GetSeqId() const { return seq_id_; }
  int32_t GetToState() const { return to_state_; }
  const Json::Value& GetExtendParams() const { return extend_params_; }

  // The leading decimal number of `text` as atoi reads it (blanks, a sign,
  // digits; 0 when there are no digits). False when it does not fit 32 bits.
  static bool ParseLeadingInt(const char* text, int32_t* out);

 private:
  std::string WriteRequest(const std::string& name, Json::Value payload);

  std::string start_name_ = kStart;
  std::string stop_name_ = kStop;
  std::string send_speech_name_ = kSendSpeech;
  std::string stop_speech_name_ = kStopSpeech;
  std::string request_to_speak_name_ = kRequestToSpeak;
  std::string request_to_respond_name_ = kRequestToRespond;
  std::string responding_started_name_ = kLocalRespondingStarted;
  std::string responding_ended_name_ = kLocalRespondingEnded;
  std::string avatar_state_changed_name_ = kAvatarStateChanged;

  std::string request_id_;
  std::string name_space_ = kDefaultNameSpace;
  std::string name_;
  std::string dialog_id_;
  std::string user_agent_;
  std::string sdk_version_;
  std::string device_id_;
  std::string mode_;
  std::string respond_type_;
  std::string respond_text_;

  int32_t from_state_ = 0;
  int32_t seq_id_ = 0;
  int32_t to_state_ = 0;

  Json::Value extend_params_;
  Json::Value custom_params_rule_;
};

}  // namespace convsdk
