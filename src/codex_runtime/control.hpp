// Control commands of a live run (answers to the host's requests, interrupts, the user-input
// waiting state, steering) and the follow-ups a page sends into a running turn.
#pragma once

#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "codex_runtime/codex_state.hpp"
#include "services/service_state.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::codex_runtime {

// Checks the command against the live runs, records it (receipts; a "response" with a text
// requestId also in the run stream) and writes it to the run's host. Only the first
// interrupt of a run reaches the host. CODEX_COMMAND_INVALID for another type,
// CODEX_RUN_NOT_FOUND for a run that is over or of another account.
Result<void> codex_command_deliver(CodexState& codex, const std::string& owner, const std::string& run_id,
                                   json::Value command);

// Delivers a follow-up as a "steer" to the conversation's live run.
Result<void> live_turn_steer(app::ManagedState& state, CodexState& codex, const std::string& owner,
                             const std::string& run_id, const std::string& conversation_id,
                             const std::string& client_request_id, const std::string& text,
                             const std::string& display_text, const std::vector<std::string>& image_ids,
                             const std::vector<std::string>& document_ids);

Result<json::Value> codex_command(app::CommandContext& ctx, app::Managed<CodexState> runtime,
                                  app::Managed<services::ServiceState> services, std::string runId, json::Value command);
Result<json::Value> codex_followup_send(app::CommandContext& ctx, app::Managed<CodexState> runtime,
                                        app::Managed<services::ServiceState> services, std::string runId,
                                        std::string conversationId, std::string clientRequestId, std::string text,
                                        std::string displayText, std::vector<std::string> imageIds,
                                        std::vector<std::string> documentIds);
Result<json::Value> codex_followup_status(app::CommandContext& ctx, app::Managed<CodexState> runtime,
                                          app::Managed<services::ServiceState> services, std::string conversationId,
                                          std::string clientRequestId);
Result<json::Value> codex_callback_claim(app::CommandContext& ctx, app::Managed<CodexState> runtime,
                                         app::Managed<services::ServiceState> services, std::string runId,
                                         std::string conversationId, std::string requestId);

void add_control_commands(app::CommandTable& table);

}  // namespace tellan::codex_runtime
