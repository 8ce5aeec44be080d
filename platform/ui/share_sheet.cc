/*
 * Passes the request on to the view controller's own method, which takes the same values in a
 * different order.
 */
#include "platform/ui/share_sheet.h"

#include <utility>

namespace lmplatform {

void presentShareSheet(const std::shared_ptr<ViewController>& viewController,
                       std::vector<std::string> items, ShareCompletion onFinish, bool animated) {
  if (!viewController) return;
  viewController->presentShareSheet(std::move(items), animated, std::move(onFinish));
}

}  // namespace lmplatform
