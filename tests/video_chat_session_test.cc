// A whole session through the application's object: credentials from a
// local credential server, the loopback RTC engine with a simulated agent,
// the real conversation core and front end, the simulated microphone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Source/LMVideoChat.h"
#include "Source/LMVoiceChatDebugger.h"
#include "platform/audio/audio_input_device.h"
#include "platform/audio/audio_session.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/system/paths.h"
#include "simulation/credential_server.h"
#include "simulation/loopback_hub.h"
#include "simulation/loopback_rtc_engine.h"
#include "simulation/simulated_agent.h"
#include "tests/support/platform/console_capture.h"
#include "tests/support/platform/fake_view_controller.h"
#include "tests/support/platform/file_contents.h"
#include "tests/support/temp_dir.h"

namespace {

using lmplatform::testing::readFile;

namespace fs = std::filesystem;
using lmplatform::SimulatedAgent;
using Strings = std::vector<std::string>;

std::string compact(const Json::Value& v) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, v);
}

// Every application callback in the order it came, from whichever thread.
class Timeline {
 public:
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  Strings events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  bool has(const std::string& prefix) const {
    for (const auto& e : events())
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Whether `expected` appear in this order (other events in between).
  bool inOrder(const Strings& expected, std::string* missing) const {
    size_t next = 0;
    for (const auto& e : events()) {
      if (next < expected.size() && e == expected[next]) ++next;
    }
    if (next < expected.size()) *missing = expected[next];
    return next == expected.size();
  }

 private:
  mutable std::mutex mutex_;
  Strings events_;
};

// The microphone: a 300 Hz voice-like tone from 0.6 s to 1.8 s after the
// recorder started, silence otherwise.
int16_t micSample(uint64_t i) {
  const double t = static_cast<double>(i) / 16000.0;
  if (t < 0.6 || t > 1.8) return 0;
  return static_cast<int16_t>(6000 * std::sin(2 * M_PI * 300 * t));
}

// Writes what goes to the process's standard output and error into files
// for the object's lifetime.
class CapturedOutput {
 public:
  explicit CapturedOutput(const std::string& dir)
      : outPath_(dir + "/stdout.txt"), errPath_(dir + "/stderr.txt") {
    std::fflush(stdout);
    std::fflush(stderr);
    savedOut_ = dup(1);
    savedErr_ = dup(2);
    const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
  }
  ~CapturedOutput() { restore(); }
  void restore() {
    if (savedOut_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut_, 1);
    dup2(savedErr_, 2);
    close(savedOut_);
    close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }
  const std::string outPath_, errPath_;

 private:
  int savedOut_ = -1, savedErr_ = -1;
};

class VideoChatSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    LMVoiceChatDebugger::shared().setIsCaching(false);
    lmplatform::paths::setDocumentsDirectory(dir_.File("Documents"));
    lmplatform::paths::setTemporaryDirectory(dir_.File("tmp"));
    lmplatform::paths::setResourceRoot(dir_.File("Resources"));
    fs::create_directories(dir_.File("Resources/LmResources"));
    ASSERT_TRUE(
        dir_.CopyIn(CONVSDK_RESOURCES_DIR "/mindaes.bin", "Resources/LmResources/mindaes.bin"));
    lmplatform::AudioSession::sharedInstance().reset();
    device_->setIOThreadEnabled(false);
    device_->setSource(lmplatform::makeGeneratorSource(micSample));
  }
  void TearDown() override {
    // The manager's queue runs out first, so the manager is released here
    // and its queue's worker joined, not left to end by itself.
    if (chat_) chat_->voiceChatManager()->conversationQueue()->sync([] {});
    chat_.reset();
    settle();
    lmplatform::paths::setDocumentsDirectory("");
    lmplatform::paths::setTemporaryDirectory("");
    lmplatform::paths::setResourceRoot("");
    lmplatform::AudioSession::sharedInstance().reset();
    LMVoiceChatDebugger::shared().setIsCaching(false);
  }

  // Lets the hub threads, the main queue and the global queue run what they
  // have until nothing is left.
  void settle() {
    for (int i = 0; i < 100; ++i) {
      hub_->flush();
      if (main_->drain() + global_->drain() == 0) break;
    }
  }
  // Settles until `done` holds (bounded): for what the core's threads do
  // on their own time.
  bool until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      settle();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Moves the clock in 10 ms steps, settling after each.
  void run(double seconds) {
    for (long i = std::lround(seconds / 0.01); i > 0; --i) {
      clock_->advance(0.01);
      settle();
    }
  }

  void make() {
    SimulatedAgent::Options options;
    options.responseText = "Hello, how can I help you?";
    options.userText = "hello";
    agent_ = SimulatedAgent::create(options);
    creds_ = hub_->openChannel("ch1", "device-1", "agent-1", agent_);
    server_.setAnswer({200, compact(creds_.authResponse())});

    LMRTCAuthParams params(LMAvatarType::Avatar, std::nullopt, "voice-1", "avatar-1", std::nullopt,
                           std::nullopt, std::nullopt, LMVoiceChatMode::duplex, "app-1",
                           "character-1", "user-1", false, true, std::nullopt);
    chat_ = LMVideoChat::create(
        /*enableVolumeDetection=*/true, params,
        LMRequestConfig(server_.url(), LMRequestConfig::Headers{{"Authorization", "Bearer app"}},
                        std::nullopt),
        /*useSystemAEC=*/false);
    chat_->setupRTCView(view_);
    Timeline* t = &timeline_;
    chat_->setOnReadyToSpeech([t] { t->add("ready"); });
    chat_->setOnStateChanged(
        [t](LMVoiceChatState s) { t->add("state " + std::string(rawValue(s))); });
    chat_->setOnMessageReceived([t](const LMVoiceChatMessage& m) {
      t->add(std::string(m.type == LMVoiceChatMessageType::speaking ? "user" : "agent") + " " +
             m.text.value_or("") + (m.isFinished ? " (final)" : ""));
    });
    chat_->setOnErrorReceived([t](const LMError& e) { t->add("error " + e.key()); });
    chat_->setOnVolumeChanged([t](float level, LMVolumeSourceType source) {
      if (level > 0) t->add(source == LMVolumeSourceType::mic ? "volume mic" : "volume player");
    });
    chat_->setOnChatTimerChanged([t](int64_t s) { t->add("timer " + std::to_string(s)); });
    chat_->setOnFirstFrameReceived([t] { t->add("first frame"); });
    chat_->setOnPerformaceDataReceived([t](const LMChatPerformace& p) {
      t->add("latency " + std::to_string(p.llmCost()) + " " + std::to_string(p.ttsCost()) + " " +
             std::to_string(p.avatarCost()));
    });
    global_->drain();  // the volume indication
  }

  // From start() to the exit's leave, with one spoken turn and a failed
  // task in between.
  void wholeSession() {
    make();
    Timeline* t = &timeline_;
    chat_->start([t](bool ok, const std::optional<LMError>& e) {
      t->add(ok ? "start joined" : "start " + e->key());
    });
    ASSERT_TRUE(until([&] { return timeline_.has("start "); }));
    ASSERT_TRUE(until([&] { return timeline_.has("state Listening"); }));
    EXPECT_EQ(device_->runningUnitCount(), 1u);  // the recorder runs

    // 2.4 s of microphone in 40 ms buffers: the tone is spoken from 0.6 s.
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE(device_->pump(640).has_value());
      run(0.04);
    }
    ASSERT_TRUE(until([&] { return agent_->audioStats().speechSegments >= 1; }));
    // The agent thinks, answers with 0.2 s of 48 kHz audio and reports its
    // latency; the microphone goes on (quiet) meanwhile.
    ASSERT_TRUE(until([&] {
      device_->pump(640);
      run(0.04);
      return timeline_.has("latency");
    }));
    ASSERT_TRUE(until([&] { return agent_->dialogState() == "Listening"; }));
    run(1.0);  // the chat timer's second tick at the latest

    agent_->failTask(40000001, "task failed", /*terminate=*/true);
    ASSERT_TRUE(until([&] { return timeline_.has("error"); }));
    chat_->exit();
    run(0.5);
    settle();
  }

  std::shared_ptr<lmplatform::VirtualClock> clock_ = std::make_shared<lmplatform::VirtualClock>();
  lmplatform::ScopedClock useClock_{clock_};
  std::shared_ptr<lmplatform::ManualQueue> main_ = lmplatform::ManualQueue::create("main");
  lmplatform::ScopedMainQueue useMain_{main_};
  std::shared_ptr<lmplatform::ManualQueue> global_ = lmplatform::ManualQueue::create("global");
  lmplatform::ScopedGlobalQueue useGlobal_{global_};
  std::shared_ptr<lmplatform::LoopbackHub> hub_ = lmplatform::LoopbackHub::create();
  std::shared_ptr<lmplatform::LoopbackRtcEngineFactory> factory_ =
      std::make_shared<lmplatform::LoopbackRtcEngineFactory>(hub_);
  lmplatform::ScopedRtcEngineFactory useFactory_{factory_};
  std::shared_ptr<lmplatform::AudioInputDevice> device_ = lmplatform::AudioInputDevice::create();
  lmplatform::ScopedAudioInputDevice useDevice_{device_};
  convsdk::test::TempDir dir_{"video_chat_session"};
  convsdk::test::CredentialServer server_;
  std::shared_ptr<lmplatform::VideoView> view_ = std::make_shared<lmplatform::VideoView>("avatar");
  Timeline timeline_;
  std::shared_ptr<SimulatedAgent> agent_;
  lmplatform::LoopbackCredentials creds_;
  std::shared_ptr<LMVideoChat> chat_;
};

TEST_F(VideoChatSessionTest, AWholeSessionReachesEveryApplicationCallbackInOrder) {
  lmplatform::console::ScopedCapture console;
  ASSERT_TRUE(server_.running());
  wholeSession();

  std::string missing;
  EXPECT_TRUE(timeline_.inOrder(
      {"start joined", "ready", "state Listening", "user hello (final)", "state Thinking",
       "state Responding", "agent Hello, how can I help you? (final)", "latency 500 300 300",
       "state Listening", "error VoiceChat.40000001"},
      &missing))
      << "missing " << missing;
  for (const char* e : {"first frame", "volume mic", "volume player", "timer 1"}) {
    EXPECT_TRUE(timeline_.has(e)) << e;
  }

  // The request the credential service saw.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Authorization"), std::optional<std::string>("Bearer app"));

  // The channel carried the probe, the core's requests (the avatar state
  // among them) and the processed microphone, 16 kHz mono.
  const Strings names = agent_->receivedNames();
  for (const char* name : {"IsReady", "Start", "AvatarStateChanged"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  const SimulatedAgent::AudioStats audio = agent_->audioStats();
  EXPECT_GT(audio.bytes, 16000 * 2);  // more than a second
  EXPECT_EQ(audio.formatErrors, 0);
  EXPECT_GE(audio.speechSegments, 1);
  EXPECT_GT(view_->frameCount(), 0);
  EXPECT_TRUE(console.contains("[RTC] All parties joined channel."));
  EXPECT_TRUE(console.contains("[RTC] SEI: 3, "));  // the speaking avatar

  // The agent's 48 kHz reply reached the core whole (its recording of the
  // reference) and the echo canceller as its reference.
  uintmax_t reference = 0, intoCanceller = 0;
  for (const auto& entry : fs::directory_iterator(dir_.File("Documents/voices"))) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("ori_ref_si_", 0) == 0) reference += entry.file_size();
    if (name.rfind("ref_in_aec_", 0) == 0) intoCanceller += entry.file_size();
  }
  EXPECT_EQ(reference, static_cast<uintmax_t>(agent_->framesSent()) * 480 * 2);
  EXPECT_GT(intoCanceller, 0u);
  // The failure left the channel; exit left nothing running.
  EXPECT_FALSE(agent_->deviceJoined());
  EXPECT_EQ(device_->runningUnitCount(), 0u);
}

// The join token of one whole session never reaches standard output or
// error, the debugger's cache, the exported log, the exported archive or
// any file the session leaves in the Documents, temporary or debug folders.
TEST_F(VideoChatSessionTest, TheJoinTokenIsWrittenNowhere) {
  ASSERT_TRUE(server_.running());
  auto vc = std::make_shared<lmplatform::FakeViewController>();
  std::string exportedLog, archive;
  std::vector<std::string> cached;
  std::vector<std::pair<std::string, std::string>> files;  // path, contents
  std::vector<std::pair<std::string, std::string>> archived;
  CapturedOutput output(dir_.path());
  {
    LMVoiceChatDebugger::shared().setIsCaching(true);
    wholeSession();
    cached = LMVoiceChatDebugger::shared().cachedLines();
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (entry.is_regular_file()) {
        files.emplace_back(entry.path().string(), readFile(entry.path().string()));
      }
    }
    chat_->debugExportLogs(vc, [] {});
    settle();
    if (vc->openCount() == 1) {
      exportedLog = readFile(vc->presentations().back().items.at(0));
      vc->finish(lmplatform::ShareOutcome::kCancelled);
      settle();
    }
    LMVoiceChatDebugger::shared().exportAudio(vc, [](bool) {});
    settle();
    if (vc->openCount() == 1) {
      const std::string path = vc->presentations().back().items.at(0);
      archive = readFile(path);
      int error = 0;
      if (zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &error)) {
        for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
          zip_stat_t st;
          zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
          std::string data(static_cast<size_t>(st.size), '\0');
          if (zip_file_t* f = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0)) {
            zip_fread(f, data.data(), st.size);
            zip_fclose(f);
          }
          archived.emplace_back(st.name, data);
        }
        zip_close(zip);
      }
      vc->finish(lmplatform::ShareOutcome::kCancelled);
      settle();
    }
  }
  output.restore();

  const std::string& token = creds_.token;
  ASSERT_EQ(token.size(), 32u);
  EXPECT_TRUE(timeline_.has("latency"));  // the session ran whole
  const std::string out = readFile(output.outPath_), err = readFile(output.errPath_);
  EXPECT_NE(out.find("[RTC] joinChannel result 1: error:0"), std::string::npos);
  EXPECT_EQ(out.find(token), std::string::npos);
  EXPECT_EQ(err.find(token), std::string::npos);
  ASSERT_FALSE(cached.empty());
  for (const auto& line : cached) EXPECT_EQ(line.find(token), std::string::npos) << line;
  EXPECT_NE(exportedLog.find("[RTC] setChannelAuth"), std::string::npos);
  EXPECT_EQ(exportedLog.find(token), std::string::npos);
  ASSERT_FALSE(archive.empty());
  EXPECT_EQ(archive.find(token), std::string::npos);
  ASSERT_FALSE(archived.empty());
  bool engineLog = false;
  for (const auto& entry : archived) {
    EXPECT_EQ(entry.second.find(token), std::string::npos) << entry.first;
    engineLog = engineLog || entry.first.find("loopback_rtc.log") != std::string::npos;
  }
  EXPECT_TRUE(engineLog);
  ASSERT_GT(files.size(), 3u);
  for (const auto& file : files) {
    EXPECT_EQ(file.second.find(token), std::string::npos) << file.first;
  }
}

}  // namespace
