// Holding the stores still for a backup or an update install: the agent runtime's quit
// guard, the running agent tasks, the cache maintenance gate, the background runtime's
// maintenance and the end of the agent host processes, taken in that order and released in
// the reverse one.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::desktop_backups {

// Managed state: the seams of the agent runtime and the agent tasks; an empty one refuses nothing.
struct StoreGuards {
    // The agent runtime's quit guard while held, or its refusal.
    std::function<Result<std::shared_ptr<void>>()> agent_quit_guard;
    // Ends the agent runtime's live host processes.
    std::function<void()> agent_reset;
    // The agent tasks running now.
    std::function<std::size_t()> running_agent_tasks;
};

// An answer or an error object, passed on unchanged.
using Answer = std::expected<json::Value, json::Value>;
json::Value error_json(const CommandError& error);

// Runs `body` with the stores held still. UPDATE_TASKS_ACTIVE with `agent_busy` while an
// agent turn or task runs, with `cache_busy` while a cache operation runs; the background
// runtime's refusal unchanged. The background runtime comes back after `body` if it ran.
// `checks` runs after the gates and before the background runtime is touched. With
// `keep_stopped_after_success` a successful body leaves the background runtime stopped.
Answer with_quiet_stores(app::ManagedState& state, std::string_view agent_busy, std::string_view cache_busy,
                         const std::function<Answer()>& body,
                         const std::function<std::expected<void, json::Value>()>& checks = {},
                         bool keep_stopped_after_success = false);

}  // namespace tellan::desktop_backups
