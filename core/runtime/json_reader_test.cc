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

// The classic JsonCpp reader's rules: comments and any root value, nothing
// else outside the JSON grammar; and no parse ever throws.
TEST(JsonReaderTest, NeverThrowsAndReportsWhatParsed) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"object", "{\"a\":[1,2,{\"b\":null}]}", true},
      {"comment allowed", "{\"a\":1 /* note */}", true},
      {"line comment", "// note\n{\"a\":1}", true},
      {"any root value", "null", true},
      {"number root", "12", true},
      {"text after the root value", "{\"a\":1} tail", true},
      {"syntax error", "{\"a\":", false},
      {"empty text", "", false},
      // The JSON grammar, strictly.
      {"trailing comma in an object", "{\"a\":1,}", false},
      {"trailing comma in an array", "[1,2,]", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", false},
      {"single quotes", "{'a':1}", false},
      {"numeric key", "{1:2}", false},
      {"dropped value", "[1,,2]", false},
      {"NaN", "{\"a\":NaN}", false},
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

// The strict grammar of what comes over the network: the JSON grammar alone,
// any root value, nothing after it; and it never throws either.
TEST(JsonReaderTest, TheStrictGrammar) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"object", "{\"a\":[1,2,{\"b\":null}]}", true},
      {"any root value", "\"text\"", true},
      {"white space around the value", " \n{\"a\":1}\r\n\t", true},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", true},
      {"a name twice: the last stands", "{\"a\":1,\"a\":2}", true},
      {"line comment", "// note\n{\"a\":1}", false},
      {"text after the root value", "{\"a\":1} tail", false},
      {"a second value", "{\"a\":1}{}", false},
      {"trailing comma", "[1,2,]", false},
      {"single quotes", "{'a':1}", false},
      {"NaN", "[NaN]", false},
      {"empty text", "", false},
      // Past the stack limit JsonCpp throws; here the parse only fails.
      {"deep arrays", Repeat("[", 1200), false},
      {"deep member after valid data",
       "{\"data\":{\"token\":\"t\",\"x\":" + Repeat("[", 999) + Repeat("]", 999) + "}}", false},
      {"deep objects", Repeat("{\"a\":", 1001) + "1" + Repeat("}", 1001), false},
      {"nested within the limit", Repeat("[", 500) + Repeat("]", 500), true},
  };
  for (const Case& c : cases) {
    Json::Value root(123);
    std::string errors;
    bool ok = !c.ok;
    EXPECT_NO_THROW(ok = JsonReader::ParseStrict(c.text, &root, &errors)) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(root.isNull()) << c.name;
      EXPECT_FALSE(errors.empty()) << c.name;
    }
  }
  Json::Value root;
  ASSERT_TRUE(JsonReader::ParseStrict("{\"a\":1,\"a\":2}", &root));
  EXPECT_EQ(root["a"].asInt(), 2);
  EXPECT_FALSE(JsonReader::ParseStrict(nullptr, 1, &root));
}

}  // namespace
}  // namespace convsdk
