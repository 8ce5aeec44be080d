// Small helpers of the voice-chat layer: running blocks on queues, tolerant
// conversions of loosely typed JSON values, file-size texts, base64, a
// little-endian integer read and the recursive merge of JSON objects.
//
// Loosely typed values are JsonCpp values; a null value stands for "no
// value" (the value of a missing member). Every helper checks the value's
// type before it reads it, so none of them throws on unexpected input.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"

using LMBlock = std::function<void()>;

// On the main thread `block` runs at once, before the call returns; on any
// other thread it is queued on the main queue.
void lm_dispatch_main(LMBlock block);

// Queues `block` on the global concurrent queue of the class `qos`.
void lm_dispatch_global(LMBlock block, lmplatform::Qos qos = lmplatform::Qos::kDefault);

// Queues `block` on `queue` (the main queue when null) to run `delay` seconds
// from now, the delay cut to whole nanoseconds toward zero. A delay that is
// not finite or does not fit 64-bit nanoseconds stops the process.
void lm_dispatch_after(double delay, const std::shared_ptr<lmplatform::DispatchQueue>& queue,
                       LMBlock block);
void lm_dispatch_after(double delay, LMBlock block);

// The value of the first query item of `url` named exactly `key`
// (case-sensitive, percent-decoded); none when `url` is not a valid URL, has
// no query, has no such item, or the item has no "=" value.
std::optional<std::string> LMGetURLParameter(const std::string& url, const std::string& key);

// The JSON text of `value`, the one writer of the voice-chat layer: members
// in sorted key order, text as UTF-8; with the default empty `indentation`
// no blanks or line breaks, else one member a line, indented by it.
std::string LMJsonText(const Json::Value& value, const std::string& indentation = "");

// No value (null) gives `defaultValue`; a string is returned unchanged; any
// other value gives its text description (numbers in decimal, booleans as
// true/false, arrays and objects as compact JSON).
std::string LMString(const Json::Value& value, const std::string& defaultValue = "");

// An integer value (signed, or unsigned within 64-bit signed range) is
// returned unchanged; otherwise LMString's text is parsed as a whole decimal
// integer (optional sign, digits only, no blanks, must fit 64 bits); if that
// fails, `defaultValue`. A real number such as 3.0 is not an integer here.
int64_t LMInt(const Json::Value& value, int64_t defaultValue = 0);

// A real value is returned as a 32-bit float; otherwise LMString's text is
// parsed as a whole floating-point number (no blanks); if that fails,
// `defaultValue`.
float LMFloat(const Json::Value& value, float defaultValue = 0.0f);

// The value if it is an object (respectively an array), else the default
// (an empty object, respectively an empty array, unless given).
Json::Value LMDictionary(const Json::Value& value,
                         const Json::Value& defaultValue = Json::Value(Json::objectValue));
Json::Value LMArray(const Json::Value& value,
                    const Json::Value& defaultValue = Json::Value(Json::arrayValue));

// Byte count as text: below 1000 "%.0f" B; then "%.2f" KB, MB, GB below 10^6,
// 10^9 and 10^12 (divisors are powers of 1024); anything else, negative
// counts included, in TB.
std::string lm_getDisplayFileSize(int64_t size);
// Byte count / 1000000 in 32-bit arithmetic (1500000 gives 1.5).
float lm_getStoreFileSize(int64_t size);

// The address of an object as "0x" and 16 hexadecimal digits.
std::string lm_getObjectAddress(const void* object);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks) of the
// text's bytes.
std::string lm_base64Encode(const std::string& text);
// Strict standard base64 decoding: only alphabet characters, a length that is
// a multiple of four and at most two "=" at the very end; none otherwise.
std::optional<std::vector<uint8_t>> lm_base64DecodeData(const std::string& text);
// lm_base64DecodeData, and the bytes must be valid UTF-8 text; none otherwise.
std::optional<std::string> lm_base64Decode(const std::string& text);

// Whether `bytes` are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool lm_isValidUTF8(const std::string& bytes);

// The first eight bytes as a little-endian signed 64-bit integer; none when
// fewer than eight bytes are given.
std::optional<int64_t> LMDataInt64(const uint8_t* data, size_t size);
std::optional<int64_t> LMDataInt64(const std::vector<uint8_t>& data);

// A new object: `receiver` with every member of `other` put in, recursively
// where both sides hold objects under one key, `other` winning every other
// conflict. A receiver that is not an object counts as empty; an argument that
// is not an object adds nothing.
Json::Value deepMerge(const Json::Value& receiver, const Json::Value& other);
