/*
 * Checks the offline front-end library and the command-line tool built on it, from file formats up
 * to process exit codes. The library tests call fe_offline directly with seeded noise: PCM files
 * make a round trip, unfit inputs must be refused with a message, and the processed signal must
 * come out as long as the microphone and delayed by a fixed latency. The option tests parse one
 * option at a time and compare the resulting configuration with the default one, field by field.
 * The last test writes its recordings to a temporary folder, runs the tool through the shell for
 * each argument list, then reads back the files the successful runs left.
 */
#include "tools/fe_offline/fe_offline.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// Joined by the preprocessor from two adjacent literals, so CONVSDK_RESOURCES_DIR has to be a
// quoted string, not a bare path.
constexpr const char* kModel = CONVSDK_RESOURCES_DIR "/mindaes.bin";
// In samples at 16 kHz: 800 samples are 50 ms, or five blocks of 160.
constexpr int kLatency = 800;

namespace fs = std::filesystem;
using convsdk::test::TempDir;

// The seed fixes the sequence, so a failure repeats on the next run, and two calls with one seed
// share their leading samples whatever their lengths. Values stay within 8000 of zero, so the cast
// to 16 bits loses nothing.
std::vector<int16_t> Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-8000, 8000);
  std::vector<int16_t> x(n);
  for (auto& v : x) v = static_cast<int16_t>(d(rng));
  return x;
}

// The temporary stream closes at the end of the statement, so the bytes are on file before the
// caller reads them. Inserting a std::string writes its full size, including zero bytes such as
// those in a WAV header.
void WriteRaw(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(FeOfflineTest, ReadsAndWritesWavAndRawFiles) {
  TempDir dir;
  // Six samples make three stereo frames, and both 16-bit extremes are among them to catch
  // clipping or a lost sign.
  const std::vector<int16_t> x = {1, -2, 300, -32768, 32767, 0};
  std::string error;
  fe_offline::Pcm pcm;
  // The name alone selects the format. "a.WAV" must give back 16000 like "a.wav", which shows that
  // the suffix is matched whatever its case.
  for (const std::string name : {"a.wav", "a.WAV", "a.pcm"}) {
    ASSERT_TRUE(fe_offline::WritePcm(dir.File(name), x, 2, 16000, &error)) << error;
    ASSERT_TRUE(fe_offline::ReadPcm(dir.File(name), 2, &pcm, &error)) << error;
    EXPECT_EQ(x, pcm.samples) << name;
    EXPECT_EQ(2, pcm.channels) << name;
    // Raw PCM has no header to hold a rate, so 0 stands for unknown; its channel count is the one
    // passed to ReadPcm.
    EXPECT_EQ(name == "a.pcm" ? 0 : 16000, pcm.rate) << name;
  }
  EXPECT_EQ(0u, pcm.samples.size() % 2);

  struct Case {
    const char* name;
    std::string bytes;
    int raw_channels;
  };
  // An 8-bit WAV file: the header of a 16-bit one with 8 bits per sample.
  ASSERT_TRUE(fe_offline::WritePcm(dir.File("h.wav"), {0x6261}, 1, 16000, &error));
  std::ifstream h(dir.File("h.wav"), std::ios::binary);
  std::string wav8((std::istreambuf_iterator<char>(h)), std::istreambuf_iterator<char>());
  // A 44-byte header plus one 2-byte sample. The check also guards the fixed offset patched next,
  // which holds only for this header layout.
  ASSERT_EQ(46u, wav8.size());
  // Byte 34 is the low byte of the little-endian bits-per-sample field; the high byte is already
  // 0, so the field goes from 16 to 8.
  wav8[34] = 8;
  // Each entry breaks one rule: no samples at all, 3 bytes that end inside a sample, 3 samples
  // that are one and a half stereo frames, a WAV name without a WAV header, and an unsupported
  // sample width.
  const Case bad[] = {
      {"empty.pcm", "", 1},
      {"odd.pcm", "abc", 1},
      {"half_frame.pcm", "abcdef", 2},
      {"text.wav", "hello, not a wav file", 1},
      {"eight_bit.wav", wav8, 1},
  };
  for (const Case& c : bad) {
    WriteRaw(dir.File(c.name), c.bytes);
    // Without this, a message left by an earlier call could hide a failure that reports nothing.
    error.clear();
    EXPECT_FALSE(fe_offline::ReadPcm(dir.File(c.name), c.raw_channels, &pcm, &error)) << c.name;
    EXPECT_NE(std::string::npos, error.find(c.name)) << error;
  }
  EXPECT_FALSE(fe_offline::ReadPcm(dir.File("missing.pcm"), 1, &pcm, &error));
  // The parent folders do not exist, and WritePcm is expected to report that rather than create
  // them.
  EXPECT_FALSE(fe_offline::WritePcm(dir.File("no/such/dir.wav"), x, 1, 16000, &error));
}

TEST(FeOfflineTest, RefusesInputsThatDoNotFit) {
  const std::vector<int16_t> mic = Noise(1600, 1);
  struct Case {
    const char* name;
    std::vector<int16_t> mic, ref;
    int rate;
    std::string model;
  };
  // Everything but the named fault fits, so the refusal can be put down to it. The 44.1 kHz
  // reference, for one, has 4410 samples, the same 100 ms as the 1600 microphone samples, which
  // leaves only its rate to object to.
  const Case cases[] = {
      {"empty microphone", {}, mic, 16000, kModel},
      {"empty reference", mic, {}, 16000, kModel},
      {"16 kHz reference of another length", mic, Noise(1601, 2), 16000, kModel},
      {"44.1 kHz reference", mic, Noise(4410, 2), 44100, kModel},
      {"missing model", mic, mic, 16000, "no/such/model.bin"},
  };
  for (const Case& c : cases) {
    fe_offline::Options options;
    options.model = c.model;
    options.ref_rate = c.rate;
    std::vector<int16_t> out;
    std::string error;
    EXPECT_FALSE(fe_offline::Process(c.mic, c.ref, options, &out, nullptr, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

// With a silent reference the chain hands out the microphone delayed by its
// latency, whichever road the reference takes.
TEST(FeOfflineTest, OutputKeepsTheMicrophoneLengthAndTheChainLatency) {
  // 48037 samples are 300 whole blocks of 160 and 37 more, so the length checks also cover an
  // input that ends inside a block.
  const std::vector<int16_t> mic = Noise(3 * 16000 + 37, 3);
  for (int rate : {16000, 48000}) {
    fe_offline::Options options;
    options.model = kModel;
    options.ref_rate = rate;
    // Covers the same time as the microphone: one reference sample for each microphone sample at
    // 16 kHz, three at 48 kHz, which makes 144111.
    const std::vector<int16_t> ref(mic.size() * static_cast<size_t>(rate / 16000), 0);
    std::vector<int16_t> out, tap;
    std::string error;
    ASSERT_TRUE(fe_offline::Process(mic, ref, options, &out, &tap, &error)) << error;
    ASSERT_EQ(mic.size(), out.size()) << rate;
    ASSERT_EQ(mic.size(), tap.size()) << rate;
    // Starts at sample 24000, 1.5 s in, and stops while i + 800 is still inside the output, so the
    // last sample compared is 47236. The match must be exact, and ASSERT ends the test at the
    // first difference instead of printing thousands.
    for (size_t i = 150 * 160; i + kLatency < mic.size(); ++i) {  // after the start ramp
      ASSERT_EQ(mic[i], out[i + kLatency]) << rate << " Hz, sample " << i;
    }
  }
}

// One chain option (with its value) parsed as a tool's first argument, and
// the configuration it gives.
struct ParsedOption {
  int taken = 0;              // ParseChainOption's result
  bool at_last_word = false;  // the index stopped at the option's last word
  std::string error;
  // Filled even when the option was refused or not recognised, so that a test can see that the
  // settings stayed as they were.
  fe_config cfg;
};

// Imitates a tool's main: the words become an argv with the program name at index 0, and parsing
// starts at index 1.
ParsedOption ParseOne(const std::vector<std::string>& args) {
  std::vector<std::string> words = {"tool"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of words, so the loop must take references and words must
  // not change until parsing is done. There is no null pointer at the end, unlike in main's argv,
  // so only argc marks the end.
  for (std::string& w : words) argv.push_back(&w[0]);
  int i = 1;
  fe_offline::ChainSettings settings;
  ParsedOption parsed;
  parsed.taken = fe_offline::ParseChainOption(static_cast<int>(argv.size()), argv.data(), &i,
                                              &settings, &parsed.error);
  // Callers step the index themselves after each option, so it must rest on the last word used.
  // For "--aec-taps 9" there are three words and the index must be 2; for "--plain-canceller"
  // there are two and it stays 1.
  parsed.at_last_word = i == static_cast<int>(words.size()) - 1;
  fe_offline::ChainConfig(settings, &parsed.cfg);
  return parsed;
}

TEST(FeOfflineTest, ChainSettingsChangeOnlyWhatTheyName) {
  fe_config conversation;
  // The baseline of the whole test. Expected values are taken from it rather than written out, so
  // retuning the conversation's defaults does not break the cases.
  fe_offline::ChainConfig(fe_offline::ChainSettings(), &conversation);
  struct Case {
    std::vector<std::string> args;
    int taken;  // ParseChainOption's result for the first argument
    int taps, mode;
    float forget;
    int tde_fixed;
  };
  // The result is 1 for an option that was taken, 0 for one left to the caller ("--model") and -1
  // for a missing or malformed value. In the last two groups every setting must still equal the
  // baseline.
  const Case cases[] = {
      {{"--plain-canceller"}, 1, 0, 0, 0.0f, conversation.alg_TDE_fixed},
      {{"--aec-taps", "9"},
       1,
       9,
       conversation.alg_AEC_mode,
       conversation.alg_AEC_forget,
       conversation.alg_TDE_fixed},
      {{"--aec-mode", "101"},
       1,
       conversation.alg_AEC_taps,
       101,
       conversation.alg_AEC_forget,
       conversation.alg_TDE_fixed},
      {{"--aec-forget", "0.9"},
       1,
       conversation.alg_AEC_taps,
       conversation.alg_AEC_mode,
       0.9f,
       conversation.alg_TDE_fixed},
      {{"--tde-fixed", "0"},
       1,
       conversation.alg_AEC_taps,
       conversation.alg_AEC_mode,
       conversation.alg_AEC_forget,
       0},
      {{"--model", "x"},
       0,
       conversation.alg_AEC_taps,
       conversation.alg_AEC_mode,
       conversation.alg_AEC_forget,
       conversation.alg_TDE_fixed},
      {{"--aec-taps"},
       -1,
       conversation.alg_AEC_taps,
       conversation.alg_AEC_mode,
       conversation.alg_AEC_forget,
       conversation.alg_TDE_fixed},
      {{"--aec-mode", "1.5"},
       -1,
       conversation.alg_AEC_taps,
       conversation.alg_AEC_mode,
       conversation.alg_AEC_forget,
       conversation.alg_TDE_fixed},
      {{"--aec-forget", "inf"},
       -1,
       conversation.alg_AEC_taps,
       conversation.alg_AEC_mode,
       conversation.alg_AEC_forget,
       conversation.alg_TDE_fixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ParsedOption parsed = ParseOne(c.args);
    const fe_config& cfg = parsed.cfg;
    EXPECT_EQ(c.taken, parsed.taken);
    // An option left to the caller is no error, so the message must be empty for 0 as well as for
    // 1.
    EXPECT_EQ(c.taken < 0, !parsed.error.empty());
    if (c.taken > 0) {
      EXPECT_TRUE(parsed.at_last_word);
    }
    EXPECT_EQ(c.taps, cfg.alg_AEC_taps);
    EXPECT_EQ(c.mode, cfg.alg_AEC_mode);
    EXPECT_EQ(c.forget, cfg.alg_AEC_forget);
    EXPECT_EQ(c.tde_fixed, cfg.alg_TDE_fixed);
    // None of these options names this field, so it must keep its default in every case,
    // "--plain-canceller" and "--tde-fixed" included.
    EXPECT_EQ(conversation.alg_TDE_auto, cfg.alg_TDE_auto);
  }
  // How the chain follows the delay and the echo path: (smallest move,
  // confirmation, restart, divergence watch, kept delay, old peak, in range)
  // after the option.
  const int move = conversation.alg_TDE_minMove, confirm = conversation.alg_TDE_confirm,
            restart = conversation.alg_AEC_restart, diverge = conversation.alg_AEC_divergeMs,
            keep = conversation.alg_TDE_keep, old = conversation.alg_TDE_oldPeak,
            range = conversation.alg_TDE_inRange;
  // "--plain-canceller" clears all seven columns at once; each option after it moves only its own,
  // and "--aec-taps" moves none of them.
  const struct {
    std::vector<std::string> args;
    int min_move, confirm, restart, diverge, keep, old_peak, in_range;
  } follow[] = {
      {{"--plain-canceller"}, 0, 0, 0, 0, 0, 0, 0},
      {{"--tde-min-move", "20"}, 20, confirm, restart, diverge, keep, old, range},
      {{"--tde-confirm", "4"}, move, 4, restart, diverge, keep, old, range},
      {{"--tde-old-peak", "40"}, move, confirm, restart, diverge, keep, 40, range},
      {{"--tde-in-range", "0"}, move, confirm, restart, diverge, keep, old, 0},
      {{"--aec-restart", "0"}, move, confirm, 0, diverge, keep, old, range},
      {{"--aec-diverge", "300"}, move, confirm, restart, 300, keep, old, range},
      {{"--tde-keep", "0"}, move, confirm, restart, diverge, 0, old, range},
      {{"--aec-taps", "9"}, move, confirm, restart, diverge, keep, old, range},
  };
  for (const auto& c : follow) {
    SCOPED_TRACE(c.args[0]);
    const ParsedOption parsed = ParseOne(c.args);
    const fe_config& cfg = parsed.cfg;
    EXPECT_EQ(1, parsed.taken);
    EXPECT_EQ(c.min_move, cfg.alg_TDE_minMove);
    EXPECT_EQ(c.confirm, cfg.alg_TDE_confirm);
    EXPECT_EQ(c.restart, cfg.alg_AEC_restart);
    EXPECT_EQ(c.diverge, cfg.alg_AEC_divergeMs);
    EXPECT_EQ(c.keep, cfg.alg_TDE_keep);
    EXPECT_EQ(c.old_peak, cfg.alg_TDE_oldPeak);
    EXPECT_EQ(c.in_range, cfg.alg_TDE_inRange);
  }
  // The canceller's robust weighting and the residual suppressor: (robust,
  // suppressor frames, level) after the option.
  const float robust = conversation.alg_AEC_robust, level = conversation.alg_RES_level;
  const int power = conversation.alg_RES_power;
  // The same pattern for these three: the plain canceller zeroes them together, while a single
  // option leaves the other two at the baseline.
  const struct {
    std::vector<std::string> args;
    float robust;
    int power;
    float level;
  } suppression[] = {
      {{"--plain-canceller"}, 0.0f, 0, 0.0f},
      {{"--aec-robust", "2.5"}, 2.5f, power, level},
      {{"--res-power", "3"}, robust, 3, level},
      {{"--res-level", "0.05"}, robust, power, 0.05f},
  };
  for (const auto& c : suppression) {
    SCOPED_TRACE(c.args[0]);
    const ParsedOption parsed = ParseOne(c.args);
    EXPECT_EQ(1, parsed.taken);
    // Exact float comparison works here because the parsed text and the literal in the table must
    // round to the same float.
    EXPECT_EQ(c.robust, parsed.cfg.alg_AEC_robust);
    EXPECT_EQ(c.power, parsed.cfg.alg_RES_power);
    EXPECT_EQ(c.level, parsed.cfg.alg_RES_level);
  }
  // The mask channel given what the canceller took out of the microphone.
  const ParsedOption removed = ParseOne({"--aes-removed", "3"});
  EXPECT_EQ(1, removed.taken);
  EXPECT_EQ(3, removed.cfg.alg_AES_removed);
  // Unlike the fields above, this one survives "--plain-canceller": it must equal the baseline,
  // not 0.
  EXPECT_EQ(conversation.alg_AES_removed, ParseOne({"--plain-canceller"}).cfg.alg_AES_removed);
  // The output fade at the bypass's exits, which is not the canceller's.
  const ParsedOption fade = ParseOne({"--no-later-fade", "0"});
  EXPECT_EQ(1, fade.taken);
  EXPECT_EQ(0, fade.cfg.alg_SCALE_noLaterFade);
  EXPECT_EQ(conversation.alg_SCALE_noLaterFade,
            ParseOne({"--plain-canceller"}).cfg.alg_SCALE_noLaterFade);
  // The estimators' loading and the overdrive stage.
  const ParsedOption loading = ParseOne({"--aec-loading", "1e-4"});
  EXPECT_EQ(1, loading.taken);
  // The value is given with an exponent, so this also checks that the parser accepts that
  // notation.
  EXPECT_EQ(1e-4f, loading.cfg.alg_AEC_loading);
  EXPECT_EQ(conversation.alg_AEC_overdrive, loading.cfg.alg_AEC_overdrive);
  EXPECT_EQ(0.0f, ParseOne({"--plain-canceller"}).cfg.alg_AEC_loading);
  const ParsedOption overdrive = ParseOne({"--aec-overdrive", "0.99"});
  EXPECT_EQ(1, overdrive.taken);
  EXPECT_EQ(0.99f, overdrive.cfg.alg_AEC_overdrive);
  EXPECT_EQ(0.0f, ParseOne({"--plain-canceller"}).cfg.alg_AEC_overdrive);
  // The recognition tap's comfort noise is not the canceller's.
  const ParsedOption comfort = ParseOne({"--aes-comfort", "0.5"});
  EXPECT_EQ(1, comfort.taken);
  EXPECT_EQ(0.5f, comfort.cfg.alg_AES_comfort);
  EXPECT_EQ(conversation.alg_AES_comfort, ParseOne({"--plain-canceller"}).cfg.alg_AES_comfort);
  EXPECT_EQ(1.0f, ParseOne({"--aes-beta-asr", "1"}).cfg.alg_AES_beta_asr);
  EXPECT_EQ(conversation.alg_AES_beta_asr, ParseOne({"--plain-canceller"}).cfg.alg_AES_beta_asr);
}

TEST(FeOfflineTest, ToolExitStatus) {
  TempDir dir;
  std::string error;
  const std::vector<int16_t> mic = Noise(8000, 4);
  ASSERT_TRUE(fe_offline::WritePcm(dir.File("mic.wav"), mic, 1, 16000, &error));
  // A raw file states no rate, so the tool falls back to 16 kHz for this reference.
  ASSERT_TRUE(fe_offline::WritePcm(dir.File("ref.pcm"), Noise(8000, 5), 1, 16000, &error));
  // Half a second like the microphone, 24000 samples at 48 kHz. The tool takes the rate from the
  // WAV header, so the cases need no "--ref-rate" to reach the 48 kHz path.
  ASSERT_TRUE(fe_offline::WritePcm(dir.File("ref48.wav"), Noise(24000, 5), 1, 48000, &error));
  // One sample fewer than the microphone, enough for a 16 kHz reference to be refused.
  ASSERT_TRUE(fe_offline::WritePcm(dir.File("short.pcm"), Noise(7999, 5), 1, 16000, &error));
  std::vector<int16_t> stereo;
  // Interleaves the microphone on the left with a silent reference on the right, the order "--in"
  // expects.
  for (int16_t s : mic) stereo.insert(stereo.end(), {s, 0});
  ASSERT_TRUE(fe_offline::WritePcm(dir.File("aec_in_x.pcm"), stereo, 2, 16000, &error));
  // A WAV file declaring 0 Hz, a folder, a FIFO without a writer.
  ASSERT_TRUE(fe_offline::WritePcm(dir.File("zero_hz.wav"), Noise(8000, 5), 1, 16000, &error));
  {
    // Opening for both input and output keeps the existing contents; output alone would truncate
    // the file. The enclosing block closes the stream, so the change is written before the tool
    // runs.
    std::fstream f(dir.File("zero_hz.wav"), std::ios::binary | std::ios::in | std::ios::out);
    // Bytes 24 to 27 of the header hold the sample rate. The length is passed explicitly because a
    // string of zero bytes would otherwise count as empty.
    f.seekp(24);
    f.write("\0\0\0\0", 4);
  }
  fs::create_directory(dir.File("folder.wav"));
  // Opening a FIFO for reading normally blocks until a writer appears, so the tool has to turn it
  // down before that.
  ASSERT_EQ(0, mkfifo(dir.File("fifo.pcm").c_str(), 0600));
  const std::string mic_ref = " --mic " + dir.File("mic.wav") + " --ref " + dir.File("ref.pcm");
  const std::string out = " --out " + dir.File("out.wav");
  struct Case {
    std::string args;
    int status;
  };
  // Status 2 is for arguments that are wrong in themselves, 1 for well-formed ones that the inputs
  // or the front end reject. So "--aec-taps 9x" gives 2 but "--aec-taps 65" gives 1, and
  // "--ref-rate 44100" gives 2 while a valid rate that contradicts the file's header gives 1.
  const Case cases[] = {
      {mic_ref + out + " --tap " + dir.File("tap.pcm"), 0},
      {" --mic " + dir.File("mic.wav") + " --ref " + dir.File("ref48.wav") + out, 0},
      {" --in " + dir.File("aec_in_x.pcm") + out, 0},
      {" --mic " + dir.File("mic.wav") + " --ref " + dir.File("ref48.wav") + out +
           " --ref-rate 16000",
       1},
      // Through the conversation's path only its own settings apply.
      {" --mic " + dir.File("mic.wav") + " --ref " + dir.File("ref48.wav") + out +
           " --res-level 0.1",
       1},
      {" --mic " + dir.File("mic.wav") + " --ref " + dir.File("short.pcm") + out, 1},
      {" --mic " + dir.File("missing.pcm") + " --ref " + dir.File("ref.pcm") + out, 1},
      {mic_ref + out + " --model " + dir.File("missing.bin"), 1},
      {mic_ref, 2},
      {mic_ref + out + " --ref-rate 44100", 2},
      {" --in " + dir.File("aec_in_x.pcm") + mic_ref + out, 2},
      {mic_ref + out + " --bogus 1", 2},
      // Front-end options: the chain's own canceller, settings the front end
      // refuses, malformed values, and settings with a 48 kHz reference.
      {mic_ref + out + " --plain-canceller", 0},
      {mic_ref + out + " --aec-taps 64 --aec-mode 116 --aec-forget 0.999 --tde-fixed 0", 0},
      {mic_ref + out + " --aec-taps 65", 1},
      {mic_ref + out + " --aec-forget 1.5", 1},
      {mic_ref + out + " --aec-robust 1 --res-power 1 --res-level 0.1", 0},
      {mic_ref + out + " --res-power 9", 1},
      {mic_ref + out + " --aec-loading 2", 1},
      {mic_ref + out + " --res-level nan", 2},
      {mic_ref + out + " --aec-taps", 2},
      {mic_ref + out + " --aec-taps 9x", 2},
      {mic_ref + out + " --aec-forget nan", 2},
      {" --mic " + dir.File("mic.wav") + " --ref " + dir.File("ref48.wav") + out +
           " --plain-canceller",
       1},
      {mic_ref + out + " --tap " + dir.File("tde.pcm") + " --tap-stage tde", 0},
      {mic_ref + out + " --tap " + dir.File("tde.pcm") + " --tap-stage mask", 2},
      {" --mic " + dir.File("mic.wav") + " --ref " + dir.File("ref48.wav") + out +
           " --tap-stage aec",
       2},
      // Inputs that are not recordings: a clear error, never an abort, an
      // endless read or a wait.
      {" --mic " + dir.File("mic.wav") + " --ref " + dir.File("zero_hz.wav") + out, 1},
      {" --mic " + dir.File("folder.wav") + " --ref " + dir.File("ref.pcm") + out, 1},
      {" --in " + dir.File("folder.wav") + out, 1},
      {" --mic /dev/zero --ref " + dir.File("ref.pcm") + out, 1},
      {" --mic /dev/stdin --ref " + dir.File("ref.pcm") + out + " </dev/zero", 1},
      {" --mic " + dir.File("mic.wav") + " --ref " + dir.File("fifo.pcm") + out, 1},
  };
  for (const Case& c : cases) {
    // Bounded: a tool that waits or reads without end fails the case.
    const std::string command =
        "timeout 60 " + std::string(FE_PROCESS_FILE) + c.args + " >/dev/null 2>&1";
    // The result is a wait status, not an exit code, so it is decoded below. When the time runs
    // out, timeout exits with 124, which matches no expected status.
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << c.args;
    EXPECT_EQ(c.status, WEXITSTATUS(raw)) << c.args;
  }
  fe_offline::Pcm pcm;
  // Every successful case overwrites out.wav, so this reads the last one's output. All of them use
  // the same 8000 microphone samples, so the expected length does not depend on which ran last.
  ASSERT_TRUE(fe_offline::ReadPcm(dir.File("out.wav"), 1, &pcm, &error)) << error;
  EXPECT_EQ(mic.size(), pcm.samples.size());
  EXPECT_EQ(16000, pcm.rate);
  // Only the first case writes tap.pcm; the later tap cases use another name.
  ASSERT_TRUE(fe_offline::ReadPcm(dir.File("tap.pcm"), 1, &pcm, &error)) << error;
  EXPECT_EQ(mic.size(), pcm.samples.size());
}

}  // namespace
