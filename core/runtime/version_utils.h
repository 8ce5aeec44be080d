// Version text, build record and the event-track record.
#pragma once

#include <string>

namespace convsdk {

class VersionUtils {
 public:
  static constexpr const char* kMajor = "0";
  static constexpr const char* kMiddle = "5";
  static constexpr const char* kMinor = "6";
  static constexpr const char* kBuild = "02B";

  // "V<major>.<middle>.<minor>-<build>-<yyyymmdd>" of the build date; also
  // kept in a process-wide string.
  static std::string GetVersion();

  // The version text for a compiler date such as "Sep 14 2024".
  static std::string FormatVersion(const char* build_date);

  // Fixed text naming the source revision the core was built from.
  static const char* GetGitCommitInfo();

  // One compact JSON line (keys sorted, trailing newline) marking a key
  // moment of the conversation: event, interaction_type, log_layer "sdk",
  // loginfo "mobile_voice_keypoint", taskid and timestamp (ms since 1970).
  static std::string ShowEventTrackerLog(const std::string& event,
                                         const std::string& interaction_type,
                                         const std::string& task_id);
};

}  // namespace convsdk
