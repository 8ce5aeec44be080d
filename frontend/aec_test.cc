#include "frontend/aec.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace convsdk {
namespace {

namespace fs = std::filesystem;

// A temporary folder with the build's model file, removed at the end.
class TempDir : public test::TempDir {
 public:
  TempDir() : test::TempDir("aec_test") {
    CopyIn(CONVSDK_RESOURCES_DIR "/mindaes.bin", "mindaes.bin");
  }
};

// Host side of the callbacks.
struct Host {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<unsigned char>> frames;
  std::vector<std::string> raw;  // "vad:<bytes>" / "asr:<bytes>"

  static void OnFrame(const unsigned char* pcm, int bytes, void* user) {
    Host* h = static_cast<Host*>(user);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->frames.emplace_back(pcm, pcm + (pcm != nullptr ? bytes : 0));
    h->cv.notify_all();
  }
  static void OnVad(const char*, int bytes, void* user) {
    static_cast<Host*>(user)->raw.push_back("vad:" + std::to_string(bytes));
  }
  static void OnAsr(const char*, int bytes, void* user) {
    static_cast<Host*>(user)->raw.push_back("asr:" + std::to_string(bytes));
  }
  bool WaitFrames(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return frames.size() >= n; });
  }
  AecCallbacks Callbacks() {
    AecCallbacks cb;
    cb.vad_and_asr_callback = OnFrame;
    cb.vad_callback = OnVad;
    cb.asr_callback = OnAsr;
    cb.user_data = this;
    return cb;
  }
};

std::vector<char> Pcm(size_t samples, int16_t start) {
  std::vector<char> out(samples * 2);
  for (size_t i = 0; i < samples; ++i) {
    const int16_t v = static_cast<int16_t>(start + static_cast<int16_t>(i));
    std::memcpy(out.data() + 2 * i, &v, 2);
  }
  return out;
}

TEST(AecTest, ProcessedFramesComeBackAsStereo) {
  TempDir dir;
  Host host;
  AecCallbacks cb = host.Callbacks();
  Aec aec;
  ASSERT_EQ(
      0, aec.Create(dir.path(), true, 16000, 48000, 20, 200, &cb, false, "", dir.path(), "Avatar"));
  EXPECT_EQ(0, aec.AecApplyScale(0));
  // Nothing playing: each 20 ms microphone frame goes on with its reference.
  std::vector<char> mic = Pcm(320 * 3, 100);
  std::vector<char> ref = Pcm(960 * 3, 0);
  ASSERT_EQ(0, aec.UpdateAudio(mic.data(), ref.data(), 1, 2, static_cast<int>(mic.size()),
                               static_cast<int>(ref.size())));
  ASSERT_TRUE(host.WaitFrames(2));
  std::lock_guard<std::mutex> lock(host.mutex);
  ASSERT_EQ(1280u, host.frames[0].size());
  // Left is the cleaned signal and right the recognition tap; the block
  // chain's output lags its input by 800 samples, so the first frame is
  // silent on both sides.
  const int16_t* s = reinterpret_cast<const int16_t*>(host.frames[0].data());
  for (int i = 0; i < 320; ++i) {
    ASSERT_EQ(0, s[2 * i]);
    ASSERT_EQ(0, s[2 * i + 1]);
  }
}

TEST(AecTest, CreateReturnsTheFrontEndError) {
  TempDir dir;  // the workspace has no model
  Host host;
  AecCallbacks cb = host.Callbacks();
  Aec aec;
  const std::string workspace = dir.path() + "/missing";
  EXPECT_EQ(
      -1, aec.Create(workspace, true, 16000, 48000, 20, 200, &cb, false, "", dir.path(), "Avatar"));
  EXPECT_FALSE(aec.has_aligner());
  std::vector<char> mic = Pcm(320, 0);
  EXPECT_EQ(0, aec.UpdateAudio(mic.data(), nullptr, 0, 0, 640, 0));
  EXPECT_EQ(0, aec.AecApplyScale(1000));
  // A rate whose input buffer size would overflow is refused.
  EXPECT_EQ(-1, aec.Create(dir.path(), true, 16000, 2147483647, 20, 200, &cb, false, "", dir.path(),
                           "Avatar"));
  EXPECT_FALSE(aec.has_aligner());
  // A later Create with a good workspace works again.
  EXPECT_EQ(
      0, aec.Create(dir.path(), true, 16000, 48000, 20, 200, &cb, false, "", dir.path(), "Avatar"));
  EXPECT_TRUE(aec.has_aligner());
}

TEST(AecTest, ConfigurationRecords) {
  TempDir dir;
  struct Case {
    const char* mode;
    int mic_rate, ref_rate;
    int want_tde_fixed, want_mic_rate, want_ref_rate, want_buffer;
  };
  const Case cases[] = {
      {"Avatar", 0, 0, 30, 16000, 48000, 144000},
      {"avatar", 16000, 44100, 100, 16000, 44100, 132300},
      {"", -5, 16000, 100, 16000, 16000, 48000},
  };
  for (const Case& c : cases) {
    Aec aec;
    ASSERT_EQ(0, aec.Create(dir.path(), true, c.mic_rate, c.ref_rate, 10, 200, nullptr, false, "",
                            dir.path(), c.mode));
    EXPECT_EQ(c.want_tde_fixed, aec.last_fe_config().alg_TDE_fixed) << c.mode;
    EXPECT_EQ(dir.path() + "/mindaes.bin", aec.last_fe_config().aes_model_file);
    EXPECT_EQ(nullptr, aec.last_fe_config().nnmask_model_file);
    EXPECT_EQ(c.want_mic_rate, aec.last_aligner_config().mic_sample_rate);
    EXPECT_EQ(c.want_ref_rate, aec.last_aligner_config().ref_sample_rate);
    EXPECT_EQ(c.want_buffer, aec.last_aligner_config().input_buffer_size);
    EXPECT_EQ(16, aec.last_aligner_config().output_buffer_num);
  }
}

TEST(AecTest, LogsVersionAndUnsetModelPathsAsNull) {
  TempDir dir;
  logsdk::LogCapture capture;
  {
    Aec aec;
    ASSERT_EQ(0, aec.Create(dir.path(), true, 16000, 48000, 10, 200, nullptr, false, "", dir.path(),
                            "Avatar"));
  }
  const std::string text = capture.ConsoleText();
  EXPECT_NE(std::string::npos, text.find("SDK VERSION INFO:20200702;fe aec v2.0.202304"));
  EXPECT_NE(std::string::npos, text.find("nnmask_model_file=(null)"));
  EXPECT_NE(std::string::npos, text.find("vad_model_file=(null)"));
  EXPECT_NE(std::string::npos, text.find("alg_TDE_fixed=30 "));
  EXPECT_NE(std::string::npos, text.find("input_buffer_size=144000 output_buffer_num=16"));
}

TEST(AecTest, WithoutEchoCancellationResetSendsRawAudioToTheBypass) {
  TempDir dir;
  Host host;
  AecCallbacks cb = host.Callbacks();
  Aec aec;
  ASSERT_EQ(0, aec.Create(dir.path(), false, 16000, 48000, 10, 200, &cb, false, "", dir.path(),
                          "Avatar"));
  EXPECT_FALSE(aec.has_aligner());
  EXPECT_EQ(0, aec.AecApplyScale(0));
  std::vector<char> mic = Pcm(160, 0);
  EXPECT_EQ(0, aec.UpdateAudio(mic.data(), nullptr, 0, 0, 320, 0));
  EXPECT_TRUE(host.raw.empty());  // into_aec holds until the next reset
  aec.Reset(true);
  EXPECT_FALSE(aec.into_aec());
  EXPECT_EQ(0, aec.UpdateAudio(mic.data(), nullptr, 0, 0, 320, 0));
  EXPECT_EQ(0, aec.UpdateAudio(nullptr, mic.data(), 0, 0, 0, 320));
  EXPECT_EQ((std::vector<std::string>{"vad:320", "asr:320"}), host.raw);
}

TEST(AecTest, RecordingsAreRenamedOnceWithASafeDialogId) {
  TempDir dir;
  Host host;
  AecCallbacks cb = host.Callbacks();
  {
    Aec aec;
    ASSERT_EQ(0, aec.Create(dir.path(), true, 16000, 16000, 20, 200, &cb, true, "", dir.path(),
                            "Avatar"));
    std::vector<char> mic = Pcm(320, 0);
    std::vector<char> ref = Pcm(320, 7);
    ASSERT_EQ(0, aec.UpdateAudio(mic.data(), ref.data(), 0, 0, 640, 640));
    ASSERT_TRUE(host.WaitFrames(1));
    EXPECT_EQ(640u, dir.FileSize("mic_in_aec_.pcm"));
    EXPECT_EQ(640u, dir.FileSize("ref_in_aec_.pcm"));

    aec.UpdateSessionIdForDebug("");  // nothing happens
    EXPECT_TRUE(dir.Exists("mic_in_aec_.pcm"));

    aec.UpdateSessionIdForDebug("../x\"y/z");
    EXPECT_EQ("___x_y_z", aec.dialog_id());
    EXPECT_FALSE(dir.Exists("mic_in_aec_.pcm"));
    EXPECT_EQ(640u, dir.FileSize("mic_in_aec____x_y_z.pcm"));
    EXPECT_EQ(640u, dir.FileSize("ref_in_aec____x_y_z.pcm"));
    EXPECT_EQ(1280u, dir.FileSize("aec_in____x_y_z.pcm"));
    EXPECT_EQ(1280u, dir.FileSize("aec_out____x_y_z.pcm"));
    // Raw inputs as received; the worker's recordings are 16-bit stereo:
    // (microphone, reference) in, (cleaned, tap) out.
    EXPECT_EQ(mic, dir.Read("mic_in_aec____x_y_z.pcm"));
    EXPECT_EQ(ref, dir.Read("ref_in_aec____x_y_z.pcm"));
    const std::vector<char> in = dir.Read("aec_in____x_y_z.pcm");
    const std::vector<char> out = dir.Read("aec_out____x_y_z.pcm");
    ASSERT_EQ(1280u, in.size());
    ASSERT_EQ(1280u, out.size());
    const int16_t* in_s = reinterpret_cast<const int16_t*>(in.data());
    const int16_t* out_s = reinterpret_cast<const int16_t*>(out.data());
    for (int i = 0; i < 320; ++i) {
      ASSERT_EQ(i, in_s[2 * i]) << i;
      ASSERT_EQ(7 + i, in_s[2 * i + 1]) << i;
      // Within the chain's 800-sample latency the output is silent.
      ASSERT_EQ(0, out_s[2 * i]) << i;
      ASSERT_EQ(0, out_s[2 * i + 1]) << i;
    }

    // Recording goes on under the new names; a second id renames nothing.
    ASSERT_EQ(0, aec.UpdateAudio(mic.data(), ref.data(), 0, 0, 640, 640));
    ASSERT_TRUE(host.WaitFrames(2));
    aec.UpdateSessionIdForDebug("other");
    EXPECT_EQ("other", aec.dialog_id());
  }  // destruction closes every recording
  EXPECT_EQ(1280u, dir.FileSize("mic_in_aec____x_y_z.pcm"));
  EXPECT_EQ(1280u, dir.FileSize("ref_in_aec____x_y_z.pcm"));
  EXPECT_EQ(2560u, dir.FileSize("aec_out____x_y_z.pcm"));
  EXPECT_FALSE(dir.Exists("mic_in_aec_other.pcm"));
  EXPECT_EQ(5u, dir.EntryCount());  // the model and the four recordings
}

TEST(AecTest, NoRecordingWithoutSaveAudio) {
  TempDir dir;
  Aec aec;
  ASSERT_EQ(0, aec.Create(dir.path(), true, 16000, 48000, 10, 200, nullptr, false, "d1", dir.path(),
                          "Avatar"));
  std::vector<char> mic = Pcm(160, 0);
  EXPECT_EQ(0, aec.UpdateAudio(mic.data(), nullptr, 0, 0, 320, 0));
  aec.UpdateSessionIdForDebug("d2");
  EXPECT_EQ(1u, dir.EntryCount());  // only the model
}

TEST(AecTest, ReplacingAndDestroyingWhileFramesFlow) {
  TempDir dir;
  Host host;
  AecCallbacks cb = host.Callbacks();
  std::vector<char> mic = Pcm(320, 0);
  std::vector<char> ref = Pcm(960, 0);
  size_t seen = 0;
  for (int round = 0; round < 5; ++round) {
    Aec aec;
    for (int create = 0; create < 3; ++create) {
      ASSERT_EQ(0, aec.Create(dir.path(), true, 16000, 48000, 20, 200, &cb, false, "", dir.path(),
                              "Avatar"));
      aec.PlayerStart();
      for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(0, aec.UpdateAudio(mic.data(), ref.data(), 0, 0, 640, 1920));
      }
      // Every echo canceller made again delivers; the rest of its queue is
      // dropped by the next Create or the destruction.
      ASSERT_TRUE(host.WaitFrames(seen + 1)) << "round " << round << " create " << create;
      {
        std::lock_guard<std::mutex> lock(host.mutex);
        seen = host.frames.size();
      }
      aec.PlayerStop();
    }
  }  // destroyed with frames still queued
  // Each frame that came back is one whole stereo frame of 20 ms (none
  // empty or torn by a replacement).
  std::lock_guard<std::mutex> lock(host.mutex);
  ASSERT_GE(host.frames.size(), 15u);
  for (const auto& frame : host.frames) EXPECT_EQ(1280u, frame.size());
}

// The output callback may replace or destroy the echo canceller that calls
// it: the worker still finishes its loop after the callback returns, on
// memory that must stay alive until it has ended.
TEST(AecTest, ReplacedAndDestroyedFromItsOwnOutputCallback) {
  TempDir dir;
  const int baseline = test::BaselineThreadCount();
  struct Owner {
    std::string workspace;
    AecCallbacks cb{};
    Aec* aec = nullptr;
    bool destroy = false;  // destroy instead of replace
    // Serialises the calls into the Aec, as its owner must (it has no lock
    // of its own): the callback's Create or delete and the test's feeding.
    std::mutex api;
    std::mutex mutex;
    std::condition_variable cv;
    int frames = 0;
    bool acted = false;
    static void OnFrame(const unsigned char*, int, void* user) {
      Owner* o = static_cast<Owner*>(user);
      bool act = false;
      {
        std::lock_guard<std::mutex> lock(o->mutex);
        ++o->frames;
        act = !o->acted;
      }
      if (act) {
        std::lock_guard<std::mutex> api_lock(o->api);
        if (o->destroy) {
          delete o->aec;
          o->aec = nullptr;
        } else {
          o->aec->Create(o->workspace, true, 16000, 48000, 20, 200, &o->cb, false, "", o->workspace,
                         "Avatar");
        }
      }
      std::lock_guard<std::mutex> lock(o->mutex);
      o->acted = true;
      o->cv.notify_all();
    }
    bool Wait(int n) {
      std::unique_lock<std::mutex> lock(mutex);
      return cv.wait_for(lock, std::chrono::seconds(30), [&] { return acted && frames >= n; });
    }
  };
  std::vector<char> mic = Pcm(320, 0);
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "replace");
    Owner owner;
    owner.workspace = dir.path();
    owner.cb.vad_and_asr_callback = Owner::OnFrame;
    owner.cb.user_data = &owner;
    owner.destroy = destroy;
    owner.aec = new Aec();
    ASSERT_EQ(0, owner.aec->Create(dir.path(), true, 16000, 48000, 20, 200, &owner.cb, false, "",
                                   dir.path(), "Avatar"));
    for (int i = 0; i < 10; ++i) {
      std::lock_guard<std::mutex> api_lock(owner.api);
      if (owner.aec == nullptr) break;  // the callback has deleted it
      ASSERT_EQ(0, owner.aec->UpdateAudio(mic.data(), nullptr, 0, 0, 640, 0));
    }
    ASSERT_TRUE(owner.Wait(1));
    if (!destroy) {
      // The replacement works: its own worker delivers.
      std::lock_guard<std::mutex> api_lock(owner.api);
      ASSERT_EQ(0, owner.aec->UpdateAudio(mic.data(), nullptr, 0, 0, 640, 0));
      ASSERT_TRUE(owner.Wait(2));
      delete owner.aec;
    }
    // Every worker and the thread that released the first one have ended.
    EXPECT_EQ(baseline, test::WaitThreadCount(baseline));
  }
}

}  // namespace
}  // namespace convsdk
