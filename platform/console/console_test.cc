/*
 * Checks that lines printed by four threads at once reach a scoped capture whole, and that the
 * sink installed before the capture receives lines again once it ends.
 */
#include "platform/console/console.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/platform/console_capture.h"

namespace lmplatform {
namespace {

TEST(ConsoleTest, CaptureCollectsWholeLinesFromAnyThreadAndRestoresTheSink) {
  std::vector<std::string> outer;
  console::Sink before = console::setSink([&](const std::string& line) { outer.push_back(line); });
  {
    console::ScopedCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 50; ++i) console::print("line " + std::to_string(t));
      });
    }
    // All writers must finish before the lines are read; 4 threads of 50 lines give the 200
    // expected below.
    for (auto& th : threads) th.join();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 200u);
    for (const auto& l : lines) EXPECT_EQ(l.rfind("line ", 0), 0u) << l;
  }
  console::print("after");
  // Removes the sink that refers to `outer` before that vector goes away.
  console::setSink(std::move(before));
  EXPECT_EQ(outer, (std::vector<std::string>{"after"}));
}

}  // namespace
}  // namespace lmplatform
