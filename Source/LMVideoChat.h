// The session object: the one object an application creates to hold a
// spoken (and optionally avatar-video) conversation with the cloud agent.
//
//   auto chat = LMVideoChat::create(/*enableVolumeDetection=*/true, params,
//                                   LMRequestConfig("https://auth.example/token", headers,
//                                                   std::nullopt),
//                                   /*useSystemAEC=*/false);
//   chat->setOnStateChanged([](LMVoiceChatState s) { ... });
//   chat->setOnReadyToSpeech([] { ... });
//   chat->start([](bool ok, const std::optional<LMError>& error) { ... });
//   ...
//   chat->exit();
//
// start() asks the application's credential service for the channel
// credentials (an HTTP POST through lmplatform::sharedHttpClient()), joins
// the RTC channel and sends "IsReady" on the data channel every 2 s until
// the agent answers "Ready"; then the conversation manager creates and
// connects the conversation core. Processed microphone audio is pushed into
// the channel, dialog requests leave as data messages, and the agent's
// messages, video, supplementary data and volume come back through the RTC
// wrapper. exit() stops the keep-alive and the probe, disconnects the core
// and leaves the channel 0.5 s later.
//
// The session owns one RTC wrapper and one conversation manager for its
// lifetime and is always owned by std::shared_ptr (create()). Every closure
// it installs on them, its timers, the answer handler and the delayed leave
// hold it weakly; only a join under way holds it, until the join answered
// or timed out and the probe was set going.
//
// Threads: the operations may be called from any thread. The start
// completion runs on the HTTP client's thread for a failed credential
// request (on the calling thread when there is no usable address), and on
// the RTC engine's thread once the join answered (on a global queue when the
// join timed out). The timers tick and the delayed leave runs on the main
// queue. The application callbacks run on the thread of their source: the
// RTC engine's threads (ready, first frame, playback volume), the core's
// threads (state, messages, failures, latency, microphone level) and the
// main queue (chat duration). Each callback is read in one step and called
// with no lock held, so it may be replaced at any time, also from inside a
// callback.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Source/Base/LMCallbackSlot.h"
#include "Source/Base/LMGCDTimer.h"
#include "Source/LMRTCManager.h"
#include "Source/LMVoiceChatManager.h"
#include "Source/LMVoiceChatTypes.h"
#include "platform/rtc/video_view.h"
#include "platform/ui/share_sheet.h"

class LMVideoChat : public std::enable_shared_from_this<LMVideoChat> {
 public:
  using StartCompletion = std::function<void(bool success, const std::optional<LMError>& error)>;
  using MessageCallback = std::function<void(const LMVoiceChatMessage& message)>;
  using StateCallback = std::function<void(LMVoiceChatState state)>;
  using ErrorCallback = std::function<void(const LMError& error)>;
  using ReadyCallback = std::function<void()>;
  // Level 0 to 1, and whose level it is.
  using VolumeCallback = std::function<void(float level, LMVolumeSourceType source)>;
  using ChatTimerCallback = std::function<void(int64_t seconds)>;
  using FirstFrameCallback = std::function<void()>;
  using PerformanceCallback = std::function<void(const LMChatPerformace& performance)>;

  // Times of the session, in seconds on the platform clock.
  static constexpr double kRequestTimeout = 60.0;  // the credential request, as a whole
  static constexpr double kJoinTimeout = 30.0;     // a join the engine never answers
  static constexpr double kProbeInterval = 2.0;    // "IsReady"
  static constexpr double kKeepAliveInterval = 30.0;
  static constexpr double kLeaveDelay = 0.5;  // exit() to the leave

  // Sets up the RTC engine (through the wrapper) and the conversation
  // manager (voice, mode and model of `params`, the recognition tap as its
  // audio channel, and unless useSystemAEC the library's own recorder), then
  // installs the callbacks.
  static std::shared_ptr<LMVideoChat> create(bool enableVolumeDetection, LMRTCAuthParams params,
                                             std::optional<LMRequestConfig> config,
                                             bool useSystemAEC);
  // The same with collaborators the caller made (for instance classes
  // derived from them).
  static std::shared_ptr<LMVideoChat> create(LMRTCAuthParams params,
                                             std::optional<LMRequestConfig> config,
                                             bool useSystemAEC,
                                             std::shared_ptr<LMRTCManager> rtcManager,
                                             std::shared_ptr<LMVoiceChatManager> voiceChatManager);

  // Writes "Video Chat deinit." to the console and stops both timers.
  ~LMVideoChat();
  LMVideoChat(const LMVideoChat&) = delete;
  LMVideoChat& operator=(const LMVideoChat&) = delete;

  // ---- the application's callbacks (none at construction) ----

  MessageCallback onMessageReceived() const;
  void setOnMessageReceived(MessageCallback callback);
  StateCallback onStateChanged() const;
  void setOnStateChanged(StateCallback callback);
  // After the RTC channel was left.
  ErrorCallback onErrorReceived() const;
  void setOnErrorReceived(ErrorCallback callback);
  // Each "Ready" of the agent.
  ReadyCallback onReadyToSpeech() const;
  void setOnReadyToSpeech(ReadyCallback callback);
  // The microphone's level (mic) and the agent's playback level (player,
  // only with enableVolumeDetection).
  VolumeCallback onVolumeChanged() const;
  void setOnVolumeChanged(VolumeCallback callback);
  ChatTimerCallback onChatTimerChanged() const;
  void setOnChatTimerChanged(ChatTimerCallback callback);
  FirstFrameCallback onFirstFrameReceived() const;
  void setOnFirstFrameReceived(FirstFrameCallback callback);
  // The latency figures at the end of each agent response.
  PerformanceCallback onPerformaceDataReceived() const;
  void setOnPerformaceDataReceived(PerformanceCallback callback);

  // ---- state ----

  // The avatar status and sequence number last taken from the agent's video
  // (2 and -1 until a record arrives).
  int64_t rtcAvatarStatusId() const { return rtcAvatarStatusId_.load(); }
  int64_t rtcSequentialId() const { return rtcSequentialId_.load(); }
  const LMRTCAuthParams& params() const { return params_; }
  const std::optional<LMRequestConfig>& config() const { return config_; }
  bool useSystemAEC() const { return useSystemAEC_; }
  const std::shared_ptr<LMRTCManager>& rtcManager() const { return rtcManager_; }
  const std::shared_ptr<LMVoiceChatManager>& voiceChatManager() const { return voiceChatManager_; }

  // ---- operations ----

  // Requests the credentials, joins and starts the readiness probe. The
  // completion is called once: false with LMError::authFailed() when there
  // is no configuration, no usable address or no well-formed answer; false
  // with LMError::joinChannelFailed() when the join failed or was not
  // answered within kJoinTimeout; true once joined. Whatever the join gave,
  // the probe starts (replacing and stopping an earlier one).
  void start(StartCompletion completion);
  // Starts (or restarts) the keep-alive timer: every 30 s, first 30 s from
  // now, a console line and an update message to the core (which the core
  // does not accept; nothing reaches the agent).
  void sendKeepLiveMsg();
  // Stops the keep-alive and the probe, stops the microphone and
  // disconnects the core; leaves the channel 0.5 s later. From here until
  // the next start() the session joins, probes and sends nothing of its
  // own: a credential answer that comes later is not used (the start
  // completes with authFailed), a join that answers later fails the start
  // with joinChannelFailed and, if it entered the channel, leaves it at
  // once; no probe starts, a "Ready" is ignored, processed audio is not
  // pushed. The core's own Stop request and the agent's answers still pass.
  void exit();

  void interrupt(std::function<void(bool accepted)> completion);
  void setDuplexMode(bool isOn);
  // Push-to-talk only; nothing in the other modes.
  void startSpeech();
  void stopSpeech();
  void cancelSpeech();
  // With useSystemAEC the engine's microphone is muted; otherwise the
  // library's recorder stops (true) or starts (false).
  void muteLocalMic(bool mute);
  void requestToRespond(const std::string& type, const std::string& text);
  // The view for the agent's video, bound at the next track notice.
  void setupRTCView(std::shared_ptr<lmplatform::VideoView> view);

  // ---- debugging ----

  // 16 kHz mono 16-bit PCM straight into the channel; the wrapper's result.
  std::optional<int32_t> debugPushUserAudioData(const uint8_t* data, int32_t length);
  // Switches the debug logger's line cache on.
  void debugStartLogs();
  // While the cache is on: shares the cached lines from `viewController` and
  // calls `completion` when the sheet finished. Otherwise nothing (the
  // completion is not called).
  void debugExportLogs(std::shared_ptr<lmplatform::ViewController> viewController,
                       std::function<void()> completion);

  // ---- the message formats, for inspection ----

  // The credential request body built from `params` (before it is written
  // as text) at the given wall time (seconds since 1970).
  static Json::Value authRequestBody(const LMRTCAuthParams& params, double wallTime);
  // The readiness probe at the given wall time.
  static Json::Value readinessProbe(double wallTime);
  static Json::Value keepAliveUpdate();

 private:
  LMVideoChat(LMRTCAuthParams params, std::optional<LMRequestConfig> config, bool useSystemAEC,
              std::shared_ptr<LMRTCManager> rtcManager,
              std::shared_ptr<LMVoiceChatManager> voiceChatManager);

  struct PendingJoin;
  // The credential request; `done` gets the answer object (or none) and
  // the transport's error, on the HTTP client's thread.
  static void makeRequest(
      const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
      const std::optional<std::string>& body,
      std::function<void(std::optional<Json::Value> answer, std::optional<std::string> error)>
          done);
  void join(const std::shared_ptr<PendingJoin>& pending);
  static void finishJoin(const std::shared_ptr<PendingJoin>& pending, bool joined);
  // On the main queue: a new probe timer in place of the old one, and the
  // first probe at once; nothing when exit() came after the start of
  // `epoch`.
  void startProbe(uint64_t epoch);
  void sendProbe();
  void stopProbe();

  void setupRTCCallbacks();
  void setupVoiceChatCallbacks();
  void handleDataChannelMessage(const std::optional<Json::Value>& message);
  void handleAudioFrame(const RTCAudioFrame& frame, bool remote);
  void handleSeiInfo(const std::vector<uint8_t>& payload);
  void handleRespondingEnded(const std::optional<Json::Value>& customInfo);

  const std::shared_ptr<LMRTCManager> rtcManager_;
  const std::shared_ptr<LMVoiceChatManager> voiceChatManager_;

  LMCallbackSlot<MessageCallback> onMessageReceived_;
  LMCallbackSlot<StateCallback> onStateChanged_;
  LMCallbackSlot<ErrorCallback> onErrorReceived_;
  LMCallbackSlot<ReadyCallback> onReadyToSpeech_;
  LMCallbackSlot<VolumeCallback> onVolumeChanged_;
  LMCallbackSlot<ChatTimerCallback> onChatTimerChanged_;
  LMCallbackSlot<FirstFrameCallback> onFirstFrameReceived_;
  LMCallbackSlot<PerformanceCallback> onPerformaceDataReceived_;

  std::atomic<int64_t> rtcAvatarStatusId_{-1};
  std::atomic<int64_t> rtcSequentialId_{-1};

  // exit() counts itself here; an operation begun before an exit() (a
  // credential request, a join, a queued probe or keep-alive) compares the
  // count it began with and, after the exit, joins, probes and sends
  // nothing. `exited_` holds from an exit() to the next start().
  std::atomic<uint64_t> exits_{0};
  std::atomic<bool> exited_{false};
  bool exitedSince(uint64_t epoch) const { return exits_.load() != epoch; }
  // Set by exit() until its delayed leave ran: a session released sooner
  // leaves the channel as it goes.
  std::atomic<bool> leavePending_{false};
  // Orders a Ready's connect() against exit()'s disconnect(), so that the
  // core is never connected after an exit (held only around those calls).
  std::mutex run_mutex_;

  std::mutex timers_mutex_;  // guards the two timer fields
  std::shared_ptr<LMGCDTimer> pingTimer_;
  std::shared_ptr<LMGCDTimer> keepAliveTimer_;

  const LMRTCAuthParams params_;
  const std::optional<LMRequestConfig> config_;
  const bool useSystemAEC_;
};
