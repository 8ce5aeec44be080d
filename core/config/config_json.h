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

// ASCII comparison that ignores case.
bool EqualsIgnoreCase(const std::string& a, const char* b);

}  // namespace config_json
}  // namespace convsdk
