// An in-process RTC "service": channels that pair the device's loopback
// engine with one agent each.
//
// The hub issues the credentials of each channel it opens (a fresh token per
// channel), checks them when the device joins, and carries everything between
// the device and the channel's agent on two hub threads of its own: "event"
// (join results, connection statuses, data messages, track notices, video
// notices and frames, supplementary data, volume lists) and "audio" (audio
// frames both ways). Delays run on the platform clock, so tests that install
// a VirtualClock move them with advance().
//
//   auto hub = lmplatform::LoopbackHub::create();
//   auto agent = lmplatform::SimulatedAgent::create();
//   auto creds = hub->openChannel("ch1", "device-1", "agent-1", agent);
//   lmplatform::ScopedRtcEngineFactory use(
//       std::make_shared<lmplatform::LoopbackRtcEngineFactory>(hub));
//   ... join with creds (creds.token is the channel's token) ...
//   hub->flush();  // everything handed to the hub threads so far has run
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/rtc/rtc_engine.h"

namespace lmplatform {

class LoopbackRtcEngine;
class LoopbackChannel;

// The credentials of one channel as the hub issued them, and the agent's
// user id in it.
struct LoopbackCredentials {
  std::string appId;
  std::string channelId;
  std::string userId;  // the device's user id
  std::string nonce;
  int64_t timestamp = 0;
  std::string token;
  std::string agentUserId;

  // The answer a credential service gives for them:
  // {"data": {"appId", "channel", "userIdClient", "timestamp", "token"},
  //  "userIdAvatar": agentUserId}.
  Json::Value authResponse() const;
};
// Every value but the token.
std::ostream& operator<<(std::ostream& os, const LoopbackCredentials& creds);

// An agent on the hub. The hub calls it on its threads, one call at a time
// per thread; calls on "event" and "audio" may overlap.
class LoopbackPeer {
 public:
  virtual ~LoopbackPeer() = default;
  // The channel was opened with this peer (on the thread that opened it).
  virtual void onOpened(std::shared_ptr<LoopbackChannel> channel) = 0;
  // The device joined the channel / left it ("event").
  virtual void onDeviceJoined(const std::string& deviceUserId) = 0;
  virtual void onDeviceLeft() = 0;
  // A data message of the device ("event").
  virtual void onDeviceData(const std::vector<uint8_t>& data) = 0;
  // A frame of the device's published audio ("audio"); its bytes are valid
  // during the call.
  virtual void onDeviceAudio(const RtcAudioFrame& frame) = 0;
};

// One channel as its agent sees it. Everything sent reaches the device that
// is joined when the delivery runs (nothing otherwise), in order per thread.
// Callable from any thread.
class LoopbackChannel {
 public:
  enum class Lane { kEvent, kAudio };

  const std::string& channelId() const { return channel_id_; }
  const std::string& agentUserId() const { return agent_user_id_; }
  bool deviceJoined() const;

  // Runs `task` on the lane's hub thread once `delaySeconds` have passed on
  // the platform clock (queued at once when not positive).
  void after(Lane lane, double delaySeconds, Task task);

  void sendData(const std::string& text);
  void sendTrackNotice(int32_t audioTrack, int32_t videoTrack);
  void sendFirstVideoFrame(int32_t videoTrack, int32_t timeCost);
  void sendMediaExtension(int32_t payloadType, std::vector<uint8_t> payload);
  // One video frame, drawn into the view the device bound for the agent.
  void sendVideoFrame();
  void sendVolumes(std::optional<std::vector<RtcUserVolumeInfo>> volumes, int32_t totalVolume);
  // 16-bit PCM, interleaved when `channels` > 1.
  void sendAudio(std::vector<int16_t> pcm, int32_t sampleRate, int32_t channels);

 private:
  friend class LoopbackHub;
  using DeviceCall = std::function<void(LoopbackRtcEngine&, const std::string& agentUserId)>;
  void deliver(Lane lane, DeviceCall call);
  LoopbackChannel(std::weak_ptr<class LoopbackHub> hub, std::string channelId,
                  std::string agentUserId, uint64_t epoch)
      : hub_(std::move(hub)),
        channel_id_(std::move(channelId)),
        agent_user_id_(std::move(agentUserId)),
        epoch_(epoch) {}

  const std::weak_ptr<class LoopbackHub> hub_;
  const std::string channel_id_;
  const std::string agent_user_id_;
  const uint64_t epoch_;
};

class LoopbackHub : public std::enable_shared_from_this<LoopbackHub> {
 public:
  struct Options {
    std::string appId = "loopback-app";
    // The join result when the credentials do not match the channel's.
    int32_t joinRefusedCode = 5;
    // Time between a join and its result.
    double joinDelaySeconds = 0;
  };

  static std::shared_ptr<LoopbackHub> create();
  static std::shared_ptr<LoopbackHub> create(Options options);
  // Runs what the hub threads still hold, then ends them.
  ~LoopbackHub();
  LoopbackHub(const LoopbackHub&) = delete;
  LoopbackHub& operator=(const LoopbackHub&) = delete;

  // Opens `channelId` with `agent` (user `agentUserId`) and issues the
  // device's credentials. Opening a channel again replaces its agent and
  // token; a device joined to it is dropped from it.
  LoopbackCredentials openChannel(const std::string& channelId, const std::string& deviceUserId,
                                  const std::string& agentUserId,
                                  std::shared_ptr<LoopbackPeer> agent);

  // Waits until the hub threads have run everything handed to them so far,
  // including what those tasks hand on without delay. Delays that have not
  // run out yet on the clock are not waited for. Not from a hub thread.
  void flush();

  // ---- used by the loopback engine (any thread) ----
  struct JoinRequest {
    std::string appId, channelId, userId, token;
    DispatchTime started = 0;
  };
  void join(const std::shared_ptr<LoopbackRtcEngine>& engine, JoinRequest request,
            RtcJoinResultHandler onResult);
  void leave(const std::shared_ptr<LoopbackRtcEngine>& engine);
  void deviceData(const std::shared_ptr<LoopbackRtcEngine>& engine, const std::string& channelId,
                  std::vector<uint8_t> data);
  // `pcm` holds the frame's bytes; `frame.dataPtr` is ignored.
  void deviceAudio(const std::shared_ptr<LoopbackRtcEngine>& engine, const std::string& channelId,
                   std::vector<uint8_t> pcm, RtcAudioFrame frame);
  void post(LoopbackChannel::Lane lane, double delaySeconds, Task task);

 private:
  friend class LoopbackChannel;
  struct Channel {
    LoopbackCredentials creds;
    std::shared_ptr<LoopbackPeer> peer;
    uint64_t epoch = 0;
    std::weak_ptr<LoopbackRtcEngine> device;
  };

  explicit LoopbackHub(Options options);
  std::shared_ptr<DispatchQueue> queue(LoopbackChannel::Lane lane) const;
  void enqueue(LoopbackChannel::Lane lane, Task task);
  // On a hub thread: runs `fn` with the device joined to the channel of
  // `epoch` and the agent's user id, when there is one.
  void toDevice(const std::string& channelId, uint64_t epoch,
                const std::function<void(LoopbackRtcEngine&, const std::string&)>& fn);
  std::shared_ptr<LoopbackPeer> peerFor(const std::string& channelId,
                                        const std::shared_ptr<LoopbackRtcEngine>& engine);
  bool deviceJoined(const std::string& channelId, uint64_t epoch);

  const Options options_;
  std::shared_ptr<SerialQueue> event_;
  std::shared_ptr<SerialQueue> audio_;
  const std::shared_ptr<std::atomic<int64_t>> inflight_ = std::make_shared<std::atomic<int64_t>>(0);

  std::mutex mutex_;
  std::map<std::string, Channel> channels_;
  uint64_t next_epoch_ = 1;
};

}  // namespace lmplatform
