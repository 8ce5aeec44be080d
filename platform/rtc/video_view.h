// The application's view for remote video: here a plain object that counts
// what an engine draws into it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace lmplatform {

class VideoView {
 public:
  explicit VideoView(std::string name = "") : name_(std::move(name)) {}
  VideoView(const VideoView&) = delete;
  VideoView& operator=(const VideoView&) = delete;

  const std::string& name() const { return name_; }

  // Called by an engine for each frame of `uid` drawn into the view.
  void render(const std::string& uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    last_uid_ = uid;
  }
  int64_t frameCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::optional<std::string> lastUserId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_uid_;
  }

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  int64_t frames_ = 0;
  std::optional<std::string> last_uid_;
};

}  // namespace lmplatform
