// The background-command operations behind the routed commands and the agent's tools:
// prepare, list, get, start, stop and write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/records/drafts.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::background_commands {

// The digest a start must quote: SHA-256 of the compact plan object.
std::string plan_hash(const records::BackgroundCommandDraft& draft, std::string_view workspace, std::string_view cwd);

// {command, confirmationRequired, permission, windowRequired}
Result<json::Value> prepare(app::ManagedState& state, const std::string& conversationId,
                            const std::string& idempotencyKey, const records::BackgroundCommandDraft& draft);
// {commands, nextOffset, total}: newest first, 50 a page.
Result<json::Value> list(app::ManagedState& state, const std::string& conversationId,
                         std::optional<std::uint32_t> offset);
// The record with its output.
Result<json::Value> get(app::ManagedState& state, const std::string& conversationId, const std::string& commandId);

}  // namespace tellan::background_commands
