// The agent commands of the web view: turns, forks, stop and status of a conversation, the
// runtime's availability and the reconnect of a page to a run; and their set-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "codex_runtime/codex_state.hpp"
#include "services/service_state.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::codex_runtime {

using app::Channel;
using app::CommandContext;
using app::Managed;

Result<json::Value> codex_turn(CommandContext& ctx, Managed<CodexState> runtime, Managed<services::ServiceState> services,
                               Managed<app::AppState> app, std::string runId, std::string conversationId,
                               std::string input, json::Value history, Channel events,
                               std::optional<std::vector<std::string>> images,
                               std::optional<std::vector<std::string>> documentIds);
Result<json::Value> codex_fork(CommandContext& ctx, Managed<CodexState> runtime, Managed<services::ServiceState> services,
                               Managed<app::AppState> app, std::string sourceConversationId, std::string conversationId,
                               std::optional<std::vector<std::string>> imageIds,
                               std::optional<std::vector<std::string>> documentIds);
Result<json::Value> codex_conversation_stop(CommandContext& ctx, Managed<CodexState> runtime,
                                            Managed<services::ServiceState> services, std::string conversationId);
Result<json::Value> codex_conversation_status(CommandContext& ctx, Managed<CodexState> runtime,
                                              Managed<services::ServiceState> services, std::string conversationId);
Result<json::Value> codex_available(CommandContext& ctx);
Result<json::Value> codex_run_reconnect(CommandContext& ctx, Managed<CodexState> runtime,
                                        Managed<services::ServiceState> services, std::string runId,
                                        std::string conversationId, std::uint64_t afterSequence, Channel events);

// The finish of a run's stream, tried again after 0.5, 1, 2 and 4 s; the run leaves the
// registry whatever happens.
Result<void> finish_run_stream(codex_stream::RunStreamStore& store, const std::string& owner, const std::string& run,
                               const Result<json::Value>& outcome,
                               const std::function<void(std::chrono::milliseconds)>& sleep = nullptr);

void add_codex_commands(app::CommandTable& table);
// CodexState for the data folder's codex-runtime, the sign-out stop, and the commands.
void add_setup_steps(app::SetupSteps& steps);

}  // namespace tellan::codex_runtime
