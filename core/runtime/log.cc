/*
 * Formats a log line once, under one mutex, and hands the same text to the console, a host
 * callback and a file. The level functions all end in Log::p, which tests the thresholds before it
 * builds prefix, message and time in stack buffers. Setters and getters take the same mutex, so no
 * setting changes in the middle of a line. The mutex is not recursive: code that holds it must not
 * log, which is why the set-up and rotation functions log only after their locked block has ended.
 */
#include "core/runtime/log.h"

#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#elif defined(__APPLE__)
#include <pthread.h>
#endif

#include <cstdio>
#include <cstring>

#include "core/runtime/time_utils.h"

namespace convsdk {
namespace logsdk {

namespace {

constexpr const char* kTag = "Log";
constexpr const char* kDefaultFileTag = "debug.log";
constexpr int32_t kDefaultFileCount = 10;
constexpr int32_t kDefaultFileSizeMb = 50;

// The kernel's thread id on Linux; on Apple systems a 64-bit id cut to unsigned; 0 elsewhere.
unsigned ThreadId() {
#if defined(__linux__)
  return static_cast<unsigned>(syscall(SYS_gettid));
#elif defined(__APPLE__)
  uint64_t id = 0;
  pthread_threadid_np(nullptr, &id);
  return static_cast<unsigned>(id);
#else
  return 0;
#endif
}

// Clamps the level so that it stays inside the five letters: -1 gives "V", 9 gives "E". The host
// callback still receives the level unclamped.
const char* LevelLetter(int32_t level) {
  if (level < kLogLevelVerbose) level = kLogLevelVerbose;
  if (level > kLogLevelError) level = kLogLevelError;
  return PosixLogLevels[level];
}

}  // namespace

// The thresholds and flags are atomic because Enabled reads them without the mutex.
std::atomic<int32_t> Log::silence_log_level{kLogLevelVerbose};
std::atomic<int32_t> Log::silence_log_handler_level{kLogLevelInfo};
std::atomic<bool> Log::debug_to_file{false};
std::atomic<bool> Log::host_installed{false};
// A plain pointer used under the mutex; host_installed mirrors it for Enabled, so both must change
// together.
LogCallback Log::log_method = nullptr;
void* Log::user_handler = nullptr;
// The logger's state is never destroyed: a thread that outlives the host's
// objects (a detached worker finishing at process exit) may still log while
// static objects are being torn down.
std::string& Log::tag_id = *new std::string;
RecordingStream& Log::debug_stream = *new RecordingStream;
std::string& Log::debug_dir_path = *new std::string;
std::string& Log::file_tag = *new std::string(kDefaultFileTag);
std::string& Log::debug_file_name = *new std::string;
int32_t Log::max_file_count = kDefaultFileCount;
int32_t Log::max_file_size = kDefaultFileSizeMb;
FILE* Log::console_stream = nullptr;

// Created on the first call, which C++ makes thread-safe, and never freed, so late threads can
// still lock it.
std::mutex& Log::instance() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

// A variadic function cannot pass its "..." on, so each one packs the arguments into a va_list for
// p.
#define CONVSDK_LOG_LEVEL_FN(name, level)                           \
  void Log::name(const char* tag, int line, const char* fmt, ...) { \
    va_list args;                                                   \
    va_start(args, fmt);                                            \
    p(level, tag, line, fmt, args);                                 \
    va_end(args);                                                   \
  }

CONVSDK_LOG_LEVEL_FN(v, kLogLevelVerbose)
CONVSDK_LOG_LEVEL_FN(d, kLogLevelDebug)
CONVSDK_LOG_LEVEL_FN(i, kLogLevelInfo)
CONVSDK_LOG_LEVEL_FN(w, kLogLevelWarning)
CONVSDK_LOG_LEVEL_FN(e, kLogLevelError)

#undef CONVSDK_LOG_LEVEL_FN

void Log::l(int32_t level, const char* tag, int line, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  p(level, tag, line, fmt, args);
  va_end(args);
}

// The caller must not hold the mutex. The va_list can be walked only once, so the message is
// formatted one time and reused for each sink.
void Log::p(int32_t level, const char* tag, int line, const char* fmt, va_list args) {
  std::lock_guard<std::mutex> lock(instance());
  if (fmt == nullptr) return;
  const int32_t console_level = silence_log_level.load();
  const bool to_console = level >= console_level;
  const bool to_host = log_method != nullptr && level >= silence_log_handler_level.load();
  // File output alone does not keep a line alive. With console at 3 and host at 2, an info line
  // (2) goes on for the host, while a debug line (1) stops here and is not saved either.
  if (!to_console && !to_host) return;

  char prefix[512];
  if (tag != nullptr) {
    snprintf(prefix, sizeof(prefix), "LumoRa::%s:%d", tag, line);
  } else {
    snprintf(prefix, sizeof(prefix), "LumoRa::");
  }

  char message[kMaxMessageLen + 1];
  // After a negative result the buffer's content cannot be relied on, so the line goes out with an
  // empty message.
  if (vsnprintf(message, sizeof(message), fmt, args) < 0) message[0] = '\0';
  message[kMaxMessageLen] = '\0';

  char now[64];
  TimeUtils::FormatTime(now, sizeof(now));
  const char* letter = LevelLetter(level);
  const unsigned pid = static_cast<unsigned>(getpid());
  const unsigned tid = ThreadId();

  if (to_console) {
    FILE* out = console_stream != nullptr ? console_stream : stdout;
    fprintf(out, "%s %u %u %s [%s] %s\n", letter, pid, tid, now, prefix, message);
  }
  if (to_host) {
    char host_line[kMaxHostLineLen + 1];
    // Over-long lines are cut to the buffer on purpose.
    if (snprintf(host_line, sizeof(host_line), "[%s] %s %u %u %s [%s] %s", tag_id.c_str(), letter,
                 pid, tid, now, prefix, message) < 0) {
      host_line[0] = '\0';
    }
    host_line[kMaxHostLineLen] = '\0';
    // A host callback that throws must not take the logging thread with it;
    // it cannot be logged through itself, so the console says it.
    try {
      log_method(static_cast<ConvLogLevel>(level), host_line, user_handler);
    } catch (...) {
      FILE* out = console_stream != nullptr ? console_stream : stdout;
      fprintf(out, "E %u %u %s [LumoRa::Log] the host's log callback failed\n", pid, tid, now);
    }
  }
  // The flag is public and can be cleared from outside while the stream is still open, so both are
  // tested.
  if (debug_to_file.load() && debug_stream.is_open()) {
    debug_stream << letter << " " << now << " [" << prefix << "] " << message << '\n';
    // Pushes each line out at once, so it can be read while the file is still open.
    debug_stream.flush();
  }
}

void Log::InitEventTrackLog(LogCallback callback, int32_t handler_level, void* user) {
  {
    std::lock_guard<std::mutex> lock(instance());
    if (callback != nullptr) {
      log_method = callback;
      host_installed.store(true);
    }
    // Threshold and user pointer are replaced even when the callback is null; a null user clears
    // the old pointer.
    silence_log_handler_level.store(handler_level);
    user_handler = user;
  }
  // Takes the mutex again through p, so it has to stay outside the block above or it would
  // deadlock.
  if (user != nullptr) d(kTag, __LINE__, "InitEventTrackLog attach to %p", user);
}

// The callback runs under this mutex, so once this returns no callback is still using the
// forgotten pointer.
void Log::ForgetUser(void* user) {
  std::lock_guard<std::mutex> lock(instance());
  if (user != nullptr && user_handler == user) user_handler = nullptr;
}

void Log::CloseLogSave() {
  std::lock_guard<std::mutex> lock(instance());
  debug_to_file.store(false);
  if (debug_stream.is_open()) debug_stream.close();
  // Drops error bits left by a failed write, so that they do not carry over to the next file.
  debug_stream.clear();
}

void Log::SetEventTrackId(const std::string& id) {
  std::lock_guard<std::mutex> lock(instance());
  tag_id = id;
}

void Log::SetLogLevel(int32_t level) {
  std::lock_guard<std::mutex> lock(instance());
  silence_log_level.store(level);
}

int32_t Log::InitLogSave(const char* directory, const char* file_name, int32_t file_count,
                         int32_t file_size_mb) {
  if (directory == nullptr || file_name == nullptr || file_count < 1 || file_size_mb < 1) {
    return -1;
  }
  std::lock_guard<std::mutex> lock(instance());
  debug_dir_path = directory;
  file_tag = file_name;
  max_file_count = file_count;
  max_file_size = file_size_mb;
  // The new directory, name and limits are already stored, but debug_file_name still names the
  // open file. The next UpdateLogFile therefore applies the new size limit to the old path.
  if (debug_to_file.load()) return 0;
  debug_file_name = debug_dir_path + "/" + file_tag;
  if (debug_stream.is_open()) debug_stream.close();
  debug_stream.clear();
  debug_stream.open(debug_file_name, std::ios::out | std::ios::app);
  if (!debug_stream.is_open()) return -2;
  debug_to_file.store(true);
  return 0;
}

int32_t Log::UpdateLogFile() {
  std::string failed_path;
  {
    std::lock_guard<std::mutex> lock(instance());
    if (!debug_to_file.load()) return 0;
    // Closing first writes out what is buffered, so the size read below is complete, and the
    // rename does not leave the stream attached to the backup.
    if (debug_stream.is_open()) debug_stream.close();
    debug_stream.clear();
    struct stat st;
    // Widened before multiplying: 2048 MB is 2147483648 bytes, one more than an int32_t holds.
    const long long limit = static_cast<long long>(max_file_size) * 1048576LL;
    // When stat fails, for example because the file was deleted, nothing is renamed and the open
    // below creates a new file.
    if (stat(debug_file_name.c_str(), &st) == 0 && static_cast<long long>(st.st_size) >= limit) {
      const std::string backup = debug_file_name + ".1";
      // On POSIX this replaces an earlier ".1" file.
      std::rename(debug_file_name.c_str(), backup.c_str());
    }
    debug_stream.open(debug_file_name, std::ios::out | std::ios::app);
    if (!debug_stream.is_open()) {
      debug_to_file.store(false);
      failed_path = debug_file_name;
    }
  }
  // Reported after the mutex is released, and with file output already off, so the line reaches
  // only the other sinks.
  if (!failed_path.empty()) e(kTag, __LINE__, "cannot open debug log %s.", failed_path.c_str());
  return 0;
}

// The copy is made under the mutex, so a later SetEventTrackId cannot change what the caller
// holds.
std::string Log::GetEventTrackId() {
  std::lock_guard<std::mutex> lock(instance());
  return tag_id;
}

std::string Log::GetDebugFileName() {
  std::lock_guard<std::mutex> lock(instance());
  return debug_file_name;
}

std::string Log::GetFileTag() {
  std::lock_guard<std::mutex> lock(instance());
  return file_tag;
}

int32_t Log::GetMaxFileCount() {
  std::lock_guard<std::mutex> lock(instance());
  return max_file_count;
}

int32_t Log::GetMaxFileSize() {
  std::lock_guard<std::mutex> lock(instance());
  return max_file_size;
}

void* Log::GetUserHandler() {
  std::lock_guard<std::mutex> lock(instance());
  return user_handler;
}

bool Log::HasLogMethod() {
  std::lock_guard<std::mutex> lock(instance());
  return log_method != nullptr;
}

// Repeats the initial values of the definitions above; a new piece of state needs a line in both
// places.
void Log::ResetState() {
  std::lock_guard<std::mutex> lock(instance());
  silence_log_level.store(kLogLevelVerbose);
  silence_log_handler_level.store(kLogLevelInfo);
  debug_to_file.store(false);
  log_method = nullptr;
  host_installed.store(false);
  user_handler = nullptr;
  tag_id.clear();
  if (debug_stream.is_open()) debug_stream.close();
  debug_stream.clear();
  debug_dir_path.clear();
  file_tag = kDefaultFileTag;
  debug_file_name.clear();
  max_file_count = kDefaultFileCount;
  max_file_size = kDefaultFileSizeMb;
  console_stream = nullptr;
}

void Log::SetConsole(FILE* stream) {
  std::lock_guard<std::mutex> lock(instance());
  console_stream = stream;
}

}  // namespace logsdk
}  // namespace convsdk
