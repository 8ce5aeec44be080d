// Entry object lifecycle: create, connect (a new engine per connect),
// disconnect, destroy, and the answers given without an engine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/conv_types.h"
#include "core/conversation.h"
#include "core/engine/conv_engine.h"
#include "core/entry/conversation_impl.h"
#include "core/event/conv_event.h"
#include "tests/support/core/event_log.h"
#include "tests/support/core/fake_aec.h"
#include "tests/support/core/seams.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace convsdk {
namespace {

using namespace std::chrono_literals;
using test::Gate;

test::EventLog& Events() { return test::EventLog::Shared(); }

// The smallest configuration: duplex mode, no debug output.
constexpr const char* kConfigJson = "{}";

class ConversationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Events().Clear();
    baseline_threads_ = test::BaselineThreadCount();
  }
  void TearDown() override {
    if (conversation_ != nullptr) {
      EXPECT_EQ(conversation_->DestroyConversation(), 0);
      conversation_ = nullptr;
    }
    EXPECT_EQ(test::WaitThreadCount(baseline_threads_), baseline_threads_);
  }

  // Creates the entry object; its engines drive a stand-in echo canceller
  // and take the options `adjust` sets.
  void Create(const std::function<void(ConvEngineOptions&)>& adjust = nullptr,
              void* user_data = &user_marker_) {
    conversation_ =
        Conversation::CreateConversation(&test::EventLog::OnEventShared, nullptr, user_data);
    ASSERT_NE(conversation_, nullptr);
    ConvEngineOptions options;
    options.aec_factory = test::FakeAecFactory(&aec_);
    if (adjust) adjust(options);
    TestAccess<Conversation>::SetEngineOptions(*conversation_, options);
  }

  // Creates the object and starts a connect on another thread, held in its
  // CONNECT command until `gate` opens; returns once the connect is held.
  std::thread StartHeldConnect(Gate& gate, std::atomic<int32_t>& result) {
    Create([&gate](ConvEngineOptions& o) {
      o.command_hook = [&gate](const EasyMessage& m) {
        if (m.what == MSG_CONV_CMD_CONNECT) gate.WaitOpen();
      };
    });
    std::thread connector([this, &result] { result = conversation_->Connect(kConfigJson); });
    gate.WaitEntered();
    return connector;
  }

  static int user_marker_;
  test::FakeAecState aec_;
  Conversation* conversation_ = nullptr;
  int baseline_threads_ = 0;
};

int ConversationTest::user_marker_ = 0;

TEST_F(ConversationTest, WithoutEngineEveryCallIsSkipped) {
  logsdk::LogCapture capture;
  Create();
  const char pcm[4] = {1, 2, 3, 4};
  EXPECT_EQ(conversation_->SendAudioData(nullptr, 4, kEncoderPcm, 0), kConvErrInvalidParam);
  EXPECT_EQ(conversation_->SendAudioData(pcm, 0, kEncoderPcm, 0), kConvErrInvalidParam);
  EXPECT_EQ(conversation_->SendRefData(nullptr, 4, 0), kConvErrInvalidParam);
  EXPECT_TRUE(capture.ConsoleContains("invalid parameters!"));

  struct Case {
    const char* name;
    std::function<int32_t()> call;
  };
  const Case cases[] = {
      {"SendAudioData", [&] { return conversation_->SendAudioData(pcm, 4, kEncoderPcm, 0); }},
      {"SendRefData", [&] { return conversation_->SendRefData(pcm, 4, 0); }},
      {"Disconnect", [&] { return conversation_->Disconnect(); }},
      {"Interrupt", [&] { return conversation_->Interrupt(); }},
      {"SendResponseData", [&] { return conversation_->SendResponseData("{}"); }},
      {"GetResponse", [&] { return conversation_->GetResponse("{}"); }},
      {"SetAction", [&] { return conversation_->SetAction(kMicStarted); }},
      {"GetState", [&] { return conversation_->GetState(kStateTypeDialog); }},
      {"UpdateMessage", [&] { return conversation_->UpdateMessage("{}"); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), 0) << c.name;
    EXPECT_TRUE(
        capture.ConsoleContains(std::string("ConvEngine is not created, skip ") + c.name + "."))
        << c.name;
  }
}

// The log callback is installed by the first instance that brings one and
// stays installed after that instance is gone; an instance without one
// installs nothing.
TEST_F(ConversationTest, LogCallbackStaysInstalled) {
  logsdk::LogCapture capture;
  Create(nullptr, nullptr);
  EXPECT_FALSE(logsdk::Log::HasLogMethod());
  struct Lines {
    static void OnLine(ConvLogLevel, const char*, void* user) {
      static_cast<std::atomic<int>*>(user)->fetch_add(1);
    }
  };
  static std::atomic<int> lines{0};
  Conversation* with_log =
      Conversation::CreateConversation(&test::EventLog::OnEventShared, &Lines::OnLine, &lines);
  ASSERT_NE(with_log, nullptr);
  EXPECT_TRUE(logsdk::Log::HasLogMethod());
  EXPECT_TRUE(capture.ConsoleContains("init event track of logsys."));
  EXPECT_EQ(with_log->DestroyConversation(), 0);
  EXPECT_TRUE(logsdk::Log::HasLogMethod());
  const int before = lines.load();
  logsdk::Log::i("SpineTest", __LINE__, "after destroy");
  EXPECT_GT(lines.load(), before);
}

// Without user data of its own, the host's log callback gets the object as
// user pointer; once the object is gone the logger holds it no more. A
// host's own user data stays.
TEST_F(ConversationTest, DestroyForgetsItselfAsTheLogUserData) {
  logsdk::LogCapture capture;
  struct Lines {
    static void OnLine(ConvLogLevel, const char*, void*) {}
  };
  Conversation* own =
      Conversation::CreateConversation(&test::EventLog::OnEventShared, &Lines::OnLine, nullptr);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(logsdk::Log::GetUserHandler(), static_cast<void*>(own));
  EXPECT_EQ(own->DestroyConversation(), 0);
  EXPECT_EQ(logsdk::Log::GetUserHandler(), nullptr);

  static int host_data = 0;
  Conversation* hosted =
      Conversation::CreateConversation(&test::EventLog::OnEventShared, &Lines::OnLine, &host_data);
  ASSERT_NE(hosted, nullptr);
  EXPECT_EQ(hosted->DestroyConversation(), 0);
  EXPECT_EQ(logsdk::Log::GetUserHandler(), static_cast<void*>(&host_data));
}

TEST_F(ConversationTest, ActionNames) {
  const char* const names[] = {"MicStarted",
                               "MicStopped",
                               "PlayerStarted",
                               "PlayerStopped",
                               "AppEnterBackground",
                               "AppEnterForeground",
                               "EnableVoiceInterruption",
                               "DisableVoiceInterruption",
                               "VoiceMute",
                               "VoiceUnmute",
                               "StartHumanSpeech",
                               "StopHumanSpeech",
                               "CancelHumanSpeech",
                               "PullOutHeadphones"};
  for (int i = 0; i < 14; ++i) {
    EXPECT_STREQ(ConversationImpl::GetConvActionStr(i), names[i]);
  }
  EXPECT_STREQ(ConversationImpl::GetConvActionStr(14), "Unknown");
  EXPECT_STREQ(ConversationImpl::GetConvActionStr(-1), "Unknown");
}

TEST_F(ConversationTest, ConnectTwiceDisconnectAndReconnect) {
  logsdk::LogCapture capture;
  Create();
  const char pcm[640] = {};
  ASSERT_EQ(conversation_->Connect(kConfigJson), 0);
  EXPECT_EQ(conversation_->Connect(kConfigJson), kConvErrAlreadyDone);
  EXPECT_EQ(conversation_->SendAudioData(pcm, sizeof(pcm), kEncoderPcm, 0), 0);
  EXPECT_EQ(conversation_->SetAction(static_cast<ConvAction>(20)), kConvErrInvalidAction);
  EXPECT_TRUE(capture.ConsoleContains("SetAction Unknown done with ret 67."));
  EXPECT_TRUE(capture.ConsoleContains("Has connected, please Disconnect() first."));
  EXPECT_EQ(conversation_->GetState(static_cast<StateType>(6)), kConvErrInvalidStateType);
  EXPECT_EQ(conversation_->Disconnect(), 0);
  EXPECT_EQ(test::WaitThreadCount(baseline_threads_), baseline_threads_);
  // After a disconnect a connect makes a new engine.
  EXPECT_EQ(conversation_->Connect(kConfigJson), 0);
  EXPECT_EQ(conversation_->Disconnect(), 0);
  EXPECT_EQ(conversation_->Disconnect(), 0);  // no engine any more
  // Every event carried the user data given at creation.
  for (const auto& e : Events().Entries()) {
    EXPECT_EQ(e.user_data, &user_marker_);
  }
}

// A configuration the parser rejects returns its code and changes nothing:
// no engine is made before the first connect, and a running one is kept.
TEST_F(ConversationTest, ConfigurationErrorLeavesEngineAlone) {
  logsdk::LogCapture capture;
  Create();
  const char* const bad = "{\"mode\":7}";
  EXPECT_EQ(conversation_->Connect(bad), kConvErrInvalidMode);
  EXPECT_TRUE(capture.ConsoleContains("conv parse config failed:13"));
  EXPECT_EQ(conversation_->GetState(kStateTypeDialog), 0);
  EXPECT_TRUE(capture.ConsoleContains("ConvEngine is not created, skip GetState."));
  EXPECT_EQ(test::WaitThreadCount(baseline_threads_), baseline_threads_);

  ASSERT_EQ(conversation_->Connect(kConfigJson), 0);
  const int running = test::ThreadCount();
  EXPECT_EQ(conversation_->Connect(bad), kConvErrInvalidMode);
  EXPECT_EQ(test::ThreadCount(), running);
  // Still the first engine: a further connect is refused as a second one.
  EXPECT_EQ(conversation_->Connect(kConfigJson), kConvErrAlreadyDone);
  EXPECT_EQ(conversation_->Disconnect(), 0);
}

// The debug directory of the configuration: every case connects; only
// "save_log" on with a usable directory opens "debug.log" there.
TEST_F(ConversationTest, DebugDirectorySetUp) {
  test::TempDir tmp("spine_debug");
  const std::string root = tmp.path();
  ASSERT_FALSE(root.empty());
  const std::string plain_file = root + "/plain";
  FILE* f = fopen(plain_file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  const std::string fresh = root + "/fresh";
  const std::string blocked = plain_file + "/sub";  // under a regular file

  struct Case {
    std::string debug_path;
    bool save_log;
    std::string line;
    bool file_on;
  };
  const Case cases[] = {
      {"", true, "save path is empty disable convsdk log", false},
      {fresh, false, "disable convsdk log", false},
      {fresh, true, "save log to ", true},
      {root, true, "save log to ", true},  // an existing directory is fine
      {blocked, true, "mkdir " + blocked + " failed, err:-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug_path + (c.save_log ? " on" : " off"));
    logsdk::LogCapture capture;
    Create();
    const std::string json = "{\"log_level\":0,\"save_wav\":false,\"save_log\":" +
                             std::string(c.save_log ? "true" : "false") + ",\"debug_path\":\"" +
                             c.debug_path + "\"}";
    EXPECT_EQ(conversation_->Connect(json.c_str()), 0);
    EXPECT_TRUE(capture.ConsoleContains(c.line));
    EXPECT_EQ(logsdk::Log::debug_to_file.load(), c.file_on);
    if (c.file_on) {
      struct stat st;
      EXPECT_EQ(stat((c.debug_path + "/debug.log").c_str(), &st), 0);
    }
    EXPECT_EQ(conversation_->DestroyConversation(), 0);
    conversation_ = nullptr;
  }
  struct stat st;
  EXPECT_NE(stat(blocked.c_str(), &st), 0);
}

// Descriptors of this process open on `path`.
int OpenDescriptorsOn(const std::string& path) {
  int count = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec) == path && !link_ec) ++count;
  }
  return count;
}

// "debug.log" stays open while any instance lives and is closed with the
// last one; the next connect opens it again.
TEST_F(ConversationTest, DebugLogIsClosedWithTheLastInstance) {
  logsdk::LogCapture capture;
  test::TempDir tmp("spine_log");
  ASSERT_FALSE(tmp.path().empty());
  const std::string log = tmp.File("debug.log");
  const std::string json = "{\"save_log\":true,\"debug_path\":\"" + tmp.path() + "\"}";
  Create();
  Conversation* second =
      Conversation::CreateConversation(&test::EventLog::OnEventShared, nullptr, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(conversation_->Connect(json.c_str()), 0);
  EXPECT_EQ(OpenDescriptorsOn(log), 1);
  EXPECT_EQ(conversation_->DestroyConversation(), 0);
  conversation_ = nullptr;
  EXPECT_EQ(OpenDescriptorsOn(log), 1);  // the second instance still lives
  EXPECT_EQ(second->DestroyConversation(), 0);
  EXPECT_EQ(OpenDescriptorsOn(log), 0);
  EXPECT_FALSE(logsdk::Log::debug_to_file.load());

  Create();
  EXPECT_EQ(conversation_->Connect(json.c_str()), 0);
  EXPECT_EQ(OpenDescriptorsOn(log), 1);
}

TEST_F(ConversationTest, DestroyDuringConnectIs66) {
  Gate gate;
  std::atomic<int32_t> connected{-100};
  std::thread connector = StartHeldConnect(gate, connected);
  EXPECT_EQ(conversation_->DestroyConversation(), kConvErrDestroyInConnect);
  gate.Open();
  connector.join();
  EXPECT_EQ(connected.load(), 0);
  // TearDown destroys it (0) once the connect has finished.
}

TEST_F(ConversationTest, SlowConnectTimesOutThenTearsDown) {
  Create(
      [](ConvEngineOptions& o) {
        o.timeouts.connect_ms = 30;
        o.command_hook = [](const EasyMessage& m) {
          if (m.what == MSG_CONV_CMD_CONNECT) std::this_thread::sleep_for(200ms);
        };
      },
      nullptr);
  EXPECT_EQ(conversation_->Connect(kConfigJson), kConvErrTimeout);
  auto failed = Events().EntriesOfType(ConvEvent::kConversationFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error(), "Connection timeout");
  EXPECT_EQ(failed[0].status(), kConvErrTimeout);
  // A null user data stands for the object itself.
  EXPECT_EQ(failed[0].user_data, static_cast<void*>(conversation_));
  // The engine stays until the disconnect, which ends all its threads.
  EXPECT_EQ(conversation_->GetState(kStateTypeConnected), 0);
  EXPECT_EQ(conversation_->Disconnect(), 0);
  EXPECT_EQ(test::WaitThreadCount(baseline_threads_), baseline_threads_);
}

TEST_F(ConversationTest, FailedInitIsTornDownByDisconnect) {
  Create([](ConvEngineOptions& o) {
    o.timeouts.init_ms = 0;  // times out at once; INIT itself still runs
  });
  EXPECT_EQ(conversation_->Connect(kConfigJson), kConvErrInitTimeout);
  auto failed = Events().EntriesOfType(ConvEvent::kConversationFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error(), "Init timeout.");
  EXPECT_EQ(conversation_->Disconnect(), 0);
  EXPECT_EQ(test::WaitThreadCount(baseline_threads_), baseline_threads_);
}

// Audio given while a connect runs waits until the connect has finished:
// the microphone call made while CONNECT is held returns only after it is
// let go.
TEST_F(ConversationTest, AudioFromAnotherThreadWaitsBehindConnect) {
  Gate gate;
  std::atomic<int32_t> connected{-100};
  std::thread connector = StartHeldConnect(gate, connected);

  std::atomic<pid_t> mic_tid{0};
  std::atomic<bool> returned{false};
  std::atomic<bool> returned_after_open{false};
  std::atomic<int32_t> sent{-100};
  std::thread mic([&] {
    mic_tid = test::CurrentThreadId();
    const char pcm[640] = {};
    sent = conversation_->SendAudioData(pcm, sizeof(pcm), kEncoderPcm, 0);
    returned_after_open = gate.IsOpen();
    returned = true;
  });
  while (mic_tid.load() == 0) std::this_thread::yield();
  // Blocked behind the connect (or, if nothing serialised it, already done).
  test::WaitUntilBlocked(mic_tid.load());
  EXPECT_FALSE(returned.load());
  gate.Open();
  mic.join();
  connector.join();
  EXPECT_EQ(connected.load(), 0);
  EXPECT_EQ(sent.load(), 0);
  EXPECT_TRUE(returned_after_open.load());
  EXPECT_EQ(conversation_->Disconnect(), 0);
}

TEST_F(ConversationTest, DestroyingObjectDirectlyDisconnects) {
  Create();
  ASSERT_EQ(conversation_->Connect(kConfigJson), 0);
  delete conversation_;
  conversation_ = nullptr;
}

}  // namespace
}  // namespace convsdk
