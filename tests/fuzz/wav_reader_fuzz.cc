// libFuzzer target: the WAV and raw PCM reader of the offline tool.
//
//   [mode][file bytes ...]
//
// The bytes are parsed as a WAV image and as raw samples of (mode % 4) + 1
// channels, and read as a file by the offline tool's reader (named ".wav"
// or ".pcm" by the mode). A WAV image that parses must write back as the
// same samples, channels and rate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/runtime/wav_io.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/fe_offline/fe_offline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.u8();
  size_t n = 0;
  const uint8_t* bytes = in.take(in.left(), &n);

  convsdk::wav::Audio audio;
  std::string error;
  if (convsdk::wav::Parse(bytes, n, &audio, &error)) {
    if (audio.channels < 1 || audio.channels > convsdk::wav::kMaxChannels || audio.rate < 1 ||
        audio.samples.size() % static_cast<size_t>(audio.channels) != 0 ||
        audio.samples.size() * 2 > n) {
      std::abort();
    }
    std::string image;
    convsdk::wav::Audio again;
    if (!convsdk::wav::Encode(audio.samples.data(), audio.samples.size(), audio.channels,
                              audio.rate, &image, &error) ||
        !convsdk::wav::Parse(reinterpret_cast<const unsigned char*>(image.data()), image.size(),
                             &again, &error) ||
        again.samples != audio.samples || again.channels != audio.channels ||
        again.rate != audio.rate) {
      std::abort();
    }
  } else if (error.empty()) {
    std::abort();  // a refusal says why
  }
  const int channels = mode % 4 + 1;
  const convsdk::wav::Partial partial =
      mode & 4 ? convsdk::wav::Partial::kDrop : convsdk::wav::Partial::kRefuse;
  if (convsdk::wav::ParseRaw(bytes, n, channels, partial, &audio, &error) &&
      audio.samples.size() != n / (2 * channels) * channels) {
    std::abort();
  }

  static fuzz::ScratchFile wav("input.wav");
  static fuzz::ScratchFile raw("input.pcm");
  fe_offline::Pcm pcm;
  const std::string& path = (mode & 8 ? raw : wav).write(bytes, n);
  if (fe_offline::ReadPcm(path, channels, &pcm, &error) &&
      (pcm.samples.empty() || pcm.channels < 1)) {
    std::abort();
  }
  return 0;
}
