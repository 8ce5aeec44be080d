/*
 * Moves microphone and reference audio from the threads that supply it to the audio engine, in
 * paired frames. A supplier appends bytes to a transfer ring and calls HandOver, which posts a
 * numbered message and waits for its answer. On the audio thread, HandleMessage drains the
 * transfer ring into a working ring and Framing cuts it up for UpdateAudioData. SetSettings has to
 * come before HandleAudioCmdInit, which sizes the rings. msg_mutex_ covers messages and hand-over
 * slots, parts_mutex_ the settings, audio engine and looper, and each side has a mutex for its
 * scratch buffer.
 */
#include "core/audio/audio_process_handler.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "core/audio/audio_engine.h"
#include "core/audio/audio_host.h"
#include "core/conv_types.h"
#include "core/event/conv_event.h"
#include "core/runtime/data_utils.h"
#include "core/runtime/easy_looper.h"
#include "core/runtime/log.h"
#include "core/runtime/nthread.h"
#include "core/runtime/time_utils.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "AudioProcessHandler";
// The result of a hand-over that nobody answered, either because there is no audio thread or
// because the limit passed.
constexpr int32_t kHandOverFailed = kConvErrInitTimeout;

std::string DateOf(uint64_t ts) { return TimeUtils::GetDateFromTimestampMs(ts); }

}  // namespace

AudioProcessHandler::AudioProcessHandler(AudioPathHost* host) : host_(host) {
  // Room for eight waiters at once without allocating during a hand-over. More are possible, but
  // the vector may then move its slots.
  hand_overs_.reserve(8);
}

AudioProcessHandler::~AudioProcessHandler() = default;

// msg_mutex_ is held for the whole message, framing included. A waiter in HandOver can therefore
// wake only between messages, even when its limit passes in the middle of one.
void AudioProcessHandler::HandleMessage(EasyMessage& msg) {
  std::lock_guard<std::mutex> lock(msg_mutex_);
  try {
    Dispatch(msg);
  } catch (...) {
    // Nothing leaves the audio thread; the waiter still gets its answer.
    CONV_LOGE(kTag, "audio message %d failed", msg.what);
    result_ = kConvErrNoMemory;
    // All three conditions are notified below, since this path does not look at which kind of
    // message failed; waiters whose own slot is not done simply go on waiting.
    CompleteHandOverLocked(msg.param3, result_);
    init_release_cond_.notify_all();
    push_data_cond_.notify_all();
    ref_cond_.notify_all();
  }
}

// Runs with msg_mutex_ held. For the two hand-over messages the slot is completed before the
// notify, so the woken waiter finds its own result.
void AudioProcessHandler::Dispatch(EasyMessage& msg) {
  switch (msg.what) {
    case MSG_AUDIO_CMD_INIT:
      result_ = HandleAudioCmdInit(msg);
      init_release_cond_.notify_all();
      break;
    case MSG_AUDIO_CMD_RELEASE: {
      CONV_LOGD(kTag, "HandleMessage[AUDIO RELEASE]");
      result_ = HandleAudioCmdRelease(msg);
      // The release ends the thread it runs on.
      if (NThread* thread = NThread::Current()) thread->RequestExit();
      // A waiter needs msg_mutex_ to resume, so it sees the stored result and the exit request
      // together once HandleMessage has returned.
      init_release_cond_.notify_all();
      CONV_LOGD(kTag, "HandleMessage[AUDIO RELEASE] done");
      break;
    }
    case MSG_AUDIO_CMD_UPDATE_AUDIO:
      CONV_LOGV(kTag, "HandleMessage[AUDIO PUSH DATA]");
      result_ = HandleAudioCmdUpdateAudio(msg);
      CompleteHandOverLocked(msg.param3, result_);
      push_data_cond_.notify_all();
      CONV_LOGV(kTag, "HandleMessage[AUDIO PUSH DATA] done");
      break;
    case MSG_AUDIO_CMD_UPDATE_REF:
      CONV_LOGV(kTag, "HandleMessage[AUDIO SEND REF]");
      result_ = HandleAudioCmdUpdateRef(msg);
      CompleteHandOverLocked(msg.param3, result_);
      ref_cond_.notify_all();
      CONV_LOGV(kTag, "HandleMessage[AUDIO SEND REF] done");
      break;
    // The stored result stays as it was and no slot is completed, so a hand-over with an unknown
    // code would wait until its limit.
    default: CONV_LOGW(kTag, "occur unknown msg[%d]", msg.what); break;
  }
}

// --- Settings and owned pieces ---------------------------------------------

void AudioProcessHandler::SetSettings(const AudioSettings& settings) {
  // Only stores a copy. New frame lengths take effect with the next framing pass, but ring sizes
  // change only when HandleAudioCmdInit runs again.
  std::lock_guard<std::mutex> lock(parts_mutex_);
  settings_ = settings;
}

AudioSettings AudioProcessHandler::Settings() {
  std::lock_guard<std::mutex> lock(parts_mutex_);
  return settings_;
}

void AudioProcessHandler::SetAudioEngine(std::shared_ptr<AudioEngine> engine) {
  std::shared_ptr<AudioEngine> old;
  {
    std::lock_guard<std::mutex> lock(parts_mutex_);
    // Moved into a variable of the outer scope, so that the destructor runs after the lock is
    // released. A framing pass that already took its own copy keeps the old audio engine alive
    // until that pass ends.
    old = std::move(audio_engine_);
    audio_engine_ = std::move(engine);
  }
  // The old one (and its echo canceller's worker) ends outside the lock.
}

std::shared_ptr<AudioEngine> AudioProcessHandler::GetAudioEngine() {
  std::lock_guard<std::mutex> lock(parts_mutex_);
  return audio_engine_;
}

// Null detaches the audio thread; HandOver then reports no_thread instead of posting.
void AudioProcessHandler::AttachLooper(std::shared_ptr<EasyLooper> looper) {
  std::lock_guard<std::mutex> lock(parts_mutex_);
  looper_ = std::move(looper);
}

std::shared_ptr<EasyLooper> AudioProcessHandler::Looper() {
  std::lock_guard<std::mutex> lock(parts_mutex_);
  return looper_;
}

// --- Buffers ------------------------------------------------------------------

int32_t AudioProcessHandler::HandleAudioCmdInit(EasyMessage& /*msg*/) {
  const AudioSettings settings = Settings();
  const int32_t in_rate = settings.input_sample_rate;
  const int32_t out_rate = settings.output_sample_rate;
  const int32_t mic_size = std::max<int32_t>(settings.mic_ringbuf_size, 0);
  // The ratio is a whole number: 48000 / 16000 makes the reference ring three times the microphone
  // ring, 24000 / 16000 leaves it the same size. The product is formed in 64 bits and then capped
  // at INT32_MAX, so a large ring size cannot overflow.
  const int64_t ref_size64 = static_cast<int64_t>(out_rate / in_rate) * mic_size;
  const uint32_t ref_size = static_cast<uint32_t>(std::min<int64_t>(ref_size64, INT32_MAX));
  const uint32_t mic_limit = static_cast<uint32_t>(mic_size);

  struct BlockSetUp {
    BlockRingBuffer* buffer;
    const char* name;
    uint32_t limit;
    int32_t rate;
    const char* failure;
  };
  const BlockSetUp blocks[] = {
      {&mic_transfer_ringbuffer_, "mic_transfer", mic_limit, in_rate,
       "init mic transfer ringbuffer failed"},
      {&ref_transfer_ringbuffer_, "ref_transfer", ref_size, out_rate,
       "init ref transfer ringbuffer failed"},
      {&mic_ringbuffer_, "mic", mic_limit, in_rate, "init mic ringbuffer failed"},
      {&ref_ringbuffer_, "ref", ref_size, out_rate, "init ref ringbuffer failed"},
  };
  for (const BlockSetUp& b : blocks) {
    // Each ring is divided into kRingBlockCount blocks of equal size. The first failure ends the
    // set-up, before the scratch buffers are sized.
    const int32_t ret = b.buffer->BlockRingbufferInit(b.name, b.limit, b.rate, true,
                                                      b.limit / kRingBlockCount, kRingBlockCount);
    if (ret != 0) {
      CONV_LOGE(kTag, "%s", b.failure);
      return ret;
    }
  }
  // Unlike the four block rings, a failure of "asr" or "dax" is only logged and the set-up still
  // returns 0.
  if (asr_ringbuffer_.ringbufferInit("asr", mic_limit, in_rate) != 0) {
    CONV_LOGE(kTag, "init asr ringbuffer failed");
  }
  if (dax_ringbuffer_.ringbufferInit("dax", mic_limit, in_rate) != 0) {
    CONV_LOGE(kTag, "init dax ringbuffer failed");
  }
  {
    std::lock_guard<std::mutex> lock(mic_mutex_);
    // As large as the transfer ring's limit, so that one message can take everything the ring
    // holds. The side's mutex is needed because a framing pass may be using the buffer.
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

// The argument is a set of flags. The two transfer rings are cleared together, while the working
// rings have a flag each, so waiting reference can be dropped without touching microphone audio.
void AudioProcessHandler::ResetBuffers(unsigned which) {
  if (which & kTransferBuffers) {
    mic_transfer_ringbuffer_.BlockRingbufferReset();
    ref_transfer_ringbuffer_.BlockRingbufferReset();
  }
  if (which & kMicBuffer) mic_ringbuffer_.BlockRingbufferReset();
  if (which & kRefBuffer) ref_ringbuffer_.BlockRingbufferReset();
  if (which & kAsrBuffer) asr_ringbuffer_.ringbufferReset();
  if (which & kDaxBuffer) dax_ringbuffer_.ringbufferReset();
}

// The rings are asked one after another, so the four numbers need not belong to the same moment
// while audio is flowing.
AudioProcessHandler::BufferLevels AudioProcessHandler::GetBufferLevels() {
  BufferLevels levels;
  levels.mic = static_cast<int>(mic_ringbuffer_.BlockRingbufferGetFilledLocked());
  levels.ref = static_cast<int>(ref_ringbuffer_.BlockRingbufferGetFilledLocked());
  levels.asr = static_cast<int>(asr_ringbuffer_.ringbufferGetFilledLocked());
  levels.dax = static_cast<int>(dax_ringbuffer_.ringbufferGetFilledLocked());
  return levels;
}

// Only stores the bytes. Nothing is framed until an update message is handled, normally one posted
// by HandOver.
uint32_t AudioProcessHandler::WriteMicTransfer(const char* data, uint32_t len,
                                               uint64_t timestamp_ms, uint32_t* dropped) {
  return mic_transfer_ringbuffer_.BlockRingbufferAppend(data, len, timestamp_ms, dropped);
}

uint32_t AudioProcessHandler::WriteRefTransfer(const char* data, uint32_t len,
                                               uint64_t timestamp_ms, uint32_t* dropped) {
  return ref_transfer_ringbuffer_.BlockRingbufferAppend(data, len, timestamp_ms, dropped);
}

uint32_t AudioProcessHandler::TransferLimit(bool mic) {
  return (mic ? mic_transfer_ringbuffer_ : ref_transfer_ringbuffer_).BlockRingbufferLimit();
}

uint32_t AudioProcessHandler::ReferenceBufferedBytes() {
  return ref_ringbuffer_.BlockRingbufferGetFilledLocked();
}

int32_t AudioProcessHandler::PushLeftoverReference(uint32_t bytes) {
  std::vector<uint8_t> scratch(bytes);
  uint64_t timestamp = 0;
  const uint32_t read = ref_ringbuffer_.BlockRingbufferReadChar(scratch.data(), bytes, &timestamp);
  // Nothing was waiting, which counts as success, and the audio engine is not called.
  if (read == 0) return 0;
  EasyMessage push;
  push.param1 = kWorkTypeAecVad;
  // The message points into the local scratch buffer. That works because it is handled by a direct
  // call below and never queued.
  push.data2 = scratch.data();
  push.len2 = static_cast<int32_t>(read);
  push.timestamp2 = timestamp;
  return HandleAudioCmdPushRef(push);
}

// --- Hand-over and quit --------------------------------------------------------

AudioProcessHandler::HandOverResult AudioProcessHandler::HandOver(int32_t what,
                                                                  const EasyMessage& msg,
                                                                  int limit_ms) {
  HandOverResult out;
  // Held from here until the wait releases it, so the audio thread cannot handle the message
  // before the slot exists and this thread is waiting.
  std::unique_lock<std::mutex> lock(msg_mutex_);
  std::shared_ptr<EasyLooper> looper = Looper();
  if (!looper) {
    // No audio thread: nothing can answer.
    out.no_thread = true;
    result_ = kHandOverFailed;
    out.result = result_;
    return out;
  }
  // Numbers start at 1, because 0 in param3 marks a message that nobody waits for.
  if (++next_hand_over_ <= 0) next_hand_over_ = 1;
  const int32_t sequence = next_hand_over_;
  HandOverSlot waiting;
  waiting.sequence = sequence;
  hand_overs_.push_back(waiting);
  EasyMessage post(what);
  post.len1 = msg.len1;
  post.timestamp1 = msg.timestamp1;
  post.data1 = msg.data1;
  post.param3 = sequence;
  // The clock starts after the lock is taken, so time spent waiting for a message already in
  // progress does not count against the limit.
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(limit_ms);
  looper->SendMessage(shared_from_this(), post);
  std::condition_variable& cond = what == MSG_AUDIO_CMD_UPDATE_REF ? ref_cond_ : push_data_cond_;
  // The predicate looks the slot up again each time, since other hand-overs may move it within the
  // vector. Only this call removes the slot, so the lookup finds it. A wake-up meant for another
  // waiter sees done still false and the wait goes on.
  cond.wait_until(lock, start + limit,
                  [this, sequence] { return FindHandOverLocked(sequence)->done; });
  HandOverSlot* mine = FindHandOverLocked(sequence);
  // Copied out before the last slot overwrites it. The order of slots does not matter, so removing
  // 7 from 7, 8, 9 leaves 9, 8.
  const HandOverSlot slot = *mine;
  *mine = hand_overs_.back();
  hand_overs_.pop_back();
  // An answer that comes too late counts as a timeout as well. With a limit of 100 ms and a
  // message that runs for 150 ms, the waiter gets the lock back only afterwards and finds its slot
  // done, but still reports timed_out.
  if (!slot.done || std::chrono::steady_clock::now() - start >= limit) {
    out.timed_out = true;
    result_ = kHandOverFailed;
    out.result = kHandOverFailed;
  } else {
    out.result = slot.result;
  }
  return out;
}

void AudioProcessHandler::CompleteHandOverLocked(int32_t sequence, int32_t result) {
  if (sequence == 0) return;
  HandOverSlot* it = FindHandOverLocked(sequence);
  if (it == nullptr) return;  // its waiter has given up
  it->done = true;
  it->result = result;
}

// The pointer is good only while msg_mutex_ is held and hand_overs_ is unchanged, so it must not
// be kept across a wait.
AudioProcessHandler::HandOverSlot* AudioProcessHandler::FindHandOverLocked(int32_t sequence) {
  for (HandOverSlot& slot : hand_overs_) {
    if (slot.sequence == sequence) return &slot;
  }
  return nullptr;
}

// Removing a message does not complete its slot, so a hand-over still waiting for it runs until
// its limit.
void AudioProcessHandler::DropQueuedMessages() {
  std::shared_ptr<EasyLooper> looper = Looper();
  if (looper) looper->RemoveMessages(shared_from_this(), -1, emptyDestroy);
}

// Passes on the same mutex and condition that Dispatch uses for the release message, so the quit
// waits for that message's end.
QuitResult AudioProcessHandler::RequestQuit(const std::shared_ptr<HandlerThread>& thread,
                                            std::chrono::milliseconds limit) {
  return RequestHandlerThreadQuit(thread, Looper(), shared_from_this(), msg_mutex_,
                                  init_release_cond_, limit, &emptyDestroy);
}

// --- Framing -------------------------------------------------------------------

int32_t AudioProcessHandler::WorkType(bool mic_side) {
  // The action names are made once (they are too long for a string's own
  // storage, and this runs for every framing pass) and never destroyed: the
  // audio thread may still frame while the process exits.
  static const std::string& kOnlyVad = *new std::string("UpdateDataOnlyVad");
  static const std::string& kOnlyAec = *new std::string("UpdateDataOnlyAec");
  static const std::string& kAecVad = *new std::string("UpdateDataAecVad");
  // The order decides when several actions are allowed: detection alone wins over cancelling
  // alone, which wins over both. The reference side never asks for cancelling alone, so if that is
  // the only action allowed it gets kWorkTypeNone. Framing still runs with that type and passes it
  // on.
  if (host_->AudioCheckAction(kOnlyVad) != 0) return kWorkTypeOnlyVad;
  if (mic_side && host_->AudioCheckAction(kOnlyAec) != 0) return kWorkTypeOnlyAec;
  return host_->AudioCheckAction(kAecVad) != 0 ? kWorkTypeAecVad : kWorkTypeNone;
}

void AudioProcessHandler::ReportSoundLevel(const char* pcm, int len) {
  if (host_->AudioDialogState() != kConvDialogListening) return;
  int level = 0;
  float db = -160.0f;
  DataUtils::CalSoundLevelInDB(pcm, len, &level, &db);
  ConvEvent event(db, level, host_->AudioDialogId());
  // The host's callback runs right here with the microphone mutex held, and with msg_mutex_ as
  // well when a message is being handled. It must not call HandOver, which would wait for
  // msg_mutex_ on the same thread.
  host_->AudioDeliverEvent(event);
}

// The message's length is not used, because a pass takes whatever the transfer ring holds. When
// two pushes are queued, the first message may take the audio of both and the second then returns
// 0.
int32_t AudioProcessHandler::HandleAudioCmdUpdateAudio(EasyMessage& /*msg*/) {
  return TakeTransferAndFrame(true);
}

int32_t AudioProcessHandler::HandleAudioCmdUpdateRef(EasyMessage& /*msg*/) {
  return TakeTransferAndFrame(false);
}

int32_t AudioProcessHandler::TakeTransferAndFrame(bool mic_side) {
  std::lock_guard<std::mutex> lock(mic_side ? mic_mutex_ : ref_mutex_);
  const int32_t work_type = WorkType(mic_side);
  const char* side = mic_side ? "mic" : "ref";
  BlockRingBuffer& transfer = mic_side ? mic_transfer_ringbuffer_ : ref_transfer_ringbuffer_;
  BlockRingBuffer& working = mic_side ? mic_ringbuffer_ : ref_ringbuffer_;
  std::vector<char>& scratch = mic_side ? mic_scratch_ : ref_scratch_;
  const uint32_t held = transfer.BlockRingbufferGetFilledLocked();
  if (held == 0) return 0;
  // The scratch buffer has no size until HandleAudioCmdInit has given it one, so there is nowhere
  // to read the bytes to.
  if (scratch.empty()) {
    CONV_LOGW(kTag, "get zero from %s_transfer_ringbuffer!!!", side);
    return 0;
  }
  uint64_t ts = 0;
  const uint32_t got = transfer.BlockRingbufferReadChar(
      scratch.data(), std::min<uint32_t>(held, static_cast<uint32_t>(scratch.size())), &ts);
  if (got == 0) {
    CONV_LOGW(kTag, "get zero from %s_transfer_ringbuffer!!!", side);
    return 0;
  }
  CONV_LOGV(kTag, "update %dbytes %s data(%p), current sesseion_state(%s).", static_cast<int>(got),
            side, static_cast<void*>(scratch.data()), host_->AudioSessionStateName().c_str());

  // Measured on the bytes as they arrived, before the canceller has worked on them.
  if (mic_side) ReportSoundLevel(scratch.data(), static_cast<int>(got));

  // Packed behind what waits there, so that reference arriving in many
  // small pieces without microphone audio does not take a block each.
  uint32_t dropped = 0;
  if (working.BlockRingbufferAppend(scratch.data(), got, ts, &dropped) == 0) {
    CONV_LOGW(kTag, "ring buffer of %s is full, cannot write buffer.", side);
  } else {
    if (dropped > 0) {
      CONV_LOGW(kTag, "ring buffer of %s is full, %u bytes of audio dropped.", side, dropped);
    }
    CONV_LOGV(kTag, "write buffer %p %d bytes into %s ringbuffer with ts(%s).",
              static_cast<void*>(scratch.data()), static_cast<int>(got), side, DateOf(ts).c_str());
  }
  // Reference alone ends here and waits in its ring until microphone audio comes. A full ring does
  // not end the pass, since framing what is already there makes room.
  if (mic_ringbuffer_.BlockRingbufferEmpty()) {
    if (mic_side) CONV_LOGW(kTag, "mic ringbuffer is empty!");
    return 0;
  }
  return Framing(work_type, !mic_side);
}

// Pairs each microphone frame with up to one chunk of reference until the "mic" ring is empty or a
// frame is refused. Microphone audio sets the pace: reference that is left over stays for the next
// pass.
int32_t AudioProcessHandler::Framing(int32_t work_type, bool ref_path) {
  int32_t frame_len = 0;
  int32_t ref_frame_len = 0;
  {
    // Both lengths are copied in one go, so new settings arriving during the pass cannot mix with
    // the old ones.
    std::lock_guard<std::mutex> lock(parts_mutex_);
    frame_len = settings_.frame_len;
    ref_frame_len = settings_.ref_frame_len;
  }
  // Checked before anything is read, so a refused pass leaves both rings as they were.
  if (frame_len < 1) {
    CONV_LOGE(kTag, "invalid frame_len !!!");
    return kConvErrInvalidParam;
  }
  const uint32_t mic_frame_bytes = static_cast<uint32_t>(frame_len) * 2;
  // With 960-byte reference frames and four of them per microphone frame, the limit is 3840 bytes.
  // The product is formed in 64 bits so that a huge configured length is capped instead of
  // wrapping round.
  const int64_t ref_chunk_limit64 =
      static_cast<int64_t>(std::max<int32_t>(ref_frame_len, 0)) * kRefFramesPerMicFrame;
  const uint32_t ref_chunk_limit =
      static_cast<uint32_t>(std::min<int64_t>(ref_chunk_limit64, UINT32_MAX));
  std::shared_ptr<AudioEngine> audio_engine = GetAudioEngine();

  // Both framing messages run on the audio thread and nothing else writes
  // "mic" or "ref", so a pass never reads more than they hold now: the frame
  // buffers need no more than that, however large the configured frame.
  const uint32_t mic_read =
      std::min(mic_frame_bytes, mic_ringbuffer_.BlockRingbufferGetFilledLocked());
  const uint32_t ref_read =
      std::min(ref_chunk_limit, ref_ringbuffer_.BlockRingbufferGetFilledLocked());
  if (mic_read == 0) return 0;
  // The frame buffers of this side, kept between passes (they grow to the
  // largest pass and are not made again).
  std::vector<char>& mic_frame = ref_path ? ref_pass_mic_ : mic_pass_mic_;
  std::vector<char>& ref_frame = ref_path ? ref_pass_ref_ : mic_pass_ref_;
  mic_frame.resize(mic_read);
  ref_frame.resize(ref_read);
  while (true) {
    // The last frame of a pass can be short, for example 80 of 640 bytes. Clearing first means
    // that zeros follow it and not the tail of the frame before.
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
      CONV_LOGV(kTag,
                ref_path ? "read %dbytes from ref_ring_buffer with ts(%s) into buffer %p."
                         : "read %dbytes from ref_ring_buffer with ts(%s) into buffer(%p).",
                static_cast<int>(ref_len), DateOf(ref_ts).c_str(),
                static_cast<void*>(ref_frame.data()));
    }

    const int32_t ret = audio_engine ? audio_engine->UpdateAudioData(
                                           mic_frame.data(), static_cast<int>(mic_len), mic_ts,
                                           ref_len > 0 ? ref_frame.data() : nullptr,
                                           static_cast<int>(ref_len), ref_ts, work_type)
                                     : kConvErrAecDestroyed;
    // The frame just read is not put back: when the first of two 640-byte frames is refused, one
    // is gone and the other stays in the ring.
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
  // The same mutex as for reference updates, so leftover reference cannot go out in the middle of
  // a reference pass. This is called directly, as Dispatch has no case for it, and param1 gives
  // the work type, so the dialog policy is not asked.
  std::lock_guard<std::mutex> lock(ref_mutex_);
  CONV_LOGV(kTag, "HandleMessage[AUDIO PUSH REF] ref_data:%p", static_cast<void*>(msg.data2));
  std::shared_ptr<AudioEngine> audio_engine = GetAudioEngine();
  const int32_t ret = audio_engine ? audio_engine->UpdateAudioData(
                                         nullptr, 0, 0, reinterpret_cast<const char*>(msg.data2),
                                         msg.len2, msg.timestamp2, msg.param1)
                                   : kConvErrAecDestroyed;
  CONV_LOGV(kTag, "HandleMessage[AUDIO PUSH REF] done");
  return ret;
}

}  // namespace convsdk
