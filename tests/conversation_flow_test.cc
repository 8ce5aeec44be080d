// A conversation scripted with agent message texts, end to end through the
// entry object: configuration, threads, dialog requests, the dialog policy,
// the audio road (with a stand-in echo canceller) and disconnection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/conv_types.h"
#include "core/conversation.h"
#include "core/event/conv_event.h"
#include "tests/support/core/agent_messages.h"
#include "tests/support/core/fake_aec.h"
#include "tests/support/core/seams.h"
#include "tests/support/temp_dir.h"

namespace convsdk {
namespace {

struct HostEvent {
  int type;
  int sub_type;
  int dialog_state;
  int size;
  std::string text;
  // Type, or the request's sub type for RTCMessage.
  int kind() const { return type == ConvEvent::kRTCMessage ? sub_type : type; }
};

// Collects what the host receives, from whichever thread it arrives on.
class Host {
 public:
  static void OnEvent(ConvEvent* event, void* user) {
    auto* host = static_cast<Host*>(user);
    std::lock_guard<std::mutex> lock(host->mutex_);
    host->events_.push_back({event->GetMsgType(), event->GetSubMsgType(),
                             event->GetDialogStateChanged(), event->GetBinaryDataSize(),
                             event->GetAllResponse()});
    host->cond_.notify_all();
  }

  // Waits (generously) until `kind` has been seen `count` times in total.
  bool WaitFor(int kind, int count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(10),
                          [&] { return CountLocked(kind) >= count; });
  }

  int Count(int kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(kind);
  }

  // The dialog events in order: audio reports (sound level, processed
  // audio) are left out.
  std::vector<int> DialogKinds() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> out;
    for (const auto& e : events_) {
      if (e.type == ConvEvent::kSoundLevel || e.type == ConvEvent::kUserBinary) continue;
      out.push_back(e.kind());
    }
    return out;
  }

  std::vector<HostEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  int CountLocked(int kind) {
    int n = 0;
    for (const auto& e : events_) n += e.kind() == kind;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<HostEvent> events_;
};

std::string Agent(const std::string& name, const std::string& payload = "{}",
                  const std::string& header_extra = "") {
  return test::AgentMessage(name, payload, header_extra);
}

std::string Dialog(const std::string& state) { return test::DialogStateMessage(state); }

class ConversationFlowTest : public ::testing::Test {
 protected:
  // Every microphone buffer comes straight back as a "processed" stereo
  // frame from the stand-in echo canceller.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    aec_.echo = true;
    conversation_ = Conversation::CreateConversation(&Host::OnEvent, nullptr, &host_);
    ASSERT_NE(nullptr, conversation_);
    ConvEngineOptions options;
    options.aec_factory = test::FakeAecFactory(&aec_);
    TestAccess<Conversation>::SetEngineOptions(*conversation_, options);
  }

  void TearDown() override {
    if (conversation_ != nullptr) conversation_->DestroyConversation();
    conversation_ = nullptr;
  }

  void ConnectAndStart(const std::string& mode, const std::string& dialog_id) {
    const std::string config = "{\"mode\":\"" + mode + "\",\"workspace\":\"" + dir_ +
                               "\",\"debug_path\":\"" + dir_ +
                               "\",\"save_wav\":true,\"log_level\":\"error\"}";
    ASSERT_EQ(0, conversation_->Connect(config.c_str()));
    ASSERT_EQ(1, host_.Count(ConvEvent::kStart));
    ASSERT_EQ(0, conversation_->GetResponse(
                     Agent("Started", "{}", ",\"dialog_id\":\"" + dialog_id + "\"").c_str()));
    ASSERT_TRUE(host_.WaitFor(ConvEvent::kConversationStarted));
    ASSERT_EQ(1, conversation_->GetState(kStateTypeConnected));
  }

  // Hands one agent message in and waits until the host has seen `kind`
  // `count` times.
  void Say(const std::string& text, int kind, int count = 1) {
    ASSERT_EQ(0, conversation_->GetResponse(text.c_str()));
    ASSERT_TRUE(host_.WaitFor(kind, count)) << text;
  }

  int Resets() { return aec_.Resets(); }

  test::TempDir tmp_{"conversation_flow"};
  std::string dir_;
  test::FakeAecState aec_;
  Host host_;
  Conversation* conversation_ = nullptr;
};

TEST_F(ConversationFlowTest, DuplexTurnsInterruptionsAndDisconnect) {
  ConnectAndStart("duplex", "flow-dialog");

  // First turn: the user speaks, the agent answers.
  Say(Dialog("Listening"), ConvEvent::kDialogStateChanged);
  EXPECT_EQ(kConvDialogListening, conversation_->GetState(kStateTypeDialog));
  std::vector<char> pcm(640, 0);
  for (size_t i = 0; i < pcm.size(); i += 2) pcm[i] = static_cast<char>(i);
  ASSERT_EQ(0,
            conversation_->SendAudioData(pcm.data(), static_cast<int>(pcm.size()), kEncoderPcm, 0));
  ASSERT_TRUE(host_.WaitFor(ConvEvent::kUserBinary));
  Say(Agent("SpeechBegin"), ConvEvent::kSentenceBegin);
  Say(Agent("SpeechContent", "{\"text\":\"hi\",\"finished\":true}"), ConvEvent::kSpeechContent);
  Say(Agent("SpeechEnded"), ConvEvent::kSentenceEnd);
  Say(Dialog("Thinking"), ConvEvent::kDialogStateChanged, 2);
  Say(Dialog("Responding"), ConvEvent::kDialogStateChanged, 3);
  Say(Agent("RespondingStarted"), ConvEvent::kDataOutputStarted);
  ASSERT_EQ(0, conversation_->SetAction(kPlayerStarted));
  // Playback reference while no microphone audio waits: it stays buffered
  // until the player stops, then goes to the echo canceller on its own.
  std::vector<char> ref(1920, 1);
  ASSERT_EQ(0, conversation_->SendRefData(ref.data(), static_cast<int>(ref.size()), 0));
  Say(Agent("RespondingContent", "{\"text\":\"hello\"}"), ConvEvent::kRespondingContent);

  // The user taps: RequestToSpeak goes out, the agent accepts.
  ASSERT_EQ(0, conversation_->Interrupt());
  EXPECT_EQ(1, host_.Count(ConvEvent::kRequestToSpeak));
  Say(Agent("RequestAccepted"), ConvEvent::kRequestAccepted);
  ASSERT_EQ(0, conversation_->SetAction(kPlayerStopped));
  Say(Dialog("Listening"), ConvEvent::kDialogStateChanged, 4);

  // Second turn: the user talks over the answer (voice interruption).
  Say(Agent("SpeechBegin"), ConvEvent::kSentenceBegin, 2);
  Say(Agent("SpeechEnded"), ConvEvent::kSentenceEnd, 2);
  Say(Dialog("Responding"), ConvEvent::kDialogStateChanged, 5);
  Say(Agent("RespondingStarted"), ConvEvent::kDataOutputStarted, 2);
  Say(Agent("RequestAccepted"), ConvEvent::kVoiceRequestAccepted);
  Say(Dialog("Listening"), ConvEvent::kDialogStateChanged, 6);
  EXPECT_EQ(1, host_.Count(ConvEvent::kSendSpeech));

  // An unknown message is reported as a failure but keeps the dialog.
  Say(Agent("NotAMessage"), ConvEvent::kConversationFailed);
  EXPECT_EQ(1, conversation_->GetState(kStateTypeConnected));

  // Disconnect sends Stop; the agent never answered, so the engine's
  // release sends it once more, and the policy's release completes it.
  ASSERT_EQ(0, conversation_->Disconnect());
  EXPECT_EQ(2, host_.Count(ConvEvent::kStop));
  EXPECT_EQ(1, host_.Count(ConvEvent::kConversationCompleted));

  const std::vector<int> expected = {
      ConvEvent::kStart,
      ConvEvent::kConnectionConnected,
      ConvEvent::kConversationStarted,
      ConvEvent::kDialogStateChanged,  // Listening
      ConvEvent::kSentenceBegin,
      ConvEvent::kSpeechContent,
      ConvEvent::kSentenceEnd,
      ConvEvent::kDialogStateChanged,  // Thinking
      ConvEvent::kDialogStateChanged,  // Responding
      ConvEvent::kDataOutputStarted,
      ConvEvent::kLocalRespondingStarted,
      ConvEvent::kRespondingContent,
      ConvEvent::kRequestToSpeak,
      ConvEvent::kRequestAccepted,
      ConvEvent::kLocalRespondingEnded,
      ConvEvent::kDialogStateChanged,  // Listening
      ConvEvent::kSentenceBegin,
      ConvEvent::kSentenceEnd,
      ConvEvent::kDialogStateChanged,  // Responding
      ConvEvent::kDataOutputStarted,
      ConvEvent::kVoiceRequestAccepted,
      ConvEvent::kSendSpeech,
      ConvEvent::kDialogStateChanged,  // Listening
      ConvEvent::kConversationFailed,
      ConvEvent::kStop,
      ConvEvent::kStop,
      ConvEvent::kConversationCompleted,
  };
  EXPECT_EQ(expected, host_.DialogKinds());

  // The processed frame came back with both channels, the raw microphone
  // was recorded under the dialog id, the player notices reached the echo
  // canceller.
  for (const auto& e : host_.Events()) {
    if (e.type == ConvEvent::kUserBinary) {
      EXPECT_EQ(1280, e.size);
    }
  }
  EXPECT_EQ(0, ::access((dir_ + "/ori_mic_si_flow-dialog.pcm").c_str(), F_OK));
  std::lock_guard<std::mutex> lock(aec_.mutex);
  int mic_bytes = 0;
  int ref_bytes = 0;
  for (const auto& call : aec_.calls) {
    mic_bytes += call.mic_bytes;
    ref_bytes += call.ref_bytes;
  }
  EXPECT_EQ(640, mic_bytes);
  EXPECT_EQ(1920, ref_bytes);
  EXPECT_EQ(1, aec_.player_starts);
  EXPECT_EQ(1, aec_.player_stops);
}

TEST_F(ConversationFlowTest, VoiceInterruptionToggleWaitsForTheNextDialogChange) {
  ConnectAndStart("tap2talk", "toggle-dialog");
  Say(Dialog("Listening"), ConvEvent::kDialogStateChanged);
  const int resets = Resets();

  // Switched on: nothing happens until the dialog state really changes,
  // then the echo canceller is reset once.
  ASSERT_EQ(0, conversation_->SetAction(kEnableVoiceInterruption));
  Say(Dialog("Listening"), ConvEvent::kDialogStateChanged, 2);
  EXPECT_EQ(resets, Resets());
  Say(Dialog("Thinking"), ConvEvent::kDialogStateChanged, 3);
  EXPECT_EQ(resets + 1, Resets());
  Say(Dialog("Responding"), ConvEvent::kDialogStateChanged, 4);
  EXPECT_EQ(resets + 1, Resets());

  // And off again, at the next change.
  ASSERT_EQ(0, conversation_->SetAction(kDisableVoiceInterruption));
  EXPECT_EQ(resets + 1, Resets());
  Say(Dialog("Listening"), ConvEvent::kDialogStateChanged, 5);
  EXPECT_EQ(resets + 2, Resets());
  ASSERT_EQ(0, conversation_->Disconnect());
}

TEST_F(ConversationFlowTest, PushToTalkTurn) {
  ConnectAndStart("push2talk", "p2t-dialog");
  // Voice interruption cannot be switched on in push-to-talk.
  const int resets = Resets();
  ASSERT_EQ(0, conversation_->SetAction(kEnableVoiceInterruption));
  ASSERT_EQ(0, conversation_->GetResponse(Dialog("Listening").c_str()));
  ASSERT_TRUE(host_.WaitFor(ConvEvent::kDialogStateChanged));
  // The agent's Listening reaches the host as Idle.
  for (const auto& e : host_.Events()) {
    if (e.type == ConvEvent::kDialogStateChanged) {
      EXPECT_EQ(kConvDialogIdle, e.dialog_state);
    }
  }
  EXPECT_EQ(kConvDialogIdle, conversation_->GetState(kStateTypeDialog));

  // The press delivers the held Listening and sends SendSpeech.
  ASSERT_EQ(0, conversation_->SetAction(kStartHumanSpeech));
  EXPECT_EQ(kConvDialogListening, conversation_->GetState(kStateTypeDialog));
  EXPECT_EQ(1, host_.Count(ConvEvent::kSendSpeech));
  EXPECT_EQ(1, host_.Count(ConvEvent::kSentenceBegin));
  const auto events = host_.Events();
  int listening = 0;
  for (const auto& e : events) {
    listening += e.type == ConvEvent::kDialogStateChanged && e.dialog_state == kConvDialogListening;
  }
  EXPECT_EQ(1, listening);

  // Releasing sends StopSpeech; an empty recognition ends the turn.
  ASSERT_EQ(0, conversation_->SetAction(kStopHumanSpeech));
  EXPECT_EQ(1, host_.Count(ConvEvent::kStopSpeech));
  Say(Agent("SpeechContent", "{\"finished\":true,\"text\":\"\"}"), ConvEvent::kDialogStateChanged,
      3);
  EXPECT_EQ(kConvDialogIdle, conversation_->GetState(kStateTypeDialog));
  const auto last = host_.Events().back();
  EXPECT_NE(std::string::npos, last.text.find("\"session_id\":\"p2t-dialog\""));

  // A press while the agent responds interrupts it; SendSpeech waits for
  // the agent's next Listening, which reaches the host unchanged.
  Say(Dialog("Thinking"), ConvEvent::kDialogStateChanged, 4);
  Say(Dialog("Responding"), ConvEvent::kDialogStateChanged, 5);
  ASSERT_EQ(0, conversation_->SetAction(kStartHumanSpeech));
  EXPECT_EQ(1, host_.Count(ConvEvent::kRequestToSpeak));
  EXPECT_EQ(1, host_.Count(ConvEvent::kSendSpeech));
  Say(Agent("RequestAccepted"), ConvEvent::kRequestAccepted);
  Say(Dialog("Listening"), ConvEvent::kDialogStateChanged, 6);
  EXPECT_EQ(2, host_.Count(ConvEvent::kSendSpeech));
  EXPECT_EQ(2, host_.Count(ConvEvent::kSentenceBegin));
  EXPECT_EQ(kConvDialogListening, host_.Events().back().dialog_state);
  EXPECT_EQ(kConvDialogListening, conversation_->GetState(kStateTypeDialog));
  EXPECT_EQ(resets, Resets());

  ASSERT_EQ(0, conversation_->Disconnect());
}

TEST_F(ConversationFlowTest, PushToTalkPressBeforeTheFirstListeningSendsOnlyTheSpeech) {
  ConnectAndStart("push2talk", "p2t-early");
  host_.Clear();
  ASSERT_EQ(0, conversation_->SetAction(kStartHumanSpeech));
  // No dialog state is held yet: the press repeats nothing and reports no failure.
  EXPECT_EQ(0, host_.Count(ConvEvent::kConversationFailed));
  EXPECT_EQ(0, host_.Count(ConvEvent::kDialogStateChanged));
  EXPECT_EQ(1, host_.Count(ConvEvent::kSendSpeech));
  ASSERT_EQ(0, conversation_->Disconnect());
}

}  // namespace
}  // namespace convsdk
