// The dialog request channel: the core's side of the dialog with the agent.
//
// Outgoing: the engine's and the policy's decisions become dialog requests
// (written by DaxRequestGenerator), each logged as
// "Request:%s will been send." and wrapped in a ConvEvent of type
// RTCMessage, then delivered by one of two routes:
//   A. the listener (the policy's event pipeline): Start, Stop, Release and
//      avatar reports that arrive inside agent messages;
//   B. directly to the host's DaxCallbackEventToUser, stamped with the
//      current task and dialog ids: SendSpeech, StopSpeech, RequestToSpeak,
//      LocalRespondingStarted, LocalRespondingEnded, RequestToRespond and
//      SendAvatarStateChanged.
// Incoming: ParseAndPushResponse notes the agent's Started / Stopped, turns
// avatar reports into AvatarStateChanged requests and hands every other
// message to the listener.
//
// The channel knows its owner only through DaxAudioConvHost, so it can run
// without an engine or a policy (tests use fakes).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/config/dax_config.h"
#include "core/conv_types.h"
#include "core/event/conv_event.h"
#include "core/request/dax_request_generator.h"

namespace convsdk {

// Receiver of the listener route. The event stays owned by the channel and
// is valid only during the call.
struct DaxAudioConvListener {
  void (*callback)(ConvEvent* event, void* user_data) = nullptr;
  void* user_data = nullptr;
};

// What the channel needs from its owner (the engine with its dialog policy).
class DaxAudioConvHost {
 public:
  virtual ~DaxAudioConvHost() = default;

  // The dialog policy's is_connected_ (0 while there is no policy).
  virtual int32_t DaxConnectionState() = 0;

  // The engine configuration's current task id and dialog id.
  virtual std::string DaxTaskId() = 0;
  virtual std::string DaxDialogId() = 0;

  // Route B: hands `event` to the policy's CallbackEventToUser together with
  // the policy's current session state (without the policy's event lock).
  virtual void DaxCallbackEventToUser(const ConvEvent& event) = 0;
};

class DaxAudioConv {
 public:
  // Session state of the dialog as the channel sees it.
  enum SessionState : int32_t {
    kAcSessionStateNew = 0,
    kAcSessionStateInit = 1,
    kAcSessionStateStart = 2,  // the agent's Started seen
    kAcSessionStateStop = 3,   // Stop sent, or the agent's Stopped seen
    kAcSessionStateRelease = 4,
  };

  DaxAudioConv();
  ~DaxAudioConv();

  DaxAudioConv(const DaxAudioConv&) = delete;
  DaxAudioConv& operator=(const DaxAudioConv&) = delete;

  // Stores the listener and the host (not owned; may be null) and copies the
  // configuration. Session state 1.
  void Initialize(const DaxAudioConvListener& listener, const DaxConfig& config,
                  DaxAudioConvHost* host);

  // Copies the configuration. 0.
  int32_t Connect(const DaxConfig& config, ConvMode mode);
  // Sets the request parameters from the configuration and sends Start
  // (route A). 0.
  int32_t Start(const DaxConfig& config, ConvMode mode);
  // Sends Stop (route A). 51 when not connected, else 0.
  int32_t Stop();
  // Sends Stop once more while the dialog is still open, then session
  // state 4. 0.
  int32_t Release(bool force);

  // Route B requests. 51 when not connected, else 0.
  int32_t SendHumanSpeech();
  int32_t StopHumanSpeech();
  int32_t SendHumanRequestToSpeak(const std::string& reason);
  int32_t SendHumanListeningStarted();
  int32_t SendHumanListeningEnded();
  // {"type": "...", "text": "..."} (both non-empty strings). 0, 51 or 53.
  int32_t SendRequestToRespond(const std::string& json);
  // An avatar state report (route B, no connection check). 0, or 53 when it
  // yields no request, or 51 when there is no host to deliver to.
  int32_t SendAvatarStateChanged(const std::string& json);

  // An AvatarStateChanged request event from an avatar state report: the
  // three numbers "from_state", "seq_id", "to_state" at the top level or in
  // the "payload" of a message named "AvatarStateChanged", all integers or
  // all decimal strings. Null when the report yields none.
  std::unique_ptr<ConvEvent> ParseAndGenerateRequest(const std::string& json);
  // The three numbers of an avatar state report by the same rule, without
  // writing a request; false when the report yields none.
  static bool ReadAvatarReport(const Json::Value& root, int32_t* from_state, int32_t* seq_id,
                               int32_t* to_state);

  // One agent message received by the host. 0, or 53 for an avatar report
  // that yields no request.
  int32_t ParseAndPushResponse(const std::string& text);

  // Update messages. 0, or 53 for text that is not JSON.
  int32_t UpdateParameters(const std::string& json);
  int32_t UpdateCustomParameters(const std::string& json);

  // A request parameter by key (DaxRequestGenerator::SetParam). 359 when
  // the key or the value is empty.
  int32_t SetDaxParameter(const std::string& key, const std::string& value);

  int32_t GetSessionState() const { return session_state_.load(); }

  // A copy of the channel's configuration.
  DaxConfig GetDaxConfig();

  // A copy of the request writer with its stored parameters (diagnostics).
  DaxRequestGenerator GetGenerator();

 private:
  bool IsConnected() const;
  // Logs the request and hands it to the listener (route A).
  void DeliverByListener(const std::string& text);
  void DeliverEventByListener(ConvEvent* event);
  // Logs the request and hands it to the host (route B).
  void DeliverDirectly(const std::string& text);
  void DeliverEventDirectly(const ConvEvent& event);
  // When connected: writes a request without parameters with `write`, hands
  // it to the host and logs `done`. kConvErrTimeout otherwise.
  int32_t SendDirectly(std::string (DaxRequestGenerator::*write)(), const char* done);
  std::unique_ptr<ConvEvent> GenerateAvatarRequestLocked(const std::string& json);
  void SetExtendParamLocked(const std::string& name, const Json::Value& value);

  std::atomic<int32_t> session_state_{kAcSessionStateNew};
  std::mutex mutex_;
  DaxAudioConvHost* host_ = nullptr;  // not owned
  DaxAudioConvListener listener_;
  DaxConfig config_;
  DaxRequestGenerator generator_;
};

}  // namespace convsdk
