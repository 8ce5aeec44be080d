// JSON text helpers of the conversation core's events: parsing that never
// throws and typed member access. The writers are JsonWriter's
// (core/runtime/json_writer.h).
#pragma once

#include <json/json.h>

#include <string>

namespace convsdk {

class JsonText {
 public:
  // Parses `text` with the core's one reader (JsonReader) into `root`. False
  // on a syntax error or anything the reader throws (for example nesting too
  // deep); `root` is then null.
  static bool Parse(const std::string& text, Json::Value* root);

  // The same, and true only when the root is an object.
  static bool ParseObject(const std::string& text, Json::Value* root);

  // The string member `key` of an object, when it is present as a string.
  static bool GetString(const Json::Value& object, const char* key, std::string* out);

  // True when `object` is an object with a member `key` that is not null.
  static bool HasNonNull(const Json::Value& object, const char* key);
};

}  // namespace convsdk
