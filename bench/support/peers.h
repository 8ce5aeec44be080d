// Open-source echo cancellers the front end is compared with, behind one
// block interface: speexdsp's echo canceller with its preprocessor's
// residual echo suppression, and WebRTC's audio processing module (0.3).
// Only the benchmarks and their tools use them.
#pragma once

#include <cstdint>
#include <memory>

namespace convsdk::bench {

// One 10 ms block at 16 kHz: 160 samples of microphone and reference in, 160
// out. The reference is the far end as it is played, sample-aligned with
// the microphone as both were recorded.
class EchoPeer {
 public:
  virtual ~EchoPeer() = default;
  virtual void Process(const int16_t* mic, const int16_t* ref, int16_t* out) = 0;
  virtual const char* Name() const = 0;
};

constexpr int kPeerRate = 16000;
constexpr int kPeerBlock = 160;

// speexdsp: speex_echo_cancellation with a filter of `filter_ms` (rounded up
// to whole blocks; speexdsp has no delay estimator, so the filter must cover
// the bulk delay and the echo tail), then the preprocessor with the echo
// state set (residual echo suppression; its other settings at their
// defaults).
std::unique_ptr<EchoPeer> MakeSpeexPeer(int filter_ms);

// WebRTC's audio processing module 0.3 as a VoIP client sets it up: echo
// canceller (no drift compensation, its default suppression level), high-pass
// filter and noise suppression (moderate), told the delay of the echo behind
// the reference with set_stream_delay_ms before every block. Null when the
// module does not start.
std::unique_ptr<EchoPeer> MakeWebRtcPeer(int delay_ms);

}  // namespace convsdk::bench
