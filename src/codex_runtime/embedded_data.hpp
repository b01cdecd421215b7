// The host's "embeddedData" request: an inline map result kept in the MCP call records under
// the conversation's execution id, answered with its stored form.
#pragma once

#include <functional>
#include <string>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::codex_runtime {

// Installed by the program (the call records lie outside this library): stores `result` for
// the owner and conversation under `execution_id` and gives its stored form.
struct EmbeddedResults {
    std::function<Result<json::Value>(const std::string& owner, const std::string& conversation_id,
                                      const std::string& connector_id, const std::string& tool_name,
                                      const json::Value& arguments, const std::string& execution_id,
                                      json::Value result)>
        save;
};

// "codex:" + conversation + ":" + the line's `callId` (empty when it is no text).
std::string embedded_execution_id(const std::string& conversation_id, const json::Value& line);

// The answer line of one "embeddedData" line: its `value` is the stored form, or its `error`
// the failure's message.
json::Value embedded_data_answer(const app::ManagedState& state, const std::string& owner,
                                 const std::string& conversation_id, const json::Value& line);

}  // namespace tellan::codex_runtime
