#include "core/runtime/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace convsdk {
namespace {

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(JsonReaderTest, NeverThrowsAndReportsWhatParsed) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"object", "{\"a\":[1,2,{\"b\":null}]}", true},
      {"comment allowed", "{\"a\":1 /* note */}", true},
      {"syntax error", "{\"a\":", false},
      {"empty text", "", false},
      // The reader throws beyond its stack limit; the parse only fails.
      {"deep arrays", Repeat("[", 1000), false},
      {"deep arrays closed", Repeat("[", 5000) + Repeat("]", 5000), false},
      {"deep objects", Repeat("{\"a\":", 1000) + "1" + Repeat("}", 1000), false},
      {"nested within the limit", Repeat("[", 100) + Repeat("]", 100), true},
  };
  for (const Case& c : cases) {
    Json::Value root(123);
    std::string errors;
    bool ok = true;
    EXPECT_NO_THROW(ok = JsonReader::Parse(c.text, &root, &errors)) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(root.isNull()) << c.name;
    }
  }
  Json::Value root(1);
  EXPECT_FALSE(JsonReader::Parse(nullptr, 3, &root));
  EXPECT_TRUE(root.isNull());
}

}  // namespace
}  // namespace convsdk
