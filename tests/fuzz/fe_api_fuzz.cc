// libFuzzer target: the front end's C API with hostile configurations and
// lengths.
//
//   [configuration: 24 bytes][operations ...]
//
// The configuration picks the rate (16000, 48000 or any value), the channel
// and sample counts (mostly the supported ones), every integer option as
// read, the exponents, the tap's stage and which models are given (the
// build's echo-suppression model, a detector text model, or none). Each
// operation then is 3 bytes: [op][length low][length high]:
//   op % 8: 0-4 fe_process of a length (up to 65535, or length x 16 for
//   op 4), 5 fe_reset(length % 3), 6 fe_apply_scale(length - 100),
//   7 fe_process with the tap. The audio of one input is bounded: the
//   lengths are cut to what is left of 12800 bytes (four times a FIFO at
//   16 kHz), so that an input runs in milliseconds.
// Every call answers one of the API's codes; out and tap are exactly as
// large as the header says (the input rounded up to whole blocks), so any
// write past them is found.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/runtime/log.h"
#include "frontend/fe_api.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char* const kStages[] = {"aes_asr", "aec", "tde", "aes", "nnmask", "dtdvad", "", "bogus"};

// The detector model of the front end's tests: a dense layer that always
// answers "active", as the text model file holds it (one float's 32-bit
// pattern per line).
const std::string& DetectorModelPath() {
  static fuzz::ScratchFile file("detector.txt");
  static const std::string& path = []() -> const std::string& {
    // Header: numins 0, numouts 0, dimins 80, dimouts 2, one layer; a Dense
    // layer (type 1) of 80 -> 2 with bias and softmax; weights 0, bias
    // (0, 8), padded to 4 values.
    std::vector<float> v = {0, 0, 80, 2, 1, 0, 0, 0, 0, 0, 1, 0, 80, 2, 1, 4, 0, 0, 0, 0};
    v.insert(v.end(), 2 * 80, 0.0f);
    v.insert(v.end(), {0.0f, 8.0f, 0.0f, 0.0f});
    std::string text;
    for (float f : v) {
      int32_t bits;
      std::memcpy(&bits, &f, 4);
      text += std::to_string(bits) + "\n";
    }
    return file.write(text.data(), text.size());
  }();
  return path;
}

void CheckCode(int code) {
  static const std::set<int> known = {FE_OK, FE_ERR_NULL, FE_ERR_LENGTH, FE_ERR_RESET_MODE,
                                      FE_ERR_REF_UNDERRUN};
  if (known.count(code) == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  convsdk::logsdk::Log::SetLogLevel(5);
  fuzz::Input in(data, size);
  fe_config cfg;
  fe_get_defaultParams(&cfg);
  const uint8_t rate = in.u8();
  cfg.sampling_rate = rate % 4 == 0 ? 48000 : rate % 4 == 3 ? in.i32() : 16000;
  const uint8_t counts = in.u8();
  if (counts % 8 == 7) {
    cfg.mic_num = counts % 3;
    cfg.ref_num = counts % 5;
    cfg.out_num = counts % 2;
    cfg.bytes_per_sample = counts % 4;
  }
  const uint8_t alg = in.u8();
  if (alg % 8 == 7) cfg.alg_type = alg;
  cfg.alg_TDE_enable = static_cast<int8_t>(in.u8());
  cfg.alg_TDE_fixed = static_cast<int16_t>(in.u16());
  cfg.alg_TDE_auto = static_cast<int16_t>(in.u16());
  cfg.alg_AEC_enable = in.u8() % 2;
  cfg.alg_VAD_delay = static_cast<int16_t>(in.u16());
  cfg.alg_AES_alignEn = in.u8() % 2;
  const uint8_t betas = in.u8();
  if (betas % 4 == 1) {
    cfg.alg_AES_beta_vad = static_cast<float>(in.u8()) / 64.0f - 1.0f;
    cfg.alg_AES_beta_asr = static_cast<float>(in.u8()) / 64.0f - 1.0f;
  }
  cfg.asr_src = kStages[in.u8() % 8];
  cfg.alg_SCALE_enable = in.u8() % 2;
  const uint8_t models = in.u8();
  if (models % 4 == 1) cfg.aes_model_file = CONVSDK_RESOURCES_DIR "/mindaes.bin";
  if (models % 8 == 2) cfg.vad_model_file = DetectorModelPath().c_str();
  if (models % 16 == 3) cfg.nnmask_model_file = CONVSDK_RESOURCES_DIR "/mindaes.bin";
  // The canceller's settings, in and a little out of their ranges (taps up
  // to 33 keep a block cheap; the largest filter is the unit test's).
  const uint8_t canceller = in.u8();
  if (canceller % 2 == 1) {
    cfg.alg_AEC_taps = in.u8() % 34;
    cfg.alg_AEC_mode = in.u8() % 120;
    const uint8_t forget = in.u8();
    cfg.alg_AEC_forget = forget % 4 == 0 ? 0.0f : static_cast<float>(forget) / 230.0f;
    cfg.alg_TDE_minMove = static_cast<int8_t>(in.u8());
    cfg.alg_AEC_restart = in.u8() % 3;
    cfg.alg_AES_removed = in.u8() % 5;
    cfg.alg_TDE_confirm = static_cast<int8_t>(in.u8());
    cfg.alg_AEC_robust = static_cast<float>(static_cast<int8_t>(in.u8())) / 8.0f;
    cfg.alg_RES_power = static_cast<int8_t>(in.u8()) % 10;
    cfg.alg_RES_level = static_cast<float>(static_cast<int8_t>(in.u8())) / 16.0f;
    cfg.alg_TDE_keep = in.u8() % 3;
    cfg.alg_TDE_oldPeak = in.u8() % 101;
    cfg.alg_TDE_inRange = in.u8() % 3;
    cfg.alg_SCALE_noLaterFade = in.u8() % 3;
    const uint8_t loading = in.u8();
    cfg.alg_AEC_loading =
        loading % 4 == 0 ? 0.0f : std::pow(10.0f, -static_cast<float>(loading % 12));
    const uint8_t overdrive = in.u8();
    cfg.alg_AEC_overdrive =
        overdrive % 3 == 0 ? 0.0f : 1.0f - static_cast<float>(overdrive) / 2000.0f;
    const uint8_t comfort = in.u8();
    cfg.alg_AES_comfort = comfort % 3 == 0 ? 0.0f : static_cast<float>(comfort) / 50.0f - 0.5f;
  }

  void* h = fe_init(&cfg);
  if (h == nullptr) return 0;
  const int block = FE_BLOCK_BYTES(cfg.sampling_rate);
  static std::vector<char> signal = [] {
    std::vector<char> s(65535 * 16 + 1);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 7));
    return s;
  }();
  int ops = 0;
  int budget = 12800;
  while (!in.empty() && ops++ < 32) {
    const int op = in.u8() % 8;
    int length = in.u16();
    if (op == 4) length *= 16;
    if (op != 5 && op != 6) {
      if (budget <= 0) break;
      length = std::min(length, budget);
      budget -= std::max(length, 1);
    }
    if (op == 5) {
      CheckCode(fe_reset(h, length % 3));
      continue;
    }
    if (op == 6) {
      CheckCode(fe_apply_scale(h, length - 100));
      continue;
    }
    // Exactly the size the header states, in blocks of the rate.
    const size_t room = length <= 0 ? 0 : (static_cast<size_t>(length) + block - 1) / block * block;
    std::vector<char> out(room), tap(room);
    int out_bytes = -1;
    const int code = fe_process(h, signal.data(), signal.data() + 7, length, out.data(),
                                op == 7 ? tap.data() : nullptr, &out_bytes);
    CheckCode(code);
    if (code == FE_OK &&
        (out_bytes < 0 || static_cast<size_t>(out_bytes) > room || out_bytes % block != 0)) {
      std::abort();
    }
  }
  fe_uninit(&h);
  if (h != nullptr) std::abort();
  return 0;
}
