/*
 * Turns text into JsonCpp values and reads members by kind, so that input of an unexpected shape
 * ends in a plain false.
 */
#include "core/event/json_text.h"

#include <memory>

#include "core/runtime/json_reader.h"

namespace convsdk {

bool JsonText::Parse(const std::string& text, Json::Value* root) {
  return JsonReader::Parse(text, root);
}

bool JsonText::ParseObject(const std::string& text, Json::Value* root) {
  // Parsing goes into a local value first, so a root such as [1] never reaches the caller, who
  // gets null instead.
  Json::Value parsed;
  if (!Parse(text, &parsed) || !parsed.isObject()) {
    if (root != nullptr) *root = Json::Value();
    return false;
  }
  if (root != nullptr) *root = parsed;
  return true;
}

bool JsonText::GetString(const Json::Value& object, const char* key, std::string* out) {
  // JsonCpp's find() raises an error on a string, number or array, so other kinds are turned away
  // first.
  if (!object.isObject()) return false;
  const Json::Value* member = object.find(key, key + std::char_traits<char>::length(key));
  if (member == nullptr || !member->isString()) return false;
  if (out != nullptr) *out = member->asString();
  return true;
}

bool JsonText::HasNonNull(const Json::Value& object, const char* key) {
  if (!object.isObject()) return false;
  const Json::Value* member = object.find(key, key + std::char_traits<char>::length(key));
  return member != nullptr && !member->isNull();
}

}  // namespace convsdk
