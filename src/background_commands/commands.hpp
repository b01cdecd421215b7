// The background-command operations behind the routed commands and the agent's tools:
// prepare, list, get, start, stop and write.
#pragma once

#include <cstdint>
#include <filesystem>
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

// How this process runs commands: the runtime's stopping test and the folder of the program's
// resources (the agent runtime's folder lies there). Registered by the background runtime.
struct CommandRuntime {
    bool (*stopping)() = nullptr;
    std::filesystem::path resource_dir;
};

// The record, now queued; a command that is no longer planned (started before, or cancelled
// while it waited) is answered unchanged, and nothing runs.
Result<json::Value> start(app::ManagedState& state, const std::string& conversationId, const std::string& commandId,
                          const std::string& planHash, bool confirmed);
// With `expectedStatus` (a decline names "planned"), a command whose status is another by now
// is refused and left as it is: the check and the stop are one step under the gate that a
// start takes too.
Result<json::Value> stop(app::ManagedState& state, const std::string& conversationId, const std::string& commandId,
                         const std::optional<std::string>& expectedStatus = std::nullopt);
// {accepted, commandId, stdinClosed}
Result<json::Value> write(app::ManagedState& state, const std::string& conversationId, const std::string& commandId,
                          const std::optional<std::string>& input, bool closeStdin);

}  // namespace tellan::background_commands
