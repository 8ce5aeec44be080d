// The wrapper over the loopback engine, paired with a simulated agent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Source/LMRTCManager.h"
#include "Source/LMVoiceChatDebugger.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/system/paths.h"
#include "simulation/loopback_hub.h"
#include "simulation/loopback_rtc_engine.h"
#include "simulation/simulated_agent.h"
#include "tests/support/platform/console_capture.h"

namespace {

using lmplatform::SimulatedAgent;
using Strings = std::vector<std::string>;

// Builds a bare request with a header and no payload. The id is the fixed "r", so two requests of
// the same name compare equal, which lets a test compare what the agent received with a fresh
// request("IsReady").
Json::Value request(const std::string& name) {
  Json::Value v;
  v["header"]["namespace"] = "VoiceChat";
  v["header"]["name"] = name;
  v["header"]["request_id"] = "r";
  return v;
}

// 20 ms of 16 kHz mono PCM bytes: a loud tone or silence.
std::vector<uint8_t> micBytes(bool loud) {
  // 16000 samples a second for 20 ms are 320 samples of 2 bytes, hence 640. The vector starts
  // zeroed, and with `loud` false the loop below does not run, so the zeros stay as silence.
  std::vector<uint8_t> out(640);
  for (size_t i = 0; loud && i < 320; ++i) {
    // 300 Hz over 20 ms is exactly 6 periods, so frames pushed back to back join without a jump.
    // The peak of 6000 stays well inside the 16-bit range.
    const int16_t s = static_cast<int16_t>(6000 * std::sin(2 * 3.14159265 * 300 * i / 16000.0));
    std::memcpy(&out[2 * i], &s, 2);
  }
  return out;
}

// What the wrapper's closures delivered.
struct Seen {
  // Guards the fields below: the closures write on the engine's threads while the test reads on
  // its own.
  std::mutex mutex;
  Strings names;  // header names of data messages ("-" for none)
  // Gets an entry just for messages that parsed as an object. An index here therefore matches the
  // same index in `names` as long as no "-" was noted before it.
  std::vector<Json::Value> messages;
  std::vector<RTCConnectionStatus> statuses;
  std::vector<float> volumes;
  std::vector<std::string> sei;
  std::vector<int32_t> firstFrames;
  int64_t remoteFrames = 0;
  int64_t remoteSamples = 0;
  // Sum of the squared samples, above zero as soon as one sample is not silent.
  double remoteEnergy = 0;
  int32_t remoteRate = 0;
};

// Joins a real wrapper to a simulated agent through the loopback hub, under a clock and queues
// that the test drives by hand. A test calls open(), then join(), then send() or run(). Work on
// the main or global queue waits until it is drained, and hub traffic is waited for with flush(),
// so expectations come after those calls.
class RTCLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LMVoiceChatDebugger::shared().setIsCaching(false);
    // The process id keeps test processes running side by side out of each other's directory.
    docs_ =
        std::filesystem::temp_directory_path() / ("rtc_loopback_test_" + std::to_string(getpid()));
    lmplatform::paths::setDocumentsDirectory(docs_.string());
  }
  void TearDown() override {
    // The wrapper goes before the documents directory is reset and deleted.
    rtc_.reset();
    lmplatform::paths::setDocumentsDirectory("");
    // With an error code, remove_all reports a failed deletion here instead of throwing out of the
    // teardown.
    std::error_code ec;
    std::filesystem::remove_all(docs_, ec);
  }

  void open(SimulatedAgent::Options options = {}) {
    agent_ = SimulatedAgent::create(options);
    // Opening the channel issues the credentials that join() later hands to the wrapper, so it
    // must come first.
    creds_ = hub_->openChannel("ch1", "device-1", "agent-1", agent_);
    rtc_ = LMRTCManager::create(/*enableVolumeDetection=*/true, /*useSystemAEC=*/false);
    global_->drain();
    // The closures are in place before any join, so the first connection status is recorded too.
    install(*rtc_, seen_);
  }
  // The closures share ownership of the record and do not capture the fixture, so a late call from
  // an engine thread still writes to live memory.
  static void install(LMRTCManager& rtc, const std::shared_ptr<Seen>& seen) {
    rtc.setDataChannelMsgCallback([seen](const std::string&, const std::optional<Json::Value>& m) {
      std::lock_guard<std::mutex> lock(seen->mutex);
      std::string name = "-";
      if (m) {
        name = (*m)["header"]["name"].asString();
        // Appends the state, as in "DialogStateChanged:Listening", so a list of names alone shows
        // the order of the dialog states.
        if (name == "DialogStateChanged") name += ":" + (*m)["payload"]["state"].asString();
        seen->messages.push_back(*m);
      }
      seen->names.push_back(name);
    });
    rtc.setConnectionStatusChanged([seen](RTCConnectionStatus s) {
      std::lock_guard<std::mutex> lock(seen->mutex);
      seen->statuses.push_back(s);
    });
    rtc.setOnPlayoutVolumeChanged([seen](float v) {
      std::lock_guard<std::mutex> lock(seen->mutex);
      seen->volumes.push_back(v);
    });
    rtc.setSeiInfoCallback([seen](const std::string&, const std::vector<uint8_t>& b) {
      std::lock_guard<std::mutex> lock(seen->mutex);
      seen->sei.emplace_back(b.begin(), b.end());
    });
    rtc.setFirstFrameCallback([seen](int32_t cost) {
      std::lock_guard<std::mutex> lock(seen->mutex);
      seen->firstFrames.push_back(cost);
    });
    rtc.setRemoteAudioFrameCallback([seen](const RTCAudioFrame& f) {
      const auto* p = reinterpret_cast<const int16_t*>(f.dataPtr());
      double e = 0;
      // The samples are counted per channel, so the loop multiplies by the channels to cover them
      // all. The sum is finished inside the call because the pointer is valid no longer than that,
      // and before the lock to keep the lock short.
      for (int32_t i = 0; i < f.numOfSamples() * f.numOfChannels(); ++i) e += double(p[i]) * p[i];
      std::lock_guard<std::mutex> lock(seen->mutex);
      ++seen->remoteFrames;
      seen->remoteSamples += f.numOfSamples();
      seen->remoteEnergy += e;
      seen->remoteRate = f.samplesPerSec();
    });
  }
  // Joins with `token` (the issued one when empty); the completion's value.
  std::optional<bool> join(const std::string& token = "") {
    rtc_->setChannelAuth(RTCAuthInfo(creds_.appId, creds_.channelId, creds_.userId, "",
                                     creds_.timestamp, token.empty() ? creds_.token : token),
                         creds_.agentUserId);
    // Stays empty if the completion does not run, so a caller can tell no answer from a refused
    // join, which gives false. The closure shares it, so it may outlive this call.
    auto result = std::make_shared<std::optional<bool>>();
    rtc_->joinRTCChannel([result](bool ok) { *result = ok; });
    // Flush before drain: the notices delivered here queue the view binding on the main queue, and
    // the drain then runs it. The other order would leave the binding waiting.
    hub_->flush();
    main_->drain();
    return *result;
  }
  void send(const std::string& name) {
    rtc_->sendDataChannelMsg(request(name));
    hub_->flush();
  }
  void run(double seconds) {
    // Rounds because 0.3 / 0.01 comes out just below 30 in floating point, and truncation would
    // lose a step. Flushing after each 10 ms step delivers what fell due before time moves on.
    for (long i = std::lround(seconds / 0.01); i > 0; --i) {
      clock_->advance(0.01);
      hub_->flush();
    }
  }
  Strings names() {
    std::lock_guard<std::mutex> lock(seen_->mutex);
    return seen_->names;
  }

  // Members are destroyed in reverse order, so each scoped override below ends before the object
  // it installed, and the agent and wrapper go before the hub and queues.
  std::shared_ptr<lmplatform::VirtualClock> clock_ = std::make_shared<lmplatform::VirtualClock>();
  lmplatform::ScopedClock use_clock_{clock_};
  std::shared_ptr<lmplatform::ManualQueue> main_ = lmplatform::ManualQueue::create("main");
  lmplatform::ScopedMainQueue use_main_{main_};
  std::shared_ptr<lmplatform::ManualQueue> global_ = lmplatform::ManualQueue::create("global");
  lmplatform::ScopedGlobalQueue use_global_{global_};
  std::shared_ptr<lmplatform::LoopbackHub> hub_ = lmplatform::LoopbackHub::create();
  std::shared_ptr<lmplatform::LoopbackRtcEngineFactory> factory_ =
      std::make_shared<lmplatform::LoopbackRtcEngineFactory>(hub_);
  lmplatform::ScopedRtcEngineFactory use_factory_{factory_};
  lmplatform::console::ScopedCapture console_;
  std::filesystem::path docs_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<SimulatedAgent> agent_;
  lmplatform::LoopbackCredentials creds_;
  std::shared_ptr<LMRTCManager> rtc_;
};

TEST_F(RTCLoopbackTest, OnlyTheIssuedTokenJoinsAndThenTheChannelConnects) {
  open();
  EXPECT_EQ(join("forged-token"), std::optional<bool>(false));
  EXPECT_TRUE(console_.contains("[RTC] joinChannel result 1: error:5 channel:ch1 userId:device-1"));
  EXPECT_TRUE(seen_->statuses.empty());
  EXPECT_FALSE(agent_->deviceJoined());

  EXPECT_EQ(join(), std::optional<bool>(true));
  EXPECT_TRUE(console_.contains("[RTC] joinChannel result 1: error:0 channel:ch1 userId:device-1"));
  // The exact comparison also shows that the refused join before it added no status.
  EXPECT_EQ(seen_->statuses, (std::vector<RTCConnectionStatus>{RTCConnectionStatus::connecting,
                                                               RTCConnectionStatus::connected}));
  EXPECT_TRUE(agent_->deviceJoined());

  // Joining again leaves first, so the agent sees the device leave and return.
  EXPECT_EQ(join(), std::optional<bool>(true));
  EXPECT_TRUE(console_.contains("[RTC] onLeaveChannelResult: code:0"));
  EXPECT_TRUE(agent_->deviceJoined());
}

TEST_F(RTCLoopbackTest, ReadinessExchangeAndDialogStartTravelAsDataMessages) {
  SimulatedAgent::Options o;
  // The agent leaves the first IsReady unanswered, so the first send yields no name and the second
  // yields "Ready".
  o.ignoreFirstIsReady = 1;
  o.publishVideo = false;
  open(o);
  ASSERT_EQ(join(), std::optional<bool>(true));
  send("IsReady");
  EXPECT_TRUE(names().empty());
  send("IsReady");
  EXPECT_EQ(names(), Strings{"Ready"});
  send("Start");
  EXPECT_EQ(names(), (Strings{"Ready", "Started", "DialogStateChanged:Listening"}));
  EXPECT_EQ(seen_->messages[1]["header"]["dialogId"].asString(), "dialog_1");

  // The agent got the wrapper's JSON intact.
  const auto received = agent_->received();
  // Three, not two: the unanswered IsReady was still received.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0], request("IsReady"));
  EXPECT_EQ(agent_->receivedNames(), (Strings{"IsReady", "IsReady", "Start"}));
}

TEST_F(RTCLoopbackTest, PushedSpeechIsAnsweredWithReferenceAudioThroughTheObserver) {
  SimulatedAgent::Options o;
  o.publishVideo = false;
  open(o);
  ASSERT_EQ(join(), std::optional<bool>(true));
  send("Start");
  const std::vector<uint8_t> loud = micBytes(true), quiet = micBytes(false);
  // Ten loud frames give 200 ms of speech, and twenty quiet ones 400 ms of silence after it.
  for (int i = 0; i < 30; ++i) {
    const auto& frame = i < 10 ? loud : quiet;
    ASSERT_EQ(rtc_->pushUserAudioData(frame.data(), 640), std::optional<int32_t>(0));
  }
  hub_->flush();
  // Thirty steps of 10 ms leave room for the whole answer: 20 frames of 480 samples at 48 kHz last
  // 200 ms.
  run(0.3);
  EXPECT_TRUE(console_.contains("[RTC] pushUserAudioData: 640, result: 0"));
  EXPECT_EQ(agent_->audioStats().bytes, 30 * 640);
  EXPECT_EQ(agent_->audioStats().formatErrors, 0);

  EXPECT_EQ(names(),
            (Strings{"Started", "DialogStateChanged:Listening", "SpeechBegin", "SpeechContent",
                     "SpeechEnded", "DialogStateChanged:Thinking", "DialogStateChanged:Responding",
                     "RespondingStarted", "RespondingContent", "RespondingEnded",
                     "DialogStateChanged:Listening"}));
  std::lock_guard<std::mutex> lock(seen_->mutex);
  EXPECT_EQ(seen_->remoteFrames, 20);
  EXPECT_EQ(seen_->remoteSamples, 20 * 480);
  EXPECT_EQ(seen_->remoteRate, 48000);
  EXPECT_GT(seen_->remoteEnergy, 0);  // the bytes were there to read
  ASSERT_EQ(seen_->volumes.size(), 2u);
  // The wrapper scales the engine's volume by 255, so 200 arrives as about 0.78.
  EXPECT_FLOAT_EQ(seen_->volumes[0], 200.0f / 255.0f);
  // Entry 9 is the "RespondingEnded" message in the list of names above.
  EXPECT_TRUE(seen_->messages[9]["payload"]["customInfo"]["ttsFirstByteTime"].isString());
}

TEST_F(RTCLoopbackTest, TheAgentsCameraIsDrawnIntoTheViewAfterTheNotice) {
  open();
  auto view = std::make_shared<lmplatform::VideoView>("avatar");
  // Set before the join, since the view is bound at the next notice of a remote camera track and
  // the join brings that notice.
  rtc_->setRemoteView(view);
  ASSERT_EQ(join(), std::optional<bool>(true));  // drains the main queue: bound
  {
    std::lock_guard<std::mutex> lock(seen_->mutex);
    EXPECT_EQ(seen_->firstFrames, std::vector<int32_t>{120});
    EXPECT_EQ(seen_->sei, Strings{"AQAAAAAAAAABAAAAAAAAAA=="});
  }
  agent_->sendAvatarRecord(2);
  hub_->flush();
  EXPECT_EQ(view->frameCount(), 1);
  EXPECT_EQ(view->lastUserId(), std::optional<std::string>("agent-1"));

  // The leave unbinds it: later frames are drawn nowhere.
  rtc_->leaveRTCChannel();
  // The unbinding is queued on the main queue, so it takes effect in this drain.
  main_->drain();
  hub_->flush();
  std::ifstream in(factory_->log()->path());
  std::stringstream file;
  file << in.rdbuf();
  const size_t bound = file.str().find("setRemoteViewConfig uid:agent-1 track 1 bound");
  ASSERT_NE(bound, std::string::npos);
  // Searches from the bound line onward, so just an unbinding that follows the binding counts.
  EXPECT_NE(file.str().find("setRemoteViewConfig uid:agent-1 track 1 unbound", bound),
            std::string::npos);
}

TEST_F(RTCLoopbackTest, AWrapperReleasedWhileTheHubThreadsDeliverIsNeverCalledAgain) {
  SimulatedAgent::Options o;
  // 3000 frames without spacing keep the audio thread busy long enough for the release to fall in
  // the middle of delivery.
  o.responseFrames = 3000;
  o.frameInterval = 0;  // every frame at once
  o.volumeEveryFrames = 1;
  open(o);
  ASSERT_EQ(join(), std::optional<bool>(true));
  send("Start");

  // The closures count what arrives; a worker pushes through a weak
  // reference, as the echo canceller's worker does with processed audio.
  std::atomic<bool> stop{false};
  std::weak_ptr<LMRTCManager> weak = rtc_;
  std::thread worker([&] {
    const std::vector<uint8_t> pcm = micBytes(false);
    for (int i = 0; i < 2000 && !stop.load(); ++i) {
      // The lock holds the wrapper for one push, so the last reference may end on this thread.
      // After the release it gives null and nothing is pushed.
      if (auto rtc = weak.lock()) rtc->pushUserAudioData(pcm.data(), 640);
      std::this_thread::yield();
    }
  });
  // The release waits until the audio thread is busy delivering frames.
  auto flowing = std::make_shared<std::promise<void>>();
  auto signalled = std::make_shared<std::atomic<bool>>(false);
  auto seen = seen_;
  rtc_->setRemoteAudioFrameCallback([seen, flowing, signalled](const RTCAudioFrame&) {
    int64_t n;
    {
      std::lock_guard<std::mutex> lock(seen->mutex);
      n = ++seen->remoteFrames;
    }
    // The exchange lets a single call through, since setting a promise twice throws.
    if (n >= 100 && !signalled->exchange(true)) flowing->set_value();
  });
  agent_->respond("a long answer");
  agent_->sendVolumes({{"agent-1", 100}});
  for (int i = 0; i < 50; ++i) agent_->sendMessage("RespondingContent", Json::Value());
  ASSERT_EQ(flowing->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  rtc_.reset();  // while "event" and "audio" deliver

  hub_->flush();
  stop = true;
  // The worker may still hold the wrapper for a push, so the weak reference is sure to have
  // expired only after this join.
  worker.join();
  hub_->flush();
  main_->drain();
  EXPECT_TRUE(weak.expired());

  // Counts taken once everything in flight has settled. The second round of traffic below must
  // leave them unchanged.
  const int64_t sent = agent_->framesSent();
  int64_t frames, messages;
  size_t volumes;
  {
    std::lock_guard<std::mutex> lock(seen_->mutex);
    frames = seen_->remoteFrames;
    messages = static_cast<int64_t>(seen_->names.size());
    volumes = seen_->volumes.size();
  }
  agent_->respond("again");
  agent_->sendVolumes({{"agent-1", 100}});
  agent_->sendAvatarRecord(3);
  hub_->flush();
  run(0.1);
  main_->drain();
  std::lock_guard<std::mutex> lock(seen_->mutex);
  EXPECT_EQ(seen_->remoteFrames, frames);
  EXPECT_EQ(static_cast<int64_t>(seen_->names.size()), messages);
  EXPECT_EQ(seen_->volumes.size(), volumes);
  // Without this, the equal counts above would also hold for an agent that had gone silent.
  EXPECT_GT(agent_->framesSent(), sent);  // the agent kept talking
}

TEST_F(RTCLoopbackTest, NoTokenInConsoleLinesOrTheEngineLogFile) {
  open();
  // A refused and an accepted join both run, so the search covers the lines logged on either path.
  EXPECT_EQ(join("WRONG-TOKEN"), std::optional<bool>(false));
  EXPECT_EQ(join(), std::optional<bool>(true));
  send("IsReady");
  const std::vector<uint8_t> pcm = micBytes(true);
  rtc_->pushUserAudioData(pcm.data(), 640);
  rtc_->leaveRTCChannel();
  hub_->flush();
  main_->drain();

  const std::string path = factory_->log()->path();
  EXPECT_EQ(path, docs_.string() + "/voices/loopback_rtc.log");
  std::ifstream in(path);
  std::stringstream file;
  file << in.rdbuf();
  // Shows that the file was read and covers the join, as the searches for the tokens would also
  // find nothing in an empty file.
  EXPECT_NE(file.str().find("join result 0"), std::string::npos);
  EXPECT_EQ(file.str().find(creds_.token), std::string::npos);
  EXPECT_EQ(file.str().find("WRONG-TOKEN"), std::string::npos);
  ASSERT_FALSE(console_.lines().empty());
  for (const std::string& line : console_.lines()) {
    EXPECT_EQ(line.find(creds_.token), std::string::npos) << line;
    EXPECT_EQ(line.find("WRONG-TOKEN"), std::string::npos) << line;
  }
}

}  // namespace
