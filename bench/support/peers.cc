/*
 * Puts two third-party echo cancellers behind one block-by-block interface. A factory sets the
 * library up and returns a peer that owns its state, and Process then feeds it one microphone and
 * one reference block. Both libraries adapt from block to block, so a peer must get the blocks of
 * one recording in order, and a new recording needs a new peer to start fresh.
 */
#include "bench/support/peers.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cstdio>

namespace convsdk::bench {
namespace {

class SpeexPeer : public EchoPeer {
 public:
  explicit SpeexPeer(int filter_ms) {
    int filter = filter_ms * kPeerRate / 1000;
    // Rounds up to whole blocks, with one block as the minimum: 105 ms is 1680 samples, which
    // becomes 11 blocks or 1760 samples.
    filter = std::max(1, (filter + kPeerBlock - 1) / kPeerBlock) * kPeerBlock;
    echo_ = speex_echo_state_init(kPeerBlock, filter);
    int rate = kPeerRate;
    speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    pp_ = speex_preprocess_state_init(kPeerBlock, kPeerRate);
    // The preprocessor now refers to echo_ for its residual echo estimate, so echo_ has to live as
    // long as pp_ does. The destructor therefore destroys pp_ first.
    speex_preprocess_ctl(pp_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
  }
  ~SpeexPeer() override {
    speex_preprocess_state_destroy(pp_);
    speex_echo_state_destroy(echo_);
  }
  // A copy would share the raw library states and destroy them a second time.
  SpeexPeer(const SpeexPeer&) = delete;
  SpeexPeer& operator=(const SpeexPeer&) = delete;

  void Process(const int16_t* mic, const int16_t* ref, int16_t* out) override {
    speex_echo_cancellation(echo_, mic, ref, out);
    // Works in place on the block the canceller has just written, so it has to come second.
    speex_preprocess_run(pp_, out);
  }
  const char* Name() const override { return "speexdsp"; }

 private:
  SpeexEchoState* echo_ = nullptr;
  SpeexPreprocessState* pp_ = nullptr;
};

class WebRtcPeer : public EchoPeer {
 public:
  // Takes ownership of `apm`. The frames' format is set once here, and Process refills only their
  // samples.
  WebRtcPeer(webrtc::AudioProcessing* apm, int delay_ms) : apm_(apm), delay_ms_(delay_ms) {
    for (webrtc::AudioFrame* f : {&render_, &capture_}) {
      f->sample_rate_hz_ = kPeerRate;
      f->samples_per_channel_ = kPeerBlock;
      f->num_channels_ = 1;
    }
  }
  void Process(const int16_t* mic, const int16_t* ref, int16_t* out) override {
    std::copy(ref, ref + kPeerBlock, render_.data_);
    // The reference goes in before the microphone block, so that the canceller already knows the
    // far end whose echo it is to remove.
    apm_->ProcessReverseStream(&render_);
    std::copy(mic, mic + kPeerBlock, capture_.data_);
    // The module expects the delay anew for each ProcessStream call while its echo canceller is
    // on.
    apm_->set_stream_delay_ms(delay_ms_);
    if (apm_->ProcessStream(&capture_) != webrtc::AudioProcessing::kNoError) {
      // A failed block passes the microphone through, so that it shows in
      // the measures as no echo reduction at all.
      if (!failed_) std::fprintf(stderr, "WebRTC APM: a block failed\n");
      // Keeps the message to one per peer, however many blocks fail.
      failed_ = true;
      std::copy(mic, mic + kPeerBlock, out);
      return;
    }
    std::copy(capture_.data_, capture_.data_ + kPeerBlock, out);
  }
  const char* Name() const override { return "WebRTC APM"; }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  int delay_ms_;
  bool failed_ = false;
  webrtc::AudioFrame render_, capture_;
};

}  // namespace

std::unique_ptr<EchoPeer> MakeSpeexPeer(int filter_ms) {
  return std::make_unique<SpeexPeer>(filter_ms);
}

std::unique_ptr<EchoPeer> MakeWebRtcPeer(int delay_ms) {
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  if (!apm) return nullptr;
  // Each call returns nonzero on failure, and the first one ends the chain. The unique_ptr then
  // destroys the module on the way out.
  if (apm->echo_cancellation()->enable_drift_compensation(false) != 0 ||
      apm->echo_cancellation()->Enable(true) != 0 || apm->high_pass_filter()->Enable(true) != 0 ||
      apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate) != 0 ||
      apm->noise_suppression()->Enable(true) != 0) {
    return nullptr;
  }
  return std::make_unique<WebRtcPeer>(apm.release(), delay_ms);
}

}  // namespace convsdk::bench
