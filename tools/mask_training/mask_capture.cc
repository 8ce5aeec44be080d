// Runs training scenarios through the real block chain and writes what the
// echo-suppression mask sees: its log-mel features, computed by the mask's
// own filter bank with the chain's settings, and its channel 0 (the signal
// the gains are applied to).
//
// Usage: mask_capture <scenario folder>...
// Each folder holds mic.raw and ref.raw (16 kHz mono 16-bit little-endian,
// the reference sample-aligned with the microphone as the aligner hands
// it over). Written beside them:
//   feat.f32  frames x 240 float32: features of frame c = 1, 2, ... (the
//             filter bank's first call only fills its window); frame c
//             covers samples [320 (c - 1), 320 (c + 1)) of the mask input;
//   ch0.raw   the mask's channel 0 (int16), as long as the microphone;
//   aux.raw   channels 1 and 2 (reference, microphone) interleaved, for
//             inspection.
// The chain runs with the conversation's configuration (tools/fe_offline)
// and a three-channel pass-through mask model that the tool writes first;
// the mask's input does not depend on the mask model.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/fe_api.h"
#include "frontend/fe_chain.h"
#include "frontend/nn_mask.h"
#include "tools/mask_training/raw_file.h"
#include "tools/model_writer/model_writer.h"

namespace {

constexpr int kBlock = 160;
constexpr int kHop = 320;
constexpr int kChannels = 3;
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
  bool bad = false;

  static void OnBlock(void* user, const int16_t* input, int channels) {
    Capture* c = static_cast<Capture*>(user);
    if (channels != kChannels) {
      c->bad = true;
      return;
    }
    c->blocks.insert(c->blocks.end(), input, input + kChannels * kBlock);
    c->ch0.insert(c->ch0.end(), input, input + kBlock);
    for (int i = 0; i < kBlock; ++i) {
      c->aux.push_back(input[kBlock + i]);
      c->aux.push_back(input[2 * kBlock + i]);
    }
  }
};

// Features exactly as the mask computes them: a filter bank for 3 x 80
// bands with the chain's configuration, fed one hop of every channel.
bool Features(const std::vector<int16_t>& blocks, std::vector<float>* feat) {
  Dax_NNmaskFbankObj* fb = Dax_NNmaskFbankInit(16000, kChannels * kBands);
  if (fb == nullptr) return false;
  const Dax_NNmaskFbankCfg cfg{20, 40, 20, 0, 0.97f, kBands, 0, 0, 1.1921e-7f};
  std::vector<unsigned char> scratch;
  bool ok = Dax_NNmaskFbankSetCfg(fb, &cfg) == 0 && Dax_NNmaskFbankGetHopLen(fb) == kHop;
  if (ok) {
    scratch.assign(static_cast<size_t>(Dax_NNmaskFbankGetTmpMemSize(fb)), 0);
    Dax_NNmaskFbankSetTmpMem(fb, scratch.data());
  }
  const size_t block_n = static_cast<size_t>(kChannels) * kBlock;
  const size_t nblocks = blocks.size() / block_n;
  std::vector<int16_t> frame(static_cast<size_t>(kChannels) * kHop);
  std::vector<float> out(static_cast<size_t>(kChannels) * kBands);
  for (size_t b = 0; ok && b + 1 < nblocks; b += 2) {
    for (int c = 0; c < kChannels; ++c) {
      for (int half = 0; half < 2; ++half) {
        const int16_t* src = &blocks[(b + half) * block_n + static_cast<size_t>(c) * kBlock];
        std::memcpy(&frame[static_cast<size_t>(c) * kHop + half * kBlock], src,
                    sizeof(int16_t) * kBlock);
      }
    }
    const int ready = Dax_NNmaskFbankRun(fb, frame.data(), out.data());
    if (ready == kChannels) {
      feat->insert(feat->end(), out.begin(), out.end());
    } else if (ready != 0 || b != 0) {
      ok = false;  // only the first call fills the window
    }
  }
  Dax_NNmaskFbankDeInit(fb);
  return ok;
}

bool RunOne(const std::string& dir, const std::string& model) {
  std::vector<int16_t> mic, ref;
  if (!mask_training::ReadRawFile(dir + "/mic.raw", &mic) ||
      !mask_training::ReadRawFile(dir + "/ref.raw", &ref) || mic.size() != ref.size()) {
    std::fprintf(stderr, "mask_capture: %s: unreadable or mismatched mic.raw / ref.raw\n",
                 dir.c_str());
    return false;
  }
  fe_config cfg;
  fe_get_defaultParams(&cfg);
  cfg.alg_TDE_fixed = 30;  // the conversation's configuration
  cfg.aes_model_file = model.c_str();
  void* h = fe_init(&cfg);
  if (h == nullptr) return false;
  fe_reset(h, FE_RESET_MODE_CHAIN);
  Capture capture;
  fe_kws_set_mask_input_hook(fe_get_kws_handle(h), Capture::OnBlock, &capture);
  const size_t n = mic.size() / kBlock * kBlock;
  std::vector<int16_t> out(kBlock);
  bool ok = true;
  for (size_t i = 0; ok && i < n; i += kBlock) {
    int out_bytes = 0;
    ok = fe_process(h, reinterpret_cast<const char*>(&mic[i]),
                    reinterpret_cast<const char*>(&ref[i]), 2 * kBlock,
                    reinterpret_cast<char*>(out.data()), nullptr, &out_bytes) == FE_OK;
  }
  fe_uninit(&h);
  std::vector<float> feat;
  ok = ok && !capture.bad && Features(capture.blocks, &feat) && WriteRaw(dir + "/feat.f32", feat) &&
       WriteRaw(dir + "/ch0.raw", capture.ch0) && WriteRaw(dir + "/aux.raw", capture.aux);
  if (!ok) std::fprintf(stderr, "mask_capture: %s: capture failed\n", dir.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <scenario folder>...\n", argv[0]);
    return 2;
  }
  // A three-channel pass-through mask, so that the chain feeds the mask
  // every channel.
  model_writer::ModelDesc desc;
  desc.name = "capture_passthrough";
  desc.in_dim = kChannels * kBands;
  model_writer::LayerDesc fc;
  fc.code = model_writer::kFcF32;
  fc.out = 321;
  fc.weights.assign(static_cast<size_t>(fc.out) * desc.in_dim, 0.0f);
  fc.bias.assign(static_cast<size_t>(fc.out), 1.0f);
  desc.layers.push_back(fc);
  model_writer::RawModel raw;
  std::string error;
  const std::string model = std::string(argv[1]) + "/capture_passthrough.bin";
  if (!model_writer::Quantize(desc, &raw, &error) ||
      !model_writer::WriteFile(model, model_writer::Serialize(raw), &error)) {
    std::fprintf(stderr, "mask_capture: %s\n", error.c_str());
    return 1;
  }
  int failed = 0;
  for (int i = 1; i < argc; ++i) failed += RunOne(argv[i], model) ? 0 : 1;
  std::remove(model.c_str());
  return failed == 0 ? 0 : 1;
}
