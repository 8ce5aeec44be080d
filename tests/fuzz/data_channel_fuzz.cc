// libFuzzer target: a data-channel message as the RTC engine delivers it to
// the session, then on to the conversation manager.
//
//   [type][message bytes ...]
//
// Nothing may throw out of the delivery, and no log line built from the
// message may carry a raw control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/fuzz/session_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SessionRig& rig = fuzz::SessionRig::the();
  rig.renewEvery(2000);
  fuzz::Input in(data, size);
  const int32_t type = in.u8() % 4;
  size_t n = 0;
  const uint8_t* message = in.take(in.left(), &n);
  if (!rig.engine().raiseDataChannelMessage("agent\n1", std::vector<uint8_t>(message, message + n),
                                            type)) {
    std::abort();  // the wrapper is registered
  }
  rig.run();
  rig.checkLines();
  return 0;
}
