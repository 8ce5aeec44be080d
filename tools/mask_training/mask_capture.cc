// Runs training scenarios through the real block chain and writes what the
// echo-suppression mask sees: its log-mel features, computed by the mask's
// own filter bank with the chain's settings, and its channel 0 (the signal
// the gains are applied to); with a model, also the chain's output.
//
// Usage: mask_capture [options] <scenario folder>...
// Each folder holds mic.raw and ref.raw (16 kHz mono 16-bit little-endian,
// the reference sample-aligned with the microphone as the aligner hands
// it over). Written beside them:
//   feat.f32  frames x (80 x channels) float32 (240 with three channels):
//             features of frame c = 1, 2, ... (the
//             filter bank's first call only fills its window); frame c
//             covers samples [320 (c - 1), 320 (c + 1)) of the mask input;
//   ch0.raw   the mask's channel 0 (int16), as long as the microphone: the
//             chain's "aec" tap (canceller and residual suppressor);
//   aux.raw   with --aux: channels 1 and 2 (reference, microphone)
//             interleaved, for inspection.
// Options:
//   --model F      the echo-suppression model (default: a pass-through mask
//                  of --channels channels that the tool writes first; the mask's
//                  input does not depend on the mask model)
//   --out NAME     also write the chain's output to NAME in each folder
//   --tap NAME     also write the mask's channel 0 (the "aec" tap) to NAME
//   --no-features  write neither feat.f32 nor ch0.raw
//   --vad-model F, --nnmask-model F, and the front-end options of
//   tools/fe_offline (--tde-fixed MS, --tde-auto MS, --aec-taps N,
//   --aec-mode M, --aec-forget F, --plain-canceller)
//                  front-end settings other than the conversation's
//                  (fe_offline::ChainConfig: no detector, no noise mask)
//   --skip-res     diagnostics: leave out the residual echo suppressor
//   --aux          write aux.raw
//   --channels N   the mask's channel count (3; 4 with --aes-removed 3): of
//                  the pass-through mask and of feat.f32
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/fe_api.h"
#include "frontend/fe_chain.h"
#include "frontend/nn_mask.h"
#include "tools/fe_offline/fe_offline.h"
#include "tools/mask_training/raw_file.h"
#include "tools/model_writer/model_writer.h"

namespace {

constexpr int kBlock = 160;
constexpr int kHop = 320;
constexpr int kBands = 80;

template <typename T>
bool WriteRaw(const std::string& path, const std::vector<T>& v) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(v.data(), sizeof(T), v.size(), f) == v.size();
  return std::fclose(f) == 0 && ok;
}

// The mask input of every block, in order.
struct Capture {
  std::vector<int16_t> ch0;
  std::vector<int16_t> aux;     // reference, microphone interleaved
  std::vector<int16_t> blocks;  // channels x 160 per block
  int channels = 3;
  bool bad = false;

  static void OnBlock(void* user, const int16_t* input, int channels) {
    Capture* c = static_cast<Capture*>(user);
    if (channels != c->channels) {
      c->bad = true;
      return;
    }
    c->blocks.insert(c->blocks.end(), input, input + channels * kBlock);
    c->ch0.insert(c->ch0.end(), input, input + kBlock);
    for (int i = 0; i < kBlock; ++i) {
      c->aux.push_back(input[kBlock + i]);
      c->aux.push_back(input[2 * kBlock + i]);
    }
  }
};

// Features exactly as the mask computes them: a filter bank for channels x
// 80 bands with the chain's configuration, fed one hop of every channel.
bool Features(const std::vector<int16_t>& blocks, int channels, std::vector<float>* feat) {
  Dax_NNmaskFbankObj* fb = Dax_NNmaskFbankInit(16000, channels * kBands);
  if (fb == nullptr) return false;
  const Dax_NNmaskFbankCfg cfg{20, 40, 20, 0, 0.97f, kBands, 0, 0, 1.1921e-7f};
  std::vector<unsigned char> scratch;
  bool ok = Dax_NNmaskFbankSetCfg(fb, &cfg) == 0 && Dax_NNmaskFbankGetHopLen(fb) == kHop;
  if (ok) {
    scratch.assign(static_cast<size_t>(Dax_NNmaskFbankGetTmpMemSize(fb)), 0);
    Dax_NNmaskFbankSetTmpMem(fb, scratch.data());
  }
  const size_t block_n = static_cast<size_t>(channels) * kBlock;
  const size_t nblocks = blocks.size() / block_n;
  std::vector<int16_t> frame(static_cast<size_t>(channels) * kHop);
  std::vector<float> out(static_cast<size_t>(channels) * kBands);
  for (size_t b = 0; ok && b + 1 < nblocks; b += 2) {
    for (int c = 0; c < channels; ++c) {
      for (int half = 0; half < 2; ++half) {
        const int16_t* src = &blocks[(b + half) * block_n + static_cast<size_t>(c) * kBlock];
        std::memcpy(&frame[static_cast<size_t>(c) * kHop + half * kBlock], src,
                    sizeof(int16_t) * kBlock);
      }
    }
    const int ready = Dax_NNmaskFbankRun(fb, frame.data(), out.data());
    if (ready == channels) {
      feat->insert(feat->end(), out.begin(), out.end());
    } else if (ready != 0 || b != 0) {
      ok = false;  // only the first call fills the window
    }
  }
  Dax_NNmaskFbankDeInit(fb);
  return ok;
}

struct Settings {
  std::string model;
  std::string out;  // file name of the chain output, empty: none
  std::string tap;  // file name of the "aec" tap, empty: none
  bool features = true;
  bool aux = false;
  int channels = 3;
  bool skip_res = false;
  fe_offline::ChainSettings chain;  // default: the conversation's configuration
  std::string vad_model;
  std::string nnmask_model;
};

bool RunOne(const std::string& dir, const Settings& s) {
  std::vector<int16_t> mic, ref;
  if (!mask_training::ReadRawFile(dir + "/mic.raw", &mic) ||
      !mask_training::ReadRawFile(dir + "/ref.raw", &ref) || mic.size() != ref.size()) {
    std::fprintf(stderr, "mask_capture: %s: unreadable or mismatched mic.raw / ref.raw\n",
                 dir.c_str());
    return false;
  }
  fe_config cfg;
  fe_offline::ChainConfig(s.chain, &cfg);
  cfg.aes_model_file = s.model.c_str();
  if (!s.vad_model.empty()) cfg.vad_model_file = s.vad_model.c_str();
  if (!s.nnmask_model.empty()) cfg.nnmask_model_file = s.nnmask_model.c_str();
  void* h = fe_init(&cfg);
  if (h == nullptr) return false;
  fe_reset(h, FE_RESET_MODE_CHAIN);
  Capture capture;
  capture.channels = s.channels;
  fe_kws_set_mask_input_hook(fe_get_kws_handle(h), Capture::OnBlock, &capture);
  if (s.skip_res) fe_kws_skip_stage(fe_get_kws_handle(h), FE_STAGE_RES, 1);
  const size_t n = mic.size() / kBlock * kBlock;
  std::vector<int16_t> out(mic.size(), 0);
  bool ok = true;
  for (size_t i = 0; ok && i < n; i += kBlock) {
    int out_bytes = 0;
    ok = fe_process(h, reinterpret_cast<const char*>(&mic[i]),
                    reinterpret_cast<const char*>(&ref[i]), 2 * kBlock,
                    reinterpret_cast<char*>(&out[i]), nullptr, &out_bytes) == FE_OK;
  }
  fe_uninit(&h);
  ok = ok && !capture.bad;
  if (ok && s.features) {
    std::vector<float> feat;
    ok = Features(capture.blocks, s.channels, &feat) && WriteRaw(dir + "/feat.f32", feat) &&
         WriteRaw(dir + "/ch0.raw", capture.ch0);
  }
  if (ok && s.aux) ok = WriteRaw(dir + "/aux.raw", capture.aux);
  if (ok && !s.out.empty()) ok = WriteRaw(dir + "/" + s.out, out);
  if (ok && !s.tap.empty()) ok = WriteRaw(dir + "/" + s.tap, capture.ch0);
  if (!ok) std::fprintf(stderr, "mask_capture: %s: capture failed\n", dir.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  std::vector<std::string> dirs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    std::string chain_error;
    const int taken = fe_offline::ParseChainOption(argc, argv, &i, &settings.chain, &chain_error);
    if (taken < 0) {
      std::fprintf(stderr, "mask_capture: %s\n", chain_error.c_str());
      return 2;
    }
    if (taken > 0) continue;
    if (arg == "--no-features") {
      settings.features = false;
    } else if (arg == "--skip-res") {
      settings.skip_res = true;
    } else if (arg == "--aux") {
      settings.aux = true;
    } else if (arg == "--channels" && has_value) {
      if (!fe_offline::ParseInt(argv[++i], &settings.channels) || settings.channels < 3 ||
          settings.channels > 8) {
        std::fprintf(stderr, "mask_capture: --channels takes 3 to 8\n");
        return 2;
      }
    } else if (arg == "--model" && has_value) {
      settings.model = argv[++i];
    } else if (arg == "--out" && has_value) {
      settings.out = argv[++i];
    } else if (arg == "--tap" && has_value) {
      settings.tap = argv[++i];
    } else if (arg == "--vad-model" && has_value) {
      settings.vad_model = argv[++i];
    } else if (arg == "--nnmask-model" && has_value) {
      settings.nnmask_model = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "mask_capture: unknown option or missing value: %s\n", arg.c_str());
      return 2;
    } else {
      dirs.push_back(arg);
    }
  }
  if (dirs.empty()) {
    std::fprintf(stderr, "usage: %s [options] <scenario folder>...\n", argv[0]);
    return 2;
  }
  std::string written;
  if (settings.model.empty()) {
    // A pass-through mask of --channels channels, so that the chain feeds the mask
    // every channel.
    model_writer::ModelDesc desc;
    desc.name = "capture_passthrough";
    desc.in_dim = settings.channels * kBands;
    model_writer::LayerDesc fc;
    fc.code = model_writer::kFcF32;
    fc.out = 321;
    fc.weights.assign(static_cast<size_t>(fc.out) * desc.in_dim, 0.0f);
    fc.bias.assign(static_cast<size_t>(fc.out), 1.0f);
    desc.layers.push_back(fc);
    model_writer::RawModel raw;
    std::string error;
    written = dirs[0] + "/capture_passthrough.bin";
    if (!model_writer::Quantize(desc, &raw, &error) ||
        !model_writer::WriteFile(written, model_writer::Serialize(raw), &error)) {
      std::fprintf(stderr, "mask_capture: %s\n", error.c_str());
      return 1;
    }
    settings.model = written;
  }
  int failed = 0;
  for (const std::string& d : dirs) failed += RunOne(d, settings) ? 0 : 1;
  if (!written.empty()) std::remove(written.c_str());
  return failed == 0 ? 0 : 1;
}
