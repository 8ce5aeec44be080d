// The system share sheet, reached through an opaque view-controller handle.
//
// A view controller is whatever the application shows its screens with; the
// library only asks it to present a share sheet for some files, modally, and
// to say when the sheet has closed:
//
//   lmplatform::presentShareSheet(viewController, {path},
//       [](lmplatform::ShareOutcome outcome) { ... });
//
// With a null view controller nothing happens (and the completion is never
// called). Sheets are presented from the main thread; the completion comes
// once per sheet, on a thread of the view controller's choosing (the main
// thread on a real system).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lmplatform {

enum class ShareOutcome {
  kCompleted,  // the user picked a destination and the items went there
  kCancelled,  // the user closed the sheet
  kFailed,     // the chosen activity failed
};

using ShareCompletion = std::function<void(ShareOutcome outcome)>;

class ViewController {
 public:
  virtual ~ViewController() = default;
  // Presents a share sheet offering `items` (file paths) and no extra
  // activities; `onFinish` runs exactly once when the sheet closes.
  virtual void presentShareSheet(std::vector<std::string> items, bool animated,
                                 ShareCompletion onFinish) = 0;
};

// Presents a sheet for `items` from `viewController`; nothing at all when it
// is null.
void presentShareSheet(const std::shared_ptr<ViewController>& viewController,
                       std::vector<std::string> items, ShareCompletion onFinish,
                       bool animated = true);

}  // namespace lmplatform
