#include "frontend/aec_engine_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "frontend/aec_aligner.h"
#include "tests/support/log_capture.h"
#include "tests/support/threads.h"

namespace convsdk {
namespace {

using std::chrono::seconds;

// ---------------------------------------------------------------------------
// CircularBuffer

TEST(CircularBufferTest, OverwritesTheOldestBytes) {
  CircularBuffer buf;
  buf.ResetCapacity(8);
  const uint8_t a[] = {1, 2, 3, 4, 5, 6};
  const uint8_t b[] = {7, 8, 9, 10};
  EXPECT_FALSE(buf.write(a, 0));
  ASSERT_TRUE(buf.write(a, 6));
  ASSERT_TRUE(buf.write(b, 4));
  EXPECT_EQ(8u, buf.size());
  EXPECT_EQ(10u, buf.total_written());

  uint8_t out[12] = {};
  EXPECT_FALSE(buf.readDataOfSize(out, 9));  // fewer held: nothing is read
  EXPECT_EQ(8u, buf.size());
  ASSERT_TRUE(buf.readDataOfSize(out, 8));
  const uint8_t want[] = {3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(0, std::memcmp(out, want, 8));
  EXPECT_EQ(0u, buf.size());

  // A write larger than the buffer keeps only its last bytes.
  const uint8_t big[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_TRUE(buf.write(big, 12));
  ASSERT_TRUE(buf.readDataOfSize(out, 8));
  EXPECT_EQ(0, std::memcmp(out, big + 4, 8));
}

// ---------------------------------------------------------------------------
// Aligner pairing

// Records every pair the aligner sends.
class CapturingSink : public AecFrameSink {
 public:
  struct Pair {
    std::vector<uint8_t> mic;
    std::vector<uint8_t> ref;
  };
  int UpdateAudio(const char* mic, const char* ref, int bytes) override {
    Pair p;
    p.mic.assign(mic, mic + bytes);
    p.ref.assign(ref, ref + bytes);
    pairs.push_back(std::move(p));
    return 0;
  }
  std::vector<Pair> pairs;
};

aec_aligner_config Config(int mic_rate, int ref_rate, int frame_ms, int tolerate_ms) {
  aec_aligner_config c{};
  c.mic_sample_rate = mic_rate;
  c.ref_sample_rate = ref_rate;
  c.hardware_mic_delay_ms = 0;
  c.input_buffer_size = ref_rate / 2 * 6;
  c.output_buffer_num = 16;
  c.tolerate_delay_ms = tolerate_ms;
  c.enable_aec = true;
  c.callback_frame_ms = frame_ms;
  return c;
}

// Creates `aligner` (made with a capturing sink) with the default front end
// and `cfg`. Returns the result of Create.
int CreateCapturing(AEC_Aligner& aligner, aec_aligner_config cfg) {
  fe_config fe;
  fe_get_defaultParams(&fe);
  return aligner.Create(&cfg, &fe, nullptr, nullptr, nullptr, "", "", nullptr);
}

// Reference content of a pair: kSilence, or the count of real reference
// bytes followed by zeros.
constexpr int kSilence = -1;

struct PairingStep {
  int mic_bytes;
  int ref_bytes;
  std::vector<int> new_pairs;  // reference content of each pair this step sends
};

struct PairingCase {
  const char* name;
  bool playing;
  int frame_ms;
  std::vector<PairingStep> steps;
  size_t mic_left;
  size_t ref_left;
};

class AlignerPairingTest : public ::testing::TestWithParam<PairingCase> {};

TEST_P(AlignerPairingTest, PairsFramesByPlayerState) {
  const PairingCase& c = GetParam();
  CapturingSink sink;
  AEC_Aligner aligner(FeFunctions(), &sink);
  ASSERT_EQ(0, CreateCapturing(aligner, Config(16000, 16000, c.frame_ms, 200)));
  if (c.playing) aligner.ExternalPlayerStart();
  const size_t frame = static_cast<size_t>(aligner.frame_size_bytes());

  // Microphone bytes count up from 0, reference bytes from 1 (never 0).
  uint32_t mic_pos = 0, ref_pos = 0;
  uint32_t mic_seen = 0, ref_seen = 0;
  for (size_t s = 0; s < c.steps.size(); ++s) {
    const PairingStep& step = c.steps[s];
    std::vector<char> mic(static_cast<size_t>(step.mic_bytes));
    std::vector<char> ref(static_cast<size_t>(step.ref_bytes));
    for (char& b : mic) b = static_cast<char>(mic_pos++ % 251);
    for (char& b : ref) b = static_cast<char>(ref_pos++ % 250 + 1);
    const size_t before = sink.pairs.size();
    ASSERT_EQ(0, aligner.UpdateAudio(mic.empty() ? nullptr : mic.data(),
                                     ref.empty() ? nullptr : ref.data(), 0, 0, step.mic_bytes,
                                     step.ref_bytes));
    ASSERT_EQ(before + step.new_pairs.size(), sink.pairs.size()) << "step " << s;
    for (size_t k = 0; k < step.new_pairs.size(); ++k) {
      const CapturingSink::Pair& p = sink.pairs[before + k];
      ASSERT_EQ(frame, p.mic.size());
      for (size_t i = 0; i < frame; ++i) {
        ASSERT_EQ(static_cast<uint8_t>(mic_seen++ % 251), p.mic[i]) << "step " << s;
      }
      const int real = step.new_pairs[k] == kSilence ? 0 : step.new_pairs[k];
      for (size_t i = 0; i < frame; ++i) {
        const uint8_t want = static_cast<int>(i) < real ? ref_seen++ % 250 + 1 : 0;
        ASSERT_EQ(want, p.ref[i]) << "step " << s << " pair " << k << " byte " << i;
      }
    }
  }
  EXPECT_EQ(c.mic_left, aligner.mic_buffered());
  EXPECT_EQ(c.ref_left, aligner.ref_buffered());
}

INSTANTIATE_TEST_SUITE_P(
    Table, AlignerPairingTest,
    ::testing::Values(
        // Idle without reference: every microphone frame goes at once with silence.
        PairingCase{"IdleNoReference",
                    false,
                    20,
                    {{2000, 0, {kSilence, kSilence, kSilence}}, {560, 0, {kSilence}}},
                    0,
                    0},
        // Idle: a full reference frame, then the 360 remaining bytes padded with zeros.
        PairingCase{"IdlePartialReference", false, 20, {{1280, 1000, {640, 360}}}, 0, 0},
        // Idle: once the reference runs out the microphone waits for the next
        // call, which pairs it with what has arrived (or silence if nothing has).
        PairingCase{"IdleReferenceRunsOut",
                    false,
                    20,
                    {{1280, 640, {640}}, {0, 320, {320}}, {1280, 640, {640}}, {0, 0, {kSilence}}},
                    0,
                    0},
        // Playing without reference: nothing until 320 + 200 ms * 32 = 6720 bytes wait.
        PairingCase{"PlayingWaitsForReference",
                    true,
                    10,
                    {{6400, 0, {}}, {319, 0, {}}, {1, 0, {kSilence}}, {320, 0, {kSilence}}},
                    6400,
                    0},
        // Playing with reference: pairs while both hold a frame; a partial
        // reference stays for later.
        PairingCase{"PlayingWithReference",
                    true,
                    10,
                    {{640, 800, {320, 320}}, {320, 0, {}}, {0, 160, {320}}},
                    0,
                    0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Resampling

TEST(AlignerResampleTest, ToneAt48kComesOutAt1kHzWithAThirdOfTheSamples) {
  CapturingSink sink;
  AEC_Aligner aligner(FeFunctions(), &sink);
  ASSERT_EQ(0, CreateCapturing(aligner, Config(16000, 48000, 10, 200)));

  // Two seconds of a 1 kHz tone in odd-sized chunks.
  const int n = 96000;
  std::vector<int16_t> tone(n);
  for (int i = 0; i < n; ++i) {
    tone[i] = static_cast<int16_t>(std::lround(10000.0 * std::sin(2 * M_PI * 1000.0 * i / 48000)));
  }
  const int chunks[] = {331, 977, 1201, 13, 4099};
  int pos = 0;
  for (int k = 0; pos < n; ++k) {
    const int len = std::min(chunks[k % 5], n - pos);
    ASSERT_EQ(0, aligner.UpdateAudio(nullptr, reinterpret_cast<const char*>(tone.data() + pos), 0,
                                     0, 0, len * 2));
    pos += len;
  }
  const size_t out_samples = aligner.ref_buffered() / 2;
  EXPECT_NEAR(static_cast<double>(n / 3), static_cast<double>(out_samples), 2.0);

  // Pull the resampled reference out with microphone frames (player idle).
  std::vector<char> mic(aligner.ref_buffered() + 320, 0);
  ASSERT_EQ(0, aligner.UpdateAudio(mic.data(), nullptr, 0, 0, static_cast<int>(mic.size()), 0));
  std::vector<int16_t> out;
  for (const auto& p : sink.pairs) {
    const int16_t* s = reinterpret_cast<const int16_t*>(p.ref.data());
    out.insert(out.end(), s, s + p.ref.size() / 2);
  }
  ASSERT_GE(out.size(), out_samples);
  out.resize(out_samples);

  // Frequency from the zero crossings of the steady part (skip the filter start).
  const size_t begin = 400, end = out.size() - 400;
  int crossings = 0;
  for (size_t i = begin + 1; i < end; ++i) {
    if ((out[i - 1] < 0) != (out[i] < 0)) ++crossings;
  }
  const double freq = crossings / 2.0 / ((end - begin) / 16000.0);
  EXPECT_NEAR(1000.0, freq, 10.0);
  // Amplitude survives.
  int16_t peak = 0;
  for (size_t i = begin; i < end; ++i)
    peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(out[i])));
  EXPECT_GT(peak, 9000);
}

TEST(AlignerResampleTest, TrimmedReferenceStaysSampleAligned) {
  CapturingSink sink;
  AEC_Aligner aligner(FeFunctions(), &sink);
  aec_aligner_config cfg = Config(16000, 48000, 10, 100);
  cfg.input_buffer_size = 4800;
  ASSERT_EQ(0, CreateCapturing(aligner, cfg));

  // A constant signal of 0x0102 whose first byte arrives alone, then more
  // reference than the input buffer holds at once: the oldest bytes go, but
  // whole samples only.
  const char first = 0x02;
  ASSERT_EQ(0, aligner.UpdateAudio(nullptr, &first, 0, 0, 0, 1));
  std::vector<char> rest(6000);
  for (size_t i = 0; i < rest.size(); ++i) rest[i] = (i % 2 == 0) ? 0x01 : 0x02;
  ASSERT_EQ(0, aligner.UpdateAudio(nullptr, rest.data(), 0, 0, 0, static_cast<int>(rest.size())));
  const size_t held = aligner.ref_buffered();
  ASSERT_GT(held, 1000u);

  std::vector<char> mic(held + 320, 0);
  ASSERT_EQ(0, aligner.UpdateAudio(mic.data(), nullptr, 0, 0, static_cast<int>(mic.size()), 0));
  std::vector<int16_t> out;
  for (const auto& p : sink.pairs) {
    const int16_t* s = reinterpret_cast<const int16_t*>(p.ref.data());
    out.insert(out.end(), s, s + p.ref.size() / 2);
  }
  ASSERT_GE(out.size(), held / 2);
  // The steady end of the resampled signal keeps the value 0x0102 = 258.
  for (size_t i = held / 2 - 200; i < held / 2 - 20; ++i) {
    ASSERT_NEAR(258, out[i], 20) << "sample " << i;
  }
}

TEST(AlignerTest, PlayingWithATolerateDelayAsLongAsTheBufferStillSends) {
  CapturingSink sink;
  AEC_Aligner aligner(FeFunctions(), &sink);
  aec_aligner_config cfg = Config(16000, 16000, 10, 1000);
  cfg.input_buffer_size = 6400;
  ASSERT_EQ(0, CreateCapturing(aligner, cfg));
  EXPECT_EQ(200, aligner.config().tolerate_delay_ms);  // 6400 / (16 * 2)
  aligner.ExternalPlayerStart();

  // A full buffer is the longest the microphone can wait for its reference.
  std::vector<char> mic(6400, 1);
  ASSERT_EQ(0, aligner.UpdateAudio(mic.data(), nullptr, 0, 0, 6080, 0));
  EXPECT_EQ(0u, sink.pairs.size());
  ASSERT_EQ(0, aligner.UpdateAudio(mic.data(), nullptr, 0, 0, 320, 0));
  EXPECT_EQ(1u, sink.pairs.size());
  ASSERT_EQ(0, aligner.UpdateAudio(mic.data(), nullptr, 0, 0, 6400, 0));  // overflows
  EXPECT_EQ(2u, sink.pairs.size());
  EXPECT_EQ(6080u, aligner.mic_buffered());
}

TEST(AlignerTest, ResetEmptiesTheInputBuffersAndKeepsThePlayerState) {
  CapturingSink sink;
  AEC_Aligner aligner(FeFunctions(), &sink);
  ASSERT_EQ(0, CreateCapturing(aligner, Config(16000, 16000, 10, 200)));
  aligner.ExternalPlayerStart();
  std::vector<char> pcm(1000, 5);
  ASSERT_EQ(0, aligner.UpdateAudio(pcm.data(), pcm.data(), 0, 0, 1000, 300));
  EXPECT_EQ(1000u, aligner.mic_buffered());
  EXPECT_EQ(300u, aligner.ref_buffered());
  aligner.Reset();
  EXPECT_EQ(0u, aligner.mic_buffered());
  EXPECT_EQ(0u, aligner.ref_buffered());
  EXPECT_EQ(1, aligner.player_state());
  EXPECT_TRUE(sink.pairs.empty());
}

TEST(AlignerTest, UnusableFrameSizesAreRefused) {
  fe_config fe;
  fe_get_defaultParams(&fe);
  struct Case {
    int frame_ms;
    int buffer;
  };
  // No frame at all would never drain the buffers; a frame larger than the
  // buffer would never fill.
  const Case cases[] = {{0, 144000}, {-10, 144000}, {20, 600}};
  for (const Case& c : cases) {
    AEC_Aligner aligner;
    aec_aligner_config cfg = Config(16000, 48000, c.frame_ms, 200);
    cfg.input_buffer_size = c.buffer;
    EXPECT_NE(0, aligner.Create(&cfg, &fe, nullptr, nullptr, nullptr, "", "", nullptr))
        << c.frame_ms;
    std::vector<char> mic(640, 0);
    EXPECT_NE(0, aligner.UpdateAudio(mic.data(), nullptr, 0, 0, 640, 0)) << c.frame_ms;
  }
}

// ---------------------------------------------------------------------------
// Worker

// A front end whose block work the test controls: out = mic, tap = ref.
struct FakeFe {
  static std::atomic<int> processed;
  static std::atomic<bool> fail_init;
  static std::atomic<bool> short_output;
  static std::atomic<bool> hold;  // process waits while set
  static bool entered;            // a block reached process (guarded by mutex)
  static std::mutex mutex;
  static std::condition_variable cv;
  static int token;

  static void Reset() {
    processed = 0;
    entered = false;
    fail_init = false;
    short_output = false;
    hold = false;
  }
  static void* Init(const fe_config*) { return fail_init ? nullptr : &token; }
  static int Uninit(void** h) {
    *h = nullptr;
    return 0;
  }
  static int ResetFe(void*, int) { return 0; }
  static int Process(void*, const char* mic, const char* ref, int bytes, char* out, char* tap,
                     int* out_bytes) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [] { return !hold.load(); });
    }
    std::memcpy(out, mic, static_cast<size_t>(bytes));
    std::memcpy(tap, ref, static_cast<size_t>(bytes));
    *out_bytes = short_output ? 0 : bytes;
    ++processed;
    return 0;
  }
  static int ApplyScale(void*, int ms) { return ms > 0 ? 0 : -2; }
  static void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      hold = false;
    }
    cv.notify_all();
  }
  static void WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [] { return entered; });
  }
  static FeFunctions Functions() {
    FeFunctions f;
    f.init = Init;
    f.uninit = Uninit;
    f.reset = ResetFe;
    f.process = Process;
    f.apply_scale = ApplyScale;
    return f;
  }
};
std::atomic<int> FakeFe::processed{0};
std::atomic<bool> FakeFe::fail_init{false};
std::atomic<bool> FakeFe::short_output{false};
std::atomic<bool> FakeFe::hold{false};
bool FakeFe::entered = false;
std::mutex FakeFe::mutex;
std::condition_variable FakeFe::cv;
int FakeFe::token = 0;

// Collects what the worker announces.
struct Announcements {
  AECEngineHandler* handler = nullptr;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> slots;
  std::vector<std::vector<unsigned char>> frames;

  static void OnFrame(int slot, void* user) {
    Announcements* a = static_cast<Announcements*>(user);
    std::vector<unsigned char> frame = a->handler->GetVADAndASRAudioFrame(slot);
    std::lock_guard<std::mutex> lock(a->mutex);
    a->slots.push_back(slot);
    a->frames.push_back(std::move(frame));
    a->cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, seconds(30), [&] { return slots.size() >= n; });
  }
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeFe::Reset();
    fe_get_defaultParams(&fe_);
  }
  void TearDown() override { FakeFe::Release(); }

  static std::vector<char> Frame(int16_t value, int bytes) {
    std::vector<int16_t> s(static_cast<size_t>(bytes / 2), value);
    std::vector<char> out(static_cast<size_t>(bytes));
    std::memcpy(out.data(), s.data(), out.size());
    return out;
  }

  fe_config fe_;
};

TEST_F(WorkerTest, ProcessesInOrderIntoSixteenSlots) {
  AECEngineHandler handler(FakeFe::Functions());
  Announcements ann;
  ann.handler = &handler;
  ASSERT_EQ(0,
            handler.Create(&fe_, 320, 16, nullptr, nullptr, Announcements::OnFrame, "", "", &ann));
  EXPECT_EQ(-1, handler.UpdateAudio(Frame(1, 320).data(), Frame(1, 320).data(), 318));

  constexpr int kFrames = 40;
  for (int i = 0; i < kFrames; ++i) {
    std::vector<char> mic = Frame(static_cast<int16_t>(i), 320);
    std::vector<char> ref = Frame(static_cast<int16_t>(-i), 320);
    ASSERT_EQ(0, handler.UpdateAudio(mic.data(), ref.data(), 320));
    if (i == 5) {
      ASSERT_EQ(0, handler.UpdateAudio(mic.data(), nullptr, 320));  // no reference: skipped
    }
  }
  ASSERT_TRUE(ann.WaitFor(kFrames));
  handler.Destroy();
  ASSERT_EQ(static_cast<size_t>(kFrames), ann.slots.size());
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(i % 16, ann.slots[i]);
    const auto& frame = ann.frames[i];
    ASSERT_EQ(640u, frame.size());
    const int16_t* s = reinterpret_cast<const int16_t*>(frame.data());
    for (int k = 0; k < 320; k += 2) {  // interleaved: cleaned | tap
      ASSERT_EQ(i, s[k]) << "frame " << i;
      ASSERT_EQ(-i, s[k + 1]) << "frame " << i;
    }
  }
  EXPECT_TRUE(handler.GetVADAndASRAudioFrame(16).empty());
  // Into the caller's buffer: the same bytes; nothing for a missing slot or
  // a buffer too small.
  std::vector<unsigned char> into(640);
  EXPECT_EQ(640, handler.GetVADAndASRAudioFrame((kFrames - 1) % 16, into.data(), into.size()));
  EXPECT_EQ(ann.frames.back(), into);
  EXPECT_EQ(0, handler.GetVADAndASRAudioFrame(16, into.data(), into.size()));
  EXPECT_EQ(0, handler.GetVADAndASRAudioFrame(0, into.data(), 639));
}

TEST_F(WorkerTest, QueueIsBoundedAndKeepsTheNewestFrames) {
  AECEngineHandler handler(FakeFe::Functions());
  handler.SetMaxQueuedFrames(8);
  Announcements ann;
  ann.handler = &handler;
  FakeFe::hold = true;
  ASSERT_EQ(0,
            handler.Create(&fe_, 320, 16, nullptr, nullptr, Announcements::OnFrame, "", "", &ann));
  for (int i = 0; i < 30; ++i) {
    std::vector<char> f = Frame(static_cast<int16_t>(i), 320);
    ASSERT_EQ(0, handler.UpdateAudio(f.data(), f.data(), 320));
    EXPECT_LE(handler.QueuedFrameCount(), 8u);
  }
  FakeFe::Release();
  // The last frame always survives; at most one frame taken before the drops
  // plus the eight newest are processed.
  std::unique_lock<std::mutex> lock(ann.mutex);
  ASSERT_TRUE(ann.cv.wait_for(lock, seconds(30), [&] {
    return !ann.frames.empty() &&
           reinterpret_cast<const int16_t*>(ann.frames.back().data())[0] == 29;
  }));
  EXPECT_LE(ann.frames.size(), 9u);
  lock.unlock();
  handler.Destroy();
}

// Frames dropped for a full queue are counted; a burst of drops is logged
// when it begins and, with its count, when the queue has room again.
TEST_F(WorkerTest, DroppedFramesAreCountedAndLogged) {
  logsdk::LogCapture capture;
  capture.InstallHost(logsdk::kLogLevelWarning);
  AECEngineHandler handler(FakeFe::Functions());
  handler.SetMaxQueuedFrames(4);
  Announcements ann;
  ann.handler = &handler;
  FakeFe::hold = true;
  ASSERT_EQ(0,
            handler.Create(&fe_, 320, 16, nullptr, nullptr, Announcements::OnFrame, "", "", &ann));
  std::vector<char> f = Frame(1, 320);
  // The worker holds the first frame in the front end; of the eleven that
  // follow, four wait and seven are dropped, in one burst.
  ASSERT_EQ(0, handler.UpdateAudio(f.data(), f.data(), 320));
  FakeFe::WaitEntered();
  for (int i = 1; i < 12; ++i) ASSERT_EQ(0, handler.UpdateAudio(f.data(), f.data(), 320));
  const uint64_t dropped = handler.DroppedFrameCount();
  EXPECT_EQ(7u, dropped);
  EXPECT_TRUE(capture.HostContains("aec queue full (4 frames), oldest frames dropped."));
  EXPECT_FALSE(capture.HostContains("had room again"));
  FakeFe::Release();
  {
    std::unique_lock<std::mutex> lock(ann.mutex);
    ASSERT_TRUE(
        ann.cv.wait_for(lock, seconds(30), [&] { return ann.frames.size() + dropped == 12; }));
  }
  ASSERT_EQ(0, handler.UpdateAudio(f.data(), f.data(), 320));  // room again: the burst ends
  const std::string line = "aec queue had room again: " + std::to_string(dropped) +
                           " frames dropped (" + std::to_string(dropped) + " dropped in all).";
  EXPECT_TRUE(capture.HostContains(line)) << line;
  EXPECT_EQ(dropped, handler.DroppedFrameCount());
  handler.Destroy();
}

TEST_F(WorkerTest, FailingFrontEndQueuesNothing) {
  FakeFe::fail_init = true;
  AECEngineHandler handler(FakeFe::Functions());
  EXPECT_EQ(-1, handler.Create(&fe_, 320, 16, nullptr, nullptr, nullptr, "", "", nullptr));
  EXPECT_FALSE(handler.HasFrontEnd());
  EXPECT_NE(kAECEngineRunning, handler.run_state());
  std::vector<char> f = Frame(1, 320);
  EXPECT_EQ(-1, handler.UpdateAudio(f.data(), f.data(), 320));
  EXPECT_EQ(0u, handler.QueuedFrameCount());
  EXPECT_EQ(-1, handler.ApplyScale(1000));

  // Through the aligner, the error comes back from Create.
  AEC_Aligner aligner(FakeFe::Functions());
  aec_aligner_config cfg = Config(16000, 48000, 20, 200);
  EXPECT_EQ(-1, aligner.Create(&cfg, &fe_, nullptr, nullptr, nullptr, "", "", nullptr));
  EXPECT_NE(0, aligner.UpdateAudio(f.data(), nullptr, 0, 0, 320, 0));
  EXPECT_EQ(0u, aligner.handler().QueuedFrameCount());
}

TEST_F(WorkerTest, WrongOutputLengthEndsTheWorkerAndRefusesFrames) {
  FakeFe::short_output = true;
  AECEngineHandler handler(FakeFe::Functions());
  ASSERT_EQ(0, handler.Create(&fe_, 320, 16, nullptr, nullptr, nullptr, "", "", nullptr));
  std::vector<char> f = Frame(1, 320);
  ASSERT_EQ(0, handler.UpdateAudio(f.data(), f.data(), 320));
  // The worker ends on its own: nothing asked it to stop.
  ASSERT_EQ(kAECEngineStopped, handler.WaitUntilStopped(seconds(30)));
  EXPECT_EQ(-1, handler.UpdateAudio(f.data(), f.data(), 320));
  EXPECT_EQ(0u, handler.QueuedFrameCount());
}

TEST_F(WorkerTest, DestroyWithFramesQueuedAndRightAfterCreate) {
  for (int round = 0; round < 20; ++round) {
    AECEngineHandler handler(FakeFe::Functions());
    ASSERT_EQ(0, handler.Create(&fe_, 320, 16, nullptr, nullptr, nullptr, "", "", nullptr));
    EXPECT_EQ(0, handler.Destroy());
    EXPECT_EQ(kAECEngineStopped, handler.run_state());
  }
  AECEngineHandler handler(FakeFe::Functions());
  FakeFe::hold = true;
  ASSERT_EQ(0, handler.Create(&fe_, 320, 16, nullptr, nullptr, nullptr, "", "", nullptr));
  std::vector<char> f = Frame(3, 320);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(0, handler.UpdateAudio(f.data(), f.data(), 320));
  // The worker holds the first frame in the front end; it is let go once
  // Destroy waits for the worker.
  FakeFe::WaitEntered();
  const pid_t main_tid = test::CurrentThreadId();
  std::thread releaser([main_tid] {
    test::WaitUntilBlocked(main_tid);
    FakeFe::Release();
  });
  EXPECT_EQ(0, handler.Destroy());
  releaser.join();
  EXPECT_EQ(0u, handler.QueuedFrameCount());
  EXPECT_LT(FakeFe::processed.load(), 50);
  // A destroyed handler takes nothing.
  EXPECT_EQ(-1, handler.UpdateAudio(f.data(), f.data(), 320));
}

// Destroyed from inside its own callback, the handler leaves the release to
// the worker (which still passes through its loop) and stays joinable, so
// the next call from another thread joins it and a new worker can start.
TEST_F(WorkerTest, DestroyFromItsOwnCallbackLeavesTheReleaseToTheWorker) {
  AECEngineHandler handler(FakeFe::Functions());
  struct Self {
    AECEngineHandler* handler;
    std::atomic<int> calls{0};
    std::atomic<int> recreate{0};
    static void OnFrame(int, void* user) {
      Self* self = static_cast<Self*>(user);
      if (self->calls++ == 0) {
        self->recreate =
            self->handler->Create(nullptr, 320, 16, nullptr, nullptr, nullptr, "", "", nullptr);
        self->handler->Destroy();
      }
    }
  } self{&handler};
  ASSERT_EQ(0, handler.Create(&fe_, 320, 16, nullptr, nullptr, Self::OnFrame, "", "", &self));
  std::vector<char> f = Frame(1, 320);
  ASSERT_EQ(0, handler.UpdateAudio(f.data(), f.data(), 320));
  // The first frame's callback may destroy the handler before the others
  // are in: then they are refused.
  for (int i = 0; i < 4; ++i) {
    const int r = handler.UpdateAudio(f.data(), f.data(), 320);
    EXPECT_TRUE(r == 0 || r == -1) << r;
  }
  ASSERT_EQ(kAECEngineStopped, handler.WaitUntilStopped(seconds(30)));
  EXPECT_EQ(-1, self.recreate.load());  // no second worker from inside the first
  handler.SendStopMsg();                // joins the ended worker
  EXPECT_FALSE(handler.HasFrontEnd());
  EXPECT_EQ(0u, handler.QueuedFrameCount());
  EXPECT_EQ(1, self.calls.load());

  Announcements ann;
  ann.handler = &handler;
  ASSERT_EQ(0,
            handler.Create(&fe_, 320, 16, nullptr, nullptr, Announcements::OnFrame, "", "", &ann));
  ASSERT_EQ(0, handler.UpdateAudio(f.data(), f.data(), 320));
  EXPECT_TRUE(ann.WaitFor(1));
  handler.Destroy();
}

}  // namespace
}  // namespace convsdk
