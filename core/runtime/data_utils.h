// PCM helpers, sound level, channel extraction and the debug directory's
// measurement and removal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace convsdk {

// One entry of a directory measurement.
struct DirFileInfo {
  int64_t mtime = 0;   // modification time, seconds since 1970
  int64_t size = 0;    // bytes; 0 for a directory
  std::string path;    // directory, "/" and the entry name
  uint64_t bytes = 0;  // what the entry adds to the measured total (a directory: its tree)
};

class DataUtils {
 public:
  // Filled by CalculateDirectorySize with the entries directly below the
  // root, oldest modification time first.
  static std::vector<DirFileInfo> debug_info;

  // Copies byte_count / 2 16-bit samples (memory order); nothing below 2 bytes.
  static void ByteArrayToShortArray(const char* bytes, int byte_count, short* samples);

  // Writes each sample as two bytes in memory order; nothing below 1 sample.
  static void ShortArrayToByteArray(const short* samples, int sample_count, char* bytes);

  // Sound level of 16-bit PCM: `db` in -160..0, `level` in 0..100. Fewer than
  // two bytes count as silence (-160 dB, level 0). A null buffer logs an error
  // and leaves the outputs untouched.
  static void CalSoundLevelInDB(const char* pcm, int byte_count, int* level, float* db);

  // From interleaved 16-bit stereo (`channels` 2) copies `channel` (0 or 1)
  // into `dst` and returns the bytes written (half the length). Any other
  // channel count or channel copies nothing and returns `len`.
  static int GetChannelData(const unsigned char* src, int len, int channels, unsigned char* dst,
                            int channel);

  // Byte total of a directory tree, leaving out the debug log and its backup.
  // Opens `sub_dir` when given, else `root`; returns all bits set when that
  // directory cannot be opened. With a root (and `record`), debug_info is
  // refilled with the root's direct entries, sorted once at the end (oldest
  // first; among equal times the entry read later first). Symbolic links
  // are measured as links and never followed.
  static uint64_t CalculateDirectorySize(const char* root, const char* sub_dir, bool record);

  // Removes a file, a symbolic link (never followed), or a directory with
  // everything in it. 0 also when the path does not exist; -1 when its status
  // cannot be read.
  static int RmDir(const char* path);
};

}  // namespace convsdk
