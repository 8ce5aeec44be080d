// Entry object lifecycle: create, connect (a new engine per connect),
// disconnect, destroy, and the answers given without an engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio_engine.h"
#include "core/conversation.h"
#include "core/conversation_impl.h"
#include "core/engine/conv_engine.h"
#include "core/event/conv_event.h"
#include "core/runtime/log_capture.h"
#include "tests/spine_test_support.h"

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
    EXPECT_TRUE(capture.ConsoleContains(std::string("ConvEngine is not created, skip ") + c.name +
                                        "."))
        << c.name;
  }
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
  Create();
  const char pcm[640] = {};
  ASSERT_EQ(conversation_->Connect(spine_test::kConfigJson), 0);
  EXPECT_EQ(conversation_->Connect(spine_test::kConfigJson), kConvErrAlreadyDone);
  EXPECT_EQ(conversation_->SendAudioData(pcm, sizeof(pcm), kEncoderPcm, 0), 0);
  EXPECT_EQ(conversation_->SetAction(static_cast<ConvAction>(20)), kConvErrInvalidAction);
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
