/*
 * Converts between interleaved 16-bit samples and little-endian bytes, with or without a WAV
 * header. Reading loads the whole file into memory, then Parse walks its chunks or ParseRaw takes
 * the bytes as samples; writing builds the whole image before the file is opened. No state is
 * shared between calls. Failures come back as false with a message in an optional error string.
 */
#include "core/runtime/wav_io.h"

#include <cstring>
#include <fstream>
#include <new>
#include <utility>

#include "core/runtime/regular_file.h"

namespace convsdk {
namespace wav {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;

// Returns false so that a caller can report and leave in one statement; a null error just drops
// the text.
bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

// Each byte is widened before its shift, since shifting a high byte by 24 as a signed int could
// overflow. Assembling by shifts gives the same value on any host byte order.
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void Put32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put16(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>(v >> 8));
}

// The format of a "fmt " chunk body of `size` bytes; false when it is not
// 16-bit integer PCM with a channel count and rate in range.
bool ReadFormat(const unsigned char* f, size_t size, Audio* audio, std::string* error) {
  if (size < 16) return Fail(error, "WAV format chunk of " + std::to_string(size) + " bytes");
  uint16_t format = Le16(f);
  const uint16_t channels = Le16(f + 2);
  const uint32_t rate = Le32(f + 4);
  // The byte rate and block size at offsets 8 to 13 are skipped unchecked; frame sizes are
  // computed from the channel count instead.
  const uint16_t bits = Le16(f + 14);
  if (format == kFormatExtensible) {
    // cbSize, valid bits, channel mask, then the sub-format GUID, whose
    // first two bytes are the format code.
    if (size < 40) return Fail(error, "WAV extensible format chunk too short");
    // Offset 24 is the 16 basic bytes plus 2, 2 and 4 for the fields named above. The rest of the
    // GUID is not compared.
    format = Le16(f + 24);
  }
  if (format != kFormatPcm || bits != 16) {
    return Fail(error, "only 16-bit PCM WAV files are read (format " + std::to_string(format) +
                           ", " + std::to_string(bits) + " bits)");
  }
  if (channels < 1 || channels > kMaxChannels) {
    return Fail(error, "WAV file with " + std::to_string(channels) + " channels");
  }
  // Compared while still unsigned, so a huge rate cannot turn negative in the cast to int below.
  if (rate < 1 || rate > static_cast<uint32_t>(kMaxRate)) {
    return Fail(error, "WAV file at " + std::to_string(rate) + " Hz");
  }
  // Written only after every check has passed, so a refused format leaves the audio as it was.
  audio->channels = channels;
  audio->rate = static_cast<int>(rate);
  return true;
}

// Expects a failing call to have filled the error already. Callers pass that call as the `ok`
// argument, so it has finished before this body reads the text.
bool WithPath(const std::string& path, bool ok, std::string* error) {
  if (!ok && error != nullptr) *error = path + ": " + *error;
  return ok;
}

bool WriteBytes(const std::string& path, const std::string& bytes, std::string* error) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  // The flush is part of the test because buffered bytes may fail only when they reach the file.
  if (!f || !f.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !f.flush()) {
    return Fail(error, "cannot write " + path);
  }
  return true;
}

}  // namespace

std::vector<int16_t> SamplesOf(const unsigned char* data, size_t bytes) {
  std::vector<int16_t> samples(bytes / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(Le16(data + 2 * i));
  }
  return samples;
}

bool LooksLikeWav(const unsigned char* data, size_t size) {
  return size >= 4 && std::memcmp(data, "RIFF", 4) == 0;
}

bool Parse(const unsigned char* data, size_t size, Audio* audio, std::string* error) {
  *audio = Audio();
  // The size test comes first so that neither comparison reads past a short buffer.
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
    return Fail(error, "not a WAV file");
  }
  bool have_format = false;
  size_t pos = 12;
  // The subtraction cannot wrap: pos starts at 12, which is at most size, and moves only to
  // offsets below size.
  while (size - pos >= 8) {
    const unsigned char* chunk = data + pos;
    // Held in 64 bits so that adding it to an offset below cannot wrap where size_t is 32 bits.
    const uint64_t claimed = Le32(chunk + 4);
    const size_t body = pos + 8;
    const size_t available = size - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (have_format) return Fail(error, "two WAV format chunks");
      if (claimed > available) return Fail(error, "WAV format chunk beyond the end of the file");
      if (!ReadFormat(data + body, static_cast<size_t>(claimed), audio, error)) return false;
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // The format must come first because the frame size depends on its channel count.
      if (!have_format) return Fail(error, "WAV data before its format");
      // A streamed or interrupted file may claim more than it holds.
      size_t bytes = claimed < available ? static_cast<size_t>(claimed) : available;
      const size_t frame = 2 * static_cast<size_t>(audio->channels);
      // For stereo, 6 bytes with a 4-byte frame leave a remainder of 2, so 4 bytes or 2 samples
      // are kept.
      bytes -= bytes % frame;
      try {
        audio->samples = SamplesOf(data + body, bytes);
      } catch (const std::bad_alloc&) {
        return Fail(error, "no memory for the WAV data");
      }
      // The first data chunk ends the walk; later chunks are never looked at, and the RIFF size
      // field is not consulted.
      return true;
    }
    if (claimed > available) break;
    // Chunks start on even offsets, so an odd size is followed by a pad byte: a claimed size of 3
    // advances 4 bytes past the body.
    const uint64_t next = static_cast<uint64_t>(body) + claimed + (claimed & 1);
    if (next >= size) break;
    pos = static_cast<size_t>(next);
  }
  return Fail(error, have_format ? "WAV file without data" : "WAV file without a format chunk");
}

bool ParseRaw(const unsigned char* data, size_t size, int channels, Partial partial, Audio* audio,
              std::string* error) {
  *audio = Audio();
  if (channels < 1 || channels > kMaxChannels) {
    return Fail(error, std::to_string(channels) + " channels asked for");
  }
  const size_t frame = 2 * static_cast<size_t>(channels);
  // With 4 channels a frame is 8 bytes, so 12 bytes leave 4 over: kRefuse fails here, while kDrop
  // keeps the first 8.
  if (size % frame != 0 && partial == Partial::kRefuse) {
    return Fail(error, std::to_string(size) + " bytes is not a whole number of 16-bit " +
                           (channels == 1 ? "samples" : "sample frames"));
  }
  try {
    audio->samples = SamplesOf(data, size - size % frame);
  } catch (const std::bad_alloc&) {
    return Fail(error, "no memory for the samples");
  }
  audio->channels = channels;
  return true;
}

bool ReadFile(const std::string& path, Audio* audio, std::string* error, uint64_t max_bytes) {
  *audio = Audio();
  std::vector<unsigned char> bytes;
  if (!ReadRegularFile(path, max_bytes, &bytes, error)) return false;
  return WithPath(path, Parse(bytes.data(), bytes.size(), audio, error), error);
}

bool ReadRawFile(const std::string& path, int channels, Partial partial, Audio* audio,
                 std::string* error, uint64_t max_bytes) {
  *audio = Audio();
  std::vector<unsigned char> bytes;
  if (!ReadRegularFile(path, max_bytes, &bytes, error)) return false;
  return WithPath(path, ParseRaw(bytes.data(), bytes.size(), channels, partial, audio, error),
                  error);
}

// All checks run before `out` is touched, so a refusal leaves it unchanged. A count of zero is
// accepted and gives a bare 44-byte header, which Parse reads back as no samples.
bool Encode(const int16_t* samples, size_t count, int channels, int rate, std::string* out,
            std::string* error) {
  if (channels < 1 || channels > kMaxChannels) {
    return Fail(error, "cannot write a WAV file of " + std::to_string(channels) + " channels");
  }
  if (rate < 1 || rate > kMaxRate) {
    return Fail(error, "cannot write a WAV file at " + std::to_string(rate) + " Hz");
  }
  if (count % static_cast<size_t>(channels) != 0) {
    return Fail(error,
                "samples that are not whole frames of " + std::to_string(channels) + " channels");
  }
  // The RIFF size counts the header's 36 bytes after it.
  if (count > (uint64_t{0xFFFFFFFF} - 36) / 2) return Fail(error, "too long for a WAV file");
  // The limit above allows 2147483629 samples, so data is at most 4294967258 and 36 + data still
  // fits 32 bits.
  const auto data = static_cast<uint32_t>(2 * count);
  std::string bytes;
  bytes.reserve(44 + data);
  bytes += "RIFF";
  Put32(&bytes, 36 + data);
  bytes += "WAVEfmt ";
  Put32(&bytes, 16);
  Put16(&bytes, kFormatPcm);
  Put16(&bytes, static_cast<uint16_t>(channels));
  Put32(&bytes, static_cast<uint32_t>(rate));
  // Bytes per second; the largest allowed value, 768000 * 64 * 2 = 98304000, fits easily.
  Put32(&bytes, static_cast<uint32_t>(rate) * static_cast<uint32_t>(channels) * 2);
  Put16(&bytes, static_cast<uint16_t>(channels * 2));
  Put16(&bytes, 16);
  bytes += "data";
  Put32(&bytes, data);
  // The cast keeps the bit pattern: -2 becomes 0xFFFE and is stored as FE FF.
  for (size_t i = 0; i < count; ++i) Put16(&bytes, static_cast<uint16_t>(samples[i]));
  *out = std::move(bytes);
  return true;
}

bool WriteFile(const std::string& path, const std::vector<int16_t>& samples, int channels, int rate,
               std::string* error) {
  std::string bytes;
  // Encoding comes before the file is opened, so refused arguments leave an existing file
  // untouched.
  if (!Encode(samples.data(), samples.size(), channels, rate, &bytes, error)) {
    return WithPath(path, false, error);
  }
  return WriteBytes(path, bytes, error);
}

// Neither channel count nor rate is stored, so a reader must be told the channels and gets a rate
// of 0.
bool WriteRawFile(const std::string& path, const std::vector<int16_t>& samples,
                  std::string* error) {
  std::string bytes;
  bytes.reserve(2 * samples.size());
  for (int16_t s : samples) Put16(&bytes, static_cast<uint16_t>(s));
  return WriteBytes(path, bytes, error);
}

}  // namespace wav
}  // namespace convsdk
