// The window's road to the executor: a tool of a live agent turn that the page does not
// carry out itself runs here, for the turn's owner and conversation.
#pragma once

#include <string>

#include "app/command_table.hpp"
#include "codex_runtime/codex_state.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::headless_tools {

// Runs `tool` through the executor for the live run `runId` of the signed-in user, which
// must belong to `conversationId`. CODEX_RUN_NOT_FOUND for a run that is over or of another
// account, CODEX_RUN_CONFLICT for another conversation, EXECUTION_CANCELLED once the run
// is stopping. A `confirmed` member is dropped: permission comes from the workspace only.
Result<json::Value> native_tool_call(app::CommandContext& ctx, app::Managed<codex_runtime::CodexState> runtime,
                                     std::string runId, std::string conversationId, std::string tool,
                                     json::Value arguments, std::string executionId);

void add_window_tool_commands(app::CommandTable& table);

}  // namespace tellan::headless_tools
