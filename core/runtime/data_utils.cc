/*
 * Works on 16-bit PCM in the caller's buffers and measures or deletes directory trees. The PCM
 * functions keep no state between calls. CalculateDirectorySize calls itself for each
 * sub-directory, and only a call with a root passes its entries through RecordEntries into
 * debug_info. That list is static and has no lock here, so measuring with a root and reading the
 * list must take turns.
 */
#include "core/runtime/data_utils.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "core/runtime/log.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "DataUtils";
// 160 / 4.5 as the nearest float (0x420E38E4).
constexpr float kDbFactor = 35.555557f;
constexpr float kMinDb = -160.0f;

int16_t SampleAt(const char* pcm, int index) {
  int16_t s;
  memcpy(&s, pcm + 2 * index, sizeof(s));
  return s;
}

// Merges the entries of one measurement (in reading order) into the list,
// sorting once: oldest first, and among equal times the entry read later
// first, ahead of entries the list held before.
void RecordEntries(std::vector<DirFileInfo>* read) {
  // Entries A then B read with time 5, and C already held with time 5, are merged as B, A, C, and
  // the stable sort keeps that order.
  std::vector<DirFileInfo> merged;
  merged.reserve(read->size() + DataUtils::debug_info.size());
  std::move(read->rbegin(), read->rend(), std::back_inserter(merged));
  std::move(DataUtils::debug_info.begin(), DataUtils::debug_info.end(), std::back_inserter(merged));
  std::stable_sort(merged.begin(), merged.end(),
                   [](const DirFileInfo& a, const DirFileInfo& b) { return a.mtime < b.mtime; });
  DataUtils::debug_info = std::move(merged);
}

}  // namespace

std::vector<DirFileInfo> DataUtils::debug_info;

void DataUtils::ByteArrayToShortArray(const char* bytes, int byte_count, short* samples) {
  if (bytes == nullptr || samples == nullptr || byte_count < 2) return;
  memcpy(samples, bytes, static_cast<size_t>(byte_count / 2) * sizeof(short));
}

void DataUtils::ShortArrayToByteArray(const short* samples, int sample_count, char* bytes) {
  if (samples == nullptr || bytes == nullptr || sample_count < 1) return;
  for (int i = 0; i < sample_count; ++i) {
    // The unsigned copy makes the shift bring in zeros: -2 becomes 0xFFFE and is written as FE,
    // then FF.
    const uint16_t u = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<char>(u & 0xff);
    bytes[2 * i + 1] = static_cast<char>(u >> 8);
  }
}

void DataUtils::CalSoundLevelInDB(const char* pcm, int byte_count, int* level, float* db) {
  if (pcm == nullptr) {
    CONV_LOGE(kTag, "CalSoundLevelInDB buffer is nullptr!");
    return;
  }
  float value = kMinDb;
  const int n = byte_count / 2;
  if (n >= 1) {
    // Starting at 1 keeps log10 away from zero: 160 zero samples give about -238 dB, which is then
    // raised to -160. The sum has 64 bits because 65536 full-scale samples already reach 2^31.
    int64_t sum = 1;
    for (int i = 0; i < n; ++i) {
      const int32_t s = SampleAt(pcm, i);
      sum += s < 0 ? -s : s;
    }
    value = kDbFactor * std::log10(static_cast<float>(sum) / static_cast<float>(n)) - 160.0f;
    if (value < kMinDb) value = kMinDb;
    if (value > 0.0f) value = 0.0f;
  }
  if (db != nullptr) *db = value;
  // Maps -160..0 linearly to 0..100 and drops the fraction: -53.333 dB gives 66.67, so level 66.
  if (level != nullptr) *level = static_cast<int>(value * 0.625f + 100.0f);
}

int DataUtils::GetChannelData(const unsigned char* src, int len, int channels, unsigned char* dst,
                              int channel) {
  if (channels != 2 || (channel != 0 && channel != 1)) return len;
  if (src == nullptr || dst == nullptr || len <= 0) return 0;
  // An incomplete last frame is dropped: 10 bytes give 2 frames and a result of 4. Writing never
  // overtakes reading, so dst may equal src.
  const int frames = len / 4;
  const int offset = channel * 2;
  for (int f = 0; f < frames; ++f) {
    dst[2 * f] = src[4 * f + offset];
    dst[2 * f + 1] = src[4 * f + offset + 1];
  }
  return frames * 2;
}

uint64_t DataUtils::CalculateDirectorySize(const char* root, const char* sub_dir, bool record) {
  // Clearing comes before opendir, so a root that cannot be opened leaves the list empty. Without
  // record the old entries stay and the new ones are merged in.
  if (root != nullptr && record) debug_info.clear();
  const char* dir_path = sub_dir != nullptr ? sub_dir : root;
  if (dir_path == nullptr) return UINT64_MAX;
  DIR* dir = opendir(dir_path);
  if (dir == nullptr) {
    perror("opendir");
    return UINT64_MAX;
  }
  const std::string log_name = logsdk::Log::GetFileTag();
  uint64_t total = 0;
  std::vector<DirFileInfo> read;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    const std::string path = std::string(dir_path) + "/" + entry->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      perror(path.c_str());
      continue;
    }
    DirFileInfo info;
    info.mtime = static_cast<int64_t>(st.st_mtime);
    info.path = path;
    if (S_ISDIR(st.st_mode)) {
      // The null root makes the nested call return only its sum, so deeper entries stay out of
      // debug_info.
      const uint64_t sub = CalculateDirectorySize(nullptr, path.c_str(), false);
      // A sub-directory that cannot be opened counts as empty.
      if (sub != UINT64_MAX) {
        total += sub;
        info.bytes = sub;
      }
      info.size = 0;
      if (root != nullptr) read.push_back(std::move(info));
    } else {
      // The tag may stand anywhere in the path, so a tag of debug.log also leaves out debug.log.1.
      // An empty tag would match every path, hence the test for it.
      if (!log_name.empty() && path.find(log_name) != std::string::npos) continue;
      total += static_cast<uint64_t>(st.st_size);
      info.size = static_cast<int64_t>(st.st_size);
      info.bytes = static_cast<uint64_t>(st.st_size);
      if (root != nullptr) read.push_back(std::move(info));
    }
  }
  closedir(dir);
  if (root != nullptr) RecordEntries(&read);
  return total;
}

int DataUtils::RmDir(const char* path) {
  if (path == nullptr) return 0;
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      CONV_LOGW(kTag, "%s is not access", path);
      return 0;
    }
    CONV_LOGE(kTag, "get directory stat error");
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = opendir(path);
    if (dir != nullptr) {
      // The names are gathered and the directory closed before anything is deleted, so removals do
      // not disturb the reading and a deep tree does not hold one descriptor per level.
      std::vector<std::string> children;
      while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        children.push_back(std::string(path) + "/" + entry->d_name);
      }
      closedir(dir);
      for (const std::string& child : children) RmDir(child.c_str());
    }
    rmdir(path);
  } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
    unlink(path);
  } else {
    CONV_LOGE(kTag, "unknow file type!");
  }
  return 0;
}

}  // namespace convsdk
