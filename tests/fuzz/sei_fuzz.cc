// libFuzzer target: a supplementary-data (avatar state) record of the
// agent's video as the session receives it.
//
//   [record bytes ...]
//
// A record is taken exactly when it is the strict base64 text of 16 bytes:
// then the stored status and sequence are its two little-endian integers;
// anything else leaves them as they were. Nothing may throw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Source/Base/LMFoundationDefines.h"
#include "tests/fuzz/session_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SessionRig& rig = fuzz::SessionRig::the();
  rig.renewEvery(2000);
  const std::vector<uint8_t> record(data, data + size);
  const int64_t status = rig.chat->rtcAvatarStatusId();
  const int64_t sequence = rig.chat->rtcSequentialId();
  if (!rig.engine().raiseMediaExtensionMsg("agent-1", 5, record)) std::abort();

  // The expected pair, from the record by the helpers' own rules.
  int64_t wantStatus = status, wantSequence = sequence;
  const std::string text(record.begin(), record.end());
  if (lm_isValidUTF8(text)) {
    const std::optional<std::vector<uint8_t>> bytes = lm_base64DecodeData(text);
    if (bytes && bytes->size() == 16) {
      wantStatus = *LMDataInt64(bytes->data(), 8);
      wantSequence = *LMDataInt64(bytes->data() + 8, 8);
    }
  }
  if (rig.chat->rtcAvatarStatusId() != wantStatus || rig.chat->rtcSequentialId() != wantSequence) {
    std::abort();
  }
  rig.run();
  rig.checkLines();
  return 0;
}
