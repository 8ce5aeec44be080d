/*
 * Owns one echo canceller, forwards audio and control calls to it, and passes its processed frames
 * to the host as events. Initialize stores the settings and creates the canceller, after which
 * UpdateAudioData feeds it. Results come back through the static AecToVadAndAsrCallback, which
 * finds the engine through the user pointer, asks the host's gate, selects a channel and delivers.
 * Where both are held, api_mutex_ is locked before aec_mutex_, and that order must be kept to
 * avoid deadlock. The output side takes only settings_mutex_, so the worker can be joined while
 * the other two are held.
 */
#include "core/audio/audio_engine.h"

#include <exception>
#include <utility>

#include "core/audio/audio_host.h"
#include "core/conv_types.h"
#include "core/event/conv_event.h"
#include "core/runtime/data_utils.h"
#include "core/runtime/log.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "AudioEngine";

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

// The host is kept as a raw pointer and used from the canceller's worker, so it must stay alive
// until the canceller is destroyed.
AudioEngine::AudioEngine(AudioPathHost* host, AecFactory factory)
    : host_(host), factory_(std::move(factory)) {}

AudioEngine::~AudioEngine() {
  // Stops and joins the echo canceller's worker; its output callback takes
  // neither mutex, so holding this one cannot block it.
  std::lock_guard<std::mutex> lock(aec_mutex_);
  aec_.reset();
}

void AudioEngine::HandleMessage(EasyMessage& /*msg*/) {}

std::unique_ptr<AecPort> AudioEngine::MakeAec() {
  return factory_ ? factory_() : MakeFrontendAec();
}

// Returns a copy, so the caller works on it without holding the lock.
AudioSettings AudioEngine::Settings() {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return settings_;
}

void AudioEngine::UpdateSettings(const AudioSettings& settings) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  settings_ = settings;
}

bool AudioEngine::HasAec() {
  std::lock_guard<std::mutex> lock(aec_mutex_);
  return aec_ != nullptr;
}

int32_t AudioEngine::Initialize(const AudioSettings& settings) {
  std::lock_guard<std::mutex> lock(api_mutex_);
  CONV_LOGI(kTag, "Initialize -->>");
  // Stored before the canceller exists, so the first processed frame already finds the new channel
  // and sample rate. They stay stored even if the creation fails.
  UpdateSettings(settings);
  AecCreateRequest request;
  request.workspace = settings.workspace;
  request.enable_aec = settings.enable_aec;
  request.mic_sample_rate = settings.input_sample_rate;
  request.ref_sample_rate = settings.output_sample_rate;
  request.callback_frame_ms = settings.aec_callback_frame_ms;
  request.tolerate_delay_ms = kTolerateDelayMs;
  request.save_audio = settings.save_audio;
  request.dialog_id = settings.dialog_id;
  request.debug_path = settings.debug_path;
  request.mode = "Avatar";
  return HandleAecCmdCreate(request);
}

// Takes only aec_mutex_: Initialize calls this with api_mutex_ held, and std::mutex is not
// recursive, so locking that one here would deadlock.
int32_t AudioEngine::HandleAecCmdCreate(const AecCreateRequest& request) {
  std::lock_guard<std::mutex> lock(aec_mutex_);
  // A repeated Initialize keeps the existing canceller and calls Create on it again with the new
  // parameters.
  if (aec_) {
    CONV_LOGW(kTag, "AEC has created.");
  } else {
    aec_ = MakeAec();
  }
  CONV_LOGD(kTag,
            "create aec engine with aec(%s) mic_sr(%d) ref_sr(%d) callback_frame(%dms)"
            "tolerate_delay(%d) save(%s) save_path(%s) dialog_id(%s) type(Avatar).",
            Bool(request.enable_aec), request.mic_sample_rate, request.ref_sample_rate,
            request.callback_frame_ms, request.tolerate_delay_ms, Bool(request.save_audio),
            request.debug_path.c_str(), request.dialog_id.c_str());
  // A factory may return null, which is reported with the same code as a canceller already
  // destroyed.
  if (!aec_) return kConvErrAecDestroyed;
  const int ret = aec_->Create(
      request.workspace, request.enable_aec, request.mic_sample_rate, request.ref_sample_rate,
      request.callback_frame_ms, request.tolerate_delay_ms, &AudioEngine::AecToVadAndAsrCallback,
      this, request.save_audio, request.dialog_id, request.debug_path, request.mode);
  // With the canceller gone, later audio gets kConvErrAecDestroyed, and the next Initialize makes
  // a new one instead of reusing this one.
  if (ret != 0) {
    // An echo canceller that did not come up takes no frames.
    aec_.reset();
  }
  return ret;
}

int32_t AudioEngine::Uninitialize() {
  std::lock_guard<std::mutex> lock(api_mutex_);
  std::lock_guard<std::mutex> aec_lock(aec_mutex_);
  // Joins the worker while both mutexes are held: the output road
  // (AecToVadAndAsrCallback and all it calls) must never take either.
  aec_.reset();
  return 0;
}

int32_t AudioEngine::Start(bool voice_interrupt) { return ResetAec(voice_interrupt); }

// The canceller keeps running and keeps its state; it is the next Start that resets it.
int32_t AudioEngine::Stop() { return 0; }

int32_t AudioEngine::Cancel() { return 0; }

int32_t AudioEngine::AecReset(bool voice_interrupt_future) {
  return ResetAec(voice_interrupt_future);
}

int32_t AudioEngine::ResetAec(bool flag) {
  std::lock_guard<std::mutex> lock(api_mutex_);
  std::lock_guard<std::mutex> aec_lock(aec_mutex_);
  if (!aec_) {
    CONV_LOGE(kTag, "AEC has destroyed.");
    return kConvErrAecDestroyed;
  }
  aec_->Reset(flag);
  return 0;
}

int32_t AudioEngine::AecApplyScale() {
  std::lock_guard<std::mutex> lock(api_mutex_);
  // Read before aec_mutex_ is taken, and Settings() releases its lock on return, so
  // settings_mutex_ is not held during the call into the canceller.
  const int ms = Settings().aec_apply_scale_ms;
  std::lock_guard<std::mutex> aec_lock(aec_mutex_);
  if (!aec_) return 0;
  return aec_->AecApplyScale(ms);
}

int32_t AudioEngine::UpdateSessionIdForDebug(const std::string& id) {
  std::lock_guard<std::mutex> lock(api_mutex_);
  std::lock_guard<std::mutex> aec_lock(aec_mutex_);
  if (aec_) aec_->UpdateSessionIdForDebug(id);
  return 0;
}

int32_t AudioEngine::UpdateAudioData(const char* mic, int mic_len, uint64_t mic_ts, const char* ref,
                                     int ref_len, uint64_t ref_ts, int32_t work_type) {
  // A side without bytes or with a length below 1 carries nothing.
  const int mic_bytes = mic != nullptr && mic_len > 0 ? mic_len : 0;
  const int ref_bytes = ref != nullptr && ref_len > 0 ? ref_len : 0;
  // One side alone is enough: 320 microphone bytes with a null reference go on as 320 and 0. This
  // check comes before the locks, so an empty pair returns 0 even when there is no canceller.
  if ((mic == nullptr && ref == nullptr) || (mic_bytes == 0 && ref_bytes == 0)) {
    CONV_LOGW(kTag, "invalid data into UpdateAudioData");
    return 0;
  }
  std::lock_guard<std::mutex> lock(api_mutex_);
  std::lock_guard<std::mutex> aec_lock(aec_mutex_);
  if (!aec_) {
    CONV_LOGE(kTag, "AEC has destroyed.");
    return kConvErrAecDestroyed;
  }
  CONV_LOGV(kTag, "update audio (%d+%d) bytes with work type(%d)", mic_len, ref_len, work_type);
  // A side without usable bytes is passed as null with length 0, so pointer and length always
  // agree.
  return aec_->UpdateAudio(mic_bytes > 0 ? mic : nullptr, ref_bytes > 0 ? ref : nullptr,
                           static_cast<int64_t>(mic_ts), static_cast<int64_t>(ref_ts), mic_bytes,
                           ref_bytes);
}

// Unlike the public operations this skips api_mutex_, and a player notice without a canceller is
// ignored rather than reported as an error.
int32_t AudioEngine::HandleAecCmdPlayerStart() {
  std::lock_guard<std::mutex> aec_lock(aec_mutex_);
  if (aec_) aec_->PlayerStart();
  return 0;
}

int32_t AudioEngine::HandleAecCmdPlayerStop() {
  std::lock_guard<std::mutex> aec_lock(aec_mutex_);
  if (aec_) aec_->PlayerStop();
  return 0;
}

std::vector<unsigned char> AudioEngine::SelectChannel(const unsigned char* frame, int len,
                                                      int channel_select) {
  std::vector<unsigned char> out;
  SelectChannel(frame, len, channel_select, &out);
  return out;
}

void AudioEngine::SelectChannel(const unsigned char* frame, int len, int channel_select,
                                std::vector<unsigned char>* out) {
  // clear() keeps the capacity, which is what lets the worker refill one buffer without
  // allocating.
  out->clear();
  if (frame == nullptr || len <= 0) return;
  if (channel_select == 0 || channel_select == 1) {
    // A stereo frame is two 16-bit samples, 4 bytes: of 1923 bytes 1920 are used, and one channel
    // of them fills 960. The buffer is sized beforehand because the copy writes through a raw
    // pointer, which cannot grow the vector.
    const int whole = len - len % 4;  // whole stereo frames only
    out->resize(static_cast<size_t>(whole / 2));
    if (whole > 0) {
      DataUtils::GetChannelData(frame, whole, 2, out->data(), channel_select);
    }
    return;
  }
  // Both channels are kept byte for byte, including a trailing partial frame.
  out->assign(frame, frame + len);
}

void AudioEngine::OutputSettings(int32_t* channel_select, int32_t* input_sample_rate) {
  // Both values are read under one lock, so they come from the same settings even if
  // UpdateSettings runs at that moment.
  std::lock_guard<std::mutex> lock(settings_mutex_);
  *channel_select = settings_.channel_select;
  *input_sample_rate = settings_.input_sample_rate;
}

void AudioEngine::AecToVadAndAsrCallback(const unsigned char* frame, int len, void* user) {
  // Runs on the echo canceller's worker: nothing may be thrown out of it.
  try {
    // If this throws, only the current frame is lost, and the next callback starts afresh.
    DeliverProcessedFrame(frame, len, user);
  } catch (const std::exception& e) {
    CONV_LOGE(kTag, "drop processed frame of %dbytes: %s", len, e.what());
  } catch (...) {
    CONV_LOGE(kTag, "drop processed frame of %dbytes", len);
  }
}

void AudioEngine::DeliverProcessedFrame(const unsigned char* frame, int len, void* user) {
  auto* self = static_cast<AudioEngine*>(user);
  if (self == nullptr || self->host_ == nullptr) return;
  if (frame == nullptr || len <= 0) {
    CONV_LOGW(kTag, "drop empty frame(%p) of %dbytes from AEC", static_cast<const void*>(frame),
              len);
    return;
  }
  // Made once and never destroyed: the worker may still deliver while the
  // process exits.
  static const std::string& kSendDataToOutside = *new std::string("SendDataToOutside");
  // The gate is asked for each frame before any bytes are copied, and 0 drops the frame.
  if (self->host_->AudioCheckAction(kSendDataToOutside) == 0) return;
  CONV_LOGV(kTag, "ready to update %dbytes from AEC to Outside in DAX RUNTIME", len);
  int32_t channel_select = 2, input_sample_rate = 0;
  self->OutputSettings(&channel_select, &input_sample_rate);
  // SelectChannel treats any value outside 0-2 as both channels; mapping it to 2 makes the event
  // name the selection that was really applied.
  if (channel_select < 0 || channel_select > 2) channel_select = 2;
  // The selected bytes and the event live in buffers of the worker's thread,
  // made once and refilled frame after frame: nothing is allocated per frame.
  thread_local std::vector<unsigned char> bytes;
  // The next frame on this thread overwrites this event, so a reference to it held beyond the
  // delivery call would show later audio.
  thread_local ConvEvent event;
  SelectChannel(frame, len, channel_select, &bytes);
  // With one channel selected, a frame of 1 to 3 bytes holds no whole stereo frame and ends here.
  if (bytes.empty()) return;
  event.AssignUserBinary(bytes.data(), bytes.size(), input_sample_rate, channel_select);
  self->host_->AudioDeliverEvent(event);
}

}  // namespace convsdk
