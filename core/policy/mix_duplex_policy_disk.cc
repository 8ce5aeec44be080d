// The dialog policy's clean-up of the debug directory: at every Listening
// the oldest top-level entries go until the recordings fit the size limit.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/audio/audio_engine.h"
#include "core/audio/audio_process_handler.h"
#include "core/config/conv_config.h"
#include "core/conv_types.h"
#include "core/policy/mix_duplex_policy_common.h"
#include "core/policy/mix_duplex_process_policy.h"
#include "core/request/dax_audio_conv.h"
#include "core/runtime/data_utils.h"
#include "core/runtime/log.h"
#include "core/runtime/open_files.h"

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
    // One measurement, sorted once; each removal takes its own bytes off the
    // total, so the cost does not grow with every file removed. A file the
    // core still writes stays (removing it would free nothing until it is
    // closed) and keeps counting.
    const std::vector<DirFileInfo> entries = DataUtils::debug_info;
    int removed = 0;
    bool uncertain = false;
    for (const DirFileInfo& entry : entries) {
      if (total < limit || removed >= kMaxGovernanceRounds) break;
      if (OpenFiles::InUse(entry.path)) {
        CONV_LOGV(kTag, "keep %s: it is still being written.", entry.path.c_str());
        continue;
      }
      const int rc = DataUtils::RmDir(entry.path.c_str());
      ++removed;
      if (rc != 0 || PathExists(entry.path)) {
        CONV_LOGW(kTag, "remove %s failed, skip it in governance of debug path.",
                  entry.path.c_str());
        uncertain = true;  // part of it may be gone
        continue;
      }
      total -= std::min(total, entry.bytes);
    }
    if (uncertain) total = DataUtils::CalculateDirectorySize(path.c_str(), nullptr, true);
    if (total != kFailed) {
      CONV_LOGV(kTag, "debug path:%s space usage:%ldkbytes after governance.", path.c_str(),
                static_cast<long>(total / 1024));
    }
  }
  OpenRawRecordings();
  return 0;
}

}  // namespace convsdk
