// A printable description of the calling thread, for status lines:
// "<Thread: 0x7f3a5c0016c0>{number = 3, name = main}". The number counts
// threads in the order they first ask (from 1); the name is "main" on the
// main thread (a task of the main queue) and "(null)" elsewhere.
#pragma once

#include <string>

namespace lmplatform {

std::string currentThreadDescription();

}  // namespace lmplatform
