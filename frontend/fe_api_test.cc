#include "frontend/fe_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(FeApiTest, DefaultsAndVersion) {
  fe_config cfg;
  EXPECT_EQ(FE_ERR_NULL, fe_get_defaultParams(nullptr));
  ASSERT_EQ(FE_OK, fe_get_defaultParams(&cfg));
  EXPECT_EQ(nullptr, cfg.aes_model_file);
  EXPECT_EQ(16000, cfg.sampling_rate);
  EXPECT_EQ(FE_ALG_TYPE_AEC, cfg.alg_type);
  EXPECT_EQ(100, cfg.alg_TDE_fixed);
  EXPECT_EQ(300, cfg.alg_TDE_auto);
  EXPECT_EQ(-1, cfg.alg_VAD_delay);
  EXPECT_FLOAT_EQ(-1.0f, cfg.alg_AES_beta_vad);
  EXPECT_STREQ("aes_asr", cfg.asr_src);
  EXPECT_STREQ("20200702;fe aec v2.0.202304", fe_get_version(5));
  EXPECT_STREQ("20200702;fe rtc v2.1.0.20201026", fe_get_version(6));
  EXPECT_STREQ("20200702;alg_type ==> version error", fe_get_version(7));
}

TEST(FeApiTest, InitRejectsUnsupportedConfigurations) {
  struct Case {
    const char* name;
    void (*change)(fe_config*);
  };
  const Case cases[] = {
      {"rate", [](fe_config* c) { c->sampling_rate = 8000; }},
      {"mics", [](fe_config* c) { c->mic_num = 2; }},
      {"sample size", [](fe_config* c) { c->bytes_per_sample = 4; }},
      {"second algorithm", [](fe_config* c) { c->alg_type = FE_ALG_TYPE_RTC; }},
      {"unknown algorithm", [](fe_config* c) { c->alg_type = 9; }},
      {"missing model", [](fe_config* c) { c->aes_model_file = "no/such/mindaes.bin"; }},
  };
  EXPECT_EQ(nullptr, fe_init(nullptr));
  for (const Case& c : cases) {
    fe_config cfg;
    fe_get_defaultParams(&cfg);
    c.change(&cfg);
    EXPECT_EQ(nullptr, fe_init(&cfg)) << c.name;
  }
}

TEST(FeApiTest, ProcessesWholeBlocksOnly) {
  fe_config cfg;
  fe_get_defaultParams(&cfg);
  void* h = fe_init(&cfg);
  ASSERT_NE(nullptr, h);
  std::vector<char> mic(640), ref(640, 0), out(1000), tap(1000);
  for (size_t i = 0; i < mic.size(); ++i) mic[i] = static_cast<char>(i);
  int out_bytes = -1;
  EXPECT_EQ(FE_ERR_LENGTH,
            fe_process(h, mic.data(), ref.data(), 0, out.data(), tap.data(), &out_bytes));
  EXPECT_EQ(FE_ERR_NULL,
            fe_process(h, nullptr, ref.data(), 640, out.data(), tap.data(), &out_bytes));

  ASSERT_EQ(FE_OK, fe_process(h, mic.data(), ref.data(), 640, out.data(), tap.data(), &out_bytes));
  EXPECT_EQ(640, out_bytes);
  EXPECT_EQ(0, std::memcmp(out.data(), mic.data(), 640));
  EXPECT_EQ(0, std::memcmp(tap.data(), mic.data(), 640));

  ASSERT_EQ(FE_OK, fe_process(h, mic.data(), ref.data(), 300, out.data(), nullptr, &out_bytes));
  EXPECT_EQ(0, out_bytes);
  ASSERT_EQ(FE_OK,
            fe_process(h, mic.data() + 300, ref.data(), 20, out.data(), nullptr, &out_bytes));
  EXPECT_EQ(320, out_bytes);
  EXPECT_EQ(0, std::memcmp(out.data(), mic.data(), 320));

  EXPECT_EQ(FE_ERR_RESET_MODE, fe_reset(h, FE_RESET_MODE));
  EXPECT_EQ(FE_ERR_LENGTH, fe_reset(h, 2));
  EXPECT_EQ(FE_OK, fe_reset(h, FE_RESET_MODE_CHAIN));
  EXPECT_EQ(FE_ERR_NULL, fe_reset(nullptr, 1));
  EXPECT_EQ(FE_OK, fe_apply_scale(h, 1000));
  EXPECT_EQ(FE_ERR_LENGTH, fe_apply_scale(h, 0));
  EXPECT_EQ(FE_ERR_NULL, fe_apply_scale(nullptr, 1000));

  EXPECT_EQ(FE_OK, fe_uninit(&h));
  EXPECT_EQ(nullptr, h);
  EXPECT_EQ(FE_ERR_NULL, fe_uninit(&h));
}

}  // namespace
