/*
 * Cuts microphone and reference PCM of uneven length into equal frame pairs and passes them to the
 * handler or to an injected sink. UpdateAudio writes into two byte rings, the reference by way of
 * the resampler when the rates differ, and AlignBufferAndSendLocked then decides from the player
 * state whether a microphone frame goes out with reference, with silence or not yet. One mutex
 * covers the rings, the resampler and the player state; the methods ending in Locked expect it
 * held. Audio is accepted only between a successful Create and Destroy.
 */
#include "frontend/aec_aligner.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cstring>

#include "core/runtime/log.h"

namespace convsdk {
namespace {

constexpr const char* kAlignerTag = "AEC_ALIGNER";

}  // namespace

// ---------------------------------------------------------------------------
// AEC_Aligner

AEC_Aligner::AEC_Aligner(const FeFunctions& fe, AecFrameSink* sink) : handler_(fe), sink_(sink) {}

AEC_Aligner::~AEC_Aligner() { Destroy(); }

int AEC_Aligner::Create(const aec_aligner_config* config, const fe_config* fe,
                        AecSlotCallback vad_cb, AecSlotCallback asr_cb,
                        AecSlotCallback vad_and_asr_cb, const std::string& aec_in_path,
                        const std::string& aec_out_path, void* user_data) {
  if (config == nullptr) return -1;
  // Comes before the lock because Destroy takes the same non-recursive mutex.
  Destroy();
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = *config;
  const int mic_per_ms = config_.mic_sample_rate / 1000;
  // Lowers the tolerated delay to what the buffer can hold. At 16000 Hz, 500 ms need 16000 bytes;
  // a buffer of 9600 bytes brings it down to 9600 / (16 * 2) = 300 ms. The 64-bit product keeps
  // large rates and delays from overflowing.
  if (mic_per_ms > 0 &&
      static_cast<int64_t>(config_.input_buffer_size) <
          static_cast<int64_t>(config_.tolerate_delay_ms) * config_.mic_sample_rate / 1000 * 2) {
    config_.tolerate_delay_ms = config_.input_buffer_size / (mic_per_ms * 2);
    CONV_LOGW(kAlignerTag, "Tolerate Delay Larger than Input BUFFER!!!\n");
  }
  if (config_.tolerate_delay_ms < config_.hardware_mic_delay_ms) {
    CONV_LOGW(kAlignerTag, "Mic Delay is Larger than tolerate delay!!!\n");
  }
  // Two bytes per sample turn the division by 1000 into one by 500: 16000 Hz and 20 ms give 640
  // bytes. An odd result, such as 441 for 11025 Hz, is cut to 440 so that a frame holds whole
  // samples.
  int64_t frame = static_cast<int64_t>(config_.mic_sample_rate) * config_.callback_frame_ms / 500;
  frame -= frame % 2;
  if (frame <= 0 || frame > config_.input_buffer_size) {
    CONV_LOGE(kAlignerTag,
              "invalid frame of %lld bytes (mic rate %d, frame %dms, buffer %d bytes).",
              static_cast<long long>(frame), config_.mic_sample_rate, config_.callback_frame_ms,
              config_.input_buffer_size);
    return -1;
  }
  frame_size_bytes_ = static_cast<int>(frame);
  zero_frame_.assign(static_cast<size_t>(frame), 0);
  mic_frame_.assign(static_cast<size_t>(frame), 0);
  ref_frame_.assign(static_cast<size_t>(frame), 0);
  mic_buffer_.ResetCapacity(static_cast<size_t>(config_.input_buffer_size));
  ref_buffer_.ResetCapacity(static_cast<size_t>(config_.input_buffer_size));
  resample_pending_.clear();

  // The worker starts inside this call. On failure created_ stays false, so UpdateAudio refuses
  // audio until a later Create succeeds.
  const int ret = handler_.Create(fe, frame_size_bytes_, config_.output_buffer_num, vad_cb, asr_cb,
                                  vad_and_asr_cb, aec_in_path, aec_out_path, user_data);
  if (ret != 0) {
    CONV_LOGE(kAlignerTag, "aec engine handler create failed:%d.", ret);
    return ret;
  }
  if (config_.ref_sample_rate > 0 && config_.mic_sample_rate > 0) {
    int err = 0;
    resampler_ = speex_resampler_init(1, static_cast<spx_uint32_t>(config_.ref_sample_rate),
                                      static_cast<spx_uint32_t>(config_.mic_sample_rate), 10, &err);
    if (resampler_ == nullptr) {
      CONV_LOGE(kAlignerTag, "create resampler %d->%d failed: %s", config_.ref_sample_rate,
                config_.mic_sample_rate, speex_resampler_strerror(err));
    }
  }
  created_ = true;
  return 0;
}

// Converts as much pending reference as the library takes and appends the result to ref_buffer_.
// An odd last byte stays pending until its other half arrives.
void AEC_Aligner::ResampleRefLocked(const char* ref, int ref_bytes) {
  if (resampler_ == nullptr || ref == nullptr || ref_bytes <= 0) return;
  // Input the resampler did not consume last time goes first, so the
  // reference never drifts.
  resample_pending_.insert(resample_pending_.end(), ref, ref + ref_bytes);
  const size_t limit = static_cast<size_t>(std::max(config_.input_buffer_size, 2));
  if (resample_pending_.size() > limit) {
    // Drop whole samples only, so the bytes kept stay sample-aligned.
    size_t drop = resample_pending_.size() - limit;
    drop += drop % 2;
    resample_pending_.erase(resample_pending_.begin(),
                            resample_pending_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  spx_uint32_t in_len = static_cast<spx_uint32_t>(resample_pending_.size() / 2);
  if (in_len == 0) return;
  resample_in_.resize(in_len);
  std::memcpy(resample_in_.data(), resample_pending_.data(), in_len * 2);
  // Room for the rate ratio plus 16 spare samples: 480 samples from 48000 to 16000 Hz give 176. A
  // 32-bit product could overflow.
  const uint64_t out_cap = static_cast<uint64_t>(in_len) * config_.mic_sample_rate /
                               static_cast<uint64_t>(config_.ref_sample_rate) +
                           16;
  resample_out_.resize(out_cap);
  spx_uint32_t out_len = static_cast<spx_uint32_t>(out_cap);
  // The call rewrites both lengths to the samples consumed and produced, so the erase below must
  // use in_len after it.
  speex_resampler_process_int(resampler_, 0, resample_in_.data(), &in_len, resample_out_.data(),
                              &out_len);
  resample_pending_.erase(resample_pending_.begin(),
                          resample_pending_.begin() + static_cast<std::ptrdiff_t>(in_len) * 2);
  if (out_len > 0) {
    ref_buffer_.write(reinterpret_cast<const uint8_t*>(resample_out_.data()), out_len * 2);
  }
}

int AEC_Aligner::UpdateAudio(const char* mic, const char* ref, int64_t /*mic_ts*/,
                             int64_t /*ref_ts*/, int mic_bytes, int ref_bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  CONV_LOGV(kAlignerTag,
            "  AEC_Aligner::UpdateAudio mic/ref ready to write (%d/%d) to buffer(size "
            "%zu/%zu) (total size %llu/%llu). enable aec: %s, player state: %d, "
            "frame_size_bytes: %d. sample rate (mic:%d/ref:%d)",
            mic_bytes, ref_bytes, mic_buffer_.size(), ref_buffer_.size(),
            static_cast<unsigned long long>(mic_buffer_.total_written()),
            static_cast<unsigned long long>(ref_buffer_.total_written()),
            config_.enable_aec ? "true" : "false", player_state_, frame_size_bytes_,
            config_.mic_sample_rate, config_.ref_sample_rate);
  if (!created_) return -1;
  if (mic != nullptr && mic_bytes > 0) {
    mic_buffer_.write(reinterpret_cast<const uint8_t*>(mic), static_cast<size_t>(mic_bytes));
  }
  // Without cancellation the reference is ignored and whole microphone frames go out at once with
  // silence; a shorter rest waits in the ring for the next call. A failed frame does not stop the
  // loop, and the first error is returned.
  if (!config_.enable_aec) {
    int ret = 0;
    while (mic_buffer_.size() >= static_cast<size_t>(frame_size_bytes_)) {
      mic_buffer_.readDataOfSize(mic_frame_.data(), mic_frame_.size());
      const int code = SendLocked(mic_frame_.data(), zero_frame_.data());
      if (ret == 0) ret = code;
    }
    return ret;
  }
  if (config_.mic_sample_rate != config_.ref_sample_rate) {
    ResampleRefLocked(ref, ref_bytes);
  } else if (ref != nullptr && ref_bytes > 0) {
    ref_buffer_.write(reinterpret_cast<const uint8_t*>(ref), static_cast<size_t>(ref_bytes));
  }
  return AlignBufferAndSendLocked();
}

int AEC_Aligner::SendLocked(const uint8_t* mic, const uint8_t* ref) {
  AecFrameSink* sink = sink_ != nullptr ? sink_ : &handler_;
  return sink->UpdateAudio(reinterpret_cast<const char*>(mic), reinterpret_cast<const char*>(ref),
                           frame_size_bytes_);
}

int AEC_Aligner::AlignBufferAndSendLocked() {
  const size_t frame = static_cast<size_t>(frame_size_bytes_);
  int ret = 0;
  auto send = [&](const uint8_t* ref) {
    const int code = SendLocked(mic_frame_.data(), ref);
    if (ret == 0) ret = code;
  };
  if (player_state_ == 0) {
    if (ref_buffer_.size() == 0) {
      while (mic_buffer_.size() >= frame) {
        mic_buffer_.readDataOfSize(mic_frame_.data(), frame);
        send(zero_frame_.data());
      }
      return ret;
    }
    while (mic_buffer_.size() >= frame) {
      if (ref_buffer_.size() >= frame) {
        mic_buffer_.readDataOfSize(mic_frame_.data(), frame);
        ref_buffer_.readDataOfSize(ref_frame_.data(), frame);
        send(ref_frame_.data());
      } else if (ref_buffer_.size() > 0) {
        // Pads the tail of the reference with silence. With 640-byte frames, 1920 microphone and
        // 1000 reference bytes, the first pair is full, the second carries 360 reference bytes and
        // 280 zeros, and the last 640 microphone bytes wait for the next call.
        const size_t rest = ref_buffer_.size();
        mic_buffer_.readDataOfSize(mic_frame_.data(), frame);
        ref_buffer_.readDataOfSize(ref_frame_.data(), rest);
        std::memset(ref_frame_.data() + rest, 0, frame - rest);
        send(ref_frame_.data());
        break;
      } else {
        break;
      }
    }
    return ret;
  }
  // During playback a microphone frame is held back until a full reference frame is there, since
  // the reference may arrive late.
  if (ref_buffer_.size() > 0) {
    while (mic_buffer_.size() >= frame && ref_buffer_.size() >= frame) {
      mic_buffer_.readDataOfSize(mic_frame_.data(), frame);
      ref_buffer_.readDataOfSize(ref_frame_.data(), frame);
      send(ref_frame_.data());
    }
  }
  const size_t mic_per_ms = static_cast<size_t>(std::max(config_.mic_sample_rate / 1000, 0));
  // The buffer never holds more than its capacity: a tolerated delay that
  // fills it whole must not keep the microphone waiting for ever.
  const size_t threshold =
      std::min(frame + static_cast<size_t>(std::max(config_.tolerate_delay_ms, 0)) * mic_per_ms * 2,
               mic_buffer_.capacity());
  // Ends the wait once the tolerated delay is used up. At 16000 Hz with 640-byte frames and 100 ms
  // the threshold is 640 + 3200 = 3840 bytes, so one frame leaves with silence and 3200 bytes
  // stay.
  while (mic_buffer_.size() >= threshold) {
    mic_buffer_.readDataOfSize(mic_frame_.data(), frame);
    send(zero_frame_.data());
  }
  return ret;
}

void AEC_Aligner::ExternalPlayerStart() {
  CONV_LOGV(kAlignerTag, "aec_aligner ExternalPlayerStart ->");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    player_state_ = 1;
  }
  CONV_LOGV(kAlignerTag, "aec_aligner ExternalPlayerStart done");
}

// Only the state changes here; reference still buffered is drained by the next UpdateAudio.
void AEC_Aligner::ExternalPlayerEnd() {
  CONV_LOGV(kAlignerTag, "aec_aligner ExternalPlayerEnd ->");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    player_state_ = 0;
  }
  CONV_LOGV(kAlignerTag, "aec_aligner ExternalPlayerEnd done");
}

void AEC_Aligner::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  CONV_LOGV(kAlignerTag, "aec_aligner reset with player state(%d) ->", player_state_);
  mic_buffer_.Clear();
  ref_buffer_.Clear();
  resample_pending_.clear();
}

int AEC_Aligner::AECAlignApplyScale(int ms) {
  CONV_LOGV(kAlignerTag, "aec_aligner AlignApplyScale(%d) ->", ms);
  return handler_.ApplyScale(ms);
}

std::vector<unsigned char> AEC_Aligner::GetAudioForVadAndASRFromBuffer(int slot) {
  return handler_.GetVADAndASRAudioFrame(slot);
}

// Takes no aligner lock, so a slot callback can fetch its frame while another thread is inside
// UpdateAudio. A vector larger than the slot keeps its size, so the returned count, not size(),
// tells how much is audio.
int AEC_Aligner::GetAudioForVadAndASRFromBuffer(int slot, std::vector<unsigned char>* frame) {
  if (frame == nullptr) return 0;
  if (frame->size() < handler_.result_bytes()) frame->resize(handler_.result_bytes());
  return handler_.GetVADAndASRAudioFrame(slot, frame->data(), frame->size());
}

void AEC_Aligner::UpdateDebugSaveInAec(const std::string& old_in, const std::string& old_out,
                                       const std::string& new_in, const std::string& new_out) {
  handler_.UpdateDebugSaveInAec(old_in, old_out, new_in, new_out);
}

// The rings and created_ stay as they are, so later UpdateAudio calls still buffer, and a stopped
// handler answers their frames with -1.
void AEC_Aligner::Stop() { handler_.SendStopMsg(); }

void AEC_Aligner::Destroy() {
  // Joins the worker without holding mutex_, so a callback that is just calling a locking method
  // of this class can finish; with the lock held both threads would wait for ever.
  handler_.Destroy();
  std::lock_guard<std::mutex> lock(mutex_);
  if (resampler_ != nullptr) {
    speex_resampler_destroy(resampler_);
    resampler_ = nullptr;
  }
  zero_frame_.clear();
  mic_buffer_.ResetCapacity(0);
  ref_buffer_.ResetCapacity(0);
  resample_pending_.clear();
  created_ = false;
}

int AEC_Aligner::player_state() {
  std::lock_guard<std::mutex> lock(mutex_);
  return player_state_;
}

size_t AEC_Aligner::mic_buffered() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mic_buffer_.size();
}

size_t AEC_Aligner::ref_buffered() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ref_buffer_.size();
}

}  // namespace convsdk
