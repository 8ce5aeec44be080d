// JSON text helpers of the configuration readers.
#pragma once

#include <json/json.h>

#include <string>

namespace convsdk {
namespace config_json {

// Parses `text` into `root`; true for a JSON object, and for null, which
// becomes an object without members (every key absent). Other roots have no
// members to read and are refused.
bool ParseObject(const char* text, Json::Value* root);

// Compact text of `value`: the stream writer with empty indentation (no
// trailing newline).
std::string Compact(const Json::Value& value);

// The fast writer's text of `value`: compact, with a trailing newline.
std::string FastText(const Json::Value& value);

// ASCII comparison that ignores case.
bool EqualsIgnoreCase(const std::string& a, const char* b);

}  // namespace config_json
}  // namespace convsdk
