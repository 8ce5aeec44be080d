// A recording RTC engine for unit tests.
//
// Every operation, the engine class's own ones included, is appended to one
// ordered call log with its arguments rendered as text, e.g.
//   "setAudioProfile(1, 768)", "enableAudioFrameObserver(true, 5, nil)".
// Credentials are kept apart: a join is logged as "joinChannel(<credentials>, u1)"
// and the credential values are only available through joinCredentials().
// Results are scripted (leave, stream id, push, send, join), and the
// raise...() methods deliver each delegate and observer event on the calling
// thread, answering false when no live delegate/observer was there.
//
//   auto factory = std::make_shared<lmplatform::RecordingRtcEngineFactory>();
//   lmplatform::ScopedRtcEngineFactory use(factory);
//   auto& engine = *factory->engine();
//   engine.setJoinAnswer(5);              // the join answers 5 at once
//   ... drive the code under test ...
//   EXPECT_EQ(factory->log()->rendered().back(), "setPlayoutVolume(100)");
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/rtc/rtc_engine.h"

namespace lmplatform {

struct RtcCall {
  std::string name;
  std::vector<std::string> args;
  // "name(arg, arg)".
  std::string render() const;
};

class RtcCallLog {
 public:
  void add(std::string name, std::vector<std::string> args = {});
  std::vector<RtcCall> calls() const;
  std::vector<std::string> rendered() const;
  // The rendered calls named `name`, in order.
  std::vector<std::string> rendered(const std::string& name) const;
  size_t count(const std::string& name) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<RtcCall> calls_;
};

class RecordingRtcEngine : public RtcEngine {
 public:
  explicit RecordingRtcEngine(std::shared_ptr<RtcCallLog> log);

  // ---- scripted results ----
  void setLeaveResult(int32_t code);
  void setAddExternalAudioStreamResult(int32_t streamId);
  void setPushResult(int32_t code);
  void setSendResult(int32_t code);
  // With an answer, joinChannel runs its result handler at once (on the
  // calling thread) with that code; without (the default) the handler waits
  // for answerJoin().
  void setJoinAnswer(std::optional<int32_t> code);
  // Runs the oldest waiting join handler with the join's channel and user id;
  // false when none waits.
  bool answerJoin(int32_t code, int32_t elapsed = 0);
  size_t pendingJoins() const;

  // ---- what was passed ----
  // Copies of the credentials of each join, and the address of the object
  // each join was given.
  std::vector<RtcAuthInfo> joinCredentials() const;
  std::vector<const RtcAuthInfo*> joinCredentialObjects() const;
  std::vector<RtcAudioFrame> pushedFrames() const;
  std::vector<RtcDataChannelMsg> sentMessages() const;
  std::vector<std::optional<RtcVideoCanvas>> canvases() const;

  // ---- delegate, observer and their events ----
  void setDelegate(std::weak_ptr<RtcEngineDelegate> delegate) {
    delegate_.set(std::move(delegate));
  }
  std::shared_ptr<RtcEngineDelegate> delegate() const { return delegate_.lock(); }
  std::shared_ptr<RtcAudioFrameDelegate> observer() const { return observer_.lock(); }

  bool raiseRemoteTrackAvailable(const std::string& uid, int32_t audioTrack, int32_t videoTrack);
  bool raiseConnectionStatusChange(int32_t status, int32_t reason);
  bool raiseMediaExtensionMsg(const std::string& uid, int32_t payloadType,
                              const std::vector<uint8_t>& message);
  bool raiseDataChannelMessage(const std::string& uid, const std::vector<uint8_t>& data,
                               int32_t type = 2);
  bool raiseFirstVideoFrame(const std::string& uid, int32_t videoTrack, int32_t timeCost);
  bool raiseLeaveChannelResult(int32_t code);
  bool raiseAudioVolume(const std::optional<std::vector<RtcUserVolumeInfo>>& volumes,
                        int32_t totalVolume);
  // The observer's answer; none without a live observer.
  std::optional<bool> raiseRemoteUserAudioFrame(const std::optional<std::string>& uid,
                                                const RtcAudioFrame& frame);
  std::optional<bool> raiseCapturedAudioFrame(const RtcAudioFrame& frame);

  // ---- RtcEngine ----
  int32_t leaveChannel() override;
  void publishLocalAudioStream(bool publish) override;
  void publishLocalVideoStream(bool publish) override;
  void setDefaultSubscribeAllRemoteAudioStreams(bool subscribe) override;
  void setDefaultSubscribeAllRemoteVideoStreams(bool subscribe) override;
  void muteAllRemoteAudioPlaying(bool mute) override;
  void setChannelProfile(int32_t profile) override;
  void setAudioProfile(int32_t profile, int32_t audioScene) override;
  void setAudioOnlyMode(bool audioOnly) override;
  void registerAudioFrameObserver(std::weak_ptr<RtcAudioFrameDelegate> observer) override;
  void enableAudioFrameObserver(bool enable, int32_t audioSource,
                                const std::optional<RtcAudioFrameObserverConfig>& config) override;
  void setParameter(const std::string& json) override;
  int32_t addExternalAudioStream(const RtcExternalAudioStreamConfig& config) override;
  int32_t pushExternalAudioStream(int32_t streamId, const RtcAudioFrame& frame) override;
  void setLogLevel(int32_t level) override;
  void enableAudioVolumeIndication(int32_t interval, int32_t smooth, int32_t reportVad) override;
  void subscribeRemoteMediaStream(const std::string& uid, int32_t videoTrack, bool subVideo,
                                  bool subAudio) override;
  void joinChannel(const RtcAuthInfo& auth, const std::string& name,
                   RtcJoinResultHandler onResult) override;
  void setRemoteViewConfig(const std::optional<RtcVideoCanvas>& canvas, const std::string& uid,
                           int32_t track) override;
  void muteLocalMic(bool mute, int32_t mode) override;
  void setPlayoutVolume(int32_t volume) override;
  int32_t sendDataChannelMessage(const RtcDataChannelMsg& msg) override;

 private:
  struct PendingJoin {
    std::string channel, userId;
    RtcJoinResultHandler handler;
  };

  const std::shared_ptr<RtcCallLog> log_;
  WeakSlot<RtcEngineDelegate> delegate_;
  WeakSlot<RtcAudioFrameDelegate> observer_;

  mutable std::mutex mutex_;
  int32_t leave_result_ = 0;
  int32_t stream_id_ = 1;
  int32_t push_result_ = 0;
  int32_t send_result_ = 0;
  std::optional<int32_t> join_answer_;
  std::vector<PendingJoin> pending_joins_;
  std::vector<RtcAuthInfo> join_credentials_;
  std::vector<const RtcAuthInfo*> join_objects_;
  std::vector<RtcAudioFrame> pushed_;
  std::vector<RtcDataChannelMsg> sent_;
  std::vector<std::optional<RtcVideoCanvas>> canvases_;
};

// The engine class of the recording engine: one shared engine, the class
// operations logged into the same call log.
class RecordingRtcEngineFactory : public RtcEngineFactory {
 public:
  RecordingRtcEngineFactory();

  const std::shared_ptr<RecordingRtcEngine>& engine() const { return engine_; }
  const std::shared_ptr<RtcCallLog>& log() const { return log_; }

  std::string sdkVersion() override;
  std::shared_ptr<RtcEngine> sharedInstance(std::weak_ptr<RtcEngineDelegate> delegate,
                                            const std::string& extras) override;
  void setLogDirPath(const std::string& path) override;
  void destroy() override;

 private:
  const std::shared_ptr<RtcCallLog> log_;
  const std::shared_ptr<RecordingRtcEngine> engine_;
  static constexpr const char* kVersion = "recording-1.0";
};

}  // namespace lmplatform
