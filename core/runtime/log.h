// The one logger of the conversation core and the audio front end.
//
// Every call names a tag (class or module), the source line and a printf
// format. The line is formatted once and written, under one process-wide
// mutex, to up to three sinks: the console (standard output), the host's log
// callback and, when saving is on, the file "debug.log" in the debug
// directory.
//
//   CONV_LOGI("ConvEngine", "Connect with state(%s)", s);
//
// The CONV_LOG* macros pass the caller's __LINE__ and test the level before
// any argument is evaluated, so a line that reaches no sink costs no
// formatting and no argument building (Log::v and friends still work and
// always evaluate their arguments).
//
// The host callback runs while the logging mutex is held: it must return
// quickly and must never call back into the core.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "core/runtime/open_files.h"

#if defined(__GNUC__) || defined(__clang__)
#define CONVSDK_PRINTF_FORMAT(fmt_index, first_arg) \
  __attribute__((format(printf, fmt_index, first_arg)))
#else
#define CONVSDK_PRINTF_FORMAT(fmt_index, first_arg)
#endif

namespace convsdk {

// The host's level type (core/conv_types.h), with the same numbers as
// logsdk::LogLevel; declared here so that the logger needs nothing above it.
enum ConvLogLevel : int32_t;

namespace logsdk {

// The same numbers as convsdk::ConvLogLevel.
enum LogLevel : int32_t {
  kLogLevelVerbose = 0,
  kLogLevelDebug = 1,
  kLogLevelInfo = 2,
  kLogLevelWarning = 3,
  kLogLevelError = 4,
};

// Level letters, indexed by level.
inline constexpr const char* PosixLogLevels[] = {"V", "D", "I", "W", "E"};

// Host log callback: the level, the whole host line and the user pointer
// given to InitEventTrackLog.
using LogCallback = void (*)(ConvLogLevel level, const char* line, void* user);

class Log {
 public:
  // Message text limit (characters) and host line limit (characters).
  static constexpr int kMaxMessageLen = 3583;
  static constexpr int kMaxHostLineLen = 4095;

  static void v(const char* tag, int line, const char* fmt, ...) CONVSDK_PRINTF_FORMAT(3, 4);
  static void d(const char* tag, int line, const char* fmt, ...) CONVSDK_PRINTF_FORMAT(3, 4);
  static void i(const char* tag, int line, const char* fmt, ...) CONVSDK_PRINTF_FORMAT(3, 4);
  static void w(const char* tag, int line, const char* fmt, ...) CONVSDK_PRINTF_FORMAT(3, 4);
  static void e(const char* tag, int line, const char* fmt, ...) CONVSDK_PRINTF_FORMAT(3, 4);
  // At a level chosen at run time (0-4).
  static void l(int32_t level, const char* tag, int line, const char* fmt, ...)
      CONVSDK_PRINTF_FORMAT(4, 5);

  // True when a line of `level` reaches some sink: the console, or an
  // installed host callback. The same test Log::p makes under its mutex,
  // read without it (a level changed at this moment may go either way).
  static bool Enabled(int32_t level) {
    return level >= silence_log_level.load(std::memory_order_relaxed) ||
           (host_installed.load(std::memory_order_relaxed) &&
            level >= silence_log_handler_level.load(std::memory_order_relaxed));
  }

  // Formats one line and writes it to the sinks its level reaches.
  static void p(int32_t level, const char* tag, int line, const char* fmt, va_list args)
      CONVSDK_PRINTF_FORMAT(4, 0);

  // Installs the host callback (a null callback keeps an installed one), sets
  // the host threshold and the user pointer. The callback stays installed for
  // the life of the process.
  static void InitEventTrackLog(LogCallback callback, int32_t handler_level, void* user);

  // Forgets the user pointer handed to the host callback when it is `user`
  // (an object that goes away); any other pointer stays.
  static void ForgetUser(void* user);

  // Closes the debug log and switches file output off (the last entry
  // object went away); a later InitLogSave opens it again.
  static void CloseLogSave();

  // The current task id, printed first in every host line.
  static void SetEventTrackId(const std::string& id);

  // Console threshold.
  static void SetLogLevel(int32_t level);

  // Opens "<directory>/<file_name>" for appending. -1: null directory or file
  // name, count or size below 1; -2: the file cannot be opened; 0 otherwise
  // (also when file output is already on: the open file is kept).
  static int32_t InitLogSave(const char* directory, const char* file_name, int32_t file_count,
                             int32_t file_size_mb);

  // Rotates the debug log: a file at or over the size limit is renamed to its
  // name with ".1" appended, then the file is reopened. Returns 0.
  static int32_t UpdateLogFile();

  // The logging mutex.
  static std::mutex& instance();

  // Read-only views of the process-wide state.
  static std::string GetEventTrackId();
  static std::string GetDebugFileName();
  static std::string GetFileTag();  // the log file name, "debug.log" by default
  static int32_t GetMaxFileCount();
  static int32_t GetMaxFileSize();  // MB
  static bool HasLogMethod();
  static void* GetUserHandler();

  // Console threshold [0] and host callback threshold [2].
  static std::atomic<int32_t> silence_log_level;
  static std::atomic<int32_t> silence_log_handler_level;
  // File output on. The entry object clears it when the file cannot be set up.
  static std::atomic<bool> debug_to_file;
  // A host callback is installed (log_method is not null).
  static std::atomic<bool> host_installed;

 private:
  // The test seam (tests/support/log_capture.h) resets the state and
  // redirects the console.
  friend class LogCapture;

  // Puts every piece of process-wide state back to its initial value
  // (closes the file, removes the callback, console to stdout).
  static void ResetState();
  // Sends console lines to `stream` instead of stdout (null means stdout
  // again). The stream must outlive its use.
  static void SetConsole(FILE* stream);

  static LogCallback log_method;
  static void* user_handler;
  static std::string& tag_id;
  static RecordingStream& debug_stream;
  static std::string& debug_dir_path;
  static std::string& file_tag;
  static std::string& debug_file_name;
  static int32_t max_file_count;
  static int32_t max_file_size;
  static FILE* console_stream;
};

}  // namespace logsdk
}  // namespace convsdk

// Logs at one level with the caller's line; the arguments are evaluated only
// when the level reaches a sink.
#define CONV_LOG_AT(fn, level, tag, ...)                        \
  do {                                                          \
    if (::convsdk::logsdk::Log::Enabled(level)) {               \
      ::convsdk::logsdk::Log::fn((tag), __LINE__, __VA_ARGS__); \
    }                                                           \
  } while (0)

// Logs at a level chosen at run time.
#define CONV_LOG(level, tag, ...)                                               \
  do {                                                                          \
    const int32_t conv_log_level_ = (level);                                    \
    if (::convsdk::logsdk::Log::Enabled(conv_log_level_)) {                     \
      ::convsdk::logsdk::Log::l(conv_log_level_, (tag), __LINE__, __VA_ARGS__); \
    }                                                                           \
  } while (0)

#define CONV_LOGV(tag, ...) CONV_LOG_AT(v, ::convsdk::logsdk::kLogLevelVerbose, tag, __VA_ARGS__)
#define CONV_LOGD(tag, ...) CONV_LOG_AT(d, ::convsdk::logsdk::kLogLevelDebug, tag, __VA_ARGS__)
#define CONV_LOGI(tag, ...) CONV_LOG_AT(i, ::convsdk::logsdk::kLogLevelInfo, tag, __VA_ARGS__)
#define CONV_LOGW(tag, ...) CONV_LOG_AT(w, ::convsdk::logsdk::kLogLevelWarning, tag, __VA_ARGS__)
#define CONV_LOGE(tag, ...) CONV_LOG_AT(e, ::convsdk::logsdk::kLogLevelError, tag, __VA_ARGS__)
