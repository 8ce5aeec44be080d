// The loopback engine, its hub and the simulated agent, driven through the
// engine interface directly.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "simulation/loopback_hub.h"
#include "simulation/loopback_rtc_engine.h"
#include "simulation/simulated_agent.h"

namespace lmplatform {
namespace {

using Strings = std::vector<std::string>;

// Records every delegate and observer event as text, and the data messages
// parsed.
class Recorder : public RtcEngineDelegate, public RtcAudioFrameDelegate {
 public:
  void onRemoteTrackAvailableNotify(const std::string& uid, int32_t a, int32_t v) override {
    add("track " + uid + " " + std::to_string(a) + " " + std::to_string(v));
  }
  void onConnectionStatusChange(int32_t status, int32_t) override {
    add("status " + std::to_string(status));
  }
  void onMediaExtensionMsgReceived(const std::string&, int32_t,
                                   const std::vector<uint8_t>& m) override {
    add("sei " + std::string(m.begin(), m.end()));
  }
  // Parses outside the lock, then stores the message and its event text under one lock, so a
  // reader sees messages and data events in the same order. For text that doesn't parse into an
  // object with a header name, the event ends with an empty name.
  void onDataChannelMessage(const std::string& uid, const RtcDataChannelMsg& msg) override {
    Json::Value v;
    std::istringstream in(std::string(msg.data.begin(), msg.data.end()));
    Json::CharReaderBuilder b;
    std::string errors;
    Json::parseFromStream(b, in, &v, &errors);
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(v);
    events_.push_back("data " + uid + " " + v["header"]["name"].asString());
  }
  void onFirstVideoFrameReceivedWithUid(const std::string& uid, int32_t, int32_t cost) override {
    add("first " + uid + " " + std::to_string(cost));
  }
  void onLeaveChannelResult(int32_t code, const RtcStats&) override {
    add("leave " + std::to_string(code));
  }
  // A missing list is treated as an empty one, leaving just the total. One entry for agent-1 at
  // 200 with a total of 200 becomes "volume agent-1:200 total:200".
  void onAudioVolumeCallback(const std::optional<std::vector<RtcUserVolumeInfo>>& v,
                             int32_t total) override {
    std::string s = "volume";
    for (const auto& i : v.value_or(std::vector<RtcUserVolumeInfo>{}))
      s += " " + i.uid + ":" + std::to_string(i.volume);
    add(s + " total:" + std::to_string(total));
  }
  // The energy is summed during the callback because the frame copy kept in remote_frames_ holds
  // just the address of the samples, not the samples themselves. Tests can read the copy's rate
  // and counts later, but should not follow its dataPtr.
  bool onRemoteUserAudioFrame(const std::optional<std::string>& uid,
                              const RtcAudioFrame& f) override {
    std::lock_guard<std::mutex> lock(mutex_);
    remote_frames_.push_back(f);
    remote_uid_ = uid.value_or("");
    const auto* p = reinterpret_cast<const int16_t*>(f.dataPtr);
    for (int32_t i = 0; i < f.numOfSamples; ++i) remote_energy_ += double(p[i]) * p[i];
    return true;
  }
  bool onCapturedAudioFrame(const RtcAudioFrame& f) override {
    std::lock_guard<std::mutex> lock(mutex_);
    captured_frames_.push_back(f);
    return true;
  }

  Strings events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Events that start with `prefix`.
  Strings events(const std::string& prefix) const {
    Strings out;
    // rfind with position 0 can match only at the start of the text, so "status" picks "status 2"
    // but not an event that merely contains the word. events() takes the lock itself, so this
    // overload must not hold it.
    for (const std::string& e : events())
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
  // Gives the message names in arrival order. State changes also carry their state, as in
  // "DialogStateChanged:Listening", so that one list comparison checks both the order of the
  // messages and the states.
  Strings names() const {
    Strings out;
    for (const Json::Value& m : messages()) {
      std::string n = m["header"]["name"].asString();
      if (n == "DialogStateChanged") n += ":" + m["payload"]["state"].asString();
      out.push_back(n);
    }
    return out;
  }
  std::vector<Json::Value> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::vector<RtcAudioFrame> remoteFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remote_frames_;
  }
  double remoteEnergy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remote_energy_;
  }
  size_t capturedFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return captured_frames_.size();
  }
  // Forgets events and messages only. Remote frames, their energy and captured frames keep adding
  // up over the whole test.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    messages_.clear();
  }

 private:
  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  // Guards the fields below. The getters return copies, so a test can go on using a result while
  // further callbacks arrive.
  mutable std::mutex mutex_;
  Strings events_;
  std::vector<Json::Value> messages_;
  std::vector<RtcAudioFrame> remote_frames_;
  std::string remote_uid_;
  double remote_energy_ = 0;
  std::vector<RtcAudioFrame> captured_frames_;
};

// Both arguments are pasted in unescaped, so the payload must already be valid JSON text.
// envelope("Stop") yields a header with name Stop and request_id r, followed by an empty payload
// object.
std::string envelope(const std::string& name, const std::string& payload = "{}") {
  return R"({"header":{"namespace":"VoiceChat","name":")" + name +
         R"(","request_id":"r"},"payload":)" + payload + "}";
}

RtcDataChannelMsg message(const std::string& text) {
  return RtcDataChannelMsg{2, std::vector<uint8_t>(text.begin(), text.end())};
}

// 20 ms of 16 kHz mono: a loud tone or silence.
std::vector<int16_t> micFrame(bool loud) {
  // 16000 samples a second for 0.02 s is 320 samples. The vector starts zeroed, which is already
  // the silent frame.
  std::vector<int16_t> pcm(320);
  if (loud)
    for (size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * 3.14159265 * 300 * i / 16000.0));
  return pcm;
}

// A hub with one channel "ch1" ("device-1" and the agent "agent-1"), the
// loopback engine as the shared engine with a Recorder as delegate and
// observer, on a virtual clock.
class LoopbackTest : public ::testing::Test {
 protected:
  // Sets up everything up to, but not including, the join. Tests must set video_ and the log
  // directory before calling this, and must join afterwards with creds_ or a spoiled copy of it.
  void open(SimulatedAgent::Options options = {}) {
    // Video stays on only if the test also set video_, so the audio tests see no track,
    // first-frame or avatar events for video.
    options.publishVideo = options.publishVideo && video_;
    agent_ = SimulatedAgent::create(options);
    creds_ = hub_->openChannel("ch1", "device-1", "agent-1", agent_);
    engine_ = std::static_pointer_cast<LoopbackRtcEngine>(factory_->sharedInstance(recorder_, ""));
    engine_->registerAudioFrameObserver(recorder_);
    engine_->setDefaultSubscribeAllRemoteAudioStreams(true);
    engine_->setDefaultSubscribeAllRemoteVideoStreams(true);
    engine_->enableAudioFrameObserver(true, 3, std::nullopt);
    engine_->enableAudioVolumeIndication(1000, 3, 0);
    // Keeps the engine's own microphone out of the channel, so the agent hears just what push()
    // feeds into the external stream.
    engine_->setParameter(R"({"audio":{"enable_system_audio_device_record":"FALSE"}})");
    stream_ = engine_->addExternalAudioStream(RtcExternalAudioStreamConfig{1, 16000, 0, 100, 0});
  }
  // Returns the code given to the join callback. The callback writes to a local variable by
  // reference, so the flush has to deliver it before this function returns. A result of -100 means
  // that no callback had run by then.
  int32_t join(const LoopbackCredentials& c) {
    RtcAuthInfo auth;
    auth.setAppId(c.appId);
    auth.setChannelId(c.channelId);
    auth.setUserId(c.userId);
    auth.setToken(c.token);
    int32_t result = -100;
    engine_->joinChannel(
        auth, c.userId,
        [&](int32_t code, const std::string&, const std::string&, int32_t) { result = code; });
    hub_->flush();
    return result;
  }
  // The flush lets the agent handle the message and deliver replies that are due without moving
  // the clock. A failed ASSERT leaves this helper only; the calling test carries on.
  void send(const std::string& text) {
    ASSERT_EQ(engine_->sendDataChannelMessage(message(text)), 0);
    hub_->flush();
  }
  // The frame's sample count is per channel: 960 values in 2 channels make 480 samples. There is
  // no flush here, so callers flush the hub after their last frame.
  void push(const std::vector<int16_t>& pcm, int32_t rate = 16000, int32_t channels = 1) {
    RtcAudioFrame f{2, channels, static_cast<int32_t>(pcm.size() / channels),
                    reinterpret_cast<uintptr_t>(pcm.data()), rate};
    ASSERT_EQ(engine_->pushExternalAudioStream(stream_, f), 0);
  }
  // Moves the clock in 10 ms steps, letting the hub run after each.
  void run(double seconds) {
    // Rounding keeps a quotient that lands just below a whole number from losing a step; 0.49 s
    // gives 49 steps. Small steps also let a task that schedules another one have it run close to
    // its due time.
    for (long i = std::lround(seconds / 0.01); i > 0; --i) {
      clock_->advance(0.01);
      hub_->flush();
    }
  }

  bool video_ = false;
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  // Members are built in this order and destroyed in reverse, so the virtual clock is in use
  // before the hub exists and until the hub, engine and agent pointers are gone. Keep it above
  // them.
  ScopedClock use_clock_{clock_};
  std::shared_ptr<LoopbackHub> hub_ = LoopbackHub::create();
  std::shared_ptr<LoopbackRtcEngineFactory> factory_ =
      std::make_shared<LoopbackRtcEngineFactory>(hub_);
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<SimulatedAgent> agent_;
  std::shared_ptr<LoopbackRtcEngine> engine_;
  LoopbackCredentials creds_;
  int32_t stream_ = 0;
};

TEST_F(LoopbackTest, JoinSucceedsOnlyWithTheChannelsOwnCredentials) {
  open();
  struct Case {
    const char* what;
    void (*spoil)(LoopbackCredentials&);
  };
  const Case refused[] = {
      {"token", [](LoopbackCredentials& c) { c.token += "x"; }},
      {"empty token", [](LoopbackCredentials& c) { c.token.clear(); }},
      {"app id", [](LoopbackCredentials& c) { c.appId = "other"; }},
      {"channel", [](LoopbackCredentials& c) { c.channelId = "ch2"; }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    // Each case spoils a fresh copy, so exactly one field is wrong at a time and a refusal can be
    // put down to that field.
    LoopbackCredentials bad = creds_;
    c.spoil(bad);
    EXPECT_EQ(join(bad), 5);
    EXPECT_FALSE(engine_->joinedChannel());
    EXPECT_EQ(engine_->sendDataChannelMessage(message("{}")), kLoopbackErrNotJoined);
  }
  // Refused joins report through the join callback alone: the delegate has seen no status change
  // and the agent was not told of a device.
  EXPECT_TRUE(recorder_->events().empty());
  EXPECT_FALSE(agent_->deviceJoined());

  EXPECT_EQ(join(creds_), 0);
  EXPECT_EQ(engine_->joinedChannel(), std::optional<std::string>("ch1"));
  EXPECT_EQ(recorder_->events("status"), (Strings{"status 2", "status 3"}));
  EXPECT_TRUE(agent_->deviceJoined());

  engine_->leaveChannel();
  hub_->flush();
  EXPECT_FALSE(agent_->deviceJoined());
  // The leave result comes before the final status, so "status 1" must be the last event of all.
  EXPECT_EQ(recorder_->events().back(), "status 1");
  EXPECT_EQ(recorder_->events("leave"), Strings{"leave 0"});
}

TEST_F(LoopbackTest, ReadinessProbesAreAnsweredAfterTheIgnoredOnesAndTheDelay) {
  SimulatedAgent::Options o;
  o.ignoreFirstIsReady = 2;
  o.replyDelay = 0.5;
  open(o);
  ASSERT_EQ(join(creds_), 0);
  // The first two probes use up ignoreFirstIsReady and the third one schedules the single Ready,
  // due 0.5 s later.
  for (int i = 0; i < 3; ++i) send(envelope("IsReady"));
  send("not json");
  EXPECT_TRUE(recorder_->names().empty());
  // The clock stops 10 ms short of the reply; the next run takes it to 0.51 s, past the due time.
  run(0.49);
  EXPECT_TRUE(recorder_->names().empty());
  run(0.02);
  EXPECT_EQ(recorder_->names(), Strings{"Ready"});
  // Ignored probes are listed too, because the agent records a message before deciding what to do
  // with it. The text that isn't JSON shows up in unparsedCount instead.
  EXPECT_EQ(agent_->receivedNames(), (Strings{"IsReady", "IsReady", "IsReady"}));
  EXPECT_EQ(agent_->unparsedCount(), 1);
  const Json::Value ready = recorder_->messages()[0];
  EXPECT_EQ(ready["header"]["namespace"].asString(), "VoiceChat");
  EXPECT_TRUE(ready["payload"].isObject());
}

TEST_F(LoopbackTest, DialogRequestsAreAnsweredInOrder) {
  SimulatedAgent::Options o;
  o.interruptionPolicy = "Ask";
  open(o);
  ASSERT_EQ(join(creds_), 0);
  // Each of these requests raises the agent's generation, which discards replies still waiting.
  // The sequence holds because send() flushes every reply out before the next request goes in.
  send(envelope("Start"));
  send(envelope("RequestToSpeak"));
  send(envelope("Stop"));
  EXPECT_EQ(recorder_->names(),
            (Strings{"Started", "DialogStateChanged:Listening", "RequestAccepted",
                     "DialogStateChanged:Listening", "Stopped"}));
  const auto msgs = recorder_->messages();
  // With no dialogId option the agent numbers its dialogs from 1.
  EXPECT_EQ(msgs[0]["header"]["dialogId"].asString(), "dialog_1");
  EXPECT_EQ(msgs[1]["payload"]["interruption_policy"].asString(), "Ask");
  EXPECT_EQ(agent_->dialogState(), "Idle");
}

TEST_F(LoopbackTest, DenyPolicyAndDropsShapeTheAnswers) {
  SimulatedAgent::Options o;
  o.interruptionPolicy = "Deny";
  // Dropping a message name silences that message alone: the Listening state that follows Started
  // still arrives.
  o.drop = {"Started", "Stopped"};
  open(o);
  ASSERT_EQ(join(creds_), 0);
  send(envelope("Start"));
  send(envelope("RequestToSpeak"));
  send(envelope("Stop"));
  EXPECT_EQ(recorder_->names(), (Strings{"DialogStateChanged:Listening", "RequestDenied"}));
}

TEST_F(LoopbackTest, SpeechInThePushedAudioGetsAWholeResponseTurn) {
  open();
  ASSERT_EQ(join(creds_), 0);
  send(envelope("Start"));
  // Removes the Started and Listening messages, so the indexes into messages() below count from
  // SpeechBegin.
  recorder_->clear();
  for (int i = 0; i < 10; ++i) push(micFrame(true));
  for (int i = 0; i < 20; ++i) push(micFrame(false));  // 400 ms of quiet ends it
  hub_->flush();
  // Has to cover thinkingDelay plus responseFrames times frameInterval, since RespondingEnded is
  // due at that point.
  run(0.3);

  EXPECT_EQ(recorder_->names(),
            (Strings{"SpeechBegin", "SpeechContent", "SpeechEnded", "DialogStateChanged:Thinking",
                     "DialogStateChanged:Responding", "RespondingStarted", "RespondingContent",
                     "RespondingEnded", "DialogStateChanged:Listening"}));
  const auto msgs = recorder_->messages();
  EXPECT_EQ(msgs[1]["payload"]["text"].asString(), "hello");
  EXPECT_TRUE(msgs[1]["payload"]["finished"].asBool());
  const Json::Value& info = msgs[7]["payload"]["customInfo"];
  ASSERT_TRUE(info["llmRequestTime"].isString());
  const int64_t t0 = std::stoll(info["llmRequestTime"].asString());
  // The times are t0 plus configured costs, not clock readings: 500, then 500 + 300, then 800 +
  // 300. That is how the last one can be 1100 ms after t0 although the clock moved by just 300 ms.
  EXPECT_EQ(std::stoll(info["llmFirstTokenTime"].asString()) - t0, 500);
  EXPECT_EQ(std::stoll(info["ttsFirstByteTime"].asString()) - t0, 800);
  EXPECT_EQ(std::stoll(info["respondingStartTime"].asString()) - t0, 1100);

  // 20 frames of 10 ms at 48 kHz reached the observer, with a volume list
  // after every tenth.
  const auto frames = recorder_->remoteFrames();
  ASSERT_EQ(frames.size(), 20u);
  EXPECT_EQ(frames[0].samplesPerSec, 48000);
  EXPECT_EQ(frames[0].numOfSamples, 480);
  EXPECT_EQ(frames[0].numOfChannels, 1);
  EXPECT_GT(recorder_->remoteEnergy(), 0);
  EXPECT_EQ(recorder_->events("volume").size(), 2u);
  EXPECT_NE(recorder_->events("volume")[0].find("agent-1:200"), std::string::npos);

  const SimulatedAgent::AudioStats stats = agent_->audioStats();
  EXPECT_EQ(stats.frames, 30);
  // A 20 ms frame is 320 samples of 2 bytes, or 640 bytes, and 10 loud plus 20 quiet frames were
  // pushed.
  EXPECT_EQ(stats.bytes, 30 * 640);
  EXPECT_EQ(stats.samples, 30 * 320);
  EXPECT_GT(stats.energy, 0);
  EXPECT_EQ(stats.formatErrors, 0);
  EXPECT_EQ(stats.speechSegments, 1);

  // Audio in another format is counted and not listened to.
  push(std::vector<int16_t>(960, 9000), 48000, 2);
  hub_->flush();
  EXPECT_EQ(agent_->audioStats().formatErrors, 1);
}

TEST_F(LoopbackTest, AHeldSpeechTurnWithoutVoiceEndsWithEmptyText) {
  open();
  ASSERT_EQ(join(creds_), 0);
  send(envelope("Start"));
  recorder_->clear();
  // SendSpeech opens the speech segment at once, so SpeechBegin is sent without a voice being
  // heard.
  send(envelope("SendSpeech"));
  // 600 ms of quiet would end speech that was detected by voice, but a held segment waits for
  // StopSpeech.
  for (int i = 0; i < 30; ++i) push(micFrame(false));
  hub_->flush();
  send(envelope("StopSpeech"));
  // No Thinking state follows, since a segment without voiced samples starts no response.
  EXPECT_EQ(recorder_->names(), (Strings{"SpeechBegin", "SpeechContent", "SpeechEnded"}));
  EXPECT_EQ(recorder_->messages()[1]["payload"]["text"].asString(), "");
}

TEST_F(LoopbackTest, TaskFailureCarriesCodeMessageAndTerminate) {
  open();
  ASSERT_EQ(join(creds_), 0);
  send(envelope("Start"));
  agent_->failTask(40020000, "content", true);
  hub_->flush();
  const Json::Value failed = recorder_->messages().back();
  EXPECT_EQ(failed["header"]["name"].asString(), "TaskFailed");
  EXPECT_EQ(failed["payload"]["error_code"].asInt64(), 40020000);
  EXPECT_EQ(failed["payload"]["error_message"].asString(), "content");
  EXPECT_TRUE(failed["payload"]["terminate"].asBool());
  EXPECT_EQ(agent_->dialogState(), "Idle");
}

TEST_F(LoopbackTest, AgentVideoNoticesFramesAndAvatarRecords) {
  video_ = true;
  open();
  auto view = std::make_shared<VideoView>("v");
  // The view is bound before the join because the agent's first video frame already arrives during
  // the join's flush.
  engine_->setRemoteViewConfig(RtcVideoCanvas{view, 0}, "agent-1", 1);
  ASSERT_EQ(join(creds_), 0);
  EXPECT_EQ(recorder_->events("track"), Strings{"track agent-1 1 1"});
  EXPECT_EQ(recorder_->events("first"), Strings{"first agent-1 120"});
  // Status 1, sequence 1: sixteen little-endian bytes in base64.
  EXPECT_EQ(recorder_->events("sei"), Strings{"sei AQAAAAAAAAABAAAAAAAAAA=="});
  // One frame goes with each avatar record; the first-frame notice does not count as one.
  EXPECT_EQ(view->frameCount(), 1);

  // Responding shows the speaking status (3), then listening again (1).
  send(envelope("Start"));
  // Start and Thinking add no record, as both map to the listening status already shown.
  // Responding sends 3 with sequence 2, and the return to Listening sends 1 with sequence 3.
  agent_->respond("hi");
  hub_->flush();
  run(0.25);
  EXPECT_EQ(recorder_->events("sei"),
            (Strings{"sei AQAAAAAAAAABAAAAAAAAAA==", "sei AwAAAAAAAAACAAAAAAAAAA==",
                     "sei AQAAAAAAAAADAAAAAAAAAA=="}));
  EXPECT_EQ(view->frameCount(), 3);

  // Unbound and unsubscribed video reaches nobody.
  engine_->setRemoteViewConfig(std::nullopt, "agent-1", 1);
  agent_->sendAvatarRecord(2);
  hub_->flush();
  EXPECT_EQ(view->frameCount(), 3);
  engine_->subscribeRemoteMediaStream("agent-1", 3, false, true);
  agent_->sendAvatarRecord(2);
  hub_->flush();
  // The fourth record is the one sent while the view was unbound but the stream still subscribed.
  // The one sent after the subscription change adds nothing.
  EXPECT_EQ(recorder_->events("sei").size(), 4u);
}

TEST_F(LoopbackTest, TheEnginesOwnMicrophoneIsObservedAndPublishedWhenSystemRecordingIsOn) {
  open();
  ASSERT_EQ(join(creds_), 0);
  const std::vector<int16_t> pcm = micFrame(true);
  engine_->captureMicrophone(pcm.data(), pcm.size());
  hub_->flush();
  EXPECT_EQ(recorder_->capturedFrames(), 0u);  // source 0 not observed
  EXPECT_EQ(agent_->audioStats().frames, 0);   // system recording is off

  engine_->enableAudioFrameObserver(true, 0, RtcAudioFrameObserverConfig{2, 1});
  engine_->setParameter(R"({"audio":{"enable_system_audio_device_record":"TRUE"}})");
  engine_->captureMicrophone(pcm.data(), pcm.size());
  hub_->flush();
  EXPECT_EQ(recorder_->capturedFrames(), 1u);
  // 640 bytes is one 320-sample frame, so the capture made before the switch was not delivered
  // late.
  EXPECT_EQ(agent_->audioStats().bytes, 640);
}

TEST_F(LoopbackTest, EngineLogFileNamesNoToken) {
  // The process id keeps parallel runs apart, and the extra "voices" level lets the cleanup remove
  // the parent directory with everything in it.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("loopback_log_test_" + std::to_string(getpid())) / "voices";
  factory_->setLogDirPath(dir.string());
  open();
  ASSERT_EQ(join(creds_), 0);
  send(envelope("IsReady"));
  LoopbackCredentials bad = creds_;
  // The wrong token contains the real one, so the search for the real token below would also find
  // a refused token written to the log.
  bad.token = "WRONG-" + creds_.token;
  EXPECT_EQ(join(bad), 5);
  // The engine is still alive here, so its lines have to be in the file without waiting for it to
  // close.
  std::ifstream in(dir / LoopbackEngineLog::kFileName);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("joinChannel appId:loopback-app channel:ch1 user:device-1"),
            std::string::npos);
  EXPECT_NE(text.str().find("join result 0"), std::string::npos);
  EXPECT_NE(text.str().find("join result 5"), std::string::npos);
  EXPECT_EQ(text.str().find(creds_.token), std::string::npos);
  std::ostringstream printed;
  printed << creds_;
  EXPECT_EQ(printed.str().find(creds_.token), std::string::npos);
  // Printing credentials leaves the token out, while the response meant for the device must still
  // carry it.
  EXPECT_EQ(creds_.authResponse()["data"]["token"].asString(), creds_.token);
  std::filesystem::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace lmplatform
