// Sources of captured audio for the simulated input device: 16 kHz mono
// 16-bit PCM read in pieces.
//
//   auto tone = lmplatform::makeGeneratorSource(
//       [](uint64_t i) { return int16_t(8000 * std::sin(i * 0.1)); });
//   std::string error;
//   auto file = lmplatform::openPcmFile("speech.wav", /*loop=*/false, &error);
//
// A source is read by one thread at a time (the device serialises reads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lmplatform {

class PcmSource {
 public:
  virtual ~PcmSource() = default;
  // Writes up to `count` samples to `out` and returns how many it wrote:
  // fewer than asked once a finite source runs out, 0 after its end.
  virtual size_t read(int16_t* out, size_t count) = 0;
};

// Zeros without end.
std::shared_ptr<PcmSource> makeSilenceSource();

// Sample i of an endless stream is `generator(i)`, i counted from 0.
std::shared_ptr<PcmSource> makeGeneratorSource(std::function<int16_t(uint64_t index)> generator);

// The given samples once, or over and over with `loop` (an empty list with
// `loop` gives nothing).
std::shared_ptr<PcmSource> makeSampleSource(std::vector<int16_t> samples, bool loop = false);

// The samples of a file: a WAV file (RIFF "WAVE" with a PCM "fmt " chunk of
// one channel, 16000 Hz, 16 bits, and a "data" chunk) or, when the file does
// not start with "RIFF", raw little-endian 16-bit samples (an odd last byte
// is dropped). Gives null and sets `*error` (when given) if the file cannot
// be read, is not a regular file, is larger than the WAV reader accepts, or
// is a WAV file of another format (core/runtime/wav_io.h).
std::shared_ptr<PcmSource> openPcmFile(const std::string& path, bool loop = false,
                                       std::string* error = nullptr);

}  // namespace lmplatform
