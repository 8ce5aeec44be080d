// A scripted cloud agent on a LoopbackHub channel: the peer of the device in
// tests and in the demo.
//
// Messages are JSON objects {"header": {"namespace": "VoiceChat", "name",
// "request_id", "dialogId"}, "payload": {...}} sent as data messages. What it
// does:
// - "IsReady" -> "Ready" (the first `ignoreFirstIsReady` probes go unanswered);
// - "Start" -> "Started" with a dialog id, then DialogStateChanged "Listening"
//   with the configured interruption policy;
// - "Stop" -> "Stopped" (dialog Idle);
// - when the device joins: a track notice (microphone audio, and the camera
//   track when it publishes video), then the first-frame notice, one video
//   frame and an avatar record: supplementary data whose bytes are the
//   base64 text of 16 bytes (status, then sequence number, each a signed
//   64-bit little-endian integer); a record follows each avatar status change
//   (speaking while responding, listening otherwise) and, if configured,
//   every `avatarRecordInterval` seconds;
// - measures the device's audio (16000 Hz, mono, 16-bit expected; other
//   formats are counted as format errors and not listened to) and, while
//   Listening, detects speech by level: SpeechBegin at the onset; after
//   `endSilenceMs` of quiet SpeechContent {"text", "finished": true},
//   SpeechEnded and a response turn;
// - a response turn: DialogStateChanged "Thinking"; `thinkingDelay` later
//   "Responding", RespondingStarted, RespondingContent {"text", "finished"};
//   `responseFrames` frames of 10 ms of a 48 kHz mono tone, one every
//   `frameInterval` seconds, with a volume list every `volumeEveryFrames`
//   frames; then RespondingEnded with {"customInfo": {"llmRequestTime",
//   "llmFirstTokenTime", "ttsFirstByteTime", "respondingStartTime"}} (texts
//   of wall-clock milliseconds, apart by the configured costs) and
//   "Listening" again;
// - "SendSpeech" / "StopSpeech" hold a speech turn open and close it
//   (push-to-talk); "RequestToSpeak" is answered with RequestDenied under
//   the policy "Deny", else RequestAccepted (the turn is cut) and
//   "Listening"; "RequestToRespond" runs a response turn with the request's
//   text;
// - failTask() sends TaskFailed {"error_code", "error_message", "terminate"}.
// Every JSON message received is kept in order (received()). Delays run on
// the platform clock; names in `drop` (message names or dialog states) are
// never sent.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "simulation/loopback_hub.h"

namespace lmplatform {

class SimulatedAgent : public LoopbackPeer, public std::enable_shared_from_this<SimulatedAgent> {
 public:
  struct Options {
    // Readiness and direct replies.
    int ignoreFirstIsReady = 0;
    // Before Ready, Started, Stopped and the answer to RequestToSpeak.
    double replyDelay = 0;
    // Message names ("Ready", "Started", "RespondingEnded", ...) or dialog
    // states ("Listening", ...) that are never sent.
    std::set<std::string> drop;

    // Dialog.
    std::string dialogId;  // empty: "dialog_<n>" for the n-th Start
    std::string interruptionPolicy = "Accept";

    // Video and avatar records.
    bool publishVideo = true;
    double firstFrameDelay = 0;
    int32_t firstFrameTimeCost = 120;
    int64_t initialAvatarStatus = 1;
    int64_t listeningAvatarStatus = 1;
    int64_t speakingAvatarStatus = 3;
    double avatarRecordInterval = 0;  // 0: records on changes only

    // Speech detection on the device's audio (RMS in 16-bit units).
    double speechThreshold = 1000;
    int32_t endSilenceMs = 300;
    std::string userText = "hello";

    // Response turn.
    std::string responseText = "Hello, how can I help you?";
    double thinkingDelay = 0;
    int32_t responseFrames = 20;
    double frameInterval = 0.01;
    double toneHz = 440;
    int16_t toneAmplitude = 8000;
    int32_t volumeEveryFrames = 10;
    int32_t responseVolume = 200;  // 0-255, the agent's level in volume lists
    int64_t llmCostMs = 500;
    int64_t ttsCostMs = 300;
    int64_t avatarCostMs = 300;
  };

  // The device's audio as the agent measured it.
  struct AudioStats {
    int64_t frames = 0;
    int64_t bytes = 0;
    int64_t samples = 0;       // of well-formed frames
    double energy = 0;         // sum of squared samples, full scale 1
    int64_t formatErrors = 0;  // frames not 16000 Hz mono 16-bit
    int64_t speechSegments = 0;
  };

  static std::shared_ptr<SimulatedAgent> create();
  static std::shared_ptr<SimulatedAgent> create(Options options);

  // ---- what it received and did ----
  std::vector<Json::Value> received() const;
  // The header names of the received messages ("" for one without).
  std::vector<std::string> receivedNames() const;
  // Data messages that were no JSON.
  int64_t unparsedCount() const;
  AudioStats audioStats() const;
  // The dialog state last sent ("Idle" before Start), the current dialog id.
  std::string dialogState() const;
  std::string dialogId() const;
  bool deviceJoined() const;
  // Reference frames and avatar records sent so far.
  int64_t framesSent() const;
  int64_t avatarRecordsSent() const;

  // ---- actions on request (any thread) ----
  void failTask(int64_t code, const std::string& message, bool terminate);
  // A response turn without speech messages (none while a turn runs).
  void respond(const std::string& text);
  void sendAvatarRecord(int64_t status);
  void sendVolumes(std::vector<RtcUserVolumeInfo> volumes);
  void sendMessage(const std::string& name, const Json::Value& payload);

  // ---- LoopbackPeer ----
  void onOpened(std::shared_ptr<LoopbackChannel> channel) override;
  void onDeviceJoined(const std::string& deviceUserId) override;
  void onDeviceLeft() override;
  void onDeviceData(const std::vector<uint8_t>& data) override;
  void onDeviceAudio(const RtcAudioFrame& frame) override;

 private:
  explicit SimulatedAgent(Options options);

  // Runs `fn` on `lane` after `delay` unless the generation moved on.
  void schedule(LoopbackChannel::Lane lane, double delay, uint64_t generation,
                std::function<void(SimulatedAgent&)> fn);
  // On the event thread:
  void send(const std::string& name, const Json::Value& payload);
  void sendState(const std::string& state);
  void sendRecord(int64_t status);
  void beginResponse(uint64_t generation, const std::string& text);
  void repeatRecords(uint64_t generation);
  // mutex_ held:
  void endSpeechLocked();

  std::shared_ptr<LoopbackChannel> channel() const;

  const Options options_;
  mutable std::mutex channel_mutex_;
  std::shared_ptr<LoopbackChannel> channel_;
  mutable std::mutex mutex_;
  uint64_t generation_ = 1;
  bool joined_ = false;
  bool started_ = false;
  bool turn_active_ = false;
  bool in_speech_ = false;
  bool holding_ = false;
  int64_t voiced_samples_ = 0;
  int64_t silent_samples_ = 0;
  int32_t mic_level_ = 0;
  int ready_ignored_ = 0;
  int dialogs_ = 0;
  int64_t request_seq_ = 0;
  std::string dialog_id_;
  std::string state_ = "Idle";
  int64_t avatar_status_ = -1;
  int64_t avatar_seq_ = 0;
  int64_t records_sent_ = 0;
  int64_t frames_sent_ = 0;
  AudioStats stats_;
  std::vector<Json::Value> received_;
  int64_t unparsed_ = 0;
};

}  // namespace lmplatform
