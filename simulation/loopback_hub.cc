/*
 * Plays the part of an RTC service inside the process, connecting device engines with peers by
 * channel id. Joins, leaves and events run on one serial queue and audio on another, so order
 * holds within a lane but not between the two. openChannel() gives a channel new credentials, a
 * new epoch and a port for its peer; what an older port sends carries the old epoch and is
 * dropped. mutex_ guards the channel map and the epoch counter, and engines and peers are called
 * with it released.
 */
#include "simulation/loopback_hub.h"

#include <cstdio>
#include <random>
#include <utility>

#include "platform/dispatch/clock.h"
#include "simulation/loopback_rtc_engine.h"

namespace lmplatform {
namespace {

std::string randomHex(size_t digits) {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  std::string out;
  // Each draw adds 16 digits: 32 digits take two draws, and 20 also take two, with the last 12 cut
  // off.
  while (out.size() < digits) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(generator()));
    out += buf;
  }
  out.resize(digits);
  return out;
}

}  // namespace

Json::Value LoopbackCredentials::authResponse() const {
  Json::Value root(Json::objectValue);
  Json::Value& data = root["data"];
  data["appId"] = appId;
  data["channel"] = channelId;
  data["userIdClient"] = userId;
  data["timestamp"] = Json::Int64(timestamp);
  data["token"] = token;
  root["userIdAvatar"] = agentUserId;
  return root;
}

// The token is left out, so it does not show up in printed output.
std::ostream& operator<<(std::ostream& os, const LoopbackCredentials& c) {
  return os << "{appId: " << c.appId << ", channelId: " << c.channelId << ", userId: " << c.userId
            << ", nonce: " << c.nonce << ", timestamp: " << c.timestamp
            << ", agentUserId: " << c.agentUserId << "}";
}

bool LoopbackChannel::deviceJoined() const {
  auto hub = hub_.lock();
  return hub && hub->deviceJoined(channel_id_, epoch_);
}

// The task is not tied to the epoch. It runs even if the channel has been opened again since,
// though what it then sends through this port no longer arrives.
void LoopbackChannel::after(Lane lane, double delaySeconds, Task task) {
  if (auto hub = hub_.lock()) hub->post(lane, delaySeconds, std::move(task));
}

void LoopbackChannel::deliver(Lane lane, DeviceCall call) {
  auto hub = hub_.lock();
  if (!hub) return;
  std::weak_ptr<LoopbackHub> weak = hub;
  // The id and epoch are copied because the port may be gone when the task runs. Whether a device
  // is joined is decided then, not now, so one that joins while the call is queued still gets it.
  hub->post(lane, 0, [weak, id = channel_id_, epoch = epoch_, call = std::move(call)] {
    if (auto h = weak.lock()) h->toDevice(id, epoch, call);
  });
}

void LoopbackChannel::sendData(const std::string& text) {
  deliver(Lane::kEvent,
          [bytes = std::vector<uint8_t>(text.begin(), text.end())](
              LoopbackRtcEngine& e, const std::string& agent) { e.hubData(agent, bytes); });
}

void LoopbackChannel::sendTrackNotice(int32_t audioTrack, int32_t videoTrack) {
  deliver(Lane::kEvent, [=](LoopbackRtcEngine& e, const std::string& agent) {
    e.hubTrackNotice(agent, audioTrack, videoTrack);
  });
}

void LoopbackChannel::sendFirstVideoFrame(int32_t videoTrack, int32_t timeCost) {
  deliver(Lane::kEvent, [=](LoopbackRtcEngine& e, const std::string& agent) {
    e.hubFirstVideoFrame(agent, videoTrack, timeCost);
  });
}

void LoopbackChannel::sendMediaExtension(int32_t payloadType, std::vector<uint8_t> payload) {
  deliver(Lane::kEvent, [payloadType, payload = std::move(payload)](LoopbackRtcEngine& e,
                                                                    const std::string& agent) {
    e.hubMediaExtension(agent, payloadType, payload);
  });
}

void LoopbackChannel::sendVideoFrame() {
  deliver(Lane::kEvent,
          [](LoopbackRtcEngine& e, const std::string& agent) { e.hubVideoFrame(agent); });
}

void LoopbackChannel::sendVolumes(std::optional<std::vector<RtcUserVolumeInfo>> volumes,
                                  int32_t totalVolume) {
  deliver(Lane::kEvent,
          [volumes = std::move(volumes), totalVolume](LoopbackRtcEngine& e, const std::string&) {
            e.hubVolumes(volumes, totalVolume);
          });
}

void LoopbackChannel::sendAudio(std::vector<int16_t> pcm, int32_t sampleRate, int32_t channels) {
  // Audio has its own lane, so it can arrive before events sent earlier or after events sent
  // later.
  deliver(Lane::kAudio, [pcm = std::move(pcm), sampleRate, channels](LoopbackRtcEngine& e,
                                                                     const std::string& agent) {
    e.hubRemoteAudio(agent, pcm, sampleRate, channels);
  });
}

std::shared_ptr<LoopbackHub> LoopbackHub::create() { return create(Options{}); }

// The hub must be owned by a shared pointer: its methods hand weak_from_this() to their tasks,
// which would find no hub otherwise and do nothing.
std::shared_ptr<LoopbackHub> LoopbackHub::create(Options options) {
  return std::shared_ptr<LoopbackHub>(new LoopbackHub(std::move(options)));
}

LoopbackHub::LoopbackHub(Options options)
    : options_(std::move(options)),
      event_(SerialQueue::create("event")),
      audio_(SerialQueue::create("audio")) {}

// Weak pointers to the hub no longer lock at this point, so deliveries, joins and leaves still
// queued return without effect, and a pending join never reports a result.
LoopbackHub::~LoopbackHub() {
  // Each queue drains and joins its worker as it goes.
  event_.reset();
  audio_.reset();
}

// Opening an id that is already open takes the channel over. Its device is disconnected, its old
// peer is let go without an onDeviceLeft(), and the new token means the old credentials no longer
// join.
LoopbackCredentials LoopbackHub::openChannel(const std::string& channelId,
                                             const std::string& deviceUserId,
                                             const std::string& agentUserId,
                                             std::shared_ptr<LoopbackPeer> agent) {
  LoopbackCredentials creds;
  creds.appId = options_.appId;
  creds.channelId = channelId;
  creds.userId = deviceUserId;
  creds.timestamp = static_cast<int64_t>(clock()->wallTime());
  creds.token = randomHex(32);
  creds.agentUserId = agentUserId;

  std::shared_ptr<LoopbackChannel> port;
  // Declared outside the locked block so that a last reference is released without the mutex; a
  // peer whose destructor calls the hub would otherwise deadlock.
  std::shared_ptr<LoopbackPeer> old_peer;
  std::shared_ptr<LoopbackRtcEngine> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Channel& ch = channels_[channelId];
    old_peer = std::move(ch.peer);
    dropped = ch.device.lock();
    ch.device.reset();
    ch.creds = creds;
    ch.peer = agent;
    ch.epoch = next_epoch_++;
    port = std::shared_ptr<LoopbackChannel>(
        new LoopbackChannel(weak_from_this(), channelId, agentUserId, ch.epoch));
  }
  if (dropped) {
    // Told on the event queue, like the engine's other status calls; the capture keeps the engine
    // alive until then.
    post(LoopbackChannel::Lane::kEvent, 0, [dropped] {
      dropped->hubLeft();
      dropped->hubStatus(kRtcConnectionDisconnected, 0);
    });
  }
  // Runs on the caller's thread, before the credentials are returned, so the peer has its port
  // before a device can join with them.
  if (agent) agent->onOpened(port);
  return creds;
}

std::shared_ptr<DispatchQueue> LoopbackHub::queue(LoopbackChannel::Lane lane) const {
  return lane == LoopbackChannel::Lane::kAudio ? std::static_pointer_cast<DispatchQueue>(audio_)
                                               : std::static_pointer_cast<DispatchQueue>(event_);
}

void LoopbackHub::enqueue(LoopbackChannel::Lane lane, Task task) {
  // Counted before it is queued, so flush() cannot read zero while the task is still waiting. The
  // task shares the counter itself, which therefore outlives the hub if need be.
  inflight_->fetch_add(1);
  queue(lane)->async([inflight = inflight_, task = std::move(task)] {
    // Lowers the count once the task is over, even by an exception. A task that queues another
    // takes the count from 1 to 2 and back to 1, never through 0.
    struct Done {
      std::atomic<int64_t>& count;
      ~Done() { count.fetch_sub(1); }
    } done{*inflight};
    task();
  });
}

void LoopbackHub::post(LoopbackChannel::Lane lane, double delaySeconds, Task task) {
  if (!task) return;
  // Written as a negation so that NaN, like zero and negative delays, goes straight to the queue.
  if (!(delaySeconds > 0)) {
    enqueue(lane, std::move(task));
    return;
  }
  std::shared_ptr<Clock> c = clock();
  std::weak_ptr<LoopbackHub> weak = weak_from_this();
  // Until the clock fires, the task is not counted, so flush() does not wait for delayed tasks
  // that are not yet due.
  c->callAt(c->now() + secondsToNanos(delaySeconds), [weak, lane, task = std::move(task)] {
    if (auto hub = weak.lock()) hub->enqueue(lane, task);
  });
}

// One round is not enough, since a task on one lane may post to the other after that one was
// waited for; the rounds go on until the count is zero. Not to be called from a task on either
// queue: that task is itself counted, so zero would never come.
void LoopbackHub::flush() {
  for (;;) {
    event_->sync([] {});
    audio_->sync([] {});
    if (inflight_->load() == 0) return;
  }
}

bool LoopbackHub::deviceJoined(const std::string& channelId, uint64_t epoch) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = channels_.find(channelId);
  // The engine is held weakly, so one destroyed without leaving counts as not joined.
  return it != channels_.end() && it->second.epoch == epoch && !it->second.device.expired();
}

void LoopbackHub::toDevice(const std::string& channelId, uint64_t epoch,
                           const std::function<void(LoopbackRtcEngine&, const std::string&)>& fn) {
  std::shared_ptr<LoopbackRtcEngine> device;
  std::string agent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = channels_.find(channelId);
    if (it == channels_.end() || it->second.epoch != epoch) return;
    // The shared pointer keeps the engine alive through the call below, which runs without the
    // mutex so that the engine may call back into the hub.
    device = it->second.device.lock();
    agent = it->second.creds.agentUserId;
  }
  if (device) fn(*device, agent);
}

std::shared_ptr<LoopbackPeer> LoopbackHub::peerFor(
    const std::string& channelId, const std::shared_ptr<LoopbackRtcEngine>& engine) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = channels_.find(channelId);
  // Membership is checked at delivery: an engine that has left or been replaced gets no peer, and
  // what it sent is dropped.
  if (it == channels_.end() || it->second.device.lock() != engine) return nullptr;
  return it->second.peer;
}

void LoopbackHub::join(const std::shared_ptr<LoopbackRtcEngine>& engine, JoinRequest request,
                       RtcJoinResultHandler onResult) {
  std::weak_ptr<LoopbackHub> weak = weak_from_this();
  post(
      LoopbackChannel::Lane::kEvent, options_.joinDelaySeconds,
      [weak, engine, request = std::move(request), onResult = std::move(onResult)] {
        auto hub = weak.lock();
        if (!hub) return;
        // Whole milliseconds since the request started, with the join delay and the time in the
        // queue included; 30.9 ms gives 30.
        const int32_t elapsed =
            static_cast<int32_t>((dispatchNow() - request.started) / kNanosPerMilli);
        std::shared_ptr<LoopbackPeer> peer;
        std::shared_ptr<LoopbackRtcEngine> replaced;
        std::vector<std::shared_ptr<LoopbackPeer>> left;
        bool ok = false;
        {
          std::lock_guard<std::mutex> lock(hub->mutex_);
          // The engine is in one channel at a time: a join moves it.
          for (auto& [id, ch] : hub->channels_) {
            // Applies to the requested channel too: an engine joining again where it already is
            // leaves first, and its peer sees onDeviceLeft() and then onDeviceJoined(). This comes
            // before the credentials are checked, so a refused join also ends the old membership.
            if (ch.device.lock() == engine) {
              ch.device.reset();
              if (ch.peer) left.push_back(ch.peer);
            }
          }
          auto it = hub->channels_.find(request.channelId);
          // The app id and a non-empty token must match the channel's latest openChannel().
          if (it != hub->channels_.end() && it->second.creds.appId == request.appId &&
              !request.token.empty() && it->second.creds.token == request.token) {
            ok = true;
            replaced = it->second.device.lock();
            it->second.device = engine;
            peer = it->second.peer;
          }
        }
        if (!left.empty()) engine->hubLeft();
        for (auto& p : left) p->onDeviceLeft();
        if (!ok) {
          engine->logLine("join refused: channel:" + request.channelId + " user:" + request.userId);
          if (onResult)
            onResult(hub->options_.joinRefusedCode, request.channelId, request.userId, elapsed);
          return;
        }
        // Another engine held the channel. It is told that it has left, but the peer is not; the
        // peer only sees the new onDeviceJoined().
        if (replaced && replaced != engine) {
          replaced->hubLeft();
          replaced->hubStatus(kRtcConnectionDisconnected, 0);
        }
        engine->hubJoined(request.channelId);
        if (onResult) onResult(0, request.channelId, request.userId, elapsed);
        engine->hubStatus(kRtcConnectionConnecting, 0);
        engine->hubStatus(kRtcConnectionConnected, 0);
        // Last, so that whatever the peer sends from here is queued after the device has had its
        // join result and the connected status.
        if (peer) peer->onDeviceJoined(request.userId);
      });
}

void LoopbackHub::leave(const std::shared_ptr<LoopbackRtcEngine>& engine) {
  std::weak_ptr<LoopbackHub> weak = weak_from_this();
  post(LoopbackChannel::Lane::kEvent, 0, [weak, engine] {
    auto hub = weak.lock();
    if (!hub) return;
    std::shared_ptr<LoopbackPeer> peer;
    bool was_joined = false;
    {
      std::lock_guard<std::mutex> lock(hub->mutex_);
      for (auto& [id, ch] : hub->channels_) {
        if (ch.device.lock() == engine) {
          ch.device.reset();
          peer = ch.peer;
          was_joined = true;
        }
      }
    }
    // Leaving without being in a channel is silent: not even a leave result is reported.
    if (!was_joined) return;
    engine->hubLeft();
    if (peer) peer->onDeviceLeft();
    engine->hubLeaveResult(0);
    engine->hubStatus(kRtcConnectionDisconnected, 0);
  });
}

void LoopbackHub::deviceData(const std::shared_ptr<LoopbackRtcEngine>& engine,
                             const std::string& channelId, std::vector<uint8_t> data) {
  std::weak_ptr<LoopbackHub> weak = weak_from_this();
  // Held weakly, so queued data does not keep an engine alive; if it is gone by then, the data is
  // dropped. Data sent before a leave is still delivered, as both use the event queue in order.
  std::weak_ptr<LoopbackRtcEngine> from = engine;
  post(LoopbackChannel::Lane::kEvent, 0, [weak, from, channelId, data = std::move(data)] {
    auto hub = weak.lock();
    auto device = from.lock();
    if (!hub || !device) return;
    if (auto peer = hub->peerFor(channelId, device)) peer->onDeviceData(data);
  });
}

void LoopbackHub::deviceAudio(const std::shared_ptr<LoopbackRtcEngine>& engine,
                              const std::string& channelId, std::vector<uint8_t> pcm,
                              RtcAudioFrame frame) {
  std::weak_ptr<LoopbackHub> weak = weak_from_this();
  std::weak_ptr<LoopbackRtcEngine> from = engine;
  // A leave runs on the other lane and may overtake frames sent before it, which are then dropped.
  post(LoopbackChannel::Lane::kAudio, 0,
       [weak, from, channelId, pcm = std::move(pcm), frame]() mutable {
         auto hub = weak.lock();
         auto device = from.lock();
         if (!hub || !device) return;
         if (auto peer = hub->peerFor(channelId, device)) {
           // Set only here, because the samples live in this task and their address is final once
           // it runs. The pointer is good for the length of onDeviceAudio(), so a peer that needs
           // the samples later must copy them.
           frame.dataPtr = reinterpret_cast<uintptr_t>(pcm.data());
           peer->onDeviceAudio(frame);
         }
       });
}

}  // namespace lmplatform
