/*
 * Helpers for reading configuration text: strict about the type of the JSON root, lenient about
 * letter case in names.
 */
#include "core/config/config_json.h"

#include <cctype>
#include <cstring>
#include <utility>

#include "core/runtime/json_reader.h"

namespace convsdk {
namespace config_json {

bool ParseObject(const char* text, Json::Value* root) {
  if (text == nullptr || root == nullptr) return false;
  // Parsing into a local first keeps *root as it was whenever false is returned.
  Json::Value parsed;
  if (!JsonReader::Parse(text, strlen(text), &parsed)) return false;
  // "null" has no members, like {}: every key is absent.
  if (parsed.isNull()) parsed = Json::Value(Json::objectValue);
  if (!parsed.isObject()) return false;
  *root = std::move(parsed);
  return true;
}

bool EqualsIgnoreCase(const std::string& a, const char* b) {
  if (b == nullptr) return false;
  const size_t n = strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    // tolower is undefined for negative values other than EOF, which a non-ASCII byte in a signed
    // char would be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace config_json
}  // namespace convsdk
