// Handler of "audio_process_thread": buffering, framing and sound level of
// the microphone and playback-reference PCM.
//
// The engine writes host audio into the two transfer buffers
// (WriteMicTransfer, WriteRefTransfer) and posts a byte count; the dialog
// policy hands MSG_AUDIO_CMD_UPDATE_AUDIO or MSG_AUDIO_CMD_UPDATE_REF over
// to this thread and waits for its result (HandOver). The handler moves the
// bytes into the working buffers "mic" and "ref", reports the microphone
// sound level while the agent listens, and cuts the audio into frames of one
// microphone block (frame_len samples) with up to four reference frames
// each, which it hands to its AudioEngine.
//
// The handler owns the audio engine (set by the engine at each initialise)
// and keeps the looper of its thread while that thread runs. It reads only
// its own copy of the audio settings.
//
// PCM is signed 16-bit little-endian mono throughout: the microphone at the
// input rate (16000 Hz), the reference at the output rate (48000 Hz unless
// "outbound_sample_rate" names another).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/audio/audio_settings.h"
#include "core/runtime/block_ring_buffer.h"
#include "core/runtime/easy_handler.h"
#include "core/runtime/easy_message.h"
#include "core/runtime/handler_thread.h"
#include "core/runtime/ring_buffer.h"
#include "core/runtime/test_access.h"

namespace convsdk {

class AudioEngine;
class AudioPathHost;
class EasyLooper;

// Messages of the audio process handler (EasyMessage::what).
enum AudioProcessCmd : int32_t {
  MSG_AUDIO_CMD_INIT = 0,
  MSG_AUDIO_CMD_RELEASE = 1,
  MSG_AUDIO_CMD_UPDATE_AUDIO = 2,
  MSG_AUDIO_CMD_UPDATE_REF = 3,
};

// Work type passed with every frame to the audio engine (logged only).
enum AudioWorkType : int32_t {
  kWorkTypeNone = 0,
  kWorkTypeAecVad = 1,
  kWorkTypeOnlyVad = 2,
  kWorkTypeOnlyAec = 3,
};

class AudioProcessHandler : public EasyHandler,
                            public std::enable_shared_from_this<AudioProcessHandler> {
 public:
  // Resident blocks of every block ring buffer.
  static constexpr int kRingBlockCount = 32;
  // Reference frames that may travel with one microphone frame.
  static constexpr int kRefFramesPerMicFrame = 4;

  // The six buffers, for ResetBuffers.
  enum Buffers : unsigned {
    kMicBuffer = 1u << 0,        // "mic"
    kRefBuffer = 1u << 1,        // "ref"
    kAsrBuffer = 1u << 2,        // "asr"
    kDaxBuffer = 1u << 3,        // "dax"
    kTransferBuffers = 1u << 4,  // "mic_transfer" and "ref_transfer"
    kAllBuffers = 0x1f,
  };

  // Fill levels in bytes of the four working buffers.
  struct BufferLevels {
    int mic = 0;
    int ref = 0;
    int asr = 0;
    int dax = 0;
  };

  // Outcome of a hand-over to the audio thread.
  struct HandOverResult {
    bool no_thread = false;  // no looper: nothing was posted
    bool timed_out = false;  // the thread did not answer in time
    int32_t result = 0;      // the message's result (63 for either failure)
  };

  // `host` (not owned) is the engine.
  explicit AudioProcessHandler(AudioPathHost* host);
  ~AudioProcessHandler() override;

  AudioProcessHandler(const AudioProcessHandler&) = delete;
  AudioProcessHandler& operator=(const AudioProcessHandler&) = delete;

  // Runs messages 0-3 on "audio_process_thread" under the message mutex and
  // notifies the message's condition (init/release, push data, reference).
  void HandleMessage(EasyMessage& msg) override;

  // Called directly by the engine's INIT on "conv_engine_thread" before the
  // audio thread has messages: sets up the six buffers and the scratch
  // buffers from the settings. 0, or the code of the first buffer that
  // fails (-53).
  int32_t HandleAudioCmdInit(EasyMessage& msg);
  // Releases the four block ring buffers and the two byte rings.
  int32_t HandleAudioCmdRelease(EasyMessage& msg);
  // Message 2: takes "mic_transfer" into "mic", sound level, framing.
  int32_t HandleAudioCmdUpdateAudio(EasyMessage& msg);
  // Message 3: takes "ref_transfer" into "ref"; frames when "mic" holds audio.
  int32_t HandleAudioCmdUpdateRef(EasyMessage& msg);
  // Leftover reference at playback end (data2/len2/timestamp2, param1 the
  // work type), handed to the audio engine without microphone audio.
  int32_t HandleAudioCmdPushRef(EasyMessage& msg);

  // --- Settings and owned pieces -------------------------------------------
  void SetSettings(const AudioSettings& settings);
  AudioSettings Settings();
  // The audio engine frames go to (null: none; frames are refused with 142).
  void SetAudioEngine(std::shared_ptr<AudioEngine> engine);
  std::shared_ptr<AudioEngine> GetAudioEngine();
  // The looper of "audio_process_thread" while it runs (null: none).
  void AttachLooper(std::shared_ptr<EasyLooper> looper);
  std::shared_ptr<EasyLooper> Looper();

  // --- Host audio (the host's threads) ---------------------------------------
  // Appends to "mic_transfer" / "ref_transfer", packing small writes into
  // shared blocks; the bytes kept (0 for more than the buffer's limit).
  // `dropped`, when given, receives the audio the buffer dropped: the
  // unread bytes of a discarded old block and new bytes that found no room.
  uint32_t WriteMicTransfer(const char* data, uint32_t len, uint64_t timestamp_ms,
                            uint32_t* dropped = nullptr);
  uint32_t WriteRefTransfer(const char* data, uint32_t len, uint64_t timestamp_ms,
                            uint32_t* dropped = nullptr);
  // The byte limit of "mic_transfer" / "ref_transfer" (0 before init).
  uint32_t TransferLimit(bool mic);

  // --- For the engine handler and the dialog policy --------------------------
  // Posts `what` (2 or 3) with the byte count and timestamp of `msg` to the
  // audio thread and waits at most `limit_ms` for the result of that very
  // message (matched by a sequence number: a wake-up for another message,
  // or a spurious one, does not end the wait), holding the message mutex
  // while posting.
  HandOverResult HandOver(int32_t what, const EasyMessage& msg, int limit_ms);
  // Removes every message still queued for this handler.
  void DropQueuedMessages();
  // Steps 1-6 of the quit protocol for `thread` (the release message,
  // bounded by `limit`).
  QuitResult RequestQuit(const std::shared_ptr<HandlerThread>& thread,
                         std::chrono::milliseconds limit);
  // Empties the buffers named by `which` (Buffers bits).
  void ResetBuffers(unsigned which);
  BufferLevels GetBufferLevels();
  // Bytes held in "ref".
  uint32_t ReferenceBufferedBytes();
  // Reads up to `bytes` of "ref" with their first timestamp and hands them
  // to the audio engine without microphone audio (work type 1). The audio
  // engine's code, or 0 when nothing was read.
  int32_t PushLeftoverReference(uint32_t bytes);

 private:
  friend struct TestAccess<AudioProcessHandler>;

  // The work of HandleMessage (under the message mutex).
  void Dispatch(EasyMessage& msg);
  // Work type of a pass: microphone side asks "UpdateDataOnlyAec" too.
  int32_t WorkType(bool mic_side);
  // Messages 2 and 3: moves what "mic_transfer" / "ref_transfer" holds into
  // "mic" / "ref" (the microphone side reports its sound level) and frames
  // when "mic" holds audio, under the side's mutex.
  int32_t TakeTransferAndFrame(bool mic_side);
  // Cuts "mic" into frames, each with the reference waiting (up to
  // kRefFramesPerMicFrame reference frames), and hands them to the engine.
  int32_t Framing(int32_t work_type, bool ref_path);
  void ReportSoundLevel(const char* pcm, int len);
  // Records the result of hand-over `sequence` (0: not a hand-over) under
  // msg_mutex_.
  void CompleteHandOverLocked(int32_t sequence, int32_t result);

  AudioPathHost* host_;  // not owned
  // Message mutex and its conditions.
  std::mutex msg_mutex_;
  std::condition_variable init_release_cond_;
  std::condition_variable push_data_cond_;
  std::condition_variable ref_cond_;
  // Result of the last message (written and read under msg_mutex_).
  std::atomic<int32_t> result_{0};
  // Hand-overs waiting for their message, by sequence number (the
  // message's param3), guarded by msg_mutex_: a short list with room for a
  // few waiters made at construction, so that a hand-over allocates nothing.
  struct HandOverSlot {
    int32_t sequence = 0;
    bool done = false;
    int32_t result = 0;
  };
  std::vector<HandOverSlot> hand_overs_;
  HandOverSlot* FindHandOverLocked(int32_t sequence);
  int32_t next_hand_over_ = 0;

  // "mic_transfer" and "ref_transfer": written from the host's threads.
  // "mic" and "ref": the working buffers framed here.
  BlockRingBuffer mic_transfer_ringbuffer_;
  BlockRingBuffer ref_transfer_ringbuffer_;
  BlockRingBuffer mic_ringbuffer_;
  BlockRingBuffer ref_ringbuffer_;
  // "asr" and "dax": kept and reset with the others; nothing writes them.
  RingBuffer asr_ringbuffer_;
  RingBuffer dax_ringbuffer_;

  std::mutex mic_mutex_;
  std::mutex ref_mutex_;
  std::vector<char> mic_scratch_;
  std::vector<char> ref_scratch_;
  // Frame buffers of the framing passes, by the side that runs them (under
  // that side's mutex).
  std::vector<char> mic_pass_mic_;
  std::vector<char> mic_pass_ref_;
  std::vector<char> ref_pass_mic_;
  std::vector<char> ref_pass_ref_;

  std::mutex parts_mutex_;  // guards the three members below
  AudioSettings settings_;
  std::shared_ptr<AudioEngine> audio_engine_;
  std::shared_ptr<EasyLooper> looper_;
};

}  // namespace convsdk
