// The event record of the conversation core.
//
// A ConvEvent carries everything the core reports to its host: agent
// messages (parsed from their JSON text), the core's own dialog requests
// (wrapped as RTCMessage events), local failures, processed audio
// (UserBinary) and sound levels. It is a plain copyable value.
//
// Every text or byte pointer a getter returns points into the record and is
// valid only as long as the record is (for the host: while its event
// callback runs). The host copies what it keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace convsdk {

class ConvEvent {
 public:
  // The core's event numbering. Under kRTCMessage the sub type names the
  // outgoing request (kStart ... kAvatarStateChanged).
  enum ConvEventType : int32_t {
    kConversationFailed = 0,
    kConversationStarted = 2,
    kConversationCompleted = 3,
    kSentenceBegin = 4,
    kSentenceEnd = 5,
    kDataOutputStarted = 6,
    kDataOutputCompleted = 7,
    kBinary = 8,
    kSoundLevel = 9,
    kDialogStateChanged = 10,
    kRequestAccepted = 11,
    kRequestDenied = 12,
    kVoiceRequestAccepted = 13,
    kVoiceRequestDenied = 14,
    kConnectionDisconnected = 15,
    kConnectionConnected = 16,
    kSpeechContent = 17,
    kRespondingContent = 18,
    kUserBinary = 19,
    kRTCMessage = 20,
    // Sub types of kRTCMessage: the nine dialog requests.
    kStart = 21,
    kStop = 22,
    kSendSpeech = 23,
    kStopSpeech = 24,
    kRequestToSpeak = 25,
    kRequestToRespond = 26,
    kLocalRespondingStarted = 27,
    kLocalRespondingEnded = 28,
    kAvatarStateChanged = 29,
  };

  // ParseMsgType's result for a name it does not know.
  static constexpr int32_t kInvalidMsgName = -201;
  // Default sample rate of binary data given with a rate of 0.
  static constexpr int32_t kDefaultSampleRate = 16000;

  // All fields at their initial values (type 0, channel select 2).
  ConvEvent();

  // An agent message or a dialog request: keeps `response` as the whole
  // text and parses it (ParseResponse). A text that is not a JSON object
  // leaves a type 0 (ConversationFailed) record holding the text.
  explicit ConvEvent(const std::string& response);
  ConvEvent(const std::string& response, const std::string& task_id);

  // A local failure: keeps `response` and `terminate` and parses the text;
  // only when that fails the record becomes ConversationFailed with
  // `error_message` (or `response` when it is empty) and, when `code` is not
  // 0, status code `code`.
  ConvEvent(const std::string& response, const std::string& error_message, int code);
  ConvEvent(const std::string& response, const std::string& error_message, int code,
            bool terminate);

  // An event of `type` alone (type and sub type = `type`).
  explicit ConvEvent(ConvEventType type);
  // The same with a task id and (when not empty) a dialog id.
  ConvEvent(ConvEventType type, const std::string& task_id, const std::string& dialog_id);

  // Processed audio. `sample_rate` 0 means 16000. For kUserBinary the sound
  // level of the second channel of 16-bit stereo frames is measured (only
  // when the length is a whole number of 4-byte frames).
  ConvEvent(const std::vector<uint8_t>& data, ConvEventType type, int sample_rate,
            int channel_select);

  // A SoundLevel event (type and sub type 9).
  ConvEvent(float db, int level, const std::string& dialog_id);

  // Copies every field but the type-name cache.
  ConvEvent(const ConvEvent& other);
  // The same, with task id / dialog id replaced when the given one is not
  // empty.
  ConvEvent(const ConvEvent& other, const std::string& task_id, const std::string& dialog_id);
  ConvEvent& operator=(const ConvEvent& other);
  ~ConvEvent() = default;

  // Fills the record from a message envelope. False (record unchanged) when
  // the text is not a JSON object.
  bool ParseResponse(const std::string& response);

  // Sets type and sub type from a header name and returns the type; an
  // unknown name returns kInvalidMsgName and changes nothing.
  int ParseMsgType(const std::string& name);

  // The name of `type`, or of the record's own type when `type` is
  // negative; "Unknown" for numbers without a name. Kept in the record.
  const char* GetMsgTypeString(int type = -1);

  // Sets the type only (the sub type stays).
  void SetMsgType(ConvEventType type);

  // Rewrites a DialogStateChanged event (and its "payload" "state" in the
  // whole text) to another dialog state.
  void SetDialogStateChanged(int state);

  int GetStatusCode() const { return status_code_; }
  const char* GetAllResponse() const { return all_response_.c_str(); }
  int GetMsgType() const { return msg_type_; }
  int GetSubMsgType() const { return sub_msg_type_; }
  // The error message of a type 0 event; empty for every other type.
  const char* GetErrorMessage() const;
  int GetDialogStateChanged() const { return dialog_state_; }
  int GetInterruptionPolicy() const { return interruption_policy_; }
  bool GetTerminate() const { return terminate_; }
  const char* GetTaskId() const { return task_id_.c_str(); }
  const char* GetDialogId() const { return dialog_id_.c_str(); }
  // Null when there is no binary data.
  const char* GetBinaryDataInChar() const;
  int GetBinaryDataSize() const { return static_cast<int>(binary_data_.size()); }
  const std::vector<uint8_t>& GetBinaryData() const { return binary_data_; }
  float GetSoundDb() const { return sound_db_; }
  int GetSoundLevel() const { return sound_level_; }
  int GetSampleRate() const { return sample_rate_; }
  int GetChannelSelect() const { return channel_select_; }

 private:
  friend class AudioEngine;  // refills one UserBinary event per processed frame

  void CopyFrom(const ConvEvent& other);
  // Makes this a UserBinary event of `size` bytes, as the binary
  // constructor does; the data's storage is reused when it is large enough.
  void AssignUserBinary(const uint8_t* data, size_t size, int sample_rate, int channel_select);

  int32_t status_code_ = 0;
  std::string all_response_;
  std::string error_message_;
  int32_t msg_type_ = 0;
  int32_t sub_msg_type_ = 0;
  std::string msg_type_string_;
  int32_t dialog_state_ = 0;
  int32_t interruption_policy_ = 0;
  std::string task_id_;
  std::string dialog_id_;
  bool terminate_ = false;
  std::vector<uint8_t> binary_data_;
  float sound_db_ = 0.0f;
  int32_t sound_level_ = 0;
  int32_t sample_rate_ = 0;
  int32_t channel_select_ = 2;
};

}  // namespace convsdk
