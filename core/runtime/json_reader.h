// The one JSON reader of the core.
//
// Every text the core parses (the configuration, agent messages, the host's
// request-to-respond and update messages, the core's own request texts)
// goes through JsonReader::Parse. It never lets an exception out (JsonCpp
// throws, for example, on nesting deeper than its stack limit, and any
// allocation may fail), and the reader settings live in one place.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>

namespace convsdk {

class JsonReader {
 public:
  // Parses `size` bytes at `text` into `root`. False on a syntax error or on
  // anything the reader throws; `root` is then null. `errors`, when given,
  // receives the reader's message.
  static bool Parse(const char* text, size_t size, Json::Value* root,
                    std::string* errors = nullptr);
  static bool Parse(const std::string& text, Json::Value* root, std::string* errors = nullptr) {
    return Parse(text.data(), text.size(), root, errors);
  }

 private:
  // The settings of every parse in the core.
  static void Configure(Json::CharReaderBuilder* builder);
};

}  // namespace convsdk
