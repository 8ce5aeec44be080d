// The JSON writers of the core: the two text forms it writes.
//
// Requests, event records and every other text the core hands on are the
// compact writer's text; log lines show values in the stream writer's text
// with empty indentation. Both write members in sorted key order.
#pragma once

#include <json/json.h>

#include <string>

namespace convsdk {

class JsonWriter {
 public:
  // The compact writer's text (JsonCpp's FastWriter): no blanks, a newline
  // at the end.
  static std::string Fast(const Json::Value& value);

  // The stream writer's text with "indentation" set to the empty string:
  // no blanks, no trailing newline.
  static std::string Compact(const Json::Value& value);
};

}  // namespace convsdk
