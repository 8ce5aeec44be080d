// The whole audio road through the entry object with the front end's own
// echo canceller: while the agent's playback runs, microphone audio carrying
// its echo (SendAudioData) and the playback at 48 kHz (SendRefData) go
// through the aligner and the block chain and come back as UserBinary events
// with the echo reduced; without the playback the microphone comes back
// unchanged in level (the chain's bypass).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/conversation.h"
#include "core/event/conv_event.h"

namespace convsdk {
namespace {

namespace fs = std::filesystem;

constexpr int kMicFrame = 320;  // 20 ms at 16 kHz
constexpr int kLatency = 800;   // the block chain's

class Host {
 public:
  static void OnEvent(ConvEvent* event, void* user) {
    Host* host = static_cast<Host*>(user);
    std::lock_guard<std::mutex> lock(host->mutex_);
    if (event->GetMsgType() == ConvEvent::kUserBinary) {
      const std::vector<uint8_t>& bytes = event->GetBinaryData();
      for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        host->out_.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8));
      }
    } else if (event->GetMsgType() == ConvEvent::kConversationStarted) {
      host->started_ = true;
    } else if (event->GetMsgType() == ConvEvent::kDialogStateChanged) {
      host->dialog_changed_ = true;
    }
    host->cond_.notify_all();
  }

  bool Wait(const std::function<bool()>& done,
            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, limit, done);
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<int16_t> out_;
  bool started_ = false;
  bool dialog_changed_ = false;
};

std::string Agent(const std::string& name, const std::string& payload,
                  const std::string& header_extra = "") {
  return "{\"header\":{\"namespace\":\"Conversation\",\"name\":\"" + name + "\"" + header_extra +
         "},\"payload\":" + payload + "}";
}

double Energy(const std::vector<int16_t>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

// Runs 6 s of audio through a conversation; returns the cleaned signal.
std::vector<int16_t> Converse(const std::string& workspace, const std::vector<int16_t>& mic,
                              const std::vector<int16_t>* ref48) {
  Host host;
  Conversation* conversation = Conversation::CreateConversation(&Host::OnEvent, nullptr, &host);
  EXPECT_NE(nullptr, conversation);
  if (conversation == nullptr) return {};
  // Channel 0: the cleaned signal alone.
  const std::string config = "{\"mode\":\"duplex\",\"workspace\":\"" + workspace +
                             "\",\"debug_path\":\"" + workspace +
                             "\",\"log_level\":\"error\",\"channel_select\":0}";
  EXPECT_EQ(0, conversation->Connect(config.c_str()));
  EXPECT_EQ(0, conversation->GetResponse(
                   Agent("Started", "{}", ",\"dialog_id\":\"echo-dialog\"").c_str()));
  // With playback the agent speaks (in duplex the microphone stays open) and
  // its player starts; without, the user has the turn.
  const char* state = ref48 != nullptr ? "Responding" : "Listening";
  EXPECT_EQ(0,
            conversation->GetResponse(
                Agent("DialogStateChanged", "{\"state\":\"" + std::string(state) + "\"}").c_str()));
  EXPECT_TRUE(host.Wait([&] { return host.started_ && host.dialog_changed_; }));
  if (ref48 != nullptr) {
    EXPECT_EQ(0, conversation->SetAction(kPlayerStarted));
  }

  const size_t frames = mic.size() / kMicFrame;
  for (size_t f = 0; f < frames; ++f) {
    // Keep about 8 frames (160 ms) in flight, as a live stream would: while
    // the player plays, microphone audio that runs more than 200 ms ahead of
    // its reference goes on with silence, and the reference after it is late.
    // Only a pace, not a condition: reference that reaches the audio thread
    // after the microphone frames it belongs to waits for the next microphone
    // frame, which a live stream sends 20 ms later whatever came out.
    if (f >= 8) {
      host.Wait([&] { return host.out_.size() >= (f - 8) * kMicFrame; },
                std::chrono::milliseconds(250));
    }
    if (ref48 != nullptr) {
      EXPECT_EQ(
          0, conversation->SendRefData(reinterpret_cast<const char*>(&(*ref48)[f * 3 * kMicFrame]),
                                       3 * kMicFrame * 2, 0));
    }
    EXPECT_EQ(0, conversation->SendAudioData(reinterpret_cast<const char*>(&mic[f * kMicFrame]),
                                             kMicFrame * 2, kEncoderPcm, 0));
  }
  // The last frames may stay behind, waiting for reference that never comes.
  EXPECT_TRUE(host.Wait([&] { return host.out_.size() + 12000 >= mic.size(); }));
  EXPECT_EQ(0, conversation->Disconnect());
  EXPECT_EQ(0, conversation->DestroyConversation());
  std::lock_guard<std::mutex> lock(host.mutex_);
  return host.out_;
}

TEST(ConversationEchoTest, EchoOfThePlaybackIsReducedOnTheWayToTheHost) {
  std::string pattern = (fs::temp_directory_path() / "conversation_echo_XXXXXX").string();
  ASSERT_NE(nullptr, mkdtemp(pattern.data()));
  const std::string dir = pattern;
  std::error_code ec;
  fs::copy_file(CONVSDK_RESOURCES_DIR "/mindaes.bin", dir + "/mindaes.bin", ec);
  ASSERT_FALSE(ec) << ec.message();

  // The agent's playback: band-limited noise at 16 kHz, played at 48 kHz;
  // the microphone hears it 80 ms later through a short decaying path.
  const size_t n = 6 * 16000;
  std::mt19937 rng(7);
  std::normal_distribution<double> g(0.0, 3000.0);
  std::vector<double> far(n);
  double lp = 0;
  for (double& v : far) v = lp = 0.5 * lp + g(rng);
  std::vector<int16_t> ref48(3 * n);
  for (size_t i = 0; i < 3 * n; ++i) {
    const size_t k = i / 3;
    const double a = far[k], b = k + 1 < n ? far[k + 1] : 0.0;
    ref48[i] = static_cast<int16_t>(std::clamp(a + (b - a) * (i % 3) / 3.0, -32768.0, 32767.0));
  }
  std::vector<int16_t> mic(n, 0);
  const size_t bulk = 1280;
  for (size_t i = bulk + 8; i < n; ++i) {
    double acc = 0;
    for (size_t k = 0; k < 8; ++k) acc += 0.6 * std::exp(-0.5 * k) * far[i - bulk - k];
    mic[i] = static_cast<int16_t>(std::clamp(acc, -32768.0, 32767.0));
  }

  const std::vector<int16_t> cleaned = Converse(dir, mic, &ref48);
  const std::vector<int16_t> bypassed = Converse(dir, mic, nullptr);
  fs::remove_all(dir, ec);

  // Two seconds of microphone audio, 1 s before its end, against what came
  // back for them.
  const size_t from = n - 3 * 16000, to = n - 16000;
  ASSERT_GE(cleaned.size(), to + kLatency);
  ASSERT_GE(bypassed.size(), to + kLatency);
  const double mic_energy = Energy(mic, from, to);
  const double reduction =
      10 * std::log10(mic_energy / (Energy(cleaned, from + kLatency, to + kLatency) + 1.0));
  const double passed =
      10 * std::log10(mic_energy / (Energy(bypassed, from + kLatency, to + kLatency) + 1.0));
  // Without the reference nothing is taken away.
  EXPECT_GT(reduction, 20.0);
  EXPECT_NEAR(0.0, passed, 0.5);
}

}  // namespace
}  // namespace convsdk
