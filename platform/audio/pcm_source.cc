#include "platform/audio/pcm_source.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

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
    while (written < count && !samples_.empty()) {
      if (position_ == samples_.size()) {
        if (!loop_) break;
        position_ = 0;
      }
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

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

std::vector<int16_t> samplesOf(const unsigned char* bytes, size_t size) {
  std::vector<int16_t> samples(size / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(le16(bytes + 2 * i));
  }
  return samples;
}

// The samples of a RIFF/WAVE image; false with `error` set when it is not
// 16 kHz mono 16-bit PCM or is malformed.
bool parseWav(const std::vector<unsigned char>& file, std::vector<int16_t>* samples,
              std::string* error) {
  if (file.size() < 12 || std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
    *error = "not a WAVE file";
    return false;
  }
  bool have_format = false;
  size_t pos = 12;
  while (pos + 8 <= file.size()) {
    const unsigned char* chunk = file.data() + pos;
    const size_t size = le32(chunk + 4);
    const size_t body = pos + 8;
    const size_t available = file.size() - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || size > available) {
        *error = "malformed fmt chunk";
        return false;
      }
      const unsigned char* f = file.data() + body;
      const uint16_t tag = le16(f);
      const uint16_t channels = le16(f + 2);
      const uint32_t rate = le32(f + 4);
      const uint16_t bits = le16(f + 14);
      if (tag != 1 || channels != 1 || rate != 16000 || bits != 16) {
        *error = "unsupported WAV format (needs PCM, 1 channel, 16000 Hz, 16 bits)";
        return false;
      }
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) {
        *error = "data chunk before fmt chunk";
        return false;
      }
      // A data size beyond the file (as left by an interrupted writer) is cut.
      *samples = samplesOf(file.data() + body, std::min(size, available));
      return true;
    }
    if (size > available) break;
    pos = body + size + (size & 1);
  }
  *error = have_format ? "no data chunk" : "no fmt chunk";
  return false;
}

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
  std::string* err = error ? error : &local_error;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = "cannot open " + path;
    return nullptr;
  }
  std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) {
    *err = "cannot read " + path;
    return nullptr;
  }
  std::vector<int16_t> samples;
  if (file.size() >= 4 && std::memcmp(file.data(), "RIFF", 4) == 0) {
    if (!parseWav(file, &samples, err)) {
      *err = path + ": " + *err;
      return nullptr;
    }
  } else {
    samples = samplesOf(file.data(), file.size());
  }
  return makeSampleSource(std::move(samples), loop);
}

}  // namespace lmplatform
