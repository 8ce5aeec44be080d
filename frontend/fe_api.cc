// Front-end API: parameter checks, the two input FIFOs that cut any amount of
// PCM into 10 ms frames, and the algorithm behind them (the echo-cancelling
// chain of fe_chain.cc; the second algorithm type is not available).
#include "frontend/fe_api.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/runtime/log.h"
#include "core/runtime/regular_file.h"
#include "frontend/fe_chain.h"

namespace {

// First half of the text fe_get_version builds; the algorithm's own version follows it after a
// semicolon.
constexpr const char* kLibraryDate = "20200702";
constexpr const char* kRtcVersion = "fe rtc v2.1.0.20201026";

// State of one front end, owned whole by the pointer fe_init returns. The string pointers in cfg
// point into the strings below, so a copied or moved FeHandle would keep pointers into the old
// object.
struct FeHandle {
  fe_config cfg;
  // Own copies of the configuration's strings.
  std::string aes_model_file;
  std::string nnmask_model_file;
  std::string vad_model_file;
  std::string asr_src;
  FeAecHandle* kws = nullptr;
  // Bytes of one 10 ms frame: 320 at 16 kHz, 960 at 48 kHz. Each of the four blocks below holds
  // exactly one frame.
  uint32_t frame_bytes = 0;
  my_fifo* mic_fifo = nullptr;
  my_fifo* ref_fifo = nullptr;
  char* mic_block = nullptr;
  char* ref_block = nullptr;
  char* out_block = nullptr;
  char* tap_block = nullptr;
};

// Copies text into store and returns a pointer into that copy, good for as long as store lives and
// is not changed. Null stays null, because a null model path means the stage is left out.
const char* Keep(const char* text, std::string* store) {
  if (text == nullptr) return nullptr;
  *store = text;
  return store->c_str();
}

// Copes with a half-built handle, which fe_init passes in when a step fails: my_fifo_free and
// std::free both accept null, and the chain is tested first.
void Release(FeHandle* h) {
  if (h->kws != nullptr) fe_kws_uninit(&h->kws);
  my_fifo_free(h->mic_fifo);
  my_fifo_free(h->ref_fifo);
  std::free(h->mic_block);
  std::free(h->ref_block);
  std::free(h->out_block);
  std::free(h->tap_block);
  delete h;
}

void PrintNull(const char* name) { std::printf("[W] call %s() for NULL\n", name); }

// Nothing thrown (an allocation failing, above all) may leave a C entry
// point: it is logged and the entry point reports a failure.
int EntryFailed(const char* entry) noexcept {
  // Logging may itself throw, for instance when memory has run out. Leaving this noexcept function
  // by an exception would end the process, so it is swallowed here.
  try {
    CONV_LOGE("fe_api", "%s failed on an exception", entry);
  } catch (...) {
  }
  return FE_ERR_INTERNAL;
}

}  // namespace

extern "C" {

// ---- byte FIFO ---------------------------------------------------------------

my_fifo* my_fifo_alloc(uint32_t size) {
  // A size of 0 is refused because put and get take their positions modulo the size.
  if (size == 0) return nullptr;
  my_fifo* f = static_cast<my_fifo*>(std::calloc(1, sizeof(my_fifo)));
  if (f == nullptr) return nullptr;
  f->buffer = static_cast<uint8_t*>(std::calloc(size, 1));
  if (f->buffer == nullptr) {
    std::free(f);
    return nullptr;
  }
  f->size = size;
  return f;
}

int my_fifo_free(my_fifo* f) {
  if (f == nullptr) return -1;
  std::free(f->buffer);
  std::free(f);
  return 1;
}

// Only the positions and the count go back to 0; the old bytes stay in the buffer but can no
// longer be read.
int my_fifo_clear(my_fifo* f) {
  if (f == nullptr) return -1;
  f->write_pos = f->read_pos = f->count = 0;
  return 1;
}

// Writes n bytes at write_pos, wrapping at the end of the buffer, and gives up the oldest pending
// bytes when there is no room. Returns the count stored, which is less than asked for when n
// exceeds the whole buffer.
int my_fifo_put(my_fifo* f, const void* src, uint32_t n) {
  if (f == nullptr || src == nullptr) return -1;
  if (n == 0) return 0;
  // A write larger than the buffer keeps its first bytes, not its last: 12 bytes into a FIFO of 8
  // store the first 8.
  if (n > f->size) n = f->size;
  const uint8_t* p = static_cast<const uint8_t*>(src);
  // Bytes that fit before the end of the buffer; the rest goes to its start. With size 8,
  // write_pos 6 and n 5, 2 bytes land at 6 and 7, 3 at 0 to 2, and write_pos becomes 3.
  const uint32_t first = n < f->size - f->write_pos ? n : f->size - f->write_pos;
  std::memcpy(f->buffer + f->write_pos, p, first);
  std::memcpy(f->buffer, p + first, n - first);
  f->write_pos = (f->write_pos + n) % f->size;
  // The sum is taken in 64 bits so that it cannot wrap. With size 8, count 5 and n 4 it is 9: one
  // old byte is gone, the FIFO is full, and the oldest byte left sits where the next write will
  // go.
  if (static_cast<uint64_t>(f->count) + n > f->size) {
    // The oldest bytes were overwritten.
    f->read_pos = f->write_pos;
    f->count = f->size;
  } else {
    f->count += n;
  }
  return static_cast<int>(n);
}

// Hands out the oldest bytes, at most as many as are pending, and returns that count. An empty
// FIFO gives 0, a null argument -1.
int my_fifo_get_nonblock(my_fifo* f, void* dst, uint32_t n) {
  if (f == nullptr || dst == nullptr) return -1;
  if (n > f->count) n = f->count;
  if (n > f->size) n = f->size;
  if (n == 0) return 0;
  uint8_t* p = static_cast<uint8_t*>(dst);
  // The same split as in my_fifo_put, here for a read that runs over the end of the buffer.
  const uint32_t first = n < f->size - f->read_pos ? n : f->size - f->read_pos;
  std::memcpy(p, f->buffer + f->read_pos, first);
  std::memcpy(p + first, f->buffer, n - first);
  f->read_pos = (f->read_pos + n) % f->size;
  f->count -= n;
  return static_cast<int>(n);
}

// Does not wait for data either: a short FIFO gives a short count, which the caller has to check
// beforehand or afterwards.
int my_fifo_get(my_fifo* f, void* dst, uint32_t n) { return my_fifo_get_nonblock(f, dst, n); }

int get_fifo_count(const my_fifo* f) { return f == nullptr ? -1 : static_cast<int>(f->count); }

// ---- the second algorithm (not available) ----------------------------------

void* fe_rtc16k_init(const fe_config*) {
  // The null result is what makes fe_init refuse FE_ALG_TYPE_RTC, although its parameter check
  // lets that type through.
  PrintNull("fe_rtc16k_init");
  return nullptr;
}
int fe_rtc16k_get_length(void*) {
  PrintNull("fe_rtc16k_get_length");
  return 0;
}
int fe_rtc16k_reset(void*) {
  PrintNull("fe_rtc16k_reset");
  return 0;
}
int fe_rtc16k_process_micref(void*, const int16_t*, const int16_t*, int, int16_t*, int*) {
  PrintNull("fe_rtc16k_process_micref");
  return 0;
}
int fe_rtc16k_uninit(void**) {
  PrintNull("fe_rtc16k_uninit");
  return 0;
}
int fe_rtc16k_get_stats(void*) { return 0; }
void* fe_rtc48k_init(const fe_config*) {
  PrintNull("fe_rtc48k_init");
  return nullptr;
}
int fe_rtc48k_get_length(void*) {
  PrintNull("fe_rtc48k_get_length");
  return 0;
}
int fe_rtc48k_reset(void*) {
  PrintNull("fe_rtc48k_reset");
  return 0;
}
int fe_rtc48k_process_micref(void*, const int16_t*, const int16_t*, int, int16_t*, int*) {
  PrintNull("fe_rtc48k_process_micref");
  return 0;
}
int fe_rtc48k_uninit(void**) {
  PrintNull("fe_rtc48k_uninit");
  return 0;
}
int fe_rtc48k_get_stats(void*) { return 0; }
const char* fe_rtc_get_version(void) { return kRtcVersion; }

// ---- API ---------------------------------------------------------------------

int fe_get_defaultParams(fe_config* cfg) try {
  if (cfg == nullptr) return FE_ERR_NULL;
  // Every field of fe_config is set, since callers may pass an uninitialised struct. A field added
  // to the struct needs its default here too.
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
  cfg->alg_AEC_taps = 0;
  cfg->alg_AEC_mode = 0;
  cfg->alg_AEC_forget = 0.0f;
  cfg->alg_TDE_minMove = 0;
  cfg->alg_AEC_restart = 0;
  cfg->alg_AEC_divergeMs = 0;
  cfg->alg_AES_removed = 0;
  cfg->alg_TDE_confirm = 0;
  cfg->alg_AEC_robust = 0.0f;
  cfg->alg_RES_power = 0;
  cfg->alg_RES_level = 0.0f;
  cfg->alg_TDE_keep = 0;
  cfg->alg_TDE_oldPeak = 0;
  cfg->alg_TDE_inRange = 0;
  cfg->alg_SCALE_noLaterFade = 0;
  cfg->alg_AEC_loading = 0.0f;
  cfg->alg_AEC_overdrive = 0.0f;
  cfg->alg_AES_comfort = 0.0f;
  return FE_OK;
} catch (...) {
  return EntryFailed("fe_get_defaultParams");
}

// The result points to one static buffer shared by all calls, so the next call replaces the text
// an earlier caller still holds. An unknown type gives an error text in place of the version, not
// null.
const char* fe_get_version(int type) try {
  static char version[128];
  std::memset(version, 0, sizeof(version));
  const char* alg = type == FE_ALG_TYPE_AEC   ? fe_kws_get_version()
                    : type == FE_ALG_TYPE_RTC ? fe_rtc_get_version()
                                              : "alg_type ==> version error";
  std::snprintf(version, sizeof(version), "%s;%s", kLibraryDate, alg);
  return version;
} catch (...) {
  EntryFailed("fe_get_version");
  return "";
}

// Checks the configuration, copies it into a new handle, starts the chain, then allocates FIFOs
// and blocks. Each failure ends in null with everything built so far released.
void* fe_init(const fe_config* cfg) try {
  if (cfg == nullptr) return nullptr;
  if (cfg->sampling_rate != 16000 && cfg->sampling_rate != 48000) return nullptr;
  if (cfg->mic_num != 1 || cfg->ref_num != 1 || cfg->out_num != 1) return nullptr;
  if (cfg->bytes_per_sample != 2) return nullptr;
  if (cfg->alg_type != FE_ALG_TYPE_AEC && cfg->alg_type != FE_ALG_TYPE_RTC) return nullptr;
  // A model path that names no regular file (a folder, a device, a FIFO) is
  // refused before any reader opens it: a FIFO would block the open, a
  // device would never end.
  for (const char* model : {cfg->aes_model_file, cfg->nnmask_model_file, cfg->vad_model_file}) {
    // A null path means that stage is not used, so only configured models are checked.
    if (model != nullptr && !convsdk::IsRegularFile(model)) {
      CONV_LOGE("fe_api", "model %s is not a regular file.", model);
      return nullptr;
    }
  }

  FeHandle* h = new (std::nothrow) FeHandle();
  if (h == nullptr) return nullptr;
  bool ok = false;
  try {
    // This also copies the caller's string pointers; the Keep calls below replace all four with
    // pointers to the handle's own copies.
    h->cfg = *cfg;
    if (h->cfg.alg_TDE_enable > 1) h->cfg.alg_TDE_enable = 1;
    h->cfg.aes_model_file = Keep(cfg->aes_model_file, &h->aes_model_file);
    h->cfg.nnmask_model_file = Keep(cfg->nnmask_model_file, &h->nnmask_model_file);
    h->cfg.vad_model_file = Keep(cfg->vad_model_file, &h->vad_model_file);
    h->cfg.asr_src = Keep(cfg->asr_src, &h->asr_src);

    if (cfg->alg_type == FE_ALG_TYPE_AEC) {
      // The chain is given the handle's configuration, not the caller's, so the strings it sees
      // live as long as the handle.
      h->kws = fe_kws_init(&h->cfg);
      ok = h->kws != nullptr;
    } else {
      // The second algorithm's initialisers only print and give null.
      ok = (cfg->sampling_rate == 16000 ? fe_rtc16k_init(&h->cfg) : fe_rtc48k_init(&h->cfg)) !=
           nullptr;
    }
    const uint32_t per_ms = static_cast<uint32_t>(cfg->sampling_rate / 1000);
    // 10 ms of 2-byte samples is 20 bytes for each sample per millisecond: 16 * 20 = 320, or 48 *
    // 20 = 960.
    h->frame_bytes = per_ms * 20;
    if (ok) {
      // 100 ms of audio, ten frames: 3200 bytes at 16 kHz, 9600 at 48 kHz. fe_process relies on a
      // FIFO being larger than one frame.
      const uint32_t fifo = per_ms * 200 * static_cast<uint32_t>(cfg->mic_num);
      h->mic_fifo = my_fifo_alloc(fifo);
      h->ref_fifo = my_fifo_alloc(fifo);
      h->mic_block = static_cast<char*>(std::calloc(h->frame_bytes, 1));
      h->ref_block = static_cast<char*>(std::calloc(h->frame_bytes, 1));
      h->out_block = static_cast<char*>(std::calloc(h->frame_bytes, 1));
      h->tap_block = static_cast<char*>(std::calloc(h->frame_bytes, 1));
      ok = h->mic_fifo != nullptr && h->ref_fifo != nullptr && h->mic_block != nullptr &&
           h->ref_block != nullptr && h->out_block != nullptr && h->tap_block != nullptr;
    }
  } catch (...) {
    // The handle is a raw pointer that the outer handler cannot see, so it is released here before
    // the exception goes on to be logged.
    Release(h);
    throw;
  }
  if (!ok) {
    Release(h);
    return nullptr;
  }
  return h;
} catch (...) {
  EntryFailed("fe_init");
  return nullptr;
}

int fe_uninit(void** handle) try {
  if (handle == nullptr || *handle == nullptr) return FE_ERR_NULL;
  FeHandle* h = static_cast<FeHandle*>(*handle);
  int result = 0;
  // The chain is ended here rather than left to Release, which would drop its result code. The
  // rest is freed whatever that code is.
  if (h->kws != nullptr) result = fe_kws_uninit(&h->kws);
  Release(h);
  *handle = nullptr;
  return result;
} catch (...) {
  return EntryFailed("fe_uninit");
}

int fe_reset(void* handle, int mode) try {
  if (handle == nullptr) return FE_ERR_NULL;
  FeHandle* h = static_cast<FeHandle*>(handle);
  // The FIFOs are emptied before the mode is looked at, so pending input is dropped even when the
  // call returns an error for the mode.
  my_fifo_clear(h->mic_fifo);
  my_fifo_clear(h->ref_fifo);
  if (mode == FE_RESET_MODE) return FE_ERR_RESET_MODE;
  if (mode != FE_RESET_MODE_CHAIN) return FE_ERR_LENGTH;
  if (h->kws == nullptr) return FE_ERR_RESET_MODE;
  return fe_kws_reset(h->kws);
} catch (...) {
  return EntryFailed("fe_reset");
}

int fe_process(void* handle, const char* mic, const char* ref, int bytes, char* out, char* tap,
               int* out_bytes) try {
  // The length is tested before the pointers, so a call wrong in both ways reports FE_ERR_LENGTH.
  // Up to here *out_bytes is left as it was.
  if (bytes <= 0) return FE_ERR_LENGTH;
  if (handle == nullptr || mic == nullptr || ref == nullptr || out == nullptr ||
      out_bytes == nullptr) {
    return FE_ERR_NULL;
  }
  FeHandle* h = static_cast<FeHandle*>(handle);
  *out_bytes = 0;
  const uint32_t frame = h->frame_bytes;
  // The output of a call must fit its count: at most `bytes` rounded up to
  // whole frames.
  if (static_cast<uint32_t>(bytes) > static_cast<uint32_t>(INT_MAX) / frame * frame) {
    // The limit is 2147483520 at both rates. Fewer than a frame of older bytes can add at most one
    // rounding up, and the limit is itself a whole number of frames, so total stays within int.
    return FE_ERR_LENGTH;
  }
  int result = FE_OK;
  // Bytes written so far, which is also the offset in out and tap where the next frame goes.
  int total = 0;
  // Every byte is taken: the input goes into the FIFOs as far as they have
  // room, every whole frame is processed, and so on until the input is
  // used up. (One write larger than a FIFO would otherwise keep only its
  // first bytes, and the rest would be lost without a word.)
  uint32_t fed = 0;
  // Example at 16 kHz with empty FIFOs and 4000 bytes: the first pass takes 3200 and processes ten
  // frames, the second takes 800 and processes two, and 160 bytes stay pending for the next call.
  while (fed < static_cast<uint32_t>(bytes)) {
    uint32_t n = static_cast<uint32_t>(bytes) - fed;
    // Room is never 0 here, as the inner loop takes at least one frame out of a FIFO that holds
    // one. Without that, fed would not advance and the loop would not end.
    const uint32_t room = h->mic_fifo->size - h->mic_fifo->count;
    if (n > room) n = room;
    // Both FIFOs get the same count at each step, which keeps each microphone frame paired with
    // the reference fed at the same offset.
    my_fifo_put(h->mic_fifo, mic + fed, n);
    my_fifo_put(h->ref_fifo, ref + fed, n);
    fed += n;
    while (h->mic_fifo->count >= frame) {
      my_fifo_get(h->mic_fifo, h->mic_block, frame);
      if (h->ref_fifo->count < frame) {
        result = FE_ERR_REF_UNDERRUN;  // this microphone frame is lost
        continue;
      }
      my_fifo_get(h->ref_fifo, h->ref_block, frame);
      // A tap that no stage writes stays silent instead of repeating the
      // previous frame.
      if (tap != nullptr) std::memset(h->tap_block, 0, frame);
      int produced = 0;
      // The samples are read from the handle's blocks, not from the caller's buffers: calloc
      // memory is aligned for int16_t, while mic + fed may be any address. The length is passed in
      // bytes.
      const int code = fe_kws_process_micref(
          h->kws, reinterpret_cast<const int16_t*>(h->mic_block),
          reinterpret_cast<const int16_t*>(h->ref_block), static_cast<int>(frame),
          reinterpret_cast<int16_t*>(h->out_block),
          tap != nullptr ? reinterpret_cast<int16_t*>(h->tap_block) : nullptr, &produced);
      if (code != 0) {
        // The chain failed: the call ends here with its code, and the input
        // after this frame is not taken.
        *out_bytes = total;
        return code;
      }
      // The chain's own count, not the frame size, decides how much is copied and how far total
      // moves; out and tap share it, so they stay in step.
      std::memcpy(out + total, h->out_block, static_cast<size_t>(produced));
      if (tap != nullptr) std::memcpy(tap + total, h->tap_block, static_cast<size_t>(produced));
      total += produced;
      result = FE_OK;
    }
  }
  *out_bytes = total;
  return result;
} catch (...) {
  // The exception may come from any point above, so the count is cleared even when frames had
  // already been copied to out.
  if (out_bytes != nullptr) *out_bytes = 0;
  return EntryFailed("fe_process");
}

int fe_apply_scale(void* handle, int ms) try {
  if (handle == nullptr) return FE_ERR_NULL;
  if (ms <= 0) return FE_ERR_LENGTH;
  FeHandle* h = static_cast<FeHandle*>(handle);
  // The chain's result is not passed on; past the argument checks this call reports FE_OK.
  if (h->kws != nullptr) fe_kws_apply_scale(h->kws, ms);
  return FE_OK;
} catch (...) {
  return EntryFailed("fe_apply_scale");
}

// Lends the chain without giving it away: it still belongs to the front end and must not be used
// after fe_uninit.
FeAecHandle* fe_get_kws_handle(void* fe_handle) {
  return fe_handle != nullptr ? static_cast<FeHandle*>(fe_handle)->kws : nullptr;
}

}  // extern "C"
