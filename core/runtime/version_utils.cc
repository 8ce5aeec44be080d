/*
 * Builds the version text from the compile date and keeps the latest copy in one string guarded by
 * a mutex. The revision text is joined from macros at compile time, and tracker records are
 * serialized from a JSON object made for each call, so neither touches the shared string.
 */
#include "core/runtime/version_utils.h"

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/runtime/json_writer.h"
#include "core/runtime/log.h"
#include "core/runtime/time_utils.h"

#ifndef CONVSDK_GIT_REVISION
// This and the macros below must be string literals, because GetGitCommitInfo relies on adjacent
// literals being joined.
#define CONVSDK_GIT_REVISION "unknown"
#endif
#ifndef CONVSDK_GIT_AUTHOR
#define CONVSDK_GIT_AUTHOR "unknown"
#endif
#ifndef CONVSDK_GIT_TIME
#define CONVSDK_GIT_TIME "unknown"
#endif
#ifndef CONVSDK_GIT_MESSAGE
#define CONVSDK_GIT_MESSAGE "unknown"
#endif
#ifndef CONVSDK_GIT_BRANCH
#define CONVSDK_GIT_BRANCH "unknown"
#endif

namespace convsdk {

namespace {

constexpr const char* kTag = "VersionUtils";
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Function-local statics are constructed on first use, so a call during another file's static
// initialization still finds them ready.
std::mutex& VersionMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& VersionText() {
  static std::string text;
  return text;
}

}  // namespace

// "Sep 14 2024" gives year 2024, month 9 and day 14, hence "V0.5.6-02B-20240914". A one-digit day
// is padded with a space, which atoi skips. A null date, or any part not found, prints as zeros.
std::string VersionUtils::FormatVersion(const char* build_date) {
  int year = 0;
  int month = 0;
  int day = 0;
  if (build_date != nullptr) {
    const size_t len = strlen(build_date);
    if (len >= 4) year = atoi(build_date + len - 4);
    for (int m = 0; m < 12; ++m) {
      if (strstr(build_date, kMonths[m]) != nullptr) {
        month = m + 1;
        break;
      }
    }
    if (len >= 6) {
      char day_text[3] = {build_date[4], build_date[5], '\0'};
      day = atoi(day_text);
    }
  }
  char text[64];
  snprintf(text, sizeof(text), "V%s.%s.%s-%s-%04d%02d%02d", kMajor, kMiddle, kMinor, kBuild, year,
           month, day);
  return text;
}

std::string VersionUtils::GetVersion() {
  CONV_LOGV(kTag, "VersionUtils::GetVersion major %s middle %s minor %s", kMajor, kMiddle, kMinor);
  // __DATE__ expands here, so the date is when this source file was compiled.
  const std::string text = FormatVersion(__DATE__);
  {
    std::lock_guard<std::mutex> lock(VersionMutex());
    VersionText() = text;
  }
  CONV_LOGV(kTag, "VersionUtils::GetVersion is %s", text.c_str());
  return text;
}

const char* VersionUtils::GetGitCommitInfo() {
  return "revision: " CONVSDK_GIT_REVISION
         "\n"
         "author: " CONVSDK_GIT_AUTHOR
         "\n"
         "time: " CONVSDK_GIT_TIME
         "\n"
         "message: " CONVSDK_GIT_MESSAGE
         "\n"
         "branch: " CONVSDK_GIT_BRANCH;
}

std::string VersionUtils::ShowEventTrackerLog(const std::string& event,
                                              const std::string& interaction_type,
                                              const std::string& task_id) {
  Json::Value record(Json::objectValue);
  record["event"] = event;
  record["interaction_type"] = interaction_type;
  record["log_layer"] = "sdk";
  record["loginfo"] = "mobile_voice_keypoint";
  record["taskid"] = task_id;
  // Milliseconds since 1970 need more than 32 bits.
  record["timestamp"] = static_cast<Json::Int64>(TimeUtils::GetTimeMilliseconds());
  return JsonWriter::Fast(record);
}

}  // namespace convsdk
