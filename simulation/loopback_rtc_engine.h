// The loopback RTC engine: an RtcEngine that joins channels of a LoopbackHub.
//
// What it does with the values it is given:
// - join: answered on the hub's "event" thread; 0 when the app id and the
//   token are the ones the hub issued for the channel, else the hub's refusal
//   code (5 by default). A successful join reports the connection statuses 2
//   (connecting) and 3 (connected) after the result; a leave of a joined
//   channel reports onLeaveChannelResult(0) and status 1 (disconnected).
// - audio sources of enableAudioFrameObserver: 3 delivers the remote users'
//   audio (onRemoteUserAudioFrame, "audio" thread), 0 the engine's own
//   microphone (onCapturedAudioFrame; fed with captureMicrophone()); other
//   sources are accepted and deliver nothing.
// - external audio streams: pushExternalAudioStream copies the frame and
//   hands it to the channel's agent; 0 when accepted, kLoopbackErrInvalid
//   for an unknown stream or a frame that describes no readable bytes,
//   kLoopbackErrNotJoined outside a channel. The engine's own microphone is
//   published instead unless the parameter
//   {"audio":{"enable_system_audio_device_record":"FALSE"}} was set.
// - data messages: 0 when handed to the agent, kLoopbackErrNotJoined outside
//   a channel.
// - volume lists from the agent reach the delegate once
//   enableAudioVolumeIndication was called with a positive interval.
// - remote video: the agent's frames are drawn into the view bound with
//   setRemoteViewConfig for the agent's user and track 1, when the agent's
//   video is subscribed (by default, or with subscribeRemoteMediaStream).
// - its own log: one file, "loopback_rtc.log", in the folder given to
//   setLogDirPath (created when missing): one line per operation and event,
//   never a token.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/rtc/rtc_engine.h"
#include "simulation/loopback_hub.h"

namespace lmplatform {

inline constexpr int32_t kLoopbackErrInvalid = -1;
inline constexpr int32_t kLoopbackErrNotJoined = -2;

// The engine's log file in a folder.
class LoopbackEngineLog {
 public:
  static constexpr const char* kFileName = "loopback_rtc.log";
  void setDirectory(const std::string& path);
  // The file's path; empty before a folder was set.
  std::string path() const;
  void write(const std::string& line);

 private:
  mutable std::mutex mutex_;
  std::string dir_;
};

class LoopbackRtcEngine : public RtcEngine, public std::enable_shared_from_this<LoopbackRtcEngine> {
 public:
  LoopbackRtcEngine(std::shared_ptr<LoopbackHub> hub, std::shared_ptr<LoopbackEngineLog> log);

  void setDelegate(std::weak_ptr<RtcEngineDelegate> delegate) {
    delegate_.set(std::move(delegate));
  }
  // The channel the engine is joined to, if any.
  std::optional<std::string> joinedChannel() const;
  // Feeds the engine's own microphone with 16-bit mono PCM (any thread).
  void captureMicrophone(const int16_t* pcm, size_t samples, int32_t sampleRate = 16000);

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

  // ---- called by the hub on its threads ----
  void hubJoined(const std::string& channelId);
  void hubLeft();
  void hubStatus(int32_t status, int32_t reason);
  void hubLeaveResult(int32_t code);
  void hubTrackNotice(const std::string& uid, int32_t audioTrack, int32_t videoTrack);
  void hubFirstVideoFrame(const std::string& uid, int32_t videoTrack, int32_t timeCost);
  void hubMediaExtension(const std::string& uid, int32_t payloadType,
                         const std::vector<uint8_t>& payload);
  void hubVideoFrame(const std::string& uid);
  void hubData(const std::string& uid, const std::vector<uint8_t>& data);
  void hubVolumes(const std::optional<std::vector<RtcUserVolumeInfo>>& volumes, int32_t total);
  void hubRemoteAudio(const std::string& uid, const std::vector<int16_t>& pcm, int32_t sampleRate,
                      int32_t channels);
  void logLine(const std::string& line) { log_->write(line); }

 private:
  bool videoSubscribed(const std::string& uid) const;  // mutex_ held
  bool audioSubscribed(const std::string& uid) const;  // mutex_ held

  const std::shared_ptr<LoopbackHub> hub_;
  const std::shared_ptr<LoopbackEngineLog> log_;
  WeakSlot<RtcEngineDelegate> delegate_;
  WeakSlot<RtcAudioFrameDelegate> observer_;

  mutable std::mutex mutex_;
  std::optional<std::string> joined_;
  bool publish_audio_ = true;
  bool default_sub_audio_ = false;
  bool default_sub_video_ = false;
  std::map<std::string, std::pair<bool, bool>> subscriptions_;  // uid -> (video, audio)
  bool remote_playing_muted_ = false;
  bool mic_muted_ = false;
  bool system_record_ = true;
  bool volume_indication_ = false;
  int32_t playout_volume_ = 100;
  std::set<int32_t> observed_sources_;
  std::map<int32_t, RtcExternalAudioStreamConfig> streams_;
  int32_t next_stream_id_ = 1;
  std::map<std::string, RtcVideoCanvas> canvases_;  // remote uid (track 1) -> canvas
};

// The engine class over a hub: one process-wide engine (made on first use,
// released by destroy()), the log folder shared with it.
class LoopbackRtcEngineFactory : public RtcEngineFactory {
 public:
  explicit LoopbackRtcEngineFactory(std::shared_ptr<LoopbackHub> hub);

  // The shared engine, if one was made and not destroyed.
  std::shared_ptr<LoopbackRtcEngine> engine() const;
  const std::shared_ptr<LoopbackEngineLog>& log() const { return log_; }

  std::string sdkVersion() override;
  std::shared_ptr<RtcEngine> sharedInstance(std::weak_ptr<RtcEngineDelegate> delegate,
                                            const std::string& extras) override;
  void setLogDirPath(const std::string& path) override;
  void destroy() override;

 private:
  const std::shared_ptr<LoopbackHub> hub_;
  const std::shared_ptr<LoopbackEngineLog> log_;
  mutable std::mutex mutex_;
  std::shared_ptr<LoopbackRtcEngine> engine_;
};

}  // namespace lmplatform
