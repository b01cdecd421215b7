// The six AI schedule commands: create, list, switch on or off, read a run's events, cancel
// and retry a run. The same bodies serve the routed commands and the agent's tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::ai_schedules {

// "ai-" and the SHA-256 of "<owner>:<conversation>:<execution id>".
std::string ai_schedule_id(const std::string& owner, const std::string& conversation, const std::string& execution_id);

Result<json::Value> ai_schedules_create(app::ManagedState& state, const std::string& conversation_id,
                                        const std::string& name, const std::string& prompt, UtcTime next_run_at,
                                        std::optional<std::uint32_t> repeat_seconds, const std::string& execution_id,
                                        const json::Value& history);
Result<json::Value> ai_schedules_list(app::ManagedState& state, const std::string& conversation_id);
Result<json::Value> ai_schedules_set_enabled(app::ManagedState& state, const std::string& schedule_id, bool enabled,
                                             std::optional<UtcTime> next_run_at);
Result<json::Value> ai_schedules_run_events(app::ManagedState& state, const std::string& run_id);
Result<json::Value> ai_schedules_cancel_run(app::ManagedState& state, const std::string& run_id);
Result<json::Value> ai_schedules_retry_run(app::ManagedState& state, const std::string& run_id);

}  // namespace tellan::ai_schedules
