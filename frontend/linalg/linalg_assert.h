// Fatal precondition check of the signal-processing containers and kernels.
//
// LINALG_ASSERT(expr) stops the process when expr is false, naming the
// function, the module, the line and the expression:
//   "TDE_init: TDE:57: assertion failed: nummics > 0"
// Unlike assert() it is compiled in every build type (NDEBUG does not remove
// it).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/runtime/log.h"

namespace linalg_detail {

// File name without its directories ("BLAS.cc").
inline const char* linalg_base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Modules of the source files whose names are not the module's own. A file
// that holds two modules lists both; a function belongs to the one that
// prefixes its name ("DelayedBuffer_setDelay" in tde.cc), anything else to
// the first.
struct LinalgModule {
  const char* file;
  const char* first;
  const char* second;
};
inline constexpr LinalgModule kLinalgModules[] = {
    {"BLAS_algebra.cc", "BLAS", nullptr},
    {"tde.cc", "TDE", "DelayedBuffer"},
    {"hmm_epd.cc", "HMMEPD", "HMMTran"},
    {"nn_dtd.cc", "NNDTD", nullptr},
    {"ppf_bank.cc", "PPFBankAnalyzer", "PPFBankSynthesizer"},
    {"fft_wrapper.cc", "FFTWrapper", nullptr},
    {"hpf.cc", "HPF", nullptr},
    {"two_level_aec.cc", "TwoLevelAEC", nullptr},
    {"aux_iva_aec.cc", "AuxIVAAEC", nullptr},
    {"block_mixer.cc", "BlockMixer", nullptr},
    {"pwf_res.cc", "PWFRES", nullptr},
    {"layer_dense.cc", "Dense", nullptr},
    {"layer_gru.cc", "GRU", nullptr},
    {"layer_attention.cc", "Attention", nullptr},
    {"layer_pooling.cc", "MaxPooling", nullptr},
    {"layer_model.cc", "Model", nullptr},
    {"layer_fsmn.cc", "FSMN", nullptr},
    {"layer_sequential_fsmn.cc", "SequentialFSMN", nullptr},
    {"layer_fsmn_sele.cc", "FSMNSele", nullptr},
    {"layer_dfsmn.cc", "DFSMN", nullptr},
    {"feat_fbank.cc", "FeatFBank", nullptr},
    {"dax_opt_fft.cc", "DaxOpt", nullptr},
};

inline bool linalg_names_module(const char* function, const char* module) {
  const size_t n = std::strlen(module);
  return std::strncmp(function, module, n) == 0 && function[n] == '_';
}

// Module of `function` in source file `path`: from the table, else the file
// name without directories and extension ("Matrix.cc" is Matrix). Returns
// the text and sets *length to the characters that belong to the name.
inline const char* linalg_module_name(const char* path, const char* function, int* length) {
  const char* name = linalg_base_name(path);
  for (const LinalgModule& m : kLinalgModules) {
    if (std::strcmp(name, m.file) != 0) continue;
    const char* module =
        m.second != nullptr && linalg_names_module(function, m.second) ? m.second : m.first;
    *length = static_cast<int>(std::strlen(module));
    return module;
  }
  const char* dot = std::strchr(name, '.');
  *length = static_cast<int>(dot != nullptr ? dot - name : std::strlen(name));
  return name;
}

[[noreturn]] inline void linalg_assert_fail(const char* function, const char* file, int line,
                                            const char* expression) {
  int length = 0;
  const char* module = linalg_module_name(file, function, &length);
  convsdk::logsdk::Log::e("linalg", line, "%s: %.*s:%d: assertion failed: %s", function, length,
                          module, line, expression);
  std::fprintf(stderr, "%s: %.*s:%d: assertion failed: %s\n", function, length, module, line,
               expression);
  std::fflush(stderr);
  std::abort();
}

}  // namespace linalg_detail

#define LINALG_ASSERT(expr)                                                     \
  do {                                                                          \
    if (!(expr)) {                                                              \
      ::linalg_detail::linalg_assert_fail(__func__, __FILE__, __LINE__, #expr); \
    }                                                                           \
  } while (0)
