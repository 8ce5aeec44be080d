// Offline runs of the front end over whole recordings, as a stream in 10 ms
// frames: the library behind tools/fe_process_file and the echo-quality
// benchmark.
//
// The configuration is the one a conversation uses (the echo-canceller
// interface's: defaults with a 30 ms fixed reference delay). A 16 kHz
// reference goes to fe_process with the microphone sample-aligned as
// recorded; a 48 kHz reference goes through convsdk::Aec (resampler and
// aligner) as in a conversation, both starting together.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fe_offline {

// 16-bit PCM of one file: interleaved samples, channel count and rate (0 for
// a raw file, whose rate the caller knows).
struct Pcm {
  std::vector<int16_t> samples;
  int channels = 1;
  int rate = 0;
};

// Reads a WAV file (".wav", case-insensitive: 16-bit PCM) or raw 16-bit
// little-endian samples (any other name, `raw_channels` interleaved), with
// the tree's WAV reader (core/runtime/wav_io.h): only regular files of a
// bounded size. False with a message for an unreadable, malformed or empty
// file, and for one that is not a regular file (a folder, a device, a
// FIFO).
bool ReadPcm(const std::string& path, int raw_channels, Pcm* pcm, std::string* error);

// Writes mono or interleaved samples as WAV (".wav") or raw.
bool WritePcm(const std::string& path, const std::vector<int16_t>& samples, int channels, int rate,
              std::string* error);

struct Options {
  std::string model;             // the echo-suppression model file
  int ref_rate = 16000;          // 16000 or 48000
  std::string tap = "aes_asr";   // stage of the recognition tap (16 kHz reference only)
  bool skip_suppressor = false;  // diagnostics: leave out the residual suppressor (16 kHz only)
};

// Runs a 16 kHz microphone and its reference through the front end. `out`
// (and `tap` unless null) receive exactly mic.size() samples; the chain's
// fixed latency stays in them. False with a message when the inputs do not
// fit (empty, a 16 kHz reference of another length, an unknown rate) or the
// front end does not run.
bool Process(const std::vector<int16_t>& mic, const std::vector<int16_t>& ref,
             const Options& options, std::vector<int16_t>* out, std::vector<int16_t>* tap,
             std::string* error);

}  // namespace fe_offline
