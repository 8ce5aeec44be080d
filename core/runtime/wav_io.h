// The WAV and raw PCM file I/O of the whole tree: 16-bit PCM, read and
// written by the tools, the examples and the simulated microphone.
//
// Reading takes only regular files of at most a given size (see
// regular_file.h) and refuses anything it cannot interpret exactly: a
// RIFF/WAVE file must hold a "fmt " chunk of 16-bit integer PCM (format 1,
// or the extensible format with the PCM sub-format) with 1 to kMaxChannels
// channels at 1 to kMaxRate Hz before its "data" chunk. A data chunk that
// claims more bytes than the file holds (as an interrupted writer leaves
// it) is cut to the file; a trailing partial sample frame is dropped.
//
//   convsdk::wav::Audio audio;
//   std::string error;
//   if (!convsdk::wav::ReadFile("speech.wav", &audio, &error)) ...
//   convsdk::wav::WriteFile("out.wav", samples, /*channels=*/1, /*rate=*/16000, &error);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace convsdk {
namespace wav {

inline constexpr int kMaxChannels = 64;
inline constexpr int kMaxRate = 768000;
// What a read accepts unless told otherwise: about 4.6 hours of 16 kHz mono.
inline constexpr uint64_t kDefaultMaxFileBytes = uint64_t{512} << 20;

// 16-bit samples, interleaved, with their channel count and rate (0 for raw
// samples, whose rate only the caller knows).
struct Audio {
  std::vector<int16_t> samples;
  int channels = 0;
  int rate = 0;
};

// What becomes of raw bytes that do not end on a whole sample frame.
enum class Partial { kRefuse, kDrop };

// A RIFF/WAVE image in memory. False with a message for anything else.
bool Parse(const unsigned char* data, size_t size, Audio* audio, std::string* error = nullptr);
// Raw little-endian 16-bit samples of `channels` interleaved channels.
bool ParseRaw(const unsigned char* data, size_t size, int channels, Partial partial, Audio* audio,
              std::string* error = nullptr);
// Whether the bytes start like a RIFF/WAVE image ("RIFF").
bool LooksLikeWav(const unsigned char* data, size_t size);

// The same from a file; error messages name the path.
bool ReadFile(const std::string& path, Audio* audio, std::string* error = nullptr,
              uint64_t max_bytes = kDefaultMaxFileBytes);
bool ReadRawFile(const std::string& path, int channels, Partial partial, Audio* audio,
                 std::string* error = nullptr, uint64_t max_bytes = kDefaultMaxFileBytes);

// The WAV image of interleaved 16-bit samples (a canonical 44-byte header
// and the samples little-endian). False when the channel count or rate is
// out of range, the samples are not whole frames or do not fit a WAV file.
bool Encode(const int16_t* samples, size_t count, int channels, int rate, std::string* out,
            std::string* error = nullptr);
// Writes it to `path` (replacing the file); raw writes the samples alone.
bool WriteFile(const std::string& path, const std::vector<int16_t>& samples, int channels, int rate,
               std::string* error = nullptr);
bool WriteRawFile(const std::string& path, const std::vector<int16_t>& samples,
                  std::string* error = nullptr);
// 16-bit little-endian PCM bytes as they are (an odd last byte is dropped).
std::vector<int16_t> SamplesOf(const unsigned char* data, size_t bytes);

}  // namespace wav
}  // namespace convsdk
