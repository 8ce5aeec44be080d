// A view controller for tests: it records every share sheet it is asked to
// present and closes the sheets only when told to.
//
//   auto vc = std::make_shared<lmplatform::FakeViewController>();
//   debugger.share(vc, ...);
//   ... run the queues ...
//   ASSERT_EQ(vc->openCount(), 1u);
//   std::string path = vc->presentations()[0].items[0];
//   vc->finish(lmplatform::ShareOutcome::kCancelled);
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/share_sheet.h"

namespace lmplatform {

class FakeViewController : public ViewController {
 public:
  struct Presentation {
    std::vector<std::string> items;
    bool animated = false;
    bool onMainThread = false;  // presented from a task of the main queue
  };

  void presentShareSheet(std::vector<std::string> items, bool animated,
                         ShareCompletion onFinish) override;

  // Every presentation so far, oldest first.
  std::vector<Presentation> presentations() const;
  // Sheets presented and not yet finished.
  size_t openCount() const;
  // Closes the oldest open sheet with `outcome`, calling its completion on
  // the calling thread; false when no sheet is open.
  bool finish(ShareOutcome outcome);

 private:
  mutable std::mutex mutex_;
  std::vector<Presentation> presentations_;
  std::deque<ShareCompletion> open_;
};

}  // namespace lmplatform
