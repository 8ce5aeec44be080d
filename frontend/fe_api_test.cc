/*
 * Drives the front end through its C entry points and checks result codes, byte counts and the
 * audio itself. Most tests start from the default configuration, change a field or two, and hold
 * the handle in a small owner that releases it at the end of the scope. Configuration and model
 * checks run as tables of cases, with model files written to a temporary folder. The byte FIFO,
 * the exponent reader and the chain's processing call are also called directly, so that their own
 * limits show. The framing tests rely on input left over from one call being finished by a later
 * one, so the order of their calls matters.
 */
#include "frontend/fe_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "frontend/fe_chain.h"
#include "tests/support/frontend/model_files.h"
#include "tests/support/frontend/text_model_writer.h"
#include "tests/support/temp_dir.h"

namespace {

using convsdk::test::TempDir;
using fe_test::kShippedModel;

// Binary mode keeps the bytes as given. The stream is a temporary, so the file is flushed and
// closed by the time this returns and can be opened at once.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The struct starts uninitialised, so the tests also depend on fe_get_defaultParams setting each
// field.
fe_config Defaults() {
  fe_config cfg;
  fe_get_defaultParams(&cfg);
  return cfg;
}

// Owns one handle for a scope. A refused configuration leaves h null, which the tests read as the
// result and the destructor skips. Copying it would release the same handle twice.
struct FrontEnd {
  explicit FrontEnd(const fe_config& cfg) : h(fe_init(&cfg)) {}
  ~FrontEnd() {
    if (h != nullptr) fe_uninit(&h);
  }
  void* h;
};

TEST(FeApiTest, DefaultsAndVersion) {
  fe_config cfg;
  EXPECT_EQ(FE_ERR_NULL, fe_get_defaultParams(nullptr));
  ASSERT_EQ(FE_OK, fe_get_defaultParams(&cfg));
  EXPECT_EQ(nullptr, cfg.aes_model_file);
  EXPECT_EQ(16000, cfg.sampling_rate);
  EXPECT_EQ(FE_ALG_TYPE_AEC, cfg.alg_type);
  EXPECT_EQ(100, cfg.alg_TDE_fixed);
  EXPECT_EQ(300, cfg.alg_TDE_auto);
  EXPECT_EQ(-1, cfg.alg_VAD_delay);
  EXPECT_FLOAT_EQ(-1.0f, cfg.alg_AES_beta_vad);
  EXPECT_STREQ("aes_asr", cfg.asr_src);
  // The text is compared in full, so a change to the library date or to either algorithm version
  // has to be made here as well.
  EXPECT_STREQ("20200702;fe aec v2.0.202304", fe_get_version(5));
  EXPECT_STREQ("20200702;fe rtc v2.1.0.20201026", fe_get_version(6));
  EXPECT_STREQ("20200702;alg_type ==> version error", fe_get_version(7));
}

// Each case starts from the defaults, applies its models, exponents and one change, and states
// whether fe_init must give a handle.
TEST(FeApiTest, InitValidatesTheConfigurationAndTheModel) {
  TempDir dir;
  const std::string two = fe_test::WritePassThroughModel(dir, "two.bin", 2, ":0.8,1.2\n");
  const std::string three = fe_test::WritePassThroughModel(dir, "three.bin", 3, ":0.8,1.2\n");
  const std::string four = fe_test::WritePassThroughModel(dir, "four.bin", 4, ":0.8,1.2\n");
  const std::string one = fe_test::WritePassThroughModel(dir, "one.bin", 1, ":0.8,1.2\n");
  const std::string detector = dir.File("dtd.txt");
  textmodel::WriteTextModel(detector, textmodel::AlwaysActive());
  const std::string short_detector = dir.File("short.txt");
  std::vector<float> values = textmodel::AlwaysActive();
  // One value fewer than the accepted detector model, so the length alone must cause the refusal.
  values.pop_back();
  textmodel::WriteTextModel(short_detector, values);
  const std::string no_betas = fe_test::WritePassThroughModel(dir, "none.bin", 2, "");
  const std::string bad_betas = fe_test::WritePassThroughModel(dir, "bad.bin", 2, ":2.5,1\n");
  const std::string junk = dir.File("junk.bin");
  // The file ends in well-formed exponents and is longer than 128 bytes, so it is the content
  // before them that must be refused.
  WriteBytes(junk, std::string(200, 'x') + ":1,1\n");
  // An empty model string leaves that path null in the configuration. Exponents of -1 mean the
  // ones in the model file are used.
  struct Case {
    const char* name;
    std::string model;
    float beta_vad, beta_asr;
    void (*change)(fe_config*);
    bool accepted;
    std::string vad = "";     // detector model
    std::string nnmask = "";  // noise mask model
  };
  auto none = [](fe_config*) {};
  const Case cases[] = {
      {"defaults, no mask", "", -1, -1, none, true},
      {"48 kHz", "", -1, -1, [](fe_config* c) { c->sampling_rate = 48000; }, true},
      {"8 kHz", "", -1, -1, [](fe_config* c) { c->sampling_rate = 8000; }, false},
      {"two microphones", "", -1, -1, [](fe_config* c) { c->mic_num = 2; }, false},
      {"two references", "", -1, -1, [](fe_config* c) { c->ref_num = 2; }, false},
      {"4-byte samples", "", -1, -1, [](fe_config* c) { c->bytes_per_sample = 4; }, false},
      {"second algorithm", "", -1, -1, [](fe_config* c) { c->alg_type = FE_ALG_TYPE_RTC; }, false},
      {"unknown algorithm", "", -1, -1, [](fe_config* c) { c->alg_type = 9; }, false},
      {"detector model", "", -1, -1, none, true, detector},
      {"detector and echo mask", kShippedModel, -1, -1, none, true, detector},
      {"detector model one value short", "", -1, -1, none, false, short_detector},
      {"missing detector model", "", -1, -1, none, false, dir.File("missing.txt")},
      {"detector delay beyond a sample count", "", -1, -1,
       [](fe_config* c) { c->alg_VAD_delay = INT_MAX; }, false, detector},
      // Without the banks the default -1 ms would make the latency negative.
      {"detector alone, negative latency", "", -1, -1, [](fe_config* c) { c->alg_AEC_enable = 0; },
       false, detector},
      {"detector alone, no delay", "", -1, -1,
       [](fe_config* c) {
         // Differs from the refused case before it only in the delay, 0 in place of the default
         // -1, which shows that the delay was the cause.
         c->alg_AEC_enable = 0;
         c->alg_VAD_delay = 0;
       },
       true, detector},
      {"one-channel noise mask", "", -1, -1, none, true, "", one},
      {"two-channel noise mask", "", -1, -1, none, false, "", two},
      {"one-channel echo mask", one, -1, -1, none, false},
      {"shipped model", kShippedModel, -1, -1, none, true},
      {"three-channel model", three, -1, -1, none, true},
      {"four-channel model", four, -1, -1, none, true},
      {"missing model", dir.File("missing.bin"), -1, -1, none, false},
      {"not a model", junk, -1, -1, none, false},
      {"no exponents, none configured", no_betas, -1, -1, none, false},
      {"no exponents, one configured", no_betas, 0.5f, -1, none, false},
      {"no exponents, both configured", no_betas, 0.5f, 0.7f, none, true},
      {"file exponent out of range", bad_betas, -1, -1, none, false},
      {"configured replaces the file's", bad_betas, 0.5f, -1, none, true},
      {"configured exponent out of range", two, 2.5f, -1, none, false},
  };
  EXPECT_EQ(nullptr, fe_init(nullptr));
  // The configuration borrows c_str() pointers from the case, which outlives the front end made in
  // the loop body.
  for (const Case& c : cases) {
    fe_config cfg = Defaults();
    if (!c.model.empty()) cfg.aes_model_file = c.model.c_str();
    cfg.alg_AES_beta_vad = c.beta_vad;
    cfg.alg_AES_beta_asr = c.beta_asr;
    if (!c.vad.empty()) cfg.vad_model_file = c.vad.c_str();
    if (!c.nnmask.empty()) cfg.nnmask_model_file = c.nnmask.c_str();
    // Applied last, so a case can override anything set above it.
    c.change(&cfg);
    // Made anew for each case and released at the end of the pass, so no state carries over to the
    // next.
    FrontEnd fe(cfg);
    EXPECT_EQ(c.accepted, fe.h != nullptr) << c.name;
  }
}

// A model path that names no regular file is refused before it is read: a
// device never ends, a FIFO would block the open, a folder is no model.
TEST(FeApiTest, InitRefusesModelsThatAreNotRegularFiles) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (const std::string& path :
       {std::string("/dev/zero"), std::string("/dev/urandom"), dir.File(""), fifo}) {
    // Each path is tried in all three model fields, 4 * 3 = 12 calls, because the check has to
    // cover every model and not just the first.
    for (int which = 0; which < 3; ++which) {
      fe_config cfg = Defaults();
      const char** field = which == 0   ? &cfg.aes_model_file
                           : which == 1 ? &cfg.nnmask_model_file
                                        : &cfg.vad_model_file;
      *field = path.c_str();
      // Starts as a non-null value, so the null expected below can only come from fe_init having
      // returned it.
      void* h = reinterpret_cast<void*>(1);
      EXPECT_TRUE(fe_test::ReturnsWithoutWaiting(fifo, [&] { h = fe_init(&cfg); }))
          << path << " as model " << which;
      EXPECT_EQ(nullptr, h) << path << " as model " << which;
      if (h != nullptr) fe_uninit(&h);
    }
  }
}

// Calls get_beta_from_mdl alone, on files that are no models at all: only the text at the end of
// the file counts for it.
TEST(FeApiTest, ExponentTextAtTheEndOfTheModelFile) {
  struct Case {
    const char* name;
    std::string tail;
    int result;
    float a, b;
  };
  // 150 zero bytes take every padded case past 128 bytes. The last case has the same text as the
  // first without the padding, so only the length makes it fail.
  const std::string pad(150, '\0');
  const Case cases[] = {
      {"plain", pad + ":0.8,1.2\n", 0, 0.8f, 1.2f},
      {"suffix f, trailing text", pad + ":0.5f,2f  end\n", 0, 0.5f, 2.0f},
      {"digits before the colon", pad + "xyz12:1,0.25", 0, 1.0f, 0.25f},
      {"minus sign", pad + ":0.8,-1.2\n", -1, 0, 0},
      {"empty first number", pad + ":,1.2\n", -1, 0, 0},
      {"no colon", pad + "0.8,1.2\n", -1, 0, 0},
      {"no comma", pad + ":0.8\n", -1, 0, 0},
      {"shorter than 128 bytes", ":0.8,1.2\n", -1, 0, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.File("m.bin");
    WriteBytes(path, c.tail);
    // No accepted case expects -7, so an output left unwritten shows up in the comparison.
    float a = -7, b = -7;
    EXPECT_EQ(c.result, get_beta_from_mdl(path.c_str(), &a, &b)) << c.name;
    // On failure the outputs are not looked at; the zeros in those cases are only fillers.
    if (c.result == 0) {
      EXPECT_FLOAT_EQ(c.a, a) << c.name;
      EXPECT_FLOAT_EQ(c.b, b) << c.name;
    }
  }
  float a, b;
  EXPECT_EQ(-1, get_beta_from_mdl(dir.File("missing").c_str(), &a, &b));
}

// Follows one FIFO of 8 bytes through an oversized write, a partial read, an overwrite and a read
// across the end of the buffer. Each step depends on the state the one before it left.
TEST(FeApiTest, FifoKeepsTheNewestBytesWithinItsSize) {
  my_fifo* f = my_fifo_alloc(8);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(nullptr, my_fifo_alloc(0));
  const char data[] = "abcdefghijkl";
  char got[16] = {};
  EXPECT_EQ(8, my_fifo_put(f, data, 12));  // only the first 8 of a larger write
  EXPECT_EQ(8, get_fifo_count(f));
  // Leaves 5 bytes, "defgh", with the read position at 3 and the write position back at 0.
  EXPECT_EQ(3, my_fifo_get(f, got, 3));
  EXPECT_EQ(0, std::memcmp(got, "abc", 3));
  // WXYZ fills positions 0 to 3 and so overwrites the unread "d" at 3. All 4 bytes are reported as
  // stored; the loss shows only in what is read next.
  EXPECT_EQ(4, my_fifo_put(f, "WXYZ", 4));  // 9 pending: the oldest byte goes
  EXPECT_EQ(8, get_fifo_count(f));
  // Asks for 16 and gets the 8 pending: "efgh" from positions 4 to 7, then "WXYZ" from the start
  // of the buffer.
  EXPECT_EQ(8, my_fifo_get(f, got, 16));
  EXPECT_EQ(0, std::memcmp(got, "efghWXYZ", 8));
  EXPECT_EQ(0, my_fifo_get(f, got, 4));
  EXPECT_EQ(0, my_fifo_put(f, data, 0));
  EXPECT_EQ(-1, my_fifo_put(nullptr, data, 1));
  EXPECT_EQ(-1, my_fifo_get(nullptr, got, 1));
  EXPECT_EQ(-1, get_fifo_count(nullptr));
  EXPECT_EQ(1, my_fifo_clear(f));
  EXPECT_EQ(1, my_fifo_free(f));
  EXPECT_EQ(-1, my_fifo_free(nullptr));
}

// The calls share one handle, so each expected count includes what earlier calls left pending.
TEST(FeApiTest, ProcessFramesWholeBlocksAndReportsCodes) {
  FrontEnd fe(Defaults());
  ASSERT_NE(nullptr, fe.h);
  std::vector<char> mic(4000, 1), ref(4000, 0), out(8000), tap(8000);
  int out_bytes = -1;
  EXPECT_EQ(FE_ERR_LENGTH,
            fe_process(fe.h, mic.data(), ref.data(), 0, out.data(), nullptr, &out_bytes));
  EXPECT_EQ(FE_ERR_NULL,
            fe_process(fe.h, nullptr, ref.data(), 640, out.data(), nullptr, &out_bytes));
  EXPECT_EQ(FE_ERR_NULL,
            fe_process(nullptr, mic.data(), ref.data(), 640, out.data(), nullptr, &out_bytes));
  // Two whole frames of 320 bytes at 16 kHz, with nothing left over.
  EXPECT_EQ(FE_OK,
            fe_process(fe.h, mic.data(), ref.data(), 640, out.data(), tap.data(), &out_bytes));
  EXPECT_EQ(640, out_bytes);
  // Less than a frame: the call succeeds, writes nothing and keeps the 300 bytes.
  EXPECT_EQ(FE_OK, fe_process(fe.h, mic.data(), ref.data(), 300, out.data(), nullptr, &out_bytes));
  EXPECT_EQ(0, out_bytes);
  // The 300 bytes kept and these 20 make one frame, so the output is longer than this call's
  // input.
  EXPECT_EQ(FE_OK, fe_process(fe.h, mic.data(), ref.data(), 20, out.data(), nullptr, &out_bytes));
  EXPECT_EQ(320, out_bytes);
  // More than a FIFO holds: every whole block of it (160 bytes stay pending).
  EXPECT_EQ(FE_OK, fe_process(fe.h, mic.data(), ref.data(), 4000, out.data(), nullptr, &out_bytes));
  // Twelve frames: ten from the first 3200 bytes, which fill the FIFO, and two from the other 800.
  EXPECT_EQ(3840, out_bytes);

  FeAecHandle* kws = fe_get_kws_handle(fe.h);
  ASSERT_NE(nullptr, kws);
  const int16_t* s = reinterpret_cast<const int16_t*>(mic.data());
  int16_t o[480];
  // The chain called directly does no framing of its own: 330 bytes are no whole number of
  // 320-byte blocks and are refused, while 0 bytes pass and produce nothing.
  EXPECT_EQ(FE_ERR_LENGTH, fe_kws_process_micref(kws, s, s, 330, o, nullptr, &out_bytes));
  EXPECT_EQ(FE_OK, fe_kws_process_micref(kws, s, s, 0, o, nullptr, &out_bytes));
  EXPECT_EQ(0, out_bytes);

  EXPECT_EQ(FE_ERR_RESET_MODE, fe_reset(fe.h, FE_RESET_MODE));
  // Mode 2 is neither of the two defined modes and is reported as a bad length or mode, not as an
  // unsupported one.
  EXPECT_EQ(FE_ERR_LENGTH, fe_reset(fe.h, 2));
  EXPECT_EQ(FE_OK, fe_reset(fe.h, FE_RESET_MODE_CHAIN));
  EXPECT_EQ(FE_ERR_NULL, fe_reset(nullptr, 1));
  EXPECT_EQ(FE_OK, fe_apply_scale(fe.h, 1000));
  EXPECT_EQ(FE_ERR_LENGTH, fe_apply_scale(fe.h, 0));
  EXPECT_EQ(FE_ERR_NULL, fe_apply_scale(nullptr, 1000));
  EXPECT_EQ(FE_ERR_NULL, fe_uninit(nullptr));

  // At 48 kHz a 960-byte frame is three blocks.
  fe_config cfg = Defaults();
  cfg.sampling_rate = 48000;
  FrontEnd fast(cfg);
  ASSERT_NE(nullptr, fast.h);
  EXPECT_EQ(FE_OK,
            fe_process(fast.h, mic.data(), ref.data(), 1000, out.data(), nullptr, &out_bytes));
  // One frame of 960 bytes goes out and 40 bytes stay pending.
  EXPECT_EQ(960, out_bytes);
  EXPECT_EQ(320, FE_BLOCK_BYTES(16000));
  EXPECT_EQ(960, FE_BLOCK_BYTES(48000));
}

// One call takes all of its input, however long: the output is the same as
// that of the same audio fed in pieces, and never longer than the input
// rounded up to whole blocks (the size the header gives for `out`).
TEST(FeApiTest, ProcessTakesAllOfItsInput) {
  // Three seconds at 32000 bytes per second and 123 bytes more: an odd count that ends neither on
  // a frame nor on a sample. 300 frames, 96000 bytes, can come out.
  const size_t total = 32000 * 3 + 123;
  std::vector<char> mic(total), ref(total);
  // The offset i counts bytes, two per sample. The odd last byte has no partner and stays 0.
  for (size_t i = 0; i + 1 < total; i += 2) {
    const int16_t m = static_cast<int16_t>(3000 * std::sin(0.05 * static_cast<double>(i)));
    const int16_t r = static_cast<int16_t>(2000 * std::sin(0.031 * static_cast<double>(i)));
    std::memcpy(&mic[i], &m, 2);
    std::memcpy(&ref[i], &r, 2);
  }
  // Feeds the audio to a fresh front end in pieces of the given sizes, which must add up to no
  // more than total, and returns the joined output and tap.
  auto run = [&](const std::vector<int>& pieces) {
    FrontEnd fe(Defaults());
    EXPECT_NE(nullptr, fe.h);
    std::vector<char> all, tap_all;
    size_t at = 0;
    for (int n : pieces) {
      // The size the header asks for: a piece of 1 byte needs room for 320, one of 321 for 640.
      const size_t room = (static_cast<size_t>(n) + 319) / 320 * 320;
      // 64 bytes beyond the stated size hold a fixed pattern, so that a write past the end is
      // noticed.
      std::vector<char> out(room + 64, 0x5A), tap(room + 64, 0x5A);
      int out_bytes = -1;
      EXPECT_EQ(FE_OK, fe_process(fe.h, &mic[at], &ref[at], n, out.data(), tap.data(), &out_bytes));
      EXPECT_EQ(0, out_bytes % 320);
      EXPECT_LE(static_cast<size_t>(out_bytes), room) << n;
      for (size_t i = room; i < out.size(); ++i) {
        EXPECT_EQ(0x5A, out[i]) << "written past the stated size, " << n << " bytes in";
        EXPECT_EQ(0x5A, tap[i]) << "written past the stated size, " << n << " bytes in";
      }
      all.insert(all.end(), out.begin(), out.begin() + out_bytes);
      tap_all.insert(tap_all.end(), tap.begin(), tap.begin() + out_bytes);
      // The offset may become odd, so a piece can end in the middle of a sample; the FIFOs put its
      // two bytes together again.
      at += static_cast<size_t>(n);
    }
    return std::make_pair(all, tap_all);
  };
  const auto whole = run({static_cast<int>(total)});
  EXPECT_EQ(total / 320 * 320, whole.first.size());
  std::vector<int> pieces;
  // The fixed seed gives the same pieces on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (size_t left = total; left > 0;) {
    // From 1 to 7000 bytes covers pieces smaller than a 320-byte frame as well as ones larger than
    // the 3200-byte FIFO. The minimum makes the last piece end exactly at total.
    const size_t n = std::min<size_t>(left, std::uniform_int_distribution<size_t>(1, 7000)(rng));
    pieces.push_back(static_cast<int>(n));
    left -= n;
  }
  const auto pieced = run(pieces);
  // Compared byte for byte: how the input is cut must not change a single sample of the output or
  // of the tap.
  EXPECT_EQ(whole.first, pieced.first);
  EXPECT_EQ(whole.second, pieced.second);
  // 319 bytes, then 1: one block.
  const auto small = run({319, 1});
  EXPECT_EQ(320u, small.first.size());

  // A count whose whole blocks would not fit the result.
  FrontEnd fe(Defaults());
  int out_bytes = -1;
  // INT_MAX exceeds the limit of 2147483520, so the call returns before it touches the audio. That
  // is why these much shorter buffers will do, and why mic can stand in as the output.
  EXPECT_EQ(FE_ERR_LENGTH,
            fe_process(fe.h, mic.data(), ref.data(), INT_MAX, mic.data(), nullptr, &out_bytes));
  // The count was -1 before the call: it is set to 0 before the length is held against the limit.
  EXPECT_EQ(0, out_bytes);
}

TEST(FeApiTest, UninitNullsTheHandle) {
  fe_config cfg = Defaults();
  void* h = fe_init(&cfg);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(FE_OK, fe_uninit(&h));
  EXPECT_EQ(nullptr, h);
  // The first call nulled h, so a second one finds nothing to release and reports the null instead
  // of freeing twice.
  EXPECT_EQ(FE_ERR_NULL, fe_uninit(&h));
}

}  // namespace
