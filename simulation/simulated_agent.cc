/*
 * Plays the remote side of a voice dialog on a loopback channel: it answers the device's requests,
 * detects speech in its audio and replies with messages, a tone, volume lists and avatar records.
 * Incoming calls update the state under mutex_ and hand replies to schedule(), which runs them
 * later on a channel lane. Each scheduled task carries the generation it was made in and is
 * dropped if that has changed, so raising generation_ cancels whatever is pending. A turn goes
 * from speech or a request to respond through beginResponse() and back to Listening. onOpened()
 * must supply the channel first, as nothing can be sent or scheduled without it.
 */
#include "simulation/simulated_agent.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <utility>

#include "core/runtime/json_reader.h"
#include "platform/dispatch/clock.h"

namespace lmplatform {
namespace {

using Lane = LoopbackChannel::Lane;

constexpr int32_t kMediaExtensionPayloadType = 5;
constexpr int kReferenceRate = 48000;
constexpr int kReferenceSamples = kReferenceRate / 100;  // 10 ms
constexpr double kPi = 3.14159265358979323846;

// Turns each three bytes into four characters and pads a short last group with "=". Sixteen bytes
// make five full groups and one leftover byte, so 20 characters plus two and "==", 24 in all.
std::string base64(const uint8_t* data, size_t size) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    // Bytes missing from the last group stay zero in v, so the bits that fill up its last real
    // character are zero.
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < size) v |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < size) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Writes exactly 8 bytes, lowest first, so out must have room for them. Shifting the unsigned copy
// keeps negative values well defined: -1 becomes eight 0xFF bytes.
void putLittleEndian(int64_t value, uint8_t* out) {
  const uint64_t u = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(u >> (8 * i));
}

std::string compact(const Json::Value& v) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, v);
}

bool parse(const std::vector<uint8_t>& bytes, Json::Value* out) {
  const char* begin = reinterpret_cast<const char*>(bytes.data());
  return convsdk::JsonReader::ParseStrict(begin, bytes.size(), out);
}

}  // namespace

std::shared_ptr<SimulatedAgent> SimulatedAgent::create() { return create(Options{}); }

std::shared_ptr<SimulatedAgent> SimulatedAgent::create(Options options) {
  // The agent has to be owned by a shared_ptr: schedule() relies on weak_from_this(), which would
  // be empty otherwise, and every task would then quietly do nothing.
  return std::shared_ptr<SimulatedAgent>(new SimulatedAgent(std::move(options)));
}

SimulatedAgent::SimulatedAgent(Options options) : options_(std::move(options)) {}

std::vector<Json::Value> SimulatedAgent::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

// A message without a readable name adds an empty string, so index i here matches index i of
// received(). The type checks come first because JsonCpp refuses to look up a key in a value that
// isn't an object.
std::vector<std::string> SimulatedAgent::receivedNames() const {
  std::vector<std::string> names;
  for (const Json::Value& m : received()) {
    std::string name;
    if (m.isObject() && m["header"].isObject() && m["header"]["name"].isString())
      name = m["header"]["name"].asString();
    names.push_back(name);
  }
  return names;
}

int64_t SimulatedAgent::unparsedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unparsed_;
}

SimulatedAgent::AudioStats SimulatedAgent::audioStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

std::string SimulatedAgent::dialogState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::string SimulatedAgent::dialogId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dialog_id_;
}

bool SimulatedAgent::deviceJoined() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return joined_;
}

int64_t SimulatedAgent::framesSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_sent_;
}

int64_t SimulatedAgent::avatarRecordsSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_sent_;
}

// Queues fn to run after delay unless the generation changes first. It is also called with mutex_
// held, so it must not take that lock, and it relies on after() not running the task within the
// call. The weak pointer keeps a waiting task from prolonging the agent's life.
void SimulatedAgent::schedule(Lane lane, double delay, uint64_t generation,
                              std::function<void(SimulatedAgent&)> fn) {
  std::shared_ptr<LoopbackChannel> ch = channel();
  if (!ch) return;
  std::weak_ptr<SimulatedAgent> weak = weak_from_this();
  ch->after(lane, delay, [weak, generation, fn = std::move(fn)] {
    auto self = weak.lock();
    if (!self) return;
    {
      // The lock covers just the comparison. fn runs without it, since the tasks call send() and
      // sendState(), which lock mutex_ themselves.
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (self->generation_ != generation) return;
    }
    fn(*self);
  });
}

// Wraps the payload in an envelope and sends it. Must be called without mutex_ held. A dropped
// name returns before the counter moves, so the request ids that do go out have no gaps.
void SimulatedAgent::send(const std::string& name, const Json::Value& payload) {
  if (options_.drop.count(name)) return;
  Json::Value msg(Json::objectValue);
  std::shared_ptr<LoopbackChannel> channel = this->channel();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value& header = msg["header"];
    header["namespace"] = "VoiceChat";
    header["name"] = name;
    header["request_id"] = "agent_" + std::to_string(++request_seq_);
    // The id is left out until the first Start and is kept after Stop, so later messages still
    // name the last dialog.
    if (!dialog_id_.empty()) header["dialogId"] = dialog_id_;
  }
  // A payload that isn't an object is replaced by an empty one, so receivers can rely on an object
  // being there.
  msg["payload"] = payload.isObject() ? payload : Json::Value(Json::objectValue);
  if (channel) channel->sendData(compact(msg));
}

// Sets the state even if its message is dropped, because speech detection depends on state_. The
// drop list works on two levels here: a state name hides that state alone, while
// "DialogStateChanged" hides them all through send().
void SimulatedAgent::sendState(const std::string& state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
  }
  if (!options_.drop.count(state)) {
    Json::Value payload(Json::objectValue);
    payload["state"] = state;
    payload["interruption_policy"] = options_.interruptionPolicy;
    send("DialogStateChanged", payload);
  }
  if (!options_.publishVideo) return;
  // Every state but Responding shows the listening status, Thinking included, so a turn normally
  // causes two records: one when the response starts and one when it ends.
  const int64_t status =
      state == "Responding" ? options_.speakingAvatarStatus : options_.listeningAvatarStatus;
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changed = joined_ && status != avatar_status_;
  }
  if (changed) sendRecord(status);
}

// A record is 16 bytes, the status and then the sequence number, sent as base64 text and followed
// by one video frame. The sequence starts at 1 and is not reset when the device leaves or joins
// again.
void SimulatedAgent::sendRecord(int64_t status) {
  std::shared_ptr<LoopbackChannel> channel = this->channel();
  uint8_t raw[16];
  {
    std::lock_guard<std::mutex> lock(mutex_);
    avatar_status_ = status;
    putLittleEndian(status, raw);
    putLittleEndian(++avatar_seq_, raw + 8);
    ++records_sent_;
  }
  if (!channel) return;
  const std::string text = base64(raw, sizeof raw);
  channel->sendMediaExtension(kMediaExtensionPayloadType,
                              std::vector<uint8_t>(text.begin(), text.end()));
  channel->sendVideoFrame();
}

// Each run sends the current status again and schedules the next run with the same generation, so
// the chain ends at the first run that finds the generation changed. An interval of zero or less
// turns it off.
void SimulatedAgent::repeatRecords(uint64_t generation) {
  if (!(options_.avatarRecordInterval > 0)) return;
  schedule(Lane::kEvent, options_.avatarRecordInterval, generation,
           [generation](SimulatedAgent& a) {
             int64_t status;
             {
               std::lock_guard<std::mutex> lock(a.mutex_);
               status = a.avatar_status_;
             }
             a.sendRecord(status);
             a.repeatRecords(generation);
           });
}

// The channel has its own mutex so that schedule() can fetch it while its caller holds mutex_.
std::shared_ptr<LoopbackChannel> SimulatedAgent::channel() const {
  std::lock_guard<std::mutex> lock(channel_mutex_);
  return channel_;
}

void SimulatedAgent::onOpened(std::shared_ptr<LoopbackChannel> channel) {
  std::lock_guard<std::mutex> lock(channel_mutex_);
  channel_ = std::move(channel);
}

void SimulatedAgent::onDeviceJoined(const std::string&) {
  std::shared_ptr<LoopbackChannel> channel = this->channel();
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    joined_ = true;
    gen = generation_;
    // Set to -1 so that the first state change after a join sends a record unless the scheduled
    // first record has already gone out.
    avatar_status_ = -1;
  }
  if (!channel) return;
  channel->sendTrackNotice(kRtcAudioTrackMic,
                           options_.publishVideo ? kRtcVideoTrackCamera : kRtcVideoTrackNone);
  if (!options_.publishVideo) return;
  // The first-frame notice goes out before any record of this task, and the repetition starts only
  // after the first record has set a status to repeat.
  schedule(Lane::kEvent, options_.firstFrameDelay, gen, [gen](SimulatedAgent& a) {
    if (auto ch = a.channel())
      ch->sendFirstVideoFrame(kRtcVideoTrackCamera, a.options_.firstFrameTimeCost);
    a.sendRecord(a.options_.initialAvatarStatus);
    a.repeatRecords(gen);
  });
}

void SimulatedAgent::onDeviceLeft() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Drops replies, audio frames and record repeats still waiting for the old connection. The
  // received messages, statistics, dialog count and avatar sequence are kept.
  ++generation_;
  joined_ = false;
  started_ = false;
  turn_active_ = false;
  in_speech_ = false;
  holding_ = false;
  state_ = "Idle";
}

// Records the message first and then acts on its name. Text that can't be parsed is only counted.
// A message with no usable name, or with one not handled below, is recorded but gets no answer.
void SimulatedAgent::onDeviceData(const std::vector<uint8_t>& data) {
  Json::Value msg;
  const bool ok = parse(data, &msg);
  std::string name;
  Json::Value payload(Json::objectValue);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ok) {
      ++unparsed_;
      return;
    }
    received_.push_back(msg);
  }
  if (msg.isObject()) {
    const Json::Value& header = msg["header"];
    if (header.isObject() && header["name"].isString()) name = header["name"].asString();
    if (msg["payload"].isObject()) payload = msg["payload"];
  }

  if (name == "IsReady") {
    uint64_t gen;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The count runs over the agent's whole life: with a limit of 2, the first two probes go
      // unanswered and later ones get a reply, even after a new join.
      if (ready_ignored_ < options_.ignoreFirstIsReady) {
        ++ready_ignored_;
        return;
      }
      gen = generation_;
    }
    schedule(Lane::kEvent, options_.replyDelay, gen,
             [](SimulatedAgent& a) { a.send("Ready", Json::Value(Json::objectValue)); });
  } else if (name == "Start") {
    uint64_t gen;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Raising the generation cancels what is left of an earlier dialog. The reply below takes
      // the new value, so it survives its own increment.
      gen = ++generation_;
      started_ = true;
      turn_active_ = in_speech_ = holding_ = false;
      ++dialogs_;
      dialog_id_ =
          options_.dialogId.empty() ? "dialog_" + std::to_string(dialogs_) : options_.dialogId;
    }
    schedule(Lane::kEvent, options_.replyDelay, gen, [](SimulatedAgent& a) {
      a.send("Started", Json::Value(Json::objectValue));
      a.sendState("Listening");
    });
  } else if (name == "Stop") {
    uint64_t gen;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // started_ is cleared at once, so audio is no longer examined for speech, but state_ turns
      // to Idle only when Stopped is sent after replyDelay.
      gen = ++generation_;
      started_ = false;
      turn_active_ = in_speech_ = holding_ = false;
    }
    schedule(Lane::kEvent, options_.replyDelay, gen, [](SimulatedAgent& a) {
      a.send("Stopped", Json::Value(Json::objectValue));
      std::lock_guard<std::mutex> lock(a.mutex_);
      a.state_ = "Idle";
    });
  } else if (name == "SendSpeech") {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ignored outside a dialog and while a response turn is running. If speech was already
    // detected by voice, the request just sets holding_, so silence no longer ends that segment
    // and no second SpeechBegin is sent.
    if (!started_ || turn_active_) return;
    holding_ = true;
    if (!in_speech_) {
      in_speech_ = true;
      voiced_samples_ = silent_samples_ = 0;
      ++stats_.speechSegments;
      schedule(Lane::kEvent, 0, generation_,
               [](SimulatedAgent& a) { a.send("SpeechBegin", Json::Value(Json::objectValue)); });
    }
  } else if (name == "StopSpeech") {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    // Closes any open segment, whether it was begun by SendSpeech or by voice.
    if (in_speech_) endSpeechLocked();
  } else if (name == "RequestToSpeak") {
    uint64_t gen;
    const bool deny = options_.interruptionPolicy == "Deny";
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // An accepted request cuts the current response short, as its remaining frames and its
      // RespondingEnded belong to the old generation. A denied one leaves the generation alone, so
      // the response plays on.
      if (!deny) {
        ++generation_;
        turn_active_ = in_speech_ = holding_ = false;
      }
      // Must be read after the increment above, or the answer would be discarded along with the
      // old turn.
      gen = generation_;
    }
    schedule(Lane::kEvent, options_.replyDelay, gen, [deny](SimulatedAgent& a) {
      if (deny) {
        a.send("RequestDenied", Json::Value(Json::objectValue));
        return;
      }
      a.send("RequestAccepted", Json::Value(Json::objectValue));
      a.sendState("Listening");
    });
  } else if (name == "RequestToRespond") {
    // Text that is missing or not a string falls back to the configured response. respond() takes
    // mutex_, so this branch doesn't hold it.
    respond(payload["text"].isString() ? payload["text"].asString() : options_.responseText);
  }
}

// Counts every frame, then measures and examines just those in the one format it listens to: 16
// kHz, mono, 16 bits. A frame in another format still adds to the byte count and to formatErrors,
// but not to samples or energy.
void SimulatedAgent::onDeviceAudio(const RtcAudioFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_.frames;
  if (frame.numOfSamples < 0 || frame.bytesPerSample < 0 || frame.numOfChannels < 0) {
    ++stats_.formatErrors;
    return;
  }
  // Widened to 64 bits before multiplying so that large counts don't overflow. A 20 ms frame gives
  // 320 * 2 * 1 = 640.
  const int64_t bytes =
      int64_t(frame.numOfSamples) * frame.bytesPerSample * int64_t(frame.numOfChannels);
  stats_.bytes += bytes;
  if (frame.samplesPerSec != 16000 || frame.numOfChannels != 1 || frame.bytesPerSample != 2) {
    ++stats_.formatErrors;
    return;
  }
  const int64_t n = frame.numOfSamples;
  // An empty frame would make the mean below divide by zero.
  if (n == 0) return;
  const auto* data = reinterpret_cast<const uint8_t*>(frame.dataPtr);
  double sum = 0;
  for (int64_t i = 0; i < n; ++i) {
    int16_t s;
    // Copying the bytes works for any address, whereas reading through an int16_t pointer would
    // need an aligned one.
    std::memcpy(&s, data + 2 * i, 2);
    sum += double(s) * double(s);
  }
  stats_.samples += n;
  // Scaled so that one full-scale sample adds about 1.
  stats_.energy += sum / (32768.0 * 32768.0);
  const double rms = std::sqrt(sum / double(n));
  // Maps the level to 0 to 255: an rms of 4243 gives 4243 * 255 / 32767, which rounds to 33. It is
  // updated before the state check below, so volume lists sent during a response carry the current
  // microphone level.
  mic_level_ = static_cast<int32_t>(std::min(255.0, std::round(rms * 255.0 / 32767.0)));

  if (!started_ || turn_active_ || state_ != "Listening") return;
  const bool voiced = rms >= options_.speechThreshold;
  if (!in_speech_) {
    // Quiet frames don't open a segment; the first voiced frame does, and its samples already
    // count as voiced.
    if (!voiced) return;
    in_speech_ = true;
    voiced_samples_ = n;
    silent_samples_ = 0;
    ++stats_.speechSegments;
    schedule(Lane::kEvent, 0, generation_,
             [](SimulatedAgent& a) { a.send("SpeechBegin", Json::Value(Json::objectValue)); });
    return;
  }
  if (voiced) {
    voiced_samples_ += n;
    silent_samples_ = 0;
    return;
  }
  silent_samples_ += n;
  // At 16 kHz a millisecond is 16 samples, so a limit of 400 ms is 6400 samples, or 20 quiet
  // frames of 320. Any voiced frame in between starts the count again.
  if (!holding_ && silent_samples_ >= int64_t(options_.endSilenceMs) * 16) endSpeechLocked();
}

// The caller must hold mutex_, so the messages are scheduled and not sent from here. Only a held
// segment can end with nothing heard; it reports empty text and starts no response.
void SimulatedAgent::endSpeechLocked() {
  in_speech_ = false;
  holding_ = false;
  const bool heard = voiced_samples_ > 0;
  // Claimed now and not in the task, so that audio arriving before the response begins can't open
  // another segment.
  if (heard) turn_active_ = true;
  const uint64_t gen = generation_;
  const std::string text = heard ? options_.userText : "";
  schedule(Lane::kEvent, 0, gen, [gen, heard, text](SimulatedAgent& a) {
    Json::Value content(Json::objectValue);
    content["text"] = text;
    content["finished"] = true;
    a.send("SpeechContent", content);
    a.send("SpeechEnded", Json::Value(Json::objectValue));
    if (heard) a.beginResponse(gen, a.options_.responseText);
  });
}

void SimulatedAgent::respond(const std::string& text) {
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested and set under one lock, so two requests can't both start a turn; the later one is
    // ignored.
    if (turn_active_) return;
    turn_active_ = true;
    in_speech_ = holding_ = false;
    gen = generation_;
  }
  schedule(Lane::kEvent, 0, gen, [gen, text](SimulatedAgent& a) { a.beginResponse(gen, text); });
}

// Runs inside a scheduled task without mutex_ held. Each step is scheduled with the turn's
// generation, so an interruption at any point stops the rest of the turn.
void SimulatedAgent::beginResponse(uint64_t gen, const std::string& text) {
  sendState("Thinking");
  const int64_t t0 = static_cast<int64_t>(std::llround(clock()->wallTime() * 1000.0));
  schedule(Lane::kEvent, options_.thinkingDelay, gen, [gen, text, t0](SimulatedAgent& a) {
    const Options& o = a.options_;
    a.sendState("Responding");
    a.send("RespondingStarted", Json::Value(Json::objectValue));
    Json::Value content(Json::objectValue);
    content["text"] = text;
    content["finished"] = true;
    a.send("RespondingContent", content);

    // All frames are queued up front, frame k at k times the interval, so the pace doesn't depend
    // on how long each one takes to produce.
    for (int32_t k = 0; k < o.responseFrames; ++k) {
      a.schedule(Lane::kAudio, k * o.frameInterval, gen, [k](SimulatedAgent& b) {
        const Options& p = b.options_;
        std::vector<int16_t> pcm(kReferenceSamples);
        for (int i = 0; i < kReferenceSamples; ++i) {
          // Time is counted from the start of the response, so the tone continues smoothly from
          // frame to frame: sample 0 of frame 1 is sample 480 overall, at 0.01 s.
          const double t = double(int64_t(k) * kReferenceSamples + i) / kReferenceRate;
          pcm[i] =
              static_cast<int16_t>(std::lround(p.toneAmplitude * std::sin(2 * kPi * p.toneHz * t)));
        }
        std::shared_ptr<LoopbackChannel> ch = b.channel();
        if (!ch) return;
        int32_t mic;
        {
          std::lock_guard<std::mutex> lock(b.mutex_);
          mic = b.mic_level_;
          ++b.frames_sent_;
        }
        ch->sendAudio(std::move(pcm), kReferenceRate, 1);
        // With a setting of 10, lists follow frames 9 and 19, counted from 0. Zero or less turns
        // them off and also avoids a division by zero.
        if (p.volumeEveryFrames > 0 && (k + 1) % p.volumeEveryFrames == 0) {
          ch->sendVolumes(
              std::vector<RtcUserVolumeInfo>{{"0", mic}, {ch->agentUserId(), p.responseVolume}},
              std::max(mic, p.responseVolume));
        }
      });
    }

    // Due one interval after the last frame: 20 frames at 0.01 s end at 0.2 s.
    a.schedule(Lane::kEvent, o.responseFrames * o.frameInterval, gen, [t0](SimulatedAgent& b) {
      const Options& p = b.options_;
      Json::Value info(Json::objectValue);
      // Each time adds its cost to the one before. With t0 = 1000 and costs of 500, 300 and 300,
      // the values after it are 1500, 1800 and 2100, all sent as decimal strings.
      info["llmRequestTime"] = std::to_string(t0);
      info["llmFirstTokenTime"] = std::to_string(t0 + p.llmCostMs);
      info["ttsFirstByteTime"] = std::to_string(t0 + p.llmCostMs + p.ttsCostMs);
      info["respondingStartTime"] = std::to_string(t0 + p.llmCostMs + p.ttsCostMs + p.avatarCostMs);
      Json::Value payload(Json::objectValue);
      payload["customInfo"] = info;
      b.send("RespondingEnded", payload);
      {
        std::lock_guard<std::mutex> lock(b.mutex_);
        // Released before Listening is announced, so speech can be detected as soon as that state
        // is set. If the turn is cancelled, this task doesn't run; the code that raises the
        // generation clears the flag itself.
        b.turn_active_ = false;
      }
      b.sendState("Listening");
    });
  });
}

void SimulatedAgent::failTask(int64_t code, const std::string& message, bool terminate) {
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gen = generation_;
  }
  schedule(Lane::kEvent, 0, gen, [code, message, terminate](SimulatedAgent& a) {
    Json::Value payload(Json::objectValue);
    payload["error_code"] = Json::Int64(code);
    payload["error_message"] = message;
    payload["terminate"] = terminate;
    a.send("TaskFailed", payload);
    if (!terminate) return;
    std::lock_guard<std::mutex> lock(a.mutex_);
    // Raised after TaskFailed is sent, so the failure goes out before the rest of the dialog is
    // cancelled. Without terminate the dialog and any running turn go on.
    ++a.generation_;
    a.started_ = false;
    a.turn_active_ = a.in_speech_ = a.holding_ = false;
    a.state_ = "Idle";
  });
}

void SimulatedAgent::sendAvatarRecord(int64_t status) {
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gen = generation_;
  }
  // The record also becomes the remembered status, so the next state change compares against it
  // and sends a record if it differs.
  schedule(Lane::kEvent, 0, gen, [status](SimulatedAgent& a) { a.sendRecord(status); });
}

// Goes straight to the channel without schedule(), so a generation change doesn't hold it back.
// The total is the loudest entry, or 0 for an empty list, and has to be computed before the list
// is moved away.
void SimulatedAgent::sendVolumes(std::vector<RtcUserVolumeInfo> volumes) {
  std::shared_ptr<LoopbackChannel> channel = this->channel();
  if (!channel) return;
  int32_t total = 0;
  for (const auto& v : volumes) total = std::max(total, v.volume);
  channel->sendVolumes(std::move(volumes), total);
}

void SimulatedAgent::sendMessage(const std::string& name, const Json::Value& payload) {
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gen = generation_;
  }
  // Uses send(), so the drop list and the usual header apply to these messages as well.
  schedule(Lane::kEvent, 0, gen, [name, payload](SimulatedAgent& a) { a.send(name, payload); });
}

}  // namespace lmplatform
