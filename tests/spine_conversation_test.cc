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

#include "core/audio/audio_engine.h"
#include "core/conv_types.h"
#include "core/conversation.h"
#include "core/conversation_impl.h"
#include "core/engine/conv_engine.h"
#include "core/event/conv_event.h"
#include "tests/spine_test_support.h"
#include "tests/support/log_capture.h"

namespace convsdk {
namespace {

using namespace std::chrono_literals;
using spine_test::EventRecorder;
using spine_test::Gate;

class ConversationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spine_test::UseNullAec();
    EventRecorder::Instance().Clear();
    baseline_threads_ = spine_test::BaselineThreadCount();
  }
  void TearDown() override {
    if (conversation_ != nullptr) {
      EXPECT_EQ(conversation_->DestroyConversation(), 0);
      conversation_ = nullptr;
    }
    EXPECT_EQ(spine_test::WaitThreadCount(baseline_threads_), baseline_threads_);
    AudioEngine::SetAecFactory(nullptr);
  }

  void Create(const std::function<void(ConvEngineOptions&)>& adjust = nullptr,
              void* user_data = &user_marker_) {
    conversation_ = Conversation::CreateConversation(&EventRecorder::OnEvent, nullptr, user_data);
    ASSERT_NE(conversation_, nullptr);
    if (adjust) {
      ConvEngineOptions options;
      adjust(options);
      conversation_->SetEngineOptions(options);
    }
  }

  static int user_marker_;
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
      Conversation::CreateConversation(&EventRecorder::OnEvent, &Lines::OnLine, &lines);
  ASSERT_NE(with_log, nullptr);
  EXPECT_TRUE(logsdk::Log::HasLogMethod());
  EXPECT_TRUE(capture.ConsoleContains("init event track of logsys."));
  EXPECT_EQ(with_log->DestroyConversation(), 0);
  EXPECT_TRUE(logsdk::Log::HasLogMethod());
  const int before = lines.load();
  logsdk::Log::i("SpineTest", __LINE__, "after destroy");
  EXPECT_GT(lines.load(), before);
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
  ASSERT_EQ(conversation_->Connect(spine_test::kConfigJson), 0);
  EXPECT_EQ(conversation_->Connect(spine_test::kConfigJson), kConvErrAlreadyDone);
  EXPECT_EQ(conversation_->SendAudioData(pcm, sizeof(pcm), kEncoderPcm, 0), 0);
  EXPECT_EQ(conversation_->SetAction(static_cast<ConvAction>(20)), kConvErrInvalidAction);
  EXPECT_TRUE(capture.ConsoleContains("SetAction Unknown done with ret 67."));
  EXPECT_TRUE(capture.ConsoleContains("Has connected, please Disconnect() first."));
  EXPECT_EQ(conversation_->GetState(static_cast<StateType>(6)), kConvErrInvalidStateType);
  EXPECT_EQ(conversation_->Disconnect(), 0);
  EXPECT_EQ(spine_test::WaitThreadCount(baseline_threads_), baseline_threads_);
  // After a disconnect a connect makes a new engine.
  EXPECT_EQ(conversation_->Connect(spine_test::kConfigJson), 0);
  EXPECT_EQ(conversation_->Disconnect(), 0);
  EXPECT_EQ(conversation_->Disconnect(), 0);  // no engine any more
  // Every event carried the user data given at creation.
  for (const auto& e : EventRecorder::Instance().Events()) {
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
  EXPECT_EQ(spine_test::WaitThreadCount(baseline_threads_), baseline_threads_);

  ASSERT_EQ(conversation_->Connect(spine_test::kConfigJson), 0);
  const int running = spine_test::ThreadCount();
  EXPECT_EQ(conversation_->Connect(bad), kConvErrInvalidMode);
  EXPECT_EQ(spine_test::ThreadCount(), running);
  // Still the first engine: a further connect is refused as a second one.
  EXPECT_EQ(conversation_->Connect(spine_test::kConfigJson), kConvErrAlreadyDone);
  EXPECT_EQ(conversation_->Disconnect(), 0);
}

// The debug directory of the configuration: every case connects; only
// "save_log" on with a usable directory opens "debug.log" there.
TEST_F(ConversationTest, DebugDirectorySetUp) {
  const std::string root = (std::filesystem::temp_directory_path() /
                            ("spine_debug_" + std::to_string(static_cast<long>(getpid()))))
                               .string();
  std::filesystem::remove_all(root);
  ASSERT_TRUE(std::filesystem::create_directory(root));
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
  std::filesystem::remove_all(root);
}

TEST_F(ConversationTest, DestroyDuringConnectIs66) {
  Gate gate;
  Create([&](ConvEngineOptions& o) {
    o.command_hook = [&](const EasyMessage& m) {
      if (m.what == MSG_CONV_CMD_CONNECT) gate.WaitOpen();
    };
  });
  std::atomic<int32_t> connected{-100};
  std::thread connector([&] { connected = conversation_->Connect(spine_test::kConfigJson); });
  gate.WaitEntered();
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
  EXPECT_EQ(conversation_->Connect(spine_test::kConfigJson), kConvErrTimeout);
  auto failed = EventRecorder::Instance().OfType(ConvEvent::kConversationFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error, "Connection timeout");
  EXPECT_EQ(failed[0].status, kConvErrTimeout);
  // A null user data stands for the object itself.
  EXPECT_EQ(failed[0].user_data, static_cast<void*>(conversation_));
  // The engine stays until the disconnect, which ends all its threads.
  EXPECT_EQ(conversation_->GetState(kStateTypeConnected), 0);
  EXPECT_EQ(conversation_->Disconnect(), 0);
  EXPECT_EQ(spine_test::WaitThreadCount(baseline_threads_), baseline_threads_);
}

TEST_F(ConversationTest, FailedInitIsTornDownByDisconnect) {
  Create([](ConvEngineOptions& o) {
    o.timeouts.init_ms = 0;  // times out at once; INIT itself still runs
  });
  EXPECT_EQ(conversation_->Connect(spine_test::kConfigJson), kConvErrInitTimeout);
  auto failed = EventRecorder::Instance().OfType(ConvEvent::kConversationFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error, "Init timeout.");
  EXPECT_EQ(conversation_->Disconnect(), 0);
  EXPECT_EQ(spine_test::WaitThreadCount(baseline_threads_), baseline_threads_);
}

TEST_F(ConversationTest, AudioFromAnotherThreadWaitsBehindConnect) {
  Create([](ConvEngineOptions& o) {
    o.command_hook = [](const EasyMessage& m) {
      if (m.what == MSG_CONV_CMD_CONNECT) std::this_thread::sleep_for(50ms);
    };
  });
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::atomic<int> bad{0};
  std::thread mic([&] {
    const char pcm[640] = {};
    while (!stop) {
      int32_t ret = conversation_->SendAudioData(pcm, sizeof(pcm), kEncoderPcm, 0);
      if (ret != 0) ++bad;
      ++sent;
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(conversation_->Connect(spine_test::kConfigJson), 0);
  while (sent < 5) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(conversation_->Disconnect(), 0);
  stop = true;
  mic.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(ConversationTest, DestroyingObjectDirectlyDisconnects) {
  Create();
  ASSERT_EQ(conversation_->Connect(spine_test::kConfigJson), 0);
  delete conversation_;
  conversation_ = nullptr;
}

}  // namespace
}  // namespace convsdk
