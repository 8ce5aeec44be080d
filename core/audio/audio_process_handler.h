// Handler of "audio_process_thread": buffering, framing and sound level of
// the microphone and playback-reference PCM.
//
// The engine writes host audio into the two transfer buffers and posts a
// byte count; the dialog policy posts MSG_AUDIO_CMD_UPDATE_AUDIO or
// MSG_AUDIO_CMD_UPDATE_REF here and waits on push_data_cond_ / ref_cond_
// (holding msg_mutex_ while it posts). The handler moves the bytes into the
// working buffers "mic" and "ref", reports the microphone sound level while
// the agent listens, and cuts the audio into frames of one microphone block
// (frame_len samples) with up to four reference frames each, which it hands
// to the AudioEngine.
//
// PCM is signed 16-bit little-endian mono throughout: the microphone at the
// input rate (16000 Hz), the reference at the output rate (48000 Hz unless
// "outbound_sample_rate" names another).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/runtime/block_ring_buffer.h"
#include "core/runtime/easy_handler.h"
#include "core/runtime/easy_message.h"
#include "core/runtime/ring_buffer.h"

namespace convsdk {

class ConvEngine;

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

class AudioProcessHandler : public EasyHandler {
 public:
  // Resident blocks of every block ring buffer.
  static constexpr int kRingBlockCount = 32;
  // Reference frames that may travel with one microphone frame.
  static constexpr int kRefFramesPerMicFrame = 4;

  explicit AudioProcessHandler(ConvEngine* engine);
  ~AudioProcessHandler() override;

  AudioProcessHandler(const AudioProcessHandler&) = delete;
  AudioProcessHandler& operator=(const AudioProcessHandler&) = delete;

  // Runs messages 0-3 on "audio_process_thread" under msg_mutex_ and
  // notifies the message's condition (init/release, push data, reference).
  void HandleMessage(EasyMessage& msg) override;

  // Called directly by the engine's INIT on "conv_engine_thread" before the
  // audio thread has messages: sets up the six buffers and the scratch
  // buffers. 0, or the code of the first buffer that fails (-53).
  int32_t HandleAudioCmdInit(EasyMessage& msg);
  // Releases the four block ring buffers and the two byte rings.
  int32_t HandleAudioCmdRelease(EasyMessage& msg);
  // Message 2: takes "mic_transfer" into "mic", sound level, framing.
  int32_t HandleAudioCmdUpdateAudio(EasyMessage& msg);
  // Message 3: takes "ref_transfer" into "ref"; frames when "mic" holds audio.
  int32_t HandleAudioCmdUpdateRef(EasyMessage& msg);
  // Leftover reference at playback end (data2/len2/timestamp2, param1 the
  // work type), called directly by the engine's HUMAN LISTENING ENDED.
  int32_t HandleAudioCmdPushRef(EasyMessage& msg);

  // Resets all six buffers (the transfer buffers included).
  void ResetAllBuffers();

  // --- Shared with the engine and the policy -------------------------------
  // Message mutex and its conditions.
  std::mutex msg_mutex_;
  std::condition_variable init_release_cond_;
  std::condition_variable push_data_cond_;
  std::condition_variable ref_cond_;
  // Result of the last message (written and read under msg_mutex_).
  std::atomic<int32_t> result_{0};

  // "mic_transfer" and "ref_transfer": written by the engine from the host's
  // threads. "mic" and "ref": the working buffers framed here.
  BlockRingBuffer mic_transfer_ringbuffer_;
  BlockRingBuffer ref_transfer_ringbuffer_;
  BlockRingBuffer mic_ringbuffer_;
  BlockRingBuffer ref_ringbuffer_;
  // "asr" and "dax": kept and reset with the others; nothing writes them.
  RingBuffer asr_ringbuffer_;
  RingBuffer dax_ringbuffer_;

 private:
  // The work of HandleMessage (under msg_mutex_).
  void Dispatch(EasyMessage& msg);
  // Work type of a pass: microphone side asks "UpdateDataOnlyAec" too.
  int32_t WorkType(bool mic_side);
  // Cuts "mic" into frames, each with the reference waiting (up to
  // kRefFramesPerMicFrame reference frames), and hands them to the engine.
  int32_t Framing(int32_t work_type, bool ref_path);
  void ReportSoundLevel(const char* pcm, int len);

  ConvEngine* engine_;  // not owned
  std::mutex mic_mutex_;
  std::mutex ref_mutex_;
  std::vector<char> mic_scratch_;
  std::vector<char> ref_scratch_;
};

}  // namespace convsdk
