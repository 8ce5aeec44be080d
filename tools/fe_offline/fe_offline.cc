#include "tools/fe_offline/fe_offline.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "frontend/aec.h"
#include "frontend/fe_api.h"
#include "frontend/fe_chain.h"

namespace fe_offline {
namespace {

namespace fs = std::filesystem;

constexpr int kMicRate = 16000;
constexpr int kFrame = 160;  // 10 ms at 16 kHz
constexpr const char* kModelName = "mindaes.bin";

bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

bool IsWav(const std::string& path) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".wav";
}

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

void ToSamples(const unsigned char* p, size_t bytes, std::vector<int16_t>* out) {
  out->resize(bytes / 2);
  for (size_t i = 0; i < out->size(); ++i) (*out)[i] = static_cast<int16_t>(Le16(p + 2 * i));
}

bool ParseWav(const std::string& path, const std::vector<unsigned char>& f, Pcm* pcm,
              std::string* error) {
  if (f.size() < 12 || std::memcmp(f.data(), "RIFF", 4) != 0 ||
      std::memcmp(f.data() + 8, "WAVE", 4) != 0) {
    return Fail(error, path + ": not a WAV file");
  }
  bool have_fmt = false;
  size_t pos = 12;
  while (pos + 8 <= f.size()) {
    const unsigned char* chunk = f.data() + pos;
    const uint64_t size = Le32(chunk + 4);
    const size_t body = pos + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || body + 16 > f.size()) return Fail(error, path + ": bad WAV format chunk");
      const uint16_t format = Le16(f.data() + body);
      pcm->channels = Le16(f.data() + body + 2);
      pcm->rate = static_cast<int>(Le32(f.data() + body + 4));
      const uint16_t bits = Le16(f.data() + body + 14);
      if ((format != 1 && format != 0xFFFE) || bits != 16 || pcm->channels < 1) {
        return Fail(error, path + ": only 16-bit PCM WAV files are read");
      }
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) return Fail(error, path + ": WAV data before its format");
      // A streamed file may give a size larger than what is there.
      const size_t bytes = static_cast<size_t>(std::min<uint64_t>(size, f.size() - body));
      ToSamples(f.data() + body, bytes - bytes % (2 * pcm->channels), &pcm->samples);
      return true;
    }
    pos = body + static_cast<size_t>(size) + (size & 1);
  }
  return Fail(error, path + ": WAV file without data");
}

// A folder whose "mindaes.bin" is the model: its own folder when the file has
// that name, else a temporary folder with a copy (removed by the destructor).
class Workspace {
 public:
  bool Make(const std::string& model, std::string* error) {
    const fs::path path(model);
    if (path.filename() == kModelName) {
      dir_ = path.has_parent_path() ? path.parent_path().string() : ".";
      return true;
    }
    std::string pattern = (fs::temp_directory_path() / "fe_offline_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return Fail(error, "cannot make a temporary folder");
    dir_ = pattern;
    temporary_ = true;
    std::error_code ec;
    fs::copy_file(path, fs::path(dir_) / kModelName, ec);
    if (ec) return Fail(error, "cannot copy " + model + ": " + ec.message());
    return true;
  }
  ~Workspace() {
    if (!temporary_) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool temporary_ = false;
};

// Processed frames coming back from the echo canceller's worker.
struct Collector {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<int16_t> out;
  std::vector<int16_t> tap;
  size_t frames = 0;
  bool broken = false;

  static void OnFrame(const unsigned char* pcm, int bytes, void* user) {
    Collector* c = static_cast<Collector*>(user);
    std::lock_guard<std::mutex> lock(c->mutex);
    if (pcm == nullptr || bytes != 4 * kFrame) {
      c->broken = true;
    } else {
      for (int i = 0; i < kFrame; ++i) {
        c->out.push_back(static_cast<int16_t>(Le16(pcm + 4 * i)));
        c->tap.push_back(static_cast<int16_t>(Le16(pcm + 4 * i + 2)));
      }
      ++c->frames;
    }
    c->cond.notify_all();
  }
};

bool ProcessDirect(const std::vector<int16_t>& mic, const std::vector<int16_t>& ref,
                   const Options& options, std::vector<int16_t>* out, std::vector<int16_t>* tap,
                   std::string* error) {
  fe_config cfg;
  fe_get_defaultParams(&cfg);
  cfg.alg_TDE_fixed = 30;  // as the echo-canceller interface sets it for a conversation
  cfg.aes_model_file = options.model.c_str();
  cfg.asr_src = options.tap.c_str();
  void* h = fe_init(&cfg);
  if (h == nullptr) return Fail(error, "the front end does not start with model " + options.model);
  fe_reset(h, FE_RESET_MODE_CHAIN);
  if (options.skip_suppressor) fe_kws_skip_stage(fe_get_kws_handle(h), FE_STAGE_RES, 1);
  const size_t frames = (mic.size() + kFrame - 1) / kFrame;
  std::vector<int16_t> m(frames * kFrame, 0), r(frames * kFrame, 0);
  std::copy(mic.begin(), mic.end(), m.begin());
  std::copy(ref.begin(), ref.end(), r.begin());
  std::vector<int16_t> o(m.size()), t(m.size());
  bool ok = true;
  for (size_t i = 0; ok && i < m.size(); i += kFrame) {
    int out_bytes = 0;
    const int code =
        fe_process(h, reinterpret_cast<const char*>(&m[i]), reinterpret_cast<const char*>(&r[i]),
                   2 * kFrame, reinterpret_cast<char*>(&o[i]),
                   tap != nullptr ? reinterpret_cast<char*>(&t[i]) : nullptr, &out_bytes);
    if (code != FE_OK || out_bytes != 2 * kFrame) {
      ok = Fail(error, "the front end failed with code " + std::to_string(code));
    }
  }
  fe_uninit(&h);
  if (!ok) return false;
  o.resize(mic.size());
  *out = std::move(o);
  if (tap != nullptr) {
    t.resize(mic.size());
    *tap = std::move(t);
  }
  return true;
}

bool ProcessThroughAec(const std::vector<int16_t>& mic, const std::vector<int16_t>& ref,
                       const Options& options, std::vector<int16_t>* out, std::vector<int16_t>* tap,
                       std::string* error) {
  Workspace workspace;
  if (!workspace.Make(options.model, error)) return false;
  Collector collector;
  convsdk::AecCallbacks callbacks;
  callbacks.vad_and_asr_callback = Collector::OnFrame;
  callbacks.user_data = &collector;
  convsdk::Aec aec;
  // As the core creates it: 10 ms frames, 200 ms tolerated delay, "Avatar".
  if (aec.Create(workspace.dir(), true, kMicRate, options.ref_rate, 10, 200, &callbacks, false, "",
                 "", "Avatar") != 0 ||
      !aec.has_aligner()) {
    return Fail(error, "the front end does not start with model " + options.model);
  }
  const size_t frames = (mic.size() + kFrame - 1) / kFrame;
  std::vector<int16_t> m(frames * kFrame, 0);
  std::copy(mic.begin(), mic.end(), m.begin());
  const size_t ref_frame = static_cast<size_t>(options.ref_rate / 100);
  constexpr size_t kInFlight = 64;  // well below the worker queue's bound
  auto wait_for = [&](size_t done) {
    std::unique_lock<std::mutex> lock(collector.mutex);
    return collector.cond.wait_for(lock, std::chrono::seconds(30), [&] {
      return collector.broken || collector.frames >= done;
    }) && !collector.broken;
  };
  for (size_t f = 0; f < frames; ++f) {
    if (f >= kInFlight && !wait_for(f - kInFlight)) break;
    const size_t r0 = f * ref_frame;
    const bool has_ref = r0 < ref.size();
    const size_t r_len = has_ref ? std::min(ref_frame, ref.size() - r0) : 0;
    aec.UpdateAudio(reinterpret_cast<const char*>(&m[f * kFrame]),
                    has_ref ? reinterpret_cast<const char*>(&ref[r0]) : nullptr, 0, 0, 2 * kFrame,
                    static_cast<int>(2 * r_len));
  }
  // Microphone frames still waiting for reference go on with silence.
  for (int i = 0; i < 4; ++i) aec.UpdateAudio(nullptr, nullptr, 0, 0, 0, 0);
  const bool ok = wait_for(frames);
  {
    std::lock_guard<std::mutex> lock(collector.mutex);
    if (!ok) {
      return Fail(error, "the echo canceller returned " + std::to_string(collector.frames) +
                             " of " + std::to_string(frames) + " frames");
    }
    collector.out.resize(mic.size());
    collector.tap.resize(mic.size());
    *out = collector.out;
    if (tap != nullptr) *tap = collector.tap;
  }
  return true;
}

}  // namespace

bool ReadPcm(const std::string& path, int raw_channels, Pcm* pcm, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(error, "cannot read " + path);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(error, "cannot read " + path);
  *pcm = Pcm();
  if (IsWav(path)) {
    if (!ParseWav(path, bytes, pcm, error)) return false;
  } else {
    pcm->channels = raw_channels;
    if (bytes.size() % (2 * static_cast<size_t>(raw_channels)) != 0) {
      return Fail(error, path + ": " + std::to_string(bytes.size()) +
                             " bytes is not a whole number of 16-bit " +
                             (raw_channels == 1 ? "samples" : "sample frames"));
    }
    ToSamples(bytes.data(), bytes.size(), &pcm->samples);
  }
  if (pcm->samples.empty()) return Fail(error, path + ": no samples");
  return true;
}

bool WritePcm(const std::string& path, const std::vector<int16_t>& samples, int channels, int rate,
              std::string* error) {
  std::string bytes;
  const uint32_t data = static_cast<uint32_t>(2 * samples.size());
  if (IsWav(path)) {
    bytes += "RIFF";
    Put32(&bytes, 36 + data);
    bytes += "WAVEfmt ";
    Put32(&bytes, 16);
    Put16(&bytes, 1);
    Put16(&bytes, static_cast<uint16_t>(channels));
    Put32(&bytes, static_cast<uint32_t>(rate));
    Put32(&bytes, static_cast<uint32_t>(rate * channels * 2));
    Put16(&bytes, static_cast<uint16_t>(channels * 2));
    Put16(&bytes, 16);
    bytes += "data";
    Put32(&bytes, data);
  }
  for (int16_t s : samples) Put16(&bytes, static_cast<uint16_t>(s));
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f || !f.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !f.flush()) {
    return Fail(error, "cannot write " + path);
  }
  return true;
}

bool Process(const std::vector<int16_t>& mic, const std::vector<int16_t>& ref,
             const Options& options, std::vector<int16_t>* out, std::vector<int16_t>* tap,
             std::string* error) {
  if (mic.empty()) return Fail(error, "the microphone input is empty");
  if (ref.empty()) return Fail(error, "the reference input is empty");
  if (!std::ifstream(options.model, std::ios::binary)) {
    return Fail(error, "cannot read the model " + options.model);
  }
  if (options.ref_rate == kMicRate) {
    if (ref.size() != mic.size()) {
      return Fail(error,
                  "a 16 kHz reference must be sample-aligned with the microphone, but it "
                  "has " +
                      std::to_string(ref.size()) + " samples and the microphone " +
                      std::to_string(mic.size()));
    }
    return ProcessDirect(mic, ref, options, out, tap, error);
  }
  if (options.ref_rate == 48000) return ProcessThroughAec(mic, ref, options, out, tap, error);
  return Fail(error, "reference rate " + std::to_string(options.ref_rate) +
                         " Hz: 16000 or 48000 are supported");
}

}  // namespace fe_offline
