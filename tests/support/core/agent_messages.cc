/*
 * Builds message texts by plain string concatenation, with both specific builders going through
 * AgentMessage. Nothing is escaped, so names, states and ids must not need JSON escaping, and the
 * payload must already be a complete JSON value.
 */
#include "tests/support/core/agent_messages.h"

namespace convsdk {
namespace test {

std::string AgentMessage(const std::string& name, const std::string& payload,
                         const std::string& header_extra) {
  return "{\"header\":{\"namespace\":\"Conversation\",\"name\":\"" + name + "\"" + header_extra +
         "},\"payload\":" + payload + "}";
}

std::string DialogStateMessage(const std::string& state, const std::string& policy) {
  return AgentMessage("DialogStateChanged",
                      "{\"state\":\"" + state + "\",\"interruption_policy\":\"" + policy + "\"}");
}

std::string StartedMessage(const std::string& dialog_id) {
  return AgentMessage("Started", "{}", ",\"dialog_id\":\"" + dialog_id + "\"");
}

}  // namespace test
}  // namespace convsdk
