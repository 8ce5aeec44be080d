/*
 * Tests a video chat session from the credential request through join, readiness probe,
 * conversation and exit, judged by its effects on the objects around it. One fixture surrounds the
 * session with a recording engine, a spy manager, a recording HTTP client and a virtual clock; a
 * test feeds in an answer, a message or a step of time, then compares engine log, sent messages,
 * spy calls and console lines. Queued work runs only when the manual queues are drained, so the
 * order of advancing and draining belongs to each scenario. A second fixture uses a loopback hub
 * with slow joins to cover an exit during a join.
 */
#include "Source/LMVideoChat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Source/Base/LMFoundationDefines.h"
#include "Source/LMVoiceChatDebugger.h"
#include "platform/audio/audio_input_device.h"
#include "platform/audio/audio_session.h"
#include "platform/console/console.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/net/http_client.h"
#include "platform/system/paths.h"
#include "simulation/credential_server.h"
#include "simulation/loopback_hub.h"
#include "simulation/loopback_rtc_engine.h"
#include "simulation/simulated_agent.h"
#include "tests/support/platform/console_capture.h"
#include "tests/support/platform/fake_view_controller.h"
#include "tests/support/platform/recording_http_client.h"
#include "tests/support/platform/recording_rtc_engine.h"
#include "tests/support/temp_dir.h"

namespace {

using convsdk::test::CredentialServer;
using lmplatform::RecordingHttpClient;
using lmplatform::RtcAudioFrame;
using Strings = std::vector<std::string>;

// Must equal the token inside kCredentials: tests compare it with what the engine was given and
// also search the console for it to show that it was not logged.
constexpr const char* kToken = "TOKEN-5b1e0c";
// The agent's id stands beside `data`, not in it. It is the same "agent-1" that the tests later
// use as the sender of messages, audio frames and video.
constexpr const char* kCredentials =
    R"({"code":0,"data":{"appId":"app-1","channel":"ch-1","userIdClient":"device-1",)"
    R"("timestamp":1700000000,"token":"TOKEN-5b1e0c"},"userIdAvatar":"agent-1"})";

// Unreadable text becomes a string value that quotes it, so a failed comparison shows the
// offending text instead of ending the test. For example, parse("not json") gives the string `<not
// JSON: not json>`.
Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    return Json::Value("<not JSON: " + text + ">");
  }
  return value;
}

// An empty indentation makes jsoncpp write without line breaks or blanks. Members come out sorted
// by name, whatever order they were set in, so expected strings in the tests must list them
// alphabetically.
std::string compact(const Json::Value& v) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, v);
}

// Takes the whole string by length, so embedded zero bytes and bytes above 0x7f arrive unchanged;
// the malformed video records further down depend on that.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Waits (bounded) until `done` holds, for what another thread makes true
// without telling anyone.
bool eventually(const std::function<bool()>& done) {
  // Uses the real clock, because the fixtures' virtual clock moves only when a test advances it.
  // The limit turns a condition that never comes true into a failed assertion instead of a hang.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Only the mode and the extras vary. The ids given here reappear in the expected request body of
// the first test, where the options left out show up as empty strings, so both places have to
// change together.
LMRTCAuthParams makeParams(LMVoiceChatMode mode = LMVoiceChatMode::duplex,
                           std::optional<Json::Value> extras = std::nullopt) {
  return LMRTCAuthParams(LMAvatarType::Avatar, std::nullopt, "voice-1", "avatar-1", std::nullopt,
                         std::nullopt, std::nullopt, mode, "app-1", "character-1", "user-1",
                         /*keepAlive=*/false, /*usePlatformChatHistory=*/true, std::move(extras));
}

// A conversation manager that records what the session asks of it instead
// of driving a core.
class SpyManager : public LMVoiceChatManager {
 public:
  // The private constructor forces callers through here, which guarantees that attachDelegates()
  // has run, and that it ran only once a shared_ptr owned the object. Plain `new` is used because
  // std::make_shared cannot reach a private constructor.
  static std::shared_ptr<SpyManager> make(LMVoiceChatMode mode, bool useSystemAEC) {
    std::shared_ptr<SpyManager> spy(new SpyManager(mode, useSystemAEC));
    spy->attachDelegates();
    return spy;
  }
  // Returns a copy made under the lock, so a test can compare it while further calls are being
  // recorded.
  Strings calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  // Called inside connect(), to see what happened before it.
  std::function<void()> onConnect;

  // The hook runs before the call is recorded and without the lock held, so it sees the state
  // before the connect and may itself use calls() without deadlock.
  void connect() override {
    if (onConnect) onConnect();
    add("connect");
  }
  void disconnect() override { add("disconnect"); }
  // Completes with true before returning, so a test can check the result straight after the call,
  // without draining a queue.
  void interrupt(std::function<void(bool)> completion) override {
    add("interrupt");
    if (completion) completion(true);
  }
  void setDuplexMode(bool isOn) override { add(std::string("duplex ") + (isOn ? "on" : "off")); }
  // An absent message is recorded as "none", which keeps it apart from a JSON null, recorded as
  // "null".
  void processRTCResponse(const std::optional<Json::Value>& message) override {
    add("response " + (message ? compact(*message) : std::string("none")));
  }
  // The two audio entry points record a different word and the byte count only: "ref" here and
  // "mic" below. That tells which path a frame took without keeping its samples.
  void sendRefData(const uint8_t*, int32_t len) override { add("ref " + std::to_string(len)); }
  void sendAudioData(const uint8_t*, int32_t len) override { add("mic " + std::to_string(len)); }
  void updateMessage(const Json::Value& message) override { add("update " + compact(message)); }
  void requestToRespond(const std::string& type, const std::string& text) override {
    add("respond " + type + " " + text);
  }
  void startSpeech() override { add("startSpeech"); }
  void stopSpeech() override { add("stopSpeech"); }
  void cancelSpeech() override { add("cancelSpeech"); }

 private:
  // Voice and channel mode are fixed; only the talk mode and the echo cancellation flag matter to
  // the session tests.
  SpyManager(LMVoiceChatMode mode, bool useSystemAEC)
      : LMVoiceChatManager("voice-1", mode, std::nullopt, LMAudioDataChannelMode::asr,
                           useSystemAEC) {}
  // Takes the lock itself, and std::mutex is not recursive, so it must not be called while mutex_
  // is held.
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  Strings calls_;
};

// The start completions received, from whichever thread.
class Starts {
 public:
  // The callback keeps a plain pointer to this object, which therefore has to exist still when the
  // callback runs. Each call adds one entry, so a completion that is run twice shows up as a
  // surplus result.
  LMVideoChat::StartCompletion add() {
    return [this](bool ok, const std::optional<LMError>& error) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Success wins over any error passed with it. A failure is stored under its error key, such
      // as "RTC.AuthFailed", and a failure lacking an error gets a text of its own, so that it
      // cannot match an expected key.
      results_.push_back(ok ? "joined" : error ? error->key() : "false without error");
      changed_.notify_all();
    };
  }
  // Gives back all the results so far, not just n of them, and after 20 seconds possibly fewer
  // than n. Callers have to check the returned list rather than assume that the wait succeeded.
  Strings wait(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return results_.size() >= n; });
    return results_;
  }
  // Does not wait, so it can show that a result is already there at this point, or that none has
  // come yet.
  Strings now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Strings results_;
};

// A session over the recording engine and a spy manager, with the virtual
// clock, manual main and global queues, a simulated microphone, the console
// captured and the Documents folder in a temporary folder.
class VideoChatTest : public ::testing::Test {
 protected:
  // The debugger, the folder paths and the audio session are shared by the whole process, so they
  // are put into a known state before each test. A fatal failure of the first assertion makes
  // googletest skip the test body, though TearDown() still runs.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    LMVoiceChatDebugger::shared().setIsCaching(false);
    lmplatform::paths::setDocumentsDirectory(dir_.File("Documents"));
    lmplatform::paths::setTemporaryDirectory(dir_.File("tmp"));
    lmplatform::AudioSession::sharedInstance().reset();
    device_->setIOThreadEnabled(false);
    // By default the engine answers a join at once with success. Tests override this with another
    // number for a failed join, or with no value to leave the join pending until answerJoin() is
    // called.
    engine().setJoinAnswer(0);
  }
  // The session goes first, while the clock, queues, engine and HTTP client it works with are
  // still installed. Draining afterwards runs the blocks it left behind, before the folders and
  // the audio session are reset.
  void TearDown() override {
    chat_.reset();
    main_->drain();
    global_->drain();
    lmplatform::paths::setDocumentsDirectory("");
    lmplatform::paths::setTemporaryDirectory("");
    lmplatform::AudioSession::sharedInstance().reset();
  }

  void make(std::optional<LMRequestConfig> config, LMRTCAuthParams params = makeParams(),
            bool useSystemAEC = false, bool rtcSystemAEC = false) {
    // Releases the earlier session before its successor exists. Otherwise the old one would be
    // destroyed only by the assignment at the end, and its shutdown would fall into the life of
    // the new one.
    chat_.reset();
    rtc_ = LMRTCManager::create(/*enableVolumeDetection=*/true, rtcSystemAEC);
    // The global queue is manual, so any work that creating the manager posted there would stay
    // undone until something drained it. It is run here, before the session is built on that
    // manager.
    global_->drain();
    // Reads the mode from params, so it has to come before the next line, which moves params away.
    spy_ = SpyManager::make(params.mode(), useSystemAEC);
    chat_ = LMVideoChat::create(std::move(params), std::move(config), useSystemAEC, rtc_, spy_);
  }
  // A session whose credential request goes to the recording client.
  void makeRecorded(LMRTCAuthParams params = makeParams()) {
    // This address is never contacted: the recording client holds the request until a test
    // supplies the answer through http_->answer().
    make(LMRequestConfig("https://auth.example/token", std::nullopt, std::nullopt),
         std::move(params));
  }
  // Start, answered with valid credentials, probe running.
  void startJoined() {
    // The drain runs the probe that the join's result puts on the main queue. The clock stands
    // still, so the first probe bears the start time. With another join answer set, the same steps
    // end in a failed or a pending join. The assertion leaves only this helper, not the calling
    // test.
    chat_->start(starts_.add());
    ASSERT_TRUE(http_->answer({std::string(kCredentials), 200, std::nullopt}));
    main_->drain();
  }

  lmplatform::RecordingRtcEngine& engine() { return *factory_->engine(); }
  // Header names of the data messages the engine sent, "IsReady" with its
  // request id.
  Strings sent() {
    // A message without a header name is listed as its whole compact text, so an unexpected
    // message is visible in a failed comparison. The lookups assume that each message is a JSON
    // object, since jsoncpp rejects a member lookup on a text or an array.
    Strings out;
    for (const auto& msg : engine().sentMessages()) {
      const Json::Value v = parse(std::string(msg.data.begin(), msg.data.end()));
      std::string name = v["header"]["name"].asString();
      if (name == "IsReady") name += " " + v["header"]["request_id"].asString();
      out.push_back(name.empty() ? compact(v) : name);
    }
    return out;
  }
  // Counts lines, not occurrences: a line that holds the text twice adds 1.
  size_t consoleCount(const std::string& text) {
    size_t n = 0;
    for (const auto& line : console_.lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  // Moves the clock, then runs both queues until neither has work.
  void run(double seconds) {
    // Time moves first, so that timers now due can post their work. The loop goes on because a
    // block on one queue may post to the other; the sum, unlike `||`, drains both on each pass.
    // run(0) just runs what is already queued.
    clock_->advance(seconds);
    while (main_->drain() + global_->drain() > 0) {
    }
  }
  bool message(const std::string& text) {
    return engine().raiseDataChannelMessage("agent-1", bytes(text));
  }

  // Members are built in this order and destroyed in reverse. Each guard therefore follows the
  // object it installs and is removed before it, the clock and the queues are in place while the
  // later members are built, and session, spy and manager are destroyed ahead of the guards.
  std::shared_ptr<lmplatform::VirtualClock> clock_ = std::make_shared<lmplatform::VirtualClock>();
  lmplatform::ScopedClock useClock_{clock_};
  std::shared_ptr<lmplatform::ManualQueue> main_ = lmplatform::ManualQueue::create("main");
  lmplatform::ScopedMainQueue useMain_{main_};
  std::shared_ptr<lmplatform::ManualQueue> global_ = lmplatform::ManualQueue::create("global");
  lmplatform::ScopedGlobalQueue useGlobal_{global_};
  std::shared_ptr<lmplatform::RecordingRtcEngineFactory> factory_ =
      std::make_shared<lmplatform::RecordingRtcEngineFactory>();
  lmplatform::ScopedRtcEngineFactory useFactory_{factory_};
  std::shared_ptr<RecordingHttpClient> http_ = std::make_shared<RecordingHttpClient>();
  lmplatform::ScopedHttpClient useHttp_{http_};
  std::shared_ptr<lmplatform::AudioInputDevice> device_ = lmplatform::AudioInputDevice::create();
  lmplatform::ScopedAudioInputDevice useDevice_{device_};
  lmplatform::console::ScopedCapture console_;
  convsdk::test::TempDir dir_{"video_chat_test"};
  Starts starts_;
  std::shared_ptr<LMRTCManager> rtc_;
  std::shared_ptr<SpyManager> spy_;
  std::shared_ptr<LMVideoChat> chat_;
};

// The virtual clock's wall time (1.7e9 s since 1970) in whole seconds since
// 2001.
constexpr int64_t kSince2001 = 1700000000 - 978307200;

// ---- the credential request against a real server ----

TEST_F(VideoChatTest, TheCredentialRequestCarriesTheBuiltOrTheApplicationsBody) {
  lmplatform::ScopedHttpClient realHttp(nullptr);  // the libcurl client
  // The server gives the same valid answer each time, so the cases differ only in the request.
  CredentialServer server({200, kCredentials});
  ASSERT_TRUE(server.running());

  // The number in request_id is the virtual clock's time counted from 2001: 1700000000 - 978307200
  // = 721692800. Options that makeParams() leaves out are present as empty strings, not omitted.
  Json::Value built = parse(R"({
    "request_id": "test_request_id_721692800", "type": "Avatar", "model": "",
    "aca": {"botProfile": {"characterId": "character-1", "content": "", "appId": "app-1",
                           "avatarId": "avatar-1", "avatarModelId": "", "voiceId": "voice-1",
                           "voicePlatform": "", "voiceModel": "", "usePlatformChatHistory": true},
            "userProfile": {"userId": "user-1"}}})");
  // Extras are merged member by member, also inside nested objects: `content` is replaced while
  // its neighbours in botProfile stay, `model` is replaced, and `list`, unknown to the built body,
  // is added.
  Json::Value merged = built;
  merged["model"] = "model-2";
  merged["aca"]["botProfile"]["content"] = "from extras";
  merged["list"] = parse("[1,2]");
  // JSON has no form for NaN, so a body that holds it cannot be written. The expected outcome is a
  // request that still goes out, with an empty body.
  Json::Value nan(Json::objectValue);
  nan["x"] = std::nan("");

  struct Case {
    std::string name;
    std::optional<Json::Value> extras;
    std::optional<std::string> body;  // the application's own
    std::string expected;             // the body text the server must see
    std::string console;
  };
  const std::vector<Case> cases = {
      {"built", std::nullopt, std::nullopt, compact(built), "false"},
      {"extras",
       parse(R"({"model":"model-2","aca":{"botProfile":{"content":"from extras"}},)"
             R"("list":[1,2]})"),
       std::nullopt, compact(merged), "false"},
      {"application's body", parse(R"({"model":"ignored"})"), std::string("raw ü {not json"),
       "raw ü {not json", "true"},
      {"extras without a JSON form", nan, std::nullopt, "", "false"},
  };
  // Results and requests add up over the cases. Finding exactly i + 1 of each after case i shows
  // that each start led to one request and one completion.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    console_.clear();
    make(LMRequestConfig(server.url("/auth?app=1"),
                         LMRequestConfig::Headers{{"X-App-Key", "hdr-secret-k1"}}, c.body),
         makeParams(LMVoiceChatMode::duplex, c.extras));
    chat_->start(starts_.add());
    ASSERT_EQ(starts_.wait(i + 1).size(), i + 1) << c.name;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), i + 1) << c.name;
    const CredentialServer::Request& r = requests.back();
    EXPECT_EQ(r.method, "POST") << c.name;
    EXPECT_EQ(r.path, "/auth") << c.name;
    EXPECT_EQ(r.header("X-App-Key"), std::optional<std::string>("hdr-secret-k1")) << c.name;
    // libcurl adds a form Content-Type to a POST by itself, and an Expect header to large ones,
    // unless told otherwise; neither may reach the server.
    EXPECT_EQ(r.header("Content-Type"), std::nullopt) << c.name;
    EXPECT_EQ(r.header("Expect"), std::nullopt) << c.name;
    // The application's own text and the empty body must arrive byte for byte. A built body is
    // compared as parsed JSON instead, which leaves the order of its members open.
    if (c.body || c.expected.empty()) {
      EXPECT_EQ(r.body, c.expected) << c.name;
    } else {
      // Compact text (no blanks between tokens), same members.
      EXPECT_EQ(r.body.find(": "), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find('\n'), std::string::npos) << r.body;
      EXPECT_EQ(parse(r.body), parse(c.expected)) << c.name << ": " << r.body;
    }
    EXPECT_EQ(consoleCount("getAuthInfo use custom request body: " + c.console), 1u) << c.name;
    // Neither the application's headers nor its body are logged.
    EXPECT_EQ(consoleCount("hdr-secret-k1"), 0u) << c.name;
    EXPECT_EQ(consoleCount("raw ü"), 0u) << c.name;
  }
}

// What each answer of the credential service leads to.
TEST_F(VideoChatTest, AnswersOfTheCredentialService) {
  lmplatform::ScopedHttpClient realHttp(nullptr);
  CredentialServer server;
  ASSERT_TRUE(server.running());
  Json::Value creds = parse(kCredentials);
  // Works on a fresh copy of the valid credentials, so each case departs from them in one respect
  // and a failure points at that one.
  auto with = [&](const std::function<void(Json::Value&)>& change) {
    Json::Value v = creds;
    change(v);
    return compact(v);
  };
  // `subscribes` is separate from `result` because a join can succeed without a usable agent id,
  // and then no remote stream is subscribed. `readable` only affects whether the console is
  // expected to echo the answer.
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string url;  // empty: the server
    std::string result;
    bool subscribes;
    bool readable = true;  // whether the body is JSON the session can read
  };
  const std::string refused = CredentialServer::refusedUrl();
  // Nests 1200 arrays, beyond jsoncpp's default limit of 1000 levels, where its reader throws
  // instead of returning false.
  const std::string deepData =
      R"({"code":0,"data":)" + std::string(1200, '[') + std::string(1200, ']') + "}";
  // The quoted word marks the spot where the last case splices in 999 nested arrays; skipping 6
  // characters there covers the word and its two quotes. The root object, `data` and the arrays
  // make 1 + 1 + 999 = 1001 levels, one more than jsoncpp's default limit.
  const std::string deepMember = with([](Json::Value& v) { v["data"]["x"] = "DEEP"; });
  // The body alone decides, not the HTTP status: 500 with good credentials joins, 200 with bad
  // ones fails. A timestamp may be written as 1700000000.0, but a text, a fraction or 2^63, one
  // past the largest signed 64-bit value, is refused. The agent's id is optional, and a wrong type
  // there counts as absent.
  const std::vector<Case> cases = {
      {"valid", 200, kCredentials, "", "joined", true},
      {"500 with credentials", 500, kCredentials, "", "joined", true},
      {"no userIdAvatar", 200, with([](Json::Value& v) { v.removeMember("userIdAvatar"); }), "",
       "joined", false},
      {"userIdAvatar a number", 200, with([](Json::Value& v) { v["userIdAvatar"] = 7; }), "",
       "joined", false},
      {"timestamp written as a whole real", 200,
       with([](Json::Value& v) { v["data"]["timestamp"] = 1700000000.0; }), "", "joined", true},
      {"timestamp as a text", 200,
       with([](Json::Value& v) { v["data"]["timestamp"] = "1700000000"; }), "", "RTC.AuthFailed",
       false},
      {"timestamp with a fraction", 200, with([](Json::Value& v) { v["data"]["timestamp"] = 1.5; }),
       "", "RTC.AuthFailed", false},
      {"timestamp past 64 bits", 200,
       with([](Json::Value& v) { v["data"]["timestamp"] = Json::UInt64(1) << 63; }), "",
       "RTC.AuthFailed", false},
      {"no token", 200, with([](Json::Value& v) { v["data"].removeMember("token"); }), "",
       "RTC.AuthFailed", false},
      {"channel a number", 200, with([](Json::Value& v) { v["data"]["channel"] = 1; }), "",
       "RTC.AuthFailed", false},
      {"data a text", 200, with([](Json::Value& v) { v["data"] = "x"; }), "", "RTC.AuthFailed",
       false},
      {"not JSON", 200, "<html>", "", "RTC.AuthFailed", false},
      {"an array", 200, "[" + std::string(kCredentials) + "]", "", "RTC.AuthFailed", false},
      {"empty", 200, "", "", "RTC.AuthFailed", false},
      {"connection refused", 200, "", refused, "RTC.AuthFailed", false},
      // Nested past the reader's limit: an answer that is not JSON.
      {"data nested 1200 deep", 200, deepData, "", "RTC.AuthFailed", false, false},
      {"valid data holding a member 999 deep", 200,
       deepMember.substr(0, deepMember.find("\"DEEP\"")) + std::string(999, '[') +
           std::string(999, ']') + deepMember.substr(deepMember.find("\"DEEP\"") + 6),
       "", "RTC.AuthFailed", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.setAnswer({c.status, c.body});
    // Empties the engine log and notes the number of messages sent so far, so the checks below
    // count this case alone.
    factory_->log()->clear();
    const size_t sentBefore = engine().sentMessages().size();
    console_.clear();
    make(LMRequestConfig(c.url.empty() ? server.url() : c.url, std::nullopt, std::nullopt));
    Starts starts;
    chat_->start(starts.add());
    ASSERT_EQ(starts.wait(1), Strings{c.result});
    const bool joined = c.result == "joined";
    // The probe is queued on the main queue just after the completion.
    if (joined) {
      ASSERT_TRUE(eventually([&] { return main_->pendingCount() > 0; }));
    }
    // Runs the queued probe without moving the clock, so that probe counts as the one at second 0.
    run(0);
    EXPECT_EQ(factory_->log()->count("joinChannel"), joined ? 1u : 0u);
    EXPECT_EQ(factory_->log()->count("subscribeRemoteMediaStream"), c.subscribes ? 1u : 0u);
    if (joined) {
      const auto auth = engine().joinCredentials().back();
      EXPECT_EQ(auth.appId(), "app-1");
      EXPECT_EQ(auth.channelId(), "ch-1");
      EXPECT_EQ(auth.userId(), "device-1");
      EXPECT_EQ(auth.nonce(), "");
      EXPECT_EQ(auth.timestamp(), 1700000000);
      EXPECT_EQ(auth.token(), kToken);
    }
    // A failed answer starts no probe.
    run(4.0);
    // Three probes for a joined session: one at once and, within the 4 seconds, one at second 2
    // and one at second 4.
    EXPECT_EQ(engine().sentMessages().size() - sentBefore, joined ? 3u : 0u);
    // An answer object is echoed without its token; a transport error is
    // named.
    EXPECT_EQ(consoleCount(kToken), 0u);
    // Only an answer that is a readable JSON object is echoed; the array and the HTML page are
    // not. Indexing the empty body is allowed, because std::string yields a zero character at its
    // end.
    EXPECT_EQ(consoleCount(R"("code":0)"),
              c.readable && c.url.empty() && c.body[0] == '{' ? 1u : 0u);
    if (!c.url.empty()) {
      // The first letter is left out so that both "Connect" and "connect" match.
      EXPECT_GE(consoleCount("onnect"), 1u);
    }
  }
}

// The console echo of the answer never shows the token, wherever it stands,
// nor any other value named like a secret; the rest is shown.
TEST_F(VideoChatTest, TheAnswersEchoShowsNoSecretAtAnyDepth) {
  const std::string token = kToken;
  // The token appears inside an array, within a longer text, under another member name, as a bare
  // list element and even as a member name. Hiding members called `token` would thus not be
  // enough; the value itself has to be looked for. One answer holds other values with
  // secret-sounding names instead.
  const std::vector<std::string> answers = {
      R"({"code":0,"data":[{"token":")" + token + R"("}]})",
      R"({"code":0,"token":")" + token + R"(","data":{"token":")" + token +
          R"(","appId":"app-1"},"debug":"issued )" + token + R"( at 12:00"})",
      R"({"code":0,"session":{"auth":{"AccessToken":")" + token + R"("}},"list":[[")" + token +
          R"("]],"appId":"app-1"})",
      R"({"code":0,")" + token + R"(":1,"appId":"app-1"})",
      R"({"code":0,"user":{"Password":"hunter2-pw","api_key":"key-77","appId":"app-1"}})",
      R"({"code":0,"tokens":[")" + token + R"("],"issued":[")" + token + R"("],"appId":"app-1"})",
  };
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    makeRecorded();
    console_.clear();
    chat_->start(starts_.add());
    ASSERT_TRUE(http_->answer({answer, 200, std::nullopt}));
    // Proves that the echo was written at all; without it, the absence of the secrets would show
    // nothing.
    EXPECT_EQ(consoleCount(R"("code":0)"), 1u);
    for (const char* secret : {kToken, "hunter2", "key-77"}) {
      EXPECT_EQ(consoleCount(secret), 0u) << secret;
    }
    // The harmless app id has to survive, so dropping the whole answer would not pass. The first
    // answer has no app id and is left out of this check.
    if (answer.find("appId") != std::string::npos) {
      EXPECT_EQ(consoleCount(R"("appId":"app-1")"), 1u);
    }
  }
}

// Covers no configuration, an empty address and one with a blank in its host. The completion runs
// inside start(), so a caller must be ready for it before start() returns. The 10 seconds
// afterwards span five probe periods and must stay silent.
TEST_F(VideoChatTest, NoUsableAddressFailsAtOnceWithoutARequest) {
  const std::vector<std::optional<LMRequestConfig>> configs = {
      std::nullopt, LMRequestConfig("", std::nullopt, std::nullopt),
      LMRequestConfig("https://a b/", std::nullopt, std::string("{}"))};
  for (const auto& config : configs) {
    make(config);
    Starts starts;
    chat_->start(starts.add());
    EXPECT_EQ(starts.now(), Strings{"RTC.AuthFailed"});  // before start() returned
    run(10.0);
  }
  EXPECT_TRUE(http_->requests().empty());
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(consoleCount("getAuthInfo"), 0u);
}

// The request outlives the session. Its answer still completes the start, with a failure, so the
// caller is not left waiting, but no join follows.
TEST_F(VideoChatTest, ASessionReleasedBeforeTheAnswerJoinsNothing) {
  makeRecorded();
  chat_->start(starts_.add());
  chat_.reset();
  ASSERT_TRUE(http_->answer({std::string(kCredentials), 200, std::nullopt}));
  EXPECT_EQ(starts_.now(), Strings{"RTC.AuthFailed"});
  EXPECT_EQ(factory_->log()->count("joinChannel"), 0u);
}

// ---- the join ----

TEST_F(VideoChatTest, AFailedJoinReportsAndProbesAllTheSame) {
  // A nonzero answer is a failed join. The probe still goes out afterwards, so a probe on the wire
  // is no sign that the session is in the channel; only the completion tells that.
  engine().setJoinAnswer(5);
  makeRecorded();
  startJoined();
  EXPECT_EQ(starts_.now(), Strings{"RTC.JoinChannelFailed"});
  EXPECT_EQ(sent(), Strings{"IsReady test_is_ready_" + std::to_string(kSince2001)});
  EXPECT_EQ(http_->requests().at(0).timeoutSeconds, 60.0);
}

// The time-out is approached in two steps: one second short of it nothing may have happened, and
// the next second brings both the failure and the first probe. The start is thus completed once,
// by the time-out, and the engine's late answer adds no second result.
TEST_F(VideoChatTest, AJoinThatIsNeverAnsweredFailsAfterTheTimeOutAndLetsTheSessionGo) {
  engine().setJoinAnswer(std::nullopt);
  makeRecorded();
  startJoined();
  EXPECT_EQ(engine().pendingJoins(), 1u);
  run(LMVideoChat::kJoinTimeout - 1.0);
  EXPECT_TRUE(starts_.now().empty());
  EXPECT_TRUE(sent().empty());
  run(1.0);
  EXPECT_EQ(starts_.now(), Strings{"RTC.JoinChannelFailed"});
  EXPECT_EQ(sent().size(), 1u);  // the probe started

  // The engine still holds its handler, but not the session.
  std::weak_ptr<LMVideoChat> weak = chat_;
  // Would leave the weak pointer valid if the engine's pending handler or a timer owned the
  // session.
  chat_.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(engine().answerJoin(0));  // late: nothing more
  run(4.0);
  EXPECT_EQ(starts_.now(), Strings{"RTC.JoinChannelFailed"});
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(VideoChatTest, WithoutAnEngineTheJoinFailsAfterTheTimeOut) {
  // Has to be installed before makeRecorded(), which creates the manager. With no engine to answer
  // the join, only the time-out can end the start.
  lmplatform::ScopedRtcEngineFactory noEngine(nullptr);
  makeRecorded();
  startJoined();
  run(LMVideoChat::kJoinTimeout);
  EXPECT_EQ(starts_.now(), Strings{"RTC.JoinChannelFailed"});
}

// ---- readiness probe, Ready, keep-alive, exit ----

TEST_F(VideoChatTest, TheProbeGoesEveryTwoSecondsUntilReady) {
  makeRecorded();
  Strings order;
  // Both callbacks append to the same list, so the list shows their order: the application hears
  // of readiness before the conversation connects.
  chat_->setOnReadyToSpeech([&] { order.push_back("ready"); });
  spy_->onConnect = [&] { order.push_back("connect"); };
  startJoined();
  EXPECT_EQ(starts_.now(), Strings{"joined"});
  // Two steps of one second make a single period, so time has to add up across advances. Probes go
  // out at seconds 0, 2 and 4, with ids ending in 721692800, 721692802 and 721692804.
  run(1.0);
  run(1.0);
  run(2.0);
  const std::string id = "IsReady test_is_ready_";
  EXPECT_EQ(sent(), (Strings{id + std::to_string(kSince2001), id + std::to_string(kSince2001 + 2),
                             id + std::to_string(kSince2001 + 4)}));
  const std::vector<uint8_t> first = engine().sentMessages().at(0).data;
  const Json::Value probe = parse(std::string(first.begin(), first.end()));
  // readinessProbe() takes the time since 1970, while the id it builds counts from 2001.
  EXPECT_EQ(probe, LMVideoChat::readinessProbe(1.7e9));
  EXPECT_EQ(probe["header"]["namespace"], "VoiceChat");
  EXPECT_FALSE(probe.isMember("payload"));

  // The namespace differs on purpose: the name "Ready" alone decides. The message also ends the
  // probe, so the next 10 seconds add none to the three already sent.
  ASSERT_TRUE(message(R"({"header":{"name":"Ready","namespace":"Other"}})"));
  EXPECT_EQ(order, (Strings{"ready", "connect"}));
  EXPECT_EQ(consoleCount("[RTC] All parties joined channel."), 1u);
  run(10.0);
  EXPECT_EQ(sent().size(), 3u);
  // Every Ready again.
  ASSERT_TRUE(message(R"({"header":{"name":"Ready"}})"));
  EXPECT_EQ(order, (Strings{"ready", "connect", "ready", "connect"}));
}

// Each start sends a probe at once, which makes 2; after that a period adds just one, giving 3 and
// then 4. Had the first start's timer survived, the first period alone would give 4.
TEST_F(VideoChatTest, ASecondStartLeavesOneProbeAndExitStopsIt) {
  makeRecorded();
  startJoined();
  startJoined();
  EXPECT_EQ(sent().size(), 2u);  // one at each start
  run(2.0);
  EXPECT_EQ(sent().size(), 3u);
  run(2.0);
  EXPECT_EQ(sent().size(), 4u);

  const size_t leaves = factory_->log()->count("leaveChannel");
  // Disconnects the manager at once but leaves the channel half a second later: after 0.4 s there
  // is no new leave, after 0.5 s exactly one.
  chat_->exit();
  EXPECT_EQ(spy_->calls(), Strings{"disconnect"});
  run(0.4);
  EXPECT_EQ(factory_->log()->count("leaveChannel"), leaves);
  run(0.1);
  EXPECT_EQ(factory_->log()->count("leaveChannel"), leaves + 1);
  run(10.0);
  EXPECT_EQ(sent().size(), 4u);
}

// exit() before the credential answer or the join's result: nothing of that
// start joins or probes afterwards; a join that still enters the channel
// leaves it at once.
TEST_F(VideoChatTest, AfterAnEarlyExitNothingJoinsOrProbes) {
  struct Case {
    std::string name;
    bool exitBeforeAnswer;  // else between the join and its result
    double wait;            // after exit(), before the join is answered
    std::string result;
    size_t joins;
  };
  // The waits put the join's answer on either side of a deadline: 1 second lies past the delayed
  // leave but before the join time-out, the last case past both.
  const Case cases[] = {
      {"exit before the credentials", true, 0, "RTC.AuthFailed", 0},
      {"exit during the join, joined after the delayed leave", false, 1.0, "RTC.JoinChannelFailed",
       1},
      {"exit during the join, joined after its time-out", false, LMVideoChat::kJoinTimeout + 1,
       "RTC.JoinChannelFailed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine().setJoinAnswer(std::nullopt);
    makeRecorded();
    Starts starts;
    factory_->log()->clear();
    chat_->start(starts.add());
    if (c.exitBeforeAnswer) chat_->exit();
    ASSERT_TRUE(http_->answer({std::string(kCredentials), 200, std::nullopt}));
    if (!c.exitBeforeAnswer) chat_->exit();
    EXPECT_EQ(factory_->log()->count("joinChannel"), c.joins);
    run(c.wait);
    // Taken after the wait, so the delayed leave is already counted. The one further leave below
    // can then come only from the late join.
    const size_t leaves = factory_->log()->count("leaveChannel");
    if (c.joins > 0) {
      ASSERT_TRUE(engine().answerJoin(0));                            // the channel is entered late
      EXPECT_EQ(factory_->log()->count("leaveChannel"), leaves + 1);  // and left at once
    }
    run(10.0);
    // One result per start, even where both the time-out and the late answer occurred.
    EXPECT_EQ(starts.now(), Strings{c.result});
    EXPECT_TRUE(sent().empty());  // no probe
  }
}

// After exit() a "Ready" starts nothing and processed audio stays out of the
// channel, while the agent's answers (to the Stop request) still reach the
// manager; a new start() runs as the first did.
TEST_F(VideoChatTest, AfterExitReadyIsIgnoredAndNoAudioIsPushed) {
  makeRecorded();
  int ready = 0;
  chat_->setOnReadyToSpeech([&] { ++ready; });
  startJoined();
  chat_->sendKeepLiveMsg();  // queued, then overtaken by exit()
  chat_->exit();
  // Drops the "disconnect" of the exit, so the list below holds only what the two messages caused.
  spy_->clear();
  ASSERT_TRUE(message(R"({"header":{"name":"Ready"}})"));
  ASSERT_TRUE(message(R"({"header":{"name":"Stopped"}})"));
  EXPECT_EQ(ready, 0);
  EXPECT_EQ(spy_->calls(), Strings{R"(response {"header":{"name":"Stopped"}})"});
  // 320 bytes are 160 samples of 16 bits, which is 10 ms of mono sound at 16000 Hz.
  std::vector<uint8_t> pcm(320, 1);
  spy_->onAudioDataProcessed()(pcm.data(), 320, 16000, 10, 1);
  EXPECT_TRUE(engine().pushedFrames().empty());
  run(60.0);
  EXPECT_EQ(consoleCount("[VoiceChat] send keep_alive msg"), 0u);
  EXPECT_EQ(sent().size(), 1u);  // the first start's probe, none since

  // A new start has to undo what exit() switched off: Ready is acted upon again and processed
  // audio is pushed again, as the checks below show.
  startJoined();
  EXPECT_EQ(starts_.now(), (Strings{"joined", "joined"}));
  EXPECT_EQ(sent().size(), 2u);
  ASSERT_TRUE(message(R"({"header":{"name":"Ready"}})"));
  EXPECT_EQ(ready, 1);
  spy_->onAudioDataProcessed()(pcm.data(), 320, 16000, 10, 1);
  EXPECT_EQ(engine().pushedFrames().size(), 1u);
}

// An exit() that comes while a Ready is handled (here from the application's
// own callback) is not overtaken by the conversation's connect.
TEST_F(VideoChatTest, AnExitDuringReadyStartsNoConversation) {
  makeRecorded();
  startJoined();
  // Here exit() runs in the middle of handling Ready, before the connect. The session has to look
  // again after the callback returns whether it was ended, or "connect" would follow "disconnect".
  chat_->setOnReadyToSpeech([this] { chat_->exit(); });
  ASSERT_TRUE(message(R"({"header":{"name":"Ready"}})"));
  EXPECT_EQ(spy_->calls(), Strings{"disconnect"});
}

// The drain arms the keep-alive timer, so the probe and the keep-alive are both running when the
// session is released. The deinit line appearing right away shows that neither timer keeps the
// session alive, and 60 seconds then cover many probe periods and two keep-alive intervals.
TEST_F(VideoChatTest, AReleasedSessionStopsItsTimers) {
  makeRecorded();
  startJoined();
  chat_->sendKeepLiveMsg();
  main_->drain();
  chat_.reset();
  EXPECT_EQ(consoleCount("Video Chat deinit."), 1u);
  run(60.0);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(consoleCount("[VoiceChat] send keep_alive msg"), 0u);
}

// A session released right after exit() leaves the channel as it goes
// instead of staying in it: the delayed leave finds no session any more.
TEST_F(VideoChatTest, ASessionReleasedRightAfterExitLeavesTheChannel) {
  makeRecorded();
  startJoined();
  const size_t leaves = factory_->log()->count("leaveChannel");
  chat_->exit();
  // Shorter than the half-second delay, so the leave is still outstanding when the session is
  // released. The release itself must then leave, and the later expiry of the delay must not add a
  // second leave.
  run(0.1);
  chat_.reset();
  EXPECT_EQ(factory_->log()->count("leaveChannel"), leaves + 1);
  run(1.0);
  EXPECT_EQ(factory_->log()->count("leaveChannel"), leaves + 1);
}

// No start is needed: the keep-alive runs on its own timer and only tells the manager. The first
// tick comes after a full interval, not at once, and a second call replaces the timer instead of
// adding one, so each interval yields a single line.
TEST_F(VideoChatTest, TheKeepAliveTicksEveryThirtySecondsUntilExit) {
  makeRecorded();
  chat_->sendKeepLiveMsg();
  chat_->sendKeepLiveMsg();  // one timer in the end
  main_->drain();
  run(LMVideoChat::kKeepAliveInterval - 1.0);
  EXPECT_EQ(consoleCount("[VoiceChat] send keep_alive msg"), 0u);
  run(1.0);
  EXPECT_EQ(consoleCount("[VoiceChat] send keep_alive msg"), 1u);
  EXPECT_EQ(spy_->calls(),
            Strings{R"(update {"attributes":{"keep_alive":"true"},"type":"update_info"})"});
  run(30.0);
  EXPECT_EQ(consoleCount("[VoiceChat] send keep_alive msg"), 2u);
  chat_->exit();
  run(90.0);
  EXPECT_EQ(consoleCount("[VoiceChat] send keep_alive msg"), 2u);
  EXPECT_TRUE(engine().sentMessages().empty());  // nothing reaches the channel
}

// What counts is a JSON object whose `header` is itself an object; an empty header or a name that
// is a number still passes. Names are case-sensitive, so "ready" is forwarded like any other
// message and is not taken for "Ready". No start is needed for messages to arrive.
TEST_F(VideoChatTest, DataMessagesWithAHeaderGoToTheManager) {
  makeRecorded();
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"header":{"name":"Started","dialogId":"d"},"payload":{}})", true},
      {R"({"header":{"name":"ready"}})", true},
      {R"({"header":{"name":5}})", true},
      {R"({"header":{}})", true},
      {R"({"header":"Ready"})", false},
      {R"({"payload":{}})", false},
      {R"(["header"])", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    spy_->clear();
    ASSERT_TRUE(message(c.first));
    if (c.second) {
      EXPECT_EQ(spy_->calls(), Strings{"response " + compact(parse(c.first))}) << c.first;
    } else {
      EXPECT_TRUE(spy_->calls().empty()) << c.first;
    }
  }
  EXPECT_EQ(consoleCount("All parties"), 0u);
}

// ---- callbacks ----

TEST_F(VideoChatTest, EveryReportReachesItsCallback) {
  makeRecorded();
  Strings seen;
  chat_->setOnMessageReceived(
      [&](const LMVoiceChatMessage& m) { seen.push_back("message " + *m.text); });
  chat_->setOnStateChanged(
      [&](LMVoiceChatState s) { seen.push_back("state " + std::string(rawValue(s))); });
  chat_->setOnVolumeChanged([&](float level, LMVolumeSourceType source) {
    // Levels are rounded to whole hundredths, which makes them safe to compare as text: 0.25
    // becomes 25, and the agent's 51 of 255 is 0.2 and becomes 20. The entry for user "0" leads to
    // no report of its own.
    seen.push_back("volume " + std::to_string(rawValue(source)) + " " +
                   std::to_string(std::lround(level * 100)));
  });
  chat_->setOnChatTimerChanged([&](int64_t s) { seen.push_back("timer " + std::to_string(s)); });
  chat_->setOnFirstFrameReceived([&] { seen.push_back("first frame"); });
  chat_->setOnErrorReceived([&](const LMError& e) { seen.push_back("error " + e.key()); });

  spy_->didReceiveChatMessage()(LMVoiceChatMessage(LMVoiceChatMessageType::speaking, "hi", true));
  spy_->voiceChatStateDidChange()(LMVoiceChatState::thinking);
  spy_->onRecordingVolumeChanged()(0.25f);
  spy_->usageTimeManager().durationSecondsChanged()(7);
  ASSERT_TRUE(engine().raiseAudioVolume(
      std::vector<lmplatform::RtcUserVolumeInfo>{{"0", 255}, {"agent-1", 51}}, 0));
  ASSERT_TRUE(engine().raiseFirstVideoFrame("agent-1", 1, 120));
  spy_->conversationFailed()(LMError("VoiceChat.40000001", "failed"));
  EXPECT_EQ(seen, (Strings{"message hi", "state Thinking", "volume 0 25", "timer 7", "volume 1 20",
                           "first frame", "error VoiceChat.40000001"}));

  // Dialog requests go out as data messages.
  spy_->requestDataReady()(14, parse(R"({"header":{"name":"Start"}})"));
  EXPECT_EQ(sent(), Strings{"Start"});
}

TEST_F(VideoChatTest, AFailureLeavesTheChannelBeforeTheApplicationHearsOfIt) {
  makeRecorded();
  startJoined();
  const size_t leaves = factory_->log()->count("leaveChannel");
  size_t leavesSeen = 0;
  // Takes the leave count at the moment the callback runs, because a check after the failure could
  // not tell which of the two came first.
  chat_->setOnErrorReceived(
      [&](const LMError&) { leavesSeen = factory_->log()->count("leaveChannel"); });
  spy_->conversationFailed()(LMError("VoiceChat.1", "x"));
  EXPECT_EQ(leavesSeen, leaves + 1);
  // The probe keeps going, the core is not disconnected.
  run(2.0);
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_TRUE(spy_->calls().empty());
}

TEST_F(VideoChatTest, ProcessedAudioIsPushedOnlyWithoutTheSystemsEchoCancellation) {
  std::vector<uint8_t> pcm(320, 1);
  // Only the session's flag varies, while the RTC manager's stays off. Without system echo
  // cancellation the processed frame has to be pushed into the channel, otherwise not. The count
  // is compared with a baseline, since the engine's list spans both rounds.
  for (bool systemAEC : {false, true}) {
    make(LMRequestConfig("https://auth.example/", std::nullopt, std::nullopt), makeParams(),
         systemAEC, /*rtcSystemAEC=*/false);
    const size_t before = engine().pushedFrames().size();
    spy_->onAudioDataProcessed()(pcm.data(), 320, 16000, 10, 1);
    EXPECT_EQ(engine().pushedFrames().size(), before + (systemAEC ? 0 : 1)) << systemAEC;
  }
}

TEST_F(VideoChatTest, AudioFramesReachTheManagerWithTheirByteCount) {
  makeRecorded();
  std::vector<int16_t> pcm(960, 100);
  const auto address = reinterpret_cast<uintptr_t>(pcm.data());
  // The frame carries the buffer's address as an integer and does not own it, so pcm has to live
  // through each call. Its 1920 bytes cover the largest valid frame used here.
  auto frame = [&](int32_t samples, int32_t bytesPerSample, uintptr_t ptr) {
    RtcAudioFrame f;
    f.numOfSamples = samples;
    f.bytesPerSample = bytesPerSample;
    f.numOfChannels = 1;
    f.samplesPerSec = 48000;
    f.dataPtr = ptr;
    return f;
  };
  // The manager is told bytes, not samples: 480 * 2 = 960 for the remote frame and 160 * 2 = 320
  // for the captured one.
  EXPECT_EQ(engine().raiseRemoteUserAudioFrame("agent-1", frame(480, 2, address)), true);
  EXPECT_EQ(engine().raiseCapturedAudioFrame(frame(160, 2, address)), true);
  // Dropped: no bytes, a negative count, a count past 32 bits.
  engine().raiseRemoteUserAudioFrame("agent-1", frame(480, 2, 0));
  engine().raiseRemoteUserAudioFrame("agent-1", frame(-480, 2, address));
  engine().raiseRemoteUserAudioFrame("agent-1", frame(480, -2, address));
  engine().raiseRemoteUserAudioFrame("agent-1",
                                     frame(std::numeric_limits<int32_t>::max(), 2, address));
  engine().raiseCapturedAudioFrame(frame(std::numeric_limits<int32_t>::min(), 4, address));
  EXPECT_EQ(spy_->calls(), (Strings{"ref 960", "mic 320"}));
}

// Each scenario: the records in order (as 16-byte status/sequence pairs, or
// raw payloads), the reports to the core, and the stored pair at the end.
TEST_F(VideoChatTest, AvatarRecordsInTheVideosSupplementaryData) {
  // A record is two 64-bit integers, status first, each with its lowest byte first: in record(1,
  // 5) byte 0 is 1, byte 8 is 5 and the rest are 0. The conversion to unsigned gives negative
  // values a defined bit pattern, so -1 becomes eight bytes of 0xff.
  auto record = [](int64_t status, int64_t sequence) {
    uint8_t raw[16];
    for (int i = 0; i < 8; ++i) {
      raw[i] = static_cast<uint8_t>(static_cast<uint64_t>(status) >> (8 * i));
      raw[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(sequence) >> (8 * i));
    }
    return lm_base64Encode(std::string(reinterpret_cast<char*>(raw), 16));
  };
  // The members stand in alphabetical order to match the text that the spy records.
  auto report = [](int64_t from, int64_t to, int64_t seq) {
    return "response {\"from_state\":" + std::to_string(from) +
           ",\"seq_id\":" + std::to_string(seq) + ",\"to_state\":" + std::to_string(to) + "}";
  };
  struct Scenario {
    std::string name;
    Strings payloads;
    Strings reports;
    size_t consoleLines;
    std::pair<int64_t, int64_t> stored;
  };
  // A session begins with status 2 and sequence -1. A record is reported if its status changes and
  // its sequence is newer, or if the stored sequence is -1. In either case it is logged and
  // stored. So after (1, 9) the record (3, 4) is stored unreported, and (1, 5) is then reported as
  // a change from 3, because 5 follows 4. After a stored -1, even -5 counts as new.
  const std::vector<Scenario> scenarios = {
      {"first status 2", {record(2, 0)}, {}, 1, {2, 0}},
      {"first other status", {record(1, 5), record(1, 6)}, {report(2, 1, 5)}, 2, {1, 6}},
      {"stale record",
       {record(1, 9), record(3, 4), record(1, 5)},
       {report(2, 1, 9), report(3, 1, 5)},
       3,
       {1, 5}},
      {"sequence -1 resets",
       {record(1, 9), record(3, -1), record(1, -5)},
       {report(2, 1, 9), report(3, 1, -5)},
       3,
       {1, -5}},
      {"negative first sequence", {record(1, -7)}, {report(2, 1, -7)}, 1, {1, -7}},
      {"not 16 bytes, not strict base64, not UTF-8",
       {lm_base64Encode(std::string(15, 'a')), lm_base64Encode(std::string(17, 'a')),
        record(1, 1) + "\n", record(1, 1) + std::string(1, '\0'), "AQAAAAAAAAABAAAAAAAAAA",
        std::string("\xff\xfe")},
       {},
       0,
       {2, -1}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    makeRecorded();
    // Each scenario needs a new session, because status and sequence carry over from record to
    // record within one.
    EXPECT_EQ(chat_->rtcAvatarStatusId(), 2);
    EXPECT_EQ(chat_->rtcSequentialId(), -1);
    console_.clear();
    for (const std::string& p : s.payloads) {
      ASSERT_TRUE(engine().raiseMediaExtensionMsg("agent-1", 5, bytes(p)));
    }
    EXPECT_EQ(spy_->calls(), s.reports);
    EXPECT_EQ(consoleCount("[RTC] SEI: "), s.consoleLines);
    EXPECT_EQ(std::make_pair(chat_->rtcAvatarStatusId(), chat_->rtcSequentialId()), s.stored);
  }
  // The line's form.
  makeRecorded();
  console_.clear();
  engine().raiseMediaExtensionMsg("agent-1", 5, bytes(record(3, 12)));
  EXPECT_TRUE(console_.contains("[RTC] SEI: 3, 12"));
}

TEST_F(VideoChatTest, LatencyFiguresAtTheEndOfEachResponse) {
  makeRecorded();
  std::vector<std::array<int64_t, 3>> figures;
  chat_->setOnPerformaceDataReceived([&](const LMChatPerformace& p) {
    figures.push_back({p.llmCost(), p.ttsCost(), p.avatarCost()});
  });
  struct Case {
    std::string name;
    std::optional<std::string> info;
    std::array<int64_t, 3> expected;
  };
  const std::string max = std::to_string(std::numeric_limits<int64_t>::max());
  const std::string min = std::to_string(std::numeric_limits<int64_t>::min());
  // Each figure is the gap between neighbouring times: 1500 - 1000 = 500, 1800 - 1500 = 300, 2100
  // - 1800 = 300. A missing time turns each gap it touches into -1, so the absent first token
  // spoils two. Text that is not a number in range counts as 0, hence 1500 - 0 = 1500. Differences
  // that overflow give -1, while negative ones are kept: -5 - 20 = -25.
  const std::vector<Case> cases = {
      {"no object", std::nullopt, {-1, -1, -1}},
      {"four texts",
       R"({"llmRequestTime":"1000","llmFirstTokenTime":"1500","ttsFirstByteTime":"1800",)"
       R"("respondingStartTime":"2100"})",
       {500, 300, 300}},
      {"a number counts as missing",
       R"({"llmRequestTime":"1000","llmFirstTokenTime":1500,"ttsFirstByteTime":"1800",)"
       R"("respondingStartTime":"2100"})",
       {-1, -1, 300}},
      {"letters count as 0",
       R"({"llmRequestTime":"abc","llmFirstTokenTime":"1500"})",
       {1500, -1, -1}},
      {"blanks and values past 64 bits count as 0",
       R"({"llmRequestTime":" 5","llmFirstTokenTime":"99999999999999999999"})",
       {0, -1, -1}},
      {"a difference past 64 bits",
       "{\"llmRequestTime\":\"" + min + "\",\"llmFirstTokenTime\":\"" + max +
           "\",\"ttsFirstByteTime\":\"" + min + "\"}",
       {-1, -1, -1}},
      {"negative differences stand",
       R"({"llmRequestTime":"+20","llmFirstTokenTime":"-5"})",
       {-25, -1, -1}},
  };
  for (const Case& c : cases) {
    figures.clear();
    console_.clear();
    // The callback has to come exactly once per response, even with no object at all.
    spy_->respondingEnded()(c.info ? std::optional<Json::Value>(parse(*c.info)) : std::nullopt);
    ASSERT_EQ(figures.size(), 1u) << c.name;
    EXPECT_EQ(figures[0], c.expected) << c.name;
    const std::string line = "[RT] LLM: " + std::to_string(c.expected[0]) +
                             ", TTS: " + std::to_string(c.expected[1]) +
                             ", Avatar: " + std::to_string(c.expected[2]);
    EXPECT_EQ(consoleCount("setupVoiceChatCallbacks()."), 1u) << c.name;
    EXPECT_EQ(consoleCount(line), 1u) << c.name;
  }
}

// ---- forwarding ----

TEST_F(VideoChatTest, SpeechCallsOnlyInPushToTalk) {
  // Push-to-talk comes last on purpose: the checks after the loop go on with that session and
  // expect its three speech calls at the front of the spy's list.
  for (LMVoiceChatMode mode :
       {LMVoiceChatMode::tap2talk, LMVoiceChatMode::duplex, LMVoiceChatMode::push2talk}) {
    makeRecorded(makeParams(mode));
    chat_->startSpeech();
    chat_->stopSpeech();
    chat_->cancelSpeech();
    if (mode == LMVoiceChatMode::push2talk) {
      EXPECT_EQ(spy_->calls(), (Strings{"startSpeech", "stopSpeech", "cancelSpeech"}));
    } else {
      EXPECT_TRUE(spy_->calls().empty()) << std::string(rawValue(mode));
    }
  }
  bool accepted = false;
  chat_->interrupt([&](bool ok) { accepted = ok; });
  chat_->setDuplexMode(true);
  chat_->requestToRespond("transcript", "hello");
  EXPECT_TRUE(accepted);
  EXPECT_EQ(spy_->calls(), (Strings{"startSpeech", "stopSpeech", "cancelSpeech", "interrupt",
                                    "duplex on", "respond transcript hello"}));
}

TEST_F(VideoChatTest, MutingTheMicrophone) {
  // The library's recorder.
  makeRecorded();
  // Unmuting starts the library's recorder, and muting stops it, so the device's count of running
  // units shows which state holds.
  chat_->muteLocalMic(false);
  EXPECT_EQ(device_->runningUnitCount(), 1u);
  chat_->muteLocalMic(true);
  EXPECT_EQ(device_->runningUnitCount(), 0u);
  // The engine's microphone.
  make(LMRequestConfig("https://auth.example/", std::nullopt, std::nullopt), makeParams(),
       /*useSystemAEC=*/true, /*rtcSystemAEC=*/true);
  // With system echo cancellation on both sides, the same calls go to the engine and appear in its
  // log instead.
  chat_->muteLocalMic(true);
  chat_->muteLocalMic(false);
  EXPECT_EQ(factory_->log()->rendered("muteLocalMic"),
            (Strings{"muteLocalMic(true, 0)", "muteLocalMic(false, 0)"}));
}

TEST_F(VideoChatTest, TheLogsAreSharedOnlyWhileTheyAreCached) {
  makeRecorded();
  auto vc = std::make_shared<lmplatform::FakeViewController>();
  int done = 0;
  // Nothing is cached yet, so no sheet is shown. This completion is not run either: the counter is
  // still 0 after the second export and reaches only 1 at the end.
  chat_->debugExportLogs(vc, [&] { ++done; });
  run(0);
  EXPECT_EQ(vc->presentations().size(), 0u);

  chat_->debugStartLogs();
  EXPECT_TRUE(LMVoiceChatDebugger::shared().isCaching());
  LMLog("a cached line");
  chat_->debugExportLogs(vc, [&] { ++done; });
  run(0);
  ASSERT_EQ(vc->openCount(), 1u);
  EXPECT_EQ(done, 0);
  // Completion waits for the share sheet to close. Only then does the callback run, and caching is
  // off from there on.
  vc->finish(lmplatform::ShareOutcome::kCompleted);
  run(0);
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(LMVoiceChatDebugger::shared().isCaching());
}

TEST_F(VideoChatTest, DebugPushAndView) {
  makeRecorded();
  std::vector<uint8_t> pcm(640, 0);
  // 640 bytes of 16-bit samples make 320 samples, and the 0 returned is the engine's result for
  // the push.
  EXPECT_EQ(chat_->debugPushUserAudioData(pcm.data(), 640), std::optional<int32_t>(0));
  ASSERT_EQ(engine().pushedFrames().size(), 1u);
  EXPECT_EQ(engine().pushedFrames()[0].numOfSamples, 320);

  auto view = std::make_shared<lmplatform::VideoView>("avatar");
  // The view is set before any video exists. The canvas is bound to it only after the agent's
  // track is announced and the main queue has run.
  chat_->setupRTCView(view);
  ASSERT_TRUE(engine().raiseRemoteTrackAvailable("agent-1", 1, 1));
  main_->drain();
  ASSERT_EQ(engine().canvases().size(), 1u);
  ASSERT_TRUE(engine().canvases()[0].has_value());
  EXPECT_EQ(engine().canvases()[0]->view, view);
}

// ---- the session over the loopback engine ----

// A channel whose hub answers a join only two seconds after it was asked,
// with a simulated agent in it, and a spy manager. The RTC engine records
// the microphone itself, so no recorder is involved.
class VideoChatLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    LMVoiceChatDebugger::shared().setIsCaching(false);
    lmplatform::paths::setDocumentsDirectory(dir_.File("Documents"));
    // The channel with its agent is opened first, because the credentials that the tests later
    // answer with come from it.
    creds_ = hub_->openChannel("ch1", "device-1", "agent-1", agent_);
    rtc_ = LMRTCManager::create(/*enableVolumeDetection=*/false, /*useSystemAEC=*/true);
    global_->drain();
    spy_ = SpyManager::make(LMVoiceChatMode::duplex, /*useSystemAEC=*/true);
    chat_ = LMVideoChat::create(
        makeParams(), LMRequestConfig("https://auth.example/", std::nullopt, std::nullopt),
        /*useSystemAEC=*/true, rtc_, spy_);
  }
  void TearDown() override {
    chat_.reset();
    // The hub is flushed between the release and the drains, so that what it still delivers can
    // reach the queues before they are emptied.
    hub_->flush();
    main_->drain();
    global_->drain();
    lmplatform::paths::setDocumentsDirectory("");
  }
  void answerCredentials() {
    // Built from the hub's own credentials, so the join goes to the very channel that the agent
    // sits in.
    ASSERT_TRUE(http_->answer({compact(creds_.authResponse()), 200, std::nullopt}));
  }
  // Moves the clock in steps of 10 ms, running the hub and both queues.
  void run(double seconds) {
    // Small steps keep timers and delayed hub deliveries in their natural order, which one big
    // jump might blur. Rounding guards the step count against fractions, so 7.5 seconds are 750
    // steps. The hub is flushed after each pass over the queues, because their work may send
    // something through it that queues more.
    for (long i = std::lround(seconds / 0.01); i > 0; --i) {
      clock_->advance(0.01);
      hub_->flush();
      while (main_->drain() + global_->drain() > 0) hub_->flush();
    }
  }
  size_t received(const std::string& name) {
    size_t n = 0;
    for (const std::string& r : agent_->receivedNames()) n += r == name;
    return n;
  }
  static lmplatform::LoopbackHub::Options slowJoins() {
    lmplatform::LoopbackHub::Options options;
    // Four times the half-second leave delay, so a session that exits during its join has already
    // left when the join lands.
    options.joinDelaySeconds = 2.0;
    return options;
  }

  std::shared_ptr<lmplatform::VirtualClock> clock_ = std::make_shared<lmplatform::VirtualClock>();
  lmplatform::ScopedClock useClock_{clock_};
  std::shared_ptr<lmplatform::ManualQueue> main_ = lmplatform::ManualQueue::create("main");
  lmplatform::ScopedMainQueue useMain_{main_};
  std::shared_ptr<lmplatform::ManualQueue> global_ = lmplatform::ManualQueue::create("global");
  lmplatform::ScopedGlobalQueue useGlobal_{global_};
  // Has to precede the factory guard below, whose initializer hands this hub to the factory.
  std::shared_ptr<lmplatform::LoopbackHub> hub_ = lmplatform::LoopbackHub::create(slowJoins());
  std::shared_ptr<lmplatform::SimulatedAgent> agent_ = lmplatform::SimulatedAgent::create();
  lmplatform::ScopedRtcEngineFactory useFactory_{
      std::make_shared<lmplatform::LoopbackRtcEngineFactory>(hub_)};
  std::shared_ptr<RecordingHttpClient> http_ = std::make_shared<RecordingHttpClient>();
  lmplatform::ScopedHttpClient useHttp_{http_};
  lmplatform::console::ScopedCapture console_;
  convsdk::test::TempDir dir_{"video_chat_loopback_test"};
  lmplatform::LoopbackCredentials creds_;
  Starts starts_;
  std::shared_ptr<LMRTCManager> rtc_;
  std::shared_ptr<SpyManager> spy_;
  std::shared_ptr<LMVideoChat> chat_;
};

// The user ends the session while the join is on its way; the join lands
// after the delayed leave. The session must not stay in the channel, probe
// or start a conversation; started again, it joins as usual.
TEST_F(VideoChatLoopbackTest, ASessionExitedDuringItsJoinDoesNotStayInTheChannel) {
  chat_->start(starts_.add());
  answerCredentials();
  run(0.5);
  chat_->exit();
  // The join is asked for at second 0 and the exit comes at 0.5, so the leave falls at 1.0 and the
  // join lands at 2.0. These 7.5 seconds run on to 8.0, time enough for a wrongly started probe to
  // reach the agent.
  run(LMVideoChat::kLeaveDelay + 2.0 + 5.0);  // the leave, the join, two probe periods
  EXPECT_FALSE(agent_->deviceJoined());
  EXPECT_EQ(received("IsReady"), 0u);
  EXPECT_EQ(starts_.now(), Strings{"RTC.JoinChannelFailed"});
  EXPECT_EQ(spy_->calls(), Strings{"disconnect"});

  // The same session started again: joined, probed, ready, connected.
  spy_->clear();
  chat_->start(starts_.add());
  answerCredentials();
  // Two seconds pass until the join is answered; the third leaves time for the probe, the agent's
  // Ready and the connect.
  run(3.0);
  EXPECT_TRUE(agent_->deviceJoined());
  EXPECT_GE(received("IsReady"), 1u);
  EXPECT_EQ(starts_.now(), (Strings{"RTC.JoinChannelFailed", "joined"}));
  const Strings calls = spy_->calls();
  // Counts the connects instead of comparing the whole list, because other calls may be recorded
  // around them.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "connect"), 1);
}

}  // namespace
