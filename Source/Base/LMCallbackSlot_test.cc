#include "Source/Base/LMCallbackSlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Slot = LMCallbackSlot<std::function<void(std::vector<std::string>&)>>;

// Whether another thread can read `slot` within two seconds: false while
// the slot's lock is held on this thread.
bool ReadableFromAnotherThread(const Slot& slot) {
  auto read = std::make_shared<std::promise<void>>();
  std::future<void> done = read->get_future();
  std::thread reader([&slot, read] {
    slot.get();
    read->set_value();
  });
  const bool readable = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  if (readable) {
    reader.join();
  } else {
    reader.detach();  // it reads once the lock is released
  }
  return readable;
}

// Captured by a callback (through a shared pointer, so the callback can be
// copied): reports, when the callback is destroyed, whether the slot could
// be read then.
struct ReadsSlotWhenDestroyed {
  ReadsSlotWhenDestroyed(const Slot* s, std::shared_ptr<std::atomic<int>> r)
      : slot(s), readable(std::move(r)) {}
  ~ReadsSlotWhenDestroyed() { readable->store(ReadableFromAnotherThread(*slot) ? 1 : 0); }

  const Slot* slot;
  std::shared_ptr<std::atomic<int>> readable;  // -1: not destroyed yet
};

TEST(LMCallbackSlotTest, ACallbackMayReadAndReplaceItsOwnSlotWhileItRuns) {
  Slot slot;
  std::vector<std::string> calls;
  auto alive = std::make_shared<int>(7);
  slot.set([&slot, alive](std::vector<std::string>& out) {
    // Reading the slot from inside gives this callback (no lock is held).
    EXPECT_TRUE(slot.load() != nullptr);
    slot.set([](std::vector<std::string>& o) { o.push_back("second"); });
    // Replaced, and still alive until it returns: the caller holds it.
    EXPECT_TRUE(ReadableFromAnotherThread(slot));
    out.push_back("first " + std::to_string(*alive));
  });
  std::weak_ptr<int> watch = alive;
  alive.reset();

  if (auto cb = slot.load()) (*cb)(calls);
  EXPECT_TRUE(watch.expired());  // the caller's reference was the last one
  if (auto f = slot.get()) f(calls);
  slot.set(nullptr);
  EXPECT_EQ(slot.load(), nullptr);
  EXPECT_FALSE(slot.get());
  EXPECT_EQ(calls, (std::vector<std::string>{"first 7", "second"}));
}

TEST(LMCallbackSlotTest, ThePreviousCallbackIsDestroyedWithNoLockHeld) {
  Slot slot;
  auto readable = std::make_shared<std::atomic<int>>(-1);
  slot.set([guard = std::make_shared<ReadsSlotWhenDestroyed>(&slot, readable)](
               std::vector<std::string>&) {});
  ASSERT_EQ(readable->load(), -1);
  slot.set([](std::vector<std::string>&) {});  // replacing destroys the first
  EXPECT_EQ(readable->load(), 1);

  // A copy handed out earlier outlives the slot's own reference; the last
  // holder destroys it, also with no lock held.
  readable->store(-1);
  slot.set([guard = std::make_shared<ReadsSlotWhenDestroyed>(&slot, readable)](
               std::vector<std::string>&) {});
  auto held = slot.load();
  slot.set(nullptr);
  EXPECT_EQ(readable->load(), -1);
  held.reset();
  EXPECT_EQ(readable->load(), 1);
}

TEST(LMCallbackSlotTest, ReadersRunWhileAnotherThreadReplaces) {
  Slot slot;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      slot.set([i](std::vector<std::string>& out) { out.push_back(std::to_string(i)); });
    }
    stop = true;
  });
  std::vector<std::string> out;
  while (!stop.load()) {
    if (auto f = slot.get()) f(out);
  }
  writer.join();
  slot.load()->operator()(out);
  EXPECT_EQ(out.back(), "1999");
}

}  // namespace
