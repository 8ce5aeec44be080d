// libFuzzer target: the credential service's answer to the session.
//
//   [mode][answer body ...]
//
// mode % 3: 0 exit() before the answer, 1 exit() after it, 2 no exit.
// The start must complete exactly once, a join may follow only a
// well-formed answer and never an exit, no console or log line may show the
// join token or a raw control character, and nothing may throw.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/runtime/json_reader.h"
#include "tests/fuzz/session_fuzz_support.h"

namespace {

// What stands for the join token in the answer the session gets: no text of
// the library holds it, so it may appear in no console line.
constexpr const char* kSentinel = "Zq7SentinelXk";

// True when a string of `value` other than the answer's join token itself
// holds the sentinel: a value the session may print (a channel name made of
// the token's text) then shows it without showing the token.
bool SentinelElsewhere(const Json::Value& value, const Json::Value* token) {
  if (&value == token) return false;
  if (value.isString()) return value.asString().find(kSentinel) != std::string::npos;
  if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) {
      if (name.find(kSentinel) != std::string::npos) return true;
      if (SentinelElsewhere(value[name], token)) return true;
    }
  } else if (value.isArray()) {
    for (const Json::Value& item : value) {
      if (SentinelElsewhere(item, token)) return true;
    }
  }
  return false;
}

// The answer with every copy of its join token's text replaced by the
// sentinel, when the token is a plain word (letters, digits, "-" and "_",
// four or more); the answer unchanged and `*secret` empty otherwise.
// `*secret` stays empty too when another value of the answer holds the
// token's text, since the lines may show that value.
std::string WithSentinel(const std::string& body, std::string* secret) {
  secret->clear();
  Json::Value answer;
  if (!convsdk::JsonReader::ParseStrict(body, &answer) || !answer.isObject()) return body;
  const Json::Value& data = answer["data"];
  if (!data.isObject() || !data["token"].isString()) return body;
  const std::string token = data["token"].asString();
  if (token.size() < 4) return body;
  for (unsigned char c : token) {
    if (!std::isalnum(c) && c != '-' && c != '_') return body;
  }
  std::string out;
  for (size_t at = 0;;) {
    const size_t next = body.find(token, at);
    out.append(body, at, next == std::string::npos ? std::string::npos : next - at);
    if (next == std::string::npos) break;
    out += kSentinel;
    at = next + token.size();
  }
  Json::Value replaced;
  if (!convsdk::JsonReader::ParseStrict(out, &replaced) || !replaced.isObject()) return out;
  const Json::Value& replacedData = replaced["data"];
  if (replacedData.isObject() && !SentinelElsewhere(replaced, &replacedData["token"])) {
    *secret = kSentinel;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SessionRig& rig = fuzz::SessionRig::the();
  fuzz::Input in(data, size);
  const int mode = in.u8() % 3;
  std::string secret;
  const std::string body = WithSentinel(in.rest(), &secret);

  const size_t joinsBefore = rig.engine().joinCredentials().size();
  int completions = 0;
  rig.chat->start([&](bool, const std::optional<LMError>&) { ++completions; });
  if (mode == 0) rig.chat->exit();
  if (!rig.http->answer({body, 200, std::nullopt})) std::abort();
  // The recording engine answers a join at once: the start is complete.
  if (completions != 1) std::abort();
  const size_t joins = rig.engine().joinCredentials().size() - joinsBefore;
  if (mode == 0 && joins != 0) std::abort();  // nothing joins after exit()
  rig.run();
  if (mode == 1) rig.chat->exit();
  // A probe tick and the delayed leave.
  rig.clock->advance(LMVideoChat::kProbeInterval + LMVideoChat::kLeaveDelay);
  rig.run();
  rig.checkLines(secret);
  rig.chat->exit();
  rig.settle();
  rig.takeLines();
  // What the doubles recorded goes with them.
  rig.renew();
  return 0;
}
