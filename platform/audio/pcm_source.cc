/*
 * Supplies 16-bit samples on demand from silence, a callback or a list held in memory. Each
 * factory returns its reader behind the shared PcmSource interface, and the progress between reads
 * lives in the reader with no lock around it. A file is read and decoded completely when it is
 * opened and then served from memory, so later reads do no file access.
 */
#include "platform/audio/pcm_source.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/runtime/regular_file.h"
#include "core/runtime/wav_io.h"

namespace lmplatform {
namespace {

class SilenceSource : public PcmSource {
 public:
  size_t read(int16_t* out, size_t count) override {
    std::fill(out, out + count, int16_t{0});
    return count;
  }
};

class GeneratorSource : public PcmSource {
 public:
  explicit GeneratorSource(std::function<int16_t(uint64_t)> generator)
      : generator_(std::move(generator)) {}
  size_t read(int16_t* out, size_t count) override {
    // The index carries over between calls: after a first read of 160 samples the next one starts
    // at generator(160). An empty function gives zeros, because calling it would throw.
    for (size_t i = 0; i < count; ++i) out[i] = generator_ ? generator_(index_++) : 0;
    return count;
  }

 private:
  std::function<int16_t(uint64_t)> generator_;
  uint64_t index_ = 0;
};

class SampleSource : public PcmSource {
 public:
  SampleSource(std::vector<int16_t> samples, bool loop)
      : samples_(std::move(samples)), loop_(loop) {}
  size_t read(int16_t* out, size_t count) override {
    size_t written = 0;
    // The empty check matters for a looping source without samples: position 0 would equal size 0,
    // be reset, and copy nothing forever.
    while (written < count && !samples_.empty()) {
      if (position_ == samples_.size()) {
        if (!loop_) break;
        position_ = 0;
      }
      // Copies up to the end of the list or of the request, whichever is nearer. Five looped
      // samples and a count of 12 give copies of 5, 5 and 2, and the next read starts at position
      // 2.
      const size_t n = std::min(count - written, samples_.size() - position_);
      std::memcpy(out + written, samples_.data() + position_, n * sizeof(int16_t));
      written += n;
      position_ += n;
    }
    return written;
  }

 private:
  const std::vector<int16_t> samples_;
  const bool loop_;
  size_t position_ = 0;
};

}  // namespace

std::shared_ptr<PcmSource> makeSilenceSource() { return std::make_shared<SilenceSource>(); }

std::shared_ptr<PcmSource> makeGeneratorSource(std::function<int16_t(uint64_t)> generator) {
  return std::make_shared<GeneratorSource>(std::move(generator));
}

std::shared_ptr<PcmSource> makeSampleSource(std::vector<int16_t> samples, bool loop) {
  return std::make_shared<SampleSource>(std::move(samples), loop);
}

std::shared_ptr<PcmSource> openPcmFile(const std::string& path, bool loop, std::string* error) {
  std::string local_error;
  // Lets the code below build on the message without checking whether the caller asked for one.
  std::string* err = error ? error : &local_error;
  std::vector<unsigned char> file;
  if (!convsdk::ReadRegularFile(path, convsdk::wav::kDefaultMaxFileBytes, &file, err)) {
    return nullptr;
  }
  convsdk::wav::Audio audio;
  if (convsdk::wav::LooksLikeWav(file.data(), file.size())) {
    if (!convsdk::wav::Parse(file.data(), file.size(), &audio, err)) {
      *err = path + ": " + *err;
      return nullptr;
    }
    // Nothing here resamples or mixes channels, so a file of another rate or channel count is
    // refused.
    if (audio.channels != 1 || audio.rate != 16000) {
      *err = path + ": unsupported WAV format (needs PCM, 1 channel, 16000 Hz, 16 bits)";
      return nullptr;
    }
  } else {
    convsdk::wav::ParseRaw(file.data(), file.size(), 1, convsdk::wav::Partial::kDrop, &audio, err);
  }
  return makeSampleSource(std::move(audio.samples), loop);
}

}  // namespace lmplatform
