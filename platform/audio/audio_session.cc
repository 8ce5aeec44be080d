/*
 * Keeps the state of an audio session in memory and logs each attempt to change it. A setter takes
 * the lock, asks failLocked() for an injected failure, checks its argument where there is a rule
 * for it, and only then stores the new value. Success or not, it then appends a Record, so the
 * log's order is the order in which calls got the lock.
 */
#include "platform/audio/audio_session.h"

#include <cmath>

namespace lmplatform {
namespace {

constexpr int64_t kErrorBadParameter = -50;

// Runs only on failure paths, so a successful call leaves the caller's struct as it was; go by the
// returned bool, not by the code.
void fill(AudioSessionError* error, int64_t code, std::string description) {
  if (error) {
    error->code = code;
    error->description = std::move(description);
  }
}

bool knownCategory(const std::string& c) {
  for (const char* k : {kAudioSessionCategoryAmbient, kAudioSessionCategorySoloAmbient,
                        kAudioSessionCategoryPlayback, kAudioSessionCategoryRecord,
                        kAudioSessionCategoryPlayAndRecord}) {
    if (c == k) return true;
  }
  return false;
}

}  // namespace

AudioSession& AudioSession::sharedInstance() {
  // Never deleted, so no destructor runs at exit while another thread may still be using the
  // session.
  static AudioSession* session = new AudioSession();  // lives for the whole process
  return *session;
}

bool AudioSession::failLocked(Call call, AudioSessionError* error) const {
  auto it = failures_.find(call);
  if (it == failures_.end()) return false;
  fill(error, it->second.code, it->second.description);
  return true;
}

bool AudioSession::setCategory(const std::string& category, uint64_t options,
                               AudioSessionError* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool ok = false;
  // The injected failure comes first and has already filled the error, hence the empty branch; an
  // unknown category then reports the injected error, not -50.
  if (failLocked(Call::kSetCategory, error)) {
  } else if (!knownCategory(category)) {
    fill(error, kErrorBadParameter, "unknown audio session category \"" + category + "\"");
  } else {
    category_ = category;
    options_ = options;
    ok = true;
  }
  Record r;
  r.call = Call::kSetCategory;
  r.category = category;
  r.options = options;
  r.succeeded = ok;
  records_.push_back(r);
  return ok;
}

bool AudioSession::setPreferredIOBufferDuration(double seconds, AudioSessionError* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool ok = false;
  if (failLocked(Call::kSetPreferredIOBufferDuration, error)) {
  } else if (!std::isfinite(seconds) || seconds <= 0) {
    fill(error, kErrorBadParameter, "invalid preferred I/O buffer duration");
  } else {
    duration_ = seconds;
    ok = true;
  }
  Record r;
  r.call = Call::kSetPreferredIOBufferDuration;
  r.duration = seconds;
  r.succeeded = ok;
  records_.push_back(r);
  return ok;
}

bool AudioSession::setActive(bool active, uint64_t options, AudioSessionError* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool ok = false;
  if (!failLocked(Call::kSetActive, error)) {
    active_ = active;
    ok = true;
  }
  Record r;
  r.call = Call::kSetActive;
  r.active = active;
  // These options go only into the record; options_ keeps those of the last successful
  // setCategory().
  r.options = options;
  r.succeeded = ok;
  records_.push_back(r);
  return ok;
}

std::string AudioSession::category() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return category_;
}

uint64_t AudioSession::categoryOptions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_;
}

double AudioSession::preferredIOBufferDuration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return duration_;
}

bool AudioSession::isActive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

void AudioSession::setFailure(Call call, std::optional<AudioSessionError> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error) {
    failures_[call] = *error;
  } else {
    failures_.erase(call);
  }
}

std::vector<AudioSession::Record> AudioSession::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

void AudioSession::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  // These values repeat the member initialisers in the header, so change both together.
  category_ = kAudioSessionCategorySoloAmbient;
  options_ = 0;
  duration_ = 0;
  active_ = false;
  failures_.clear();
  records_.clear();
}

}  // namespace lmplatform
