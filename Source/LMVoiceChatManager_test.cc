/*
 * Drives the voice chat manager with a hand-controlled clock, main queue and microphone, and
 * checks what it reports, logs and hands to its core. Conversation tests feed agent messages in
 * through the conversation queue; the reports come back on other threads, are collected by
 * `Observed` under its mutex and have to be waited for. Other tests call the delegate methods
 * directly, so the callbacks have run by the time the call returns and can be read at once. A test
 * calls `make()` before it touches the manager, and `connectAndStart()` before it sends dialog
 * states. Flushing the queue proves only that tasks submitted earlier have run, not that the
 * core's threads have finished reporting.
 */
#include "Source/LMVoiceChatManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_input_device.h"
#include "platform/audio/audio_session.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/system/paths.h"
#include "tests/support/core/agent_messages.h"
#include "tests/support/platform/console_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace {

namespace fs = std::filesystem;
namespace paths = lmplatform::paths;
using convsdk::test::AgentMessage;
using convsdk::test::DialogStateMessage;
using namespace std::chrono_literals;

// Compared byte for byte with the "text" of the moderation reply, so it has to change together
// with the manager's wording.
constexpr const char* kApology = "不好意思，请换个话题试试";

// A text that does not parse records a failure and prints the text, but the test goes on with
// whatever value the reader left.
Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// Waits (bounded) until `done` holds, for conditions that other threads make
// true without telling anyone.
bool eventually(const std::function<bool()>& done) {
  // The limit is real time. The fixture's virtual clock moves only when a test advances it and
  // could never end this loop.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Everything the manager's callbacks report, from whichever thread.
class Observed {
 public:
  // The callbacks hold a bare pointer to this object, so it has to outlive the manager they are
  // installed on. The fixture ensures that by declaring `observed_` before `manager_`. The inner
  // lambdas may capture by reference because `add()` runs them before it returns.
  void install(LMVoiceChatManager& m) {
    m.setVoiceChatStateDidChange([this](LMVoiceChatState s) { add([&] { states.push_back(s); }); });
    m.setRequestDataReady([this](int64_t type, const Json::Value& request) {
      add([&] { requests.emplace_back(type, request); });
    });
    m.setDidReceiveChatMessage(
        [this](const LMVoiceChatMessage& message) { add([&] { messages.push_back(message); }); });
    m.setConversationStarted([this] { add([&] { ++started; }); });
    m.setConversationFailed([this](const LMError& e) { add([&] { failures.push_back(e); }); });
    m.setRespondingEnded(
        [this](const std::optional<Json::Value>& info) { add([&] { endings.push_back(info); }); });
    m.setOnRecordingVolumeChanged([this](float level) { add([&] { volumes.push_back(level); }); });
    m.setOnAudioDataProcessed(
        [this](uint8_t* data, int32_t length, int32_t rate, int32_t, int32_t channel) {
          // The bytes are valid only during the call, so the frame is copied. `lastFrame` keeps
          // just the newest frame, while `processedBytes` adds up over all of them.
          add([&] {
            processedBytes += static_cast<size_t>(length);
            lastFrame.assign(data, data + length);
            lastRate = rate;
            lastChannel = channel;
          });
        });
  }

  // The last frame, rate and channel are not cleared, so they describe the current manager only
  // once `processedBytes` has grown again.
  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    states.clear();
    requests.clear();
    messages.clear();
    failures.clear();
    endings.clear();
    volumes.clear();
    started = 0;
    processedBytes = 0;
  }

  // Waits (bounded) until `done` holds; `done` runs under the lock.
  bool waitUntil(const std::function<bool()>& done) {
    // The wait gives the mutex up while it sleeps and holds it again whenever `done` runs. `done`
    // therefore must not lock the mutex itself, nor call `reset()` or `waitUntil()`. On timeout
    // the result is what `done` says at that moment.
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, 20s, done);
  }
  // Takes no lock: call it with `mutex` held, or from a `waitUntil()` condition, which already
  // holds it.
  size_t requestsOf(int64_t type) {
    size_t n = 0;
    for (const auto& r : requests) n += r.first == type;
    return n;
  }
  // The newest request of that type, or null if there is none. The pointer leads into `requests`,
  // and a further request may move the vector's elements, so use it only while the lock that was
  // held for the call is still held.
  const Json::Value* lastRequestOf(int64_t type) {
    const Json::Value* found = nullptr;
    for (const auto& r : requests) {
      if (r.first == type) found = &r.second;
    }
    return found;
  }

  // Guards the fields below. Tests lock it themselves when they read several of them while the
  // core may still be reporting.
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<LMVoiceChatState> states;
  std::vector<std::pair<int64_t, Json::Value>> requests;
  std::vector<LMVoiceChatMessage> messages;
  std::vector<LMError> failures;
  std::vector<std::optional<Json::Value>> endings;
  std::vector<float> volumes;
  int started = 0;
  size_t processedBytes = 0;
  std::vector<uint8_t> lastFrame;
  int32_t lastRate = 0;
  int32_t lastChannel = -1;

 private:
  // Applies one change under the lock and wakes the waiters, which then check their condition
  // again. Every callback goes through here, so no change is missed by a `waitUntil()` in
  // progress.
  void add(const std::function<void()>& change) {
    std::lock_guard<std::mutex> lock(mutex);
    change();
    cond.notify_all();
  }
};

// A manager on the manual main queue and the virtual clock, with a
// simulated microphone pumped by hand, the console captured, and the
// Documents folder and the resource root in a temporary folder whose
// resources hold a copy of the build's model. The core behind the manager
// is the real one, with the front end's echo canceller.
class ManagerTest : public ::testing::Test {
 protected:
  // The folders are set up before a test creates its manager, because the manager looks its
  // resource folder up once and keeps the answer.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    paths::setDocumentsDirectory(dir_.File("Documents"));
    paths::setResourceRoot(dir_.File("Resources"));
    fs::create_directories(dir_.File("Resources/LmResources"));
    ASSERT_TRUE(
        dir_.CopyIn(CONVSDK_RESOURCES_DIR "/mindaes.bin", "Resources/LmResources/mindaes.bin"));
    // The audio session is shared by the whole process, so what an earlier test left in it is
    // cleared here and again in `TearDown()`.
    lmplatform::AudioSession::sharedInstance().reset();
    // Without the device's own thread, microphone audio moves only when a test calls `pump()`,
    // which makes the amount going in exact.
    device_->setIOThreadEnabled(false);
  }
  void TearDown() override {
    // Queued tasks hold the manager weakly, so they are run while it still exists. A test may have
    // released the manager itself, hence the check.
    if (manager_) flush();
    manager_.reset();
    paths::setDocumentsDirectory("");
    paths::setResourceRoot("");
    lmplatform::AudioSession::sharedInstance().reset();
  }

  // Replaces the manager and empties the observations, but leaves the captured console alone. A
  // test that makes several managers has to clear the capture, or count lines, to tell their
  // output apart.
  void make(LMVoiceChatMode mode = LMVoiceChatMode::duplex,
            std::optional<std::string> modelId = std::nullopt,
            LMAudioDataChannelMode channel = LMAudioDataChannelMode::asr, bool systemAEC = false) {
    // The earlier manager goes first, so nothing of it reaches the fresh
    // observations.
    manager_.reset();
    observed_.reset();
    manager_ = LMVoiceChatManager::create("voice-1", mode, std::move(modelId), channel, systemAEC);
    observed_.install(*manager_);
  }
  // Waits for every task submitted to the conversation queue so far.
  void flush() {
    // The queue is serial, so an empty synchronous block returns only after the tasks before it
    // have ended. Do not call this with `observed_.mutex` held: a callback running on the queue
    // would wait for that mutex forever.
    manager_->conversationQueue()->sync([] {});
  }
  // One agent message into the core, handed over by the queue.
  void say(const std::string& text) {
    manager_->processRTCResponse(parse(text));
    flush();
  }
  // For messages whose effect is reported by the core's threads, where the flush in `say()` is not
  // enough. A failed ASSERT leaves only this helper, not the test that called it.
  void sayAndWait(const std::string& text, const std::function<bool()>& done) {
    say(text);
    ASSERT_TRUE(observed_.waitUntil(done)) << text;
  }
  void connectAndStart() {
    manager_->connect();
    flush();
    ASSERT_TRUE(capture_.contains("连接会话: 0"));
    // The start is reported for the agent's Started message, not for `connect()`. The count is
    // exactly 1 because `make()` set it to zero, so call this once per manager. The dialog id
    // given here also appears in the names of the recordings, as in
    // "ori_mic_si_manager-dialog.pcm".
    sayAndWait(convsdk::test::StartedMessage("manager-dialog"),
               [&] { return observed_.started == 1; });
    // The timer is the last thing the start sets going.
    ASSERT_TRUE(eventually([&] { return manager_->usageTimeManager().isTiming(); }));
  }
  // Counts lines, not occurrences: a line holding the text twice counts once.
  size_t linesContaining(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : capture_.lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  // Member order matters from here on. Each Scoped object follows the clock, queue or device it
  // installs and is destroyed before it.
  std::shared_ptr<lmplatform::VirtualClock> clock_ = std::make_shared<lmplatform::VirtualClock>();
  lmplatform::ScopedClock useClock_{clock_};
  std::shared_ptr<lmplatform::ManualQueue> main_ = lmplatform::ManualQueue::create("main");
  lmplatform::ScopedMainQueue useMain_{main_};
  std::shared_ptr<lmplatform::AudioInputDevice> device_ = lmplatform::AudioInputDevice::create();
  lmplatform::ScopedAudioInputDevice useDevice_{device_};
  lmplatform::console::ScopedCapture capture_;
  convsdk::test::TempDir dir_{"voice_chat_manager"};
  Observed observed_;
  // Declared last, so it is destroyed first, while the clock, queues, device and observations it
  // uses still exist.
  std::shared_ptr<LMVoiceChatManager> manager_;
};

// A whole conversation through the real core: the microphone of the
// simulated recorder goes in from the first Listening on, processed audio,
// levels, transcripts, states and requests come out, disconnect stops it.
TEST_F(ManagerTest, WholeConversationThroughTheCore) {
  // A sine of 0.05 radians per sample, about 127 Hz at 16 kHz. Its peak of 6000 stays well inside
  // the 16-bit range, so the cast cannot overflow.
  device_->setSource(lmplatform::makeGeneratorSource([](uint64_t i) {
    return static_cast<int16_t>(6000 * std::sin(0.05 * static_cast<double>(i)));
  }));
  // In this mode the conversation's start turns the microphone on; in push-to-talk it would stay
  // off and the count checked after the start would be 0.
  make(LMVoiceChatMode::tap2talk);
  EXPECT_EQ(device_->liveUnitCount(), 1u);  // the recorder is set up at construction
  EXPECT_EQ(device_->runningUnitCount(), 0u);

  connectAndStart();
  {
    std::lock_guard<std::mutex> lock(observed_.mutex);
    ASSERT_EQ(observed_.requestsOf(kConvRequestStart), 1u);
    const Json::Value& start = *observed_.lastRequestOf(kConvRequestStart);
    EXPECT_EQ(start["header"]["name"], "Start");
    EXPECT_EQ(start["payload"]["dialog_attributes"]["voice"], "voice-1");
  }
  EXPECT_EQ(device_->runningUnitCount(), 1u);  // the microphone started with the conversation
  EXPECT_TRUE(manager_->usageTimeManager().isTiming());
  main_->drain();  // the duration timer starts on the main queue
  // The first drain has started the timer at the current virtual time. Moving the clock by one
  // second makes its tick due, and the second drain runs what that put on the main queue, giving a
  // duration of exactly 1.
  clock_->advance(1.0);
  main_->drain();
  EXPECT_EQ(manager_->usageTimeManager().durationSeconds(), 1);

  sayAndWait(DialogStateMessage("Listening"), [&] { return observed_.states.size() == 1; });
  EXPECT_EQ(manager_->chatState(), LMVoiceChatState::listening);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(device_->pump(640).has_value());  // 0.4 s
  // Ten pumps of 640 samples are 6400 samples, or 12800 bytes. The wait asks for 20 frames of 320
  // bytes, 6400 bytes or half of that, so it does not depend on the last audio having come
  // through.
  ASSERT_TRUE(observed_.waitUntil([&] { return observed_.processedBytes >= 320 * 20; }));
  {
    std::lock_guard<std::mutex> lock(observed_.mutex);
    EXPECT_EQ(observed_.lastChannel, 1);  // the recognition tap alone
    EXPECT_EQ(observed_.lastRate, 16000);
    EXPECT_EQ(observed_.lastFrame.size(), 320u);  // 10 ms of mono 16-bit
  }
  EXPECT_TRUE(observed_.waitUntil([&] { return !observed_.volumes.empty(); }));
  for (float v : observed_.volumes) EXPECT_TRUE(v >= 0.0f && v <= 1.0f) << v;
  EXPECT_TRUE(capture_.contains("audio data to send, len:320, sample:16000, level:"));

  // Each message is waited for before the next is sent, which fixes the order in which the states
  // and transcripts are recorded.
  sayAndWait(AgentMessage("SpeechContent", R"({"text":"你好","finished":true})"),
             [&] { return observed_.messages.size() == 1; });
  sayAndWait(DialogStateMessage("Thinking"), [&] { return observed_.states.size() == 2; });
  sayAndWait(DialogStateMessage("Responding"), [&] { return observed_.states.size() == 3; });
  sayAndWait(AgentMessage("RespondingContent", R"({"text":"hello"})"),
             [&] { return observed_.messages.size() == 2; });
  sayAndWait(AgentMessage("RespondingEnded", R"({"customInfo":{"llm_cost":"12"}})"),
             [&] { return observed_.endings.size() == 1; });
  {
    std::lock_guard<std::mutex> lock(observed_.mutex);
    const std::vector<LMVoiceChatState> states = {
        LMVoiceChatState::listening, LMVoiceChatState::thinking, LMVoiceChatState::responding};
    // The whole list is compared, so a repeated or additional state fails the test as much as a
    // missing one.
    EXPECT_EQ(observed_.states, states);
    EXPECT_EQ(observed_.messages[0].type, LMVoiceChatMessageType::speaking);
    EXPECT_EQ(observed_.messages[0].text, "你好");
    EXPECT_TRUE(observed_.messages[0].isFinished);
    EXPECT_EQ(observed_.messages[1].type, LMVoiceChatMessageType::responding);
    EXPECT_EQ(observed_.messages[1].text, "hello");
    EXPECT_FALSE(observed_.messages[1].isFinished);
    ASSERT_TRUE(observed_.endings[0].has_value());
    EXPECT_EQ((*observed_.endings[0])["llm_cost"], "12");
    EXPECT_TRUE(observed_.failures.empty());
  }
  EXPECT_TRUE(capture_.contains("state to DIALOG_THINKING"));

  manager_->disconnect();
  EXPECT_EQ(device_->runningUnitCount(), 0u);  // stopped on the caller's thread
  flush();
  EXPECT_TRUE(capture_.contains("disconnect finished: 0"));
  std::lock_guard<std::mutex> lock(observed_.mutex);
  EXPECT_GE(observed_.requestsOf(kConvRequestStop), 1u);
  // The recordings of the conversation went to Documents/voices.
  EXPECT_TRUE(fs::exists(dir_.File("Documents/voices/ori_mic_si_manager-dialog.pcm")));
}

// Checks the configuration object itself and then, through the Start request, that the core passes
// its dialog attributes on. The manager is made without a recorder, as no audio is needed.
TEST_F(ManagerTest, ConfigurationWithAndWithoutModel) {
  struct Case {
    std::optional<std::string> model;
    LMVoiceChatMode mode;
    LMAudioDataChannelMode channel;
  };
  const Case cases[] = {
      {std::nullopt, LMVoiceChatMode::duplex, LMAudioDataChannelMode::asr},
      {std::string("model-7"), LMVoiceChatMode::push2talk, LMAudioDataChannelMode::both},
  };
  for (const Case& c : cases) {
    make(c.mode, c.model, c.channel, /*systemAEC=*/true);
    const Json::Value config = manager_->connectConfiguration();
    const std::string voices = dir_.File("Documents") + "/voices";
    std::vector<std::string> keys = config.getMemberNames();
    // jsoncpp returns member names sorted, so the expected list is alphabetical. It is complete: a
    // key added to the configuration has to be added here too.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"channel_select", "debug_path", "dialog_attributes",
                                        "log_level", "mode", "save_log", "save_wav", "workspace"}));
    EXPECT_EQ(config["workspace"], dir_.File("Resources") + "/LmResources");
    EXPECT_EQ(config["debug_path"], voices);
    EXPECT_EQ(config["save_wav"], true);
    EXPECT_EQ(config["save_log"], true);
    EXPECT_EQ(config["mode"], std::string(rawValue(c.mode)));
    // jsoncpp treats values of different types as unequal, so the raw value is turned into a
    // signed integer before comparing.
    EXPECT_EQ(config["channel_select"], static_cast<Json::Int64>(rawValue(c.channel)));
    EXPECT_EQ(config["log_level"], "verbose");
    Json::Value attributes(Json::objectValue);
    attributes["voice"] = "voice-1";
    if (c.model) attributes["model_id"] = *c.model;
    // Comparing the whole object proves that without a model "model_id" is absent, not merely null
    // or empty.
    EXPECT_EQ(config["dialog_attributes"], attributes);
    struct stat info {};
    ASSERT_EQ(::stat(voices.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: 0700 lets only the owner in.
    // `connectConfiguration()` made the folder; in the second round it finds the folder already
    // there.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The core takes it: the Start request carries the dialog attributes.
    manager_->connect();
    flush();
    // Locked only after the flush, since callbacks raised on the queue need the same mutex.
    std::lock_guard<std::mutex> lock(observed_.mutex);
    ASSERT_EQ(observed_.requestsOf(kConvRequestStart), 1u);
    const Json::Value& sent = (*observed_.lastRequestOf(kConvRequestStart))["payload"];
    EXPECT_EQ(sent["dialog_attributes"]["voice"], "voice-1");
    EXPECT_EQ(sent["dialog_attributes"].isMember("model_id"), c.model.has_value());
  }
}

// The resource root is changed before `make()` so that the single lookup already misses the
// folder. The Started message sent afterwards must then have no effect, because there is no core
// object to take it.
TEST_F(ManagerTest, ConnectWithoutResourceFolderDoesNothing) {
  paths::setResourceRoot(dir_.File("Empty"));
  make();
  manager_->connect();
  flush();
  manager_->processRTCResponse(parse(convsdk::test::StartedMessage("d")));
  flush();
  EXPECT_FALSE(capture_.contains("创建会话"));
  EXPECT_FALSE(capture_.contains("连接会话"));
  EXPECT_EQ(manager_->conversation()->conv_sdk(), nullptr);
  // 57 is the result of a bridge call without a core object; `disconnect()` before any connect
  // logs the same number.
  EXPECT_EQ(manager_->conversation()->get_response("{}"), 57);
  EXPECT_TRUE(observed_.requests.empty());
  EXPECT_EQ(observed_.started, 0);
}

TEST_F(ManagerTest, SecondConnectIsRefusedByTheCore) {
  make();
  manager_->disconnect();  // before any connect: no core object yet
  flush();
  EXPECT_TRUE(capture_.contains("disconnect finished: 57"));

  manager_->connect();
  manager_->connect();
  flush();
  // Both connects log a creation result of 0, although the second finds the core object already
  // there. The refusal shows only in the connect results: 0 for the first and 56 for the second.
  EXPECT_EQ(linesContaining("创建会话: 0"), 2u);
  EXPECT_EQ(linesContaining("连接会话: 0"), 1u);
  EXPECT_EQ(linesContaining("连接会话: 56"), 1u);
}

// Completions run on the conversation queue and the results are read after a flush, so the plain
// vector needs no lock.
TEST_F(ManagerTest, InterruptReportsWhetherTheCoreAccepted) {
  std::vector<bool> results;
  auto collect = [&](bool accepted) { results.push_back(accepted); };

  make(LMVoiceChatMode::tap2talk);
  manager_->interrupt(collect);  // no core object: 57
  flush();
  connectAndStart();
  sayAndWait(DialogStateMessage("Listening"), [&] { return observed_.states.size() == 1; });
  manager_->interrupt(collect);  // nothing to interrupt while listening
  flush();
  sayAndWait(DialogStateMessage("Responding"), [&] { return observed_.states.size() == 2; });
  manager_->interrupt(collect);
  manager_->interrupt(nullptr);  // no completion: nothing to call
  flush();
  // One entry per call with a completion, in order: no core object, listening, responding. Only
  // the last has a reply to interrupt. The call with a null completion adds nothing.
  EXPECT_EQ(results, (std::vector<bool>{false, false, true}));

  make(LMVoiceChatMode::push2talk);
  results.clear();  // the completions ran on the earlier queue, which was flushed
  // In push-to-talk the completion is not called at all, not even with false, so a caller must not
  // wait for it.
  manager_->interrupt(collect);
  flush();
  EXPECT_TRUE(results.empty());
}

// The fatal and the content-moderation codes, and any other code, each on
// a fresh connected manager.
TEST_F(ManagerTest, FailureCodes) {
  struct Case {
    const char* name;
    int code;
    bool terminate;
    const char* stateBefore;
    bool reply;       // a request-to-respond with the apology 0.3 s later
    bool disconnect;  // microphone, timer and core stopped
  };
  // The outcomes are independent of each other. `terminate` decides whether a failure is reported,
  // the code whether the manager disconnects: 123 with terminate reports a failure and keeps
  // running, while 40000004 without it disconnects and reports nothing. The moderation code
  // disconnects in neither state and sends the reply only while listening.
  const Case cases[] = {
      {"moderation while listening", 40020000, false, "Listening", true, false},
      {"moderation while thinking", 40020000, false, "Thinking", false, false},
      {"fatal with terminate", 40030000, true, "Listening", false, true},
      {"other fatal code", 40000004, false, "Listening", false, true},
      {"other code with terminate", 123, true, "Listening", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    // Otherwise lines of the previous case, such as "disconnect finished: 0", would satisfy the
    // checks of this one.
    capture_.clear();
    connectAndStart();
    sayAndWait(DialogStateMessage(c.stateBefore), [&] { return observed_.states.size() == 1; });
    ASSERT_EQ(device_->runningUnitCount(), 1u);
    // Taken before the error is sent, so that a higher count later shows the delayed moderation
    // reply has been scheduled.
    const size_t pending = clock_->pendingCount();

    say(AgentMessage("Error", "{\"error_code\":" + std::to_string(c.code) +
                                  ",\"error_message\":\"agent says no\",\"terminate\":" +
                                  (c.terminate ? "true" : "false") + "}"));
    ASSERT_TRUE(eventually([&] { return capture_.contains("code: " + std::to_string(c.code)); }));
    if (c.code == 40020000) {
      // The delay has to be on the clock before the clock is advanced. If it were scheduled after
      // the advance, it would fall due 0.3 s later still and never fire.
      ASSERT_TRUE(eventually([&] { return clock_->pendingCount() > pending; }));
      flush();
      EXPECT_FALSE(capture_.contains("触发内容审核"));  // not before 0.3 s
      // The clock makes the delayed step due, and the flush then lets the work it puts on the
      // queue finish.
      clock_->advance(0.3);
      flush();
      EXPECT_TRUE(capture_.contains(std::string("触发内容审核，当前状态: Optional(\"") +
                                    c.stateBefore + "\")"));
      // The line naming the state is logged in both moderation cases; the request follows only
      // from Listening. While thinking, the manager logs and stops there.
      EXPECT_EQ(capture_.contains("Send RequestToRespond with state"), c.reply);
      if (c.reply) {
        ASSERT_TRUE(observed_.waitUntil(
            [&] { return observed_.requestsOf(kConvRequestRequestToRespond) == 1; }));
        std::lock_guard<std::mutex> lock(observed_.mutex);
        const Json::Value& payload =
            (*observed_.lastRequestOf(kConvRequestRequestToRespond))["payload"];
        EXPECT_EQ(payload["type"], "transcript");
        EXPECT_EQ(payload["text"], kApology);
      }
    }
    if (c.terminate) {
      ASSERT_TRUE(observed_.waitUntil([&] { return observed_.failures.size() == 1; }));
      std::lock_guard<std::mutex> lock(observed_.mutex);
      // The key joins the domain and the code, as in "VoiceChat.40030000".
      EXPECT_EQ(observed_.failures[0].key(), "VoiceChat." + std::to_string(c.code));
      EXPECT_EQ(observed_.failures[0].message(), "agent says no");
    }
    if (c.disconnect) {
      // The disconnect goes through the queue, so its last log line is awaited before the
      // microphone and the timer are looked at.
      ASSERT_TRUE(eventually([&] { return capture_.contains("disconnect finished: 0"); }));
      EXPECT_EQ(device_->runningUnitCount(), 0u);
      EXPECT_FALSE(manager_->usageTimeManager().isTiming());
    } else {
      flush();
      EXPECT_FALSE(capture_.contains("disconnect started"));
      EXPECT_EQ(device_->runningUnitCount(), 1u);
      EXPECT_TRUE(manager_->usageTimeManager().isTiming());
    }
    flush();
    std::lock_guard<std::mutex> lock(observed_.mutex);
    if (!c.terminate) {
      EXPECT_TRUE(observed_.failures.empty());
    }
  }
}

// Calls the delegate methods on the test's own thread without ever connecting. No core reports
// alongside, so the observations are read without a lock or a wait.
TEST_F(ManagerTest, DialogStatesLevelsRequestsAndProcessedAudio) {
  make();
  struct StateCase {
    int32_t number;
    LMVoiceChatState state;
    const char* line;
  };
  // The numbers do not follow the course of a conversation: 1 is listening, 2 responding and 3
  // thinking. The repeated 2 expects a second callback, since an unchanged state is not filtered
  // out.
  const StateCase states[] = {
      {2, LMVoiceChatState::responding, "state to DIALOG_RESPONDING"},
      {2, LMVoiceChatState::responding, "state to DIALOG_RESPONDING"},  // passed on again
      {3, LMVoiceChatState::thinking, "state to DIALOG_THINKING"},
      {1, LMVoiceChatState::listening, "state to DIALOG_LISTENING"},
      {0, LMVoiceChatState::idle, "state to DIALOG_IDLE"},
  };
  std::vector<LMVoiceChatState> expected;
  for (const StateCase& c : states) {
    // Cleared in each round, so the repeated state has to log its line again instead of being
    // matched by the earlier one.
    capture_.clear();
    manager_->onConvStateChangedCallback(c.number);
    EXPECT_TRUE(capture_.contains(c.line)) << c.number;
    EXPECT_EQ(manager_->chatState(), c.state);
    expected.push_back(c.state);
  }
  // Moves the state away from idle first. After the unknown 7 it must still be thinking, which
  // shows that the number neither resets the state nor reaches the callback.
  manager_->onConvStateChangedCallback(3);
  manager_->onConvStateChangedCallback(7);
  EXPECT_TRUE(capture_.contains("unknown state: 7"));
  EXPECT_EQ(manager_->chatState(), LMVoiceChatState::thinking);
  expected.push_back(LMVoiceChatState::thinking);
  EXPECT_EQ(observed_.states, expected);

  manager_->onConvSoundLevelCallback(37, -20.0f);
  manager_->onConvSoundLevelCallback(100, 0.0f);
  manager_->onConvSoundLevelCallback(0, -160.0f);
  // Levels from 0 to 100 become 0 to 1 and the decibel value plays no part. The comparison is
  // exact, so 37 has to give the float nearest to 0.37.
  EXPECT_EQ(observed_.volumes, (std::vector<float>{0.37f, 1.0f, 0.0f}));

  // Only a JSON object is handed on. Of the four requests sent here, the plain text, the array and
  // the deep nesting are dropped and one arrives; the plain text is still logged as it came.
  manager_->onConvRequestCallback(kConvRequestAvatarStateChanged, "not json", "", "");
  manager_->onConvRequestCallback(kConvRequestStop, "[1,2]", "", "");
  // Nested past the reader's limit: read as no JSON, nothing thrown.
  const std::string deep = std::string(1200, '[') + std::string(1200, ']');
  // jsoncpp's reader throws once nesting passes its default limit of 1000 levels, and the text has
  // 1200. The manager has to catch that, because these calls come from the core's threads.
  EXPECT_NO_THROW(manager_->onConvRequestCallback(kConvRequestStop, deep.c_str(), "", ""));
  EXPECT_NO_THROW(
      manager_->onConvEventCallback(kConvEventSpeechContent, 0, "", deep.c_str(), "", "", false));
  manager_->onConvRequestCallback(kConvRequestAvatarStateChanged,
                                  R"({"header":{"name":"AvatarStateChanged"},"payload":{}})", "",
                                  "");
  ASSERT_EQ(observed_.requests.size(), 1u);
  EXPECT_EQ(observed_.requests[0].first, 22);
  EXPECT_EQ(observed_.requests[0].second["header"]["name"], "AvatarStateChanged");
  EXPECT_TRUE(
      capture_.contains("    request data received:\n    event_type: 22\n    data: not json"));

  uint8_t frame[4] = {1, 2, 3, 4};
  EXPECT_EQ(manager_->onConvDataSendCallback(frame, 4, 16000, 9, 1), 0);
  EXPECT_EQ(manager_->onConvDataSendCallback(nullptr, 0, 16000, 0, 1), 0);
  EXPECT_EQ(observed_.processedBytes, 4u);
  // The empty frame is logged and answered with 0 like the other, but adds no bytes: the total
  // stays at 4.
  EXPECT_EQ(linesContaining("audio data to send, len:"), 2u);
  EXPECT_TRUE(capture_.contains("audio data to send, len:4, sample:16000, level:9, channel:1"));
}

// Transcripts and reply ends read the payload of the event's own message,
// or of the last one that parsed.
TEST_F(ManagerTest, TranscriptsAndReplyEndsReadThePayload) {
  make();
  struct Case {
    const char* name;
    ConvEventType event;
    const char* payload;  // null: an empty result
    std::optional<std::string> text;
    bool finished;
  };
  // The order matters: the last case has no message of its own and expects the values of the one
  // before it, no text and finished true. For "finished", true and the number 1 count as true; 0,
  // the text "true" and a missing member count as false.
  const Case cases[] = {
      {"finished missing", kConvEventSpeechContent, R"({"text":"a"})", "a", false},
      {"finished true", kConvEventSpeechContent, R"({"text":"b","finished":true})", "b", true},
      {"finished 1", kConvEventRespondingContent, R"({"text":"c","finished":1})", "c", true},
      {"finished 0", kConvEventRespondingContent, R"({"text":"d","finished":0})", "d", false},
      {"finished text", kConvEventSpeechContent, R"({"text":"e","finished":"true"})", "e", false},
      {"text a number", kConvEventSpeechContent, R"({"text":5,"finished":true})", std::nullopt,
       true},
      {"empty result reuses the last message", kConvEventRespondingContent, nullptr, std::nullopt,
       true},
  };
  for (const Case& c : cases) {
    observed_.messages.clear();
    // Kept in a variable so that the pointer passed to the callback stays valid for the whole
    // call.
    const std::string result =
        c.payload ? AgentMessage(
                        c.event == kConvEventSpeechContent ? "SpeechContent" : "RespondingContent",
                        c.payload)
                  : "";
    manager_->onConvEventCallback(c.event, 0, "", result.c_str(), "", "", false);
    ASSERT_EQ(observed_.messages.size(), 1u) << c.name;
    const LMVoiceChatMessage& m = observed_.messages[0];
    EXPECT_EQ(m.type, c.event == kConvEventSpeechContent ? LMVoiceChatMessageType::speaking
                                                         : LMVoiceChatMessageType::responding)
        << c.name;
    EXPECT_EQ(m.text, c.text) << c.name;
    EXPECT_EQ(m.isFinished, c.finished) << c.name;
  }

  manager_->onConvEventCallback(
      kConvEventDataOutputCompleted, 0, "",
      AgentMessage("RespondingEnded", R"({"customInfo":{"x":"1"}})").c_str(), "", "", false);
  manager_->onConvEventCallback(kConvEventDataOutputCompleted, 0, "",
                                AgentMessage("RespondingEnded", R"({"customInfo":"no"})").c_str(),
                                "", "", false);
  // An empty result falls back to the last message that parsed, not to the last one with a
  // "customInfo" object. That is the message with the text "no", so nothing is reported even
  // though the first ending had an object.
  manager_->onConvEventCallback(kConvEventDataOutputCompleted, 0, "", "", "", "", false);
  ASSERT_EQ(observed_.endings.size(), 3u);
  ASSERT_TRUE(observed_.endings[0].has_value());
  EXPECT_EQ((*observed_.endings[0])["x"], "1");
  EXPECT_FALSE(observed_.endings[1].has_value());
  EXPECT_FALSE(observed_.endings[2].has_value());  // the last message has no object either
  EXPECT_TRUE(capture_.contains(
      "    event received: 5,\n    code: 0,\n    error: ,\n    terminate: false,\n    result: "));
  // The agent's texts cannot forge a line of their own: only the line's own
  // breaks stay.
  capture_.clear();
  manager_->onConvEventCallback(kConvEventConversationFailed, 1, "bad\r\n2024 forged\x1b[2J",
                                "{\"a\":\"\x7f\"}\n", "", "", false);
  manager_->onConvRequestCallback(kConvRequestStop, "{}\r\nforged", "", "");
  manager_->onConvEventTrackCallback(2, "core line\nforged");
  // Control characters in outside text appear as visible escapes: carriage return and line feed as
  // \r and \n, byte 0x1B as \x1B and 0x7F as \x7F. The real line breaks expected here are those of
  // the log format itself.
  EXPECT_TRUE(
      capture_.contains("    error: bad\\r\\n2024 forged\\x1B[2J,\n    terminate: false,\n"
                        "    result: {\"a\":\"\\x7F\"}\\n"));
  EXPECT_TRUE(capture_.contains("    data: {}\\r\\nforged"));
  EXPECT_TRUE(capture_.contains("| core line\\nforged"));
  EXPECT_TRUE(capture_.contains("updated chat response: "));
}

// Covers the speech controls with and without the manager's own recorder. The actions travel over
// the queue and are looked for after a flush, while the recorder follows on the caller's thread.
TEST_F(ManagerTest, PushToTalkAndActions) {
  // Without its own recorder the manager only sends the actions.
  make(LMVoiceChatMode::push2talk, std::nullopt, LMAudioDataChannelMode::asr, /*systemAEC=*/true);
  EXPECT_EQ(device_->liveUnitCount(), 0u);
  connectAndStart();
  EXPECT_TRUE(manager_->usageTimeManager().isTiming());
  manager_->startSpeech();
  flush();
  EXPECT_TRUE(eventually([&] { return capture_.contains("SetAction StartHumanSpeech done"); }));
  manager_->setDuplexMode(false);
  flush();
  EXPECT_TRUE(capture_.contains("SetAction DisableVoiceInterruption done"));
  manager_->disconnect();
  flush();

  // With its own recorder: the conversation's start leaves the microphone
  // off in push-to-talk; the speech controls switch it.
  make(LMVoiceChatMode::push2talk);
  connectAndStart();
  EXPECT_EQ(device_->runningUnitCount(), 0u);
  EXPECT_TRUE(manager_->usageTimeManager().isTiming());
  manager_->startSpeech();
  // Checked without a flush on purpose: the microphone has to be on when `startSpeech()` returns,
  // and off again when `cancelSpeech()` or `stopSpeech()` does.
  EXPECT_EQ(device_->runningUnitCount(), 1u);
  manager_->cancelSpeech();
  EXPECT_EQ(device_->runningUnitCount(), 0u);
  manager_->startSpeech();
  manager_->stopSpeech();
  EXPECT_EQ(device_->runningUnitCount(), 0u);
  flush();
  EXPECT_TRUE(eventually([&] { return capture_.contains("SetAction StopHumanSpeech done"); }));
}

// Audio handed to the manager is copied at once; a frame whose task runs
// after the manager is gone is released with the task; a null pointer or a
// length <= 0 is refused before anything is copied.
TEST_F(ManagerTest, AudioFramesAreCopiedAndReleasedWithTheirTask) {
  make();
  const uint8_t frame[640] = {};
  manager_->sendRefData(nullptr, 640);
  manager_->sendAudioData(frame, 0);
  manager_->sendAudioData(frame, -1);
  manager_->sendRefData(frame, -640);

  convsdk::test::Gate gate;
  // Kept separately because the test releases the manager and still needs the queue afterwards.
  std::shared_ptr<lmplatform::DispatchQueue> queue = manager_->conversationQueue();
  queue->async([&gate] { gate.WaitOpen(); });
  // Once the blocking task is running, whatever is submitted next stays queued behind it until the
  // gate opens.
  gate.WaitEntered();
  std::vector<uint8_t> reused(640, 7);
  manager_->sendRefData(reused.data(), 640);
  manager_->sendAudioData(reused.data(), 640);
  // Overwrites the caller's buffer while both frames are still queued, which is allowed because
  // each was copied before its call returned.
  reused.assign(640, 0);
  // Drops the manager while the two frame tasks wait. They hold it weakly, so when the gate opens
  // they find nothing to call and simply end, freeing their copies.
  manager_.reset();
  gate.Open();
  // Waits for the tasks to end before `gate`, a local that the first one refers to, goes out of
  // scope.
  queue->sync([] {});
}

}  // namespace
