// The library's wrapper of the RTC engine.
//
// LMRTCManager sets up the process-wide engine for an audio-only publisher
// with a data channel, holds the channel credentials, joins and leaves the
// channel, pushes the processed microphone stream into the channel as an
// external 16 kHz mono stream, sends JSON data messages, binds the agent's
// video to the application's view and turns the engine's delegate and
// observer events into seven optional closures. It keeps no dialog state:
// it converts types, logs through the debugger and forwards.
//
//   auto rtc = LMRTCManager::create(/*enableVolumeDetection=*/true, /*useSystemAEC=*/false);
//   rtc->setDataChannelMsgCallback([](const std::string& uid,
//                                     const std::optional<Json::Value>& msg) { ... });
//   rtc->setChannelAuth(RTCAuthInfo(appId, channel, user, "", timestamp, token), agentUserId);
//   rtc->joinRTCChannel([](bool joined) { ... });
//
// The engine holds the wrapper weakly (as delegate and as audio observer):
// once the owner releases the wrapper, no engine event reaches it, and the
// blocks it queued (join result, view binding) do nothing. Releasing a
// wrapper neither leaves the channel nor unregisters it.
//
// Threads: the closures run on the engine's threads; only the view binding
// and unbinding hop to the main queue. The closures, the stored view and the
// last notified remote user are read and written in one indivisible step
// each, so they may be replaced at any time from any thread.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Source/Base/LMAtomic.h"
#include "Source/Base/LMCallbackSlot.h"
#include "platform/rtc/rtc_engine.h"
#include "platform/rtc/video_view.h"

// The channel credentials. The token is a secret: no printable form of the
// record contains it (the stream form shows every other value).
class RTCAuthInfo {
 public:
  RTCAuthInfo(std::string appId, std::string channelId, std::string userId, std::string nonce,
              int64_t timestamp, std::string token)
      : appId_(std::move(appId)),
        channelId_(std::move(channelId)),
        userId_(std::move(userId)),
        nonce_(std::move(nonce)),
        timestamp_(timestamp),
        token_(std::move(token)) {}

  const std::string& appId() const { return appId_; }
  const std::string& channelId() const { return channelId_; }
  const std::string& userId() const { return userId_; }
  const std::string& nonce() const { return nonce_; }
  int64_t timestamp() const { return timestamp_; }
  const std::string& token() const { return token_; }

 private:
  std::string appId_, channelId_, userId_, nonce_;
  int64_t timestamp_;
  std::string token_;
};
std::ostream& operator<<(std::ostream& os, const RTCAuthInfo& auth);

// One PCM frame of the engine, described (not copied): `dataPtr` is the
// address of the engine's bytes, valid while the closure runs.
class RTCAudioFrame {
 public:
  RTCAudioFrame(uintptr_t dataPtr, int32_t numOfSamples, int32_t bytesPerSample,
                int32_t numOfChannels, int32_t samplesPerSec)
      : dataPtr_(dataPtr),
        numOfSamples_(numOfSamples),
        bytesPerSample_(bytesPerSample),
        numOfChannels_(numOfChannels),
        samplesPerSec_(samplesPerSec) {}

  uintptr_t dataPtr() const { return dataPtr_; }
  int32_t numOfSamples() const { return numOfSamples_; }
  int32_t bytesPerSample() const { return bytesPerSample_; }
  int32_t numOfChannels() const { return numOfChannels_; }
  int32_t samplesPerSec() const { return samplesPerSec_; }

 private:
  uintptr_t dataPtr_;
  int32_t numOfSamples_, bytesPerSample_, numOfChannels_, samplesPerSec_;
};

enum class RTCConnectionStatus {
  inited,
  disconnected,
  connected,
  connecting,
  reconnecting,
  failed
};

class LMRTCManager : public lmplatform::RtcEngineDelegate,
                     public lmplatform::RtcAudioFrameDelegate,
                     public std::enable_shared_from_this<LMRTCManager> {
 public:
  using AudioFrameCallback = std::function<void(const RTCAudioFrame&)>;
  using SeiInfoCallback = std::function<void(const std::string& uid, const std::vector<uint8_t>&)>;
  // The message parsed as a JSON object, or none when it is other JSON.
  using DataChannelMsgCallback =
      std::function<void(const std::string& uid, const std::optional<Json::Value>& message)>;
  using FirstFrameCallback = std::function<void(int32_t timeCost)>;
  using ConnectionStatusCallback = std::function<void(RTCConnectionStatus)>;
  // Level 0 to 1.
  using PlayoutVolumeCallback = std::function<void(float)>;

  // Sets up the shared engine (see the source for the order of steps).
  static std::shared_ptr<LMRTCManager> create(bool enableVolumeDetection, bool useSystemAEC);
  ~LMRTCManager() override = default;
  LMRTCManager(const LMRTCManager&) = delete;
  LMRTCManager& operator=(const LMRTCManager&) = delete;

  // ---- the seven closures ----
  virtual AudioFrameCallback remoteAudioFrameCallback() const;
  virtual void setRemoteAudioFrameCallback(AudioFrameCallback cb);
  virtual AudioFrameCallback recordedAudioFrameCallback() const;
  virtual void setRecordedAudioFrameCallback(AudioFrameCallback cb);
  virtual SeiInfoCallback seiInfoCallback() const;
  virtual void setSeiInfoCallback(SeiInfoCallback cb);
  virtual DataChannelMsgCallback dataChannelMsgCallback() const;
  virtual void setDataChannelMsgCallback(DataChannelMsgCallback cb);
  virtual FirstFrameCallback firstFrameCallback() const;
  virtual void setFirstFrameCallback(FirstFrameCallback cb);
  virtual ConnectionStatusCallback connectionStatusChanged() const;
  virtual void setConnectionStatusChanged(ConnectionStatusCallback cb);
  virtual PlayoutVolumeCallback onPlayoutVolumeChanged() const;
  virtual void setOnPlayoutVolumeChanged(PlayoutVolumeCallback cb);

  // ---- operations ----
  // Stores the agent's user id (also an empty one) and copies the
  // credentials into the engine's credential object (made once, reused).
  virtual void setChannelAuth(const RTCAuthInfo& auth, std::optional<std::string> remoteUserId);
  // Leaves, subscribes the agent's media, joins; `completion` gets whether
  // the join's code was 0. Without credentials or engine nothing is joined
  // and the completion is never called.
  virtual void joinRTCChannel(std::function<void(bool)> completion);
  // Leaves and unbinds the last notified user's view; true when the engine
  // answered 0.
  virtual bool leaveRTCChannel();
  virtual void setAudioMute(bool mute);
  virtual void muteLocalMic(bool mute);
  virtual void setPlayoutVolume(int32_t volume);
  // Bound at the next notice that a remote camera track is available.
  virtual void setRemoteView(std::shared_ptr<lmplatform::VideoView> view);
  // Pushes `length` bytes of 16-bit 16 kHz mono PCM (length / 2 samples)
  // into the external stream: the engine's code, none without engine, -1
  // without a stream (nothing pushed or logged). A negative length, or a
  // null pointer with a positive length, is refused with -1.
  virtual std::optional<int32_t> pushUserAudioData(const uint8_t* data, int32_t length);
  // Sends a JSON object as a data message of type 2. A value that is no
  // object, or holds a number that has no JSON form, is not sent.
  virtual void sendDataChannelMsg(const Json::Value& message);

  // Destroys the engine's shared instance on a global queue.
  static void destroy();
  // One line to the platform logger, always from this operation's location.
  static void log(const std::string& message);

  // ---- engine delegate and audio-frame observer ----
  void onRemoteTrackAvailableNotify(const std::string& uid, int32_t audioTrack,
                                    int32_t videoTrack) override;
  void onConnectionStatusChange(int32_t status, int32_t reason) override;
  void onLocalDeviceException(int32_t deviceType, int32_t exceptionType,
                              const std::optional<std::string>& message) override;
  void onMediaExtensionMsgReceived(const std::string& uid, int32_t payloadType,
                                   const std::vector<uint8_t>& message) override;
  void onDataChannelMessage(const std::string& uid,
                            const lmplatform::RtcDataChannelMsg& controlMsg) override;
  void onFirstVideoFrameReceivedWithUid(const std::string& uid, int32_t videoTrack,
                                        int32_t timeCost) override;
  void onLeaveChannelResult(int32_t code, const lmplatform::RtcStats& stats) override;
  void onAudioVolumeCallback(
      const std::optional<std::vector<lmplatform::RtcUserVolumeInfo>>& volumes,
      int32_t totalVolume) override;
  bool onRemoteUserAudioFrame(const std::optional<std::string>& uid,
                              const lmplatform::RtcAudioFrame& frame) override;
  bool onCapturedAudioFrame(const lmplatform::RtcAudioFrame& frame) override;

  // The engine's status value as a connection status (unknown values: inited).
  static RTCConnectionStatus connectionStatus(int32_t engineStatus);

 protected:
  // Two steps, so the engine can be given a weak reference to the wrapper:
  // construct held by a shared pointer, then setUp().
  LMRTCManager() = default;
  void setUp(bool enableVolumeDetection, bool useSystemAEC);

 private:
  std::shared_ptr<lmplatform::RtcEngine> engine() const { return std::atomic_load(&engine_); }

  std::shared_ptr<lmplatform::RtcEngine> engine_;
  std::optional<std::string> remoteUserId_;
  std::shared_ptr<lmplatform::RtcAuthInfo> authInfo_;
  LMAtomic<std::shared_ptr<lmplatform::VideoView>> videoView_{nullptr};
  LMAtomic<std::optional<std::string>> uid_{std::nullopt};
  std::optional<int32_t> streamId_;

  LMCallbackSlot<AudioFrameCallback> remoteAudioFrameCallback_;
  LMCallbackSlot<AudioFrameCallback> recordedAudioFrameCallback_;
  LMCallbackSlot<SeiInfoCallback> seiInfoCallback_;
  LMCallbackSlot<DataChannelMsgCallback> dataChannelMsgCallback_;
  LMCallbackSlot<FirstFrameCallback> firstFrameCallback_;
  LMCallbackSlot<ConnectionStatusCallback> connectionStatusChanged_;
  LMCallbackSlot<PlayoutVolumeCallback> onPlayoutVolumeChanged_;
};
