// Front-end API.
//
// INTERIM IMPLEMENTATION. The parameter checks, the block FIFOs, the reset and
// fade bookkeeping and the version texts are those of the front end, but the
// per-block chain is a pass-through: every 10 ms microphone block is copied
// unchanged to both outputs (cleaned signal and recognition tap), so the whole
// audio road runs end to end. The echo-cancelling chain replaces
// ProcessBlock() and the model checks in fe_init().
#include "frontend/fe_api.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/runtime/log.h"

namespace {

constexpr const char* kLibraryDate = "20200702";
constexpr const char* kAecVersion = "fe aec v2.0.202304";
constexpr const char* kRtcVersion = "fe rtc v2.1.0.20201026";

// Byte FIFO that overwrites its oldest bytes when it runs over.
struct ByteFifo {
  std::vector<char> buffer;
  size_t write_pos = 0;
  size_t read_pos = 0;
  size_t count = 0;

  explicit ByteFifo(size_t size) : buffer(size, 0) {}

  void Clear() { write_pos = read_pos = count = 0; }

  // Keeps only the first buffer.size() bytes of a larger write.
  size_t Put(const char* src, size_t n) {
    const size_t size = buffer.size();
    if (size == 0 || n == 0) return 0;
    if (n > size) n = size;
    const size_t first = n < size - write_pos ? n : size - write_pos;
    std::memcpy(buffer.data() + write_pos, src, first);
    std::memcpy(buffer.data(), src + first, n - first);
    write_pos = (write_pos + n) % size;
    count += n;
    if (count > size) {
      count = size;
      read_pos = write_pos;
    }
    return n;
  }

  size_t Get(char* dst, size_t n) {
    const size_t size = buffer.size();
    if (n > count) n = count;
    if (n == 0) return 0;
    const size_t first = n < size - read_pos ? n : size - read_pos;
    std::memcpy(dst, buffer.data() + read_pos, first);
    std::memcpy(dst + first, buffer.data(), n - first);
    read_pos = (read_pos + n) % size;
    count -= n;
    return n;
  }
};

struct FeHandle {
  fe_config cfg{};
  std::string aes_model_file;
  std::string nnmask_model_file;
  std::string vad_model_file;
  std::string asr_src;
  size_t frame_bytes = 0;
  ByteFifo mic_fifo;
  ByteFifo ref_fifo;
  std::vector<char> mic_block;
  std::vector<char> ref_block;
  std::vector<char> out_block;
  std::vector<char> tap_block;
  int scale_len = 0;
  int scale_count = 0;

  FeHandle(size_t frame, size_t fifo)
      : frame_bytes(frame),
        mic_fifo(fifo),
        ref_fifo(fifo),
        mic_block(frame, 0),
        ref_block(frame, 0),
        out_block(frame, 0),
        tap_block(frame, 0) {}
};

bool FileReadable(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// Pass-through block: the microphone goes to both outputs.
void ProcessBlock(FeHandle* h) {
  std::memcpy(h->out_block.data(), h->mic_block.data(), h->frame_bytes);
  std::memcpy(h->tap_block.data(), h->mic_block.data(), h->frame_bytes);
  if (h->scale_count < h->scale_len) ++h->scale_count;
}

// Nothing thrown (an allocation failing, above all) may leave a C entry
// point: it is logged and the entry point reports a failure.
int EntryFailed(const char* entry) noexcept {
  try {
    CONV_LOGE("fe_api", "%s failed on an exception", entry);
  } catch (...) {
  }
  return FE_ERR_INTERNAL;
}

}  // namespace

extern "C" {

int fe_get_defaultParams(fe_config* cfg) try {
  if (cfg == nullptr) return FE_ERR_NULL;
  cfg->aes_model_file = nullptr;
  cfg->nnmask_model_file = nullptr;
  cfg->vad_model_file = nullptr;
  cfg->sampling_rate = 16000;
  cfg->mic_num = 1;
  cfg->ref_num = 1;
  cfg->out_num = 1;
  cfg->bytes_per_sample = 2;
  cfg->alg_type = FE_ALG_TYPE_AEC;
  cfg->alg_TDE_enable = 1;
  cfg->alg_TDE_fixed = 100;
  cfg->alg_TDE_auto = 300;
  cfg->alg_AEC_enable = 1;
  cfg->alg_ANS_enable = 0;
  cfg->alg_AGC_enable = 0;
  cfg->alg_VAD_delay = -1;
  cfg->alg_AES_alignEn = 1;
  cfg->alg_AES_beta_vad = -1.0f;
  cfg->alg_AES_beta_asr = -1.0f;
  cfg->asr_src = "aes_asr";
  cfg->alg_SCALE_enable = 1;
  return FE_OK;
} catch (...) {
  return EntryFailed("fe_get_defaultParams");
}

const char* fe_get_version(int type) try {
  static char version[128];
  std::memset(version, 0, sizeof(version));
  const char* alg = type == FE_ALG_TYPE_AEC   ? kAecVersion
                    : type == FE_ALG_TYPE_RTC ? kRtcVersion
                                              : "alg_type ==> version error";
  std::snprintf(version, sizeof(version), "%s;%s", kLibraryDate, alg);
  return version;
} catch (...) {
  EntryFailed("fe_get_version");
  return "";
}

void* fe_init(const fe_config* cfg) try {
  if (cfg == nullptr) return nullptr;
  if (cfg->sampling_rate != 16000 && cfg->sampling_rate != 48000) return nullptr;
  if (cfg->mic_num != 1 || cfg->ref_num != 1 || cfg->out_num != 1) return nullptr;
  if (cfg->bytes_per_sample != 2) return nullptr;
  if (cfg->alg_type == FE_ALG_TYPE_RTC) {
    std::printf("[W] call %s() for NULL\n",
                cfg->sampling_rate == 16000 ? "fe_rtc16k_init" : "fe_rtc48k_init");
    return nullptr;
  }
  if (cfg->alg_type != FE_ALG_TYPE_AEC) return nullptr;
  // A configured model must at least be readable.
  const char* models[] = {cfg->aes_model_file, cfg->nnmask_model_file, cfg->vad_model_file};
  for (const char* model : models) {
    if (model != nullptr && !FileReadable(model)) return nullptr;
  }

  const size_t per_ms = static_cast<size_t>(cfg->sampling_rate / 1000);
  FeHandle* h = new (std::nothrow) FeHandle(per_ms * 20, per_ms * 200 * cfg->mic_num);
  if (h == nullptr) return nullptr;
  h->cfg = *cfg;
  if (cfg->alg_TDE_enable > 1) h->cfg.alg_TDE_enable = 1;
  // Keep our own copies of the strings.
  if (cfg->aes_model_file) h->aes_model_file = cfg->aes_model_file;
  if (cfg->nnmask_model_file) h->nnmask_model_file = cfg->nnmask_model_file;
  if (cfg->vad_model_file) h->vad_model_file = cfg->vad_model_file;
  if (cfg->asr_src) h->asr_src = cfg->asr_src;
  h->cfg.aes_model_file = cfg->aes_model_file ? h->aes_model_file.c_str() : nullptr;
  h->cfg.nnmask_model_file = cfg->nnmask_model_file ? h->nnmask_model_file.c_str() : nullptr;
  h->cfg.vad_model_file = cfg->vad_model_file ? h->vad_model_file.c_str() : nullptr;
  h->cfg.asr_src = cfg->asr_src ? h->asr_src.c_str() : nullptr;
  return h;
} catch (...) {
  EntryFailed("fe_init");
  return nullptr;
}

int fe_uninit(void** handle) try {
  if (handle == nullptr || *handle == nullptr) return FE_ERR_NULL;
  delete static_cast<FeHandle*>(*handle);
  *handle = nullptr;
  return FE_OK;
} catch (...) {
  return EntryFailed("fe_uninit");
}

int fe_reset(void* handle, int mode) try {
  if (handle == nullptr) return FE_ERR_NULL;
  FeHandle* h = static_cast<FeHandle*>(handle);
  h->mic_fifo.Clear();
  h->ref_fifo.Clear();
  if (mode == FE_RESET_MODE) return FE_ERR_RESET_MODE;
  if (mode != FE_RESET_MODE_CHAIN) return FE_ERR_LENGTH;
  return FE_OK;
} catch (...) {
  return EntryFailed("fe_reset");
}

int fe_process(void* handle, const char* mic, const char* ref, int bytes, char* out, char* tap,
               int* out_bytes) try {
  if (bytes <= 0) return FE_ERR_LENGTH;
  if (handle == nullptr || mic == nullptr || ref == nullptr || out == nullptr ||
      out_bytes == nullptr) {
    return FE_ERR_NULL;
  }
  FeHandle* h = static_cast<FeHandle*>(handle);
  *out_bytes = 0;
  h->mic_fifo.Put(mic, static_cast<size_t>(bytes));
  h->ref_fifo.Put(ref, static_cast<size_t>(bytes));
  int result = FE_OK;
  size_t total = 0;
  while (h->mic_fifo.count >= h->frame_bytes) {
    h->mic_fifo.Get(h->mic_block.data(), h->frame_bytes);
    if (h->ref_fifo.count < h->frame_bytes) {
      result = FE_ERR_REF_UNDERRUN;  // this microphone block is lost
      continue;
    }
    h->ref_fifo.Get(h->ref_block.data(), h->frame_bytes);
    ProcessBlock(h);
    std::memcpy(out + total, h->out_block.data(), h->frame_bytes);
    if (tap != nullptr) std::memcpy(tap + total, h->tap_block.data(), h->frame_bytes);
    total += h->frame_bytes;
    result = FE_OK;
  }
  *out_bytes = static_cast<int>(total);
  return result;
} catch (...) {
  if (out_bytes != nullptr) *out_bytes = 0;
  return EntryFailed("fe_process");
}

int fe_apply_scale(void* handle, int ms) try {
  if (handle == nullptr) return FE_ERR_NULL;
  if (ms <= 0) return FE_ERR_LENGTH;
  FeHandle* h = static_cast<FeHandle*>(handle);
  h->scale_count = 0;
  h->scale_len = ms / 10;
  return FE_OK;
} catch (...) {
  return EntryFailed("fe_apply_scale");
}

}  // extern "C"
