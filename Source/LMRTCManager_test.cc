/*
 * Drives the RTC wrapper against a recording engine and checks both directions: calls going down
 * are compared as rendered text in the factory's log, and events raised by the engine are followed
 * up into the installed closures. The wrapper's own log lines are read back from the captured
 * console. Main and global queues are manual, so queued work runs only when a test drains them,
 * which makes "queued but not yet run" something a test can check. Engine results have to be set
 * before the call that uses them, and the logs are cleared where only later calls should count.
 */
#include "Source/LMRTCManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Source/LMVoiceChatDebugger.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/system/paths.h"
#include "tests/support/platform/console_capture.h"
#include "tests/support/platform/recording_rtc_engine.h"

namespace {

using lmplatform::RecordingRtcEngine;
using lmplatform::RecordingRtcEngineFactory;
using lmplatform::RtcAudioFrame;
using lmplatform::RtcUserVolumeInfo;
using lmplatform::VideoView;
using Strings = std::vector<std::string>;

// Looked for as a substring in console lines and rendered calls, so it has to be a text that
// nothing else would print by chance.
constexpr const char* kToken = "SENTINEL-TOKEN-7f3a9c";

// One byte per character and no terminator, so the byte counts in the wrapper's log lines equal
// the size of the string passed here.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The wrapper over the recording engine, with manual main and global queues,
// a Documents folder of its own and the console captured (the debugger
// prints there while it does not cache).
class RTCManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The debugger is a shared object that outlives a test, so the mode is set again before each
    // one.
    LMVoiceChatDebugger::shared().setIsCaching(false);
    // The process id keeps test processes running side by side out of each other's folder.
    docs_ =
        std::filesystem::temp_directory_path() / ("rtc_manager_test_" + std::to_string(getpid()));
    // Has to come before a wrapper is created, because set-up builds the engine's log directory
    // from it.
    lmplatform::paths::setDocumentsDirectory(docs_.string());
  }
  void TearDown() override {
    lmplatform::paths::setDocumentsDirectory("");
    std::error_code ec;
    // The overload with an error code does not throw, so a folder that was never created or cannot
    // be removed does not fail the test.
    std::filesystem::remove_all(docs_, ec);
  }

  std::shared_ptr<LMRTCManager> make(bool volume = false, bool systemAEC = false) {
    auto rtc = LMRTCManager::create(volume, systemAEC);
    // With volume detection on, creation leaves a block on the global queue. Running it here keeps
    // it from appearing among the calls a test compares later.
    global_->drain();
    return rtc;
  }
  // The engine belongs to the factory, not to a wrapper, so a test can set results before creating
  // a wrapper and raise events after releasing one.
  RecordingRtcEngine& engine() { return *factory_->engine(); }
  Strings calls() { return factory_->log()->rendered(); }
  // The message part of the wrapper's log lines, in order.
  Strings logged() {
    // Lines printed straight to the console, such as the SDK version, lack the marker and are
    // skipped. For the others the search for the separator starts at the marker and 3 is the
    // length of " | ", so "... | [RTC] leaveChannel: 0" gives "[RTC] leaveChannel: 0".
    Strings out;
    for (const std::string& line : console_.lines()) {
      const size_t at = line.find("LMRTCManager.cc log(_:).");
      if (at == std::string::npos) continue;
      out.push_back(line.substr(line.find(" | ", at) + 3));
    }
    return out;
  }
  bool loggedContains(const std::string& text) {
    for (const std::string& m : logged())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
  // Passing std::nullopt as the remote user gives credentials without an agent, for which the join
  // subscribes to nobody.
  void setAuth(LMRTCManager& rtc, std::optional<std::string> remote = "agent-1") {
    rtc.setChannelAuth(RTCAuthInfo("app-1", "ch1", "u1", "", 1700000000, kToken), remote);
  }

  // The order of these members matters. Each scoped override comes after the object it installs,
  // so it is built later and destroyed earlier, and the override never outlives its object.
  std::shared_ptr<RecordingRtcEngineFactory> factory_ =
      std::make_shared<RecordingRtcEngineFactory>();
  lmplatform::ScopedRtcEngineFactory use_factory_{factory_};
  std::shared_ptr<lmplatform::ManualQueue> main_ = lmplatform::ManualQueue::create("main");
  lmplatform::ScopedMainQueue use_main_{main_};
  std::shared_ptr<lmplatform::ManualQueue> global_ = lmplatform::ManualQueue::create("global");
  lmplatform::ScopedGlobalQueue use_global_{global_};
  lmplatform::console::ScopedCapture console_;
  std::filesystem::path docs_;
};

TEST_F(RTCManagerTest, SetUpRunsTheEngineCallsInOrderInBothMicrophoneModes) {
  const std::string extras =
      R"({"user_specified_texture_decode":"TRUE","user_specified_codec_type":)"
      R"("CODEC_TYPE_HARDWARE_ENCODER_HARDWARE_DECODER"})";
  // Shared by both microphone modes. The whole list is compared for equality, so a call that is
  // added, dropped or moved in set-up fails the test.
  const Strings head = {
      "getSdkVersion()",
      "sharedInstance(delegate, " + extras + ")",
      "leaveChannel()",
      "publishLocalAudioStream(true)",
      "publishLocalVideoStream(false)",
      "setDefaultSubscribeAllRemoteAudioStreams(true)",
      "setDefaultSubscribeAllRemoteVideoStreams(true)",
      "muteAllRemoteAudioPlaying(false)",
      "setChannelProfile(0)",
      "setAudioProfile(1, 768)",
      "setAudioOnlyMode(false)",
      "registerAudioFrameObserver(observer)",
      "enableAudioFrameObserver(true, 5, nil)",
      R"(setParameter({"data":{"enablePubDataChannel":true,"enableSubDataChannel":true}, )"
      R"("net":{"enable_ai_low_latency_channel_mode":true}}))",
  };
  // The last calls of set-up, after the part that depends on the mode. The log directory is the
  // "voices" folder below the Documents folder set in SetUp().
  const Strings tail = {
      "enableAudioFrameObserver(true, 3, {sampleRate:unset, channels:unset})",
      "setLogLevel(3)",
      "setLogDirPath(" + docs_.string() + "/voices)",
  };
  struct Case {
    bool systemAEC;
    Strings middle;
    Strings logLines;
  };
  // The modes differ only here: without system echo cancellation the device recording is switched
  // off and an external stream is added for pushed audio; with it a further frame observer
  // position is enabled and nothing is logged.
  const Case cases[] = {
      {false,
       {R"(setParameter({"audio":{"enable_system_audio_device_record":"FALSE"}}))",
        "addExternalAudioStream({channels:1, sampleRate:16000, playoutVolume:0, "
        "publishVolume:100, publishStream:0})"},
       {"added external audio stream: 7"}},
      {true, {"enableAudioFrameObserver(true, 0, {sampleRate:2, channels:1})"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.systemAEC);
    // Both rounds use the same factory and console, so the first round's calls and lines would
    // otherwise be compared in the second.
    factory_->log()->clear();
    console_.clear();
    // Set before create(), which adds the stream during set-up. The 7 has to come back in the log
    // line of the first case.
    engine().setAddExternalAudioStreamResult(7);
    auto rtc = LMRTCManager::create(/*enableVolumeDetection=*/true, c.systemAEC);
    Strings expected = head;
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    // Compared before the global queue is drained, so the volume indication must not be in the
    // list yet.
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(logged(), c.logLines);
    ASSERT_FALSE(console_.lines().empty());
    EXPECT_EQ(console_.lines().front(), "[RTC] SDK version: recording-1.0");

    // The volume indication is enabled after the hop to the global queue.
    global_->drain();
    EXPECT_EQ(calls().back(), "enableAudioVolumeIndication(1000, 3, 0)");
    // The engine holds base class pointers. The wrapper has more than one base, and their
    // addresses can differ, so each comparison casts to the base in question.
    EXPECT_EQ(engine().delegate().get(), static_cast<lmplatform::RtcEngineDelegate*>(rtc.get()));
    EXPECT_EQ(engine().observer().get(),
              static_cast<lmplatform::RtcAudioFrameDelegate*>(rtc.get()));
  }
  // Without volume detection nothing is queued.
  factory_->log()->clear();
  // The returned wrapper is dropped at once. The zero count of "destroy" further down therefore
  // also shows that releasing wrappers leaves the shared engine alone.
  LMRTCManager::create(false, false);
  EXPECT_EQ(global_->pendingCount(), 0u);
  EXPECT_EQ(factory_->log()->count("enableAudioVolumeIndication"), 0u);

  // The shared engine is destroyed on a global queue, and only by destroy().
  EXPECT_EQ(factory_->log()->count("destroy"), 0u);
  // Only queues the work: the count is still 0 after the call and the engine call appears with the
  // drain.
  LMRTCManager::destroy();
  EXPECT_EQ(factory_->log()->count("destroy"), 0u);
  global_->drain();
  EXPECT_EQ(calls().back(), "destroy()");
}

TEST_F(RTCManagerTest, WithoutAnEngineNothingIsJoinedAndTheResultsSaySo) {
  // Replaces the fixture's factory until the test ends, so the fixture's log has to stay empty
  // throughout.
  lmplatform::ScopedRtcEngineFactory none(nullptr);
  // Volume detection is on so that the block queued on the global queue also runs once without an
  // engine.
  auto rtc = make(true, false);
  EXPECT_EQ(console_.lines().front(), "[RTC] SDK version: ");
  EXPECT_TRUE(loggedContains("added external audio stream: nil"));
  setAuth(*rtc);
  bool called = false;
  rtc->joinRTCChannel([&](bool) { called = true; });
  // The completion is not called with false, it is not called at all. A caller needs its own
  // time-out, as LMVideoChat::join has.
  EXPECT_FALSE(called);
  EXPECT_FALSE(rtc->leaveRTCChannel());
  // Without an engine there is no result code; -1 takes its place here and in the push and send
  // below.
  EXPECT_EQ(logged().back(), "[RTC] leaveChannel: -1");
  const uint8_t pcm[4] = {};
  EXPECT_EQ(rtc->pushUserAudioData(pcm, 4), std::optional<int32_t>(-1));
  rtc->sendDataChannelMsg(Json::Value(Json::objectValue));
  EXPECT_EQ(logged().back(), "[RTC] sendDataChannelMsg: -1, data {}");
  EXPECT_TRUE(calls().empty());
}

TEST_F(RTCManagerTest, JoinLeavesSubscribesTheAgentAndReportsTheResultCode) {
  struct Case {
    int32_t code;
    std::optional<std::string> remote;
    bool joined;
  };
  // Code 5 gives false and code 0 gives true. The third case has no agent, so the subscription
  // drops out while the join still goes ahead.
  for (const Case& c :
       {Case{5, "agent-1", false}, Case{0, "agent-1", true}, Case{0, std::nullopt, true}}) {
    SCOPED_TRACE(c.code);
    auto rtc = make();
    setAuth(*rtc, c.remote);
    // Cleared after the credentials are set, so the comparison below covers the calls of the join
    // alone.
    factory_->log()->clear();
    std::vector<bool> results;
    rtc->joinRTCChannel([&](bool ok) { results.push_back(ok); });
    // The order is part of the check: the old channel is left first, and the agent is subscribed
    // before the channel is joined.
    Strings expected = {"leaveChannel()"};
    if (c.remote) expected.push_back("subscribeRemoteMediaStream(agent-1, 3, true, true)");
    expected.push_back("joinChannel(<credentials>, u1)");
    EXPECT_EQ(calls(), expected);
    EXPECT_TRUE(results.empty());  // the result comes later, from the engine

    ASSERT_TRUE(engine().answerJoin(c.code));
    EXPECT_EQ(results, std::vector<bool>{c.joined});
    // The playout volume is set whatever the result was, also in the case with code 5.
    EXPECT_EQ(calls().back(), "setPlayoutVolume(100)");
    EXPECT_EQ(logged().back(), "[RTC] joinChannel result 1: error:" + std::to_string(c.code) +
                                   " channel:ch1 userId:u1");
  }
}

TEST_F(RTCManagerTest, JoinWithoutCredentialsOnlyLeaves) {
  auto rtc = make();
  factory_->log()->clear();
  bool called = false;
  rtc->joinRTCChannel([&](bool) { called = true; });
  // The leave comes before the check for credentials, so a join without them still ends a channel
  // that was open.
  EXPECT_EQ(calls(), Strings{"leaveChannel()"});
  EXPECT_EQ(engine().pendingJoins(), 0u);
  // As without an engine, the completion is dropped unanswered rather than called with false.
  EXPECT_FALSE(called);
  // The console was not cleared, so the stream line from set-up comes first.
  EXPECT_EQ(logged(), (Strings{"added external audio stream: 1", "[RTC] joinChannel called.",
                               "[RTC] leaveChannel: 0"}));
}

TEST_F(RTCManagerTest, CredentialsAreCopiedIntoOneReusedObjectAndNeverLogged) {
  auto rtc = make();
  rtc->setChannelAuth(RTCAuthInfo("a1", "c1", "u1", "n1", 11, "first-secret"), "agent");
  // A join without a completion is allowed.
  rtc->joinRTCChannel(nullptr);
  // The empty nonce has to replace "n1" from the first call; a reused object that skipped empty
  // values would keep the old one.
  rtc->setChannelAuth(RTCAuthInfo("a2", "c2", "u2", "", 22, "second-secret"), std::string());
  rtc->joinRTCChannel(nullptr);

  const auto objects = engine().joinCredentialObjects();
  ASSERT_EQ(objects.size(), 2u);
  // Equal pointers: both joins passed the same credentials object, refilled in between.
  EXPECT_EQ(objects[0], objects[1]);
  const auto creds = engine().joinCredentials();
  EXPECT_EQ(creds[1].appId(), "a2");
  EXPECT_EQ(creds[1].channelId(), "c2");
  EXPECT_EQ(creds[1].userId(), "u2");
  EXPECT_EQ(creds[1].nonce(), "");
  EXPECT_EQ(creds[1].timestamp(), 22);
  EXPECT_EQ(creds[1].token(), "second-secret");
  // An empty remote user is still a remote user.
  EXPECT_EQ(factory_->log()->rendered("subscribeRemoteMediaStream"),
            (Strings{"subscribeRemoteMediaStream(agent, 3, true, true)",
                     "subscribeRemoteMediaStream(, 3, true, true)"}));
  EXPECT_TRUE(loggedContains(
      "[RTC] setChannelAuth: appId: a1, channelId: c1, userId: u1, nonce: n1, timestamp: 11"));
  // A server that also puts the token into another value: that value is
  // not shown either.
  rtc->setChannelAuth(RTCAuthInfo("app-third-secret", "c3", "u3", "", 33, "third-secret"),
                      std::string());
  EXPECT_TRUE(loggedContains(
      "[RTC] setChannelAuth: appId: <redacted>, channelId: c3, userId: u3, nonce: , timestamp: "
      "33"));
  // All three tokens contain "secret", and so does the third app id, so one search covers every
  // value that must not be shown.
  for (const std::string& line : console_.lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST_F(RTCManagerTest, LeaveReportsWhetherTheEngineAnsweredZero) {
  auto rtc = make();
  // Any code but zero counts as a failed leave: 0 gives true, -3 gives false, and the log keeps
  // the code itself.
  for (int32_t code : {0, -3}) {
    engine().setLeaveResult(code);
    EXPECT_EQ(rtc->leaveRTCChannel(), code == 0);
    EXPECT_EQ(logged().back(), "[RTC] leaveChannel: " + std::to_string(code));
  }
}

TEST_F(RTCManagerTest, PushDescribesWholeSamplesOfTheCallersBytes) {
  auto rtc = make();
  // One byte more than 640, so that the odd length below still lies inside the buffer.
  std::vector<uint8_t> pcm(641);
  engine().setPushResult(0);
  struct Case {
    int32_t length;
    int32_t samples;
  };
  // Samples are 16-bit mono, so the count is length / 2 rounded down: 640 gives 320, 641 also
  // gives 320 with the last byte left out, and 0 gives an empty frame that is still passed on.
  for (const Case& c : {Case{640, 320}, Case{641, 320}, Case{0, 0}}) {
    EXPECT_EQ(rtc->pushUserAudioData(pcm.data(), c.length), std::optional<int32_t>(0));
    const RtcAudioFrame f = engine().pushedFrames().back();
    EXPECT_EQ(f.numOfSamples, c.samples);
    EXPECT_EQ(f.bytesPerSample, 2);
    EXPECT_EQ(f.numOfChannels, 1);
    EXPECT_EQ(f.samplesPerSec, 16000);
    EXPECT_EQ(f.dataPtr, reinterpret_cast<uintptr_t>(pcm.data()));  // not copied
    // The log line shows the length the caller gave, 641 in the odd case, not the bytes the
    // samples cover.
    EXPECT_EQ(logged().back(),
              "[RTC] pushUserAudioData: " + std::to_string(c.length) + ", result: 0");
  }
  engine().setPushResult(-8);
  // An engine error comes back unchanged. Two bytes make one sample, and the leading 1 in the
  // rendered call is the stream id from set-up.
  EXPECT_EQ(rtc->pushUserAudioData(pcm.data(), 2), std::optional<int32_t>(-8));
  EXPECT_EQ(factory_->log()->rendered().back(),
            "pushExternalAudioStream(1, {bytesPerSample:2, numOfChannels:1, numOfSamples:1, "
            "samplesPerSec:16000})");

  // Lengths that describe no real bytes never reach the engine.
  const size_t pushes = engine().pushedFrames().size();
  // The result is the same -1 as without an engine; only the log line tells a refusal apart.
  EXPECT_EQ(rtc->pushUserAudioData(pcm.data(), -641), std::optional<int32_t>(-1));
  EXPECT_EQ(logged().back(), "[RTC] pushUserAudioData: -641, refused");
  // The length is fine here, so it is the null pointer alone that is refused.
  EXPECT_EQ(rtc->pushUserAudioData(nullptr, 640), std::optional<int32_t>(-1));
  EXPECT_EQ(engine().pushedFrames().size(), pushes);
}

TEST_F(RTCManagerTest, WithTheEngineRecordingTheMicrophonePushesGoNowhere) {
  auto rtc = make(false, true);
  // The number of lines so far. Neither push may add one, not even the negative length, which logs
  // "refused" in the other mode.
  const size_t lines = logged().size();
  std::vector<uint8_t> pcm(640);
  EXPECT_EQ(rtc->pushUserAudioData(pcm.data(), 640), std::optional<int32_t>(-1));
  EXPECT_EQ(rtc->pushUserAudioData(pcm.data(), -1), std::optional<int32_t>(-1));
  EXPECT_TRUE(engine().pushedFrames().empty());
  EXPECT_EQ(logged().size(), lines);
}

TEST_F(RTCManagerTest, DataMessagesGoOutAsCompactJsonOfTypeTwo) {
  auto rtc = make();
  Json::Value msg;
  msg["header"]["name"] = "IsReady";
  msg["header"]["namespace"] = "VoiceChat";
  engine().setSendResult(0);
  rtc->sendDataChannelMsg(msg);
  const auto sent = engine().sentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, 2);
  // Built from exactly the bytes sent, so a terminator or line break at the end would show up in
  // the comparison.
  const std::string text(sent[0].data.begin(), sent[0].data.end());
  EXPECT_EQ(text, R"({"header":{"name":"IsReady","namespace":"VoiceChat"}})");
  EXPECT_EQ(logged().back(), "[RTC] sendDataChannelMsg: 0, data " + text);

  // No JSON form: nothing sent, nothing logged.
  const size_t lines = logged().size();
  Json::Value bad;
  // NaN cannot be written as JSON, and it sits one level down, so the check has to look inside
  // nested objects.
  bad["payload"]["level"] = std::nan("");
  rtc->sendDataChannelMsg(bad);
  // A bare text at the top level is dropped in the same silent way.
  rtc->sendDataChannelMsg(Json::Value("text"));
  EXPECT_EQ(engine().sentMessages().size(), 1u);
  EXPECT_EQ(logged().size(), lines);
}

TEST_F(RTCManagerTest, ReceivedDataMessagesReachTheClosureParsed) {
  auto rtc = make();
  std::vector<std::pair<std::string, std::optional<Json::Value>>> got;
  rtc->setDataChannelMsgCallback([&](const std::string& uid, const std::optional<Json::Value>& m) {
    got.push_back({uid, m});
  });
  struct Case {
    std::string data;
    bool called;
    bool object;
  };
  // There are three outcomes: an object reaches the closure as a value, other valid JSON reaches
  // it as std::nullopt, and text that does not parse strictly (trailing text, a comment, nothing
  // at all) does not reach it.
  const Case cases[] = {
      {R"({"header":{"name":"Ready"}})", true, true},
      {"[1,2]", true, false},
      {"5", true, false},
      {"not json", false, false},
      {R"({"a":1} trailing)", false, false},
      {"{\"a\":1} // note", false, false},
      {"", false, false},
      // Nested past the reader's limit (JsonCpp throws there): dropped, and
      // nothing reaches the engine's thread.
      {std::string(1200, '['), false, false},
      {R"({"header":{"name":"Ready","x":)" + std::string(999, '[') + std::string(999, ']') + "}}",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    got.clear();
    ASSERT_TRUE(engine().raiseDataChannelMessage("agent-1", bytes(c.data)));
    // The arrival line gives the size only, and it is written before parsing, so it is there for
    // malformed messages too.
    EXPECT_TRUE(loggedContains("[RTC] onDataChannelMessage: uid:agent-1 message:" +
                               std::to_string(c.data.size()) + " bytes"));
    // Stops the test on a mismatch, because got[0] is read below.
    ASSERT_EQ(got.size(), c.called ? 1u : 0u);
    // rfind with position 0 only matches at the start of the line, so npos means the last line
    // does not begin with that prefix.
    if (!c.called) {
      // The reader's error description is logged instead.
      EXPECT_EQ(logged().back().rfind("data channel json", 0), std::string::npos);
      EXPECT_EQ(logged().back().rfind("[RTC]", 0), std::string::npos);
      EXPECT_FALSE(logged().back().empty());
      continue;
    }
    EXPECT_EQ(got[0].first, "agent-1");
    EXPECT_EQ(got[0].second.has_value(), c.object);
    if (c.object) {
      EXPECT_EQ((*got[0].second)["header"]["name"].asString(), "Ready");
    }
    EXPECT_EQ(logged().back(), c.object ? R"(data channel json: {"header":{"name":"Ready"}})"
                                        : "data channel json: nil");
  }
}

TEST_F(RTCManagerTest, PlayoutLevelIsTheLoudestRemoteUserOverTwoFiftyFive) {
  auto rtc = make();
  std::vector<float> levels;
  rtc->setOnPlayoutVolumeChanged([&](float v) { levels.push_back(v); });
  using List = std::optional<std::vector<RtcUserVolumeInfo>>;
  struct Case {
    List list;
    float level;
  };
  // The entry with user id "0" is left out even when it is the loudest: 200 is ignored and 51 /
  // 255 gives 0.2. With nobody else in the list, an empty list or no list, the level is 0.
  const Case cases[] = {
      {List{{{"0", 200}, {"agent", 51}}}, 0.2f},
      {List{{{"a", 10}, {"b", 255}}}, 1.0f},
      {List{{{"0", 200}}}, 0.0f},
      {List{std::vector<RtcUserVolumeInfo>{}}, 0.0f},
      {std::nullopt, 0.0f},
  };
  for (const Case& c : cases) {
    levels.clear();
    // The 99 is a separate volume argument that must not influence the level; no expected value
    // comes from it.
    engine().raiseAudioVolume(c.list, 99);
    // The closure runs once per event even without users, so a level display falls back to 0
    // instead of keeping its last value.
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_FLOAT_EQ(levels[0], c.level);
  }
}

TEST_F(RTCManagerTest, EngineStatusesMapToConnectionStatuses) {
  auto rtc = make();
  std::vector<RTCConnectionStatus> got;
  rtc->setConnectionStatusChanged([&](RTCConnectionStatus s) { got.push_back(s); });
  // Values 0 to 5 map one to one. Values outside that range, here 9 and -1, fall back to inited
  // instead of being dropped, so the closure still runs.
  const std::pair<int32_t, RTCConnectionStatus> cases[] = {
      {0, RTCConnectionStatus::inited},       {1, RTCConnectionStatus::disconnected},
      {2, RTCConnectionStatus::connecting},   {3, RTCConnectionStatus::connected},
      {4, RTCConnectionStatus::reconnecting}, {5, RTCConnectionStatus::failed},
      {9, RTCConnectionStatus::inited},       {-1, RTCConnectionStatus::inited},
  };
  for (const auto& [value, status] : cases) {
    got.clear();
    // The reason 7 appears in the log line only; the closure receives just the status.
    engine().raiseConnectionStatusChange(value, 7);
    EXPECT_EQ(got, std::vector<RTCConnectionStatus>{status});
    EXPECT_EQ(logged().back(),
              "[RTC] onConnectionStatusChange: status:" + std::to_string(value) + " reason:7");
  }
}

TEST_F(RTCManagerTest, CameraNoticesBindTheViewOnTheMainQueueAndLeaveUnbindsIt) {
  auto rtc = make();
  factory_->log()->clear();
  engine().raiseRemoteTrackAvailable("agent-1", 1, 1);  // no view yet
  EXPECT_TRUE(calls().empty());                         // waits for the main queue
  main_->drain();
  // Without a view the notice still reaches the engine, as a nil configuration for that user.
  EXPECT_EQ(calls(), Strings{"setRemoteViewConfig(nil, agent-1, 1)"});

  auto view = std::make_shared<VideoView>("avatar");
  rtc->setRemoteView(view);
  // Setting the view only stores it: the count stays at 1, the call from the notice before.
  EXPECT_EQ(calls().size(), 1u);  // bound only at the next notice
  engine().raiseRemoteTrackAvailable("agent-1", 1, 1);
  main_->drain();
  EXPECT_EQ(calls().back(), "setRemoteViewConfig({view:avatar, renderMode:0}, agent-1, 1)");
  // The canvas has to hold the same view object, not another one with the same name.
  EXPECT_EQ(engine().canvases().back()->view, view);

  engine().raiseRemoteTrackAvailable("other", 0, 3);  // not the camera track
  main_->drain();
  // The view is still set, so the nil comes from the track value: a notice without the camera
  // track unbinds that user.
  EXPECT_EQ(calls().back(), "setRemoteViewConfig(nil, other, 1)");

  // A leave unbinds the last notified user.
  factory_->log()->clear();
  EXPECT_TRUE(rtc->leaveRTCChannel());
  // The channel is left at once, while the unbinding waits on the main queue and reaches the
  // engine afterwards.
  EXPECT_EQ(calls(), Strings{"leaveChannel()"});
  main_->drain();
  EXPECT_EQ(calls(), (Strings{"leaveChannel()", "setRemoteViewConfig(nil, other, 1)"}));
}

TEST_F(RTCManagerTest, VideoAndAudioEventsReachTheirClosures) {
  auto rtc = make();
  std::vector<int32_t> costs;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> sei;
  std::vector<uintptr_t> remote, recorded;
  rtc->setFirstFrameCallback([&](int32_t c) { costs.push_back(c); });
  rtc->setSeiInfoCallback([&](const std::string& uid, const std::vector<uint8_t>& b) {
    sei.push_back({uid, b});
  });

  engine().raiseFirstVideoFrame("agent-1", 1, 120);
  EXPECT_EQ(costs, std::vector<int32_t>{120});
  EXPECT_EQ(logged().back(), "[RTC] onFirstVideoFrameReceived: uid:agent-1 timeCost:120");
  // The wrapper passes the payload on as it came, still base64 text. Decoding is done in
  // LMVideoChat::handleSeiInfo.
  engine().raiseMediaExtensionMsg("agent-1", 5, bytes("AQAAAAAAAAACAAAAAAAAAA=="));
  ASSERT_EQ(sei.size(), 1u);
  EXPECT_EQ(sei[0].second, bytes("AQAAAAAAAAACAAAAAAAAAA=="));
  EXPECT_EQ(logged().back(), "[RTC] onMediaExtensionMsgReceived: uid:agent-1 message:24 bytes");
  // The leave result goes to the log only and reaches no closure.
  engine().raiseLeaveChannelResult(-2);
  EXPECT_EQ(logged().back(), "[RTC] onLeaveChannelResult: code:-2");

  // Audio frames: taken (true) only while a closure is installed; the five
  // values pass unchanged.
  const RtcAudioFrame frame{2, 1, 480, 0x1234, 48000};
  // An optional holding false means the wrapper was asked and did not take the frame. An empty
  // optional, as after the wrapper's release, means nobody was asked.
  EXPECT_EQ(engine().raiseRemoteUserAudioFrame("agent-1", frame), std::optional<bool>(false));
  EXPECT_EQ(engine().raiseCapturedAudioFrame(frame), std::optional<bool>(false));
  // The address 0x1234 points to no real memory. It travels as a plain number, so neither the
  // wrapper nor this closure may read through it.
  rtc->setRemoteAudioFrameCallback([&](const RTCAudioFrame& f) {
    remote.push_back(f.dataPtr());
    EXPECT_EQ(f.numOfSamples(), 480);
    EXPECT_EQ(f.bytesPerSample(), 2);
    EXPECT_EQ(f.numOfChannels(), 1);
    EXPECT_EQ(f.samplesPerSec(), 48000);
  });
  rtc->setRecordedAudioFrameCallback(
      [&](const RTCAudioFrame& f) { recorded.push_back(f.dataPtr()); });
  // A remote frame without a user id is accepted just like one with an id.
  EXPECT_EQ(engine().raiseRemoteUserAudioFrame(std::nullopt, frame), std::optional<bool>(true));
  EXPECT_EQ(engine().raiseCapturedAudioFrame(frame), std::optional<bool>(true));
  EXPECT_EQ(remote, std::vector<uintptr_t>{0x1234});
  EXPECT_EQ(recorded, std::vector<uintptr_t>{0x1234});
  EXPECT_TRUE(rtc->remoteAudioFrameCallback());
  // Setting nullptr removes the closure again, so the next frame is reported as not taken.
  rtc->setRemoteAudioFrameCallback(nullptr);
  EXPECT_FALSE(rtc->remoteAudioFrameCallback());
  EXPECT_EQ(engine().raiseRemoteUserAudioFrame(std::nullopt, frame), std::optional<bool>(false));
}

// Values from the credential service, the agent and the engine cannot forge
// a log line: their control characters are escaped. A very long message is
// shortened in its line.
TEST_F(RTCManagerTest, OutsideTextCannotForgeALogLine) {
  auto rtc = make();
  // Holds a line break pair, a terminal escape sequence and a DEL character, followed by text
  // shaped like a log line of its own.
  const std::string forged = "x\r\n2024-01-01 00:00:00.000 LMVoiceChat - forged\x1b[2J\x7f";
  rtc->setChannelAuth(RTCAuthInfo(forged, forged, forged, forged, 1, kToken), forged);
  rtc->joinRTCChannel([](bool) {});
  // Without an answer the join result line, which repeats the channel and the user id, would not
  // be written.
  engine().answerJoin(0);
  rtc->setDataChannelMsgCallback([](const std::string&, const std::optional<Json::Value>&) {});
  // JSON allows a raw DEL inside a string, so this message passes the parser and its text reaches
  // the log.
  engine().raiseDataChannelMessage(forged, bytes("{\"text\":\"a\x7f\"}"));
  engine().raiseMediaExtensionMsg(forged, 5, bytes("x"));
  engine().raiseFirstVideoFrame(forged, 1, 1);
  Json::Value msg(Json::objectValue);
  msg["text"] = forged;
  rtc->sendDataChannelMsg(msg);
  size_t escaped = 0;
  for (const std::string& line : console_.lines()) {
    EXPECT_EQ(line.find_first_of("\r\n\x1b\x7f"), std::string::npos) << line;
    // Adds 1 for a line that shows the break as the visible characters \r\n. This proves the text
    // was written escaped and not simply left out.
    escaped += line.find("x\\r\\n2024-01-01") != std::string::npos;
  }
  EXPECT_GE(escaped, 4u);  // the credentials' line, the join result, the uid lines
  EXPECT_TRUE(loggedContains("appId: x\\r\\n2024-01-01 00:00:00.000 LMVoiceChat - forged\\x1B[2J"));

  // A 10 MB agent message: its line is shortened and says so.
  const std::string text(10 * 1024 * 1024, 'a');
  console_.clear();
  engine().raiseDataChannelMessage("agent-1", bytes("{\"text\":\"" + text + "\"}"));
  ASSERT_FALSE(logged().empty());
  // The extra 100 characters leave room for the text before the value and for the note about the
  // shortening.
  EXPECT_LT(logged().back().size(), LMVoiceChatDebugger::valueLimit + 100);
  // The size is 10 * 1024 * 1024 = 10485760 letters plus the 11 characters of {"text":""}, so
  // 10485771.
  EXPECT_NE(logged().back().find("... [shortened, 10485771 bytes in all]"), std::string::npos);
}

// What a closure throws stays in the wrapper: it is logged and dropped, and
// the engine's thread goes on.
TEST_F(RTCManagerTest, NothingAClosureThrowsReachesTheEngine) {
  auto rtc = make();
  // Takes any arguments, so the same lambda fits closures of every signature used below.
  auto boom = [](auto&&...) { throw std::runtime_error("closure failed"); };
  rtc->setDataChannelMsgCallback(boom);
  rtc->setSeiInfoCallback(boom);
  rtc->setFirstFrameCallback(boom);
  rtc->setConnectionStatusChanged(boom);
  rtc->setOnPlayoutVolumeChanged(boom);
  rtc->setRemoteAudioFrameCallback(boom);
  rtc->setRecordedAudioFrameCallback(boom);
  // Without credentials the join would stop early, its completion would not run, and the count at
  // the end would be one short.
  setAuth(*rtc);
  rtc->joinRTCChannel(boom);
  // Raises eight events, one for each closure that throws. The two audio events still have to
  // answer true, because a frame counts as taken once a closure is installed, even if that closure
  // fails.
  EXPECT_NO_THROW({
    engine().raiseDataChannelMessage("agent-1", bytes("{}"));
    engine().raiseMediaExtensionMsg("agent-1", 5, bytes("x"));
    engine().raiseFirstVideoFrame("agent-1", 1, 1);
    engine().raiseConnectionStatusChange(3, 0);
    engine().raiseAudioVolume(std::vector<RtcUserVolumeInfo>{{"agent-1", 9}}, 0);
    EXPECT_EQ(engine().raiseRemoteUserAudioFrame("agent-1", RtcAudioFrame{}),
              std::optional<bool>(true));
    EXPECT_EQ(engine().raiseCapturedAudioFrame(RtcAudioFrame{}), std::optional<bool>(true));
    engine().answerJoin(0);
  });
  size_t dropped = 0;
  for (const std::string& m : logged()) dropped += m.find("an exception was dropped") != m.npos;
  // Each exception is logged exactly once: seven installed closures and the join completion.
  EXPECT_EQ(dropped, 8u);
}

TEST_F(RTCManagerTest, AReleasedWrapperIsNeverCalledAndItsQueuedBlocksDoNothing) {
  auto rtc = make();
  setAuth(*rtc);
  int joins = 0;
  bool joined = false;
  rtc->joinRTCChannel([&](bool ok) {
    ++joins;
    joined = ok;
  });
  engine().raiseRemoteTrackAvailable("agent-1", 1, 1);  // binding queued on main
  std::weak_ptr<LMRTCManager> weak = rtc;
  rtc.reset();
  // The engine's delegate, the join still waiting for its answer and the block on the main queue
  // are all alive at this point, so none of them may own the wrapper.
  EXPECT_TRUE(weak.expired());
  factory_->log()->clear();
  console_.clear();

  // Runs the binding queued before the release. It finds no wrapper, so no view call appears in
  // the log checked at the end.
  main_->drain();
  EXPECT_FALSE(engine().raiseDataChannelMessage("agent-1", bytes("{}")));
  // Empty rather than false: there is no observer left to ask.
  EXPECT_EQ(engine().raiseRemoteUserAudioFrame("agent-1", RtcAudioFrame{}), std::nullopt);
  // The session's completion still runs; the wrapper's own part does not.
  ASSERT_TRUE(engine().answerJoin(0));
  // The engine holds the completion itself, so the caller gets its answer even though the wrapper
  // is gone.
  EXPECT_EQ(joins, 1);
  EXPECT_TRUE(joined);
  // Also shows that the playout volume, otherwise set after a join result, is not touched.
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(console_.lines().empty());
}

TEST_F(RTCManagerTest, TheTokenIsInNoLogConsoleLineOrCallRendering) {
  auto rtc = make(true, false);
  // One failed and one successful join, so the output of both results is searched.
  for (int i = 0; i < 2; ++i) {
    setAuth(*rtc);
    rtc->joinRTCChannel([](bool) {});
    engine().answerJoin(i == 0 ? 5 : 0);
  }
  std::vector<uint8_t> pcm(640);
  rtc->pushUserAudioData(pcm.data(), 640);
  rtc->sendDataChannelMsg(Json::Value(Json::objectValue));
  rtc->leaveRTCChannel();
  // Queued work can log or call the engine as well, so it has to run before the output is
  // collected.
  main_->drain();
  global_->drain();

  // Covers the stream operators of both credential types, which could print the token without any
  // log call.
  std::ostringstream printed;
  printed << RTCAuthInfo("a", "c", "u", "n", 1, kToken) << engine().joinCredentials().back();
  Strings written = console_.lines();
  Strings rendered = calls();
  written.insert(written.end(), rendered.begin(), rendered.end());
  written.push_back(printed.str());
  // Guards against an empty pass: if the capture broke, the search below would find nothing and
  // still succeed.
  ASSERT_GT(written.size(), 20u);
  for (const std::string& text : written) EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  // The counterpart to the search: a wrapper that lost the token would pass everything above but
  // could not join.
  EXPECT_EQ(engine().joinCredentials().back().token(), kToken);  // the engine did get it
}

}  // namespace
