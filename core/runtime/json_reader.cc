#include "core/runtime/json_reader.h"

#include <memory>
#include <utility>

namespace convsdk {

void JsonReader::Configure(Json::CharReaderBuilder* builder) {
  // What JsonCpp's classic reader (Json::Reader with its default features)
  // accepts: comments and any root value, and nothing beyond the JSON
  // grammar: no trailing comma, no byte-order mark, no single quotes, no
  // NaN or Infinity, no dropped values or numeric keys. Text after the root
  // value is not looked at. Comments are not kept with the values.
  Json::Value& settings = builder->settings_;
  settings["allowComments"] = true;
  settings["collectComments"] = false;
  settings["allowTrailingCommas"] = false;
  settings["strictRoot"] = false;
  settings["allowDroppedNullPlaceholders"] = false;
  settings["allowNumericKeys"] = false;
  settings["allowSingleQuotes"] = false;
  settings["stackLimit"] = 1000;
  settings["failIfExtra"] = false;
  settings["rejectDupKeys"] = false;
  settings["allowSpecialFloats"] = false;
  settings["skipBom"] = false;
}

bool JsonReader::Parse(const char* text, size_t size, Json::Value* root, std::string* errors) {
  bool ok = false;
  try {
    Json::Value parsed;
    std::string message;
    if (text != nullptr) {
      Json::CharReaderBuilder builder;
      Configure(&builder);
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
  if (root != nullptr) *root = Json::Value();
  if (errors != nullptr) errors->clear();
  return false;
}

}  // namespace convsdk
