/*
 * Tests the notification centre and the folder lookup. The first tests use a centre of their own,
 * while the main queue test goes through the default one and has to take its observer out again.
 * The path tests change environment variables and the process-wide resource root, and put both
 * back before they end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/system/notification_center.h"
#include "platform/system/paths.h"

namespace lmplatform {
namespace {

TEST(NotificationCenterTest, ObserversRunOnThePostingThreadInOrderAndBySender) {
  NotificationCenter center;
  int sender_a = 0, sender_b = 0;
  std::vector<std::string> calls;
  std::thread::id observer_thread;
  center.addObserver(kApplicationWillResignActive, nullptr, [&](const Notification& n) {
    calls.push_back("any:" + n.name);
    observer_thread = std::this_thread::get_id();
  });
  // Registered for one sender, so the first post, which comes from sender_b, must pass it over.
  // The later post from sender_a reaches both this and the observer before it, in that order.
  center.addObserver(kApplicationWillResignActive, &sender_a,
                     [&](const Notification&) { calls.push_back("a"); });
  center.addObserver(kApplicationDidBecomeActive, nullptr,
                     [&](const Notification&) { calls.push_back("active"); });

  std::thread poster([&] { center.post(kApplicationWillResignActive, &sender_b); });
  // Read before the join: a joined std::thread no longer has the id of the thread it ran.
  const std::thread::id poster_id = poster.get_id();
  poster.join();
  EXPECT_EQ(calls, (std::vector<std::string>{"any:ApplicationWillResignActive"}));
  EXPECT_EQ(observer_thread, poster_id);

  calls.clear();
  center.post(kApplicationWillResignActive, &sender_a);
  EXPECT_EQ(calls, (std::vector<std::string>{"any:ApplicationWillResignActive", "a"}));
}

TEST(NotificationCenterTest, RemovalTakesEffectAtOnceEvenDuringAPost) {
  NotificationCenter center;
  std::vector<std::string> calls;
  // The first observer captures this variable by reference, so it sees the token assigned further
  // down, after its own registration.
  NotificationCenter::Token second = 0;
  const NotificationCenter::Token first =
      center.addObserver(kApplicationDidReceiveMemoryWarning, nullptr, [&](const Notification&) {
        calls.push_back("first");
        center.removeObserver(second);
      });
  second = center.addObserver(kApplicationDidReceiveMemoryWarning, nullptr,
                              [&](const Notification&) { calls.push_back("second"); });
  center.post(kApplicationDidReceiveMemoryWarning);
  // Both entries were copied when the post began; the second is skipped because its removal set
  // the flag.
  EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
  center.removeObserver(first);
  center.removeObserver(first);  // unknown now: ignored
  center.post(kApplicationDidReceiveMemoryWarning);
  EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
}

TEST(NotificationCenterTest, PostOnMainQueueWaitsForTheMainQueue) {
  auto main = ManualQueue::create("main");
  // While this object lives, `main` is the main queue, and it holds posted tasks until drain()
  // runs them on this thread.
  ScopedMainQueue use(main);
  bool on_main = false;
  auto& center = NotificationCenter::defaultCenter();
  const auto token = center.addObserver(kApplicationDidBecomeActive, nullptr,
                                        [&](const Notification&) { on_main = isMainThread(); });
  center.postOnMainQueue(kApplicationDidBecomeActive);
  EXPECT_FALSE(on_main);
  main->drain();
  EXPECT_TRUE(on_main);
  // The default centre outlives the test, and the observer refers to a local variable, so it must
  // not stay registered.
  center.removeObserver(token);
}

// Restores one environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because setenv() may invalidate the pointer getenv()
    // gave.
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      // A variable that was unset before is removed again, not left as an empty text.
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PathsTest, DefaultsLieUnderTheUserDataFolderAndCanBeReplaced) {
  namespace fs = std::filesystem;
  // The process id in the name keeps runs that go on side by side out of each other's folders.
  const fs::path base =
      fs::temp_directory_path() / ("lmplatform_paths_" + std::to_string(getpid()));
  fs::remove_all(base);
  {
    ScopedEnv xdg("XDG_DATA_HOME", base.c_str());
    EXPECT_EQ(paths::documentsDirectory(), (base / "lmvideochat/Documents").string());
    EXPECT_EQ(paths::temporaryDirectory(), (base / "lmvideochat/tmp").string());
    EXPECT_EQ(paths::resourceRoot(), (base / "lmvideochat/Resources").string());
    EXPECT_TRUE(fs::is_directory(base / "lmvideochat/Documents"));
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    // The slash at the end checks that joining the parts does not double it. Only the text is
    // computed here; no folder is created.
    ScopedEnv home("HOME", "/home/someone/");
    EXPECT_EQ(paths::defaultDataDirectory(), "/home/someone/.local/share/lmvideochat");
  }

  const fs::path res = base / "res";
  paths::setResourceRoot(res.string() + "/");
  EXPECT_EQ(paths::resourceRoot(), res.string());
  // The read just above created the root, but nothing is in it yet.
  EXPECT_EQ(paths::pathForResource("LmResources", "bundle"), std::nullopt);
  fs::create_directories(res / "LmResources.bundle");
  std::ofstream(res / "model") << "x";
  EXPECT_EQ(paths::pathForResource("LmResources", "bundle"), (res / "LmResources.bundle").string());
  EXPECT_EQ(paths::pathForResource("model", ""), (res / "model").string());
  // The root is shared by the whole process, so it goes back to the default, which the next block
  // then checks.
  paths::setResourceRoot("");
  {
    ScopedEnv xdg("XDG_DATA_HOME", base.c_str());
    EXPECT_EQ(paths::resourceRoot(), (base / "lmvideochat/Resources").string());
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace lmplatform
