/*
 * Reads the process's threads from /proc/self/task and polls in 1 ms steps, with a limit on each
 * polling loop. Gate instead uses a condition variable and has no timeout: a worker parks in
 * WaitOpen, the test returns from WaitEntered, then Open releases the worker.
 */
#include "tests/support/threads.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace convsdk {
namespace test {

int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

int BaselineThreadCount() {
  pid_t tid = 0;
  // The join orders the write to tid before its use below, so no lock is needed.
  std::thread([&tid] { tid = CurrentThreadId(); }).join();
  // The joined thread's kernel task may linger a moment after the join, on
  // a loaded machine for longer than any fixed pause.
  WaitUntilEnded(tid);
  return ThreadCount();
}

int WaitThreadCount(int expected) {
  int count = ThreadCount();
  // Sleeps at most 2000 times. A count below the expected one also ends the wait, so callers must
  // compare the result.
  for (int i = 0; i < 2000 && count > expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = ThreadCount();
  }
  return count;
}

pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool WaitUntilBlocked(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (int i = 0; i < 10000; ++i) {
    std::ifstream stat(path);
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The thread name may itself contain ')', so the last one counts: in "12 (a) b) S" it is at
    // index 8 and the state at 10.
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size()) return false;
    if (line[paren + 2] == 'S') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool WaitUntilEnded(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid);
  for (int i = 0; i < 10000; ++i) {
    if (access(path.c_str(), F_OK) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void Gate::WaitOpen() {
  std::unique_lock<std::mutex> lock(mutex_);
  entered_ = true;
  cond_.notify_all();
  cond_.wait(lock, [this] { return open_; });
}

void Gate::WaitEntered() {
  std::unique_lock<std::mutex> lock(mutex_);
  cond_.wait(lock, [this] { return entered_; });
}

void Gate::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing resets this flag, so later WaitOpen calls return at once.
  open_ = true;
  cond_.notify_all();
}

bool Gate::IsOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

}  // namespace test
}  // namespace convsdk
