#include "core/runtime/json_reader.h"

#include <memory>
#include <utility>

namespace convsdk {

void JsonReader::Configure(Grammar grammar, Json::CharReaderBuilder* builder) {
  Json::Value& settings = builder->settings_;
  // Shared: nothing beyond the JSON grammar (no single quotes, no NaN or
  // Infinity, no dropped values or numeric keys, no trailing comma), any
  // root value, duplicate names accepted (the last one stands), comments
  // never kept with the values.
  settings["allowTrailingCommas"] = false;
  settings["strictRoot"] = false;
  settings["allowDroppedNullPlaceholders"] = false;
  settings["allowNumericKeys"] = false;
  settings["allowSingleQuotes"] = false;
  settings["stackLimit"] = kStackLimit;
  settings["rejectDupKeys"] = false;
  settings["allowSpecialFloats"] = false;
  settings["collectComments"] = false;
  if (grammar == Grammar::kClassic) {
    // What JsonCpp's classic reader (Json::Reader with its default
    // features) accepts on top: comments; text after the root value is not
    // looked at; no byte-order mark.
    settings["allowComments"] = true;
    settings["failIfExtra"] = false;
    settings["skipBom"] = false;
  } else {
    settings["allowComments"] = false;
    settings["failIfExtra"] = true;
    settings["skipBom"] = true;
  }
}

bool JsonReader::ParseWith(Grammar grammar, const char* text, size_t size, Json::Value* root,
                           std::string* errors) {
  bool ok = false;
  try {
    Json::Value parsed;
    std::string message;
    if (text != nullptr) {
      Json::CharReaderBuilder builder;
      Configure(grammar, &builder);
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      ok = reader->parse(text, text + size, &parsed, &message);
    } else {
      message = "no text";
    }
    if (errors != nullptr) *errors = std::move(message);
    if (root != nullptr) *root = ok ? std::move(parsed) : Json::Value();
    return ok;
  } catch (...) {
    // Nesting deeper than the reader's stack limit, or memory running out.
  }
  try {
    if (errors != nullptr) *errors = "nesting deeper than the reader's limit, or no memory";
  } catch (...) {
  }
  if (root != nullptr) *root = Json::Value();
  return false;
}

bool JsonReader::Parse(const char* text, size_t size, Json::Value* root, std::string* errors) {
  return ParseWith(Grammar::kClassic, text, size, root, errors);
}

bool JsonReader::ParseStrict(const char* text, size_t size, Json::Value* root,
                             std::string* errors) {
  return ParseWith(Grammar::kStrict, text, size, root, errors);
}

}  // namespace convsdk
