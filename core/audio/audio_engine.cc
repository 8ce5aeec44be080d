#include "core/audio/audio_engine.h"

#include <exception>
#include <utility>

#include "core/config/conv_config.h"
#include "core/conv_types.h"
#include "core/engine/conv_engine.h"
#include "core/event/conv_event.h"
#include "core/policy/conv_process_policy.h"
#include "core/runtime/data_utils.h"
#include "core/runtime/log.h"
#include "frontend/aec.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "AudioEngine";

const char* Bool(bool b) { return b ? "true" : "false"; }

// The front end's echo canceller behind the audio engine's interface.
class FrontendAec : public AecPort {
 public:
  int Create(const std::string& workspace, bool enable_aec, int mic_sample_rate,
             int ref_sample_rate, int callback_frame_ms, int tolerate_delay_ms,
             AecOutputCallback output, void* user, bool save_audio, const std::string& dialog_id,
             const std::string& debug_path, const std::string& mode) override {
    callbacks_.vad_callback = nullptr;
    callbacks_.asr_callback = nullptr;
    callbacks_.vad_and_asr_callback = output;
    callbacks_.user_data = user;
    return aec_.Create(workspace, enable_aec, mic_sample_rate, ref_sample_rate, callback_frame_ms,
                       tolerate_delay_ms, &callbacks_, save_audio, dialog_id, debug_path, mode);
  }
  int UpdateAudio(const char* mic, const char* ref, int64_t mic_ts, int64_t ref_ts, int mic_bytes,
                  int ref_bytes) override {
    return aec_.UpdateAudio(mic, ref, mic_ts, ref_ts, mic_bytes, ref_bytes);
  }
  void PlayerStart() override { aec_.PlayerStart(); }
  void PlayerStop() override { aec_.PlayerStop(); }
  void Reset(bool flag) override { aec_.Reset(flag); }
  void UpdateSessionIdForDebug(const std::string& id) override { aec_.UpdateSessionIdForDebug(id); }
  int AecApplyScale(int ms) override { return aec_.AecApplyScale(ms); }

 private:
  // Declared before aec_ so that it outlives it: the echo canceller keeps a
  // pointer to the record until it is destroyed.
  AecCallbacks callbacks_{};
  Aec aec_;
};

std::mutex& FactoryMutex() {
  static std::mutex m;
  return m;
}

AudioEngine::AecFactory& Factory() {
  static AudioEngine::AecFactory f;
  return f;
}

}  // namespace

AudioEngine::AudioEngine(ConvEngine* engine) : engine_(engine) {}

AudioEngine::~AudioEngine() {
  // Stops and joins the echo canceller's worker; its output callback takes
  // neither mutex, so holding this one cannot block it.
  std::lock_guard<std::mutex> lock(aec_mutex_);
  aec_.reset();
}

void AudioEngine::HandleMessage(EasyMessage& /*msg*/) {}

void AudioEngine::SetAecFactory(AecFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  Factory() = std::move(factory);
}

std::unique_ptr<AecPort> AudioEngine::MakeAec() {
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    if (Factory()) return Factory()();
  }
  return std::unique_ptr<AecPort>(new FrontendAec());
}

bool AudioEngine::HasAec() {
  std::lock_guard<std::mutex> lock(aec_mutex_);
  return aec_ != nullptr;
}

int32_t AudioEngine::Initialize(ConvEngine* listener) {
  std::lock_guard<std::mutex> lock(api_mutex_);
  CONV_LOGI(kTag, "Initialize -->>");
  // The worker of an earlier echo canceller may read engine_: write it only
  // when it changes (before any worker exists).
  if (listener != nullptr && listener != engine_) engine_ = listener;
  if (engine_ == nullptr) return kConvErrNotInitialized;
  const ConvConfig& config = engine_->conv_config_;
  AecCreateRequest request;
  request.workspace = config.GetWorkspace();
  request.enable_aec = config.GetEnableAecModule();
  request.mic_sample_rate = config.GetDaxConfig().GetSampleRate() > 0
                                ? config.GetDaxConfig().GetSampleRate()
                                : ConvConfig::kInputSampleRate;
  request.ref_sample_rate = config.GetDaxConfig().GetOutSampleRate() > 0
                                ? config.GetDaxConfig().GetOutSampleRate()
                                : ConvConfig::kOutputSampleRate;
  request.callback_frame_ms = config.GetAecCallbackFrameMs();
  request.tolerate_delay_ms = kTolerateDelayMs;
  request.save_audio = config.GetEnableSaveWaves();
  request.dialog_id = config.GetDialogId();
  request.debug_path = config.GetDebugPath();
  request.mode = "Avatar";
  const int32_t ret = HandleAecCmdCreate(request);
  if (ret == 0) {
    ConvProcessPolicy* policy = engine_->conv_process_policy_.get();
    if (policy != nullptr) policy->aec_enabled_ = true;
  }
  return ret;
}

int32_t AudioEngine::HandleAecCmdCreate(const AecCreateRequest& request) {
  std::lock_guard<std::mutex> lock(aec_mutex_);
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
  if (!aec_) return kConvErrAecDestroyed;
  const int ret = aec_->Create(
      request.workspace, request.enable_aec, request.mic_sample_rate, request.ref_sample_rate,
      request.callback_frame_ms, request.tolerate_delay_ms, &AudioEngine::AecToVadAndAsrCallback,
      this, request.save_audio, request.dialog_id, request.debug_path, request.mode);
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

int32_t AudioEngine::Start() {
  return ResetAec([](const ConvProcessPolicy& p) { return p.enable_voice_interrupt_.load(); });
}

int32_t AudioEngine::Stop() { return 0; }

int32_t AudioEngine::Cancel() { return 0; }

int32_t AudioEngine::AecReset() {
  return ResetAec(
      [](const ConvProcessPolicy& p) { return p.enable_voice_interrupt_future.load(); });
}

// Resets the echo canceller with the voice-interruption flag `flag_of`
// picks from the policy (false without a policy).
int32_t AudioEngine::ResetAec(bool (*flag_of)(const ConvProcessPolicy&)) {
  std::lock_guard<std::mutex> lock(api_mutex_);
  ConvProcessPolicy* policy = engine_ != nullptr ? engine_->conv_process_policy_.get() : nullptr;
  const bool flag = policy != nullptr && flag_of(*policy);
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
  const int ms = engine_ != nullptr ? engine_->conv_config_.GetAecApplyScaleMs()
                                    : ConvConfig::kDefaultAecApplyScaleMs;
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
  return aec_->UpdateAudio(mic_bytes > 0 ? mic : nullptr, ref_bytes > 0 ? ref : nullptr,
                           static_cast<int64_t>(mic_ts), static_cast<int64_t>(ref_ts), mic_bytes,
                           ref_bytes);
}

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
  if (frame == nullptr || len <= 0) return out;
  if (channel_select == 0 || channel_select == 1) {
    const int whole = len - len % 4;  // whole stereo frames only
    out.resize(static_cast<size_t>(whole / 2));
    if (whole > 0) {
      DataUtils::GetChannelData(frame, whole, 2, out.data(), channel_select);
    }
    return out;
  }
  out.assign(frame, frame + len);
  return out;
}

void AudioEngine::AecToVadAndAsrCallback(const unsigned char* frame, int len, void* user) {
  // Runs on the echo canceller's worker: nothing may be thrown out of it.
  try {
    DeliverProcessedFrame(frame, len, user);
  } catch (const std::exception& e) {
    CONV_LOGE(kTag, "drop processed frame of %dbytes: %s", len, e.what());
  }
}

void AudioEngine::DeliverProcessedFrame(const unsigned char* frame, int len, void* user) {
  auto* self = static_cast<AudioEngine*>(user);
  if (self == nullptr || self->engine_ == nullptr) return;
  if (frame == nullptr || len <= 0) {
    CONV_LOGW(kTag, "drop empty frame(%p) of %dbytes from AEC", static_cast<const void*>(frame),
              len);
    return;
  }
  ConvEngine* engine = self->engine_;
  ConvProcessPolicy* policy = engine->conv_process_policy_.get();
  if (policy == nullptr || policy->CheckAction("SendDataToOutside") == 0) return;
  CONV_LOGV(kTag, "ready to update %dbytes from AEC to Outside in DAX RUNTIME", len);
  const ConvConfig& config = engine->conv_config_;
  int channel_select = config.GetChannelSelect();
  if (channel_select < 0 || channel_select > 2) channel_select = 2;
  std::vector<unsigned char> bytes = SelectChannel(frame, len, channel_select);
  if (bytes.empty() || engine->event_callback() == nullptr) return;
  const int rate = config.GetDaxConfig().GetSampleRate() > 0 ? config.GetDaxConfig().GetSampleRate()
                                                             : ConvConfig::kInputSampleRate;
  ConvEvent event(bytes, ConvEvent::kUserBinary, rate, channel_select);
  engine->DeliverEvent(event);
}

}  // namespace convsdk
