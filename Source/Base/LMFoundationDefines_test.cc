/*
 * Checks the value conversions, size texts, JSON merge, URL lookup, base64, integer read and
 * address text against fixed expected results. Where many inputs share one rule they sit in a
 * table walked by a loop, so a new case is a new row. JSON inputs go through parseJson(), which
 * lets rows be written as text yet compared as values. The tests share no state and touch neither
 * a queue nor a clock.
 */
#include "Source/Base/LMFoundationDefines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// A parse failure is recorded against the running test without ending it, and the value is
// returned all the same. The reader's default settings accept a bare scalar at the root, which the
// "text" receiver of the merge test needs.
Json::Value parseJson(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
  return v;
}

// The unit is picked by decimal bounds but the number is divided by powers of 1024, so it can fall
// below one: 1000 bytes give 1000 / 1024 = 0.98 KB, and 1000000 give 1000000 / 1048576 = 0.95 MB.
// Negative counts land in TB, where INT64_MIN gives -2^63 / 2^40 = -8388608.
TEST(FileSizeTextTest, DecimalBoundsWithBinaryDivisors) {
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0B"},
      {999, "999B"},
      {1000, "0.98KB"},
      {1024, "1.00KB"},
      {999999, "976.56KB"},
      {1000000, "0.95MB"},
      {1048576, "1.00MB"},
      {1000000000, "0.93GB"},
      {1000000000000, "0.91TB"},
      {-1, "-0.00TB"},
      {INT64_MIN, "-8388608.00TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(lm_getDisplayFileSize(c.bytes), c.text) << c.bytes;
  EXPECT_FLOAT_EQ(lm_getStoreFileSize(1500000), 1.5f);
  EXPECT_FLOAT_EQ(lm_getStoreFileSize(0), 0.0f);
}

// A null member of the argument is stored like any other value and does not remove anything, as
// "e" in the third row shows. Arrays are replaced, not joined: [1] and [2] give [2].
TEST(DeepMergeTest, ArgumentWinsExceptWhereBothSidesHoldObjects) {
  const struct {
    const char* receiver;
    const char* other;
    const char* merged;
  } cases[] = {
      {R"({"a":{"x":1,"y":2},"b":1})", R"({"a":{"y":3},"b":{"z":1},"e":2})",
       R"({"a":{"x":1,"y":3},"b":{"z":1},"e":2})"},
      {R"({"a":{"x":1}})", R"({"a":5})", R"({"a":5})"},
      {R"({"a":{"b":{"c":1,"d":[1]}}})", R"({"a":{"b":{"d":[2],"e":null}}})",
       R"({"a":{"b":{"c":1,"d":[2],"e":null}}})"},
      {R"({"k":1})", R"({})", R"({"k":1})"},
      {R"({"k":1})", R"([1,2])", R"({"k":1})"},   // not an object: adds nothing
      {R"("text")", R"({"k":1})", R"({"k":1})"},  // not an object: counts as empty
  };
  // The expected text is parsed too, so the order of members in a row does not matter.
  for (const auto& c : cases) {
    EXPECT_EQ(deepMerge(parseJson(c.receiver), parseJson(c.other)), parseJson(c.merged))
        << c.receiver << " <- " << c.other;
  }
  const Json::Value receiver = parseJson(R"({"a":{"x":1}})");
  deepMerge(receiver, parseJson(R"({"a":{"x":2}})"));
  EXPECT_EQ(receiver, parseJson(R"({"a":{"x":1}})"));  // the receiver is not changed
}

TEST(ConversionTest, StringIntAndFloatFollowTheValueTypeFirst) {
  const Json::Value none;  // a missing member
  EXPECT_EQ(LMString(none, "dflt"), "dflt");
  EXPECT_EQ(LMString(Json::Value(" as is ")), " as is ");
  EXPECT_EQ(LMString(Json::Value(42)), "42");
  EXPECT_EQ(LMString(Json::Value(4.2)), "4.2");
  EXPECT_EQ(LMString(Json::Value(3.0)), "3.0");
  EXPECT_EQ(LMString(Json::Value(true)), "true");
  EXPECT_EQ(LMString(parseJson(R"({"b":[1,"x"]})")), R"({"b":[1,"x"]})");

  // The table runs with -1 as the default, so a rejected input cannot be mistaken for a parsed
  // zero. 9223372036854775807 is the largest signed 64-bit value; one more is refused both as text
  // and as an unsigned number.
  const struct {
    Json::Value value;
    int64_t expected;
  } ints[] = {
      {Json::Value("42"), 42},
      {Json::Value("-42"), -42},
      {Json::Value("+7"), 7},
      {Json::Value(Json::Int64(-9000000000)), -9000000000},
      {Json::Value(Json::UInt64(9223372036854775807ull)), INT64_MAX},
      {Json::Value("9223372036854775807"), INT64_MAX},
      {Json::Value("4.2"), -1},
      {Json::Value(" 42"), -1},  // leading blank
      {Json::Value("42 "), -1},
      {Json::Value(""), -1},
      {Json::Value("-"), -1},
      {Json::Value("0x10"), -1},
      {Json::Value("9223372036854775808"), -1},  // does not fit
      {Json::Value(Json::UInt64(9223372036854775808ull)), -1},
      {Json::Value(3.0), -1},  // an integral real is not an integer
      {Json::Value(true), -1},
      {Json::Value(), -1},
  };
  for (const auto& c : ints) {
    EXPECT_EQ(LMInt(c.value, -1), c.expected) << c.value.toStyledString();
  }
  EXPECT_EQ(LMInt(Json::Value()), 0);

  EXPECT_FLOAT_EQ(LMFloat(Json::Value("1e3")), 1000.0f);
  EXPECT_FLOAT_EQ(LMFloat(Json::Value(2.5)), 2.5f);
  // An integer is not a real value, so 7 reaches the float through its text "7".
  EXPECT_FLOAT_EQ(LMFloat(Json::Value(7)), 7.0f);
  EXPECT_FLOAT_EQ(LMFloat(Json::Value("-0.25")), -0.25f);
  EXPECT_FLOAT_EQ(LMFloat(Json::Value(" 1"), 9.0f), 9.0f);
  EXPECT_FLOAT_EQ(LMFloat(Json::Value("1x"), 9.0f), 9.0f);
  EXPECT_FLOAT_EQ(LMFloat(Json::Value(), 9.0f), 9.0f);
}

TEST(ConversionTest, DictionaryAndArrayOnlyPassTheirOwnKind) {
  const Json::Value object = parseJson(R"({"a":1})");
  const Json::Value array = parseJson("[1,2]");
  const Json::Value fallback = parseJson(R"({"fallback":true})");
  EXPECT_EQ(LMDictionary(object), object);
  EXPECT_EQ(LMDictionary(array), Json::Value(Json::objectValue));
  EXPECT_EQ(LMDictionary(Json::Value("x"), fallback), fallback);
  EXPECT_EQ(LMArray(array), array);
  // The empty array differs from an empty object in this comparison, so the kind of the default is
  // checked as well.
  EXPECT_EQ(LMArray(object), Json::Value(Json::arrayValue));
  EXPECT_EQ(LMArray(Json::Value(), array), array);
}

// The optional result keeps "a=" (an empty text) apart from a bare "a" (none). The search ends at
// the first item of that name even when it has no value, and only the first "=" splits an item, so
// "a=b=c" gives "b=c".
TEST(URLParameterTest, FirstExactlyNamedQueryItem) {
  const struct {
    const char* url;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"https://h/p?a=1&a=2", "a", "1"},
      {"https://h/p?a=1&a=2", "A", std::nullopt},
      {"https://h/p?a&a=2", "a", std::nullopt},  // the first item has no value
      {"https://h/p?a=", "a", ""},
      {"https://h/p?x=1&b=two%20words#frag", "b", "two words"},
      {"https://h/p?x=1#b=2", "b", std::nullopt},  // inside the fragment
      {"https://h/p", "a", std::nullopt},
      {"https://h/p?", "a", std::nullopt},
      {"https://h/p?a=1 2", "a", std::nullopt},  // not a valid URL
      {"https://h/p?a=%zz", "a", std::nullopt},
      {"?a=b=c", "a", "b=c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LMGetURLParameter(c.url, c.key), c.value) << c.url << " " << c.key;
  }
}

TEST(Base64Test, StrictDecodingWithTheUtf8Check) {
  const struct {
    const char* text;
    const char* base64;
  } pairs[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"鉴权", "6Ym05p2D"}};
  for (const auto& p : pairs) {
    EXPECT_EQ(lm_base64Encode(p.text), p.base64);
    EXPECT_EQ(lm_base64Decode(p.base64), std::optional<std::string>(p.text)) << p.base64;
  }
  // The last three rows are well-formed base64 and fail only at the UTF-8 check; the rows before
  // them already fail in the byte decoder.
  const char* invalid[] = {
      "YWJ",     // not a multiple of four
      "YW\nJj",  // a line break inside
      "YWJj\n",  // a trailing line break
      "YW Jj",   // a blank
      "Y===",    // too much padding
      "YQ=a",    // padding inside
      "YWJj====",
      "YW-j",  // URL-safe alphabet
      "/w==",  // the byte 0xFF is not UTF-8
      "wIA=",  // overlong encoding of U+0000
      "7aCA",  // a surrogate
  };
  for (const char* t : invalid) EXPECT_EQ(lm_base64Decode(t), std::nullopt) << t;
  // The byte decoder takes any bytes, the text decoder only UTF-8.
  EXPECT_EQ(lm_base64DecodeData("/w=="), std::vector<uint8_t>{0xFF});
  // The explicit length 3 keeps the zero byte and the "b"; built from the bare literal, the string
  // would end after "a".
  const std::string zero("a\0b", 3);
  EXPECT_EQ(lm_base64Decode(lm_base64Encode(zero)), zero);
}

TEST(DataInt64Test, LittleEndianSignedFromTheFirstEightBytes) {
  // The last byte is the most significant one, so 0x80 there sets the sign: -2^63 + 1.
  EXPECT_EQ(LMDataInt64({0x01, 0, 0, 0, 0, 0, 0, 0x80}), -9223372036854775807);
  // 0x02 + 0x01 * 256 = 258; the ninth byte is ignored.
  EXPECT_EQ(LMDataInt64({0x02, 0x01, 0, 0, 0, 0, 0, 0, 0xAA}), 258);
  EXPECT_EQ(LMDataInt64({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), -1);
  EXPECT_EQ(LMDataInt64({1, 2, 3, 4, 5, 6, 7}), std::nullopt);  // too short
  EXPECT_EQ(LMDataInt64(nullptr, 8), std::nullopt);
}

TEST(ObjectAddressTest, HexadecimalPointerText) {
  int object = 0;
  const std::string text = lm_getObjectAddress(&object);
  EXPECT_EQ(text.rfind("0x", 0), 0u);
  // Two characters of prefix and 16 digits make 18, leading zeros included.
  EXPECT_EQ(text.size(), 18u);
  EXPECT_EQ(std::stoull(text.substr(2), nullptr, 16), reinterpret_cast<uintptr_t>(&object));
}

}  // namespace
