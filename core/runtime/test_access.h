// The test seam of a class. A class whose internals its tests reach
// declares
//
//   template <typename T> friend struct TestAccess;  // or one specialisation
//
// and the tests define TestAccess<ThatClass> (tests/support) with what they
// read or set. Production code never defines or uses a TestAccess.
#pragma once

namespace convsdk {

template <typename T>
struct TestAccess;

}  // namespace convsdk
