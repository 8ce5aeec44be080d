// Agent message texts as the data channel carries them.
#pragma once

#include <string>

namespace convsdk {
namespace test {

// {"header":{"namespace":"Conversation","name":<name><header_extra>},
//  "payload":<payload>}; `header_extra` is raw JSON text starting with ','.
std::string AgentMessage(const std::string& name, const std::string& payload = "{}",
                         const std::string& header_extra = "");

// A DialogStateChanged message with "state" and "interruption_policy".
std::string DialogStateMessage(const std::string& state, const std::string& policy = "Ask");

// The agent's Started reply carrying `dialog_id` in its header.
std::string StartedMessage(const std::string& dialog_id);

}  // namespace test
}  // namespace convsdk
