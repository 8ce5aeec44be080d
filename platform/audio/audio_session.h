// The application's shared audio session: its category with options, the
// preferred I/O buffer duration and whether it is active.
//
//   auto& session = lmplatform::AudioSession::sharedInstance();
//   lmplatform::AudioSessionError error;
//   if (!session.setCategory(lmplatform::kAudioSessionCategoryPlayAndRecord,
//                            lmplatform::kAudioSessionOptionDefaultToSpeaker, &error)) {
//     print(error.description);
//   }
//
// Every call is recorded, and each kind of call can be made to fail, for
// tests; reset() puts the session back as it was made. Calls are serialised
// by one lock; any thread may make them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lmplatform {

inline constexpr const char* kAudioSessionCategoryAmbient = "Ambient";
inline constexpr const char* kAudioSessionCategorySoloAmbient = "SoloAmbient";
inline constexpr const char* kAudioSessionCategoryPlayback = "Playback";
inline constexpr const char* kAudioSessionCategoryRecord = "Record";
inline constexpr const char* kAudioSessionCategoryPlayAndRecord = "PlayAndRecord";

// Category options (bits).
inline constexpr uint64_t kAudioSessionOptionMixWithOthers = 0x1;
inline constexpr uint64_t kAudioSessionOptionDuckOthers = 0x2;
inline constexpr uint64_t kAudioSessionOptionAllowBluetooth = 0x4;
inline constexpr uint64_t kAudioSessionOptionDefaultToSpeaker = 0x8;
inline constexpr uint64_t kAudioSessionOptionInterruptSpokenAudioAndMixWithOthers = 0x11;

struct AudioSessionError {
  int64_t code = 0;
  std::string description;
};

class AudioSession {
 public:
  enum class Call { kSetCategory, kSetPreferredIOBufferDuration, kSetActive };

  // One call as it was made, and whether it succeeded.
  struct Record {
    Call call = Call::kSetCategory;
    std::string category;  // kSetCategory
    uint64_t options = 0;  // kSetCategory, kSetActive
    double duration = 0;   // kSetPreferredIOBufferDuration
    bool active = false;   // kSetActive
    bool succeeded = false;
  };

  static AudioSession& sharedInstance();

  AudioSession() = default;
  AudioSession(const AudioSession&) = delete;
  AudioSession& operator=(const AudioSession&) = delete;

  // Each returns true on success; on failure it returns false, fills
  // `*error` (when given) and changes nothing. An unknown category, a
  // duration that is not a positive finite number, and an injected failure
  // fail.
  bool setCategory(const std::string& category, uint64_t options,
                   AudioSessionError* error = nullptr);
  bool setPreferredIOBufferDuration(double seconds, AudioSessionError* error = nullptr);
  bool setActive(bool active, uint64_t options = 0, AudioSessionError* error = nullptr);

  std::string category() const;  // SoloAmbient until set
  uint64_t categoryOptions() const;
  double preferredIOBufferDuration() const;  // 0 until set
  bool isActive() const;

  // ---- for tests ----

  // Every later call of that kind fails with `error`; none restores success.
  void setFailure(Call call, std::optional<AudioSessionError> error);
  std::vector<Record> records() const;
  // Forgets records and failures and restores the initial state.
  void reset();

 private:
  // The injected failure of `call`, with the lock held.
  bool failLocked(Call call, AudioSessionError* error) const;

  mutable std::mutex mutex_;
  std::string category_ = kAudioSessionCategorySoloAmbient;
  uint64_t options_ = 0;
  double duration_ = 0;
  bool active_ = false;
  std::map<Call, AudioSessionError> failures_;
  std::vector<Record> records_;
};

}  // namespace lmplatform
