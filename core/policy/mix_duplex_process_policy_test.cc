/*
 * Feeds agent messages and commands to a MixDuplexProcessPolicy and checks its state and what
 * reaches the host. Agent() gives a text to the request channel, whose listener runs the policy's
 * pipeline, and the policy delivers to PolicyTestHost, which stores a short record per event.
 * TakeSeen() returns and clears these records, so a test calls it before the step it wants to
 * check. Init() must come first, since it builds the configuration, channel, audio path and policy
 * and links them to the host. Many tests then write the policy's state fields directly to reach a
 * situation without playing the whole dialog.
 */
#include "core/policy/mix_duplex_process_policy.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio_engine.h"
#include "core/audio/audio_process_handler.h"
#include "core/audio/audio_settings.h"
#include "core/config/conv_config.h"
#include "core/conv_types.h"
#include "core/event/conv_event.h"
#include "core/request/dax_audio_conv.h"
#include "core/runtime/data_utils.h"
#include "core/runtime/easy_looper.h"
#include "core/runtime/log.h"
#include "tests/support/core/agent_messages.h"
#include "tests/support/core/fake_aec.h"
#include "tests/support/core/fake_audio_host.h"
#include "tests/support/core/seams.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace convsdk {
namespace {

using test::AgentMessage;
using test::TempDir;

std::string DialogState(const std::string& state, const std::string& policy = "Ask") {
  return test::DialogStateMessage(state, policy);
}

// The parts of a delivered event that the tests compare, copied at delivery because the event
// itself is only lent to the host.
struct Seen {
  int type;
  int sub_type;
  int dialog_state;
  std::string text;
};

// The engine as the policy sees it, doing what the engine does: the request
// channel's connection state and task and dialog ids come from the policy
// and the configuration, its direct route goes to the policy's
// CallbackEventToUser, and host events are recorded.
class PolicyTestHost : public PolicyHost {
 public:
  int32_t DaxConnectionState() override {
    // The host can be asked while no policy is linked, before Init and after TearDown, and then
    // reports no connection.
    return policy != nullptr ? policy->state().is_connected_.load() : 0;
  }
  std::string DaxTaskId() override { return config->GetDaxConfig().GetTaskId(); }
  std::string DaxDialogId() override { return config->GetDialogId(); }
  void DaxCallbackEventToUser(const ConvEvent& event) override {
    if (policy != nullptr) {
      policy->CallbackEventToUser(event, policy->state().conv_session_state_);
    }
  }
  bool PolicyHasEventCallback() override { return true; }
  void PolicyDeliverEvent(ConvEvent& event) override {
    // Runs before the mutex is taken. A hook may block here, and the test thread can still call
    // TakeSeen meanwhile.
    if (on_deliver) on_deliver(event);
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back({event.GetMsgType(), event.GetSubMsgType(), event.GetDialogStateChanged(),
                    event.GetAllResponse()});
  }

  // The fixture owns both objects; Init sets the two pointers, and TearDown clears this one before
  // the policy is destroyed.
  ConvProcessPolicy* policy = nullptr;
  ConvConfig* config = nullptr;
  // Runs first in every delivery (on the delivering thread).
  std::function<void(const ConvEvent&)> on_deliver;
  // Guards seen, since events can be delivered from threads a test starts.
  std::mutex mutex;
  std::vector<Seen> seen;
};

// A policy with its own configuration, request channel and audio path and
// no engine: no threads run, every agent message and request passes
// synchronously on the test thread.
class PolicyTest : public ::testing::Test {
 protected:
  // The host's pointer goes first, so nothing reaches a policy being destroyed. The policy goes
  // before the request channel, which it was given as a raw pointer. A second call must do no
  // harm, because CheckTaskStateTable calls this itself and the test framework calls it again at
  // the end.
  void TearDown() override {
    if (audio_) audio_->SetAudioEngine(nullptr);
    host_.policy = nullptr;
    policy_.reset();
    audio_.reset();
    requests_.reset();
  }

  // extra_json is put right after the mode, so it has to begin with a comma: ",\"save_wav\":true"
  // gives {"mode":N,"save_wav":true}.
  void Init(int mode, const std::string& extra_json = "", bool with_audio = false) {
    logsdk::Log::SetLogLevel(logsdk::kLogLevelWarning);
    config_ = ConvConfig();
    std::string json = "{\"mode\":" + std::to_string(mode) + extra_json + "}";
    ASSERT_EQ(0, config_.UpdateConvConfig(nullptr, json.c_str(), true));
    requests_ = std::make_unique<DaxAudioConv>();
    audio_ = std::make_shared<AudioProcessHandler>(&audio_host_);
    PolicyParts parts;
    parts.host = &host_;
    parts.config = &config_;
    parts.requests = requests_.get();
    parts.audio = audio_;
    // Voice interruption starts switched on in duplex only, so tests in the other modes begin with
    // it off.
    policy_ = std::make_shared<MixDuplexProcessPolicy>(parts, mode == kModeMixDuplex);
    // Linked before the init command, so the host can already answer from this policy's state when
    // the command runs.
    host_.policy = policy_.get();
    host_.config = &config_;
    // Replaces the default of 800 ms, so a Listening that waits for a player which never stops
    // costs a test only 20 ms.
    policy_->SetPlayerWaitTimeoutMs(20);
    EasyMessage init;
    policy_->HandlePolicyCmdInit(init);
    if (with_audio) {
      // What the engine's INIT does with the echo canceller.
      auto engine = std::make_shared<AudioEngine>(&audio_host_, test::FakeAecFactory(&aec_));
      ASSERT_EQ(0, engine->Initialize(AudioSettings::FromConfig(config_)));
      audio_->SetAudioEngine(engine);
      policy_->state().aec_enabled_ = true;
    }
  }

  void Agent(const std::string& text) { requests_->ParseAndPushResponse(text); }

  void Start(const std::string& dialog_id = "dlg-1") {
    // The session state is set by hand, standing in for the connect and start steps; the agent's
    // Started message then runs the real pipeline and brings the dialog id.
    policy_->state().conv_session_state_ = kStateConversationStarted;
    Agent(test::StartedMessage(dialog_id));
  }

  std::vector<Seen> TakeSeen() {
    std::lock_guard<std::mutex> lock(host_.mutex);
    std::vector<Seen> out;
    // Swapping under the lock hands over the records and leaves the list empty, so the next call
    // shows only what came after this one.
    out.swap(host_.seen);
    return out;
  }

  static std::vector<int> Types(const std::vector<Seen>& seen) {
    std::vector<int> out;
    // Type 20 wraps a dialog request whose kind is in the subtype, so a request is listed by its
    // subtype and any other event by its type.
    for (const auto& s : seen) out.push_back(s.type == 20 ? s.sub_type : s.type);
    return out;
  }

  static int Count(const std::vector<Seen>& seen, int type) {
    int n = 0;
    // Uses the same mapping as Types; the comparison adds 1 for a match and 0 otherwise.
    for (const auto& s : seen) n += (s.type == 20 ? s.sub_type : s.type) == type;
    return n;
  }

  PolicyState& State() { return policy_->state(); }

  test::FakeAecState aec_;
  test::FakeAudioHost audio_host_;
  PolicyTestHost host_;
  ConvConfig config_;
  std::unique_ptr<DaxAudioConv> requests_;
  std::shared_ptr<AudioProcessHandler> audio_;
  std::shared_ptr<MixDuplexProcessPolicy> policy_;
};

// --- CheckTaskState / CheckAction -----------------------------------------
struct TaskCase {
  // One row sets up a state and names the code expected from CheckTaskState. Rows for other modes
  // are passed over, because the mode belongs to the configuration and not to the state.
  const char* task;
  int mode;
  int session;
  int dialog;
  // Flags: 1 initialised+audio started, 2 muted, 4 connected, 8 failed,
  // 16 deny policy, 32 p2t started, 64 speech upload open, 128 stopping.
  int flags;
  // The plain numbers fix the values the host sees: 0 may run, 55 invalid state, 56 already done,
  // 58 skipped, 64 interrupt denied, 65 accepted with no request.
  int expected;
};

// Writes every field the rows use, cleared ones included, so nothing carries over from the row
// before. Flags 1 | 4, for instance, give a running audio engine and a connection and reset the
// rest.
void ApplyFlags(MixDuplexProcessPolicy& p, const TaskCase& c) {
  p.state().conv_session_state_ = c.session;
  p.state().dialog_state_ = c.dialog;
  p.state().initialized_ = (c.flags & 1) != 0;
  p.state().audio_engine_started_ = (c.flags & 1) != 0;
  p.state().muted_ = (c.flags & 2) != 0;
  p.state().is_connected_ = (c.flags & 4) ? 1 : 0;
  p.state().is_failed_ = (c.flags & 8) != 0;
  p.state().interruption_policy_ =
      (c.flags & 16) ? kInterruptionPolicyDeny : kInterruptionPolicyAsk;
  p.state().p2t_started_ = (c.flags & 32) != 0;
  p.state().speech_upload_open_ = (c.flags & 64) != 0;
  p.state().is_stopping_ = (c.flags & 128) != 0;
}

// Session numbers in the rows: 0 Idle, 2 Connected, 3 Starting, 4 Started, 5 Stopping, 6 Stopped,
// 7 Failed, 8 Interrupting, 10 SentenceBegin, 12 and 13 output started and completed. Dialog
// numbers: 0 Idle, 1 Listening, 2 Responding, 3 Thinking.
TEST_F(PolicyTest, CheckTaskStateTable) {
  const int D = kModeMixDuplex, P = kModePushToTalk, T = kModeTapToTalk;
  const TaskCase cases[] = {
      {"Initialize", D, 0, 0, 0, 0},
      {"Initialize", D, 4, 1, 1, 56},
      {"Uninitialize", D, 0, 0, 0, 56},
      {"Uninitialize", D, 4, 0, 0, 0},
      {"Connect", D, 2, 0, 0, 0},
      {"Connect", D, 4, 0, 4, 56},
      {"Disconnect", D, 0, 0, 4, 56},
      {"Disconnect", D, 4, 0, 0, 55},
      {"Disconnect", D, 7, 0, 8, 0},
      {"Disconnect", D, 4, 1, 4, 0},
      {"Interrupt", D, 7, 2, 8, 65},
      {"Interrupt", D, 4, 2, 0, 55},
      {"Interrupt", D, 4, 1, 4, 55},
      {"Interrupt", D, 12, 2, 4 | 16, 64},
      {"Interrupt", D, 12, 2, 4, 0},
      {"UpdateAudioData", D, 4, 0, 1 | 4, 58},  // started, still Idle
      {"UpdateAudioData", D, 4, 1, 1 | 4, 0},
      {"UpdateAudioData", D, 3, 1, 1 | 4, 58},
      {"UpdateAudioData", D, 5, 1, 1 | 4, 58},
      {"UpdateAudioData", D, 12, 2, 1 | 2 | 4, 58},
      {"UpdateAudioData", D, 12, 2, 4, 58},
      {"UpdateAudioData", D, 8, 2, 1 | 4, 0},
      {"UpdateRefData", D, 12, 2, 1 | 4, 0},
      {"UpdateRefData", P, 12, 2, 1 | 4, 58},
      {"UpdateRefData", T, 12, 2, 1 | 4, 0},
      {"UpdateResponseData", D, 4, 0, 4, 0},
      {"UpdateResponseData", D, 12, 2, 4, 55},
      {"UpdateResponseData", D, 4, 3, 4, 55},
      {"UpdateResponseData", D, 10, 1, 4, 55},
      {"UpdateResponseData", D, 4, 1, 4, 0},
      {"GetResponse", D, 0, 0, 0, 0},
      {"SetAction", D, 4, 1, 4, 0},
      {"SetAction", D, 5, 1, 4, 58},
      {"SetAction", D, 6, 1, 0, 58},
      {"SetAction", D, 4, 1, 128, 58},
      {"VoiceMute", P, 10, 1, 0, 58},
      {"VoiceMute", P, 10, 1, 64, 0},
      {"StartHumanSpeech", D, 4, 1, 4, 55},
      {"StartHumanSpeech", P, 4, 0, 4, 0},
      {"StartHumanSpeech", P, 4, 0, 4 | 32, 56},
      {"StopHumanSpeech", D, 4, 1, 32, 55},
      {"StopHumanSpeech", P, 4, 1, 0, 55},
      {"StopHumanSpeech", P, 10, 1, 32, 0},
      {"StopHumanSpeech", P, 4, 2, 32, 55},
      {"CancelHumanSpeech", P, 4, 1, 0, 0},
      {"CancelHumanSpeech", T, 4, 1, 0, 55},
      {"PlayerStarted", D, 4, 1, 0, 55},
      {"PlayerStarted", D, 12, 2, 0, 0},
      {"PlayerStopped", D, 4, 1, 0, 55},
      {"PlayerStopped", D, 13, 2, 0, 0},
      {"SomethingElse", D, 4, 1, 0, 0},
  };
  // The mode is read from the configuration, so each mode needs a policy of its own. TearDown at
  // the end of a round releases it before the next Init builds another.
  for (int mode : {T, D, P}) {
    Init(mode);
    for (const auto& c : cases) {
      if (c.mode != mode) continue;
      ApplyFlags(*policy_, c);
      EXPECT_EQ(c.expected, policy_->CheckTaskState(c.task))
          << c.task << " mode " << c.mode << " S " << c.session << " D " << c.dialog << " flags "
          << c.flags;
    }
    TearDown();
  }
}

struct ActionCase {
  // One row for CheckAction, where an expected 1 means yes. The flag bits differ from those of
  // TaskCase.
  const char* action;
  int session;
  int dialog;
  // 1 upload open, 2 voice interrupt on, 4 aec, 8 vad, 16 failed+connected
  int flags;
  int expected;
};

TEST_F(PolicyTest, CheckActionTable) {
  const ActionCase cases[] = {
      {"SendDataToDax", 10, 1, 0, 0},    {"SendDataToDax", 10, 1, 1, 1},
      {"SendDataToVad", 12, 2, 0, 0},    {"SendDataToVad", 12, 2, 2, 1},
      {"SendDataToVad", 4, 1, 0, 1},     {"SendDataToVad", 8, 1, 0, 1},
      {"SendDataToVad", 13, 1, 0, 1},    {"SendDataToVad", 10, 1, 0, 0},
      {"SendDataToVad", 7, 1, 16, 1},    {"SendDataToVad", 7, 1, 0, 0},
      {"SendDataToVad", 4, 0, 2, 0},     {"SendDataToOutside", 0, 0, 0, 1},
      {"StartVadEngine", 4, 1, 4, 0},    {"StopVadEngine", 4, 1, 8, 1},
      {"StartAecEngine", 4, 1, 4, 1},    {"StopAecEngine", 4, 1, 0, 0},
      {"UpdateDataOnlyAec", 4, 1, 4, 1}, {"UpdateDataOnlyVad", 4, 1, 4, 0},
      {"UpdateDataAecVad", 4, 1, 4, 0},  {"UpdateDataAecVad", 4, 1, 4 | 8, 1},
      {"UpdateDataOnlyVad", 4, 1, 8, 1}, {"TriggerVadStart", 4, 1, 0, 1},
      {"TriggerVadStart", 8, 2, 0, 1},   {"TriggerVadStart", 12, 2, 2, 1},
      {"TriggerVadStart", 12, 2, 0, 0},  {"Nothing", 4, 1, 31, 0},
  };
  // One mode is enough, since CheckAction does not ask for the conversation mode.
  Init(kModeTapToTalk);
  for (const auto& c : cases) {
    policy_->state().conv_session_state_ = c.session;
    policy_->state().dialog_state_ = c.dialog;
    policy_->state().speech_upload_open_ = (c.flags & 1) != 0;
    policy_->state().enable_voice_interrupt_ = (c.flags & 2) != 0;
    policy_->state().aec_enabled_ = (c.flags & 4) != 0;
    policy_->state().vad_enabled_ = (c.flags & 8) != 0;
    // Bit 16 sets the failure and the connection together, because SendDataToVad accepts a failed
    // session only while it is connected. Session 7 gives 1 with this bit and 0 without it.
    policy_->state().is_failed_ = (c.flags & 16) != 0;
    policy_->state().is_connected_ = (c.flags & 16) ? 1 : 0;
    EXPECT_EQ(c.expected, policy_->CheckAction(c.action))
        << c.action << " S " << c.session << " D " << c.dialog << " flags " << c.flags;
  }
}

TEST_F(PolicyTest, StateNames) {
  Init(kModeMixDuplex);
  EXPECT_EQ("kStateConversationInterrupting", policy_->GetSessionState(8));
  EXPECT_EQ("kStateDataOutputCompleted", policy_->GetSessionState(13));
  // 9 lies in the gap between Interrupting (8) and SentenceBegin (10), and 14 is just past the
  // last state, so both edges of the name lookup are covered.
  EXPECT_EQ("Unknown", policy_->GetSessionState(9));
  EXPECT_EQ("Unknown", policy_->GetSessionState(14));
  policy_->state().conv_session_state_ = kStateSentenceBegin;
  EXPECT_EQ("kStateSentenceBegin", policy_->GetSessionState(-1));
  EXPECT_EQ("Thinking", policy_->GetDialogState(3));
  EXPECT_EQ("Unknown", policy_->GetDialogState(4));
  policy_->state().dialog_state_ = kConvDialogListening;
  EXPECT_EQ("Listening", policy_->GetDialogState());
}

TEST_F(PolicyTest, TextCommandsWithoutCopyReturn11AndFreeTheirCopy) {
  Init(kModeMixDuplex);
  // A default message carries no text copy, and each of the five commands has to notice that
  // before it uses the channel.
  EasyMessage empty;
  EXPECT_EQ(11, policy_->HandlePolicyCmdGetResponse(empty));
  EXPECT_EQ(11, policy_->HandlePolicyCmdRequestToRespond(empty));
  EXPECT_EQ(11, policy_->HandlePolicyAvatarStateChanged(empty));
  EXPECT_EQ(11, policy_->HandlePolicyUpdateDaxParameters(empty));
  EXPECT_EQ(11, policy_->HandlePolicyUpdateCustomDaxParameters(empty));

  // A text copy is consumed (ASan reports a leak or double free otherwise).
  const std::string text = AgentMessage("Started");
  EasyMessage msg;
  // The handler takes over this buffer and releases it, so it comes from malloc and must not be
  // freed here. The length counts the terminating zero.
  msg.data1 = static_cast<uint8_t*>(std::malloc(text.size() + 1));
  std::memcpy(msg.data1, text.c_str(), text.size() + 1);
  msg.len1 = static_cast<int32_t>(text.size() + 1);
  EXPECT_EQ(0, policy_->HandlePolicyCmdGetResponse(msg));
  // The pointer is cleared in the message itself, so a later owner of the message cannot free the
  // text again.
  EXPECT_EQ(nullptr, msg.data1);
  // The text went through the pipeline as if the agent had sent it: its Started message set the
  // connection.
  EXPECT_EQ(1, policy_->state().is_connected_.load());
}

// --- Event pipeline --------------------------------------------------------

TEST_F(PolicyTest, StartedAndStoppedReachTheHostInOrder) {
  Init(kModeTapToTalk);
  // Switched on by hand, against the tap-to-talk default, so the check below proves that Started
  // turns it off.
  policy_->state().enable_voice_interrupt_ = true;
  Start();
  auto seen = TakeSeen();
  // One agent message makes two deliveries, and comparing the whole list also catches a swapped
  // order or an extra event.
  EXPECT_EQ((std::vector<int>{16, 2}), Types(seen));
  EXPECT_EQ(1, policy_->state().is_connected_.load());
  EXPECT_EQ(kStateConversationStarted, policy_->state().conv_session_state_.load());
  EXPECT_FALSE(policy_->state().enable_voice_interrupt_);  // tap-to-talk: no voice interruption
  EXPECT_EQ("dlg-1", config_.GetDialogId());

  Agent(AgentMessage("Stopped"));
  seen = TakeSeen();
  // The connection change is announced before the end of the conversation, so the host learns of
  // it first.
  EXPECT_EQ((std::vector<int>{15, 3}), Types(seen));
  EXPECT_EQ(0, policy_->state().is_connected_.load());
  EXPECT_EQ(kStateConversationStopped, policy_->state().conv_session_state_.load());
}

TEST_F(PolicyTest, FailuresAndUnknownNames) {
  Init(kModeMixDuplex);
  Start();
  TakeSeen();

  // An unknown name is a ConversationFailed without terminate: the
  // connection stays.
  Agent(AgentMessage("SomethingNew"));
  auto seen = TakeSeen();
  EXPECT_EQ((std::vector<int>{0}), Types(seen));
  EXPECT_EQ(kStateConversationFailed, policy_->state().conv_session_state_.load());
  EXPECT_TRUE(policy_->state().is_failed_);
  EXPECT_EQ(1, policy_->state().is_connected_.load());
  // The session has failed but the connection is still there, so the host may disconnect.
  EXPECT_EQ(0, policy_->CheckTaskState("Disconnect"));

  // A terminating TaskFailed clears the connection and is announced as a
  // disconnection first.
  Agent(AgentMessage("TaskFailed", "{\"error_code\":40000001,\"terminate\":true}"));
  seen = TakeSeen();
  EXPECT_EQ((std::vector<int>{15, 0}), Types(seen));
  EXPECT_EQ(0, policy_->state().is_connected_.load());
  // The failure flag outlives the connection, which selects the code for "accepted, no request"
  // instead of 55.
  EXPECT_EQ(65, policy_->CheckTaskState("Interrupt"));

  // A failure arriving while stopping leaves the session stopping.
  policy_->state().conv_session_state_ = kStateConversationStopping;
  Agent(AgentMessage("Error"));
  EXPECT_EQ(kStateConversationStopping, policy_->state().conv_session_state_.load());

  // The next Started clears the failure.
  Start();
  EXPECT_FALSE(policy_->state().is_failed_);
  EXPECT_TRUE(policy_->state().enable_voice_interrupt_);  // duplex
}

struct SessionCase {
  // One agent message by name, the session state before and after it, and whether the host gets to
  // see it. The numbers are those of CheckTaskStateTable.
  const char* name;
  int before;
  int dialog;
  int after;
  bool delivered;
};

TEST_F(PolicyTest, SessionStateTable) {
  const SessionCase cases[] = {
      {"SpeechBegin", 4, 1, 10, true},
      {"SpeechEnded", 10, 1, 11, true},
      {"RespondingStarted", 11, 2, 12, true},
      {"RespondingStarted", 8, 2, 8, true},  // while interrupting: unchanged
      {"RespondingEnded", 12, 2, 13, true},
      {"RespondingEnded", 10, 1, 10, false},  // dropped in SentenceBegin
      {"RespondingEnded", 4, 2, 4, true},     // at the time of an interruption
      {"SpeechContent", 10, 1, 10, true},
      {"RespondingContent", 12, 2, 12, true},
      {"Binary", 12, 2, 12, true},
  };
  Init(kModeMixDuplex);
  Start();
  // Started runs once, and each row then sets its own states, so the rows do not depend on each
  // other. TakeSeen at the top drops what the step before has left.
  for (const auto& c : cases) {
    TakeSeen();
    policy_->state().conv_session_state_ = c.before;
    policy_->state().dialog_state_ = c.dialog;
    Agent(AgentMessage(c.name));
    EXPECT_EQ(c.after, policy_->state().conv_session_state_.load()) << c.name << " in " << c.before;
    // Compares the exact count: a delivered message gives one event, not an additional state
    // event.
    EXPECT_EQ(c.delivered ? 1u : 0u, TakeSeen().size()) << c.name << " in " << c.before;
  }
}

TEST_F(PolicyTest, DuplexVoiceAcceptSendsSpeechOnceAtNextListening) {
  Init(kModeMixDuplex);
  Start();
  Agent(DialogState("Listening"));
  Agent(DialogState("Thinking"));
  Agent(DialogState("Responding"));
  Agent(AgentMessage("RespondingStarted"));
  TakeSeen();

  // While the agent listens an answer is passed on as it is.
  policy_->state().dialog_state_ = kConvDialogListening;
  Agent(AgentMessage("RequestAccepted"));
  auto seen = TakeSeen();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(ConvEvent::kRequestAccepted, seen[0].type);
  EXPECT_FALSE(policy_->state().should_send_human_speech);
  policy_->state().dialog_state_ = kConvDialogResponding;

  Agent(AgentMessage("RequestAccepted"));
  seen = TakeSeen();
  ASSERT_EQ(1u, seen.size());
  // Only the type changes; the subtype keeps the original kind, so the host can still tell what
  // the agent sent.
  EXPECT_EQ(ConvEvent::kVoiceRequestAccepted, seen[0].type);
  EXPECT_EQ(ConvEvent::kRequestAccepted, seen[0].sub_type);
  // The acceptance only notes that speech is due. The request itself goes out with the next
  // Listening, which also clears the note.
  EXPECT_TRUE(policy_->state().should_send_human_speech);

  Agent(DialogState("Listening"));
  seen = TakeSeen();
  EXPECT_EQ(1, Count(seen, ConvEvent::kSendSpeech));
  EXPECT_EQ(1, Count(seen, ConvEvent::kDialogStateChanged));
  EXPECT_FALSE(policy_->state().should_send_human_speech);
  EXPECT_TRUE(policy_->state().dax_sending_flag);

  // The next dialog change does not send it again.
  Agent(DialogState("Thinking"));
  Agent(DialogState("Listening"));
  EXPECT_EQ(0, Count(TakeSeen(), ConvEvent::kSendSpeech));
}

TEST_F(PolicyTest, TapAcceptPassesUnchangedAndSendsNoSpeech) {
  Init(kModeTapToTalk);
  Start();
  Agent(DialogState("Responding"));
  TakeSeen();
  policy_->state().conv_session_state_ = kStateConversationInterrupting;  // the engine's Interrupt
  // A player marked as started together with an Interrupting session makes the next Listening wait
  // for the player to stop. Nothing reports that stop here, so the wait runs into the 20 ms limit
  // and the dialog state still changes.
  policy_->state().player_action_ = kPlayerStarted;
  Agent(AgentMessage("RequestAccepted"));
  auto seen = TakeSeen();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(ConvEvent::kRequestAccepted, seen[0].type);
  EXPECT_FALSE(policy_->state().should_send_human_speech);

  // The Listening that follows waits for the player (short limit here).
  Agent(DialogState("Listening"));
  seen = TakeSeen();
  EXPECT_EQ(0, Count(seen, ConvEvent::kSendSpeech));
  EXPECT_EQ(kConvDialogListening, policy_->state().dialog_state_.load());
}

TEST_F(PolicyTest, PlayerStoppedEndsTheInterruptionWait) {
  Init(kModeTapToTalk);
  Start();
  Agent(DialogState("Responding"));
  policy_->state().conv_session_state_ = kStateConversationInterrupting;
  policy_->state().player_action_ = kPlayerStarted;
  // With a limit of 60 seconds and the bound of 30 seconds checked below, the test passes only if
  // the report of the stopped player ends the wait, not the timeout.
  policy_->SetPlayerWaitTimeoutMs(60000);
  std::atomic<bool> done{false};
  std::thread notifier([&] {
    // Repeated, because a single report could come before the policy has begun to wait and then
    // leave it waiting.
    while (!done) {
      policy_->RecordPlayerStopped();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  Agent(DialogState("Listening"));
  // Has to be set before the join, or the notifier loop would not end.
  done = true;
  notifier.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(kConvDialogListening, policy_->state().dialog_state_.load());
}

TEST_F(PolicyTest, AudioHandOverWithoutAudioThread) {
  Init(kModeMixDuplex);
  EasyMessage msg;
  EXPECT_EQ(0, policy_->HandlePolicyCmdPushData(msg));  // empty: only a warning
  EXPECT_EQ(0, policy_->HandlePolicyCmdPushRef(msg));
  // Only the length is set and there is no data. With no audio thread attached the hand-over is
  // refused with 63.
  msg.len1 = 640;
  EXPECT_EQ(63, policy_->HandlePolicyCmdPushDataToEngine(msg));
  EXPECT_EQ(63, policy_->HandlePolicyCmdPushRefToEngine(msg));
  // The same message that gave 63 above returns 0 here: this command does not report a failed
  // hand-over to its caller.
  EXPECT_EQ(0, policy_->HandlePolicyCmdPushData(msg));  // the hand-over result is not passed on
}

TEST_F(PolicyTest, AudioHandOverTimesOutWhenTheAudioThreadDoesNotAnswer) {
  Init(kModeMixDuplex);
  // Far below the default of 2000 ms, because both calls in this test wait for the full time.
  policy_->SetAudioWaitTimeoutMs(30);
  // A looper that no thread runs: the posted messages are never answered.
  auto looper = std::make_shared<EasyLooper>(false);
  audio_->AttachLooper(looper);
  std::shared_ptr<AudioProcessHandler> audio = audio_;
  // The shared result field is reached through the test access so that it can be set to 0 before
  // each call. The 63 read afterwards then comes from that call and not from an earlier one.
  std::atomic<int32_t>& result = TestAccess<AudioProcessHandler>::Result(*audio);
  result = 0;
  EasyMessage msg;
  msg.len1 = 640;
  msg.timestamp1 = 1234;
  EXPECT_EQ(63, policy_->HandlePolicyCmdPushDataToEngine(msg));
  result = 0;
  EXPECT_EQ(63, policy_->HandlePolicyCmdPushRefToEngine(msg));
  EXPECT_EQ(63, result.load());

  // Both went out to the audio handler with the byte count and timestamp.
  std::vector<EasyMessage> posted;
  // The callback below captures nothing, so it reaches the local vector through a static pointer.
  // The pointer is set to null again once the messages are collected, because the vector ends with
  // the test.
  static std::vector<EasyMessage>* sink = nullptr;
  sink = &posted;
  // Taking the messages out of the queue shows what was posted, since the looper never handles
  // them: first the microphone block, then the reference.
  looper->RemoveMessages(audio, -1, [](EasyMessage& m) { sink->push_back(m); });
  sink = nullptr;
  ASSERT_EQ(2u, posted.size());
  EXPECT_EQ(MSG_AUDIO_CMD_UPDATE_AUDIO, posted[0].what);
  EXPECT_EQ(MSG_AUDIO_CMD_UPDATE_REF, posted[1].what);
  EXPECT_EQ(640, posted[1].len1);
  EXPECT_EQ(1234u, posted[1].timestamp1);
  // The looper is detached before it goes out of scope, so the audio handler returns to the state
  // Init left it in.
  audio_->AttachLooper(nullptr);
}

// Dialog requests pass the pipeline in turn with the agent's events: a
// request sent while the host handles an event waits until it is done.
TEST_F(PolicyTest, RequestsWaitForTheEventTheHostHandles) {
  Init(kModeMixDuplex);
  Start();
  TakeSeen();
  test::Gate gate;
  // Stops the delivering thread inside the host, and only for SpeechContent, so the Stop request
  // passes the hook without waiting.
  host_.on_deliver = [&gate](const ConvEvent& event) {
    if (event.GetMsgType() == ConvEvent::kSpeechContent) gate.WaitOpen();
  };
  std::thread agent([this] { Agent(AgentMessage("SpeechContent")); });
  // The request thread may start only after the event is inside the host; otherwise it could come
  // first and the order checked at the end would be left to chance.
  gate.WaitEntered();
  // Stays 0 until the thread runs and is set just before Stop(), so the loop below gets the thread
  // whose blocking is to be checked.
  std::atomic<pid_t> request_tid{0};
  std::thread request([this, &request_tid] {
    request_tid = test::CurrentThreadId();
    EXPECT_EQ(0, requests_->Stop());
  });
  while (request_tid == 0) std::this_thread::yield();
  EXPECT_TRUE(test::WaitUntilBlocked(request_tid));
  // Nothing is recorded yet: the event is held in the hook, ahead of the recording, and the
  // request has not passed it.
  EXPECT_TRUE(TakeSeen().empty());
  gate.Open();
  agent.join();
  request.join();
  // Cleared after both threads have ended, because the hook refers to the local gate.
  host_.on_deliver = nullptr;
  EXPECT_EQ((std::vector<int>{ConvEvent::kSpeechContent, ConvEvent::kStop}), Types(TakeSeen()));
}

TEST_F(PolicyTest, VoiceDenyRestoresTheStateBeforeTheSpeech) {
  Init(kModeMixDuplex);
  Start();
  Agent(DialogState("Listening"));
  Agent(DialogState("Responding"));
  // Set by hand as the state to return to: the denial must bring the session back to the one in
  // force when the voice began.
  policy_->state().conv_session_state_ = kStateSentenceEnd;
  TakeSeen();

  // No voice activity recorded yet: the state is kept, never Idle.
  Agent(AgentMessage("RequestDenied"));
  auto seen = TakeSeen();
  ASSERT_EQ(1u, seen.size());
  // In duplex a denial during Responding is passed on as the voice variant, just as an acceptance
  // is.
  EXPECT_EQ(ConvEvent::kVoiceRequestDenied, seen[0].type);
  EXPECT_EQ(kStateSentenceEnd, policy_->state().conv_session_state_.load());

  // The user's voice begins in SentenceEnd; the denial returns there.
  Agent(AgentMessage("SpeechBegin"));
  // SpeechBegin moves the session to SentenceBegin and keeps SentenceEnd as the state before the
  // speech, which the next denial restores.
  EXPECT_EQ(kStateSentenceBegin, policy_->state().conv_session_state_.load());
  Agent(AgentMessage("RequestDenied"));
  EXPECT_EQ(kStateSentenceEnd, policy_->state().conv_session_state_.load());

  // Between RespondingStarted and RespondingEnded the state stays.
  policy_->state().conv_session_state_ = kStateDataOutputStarted;
  Agent(AgentMessage("RequestDenied"));
  EXPECT_EQ(kStateDataOutputStarted, policy_->state().conv_session_state_.load());
}

TEST_F(PolicyTest, PushToTalkHoldsListeningAndEndsEmptyTurns) {
  Init(kModePushToTalk);
  Start("p2t-dialog");
  EXPECT_FALSE(policy_->state().enable_voice_interrupt_);
  TakeSeen();

  // Without a press the agent's Listening is not shown: the host gets a simulated Idle instead,
  // and the real event is kept for the press.
  Agent(DialogState("Listening"));
  auto seen = TakeSeen();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(ConvEvent::kDialogStateChanged, seen[0].type);
  EXPECT_EQ(kConvDialogIdle, seen[0].dialog_state);
  EXPECT_NE(std::string::npos, seen[0].text.find("\"state\":\"Idle\""));
  EXPECT_EQ(kConvDialogIdle, policy_->state().dialog_state_.load());
  ConvEvent held = policy_->GetSavedDialogStateEvent();
  // The kept event is the original one, so the host later receives the agent's own Listening and
  // not a rebuilt copy.
  EXPECT_EQ(kConvDialogListening, held.GetDialogStateChanged());

  // The press (as the engine does it): the held Listening reaches the host
  // and SendSpeech goes out.
  policy_->state().dialog_state_ = kConvDialogListening;
  policy_->CallbackEventToUser(held, policy_->state().conv_session_state_.load());
  EasyMessage none;
  // Sends the SendSpeech request and then reports the beginning of the sentence. Together with the
  // Listening delivered just before, that makes the three events below, in this order.
  EXPECT_EQ(0, policy_->HandlePolicyCmdSendHumanSpeech(none));
  seen = TakeSeen();
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ(kConvDialogListening, seen[0].dialog_state);
  EXPECT_EQ(ConvEvent::kSendSpeech, seen[1].sub_type);
  EXPECT_EQ(ConvEvent::kSentenceBegin, seen[2].type);
  EXPECT_TRUE(policy_->state().speech_upload_open_);
  EXPECT_EQ(kStateSentenceBegin, policy_->state().conv_session_state_.load());

  // A finished recognition with text changes nothing.
  Agent(AgentMessage("SpeechContent", "{\"finished\":true,\"text\":\"hello\"}"));
  EXPECT_EQ(1u, TakeSeen().size());
  EXPECT_EQ(kConvDialogListening, policy_->state().dialog_state_.load());

  // An empty one ends the turn with a simulated Idle carrying "session_id".
  Agent(AgentMessage("SpeechContent", "{\"finished\":true,\"text\":\"\"}"));
  seen = TakeSeen();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(ConvEvent::kSpeechContent, seen[0].type);
  EXPECT_EQ(ConvEvent::kDialogStateChanged, seen[1].type);
  EXPECT_EQ(kConvDialogIdle, seen[1].dialog_state);
  Json::Value root;
  ASSERT_TRUE(Json::Reader().parse(seen[1].text, root));
  EXPECT_EQ("p2t-dialog", root["payload"]["session_id"].asString());
  // This path names the id "session_id", while a stop while muted names it "dialog_id"; the key
  // must not appear twice under both names.
  EXPECT_FALSE(root["payload"].isMember("dialog_id"));
  EXPECT_EQ(config_.GetDaxConfig().GetTaskId(), root["header"]["request_id"].asString());
  EXPECT_TRUE(policy_->state().p2t_muted_);
  EXPECT_FALSE(policy_->state().speech_upload_open_);
  // The turn ends completely: upload closed, session back to Started and dialog Idle, so the next
  // press finds the same situation as the first one.
  EXPECT_EQ(kStateConversationStarted, policy_->state().conv_session_state_.load());
  EXPECT_EQ(kConvDialogIdle, policy_->state().dialog_state_.load());
}

TEST_F(PolicyTest, PushToTalkStopWhileMutedSimulatesIdleWithDialogId) {
  Init(kModePushToTalk);
  Start("d2");
  policy_->state().dialog_state_ = kConvDialogListening;
  // The muted flag is what selects the simulated Idle; it stands for a turn that has already been
  // ended on the policy's side.
  policy_->state().p2t_muted_ = true;
  TakeSeen();
  EasyMessage none;
  EXPECT_EQ(0, policy_->HandlePolicyCmdStopHumanSpeech(none));
  auto seen = TakeSeen();
  // The StopSpeech request still goes out, and the simulated Idle follows it.
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(ConvEvent::kStopSpeech, seen[0].sub_type);
  EXPECT_EQ(ConvEvent::kDialogStateChanged, seen[1].type);
  EXPECT_NE(std::string::npos, seen[1].text.find("\"dialog_id\":\"d2\"}}"));
  EXPECT_EQ('}', seen[1].text.back());  // no trailing newline
  EXPECT_EQ(kConvDialogIdle, policy_->state().dialog_state_.load());
}

TEST_F(PolicyTest, PushToTalkPressWhileRespondingSendsSpeechAtListening) {
  Init(kModePushToTalk);
  Start();
  Agent(DialogState("Responding"));
  TakeSeen();
  // An interrupting session marks the press. Listening is then not held back, as it is without a
  // press, but starts the speech at once.
  policy_->state().conv_session_state_ = kStateConversationInterrupting;
  Agent(DialogState("Listening"));
  auto seen = TakeSeen();
  EXPECT_EQ(1, Count(seen, ConvEvent::kSendSpeech));
  EXPECT_EQ(kConvDialogListening, policy_->state().dialog_state_.load());
  EXPECT_EQ(kStateSentenceBegin, policy_->state().conv_session_state_.load());
}

TEST_F(PolicyTest, VoiceInterruptionToggleAppliesAtNextDialogChange) {
  Init(kModeTapToTalk, "", /*with_audio=*/true);
  EXPECT_TRUE(policy_->state().aec_enabled_);
  Start();
  Agent(DialogState("Listening"));
  // Counted from here, because building the audio path and starting the dialog may already have
  // reset the canceller.
  const int resets_before = aec_.Resets();

  // What SetAction(EnableVoiceInterruption) does.
  policy_->state().enable_voice_interrupt_future = true;
  policy_->state().aec_reset_pending_ = true;
  EXPECT_FALSE(policy_->state().enable_voice_interrupt_);
  Agent(DialogState("Listening"));  // no change of dialog state
  EXPECT_FALSE(policy_->state().enable_voice_interrupt_);
  EXPECT_EQ(resets_before, aec_.Resets());

  Agent(DialogState("Thinking"));
  EXPECT_TRUE(policy_->state().enable_voice_interrupt_);
  // The request is used up with the reset, so further dialog changes do not reset the canceller
  // again until the flag is set anew.
  EXPECT_FALSE(policy_->state().aec_reset_pending_);
  EXPECT_EQ(resets_before + 1, aec_.Resets());

  // And off again.
  policy_->state().enable_voice_interrupt_future = false;
  policy_->state().aec_reset_pending_ = true;
  Agent(DialogState("Responding"));
  EXPECT_FALSE(policy_->state().enable_voice_interrupt_);
  EXPECT_EQ(resets_before + 2, aec_.Resets());
}

// Starting the audio engine resets the echo canceller with
// enable_voice_interrupt_; a pending reset at a dialog change uses
// enable_voice_interrupt_future.
TEST_F(PolicyTest, EchoCancellerResetsTakeTheirVoiceInterruptionFlag) {
  Init(kModeTapToTalk, "", /*with_audio=*/true);
  Start();
  Agent(DialogState("Listening"));
  {
    std::lock_guard<std::mutex> lock(aec_.mutex);
    // Drops the resets made during setup, so that the list below holds just the four made by the
    // loop.
    aec_.reset_flags.clear();
  }
  const struct {
    bool now;
    bool future;
    // Each target differs from the state before it, Listening to Thinking and back to Listening; a
    // repeated state would leave the pending reset waiting.
    const char* next_state;
  } cases[] = {{true, false, "Thinking"}, {false, true, "Listening"}};
  for (const auto& c : cases) {
    State().enable_voice_interrupt_ = c.now;
    State().enable_voice_interrupt_future = c.future;
    // Marked as not started, so the command below performs a start and its reset in both rounds.
    State().audio_engine_started_ = false;
    EasyMessage start;
    EXPECT_EQ(0, policy_->HandlePolicyCmdStartEngine(start));
    State().aec_reset_pending_ = true;
    Agent(DialogState(c.next_state));
  }
  std::lock_guard<std::mutex> lock(aec_.mutex);
  // Round one starts with now = true and changes with future = false, round two the other way
  // round, which gives true, false, false, true. Taking either flag in the wrong place would alter
  // the list.
  EXPECT_EQ((std::vector<bool>{true, false, false, true}), aec_.reset_flags);
}

TEST_F(PolicyTest, DestroyWhileStoppingDeliversCompleted) {
  Init(kModeMixDuplex);
  EasyMessage msg;
  // From Started, Destroy reports nothing. Only a stop still in progress is completed for the
  // host, which would otherwise wait for an end that no longer comes.
  policy_->state().conv_session_state_ = kStateConversationStarted;
  EXPECT_EQ(0, policy_->HandlePolicyCmdDestroy(msg));
  EXPECT_TRUE(TakeSeen().empty());
  policy_->state().conv_session_state_ = kStateConversationStopping;
  EXPECT_EQ(0, policy_->HandlePolicyCmdDestroy(msg));
  auto seen = TakeSeen();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(ConvEvent::kConversationCompleted, seen[0].type);
  EXPECT_EQ(kStateConversationStopped, policy_->state().conv_session_state_.load());
}

// --- Debug recordings and the debug directory -----------------------------

void WriteFile(const std::string& path, size_t bytes, time_t mtime) {
  std::ofstream out(path, std::ios::binary);
  std::string block(bytes, 'x');
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
  out.close();
  // The time is set after closing, since writing would set it to now. Access and modification time
  // get the same value.
  struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
  utimes(path.c_str(), times);
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST_F(PolicyTest, DiskGovernanceRemovesTheOldestEntries) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const time_t now = time(nullptr);
  const std::string a = dir.path() + "/a.pcm";
  const std::string b = dir.path() + "/b_dir";
  const std::string c = dir.path() + "/c.pcm";
  // The entries a, b and c hold about 1 MB each, against a limit of 2 MB. Removing a still leaves
  // the limit reached, so b goes as well and only c stays.
  WriteFile(a, 1048576, now - 300);
  ASSERT_EQ(0, mkdir(b.c_str(), 0775));
  WriteFile(b + "/inner.pcm", 1048576, now - 200);
  struct timeval times[2] = {{now - 200, 0}, {now - 200, 0}};
  // The directory's time is set after the file inside was made, because adding an entry updates
  // it.
  utimes(b.c_str(), times);
  WriteFile(c, 1048576, now - 100);
  // It is the oldest entry and bigger than the limit, so counting it would cost c as well.
  WriteFile(dir.path() + "/debug.log", 4 * 1048576, now - 400);  // never counted

  Init(kModeMixDuplex,
       ",\"save_wav\":true,\"audio_save_size\":2,\"debug_path\":\"" + dir.path() + "\"");
  EXPECT_EQ(0, policy_->DebugDiskGovernance());
  EXPECT_FALSE(Exists(a));
  EXPECT_FALSE(Exists(b));
  EXPECT_TRUE(Exists(c));
  EXPECT_TRUE(Exists(dir.path() + "/debug.log"));
  // No dialog id yet: no raw recordings.
  EXPECT_FALSE(policy_->IsRawMicRecording());
}

// Links of this process's descriptors to files that no longer exist.
int DeletedButOpenFiles() {
  int count = 0;
  // The overloads with an error code do not throw, so a descriptor that closes between the listing
  // and the reading of its link is just passed over.
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    // The kernel appends " (deleted)", ten characters, to the link of a removed file. The size
    // test comes first, so the subtraction cannot wrap for a short target.
    if (!link_ec && target.size() > 10 && target.rfind(" (deleted)") == target.size() - 10) {
      ++count;
    }
  }
  return count;
}

// A recording the core still writes is never removed, however old: its
// space would stay taken, unseen, until it is closed. It keeps counting.
TEST_F(PolicyTest, DiskGovernanceKeepsFilesTheCoreWrites) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const time_t now = time(nullptr);
  const std::string open = dir.path() + "/recv_open.pcm";
  const std::string a = dir.path() + "/a.pcm";
  const std::string b = dir.path() + "/b.pcm";
  WriteFile(open, 1048576, now - 300);
  WriteFile(a, 1048576, now - 200);
  WriteFile(b, 1048576, now - 100);
  Init(kModeMixDuplex,
       ",\"save_wav\":true,\"audio_save_size\":1,\"debug_path\":\"" + dir.path() + "\"");
  ASSERT_TRUE(policy_->OpenAgentAudioRecording(open));
  // Compared before and after instead of with zero, as other code in the process may hold removed
  // files open.
  const int deleted_before = DeletedButOpenFiles();
  EXPECT_EQ(0, policy_->DebugDiskGovernance());
  EXPECT_TRUE(Exists(open));
  // The open 1 MB file alone reaches the 1 MB limit: both others go.
  EXPECT_FALSE(Exists(a));
  EXPECT_FALSE(Exists(b));
  EXPECT_EQ(deleted_before, DeletedButOpenFiles());
  policy_->CloseAgentAudioRecording();
  // Closed, it is an ordinary file again.
  EXPECT_EQ(0, policy_->DebugDiskGovernance());
  EXPECT_FALSE(Exists(open));
}

TEST_F(PolicyTest, HostileDialogIdStaysInsideTheDebugFolder) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  Init(kModePushToTalk, ",\"save_wav\":true,\"debug_path\":\"" + dir.path() + "\"",
       /*with_audio=*/true);
  const std::string hostile = "../x\\\"y";  // JSON text of ../x"y
  Start(hostile);
  EXPECT_EQ("../x\"y", config_.GetDialogId());
  {
    std::lock_guard<std::mutex> lock(aec_.mutex);
    ASSERT_EQ(1u, aec_.session_ids.size());
    // The echo canceller also receives the cleaned name: both dots, the slash and the quote each
    // become an underscore.
    EXPECT_EQ("___x_y", aec_.session_ids[0]);
  }

  // Listening opens the raw recordings under the cleaned name.
  Agent(DialogState("Listening"));
  EXPECT_TRUE(policy_->IsRawMicRecording());
  policy_->AppendRawMicData("abcd", 4);
  policy_->CloseRawRecordings();
  // Of the four underscores in a row, the first belongs to the fixed prefix and three come from
  // "../".
  EXPECT_TRUE(Exists(dir.path() + "/ori_mic_si____x_y.pcm"));
  EXPECT_TRUE(Exists(dir.path() + "/ori_ref_si____x_y.pcm"));
  EXPECT_FALSE(Exists(dir.path() + "/../x\"y.pcm"));

  // The simulated Idle stays valid JSON and carries the id unchanged.
  TakeSeen();
  policy_->state().dialog_state_ = kConvDialogListening;
  // The message has no text field at all, which ends the turn just as an empty text does.
  Agent(AgentMessage("SpeechContent", "{\"finished\":true}"));
  auto seen = TakeSeen();
  ASSERT_EQ(2u, seen.size());
  Json::Value root;
  ASSERT_TRUE(Json::Reader().parse(seen[1].text, root));
  // Cleaning is for file names only; the host must get back the id exactly as the agent sent it.
  EXPECT_EQ("../x\"y", root["payload"]["session_id"].asString());

  // A long id does not overflow anything either.
  const std::string long_id(2000, 'q');
  const std::string text =
      MixDuplexProcessPolicy::BuildSimulatedIdleText("task", "dialog_id", long_id + "\"\\\n");
  ASSERT_TRUE(Json::Reader().parse(text, root));
  // The quote, backslash and newline at the end survive the round trip only if each of them was
  // escaped.
  EXPECT_EQ(long_id + "\"\\\n", root["payload"]["dialog_id"].asString());
  EXPECT_EQ(0u, text.find("{\"header\":{\"namespace\":\"Conversation\",\"name\":"
                          "\"DialogStateChanged\",\"request_id\":\"task\"},\"payload\":{"
                          "\"state\":\"Idle\",\"dialog_id\":"));
}

TEST_F(PolicyTest, AgentAudioRecordingFollowsTheReply) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  Init(kModeMixDuplex, ",\"save_wav\":true,\"debug_path\":\"" + dir.path() + "\"");
  Start();
  Agent(AgentMessage("RespondingStarted"));
  EXPECT_TRUE(policy_->IsAgentAudioRecording());
  const std::string expected = dir.path() + "/recv_" + config_.GetDaxConfig().GetTaskId() + ".pcm";
  EXPECT_TRUE(Exists(expected));
  // The agent's audio is appended; the first piece of a reply is marked.
  EXPECT_TRUE(policy_->state().first_tts_pending_);
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6};
  ConvEvent audio(bytes, ConvEvent::kBinary, 16000, 2);
  // Calls the listener directly with an event on the stack. The policy does not take ownership, so
  // the same event can be sent twice.
  MixDuplexPolicyOnMessage(&audio, policy_.get());
  EXPECT_FALSE(policy_->state().first_tts_pending_);
  MixDuplexPolicyOnMessage(&audio, policy_.get());
  EXPECT_EQ(2, Count(TakeSeen(), ConvEvent::kBinary));
  // Ending the reply closes the recording, so the file is complete before its size is read.
  Agent(AgentMessage("RespondingEnded"));
  EXPECT_FALSE(policy_->IsAgentAudioRecording());
  std::ifstream in(expected, std::ios::binary | std::ios::ate);
  // Opened at the end, the stream's position is the file size: two blocks of six bytes give 12,
  // with no header added.
  EXPECT_EQ(12, static_cast<int>(in.tellg()));
}

}  // namespace
}  // namespace convsdk
