// fe_process_file: runs recordings through the front end as a stream, in
// 10 ms blocks, as a conversation runs them.
//
//   fe_process_file --mic M --ref R --out O [--tap T] [--tap-stage S]
//                   [--model F] [--ref-rate 16000|48000] [front-end options]
//   fe_process_file --in I --out O [--tap T] [--tap-stage S] [--model F]
//                   [front-end options]
//
// Files are raw 16-bit little-endian PCM, or WAV when their name ends in
// ".wav". The microphone is mono at 16 kHz. A 16 kHz reference must be
// sample-aligned with the microphone (as an "aec_in_" recording is); a
// 48 kHz reference is resampled and aligned by the echo-canceller interface,
// both recordings starting together. --in takes such a stereo "aec_in_"
// recording (left microphone, right reference, 16 kHz) instead of --mic and
// --ref. The output has as many samples as the microphone (the chain's
// 800-sample latency stays in it); --tap also writes the recognition tap,
// taken after the stage --tap-stage names ("tde", "aec", "aes", "nnmask",
// "dtdvad" or the default "aes_asr"; with a 16 kHz reference only).
// The model defaults to the build's "mindaes.bin". The front end runs the
// conversation's configuration; the front-end options (fe_offline.h's
// ChainSettings: --tde-fixed, --tde-auto, --aec-taps, --aec-mode,
// --aec-forget, --plain-canceller) change it, with a 16 kHz reference only. Inputs must be regular
// files (no folders, devices or FIFOs) of at most 512 MiB. Exit status 0 on
// success, 1 when the inputs cannot be read or processed, 2 for bad
// arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "core/runtime/log.h"
#include "tools/fe_offline/fe_offline.h"

namespace {

constexpr int kMicRate = 16000;

void Usage(FILE* f) {
  std::fprintf(f,
               "usage: fe_process_file --mic M --ref R --out O [--tap T] [--tap-stage S] "
               "[--model F] [--ref-rate 16000|48000]\n"
               "       fe_process_file --in I --out O [--tap T] [--tap-stage S] [--model F]\n"
               "Files are raw 16-bit little-endian PCM or WAV (by the name \".wav\").\n"
               "The microphone is mono 16 kHz; --in is a stereo 16 kHz \"aec_in_\" recording\n"
               "(microphone, reference). The output keeps the microphone's length.\n"
               "Tap stages: tde, aec, aes, nnmask, dtdvad, aes_asr (the default).\n"
               "Default model: %s/mindaes.bin\n"
               "Front-end options (16 kHz reference only):\n%s",
               CONVSDK_RESOURCES_DIR, fe_offline::kChainOptionsHelp);
}

int Error(const std::string& text) {
  std::fprintf(stderr, "fe_process_file: %s\n", text.c_str());
  return 1;
}

int Run(int argc, char** argv) {
  std::string mic_path, ref_path, in_path, out_path, tap_path, tap_stage = "aes_asr";
  std::string model = std::string(CONVSDK_RESOURCES_DIR) + "/mindaes.bin";
  int ref_rate = 0;  // 0: not given
  fe_offline::ChainSettings chain;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return 0;
    }
    std::string chain_error;
    const int taken = fe_offline::ParseChainOption(argc, argv, &i, &chain, &chain_error);
    if (taken < 0) {
      std::fprintf(stderr, "fe_process_file: %s\n", chain_error.c_str());
      return 2;
    }
    if (taken > 0) continue;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "fe_process_file: %s needs a value\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--mic") {
      mic_path = value;
    } else if (arg == "--ref") {
      ref_path = value;
    } else if (arg == "--in") {
      in_path = value;
    } else if (arg == "--out") {
      out_path = value;
    } else if (arg == "--tap") {
      tap_path = value;
    } else if (arg == "--tap-stage") {
      if (value != "tde" && value != "aec" && value != "aes" && value != "nnmask" &&
          value != "dtdvad" && value != "aes_asr") {
        std::fprintf(stderr, "fe_process_file: unknown tap stage %s\n", value.c_str());
        return 2;
      }
      tap_stage = value;
    } else if (arg == "--model") {
      model = value;
    } else if (arg == "--ref-rate") {
      if (value != "16000" && value != "48000") {
        std::fprintf(stderr, "fe_process_file: --ref-rate takes 16000 or 48000\n");
        return 2;
      }
      ref_rate = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "fe_process_file: unknown argument %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }
  const bool stereo = !in_path.empty();
  if (out_path.empty() || (stereo && (!mic_path.empty() || !ref_path.empty())) ||
      (!stereo && (mic_path.empty() || ref_path.empty()))) {
    std::fprintf(stderr, "fe_process_file: give --out and either --in or both --mic and --ref\n");
    Usage(stderr);
    return 2;
  }
  // The front end logs through the core's logger: errors only.
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::kLogLevelError);

  std::string error;
  std::vector<int16_t> mic, ref;
  if (stereo) {
    if (ref_rate != 0 && ref_rate != kMicRate) {
      return Error("an \"aec_in_\" recording holds a 16 kHz reference");
    }
    fe_offline::Pcm in;
    if (!fe_offline::ReadPcm(in_path, 2, &in, &error)) return Error(error);
    if (in.channels != 2) return Error(in_path + ": two channels expected");
    if (in.rate != 0 && in.rate != kMicRate) return Error(in_path + ": 16000 Hz expected");
    for (size_t i = 0; i + 1 < in.samples.size(); i += 2) {
      mic.push_back(in.samples[i]);
      ref.push_back(in.samples[i + 1]);
    }
    ref_rate = kMicRate;
  } else {
    fe_offline::Pcm m, r;
    if (!fe_offline::ReadPcm(mic_path, 1, &m, &error)) return Error(error);
    if (!fe_offline::ReadPcm(ref_path, 1, &r, &error)) return Error(error);
    if (m.channels != 1) return Error(mic_path + ": a mono microphone is expected");
    if (m.rate != 0 && m.rate != kMicRate) return Error(mic_path + ": 16000 Hz expected");
    if (r.channels != 1) return Error(ref_path + ": a mono reference is expected");
    if (r.rate != 0) {
      if (ref_rate != 0 && r.rate != ref_rate) {
        return Error(ref_path + " is at " + std::to_string(r.rate) + " Hz, not at --ref-rate " +
                     std::to_string(ref_rate));
      }
      ref_rate = r.rate;
    }
    if (ref_rate == 0) ref_rate = kMicRate;
    mic = std::move(m.samples);
    ref = std::move(r.samples);
  }

  if (ref_rate != kMicRate && tap_stage != "aes_asr") {
    std::fprintf(stderr, "fe_process_file: --tap-stage needs a 16 kHz reference\n");
    return 2;
  }

  fe_offline::Options options;
  options.model = model;
  options.ref_rate = ref_rate;
  options.tap = tap_stage;
  options.chain = chain;
  std::vector<int16_t> out, tap;
  if (!fe_offline::Process(mic, ref, options, &out, tap_path.empty() ? nullptr : &tap, &error)) {
    return Error(error);
  }
  if (!fe_offline::WritePcm(out_path, out, 1, kMicRate, &error)) return Error(error);
  if (!tap_path.empty() && !fe_offline::WritePcm(tap_path, tap, 1, kMicRate, &error)) {
    return Error(error);
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  // Nothing thrown ends the tool with an abort: memory running out, say,
  // is an error like any other.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    return Error(std::string("stopped: ") + e.what());
  } catch (...) {
    return Error("stopped by an unknown exception");
  }
}
