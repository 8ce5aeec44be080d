// The dialog policy's clean-up of the debug directory: at every Listening
// the oldest top-level entries go until the recordings fit the size limit.
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "core/audio/audio_engine.h"
#include "core/audio/audio_process_handler.h"
#include "core/config/conv_config.h"
#include "core/conv_types.h"
#include "core/policy/mix_duplex_policy_common.h"
#include "core/policy/mix_duplex_process_policy.h"
#include "core/request/dax_audio_conv.h"
#include "core/runtime/data_utils.h"
#include "core/runtime/log.h"

namespace convsdk {

using mix_duplex::kTag;

namespace {

constexpr int kMaxGovernanceRounds = 500;
constexpr uint64_t kBytesPerMb = 1048576ULL;

bool PathExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

int32_t MixDuplexProcessPolicy::DebugDiskGovernance() {
  ConvConfig* config = parts_.config;
  if (config == nullptr || !config->GetEnableSaveWaves()) return 0;
  CloseRawRecordings();
  const std::string path = config->GetDebugPath();
  const uint64_t kFailed = std::numeric_limits<uint64_t>::max();
  uint64_t total = DataUtils::CalculateDirectorySize(path.c_str(), nullptr, true);
  if (total != kFailed) {
    CONV_LOGV(kTag, "debug path:%s space usage:%ldkbytes, info size:%d", path.c_str(),
              static_cast<long>(total / 1024), static_cast<int>(DataUtils::debug_info.size()));
    const int32_t size_mb = config->GetSaveWavSize();
    const uint64_t limit = size_mb > 0 ? static_cast<uint64_t>(size_mb) * kBytesPerMb : 0;
    for (int round = 0;
         round < kMaxGovernanceRounds && !DataUtils::debug_info.empty() && total >= limit;
         ++round) {
      const std::string oldest = DataUtils::debug_info.front().path;
      const int rc = DataUtils::RmDir(oldest.c_str());
      if (rc != 0 || PathExists(oldest)) {
        // Measuring again would find the same entry: end this round.
        CONV_LOGW(kTag, "remove %s failed, stop governance of debug path.", oldest.c_str());
        break;
      }
      total = DataUtils::CalculateDirectorySize(path.c_str(), nullptr, true);
      if (total == kFailed) break;
    }
    if (total != kFailed) {
      CONV_LOGV(kTag, "debug path:%s space usage:%ldkbytes after governance.", path.c_str(),
                static_cast<long>(total / 1024));
    }
  }
  OpenRawRecordings();
  return 0;
}

}  // namespace convsdk
