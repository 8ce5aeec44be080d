/*
 * Defines EasyHandler's virtual destructor out of line, in one place.
 */
#include "core/runtime/easy_handler.h"

namespace convsdk {

EasyHandler::~EasyHandler() = default;

}  // namespace convsdk
