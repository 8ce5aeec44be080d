// The one JSON reader of the library.
//
// Every text read from outside (the configuration, agent messages, the
// host's request-to-respond and update messages, the core's own request
// texts, the credential service's answer, data-channel messages) goes
// through JsonReader. It never lets an exception out (JsonCpp throws, for
// example, on nesting deeper than its stack limit, and any allocation may
// fail), and the reader settings live here, in one place. Two grammars:
//
// - Parse: JsonCpp's classic reader (comments allowed, any root value, text
//   after the root value not looked at, the JSON grammar otherwise strictly:
//   no trailing comma, no byte-order mark). The core reads with it.
// - ParseStrict: the JSON grammar alone, as a platform JSON serializer
//   reads it: no comments, nothing but white space after the root value,
//   any root value, a leading UTF-8 byte-order mark skipped, and a member
//   named twice keeps its last value. The platform layer reads what comes
//   over the network with it.
//
// Both refuse nesting deeper than kStackLimit arrays and objects.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>

namespace convsdk {

class JsonReader {
 public:
  static constexpr int kStackLimit = 1000;

  // Parses `size` bytes at `text` into `root`. False on a syntax error or on
  // anything the reader throws; `root` is then null. `errors`, when given,
  // receives the reader's message.
  static bool Parse(const char* text, size_t size, Json::Value* root,
                    std::string* errors = nullptr);
  static bool Parse(const std::string& text, Json::Value* root, std::string* errors = nullptr) {
    return Parse(text.data(), text.size(), root, errors);
  }

  // The same with the strict grammar.
  static bool ParseStrict(const char* text, size_t size, Json::Value* root,
                          std::string* errors = nullptr);
  static bool ParseStrict(const std::string& text, Json::Value* root,
                          std::string* errors = nullptr) {
    return ParseStrict(text.data(), text.size(), root, errors);
  }

 private:
  enum class Grammar { kClassic, kStrict };
  static void Configure(Grammar grammar, Json::CharReaderBuilder* builder);
  static bool ParseWith(Grammar grammar, const char* text, size_t size, Json::Value* root,
                        std::string* errors);
};

}  // namespace convsdk
