#include "core/audio/audio_process_handler.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>

#include "core/audio/audio_engine.h"
#include "core/config/conv_config.h"
#include "core/conv_types.h"
#include "core/engine/conv_engine.h"
#include "core/event/conv_event.h"
#include "core/policy/conv_process_policy.h"
#include "core/runtime/data_utils.h"
#include "core/runtime/handler_thread.h"
#include "core/runtime/log.h"
#include "core/runtime/time_utils.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "AudioProcessHandler";

std::string DateOf(uint64_t ts) { return TimeUtils::GetDateFromTimestampMs(ts); }

}  // namespace

AudioProcessHandler::AudioProcessHandler(ConvEngine* engine) : engine_(engine) {}

AudioProcessHandler::~AudioProcessHandler() = default;

void AudioProcessHandler::HandleMessage(EasyMessage& msg) {
  std::lock_guard<std::mutex> lock(msg_mutex_);
  try {
    Dispatch(msg);
  } catch (const std::exception& e) {
    // Nothing leaves the audio thread; the waiter still gets its answer.
    CONV_LOGE(kTag, "audio message %d failed: %s", msg.what, e.what());
    result_ = kConvErrNoMemory;
    init_release_cond_.notify_all();
    push_data_cond_.notify_all();
    ref_cond_.notify_all();
  }
}

void AudioProcessHandler::Dispatch(EasyMessage& msg) {
  switch (msg.what) {
    case MSG_AUDIO_CMD_INIT:
      result_ = HandleAudioCmdInit(msg);
      init_release_cond_.notify_all();
      break;
    case MSG_AUDIO_CMD_RELEASE: {
      CONV_LOGD(kTag, "HandleMessage[AUDIO RELEASE]");
      result_ = HandleAudioCmdRelease(msg);
      std::shared_ptr<HandlerThread> thread =
          engine_ != nullptr ? engine_->audio_process_thread_ : nullptr;
      if (thread) thread->RequestExit();
      init_release_cond_.notify_all();
      CONV_LOGD(kTag, "HandleMessage[AUDIO RELEASE] done");
      break;
    }
    case MSG_AUDIO_CMD_UPDATE_AUDIO:
      CONV_LOGV(kTag, "HandleMessage[AUDIO PUSH DATA]");
      result_ = HandleAudioCmdUpdateAudio(msg);
      push_data_cond_.notify_all();
      CONV_LOGV(kTag, "HandleMessage[AUDIO PUSH DATA] done");
      break;
    case MSG_AUDIO_CMD_UPDATE_REF:
      CONV_LOGV(kTag, "HandleMessage[AUDIO SEND REF]");
      result_ = HandleAudioCmdUpdateRef(msg);
      ref_cond_.notify_all();
      CONV_LOGV(kTag, "HandleMessage[AUDIO SEND REF] done");
      break;
    default: CONV_LOGW(kTag, "occur unknown msg[%d]", msg.what); break;
  }
}

int32_t AudioProcessHandler::HandleAudioCmdInit(EasyMessage& /*msg*/) {
  const ConvConfig& config = engine_->conv_config_;
  const int32_t in_rate = config.GetDaxConfig().GetSampleRate() > 0
                              ? config.GetDaxConfig().GetSampleRate()
                              : ConvConfig::kInputSampleRate;
  const int32_t out_rate = config.GetDaxConfig().GetOutSampleRate() > 0
                               ? config.GetDaxConfig().GetOutSampleRate()
                               : ConvConfig::kOutputSampleRate;
  const int32_t mic_size = std::max<int32_t>(config.GetMicRingbufSize(), 0);
  const int64_t ref_size64 = static_cast<int64_t>(out_rate / in_rate) * mic_size;
  const uint32_t ref_size = static_cast<uint32_t>(std::min<int64_t>(ref_size64, INT32_MAX));
  const uint32_t mic_limit = static_cast<uint32_t>(mic_size);

  int32_t ret = mic_transfer_ringbuffer_.BlockRingbufferInit(
      "mic_transfer", mic_limit, in_rate, true, mic_limit / kRingBlockCount, kRingBlockCount);
  if (ret != 0) {
    CONV_LOGE(kTag, "init mic transfer ringbuffer failed");
    return ret;
  }
  ret = ref_transfer_ringbuffer_.BlockRingbufferInit("ref_transfer", ref_size, out_rate, true,
                                                     ref_size / kRingBlockCount, kRingBlockCount);
  if (ret != 0) {
    CONV_LOGE(kTag, "init ref transfer ringbuffer failed");
    return ret;
  }
  ret = mic_ringbuffer_.BlockRingbufferInit("mic", mic_limit, in_rate, true,
                                            mic_limit / kRingBlockCount, kRingBlockCount);
  if (ret != 0) {
    CONV_LOGE(kTag, "init mic ringbuffer failed");
    return ret;
  }
  ret = ref_ringbuffer_.BlockRingbufferInit("ref", ref_size, out_rate, true,
                                            ref_size / kRingBlockCount, kRingBlockCount);
  if (ret != 0) {
    CONV_LOGE(kTag, "init ref ringbuffer failed");
    return ret;
  }
  if (asr_ringbuffer_.ringbufferInit("asr", mic_limit, in_rate) != 0) {
    CONV_LOGE(kTag, "init asr ringbuffer failed");
  }
  if (dax_ringbuffer_.ringbufferInit("dax", mic_limit, in_rate) != 0) {
    CONV_LOGE(kTag, "init dax ringbuffer failed");
  }
  {
    std::lock_guard<std::mutex> lock(mic_mutex_);
    mic_scratch_.assign(mic_limit, 0);
  }
  {
    std::lock_guard<std::mutex> lock(ref_mutex_);
    ref_scratch_.assign(ref_size, 0);
  }
  return 0;
}

int32_t AudioProcessHandler::HandleAudioCmdRelease(EasyMessage& /*msg*/) {
  mic_transfer_ringbuffer_.BlockRingbufferDeinit();
  ref_transfer_ringbuffer_.BlockRingbufferDeinit();
  mic_ringbuffer_.BlockRingbufferDeinit();
  ref_ringbuffer_.BlockRingbufferDeinit();
  asr_ringbuffer_.ringbufferDeinit();
  dax_ringbuffer_.ringbufferDeinit();
  return 0;
}

void AudioProcessHandler::ResetAllBuffers() {
  mic_transfer_ringbuffer_.BlockRingbufferReset();
  ref_transfer_ringbuffer_.BlockRingbufferReset();
  mic_ringbuffer_.BlockRingbufferReset();
  ref_ringbuffer_.BlockRingbufferReset();
  asr_ringbuffer_.ringbufferReset();
  dax_ringbuffer_.ringbufferReset();
}

int32_t AudioProcessHandler::WorkType(bool mic_side) {
  ConvProcessPolicy* policy = engine_->conv_process_policy_.get();
  if (policy == nullptr) return kWorkTypeNone;
  if (policy->CheckAction("UpdateDataOnlyVad") != 0) return kWorkTypeOnlyVad;
  if (mic_side && policy->CheckAction("UpdateDataOnlyAec") != 0) return kWorkTypeOnlyAec;
  return policy->CheckAction("UpdateDataAecVad") != 0 ? kWorkTypeAecVad : kWorkTypeNone;
}

void AudioProcessHandler::ReportSoundLevel(const char* pcm, int len) {
  ConvProcessPolicy* policy = engine_->conv_process_policy_.get();
  if (policy == nullptr || policy->dialog_state_.load() != kConvDialogListening) return;
  int level = 0;
  float db = -160.0f;
  DataUtils::CalSoundLevelInDB(pcm, len, &level, &db);
  if (engine_->event_callback() == nullptr) return;
  ConvEvent event(db, level, engine_->conv_config_.GetDialogId());
  engine_->DeliverEvent(event);
}

int32_t AudioProcessHandler::HandleAudioCmdUpdateAudio(EasyMessage& /*msg*/) {
  std::lock_guard<std::mutex> lock(mic_mutex_);
  const int32_t work_type = WorkType(true);
  const uint32_t held = mic_transfer_ringbuffer_.BlockRingbufferGetFilledLocked();
  if (held == 0) return 0;
  if (mic_scratch_.empty()) {
    CONV_LOGW(kTag, "get zero from mic_transfer_ringbuffer!!!");
    return 0;
  }
  uint64_t ts = 0;
  const uint32_t got = mic_transfer_ringbuffer_.BlockRingbufferReadChar(
      mic_scratch_.data(), std::min<uint32_t>(held, static_cast<uint32_t>(mic_scratch_.size())),
      &ts);
  if (got == 0) {
    CONV_LOGW(kTag, "get zero from mic_transfer_ringbuffer!!!");
    return 0;
  }
  ConvProcessPolicy* policy = engine_->conv_process_policy_.get();
  CONV_LOGV(kTag, "update %dbytes mic data(%p), current sesseion_state(%s).", static_cast<int>(got),
            static_cast<void*>(mic_scratch_.data()),
            policy != nullptr ? policy->GetSessionState(-1).c_str() : "Unknown");

  ReportSoundLevel(mic_scratch_.data(), static_cast<int>(got));

  if (mic_ringbuffer_.BlockRingbufferWrite(mic_scratch_.data(), got, ts) == 0) {
    CONV_LOGW(kTag, "ring buffer of mic is full, cannot write buffer.");
  } else {
    CONV_LOGV(kTag, "write buffer %p %d bytes into mic ringbuffer with ts(%s).",
              static_cast<void*>(mic_scratch_.data()), static_cast<int>(got), DateOf(ts).c_str());
  }
  if (mic_ringbuffer_.BlockRingbufferEmpty()) {
    CONV_LOGW(kTag, "mic ringbuffer is empty!");
    return 0;
  }
  return Framing(work_type, false);
}

int32_t AudioProcessHandler::HandleAudioCmdUpdateRef(EasyMessage& /*msg*/) {
  std::lock_guard<std::mutex> lock(ref_mutex_);
  const int32_t work_type = WorkType(false);
  const uint32_t held = ref_transfer_ringbuffer_.BlockRingbufferGetFilledLocked();
  if (held == 0) return 0;
  if (ref_scratch_.empty()) {
    CONV_LOGW(kTag, "get zero from ref_transfer_ringbuffer!!!");
    return 0;
  }
  uint64_t ts = 0;
  const uint32_t got = ref_transfer_ringbuffer_.BlockRingbufferReadChar(
      ref_scratch_.data(), std::min<uint32_t>(held, static_cast<uint32_t>(ref_scratch_.size())),
      &ts);
  if (got == 0) {
    CONV_LOGW(kTag, "get zero from ref_transfer_ringbuffer!!!");
    return 0;
  }
  ConvProcessPolicy* policy = engine_->conv_process_policy_.get();
  CONV_LOGV(kTag, "update %dbytes ref data(%p), current sesseion_state(%s).", static_cast<int>(got),
            static_cast<void*>(ref_scratch_.data()),
            policy != nullptr ? policy->GetSessionState(-1).c_str() : "Unknown");
  if (ref_ringbuffer_.BlockRingbufferWrite(ref_scratch_.data(), got, ts) == 0) {
    CONV_LOGW(kTag, "ring buffer of ref is full, cannot write buffer.");
  } else {
    CONV_LOGV(kTag, "write buffer %p %d bytes into ref ringbuffer with ts(%s).",
              static_cast<void*>(ref_scratch_.data()), static_cast<int>(got), DateOf(ts).c_str());
  }
  if (mic_ringbuffer_.BlockRingbufferEmpty()) return 0;
  return Framing(work_type, true);
}

int32_t AudioProcessHandler::Framing(int32_t work_type, bool ref_path) {
  const ConvConfig& config = engine_->conv_config_;
  const int32_t frame_len = config.GetFrameLen();
  if (frame_len < 1) {
    CONV_LOGE(kTag, "invalid frame_len !!!");
    return kConvErrInvalidParam;
  }
  const uint32_t mic_frame_bytes = static_cast<uint32_t>(frame_len) * 2;
  const int64_t ref_chunk_limit64 =
      static_cast<int64_t>(std::max<int32_t>(config.GetRefFrameLen(), 0)) * kRefFramesPerMicFrame;
  const uint32_t ref_chunk_limit =
      static_cast<uint32_t>(std::min<int64_t>(ref_chunk_limit64, UINT32_MAX));
  std::shared_ptr<AudioEngine> audio_engine = engine_->audio_engine_;

  // Both framing messages run on the audio thread and nothing else writes
  // "mic" or "ref", so a pass never reads more than they hold now: the frame
  // buffers need no more than that, however large the configured frame.
  const uint32_t mic_read =
      std::min(mic_frame_bytes, mic_ringbuffer_.BlockRingbufferGetFilledLocked());
  const uint32_t ref_read =
      std::min(ref_chunk_limit, ref_ringbuffer_.BlockRingbufferGetFilledLocked());
  if (mic_read == 0) return 0;
  std::vector<char> mic_frame(mic_read);
  std::vector<char> ref_frame(ref_read);
  while (true) {
    std::fill(mic_frame.begin(), mic_frame.end(), 0);
    std::fill(ref_frame.begin(), ref_frame.end(), 0);
    uint64_t mic_ts = 0;
    const uint32_t mic_len =
        mic_ringbuffer_.BlockRingbufferEmpty()
            ? 0
            : mic_ringbuffer_.BlockRingbufferReadChar(mic_frame.data(), mic_read, &mic_ts);
    if (mic_len == 0) return 0;
    CONV_LOGV(kTag, "read %dbytes from mic_ring_buffer with ts(%s).", static_cast<int>(mic_len),
              DateOf(mic_ts).c_str());

    uint64_t ref_ts = 0;
    uint32_t ref_len = 0;
    if (ref_read > 0 && !ref_ringbuffer_.BlockRingbufferEmpty()) {
      ref_len = ref_ringbuffer_.BlockRingbufferReadChar(ref_frame.data(), ref_read, &ref_ts);
      if (ref_path) {
        CONV_LOGV(kTag, "read %dbytes from ref_ring_buffer with ts(%s) into buffer %p.",
                  static_cast<int>(ref_len), DateOf(ref_ts).c_str(),
                  static_cast<void*>(ref_frame.data()));
      } else {
        CONV_LOGV(kTag, "read %dbytes from ref_ring_buffer with ts(%s) into buffer(%p).",
                  static_cast<int>(ref_len), DateOf(ref_ts).c_str(),
                  static_cast<void*>(ref_frame.data()));
      }
    }

    const int32_t ret = audio_engine ? audio_engine->UpdateAudioData(
                                           mic_frame.data(), static_cast<int>(mic_len), mic_ts,
                                           ref_len > 0 ? ref_frame.data() : nullptr,
                                           static_cast<int>(ref_len), ref_ts, work_type)
                                     : kConvErrAecDestroyed;
    if (ret != 0) {
      CONV_LOGE(kTag, "UpdateAudioData in audio_engine failed:%d", ret);
      return ret;
    }
    CONV_LOGV(kTag,
              "ready to update audio (%d+%d) bytes into audio_engine, ret:%d, work "
              "type(%d), remainder mic/ref is (%d/%d)bytes.",
              static_cast<int>(mic_len), static_cast<int>(ref_len), ret, work_type,
              static_cast<int>(mic_ringbuffer_.BlockRingbufferGetFilledLocked()),
              static_cast<int>(ref_ringbuffer_.BlockRingbufferGetFilledLocked()));
  }
}

int32_t AudioProcessHandler::HandleAudioCmdPushRef(EasyMessage& msg) {
  std::lock_guard<std::mutex> lock(ref_mutex_);
  CONV_LOGV(kTag, "HandleMessage[AUDIO PUSH REF] ref_data:%p", static_cast<void*>(msg.data2));
  std::shared_ptr<AudioEngine> audio_engine = engine_->audio_engine_;
  const int32_t ret = audio_engine ? audio_engine->UpdateAudioData(
                                         nullptr, 0, 0, reinterpret_cast<const char*>(msg.data2),
                                         msg.len2, msg.timestamp2, msg.param1)
                                   : kConvErrAecDestroyed;
  CONV_LOGV(kTag, "HandleMessage[AUDIO PUSH REF] done");
  return ret;
}

}  // namespace convsdk
