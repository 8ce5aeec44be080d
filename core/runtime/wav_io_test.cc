/*
 * Checks the WAV reader and writer from two sides. The first test assembles images byte by byte
 * with local helpers, so the parser is judged against bytes its own encoder did not make. The
 * second sends samples through real files in a temporary directory and back, then tries arguments
 * and paths that must be refused.
 */
#include "core/runtime/wav_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace convsdk {
namespace {

// The low `n` bytes of `v`, lowest first: Le(0xfffe, 2) is FE FF, which reads back as the sample
// -2.
std::string Le(uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// A "fmt " chunk of `size` bytes (16, or 40 for the extensible format).
std::string Fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                uint16_t sub_format = 1) {
  std::string f = Le(format, 2) + Le(channels, 2) + Le(rate, 4) +
                  Le(rate * channels * bits / 8, 4) + Le(channels * bits / 8, 2) + Le(bits, 2);
  if (format == 0xFFFE) {
    // Adds 2 + 2 + 4 + 2 + 14 = 24 bytes to the basic 16, giving the 40 the parser requires. The
    // 14 filler bytes stand where the rest of the GUID goes, which the parser ignores.
    f += Le(22, 2) + Le(bits, 2) + Le(0, 4) + Le(sub_format, 2) + std::string(14, '\x01');
  }
  return "fmt " + Le(static_cast<uint32_t>(f.size()), 4) + f;
}

// The size field counts "WAVE" and the chunks, but not the 8 bytes before them.
std::string Riff(const std::string& chunks) {
  return "RIFF" + Le(static_cast<uint32_t>(4 + chunks.size()), 4) + "WAVE" + chunks;
}

// A negative `claimed` writes the true size; any other value lets the header disagree with the
// bytes that follow.
std::string Data(const std::string& bytes, int64_t claimed = -1) {
  return "data" + Le(static_cast<uint32_t>(claimed < 0 ? bytes.size() : claimed), 4) + bytes;
}

bool ParseText(const std::string& image, wav::Audio* audio, std::string* error) {
  return wav::Parse(reinterpret_cast<const unsigned char*>(image.data()), image.size(), audio,
                    error);
}

// Three samples, 0x1234, -2 and 7.
const std::string kSamples = Le(0x1234, 2) + Le(0xfffe, 2) + Le(7, 2);

TEST(WavTest, ReadsSixteenBitPcmAndRefusesWhatItCannotInterpret) {
  // `samples` counts single values over all channels, so one stereo frame is 2. Refused cases
  // leave the numbers at 0, as the loop never compares them.
  struct Case {
    const char* name;
    std::string image;
    bool ok;
    int channels = 0, rate = 0;
    size_t samples = 0;
  };
  // Placed between format and data in the first case: a parser that missed the pad byte would look
  // for the next chunk one byte early and never find "data".
  const std::string list = "LIST" + Le(3, 4) + "abc" + std::string(1, '\0');  // odd, padded
  const Case cases[] = {
      {"mono 16 kHz", Riff(Fmt(1, 1, 16000, 16) + list + Data(kSamples)), true, 1, 16000, 3},
      {"stereo 48 kHz, partial frame dropped", Riff(Fmt(1, 2, 48000, 16) + Data(kSamples)), true, 2,
       48000, 2},
      {"extensible PCM", Riff(Fmt(0xFFFE, 1, 16000, 16) + Data(kSamples)), true, 1, 16000, 3},
      {"data claimed past the end is cut", Riff(Fmt(1, 1, 16000, 16) + Data(kSamples, 1000)), true,
       1, 16000, 3},
      {"0 Hz", Riff(Fmt(1, 1, 0, 16) + Data(kSamples)), false},
      {"no channels", Riff(Fmt(1, 0, 16000, 16) + Data(kSamples)), false},
      {"65 channels", Riff(Fmt(1, 65, 16000, 16) + Data(kSamples)), false},
      {"above the highest rate", Riff(Fmt(1, 1, 768001, 16) + Data(kSamples)), false},
      {"8 bits", Riff(Fmt(1, 1, 16000, 8) + Data(kSamples)), false},
      {"float", Riff(Fmt(3, 1, 16000, 16) + Data(kSamples)), false},
      {"extensible float", Riff(Fmt(0xFFFE, 1, 16000, 16, 3) + Data(kSamples)), false},
      {"data before the format", Riff(Data(kSamples) + Fmt(1, 1, 16000, 16)), false},
      {"two formats", Riff(Fmt(1, 1, 16000, 16) + Fmt(1, 1, 16000, 16) + Data(kSamples)), false},
      {"short format chunk", Riff("fmt " + Le(8, 4) + std::string(8, '\1') + Data(kSamples)),
       false},
      {"format past the end", Riff("fmt " + Le(400, 4) + std::string(16, '\1')), false},
      {"a chunk claiming 4 GiB before the data",
       Riff(Fmt(1, 1, 16000, 16) + "LIST" + Le(0xFFFFFFFF, 4) + Data(kSamples)), false},
      {"no data", Riff(Fmt(1, 1, 16000, 16)), false},
      {"header alone", Riff(""), false},
      {"not RIFF", "RIFX" + Riff("").substr(4), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    wav::Audio audio;
    std::string error;
    EXPECT_EQ(ParseText(c.image, &audio, &error), c.ok) << c.name << ": " << error;
    if (!c.ok) {
      // A refusal must also explain itself, not just return false.
      EXPECT_FALSE(error.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(audio.channels, c.channels) << c.name;
    EXPECT_EQ(audio.rate, c.rate) << c.name;
    EXPECT_EQ(audio.samples.size(), c.samples) << c.name;
  }
  wav::Audio audio;
  // Passes no error string, which the parser must accept, and checks the sample values that the
  // loop only counted.
  ASSERT_TRUE(ParseText(cases[0].image, &audio, nullptr));
  EXPECT_EQ(audio.samples, (std::vector<int16_t>{0x1234, -2, 7}));
}

TEST(WavTest, WritesWhatItReadsAndRefusesWhatNoWavFileHolds) {
  test::TempDir dir("wav_test");
  // Includes both ends of the 16-bit range, where a sign or byte order mistake would show.
  const std::vector<int16_t> samples = {1, -1, 32767, -32768, 0, 5};
  std::string error;
  ASSERT_TRUE(wav::WriteFile(dir.File("a.wav"), samples, 2, 48000, &error)) << error;
  wav::Audio audio;
  ASSERT_TRUE(wav::ReadFile(dir.File("a.wav"), &audio, &error)) << error;
  EXPECT_EQ(audio.samples, samples);
  EXPECT_EQ(audio.channels, 2);
  EXPECT_EQ(audio.rate, 48000);
  // The 44-byte header plus six samples of 2 bytes.
  EXPECT_EQ(dir.FileSize("a.wav"), 44u + 12u);

  std::string out;
  EXPECT_FALSE(wav::Encode(samples.data(), samples.size(), 0, 16000, &out, &error));
  EXPECT_FALSE(wav::Encode(samples.data(), samples.size(), 1, 0, &out, &error));
  EXPECT_FALSE(wav::Encode(samples.data(), 5, 2, 16000, &out, &error));  // half a frame
  EXPECT_FALSE(wav::WriteFile(dir.path(), samples, 1, 16000, &error));   // a folder

  ASSERT_TRUE(wav::WriteRawFile(dir.File("a.raw"), samples, &error));
  // Six samples are 12 bytes, exactly two frames of 3 channels, so even kRefuse accepts them.
  ASSERT_TRUE(wav::ReadRawFile(dir.File("a.raw"), 3, wav::Partial::kRefuse, &audio, &error));
  EXPECT_EQ(audio.samples, samples);
  // The same Audio held 48000 from the WAV read, so this also shows that a raw read resets it.
  EXPECT_EQ(audio.rate, 0);
  // Four channels make an 8-byte frame and 12 bytes leave half a frame: refused here, cut to 4
  // samples below.
  EXPECT_FALSE(wav::ReadRawFile(dir.File("a.raw"), 4, wav::Partial::kRefuse, &audio, &error));
  ASSERT_TRUE(wav::ReadRawFile(dir.File("a.raw"), 4, wav::Partial::kDrop, &audio, &error));
  EXPECT_EQ(audio.samples.size(), 4u);

  // Only regular files are read (core/runtime/regular_file.h).
  const std::string fifo = dir.File("fifo");
  // Nothing writes to this pipe, so a reader that simply opened it and waited for data would hang
  // the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // This device never reaches an end, so reading it until end of file would not finish.
  EXPECT_FALSE(wav::ReadFile("/dev/zero", &audio, &error));
  EXPECT_FALSE(wav::ReadFile(dir.path(), &audio, &error));
  EXPECT_FALSE(wav::ReadRawFile(fifo, 1, wav::Partial::kDrop, &audio, &error));
  // Looks at the message of the last call only, the one for the pipe.
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

}  // namespace
}  // namespace convsdk
