/*
 * Wraps an AEC_Aligner, whose worker thread hands back echo-cancelled frames, and forwards those
 * frames to the client through AecCallbacks. Create configures and starts the aligner, and Reset
 * then chooses the route that UpdateAudio takes: into the aligner, or straight to the client as
 * unprocessed microphone audio. On the aligner route, output arrives later on the worker, through
 * AEC2VADAndASRCallback, which reads aligner_ and callbacks_ from this object. That is why
 * teardown has to deal with the worker before either of them changes. Optional raw recordings of
 * both inputs are guarded by dump_mutex_ and can be renamed once a session id is known.
 */
#include "frontend/aec.h"

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "core/runtime/log.h"
#include "core/runtime/text_utils.h"
#include "frontend/fe_conversation.h"

namespace convsdk {
namespace {

constexpr const char* kTag = "AecItf";
constexpr const char* kModelName = "mindaes.bin";
// Highest microphone or reference rate Create accepts.
constexpr int kMaxSampleRate = 192000;

const char* BoolText(bool value) { return value ? "true" : "false"; }
const char* OrNull(const char* text) { return text != nullptr ? text : "(null)"; }

// Tests by opening for reading, so a file that is present but unreadable counts as missing.
bool FileExists(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return f.is_open();
}

}  // namespace

// The aligner goes first because its worker's callback reads callbacks_; clearing that pointer
// earlier would race with a frame being delivered.
Aec::~Aec() {
  DestroyAligner();
  callbacks_ = nullptr;
  std::lock_guard<std::mutex> lock(dump_mutex_);
  CloseDumpsLocked();
}

// Leaves aligner_ null on every path. On a foreign thread it blocks until the worker has been
// joined; on the worker itself a join would wait for its own thread, so the release is handed on.
void Aec::DestroyAligner() {
  if (!aligner_) return;
  if (aligner_->handler().OnWorkerThread()) {
    // Stopped from inside its own output callback: the worker still runs
    // the rest of its loop once the callback returns, so the aligner goes to
    // a thread of its own that joins the worker before freeing it. Nothing
    // after the callback touches this object.
    CONV_LOGW(kTag, "aec destroyed from its own output callback, released on another thread.");
    // Giving up ownership here makes aligner_ null at once, so a Create called inside the callback
    // can install a new aligner while the old worker winds down. The thread captures the raw
    // pointer and not this, since the Aec may be gone by the time it runs.
    AEC_Aligner* retired = aligner_.release();
    retired->Stop();  // only requests the stop from here
    try {
      std::thread([retired] {
        retired->Destroy();  // joins the worker
        delete retired;
      }).detach();
    } catch (const std::system_error& e) {
      // Freeing it here would pull the loop out from under the worker.
      CONV_LOGE(kTag, "cannot start the release thread, the aligner is left: %s", e.what());
    }
    return;
  }
  // Join the worker before the aligner goes away: its callback reads
  // aligner_ through this object.
  aligner_->Stop();
  aligner_->Destroy();
  aligner_.reset();
}

// The caller must hold dump_mutex_. clear() drops error flags left by a failed open or write, so
// the streams can be opened again.
void Aec::CloseDumpsLocked() {
  if (ref_dump_.is_open()) ref_dump_.close();
  if (mic_dump_.is_open()) mic_dump_.close();
  ref_dump_.clear();
  mic_dump_.clear();
}

// Can be called again on a live object: the old aligner is torn down before any field its callback
// reads is changed. Returns 0 on success, -1 for a rate above the limit, or the aligner's own
// error code. It does not touch into_aec_, so the route in UpdateAudio follows enable_aec only
// after Reset.
int Aec::Create(const std::string& workspace, bool enable_aec, int mic_sample_rate,
                int ref_sample_rate, int callback_frame_ms, int tolerate_delay_ms,
                AecCallbacks* callbacks, bool save_audio, const std::string& dialog_id,
                const std::string& debug_path, const std::string& mode) {
  DestroyAligner();

  enable_aec_ = enable_aec;
  save_audio_ = save_audio;
  // The id becomes part of file names, hence the sanitizing. It may be empty, in which case
  // UpdateSessionIdForDebug can supply it later.
  dialog_id_ = TextUtils::SanitizeFileComponent(dialog_id);
  debug_path_ = debug_path;
  if (enable_aec_) aligner_ = std::make_unique<AEC_Aligner>();
  callbacks_ = callbacks;

  FeConversationConfig(mode, &fe_config_);
  aes_model_path_ = workspace + "/" + kModelName;
  // fe_config_ holds a bare pointer into aes_model_path_. The string is a member so that the
  // pointer outlives this call; changing it elsewhere would leave the config dangling.
  fe_config_.aes_model_file = aes_model_path_.c_str();

  CONV_LOGI(kTag, "SDK VERSION INFO:%s", fe_get_version(fe_config_.alg_type));
  CONV_LOGI(
      kTag,
      "\nfe_config:\n  aes_model_file=%s\n  nnmask_model_file=%s\n  vad_model_file=%s\n"
      "  sampling_rate=%d, mic_num=%d ref_num=%d out_num=%d bytes_per_sample=%d\n"
      "  alg_type=%d \n  alg_TDE_fixed=%d alg_TDE_auto=%d. alg_TDE_enable=%d alg_AEC_enable=%d\n"
      "  alg_ANS_enable=%d alg_AGC_enable=%d, alg_VAD_delay=%d\n"
      "  alg_AES_alignEn=%d alg_AES_beta_vad=%f, alg_AES_beta_asr=%f\n asr_src=%s enable_aec=%s\n",
      OrNull(fe_config_.aes_model_file), OrNull(fe_config_.nnmask_model_file),
      OrNull(fe_config_.vad_model_file), fe_config_.sampling_rate, fe_config_.mic_num,
      fe_config_.ref_num, fe_config_.out_num, fe_config_.bytes_per_sample, fe_config_.alg_type,
      fe_config_.alg_TDE_fixed, fe_config_.alg_TDE_auto, fe_config_.alg_TDE_enable,
      fe_config_.alg_AEC_enable, fe_config_.alg_ANS_enable, fe_config_.alg_AGC_enable,
      fe_config_.alg_VAD_delay, fe_config_.alg_AES_alignEn,
      static_cast<double>(fe_config_.alg_AES_beta_vad),
      static_cast<double>(fe_config_.alg_AES_beta_asr), OrNull(fe_config_.asr_src),
      BoolText(enable_aec_));
  CONV_LOGI(kTag,
            "echo canceller: alg_AEC_taps=%d alg_AEC_mode=%d alg_AEC_forget=%f "
            "alg_TDE_minMove=%d alg_TDE_confirm=%d alg_AEC_restart=%d alg_AEC_divergeMs=%d "
            "alg_AES_removed=%d alg_AEC_robust=%f alg_RES_power=%d alg_RES_level=%f "
            "alg_TDE_keep=%d alg_TDE_oldPeak=%d alg_TDE_inRange=%d alg_SCALE_noLaterFade=%d "
            "alg_AEC_loading=%g alg_AEC_overdrive=%g alg_AES_comfort=%g",
            fe_config_.alg_AEC_taps, fe_config_.alg_AEC_mode,
            static_cast<double>(fe_config_.alg_AEC_forget), fe_config_.alg_TDE_minMove,
            fe_config_.alg_TDE_confirm, fe_config_.alg_AEC_restart, fe_config_.alg_AEC_divergeMs,
            fe_config_.alg_AES_removed, static_cast<double>(fe_config_.alg_AEC_robust),
            fe_config_.alg_RES_power, static_cast<double>(fe_config_.alg_RES_level),
            fe_config_.alg_TDE_keep, fe_config_.alg_TDE_oldPeak, fe_config_.alg_TDE_inRange,
            fe_config_.alg_SCALE_noLaterFade, static_cast<double>(fe_config_.alg_AEC_loading),
            static_cast<double>(fe_config_.alg_AEC_overdrive),
            static_cast<double>(fe_config_.alg_AES_comfort));

  al_config_ = aec_aligner_config{};
  // Rates of zero or below mean "use the default": 16000 for the microphone, 48000 for the
  // reference.
  al_config_.mic_sample_rate = mic_sample_rate < 1 ? 16000 : mic_sample_rate;
  al_config_.ref_sample_rate = ref_sample_rate < 1 ? 48000 : ref_sample_rate;
  al_config_.hardware_mic_delay_ms = 0;
  if (al_config_.mic_sample_rate > kMaxSampleRate || al_config_.ref_sample_rate > kMaxSampleRate) {
    // The input buffers are sized from the reference rate: an absurd rate
    // would overflow the size or ask for gigabytes.
    CONV_LOGE(kTag, "sample rate mic %d / ref %d above %d is not served.",
              al_config_.mic_sample_rate, al_config_.ref_sample_rate, kMaxSampleRate);
    // This aligner was constructed above but its Create has not run, so it is dropped without Stop
    // or Destroy.
    if (aligner_) aligner_.reset();
    return -1;
  }
  // At the default 48000 this gives 24000 * 6 = 144000, and at the 192000 limit 576000, well
  // within an int.
  al_config_.input_buffer_size = (al_config_.ref_sample_rate / 2) * 6;
  al_config_.output_buffer_num = 16;
  al_config_.tolerate_delay_ms = tolerate_delay_ms;
  al_config_.enable_aec = enable_aec_;
  al_config_.callback_frame_ms = callback_frame_ms;
  CONV_LOGI(kTag,
            "\nal_config:\n  hardware_mic_delay_ms=%d input_buffer_size=%d "
            "output_buffer_num=%d\n  mic_sample_rate=%d ref_sample_rate=%d "
            "callback_frame_ms=%d tolerate_delay_ms=%d enable_aec=%s\n",
            al_config_.hardware_mic_delay_ms, al_config_.input_buffer_size,
            al_config_.output_buffer_num, al_config_.mic_sample_rate, al_config_.ref_sample_rate,
            al_config_.callback_frame_ms, al_config_.tolerate_delay_ms,
            BoolText(al_config_.enable_aec));

  aec_in_path_.clear();
  aec_out_path_.clear();
  // Empty paths mean the aligner records nothing under a name known here; UpdateSessionIdForDebug
  // tests for that before asking for a rename.
  if (save_audio_ && enable_aec_) {
    aec_in_path_ = debug_path_ + "/aec_in_" + dialog_id_ + ".pcm";
    aec_out_path_ = debug_path_ + "/aec_out_" + dialog_id_ + ".pcm";
  }

  if (enable_aec_) {
    // callbacks_ and aligner_ must already be set, because the worker can call back with this
    // object as soon as it runs.
    const int ret = aligner_->Create(&al_config_, &fe_config_, AECVADCallback, AECASRCallback,
                                     AEC2VADAndASRCallback, aec_in_path_, aec_out_path_, this);
    if (ret != 0) {
      CONV_LOGE(kTag, "create aec engine failed:%d.", ret);
      // No worker runs for a failed aligner; drop it so nothing is queued.
      aligner_->Destroy();
      aligner_.reset();
      return ret;
    }
  }

  std::lock_guard<std::mutex> lock(dump_mutex_);
  CloseDumpsLocked();
  if (save_audio_) {
    const std::string ref_name = debug_path_ + "/ref_in_aec_" + dialog_id_ + ".pcm";
    const std::string mic_name = debug_path_ + "/mic_in_aec_" + dialog_id_ + ".pcm";
    // Append mode keeps earlier audio when the same dialog id is used again. A failed open is only
    // logged, and UpdateAudio then skips that stream.
    ref_dump_.open(ref_name, std::ios::binary | std::ios::app);
    if (!ref_dump_.is_open()) {
      CONV_LOGW(kTag, "open %s for recording reference data failed in aec.", ref_name.c_str());
    }
    mic_dump_.open(mic_name, std::ios::binary | std::ios::app);
    if (!mic_dump_.is_open()) {
      CONV_LOGW(kTag, "open %s for recording mic data failed in aec.", mic_name.c_str());
    }
  }
  return 0;
}

// The inputs are recorded before the route is chosen, so the dumps fill on both routes. A result
// of 0 does not prove that audio was processed, since it is also returned when there is no client
// or no aligner.
int Aec::UpdateAudio(const char* mic, const char* ref, int64_t mic_ts, int64_t ref_ts,
                     int mic_bytes, int ref_bytes) {
  // Read once, so the log line and the route agree even if Reset runs meanwhile.
  const bool into_aec = into_aec_.load();
  CONV_LOGV(kTag,
            "Update audio to AEC, mic(%p) %dbytes, ref(%p) %dbytes, mic_ts:%llu, "
            "ref_ts:%llu, into_aec:%s",
            static_cast<const void*>(mic), mic_bytes, static_cast<const void*>(ref), ref_bytes,
            static_cast<unsigned long long>(mic_ts), static_cast<unsigned long long>(ref_ts),
            BoolText(into_aec));
  {
    std::lock_guard<std::mutex> lock(dump_mutex_);
    if (ref != nullptr && ref_bytes > 0 && ref_dump_.is_open()) {
      ref_dump_.write(ref, ref_bytes).flush();
    }
    if (mic != nullptr && mic_bytes > 0 && mic_dump_.is_open()) {
      mic_dump_.write(mic, mic_bytes).flush();
    }
  }
  if (!into_aec) {
    // On this route the client is called synchronously on the caller's thread and the reference is
    // ignored. Both callbacks must be set, otherwise neither gets the block.
    if (mic != nullptr && mic_bytes > 0 && callbacks_ != nullptr &&
        callbacks_->vad_callback != nullptr && callbacks_->asr_callback != nullptr) {
      callbacks_->vad_callback(mic, mic_bytes, callbacks_->user_data);
      callbacks_->asr_callback(mic, mic_bytes, callbacks_->user_data);
    }
    return 0;
  }
  if (!aligner_) return 0;
  return aligner_->UpdateAudio(mic, ref, mic_ts, ref_ts, mic_bytes, ref_bytes);
}

void Aec::PlayerStart() {
  CONV_LOGD(kTag, "aec get message of player starting!");
  if (aligner_) aligner_->ExternalPlayerStart();
}

void Aec::PlayerStop() {
  CONV_LOGD(kTag, "aec get message of player ending!");
  if (aligner_) aligner_->ExternalPlayerEnd();
}

// The route comes from enable_aec_ alone; flag is only logged.
void Aec::Reset(bool flag) {
  into_aec_ = enable_aec_;
  CONV_LOGD(kTag, "aec reset, into_aec:%s/%s!", BoolText(flag), BoolText(into_aec_.load()));
  if (aligner_) aligner_->Reset();
}

// Renames recordings only while the current id is empty: with id "42", "/ref_in_aec_.pcm" becomes
// "/ref_in_aec_42.pcm". Once an id is set, a later call changes dialog_id_ but no file.
void Aec::UpdateSessionIdForDebug(const std::string& id) {
  if (id.empty() || !save_audio_) return;
  const std::string safe_id = TextUtils::SanitizeFileComponent(id);
  if (dialog_id_.empty()) {
    {
      std::lock_guard<std::mutex> lock(dump_mutex_);
      // Both streams are closed before the rename, and the lock keeps UpdateAudio from writing
      // until they are open under the new name.
      CloseDumpsLocked();
      struct Recording {
        RecordingStream* stream;
        const char* prefix;
      };
      const Recording recordings[] = {{&ref_dump_, "/ref_in_aec_"}, {&mic_dump_, "/mic_in_aec_"}};
      for (const Recording& rec : recordings) {
        const std::string old_name = debug_path_ + rec.prefix + ".pcm";
        const std::string new_name = debug_path_ + rec.prefix + safe_id + ".pcm";
        // With no old file there is nothing to carry over, and this stream stays closed.
        if (!FileExists(old_name)) continue;
        // Recording goes on at the new name even when the rename fails.
        std::rename(old_name.c_str(), new_name.c_str());
        rec.stream->open(new_name, std::ios::binary | std::ios::app);
      }
    }
    // Called after dump_mutex_ is released, so the aligner's work never holds up the input
    // recordings.
    if (enable_aec_ && aligner_ && !aec_in_path_.empty() && !aec_out_path_.empty()) {
      aligner_->UpdateDebugSaveInAec(aec_in_path_, aec_out_path_,
                                     debug_path_ + "/aec_in_" + safe_id + ".pcm",
                                     debug_path_ + "/aec_out_" + safe_id + ".pcm");
    }
  }
  dialog_id_ = safe_id;
}

// A duration below 1 is replaced by 1000. Returns 0 when echo cancellation is off or there is no
// aligner.
int Aec::AecApplyScale(int ms) {
  if (!enable_aec_ || !aligner_) return 0;
  return aligner_->AECAlignApplyScale(ms < 1 ? 1000 : ms);
}

// Empty, like the next one, because output is taken from the combined callback alone.
void Aec::AECVADCallback(int /*slot*/, void* /*user*/) {}

void Aec::AECASRCallback(int /*slot*/, void* /*user*/) {}

// Runs on the aligner's worker. A slot with no data still reaches the client, as a null pointer
// with the count of zero or less, so the client must check the size.
void Aec::AEC2VADAndASRCallback(int slot, void* user) {
  Aec* aec = static_cast<Aec*>(user);
  if (aec == nullptr || !aec->aligner_ || aec->callbacks_ == nullptr) return;
  // The frame is copied into a buffer of the worker's own thread, made once:
  // nothing is allocated per frame, and two workers (an aligner being
  // replaced from inside its own callback) never share it.
  thread_local std::vector<unsigned char> frame;
  const int bytes = aec->aligner_->GetAudioForVadAndASRFromBuffer(slot, &frame);
  if (aec->callbacks_->vad_and_asr_callback != nullptr) {
    // The client call has to stay the last step, since the client may destroy this object inside
    // it. The frame buffer is reused for the next slot, so the client must copy what it wants to
    // keep.
    aec->callbacks_->vad_and_asr_callback(bytes > 0 ? frame.data() : nullptr, bytes,
                                          aec->callbacks_->user_data);
  }
}

}  // namespace convsdk
