// A conversation through the entry object with the front end's own echo
// canceller: processed microphone audio comes back to the host as UserBinary
// events, on the echo canceller's worker thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/conv_types.h"
#include "core/conversation.h"
#include "core/event/conv_event.h"
#include "tests/support/core/agent_messages.h"
#include "tests/support/temp_dir.h"

namespace convsdk {
namespace {

// Drives one conversation from creation to teardown and checks that microphone audio sent in
// produces binary events. The host passes its own address as the user pointer, so the static
// callback can tally events in its fields under the mutex and wake the test thread. The test first
// waits for the start and dialog events, then sends audio, waits for output, disconnects, and only
// then reads the frame check.
class AudioHost {
 public:
  static void OnEvent(ConvEvent* event, void* user) {
    auto* host = static_cast<AudioHost*>(user);
    std::lock_guard<std::mutex> lock(host->mutex_);
    if (event->GetMsgType() == ConvEvent::kUserBinary) {
      host->binary_bytes_ += event->GetBinaryDataSize();
      // Counts events whose size is not a multiple of 4 bytes: 640 passes, 642 is counted.
      if (event->GetBinaryDataSize() % 4 != 0) host->odd_frames_++;
    } else if (event->GetMsgType() == ConvEvent::kConversationStarted) {
      host->started_ = true;
    } else if (event->GetMsgType() == ConvEvent::kDialogStateChanged) {
      host->dialog_changes_++;
    }
    host->cond_.notify_all();
  }

  // The predicate runs with mutex_ held, so it reads the fields directly and must not lock the
  // mutex itself. On timeout the result is the predicate's last value, which lets callers assert
  // on it.
  bool Wait(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(20), done);
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  int binary_bytes_ = 0;
  int odd_frames_ = 0;
  int dialog_changes_ = 0;
  bool started_ = false;
};

TEST(ConversationAecTest, ProcessedMicrophoneReachesTheHost) {
  test::TempDir tmp("conversation_aec");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path();
  // The build's echo-suppression model.
  ASSERT_TRUE(tmp.CopyIn(CONVSDK_RESOURCES_DIR "/mindaes.bin", "mindaes.bin"));
  // Engines made without options drive the front end's echo canceller.

  AudioHost host;
  Conversation* conversation =
      Conversation::CreateConversation(&AudioHost::OnEvent, nullptr, &host);
  ASSERT_NE(nullptr, conversation);
  const std::string config = "{\"mode\":\"duplex\",\"workspace\":\"" + dir +
                             "\",\"debug_path\":\"" + dir + "\",\"log_level\":\"error\"}";
  ASSERT_EQ(0, conversation->Connect(config.c_str()));
  ASSERT_EQ(0, conversation->GetResponse(test::StartedMessage("aec-dialog").c_str()));
  ASSERT_EQ(0, conversation->GetResponse(
                   test::AgentMessage("DialogStateChanged", "{\"state\":\"Listening\"}").c_str()));
  ASSERT_TRUE(host.Wait([&] { return host.started_ && host.dialog_changes_ >= 1; }));

  // One second of microphone audio, 20 ms at a time.
  std::vector<char> pcm(640);
  for (int frame = 0; frame < 50; ++frame) {
    for (size_t i = 0; i < pcm.size(); i += 2) {
      // A sawtooth of 64 samples, from 0 to 63 * 200 = 12600. Each frame holds 320 samples, five
      // whole periods, so the wave runs on without a jump between frames.
      const int16_t v = static_cast<int16_t>(((frame * 320 + static_cast<int>(i / 2)) % 64) * 200);
      // Low byte first: 12600 (0x3138) is stored as 0x38, 0x31.
      pcm[i] = static_cast<char>(v & 0xff);
      pcm[i + 1] = static_cast<char>((v >> 8) & 0xff);
    }
    ASSERT_EQ(
        0, conversation->SendAudioData(pcm.data(), static_cast<int>(pcm.size()), kEncoderPcm, 0));
  }
  EXPECT_TRUE(host.Wait([&] { return host.binary_bytes_ > 0; }));

  ASSERT_EQ(0, conversation->Disconnect());
  {
    // The inner scope releases the mutex before the conversation is destroyed, so a callback
    // during teardown could still take it.
    std::lock_guard<std::mutex> lock(host.mutex_);
    EXPECT_EQ(0, host.odd_frames_);
  }
  EXPECT_EQ(0, conversation->DestroyConversation());
}

}  // namespace
}  // namespace convsdk
