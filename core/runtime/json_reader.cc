#include "core/runtime/json_reader.h"

#include <memory>
#include <utility>

namespace convsdk {

void JsonReader::Configure(Json::CharReaderBuilder* builder) {
  (*builder)["allowComments"] = true;
  (*builder)["collectComments"] = false;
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
