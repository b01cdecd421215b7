// Activity telemetry's tables in the AI-channel store, its per-account consent and the two
// consent commands. The consent stays off until the user turns it on with agent_activity_set:
// new rows are off, and neither a legacy preference nor an older row turns it on.
#pragma once

#include <optional>
#include <string>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/sqlite/database.hpp"

namespace tellan::app {
class CommandTable;
struct SetupSteps;
}  // namespace tellan::app

namespace tellan::activity_telemetry {

inline constexpr std::string_view kActivityStorage = "使用统计暂不可用，任务不受影响";

// The five activity tables, created when missing.
sqlite::Expected<void> activity_schema(sqlite::Database& db);
// The account's effective consent, creating its (off) rows when it has none.
sqlite::Expected<bool> activity_consent_load(sqlite::Database& db, const std::string& owner);
// agent_activity_status's work: {enabled, schemaVersion: 2}.
sqlite::Expected<json::Value> activity_preference_resolve(sqlite::Database& db, const std::string& owner,
                                                          std::optional<bool> legacy);
// agent_activity_set's work: {enabled, schemaVersion: 1}; off drops the owner's queued events.
sqlite::Expected<json::Value> activity_preference_set(sqlite::Database& db, const std::string& owner, bool enabled);

void add_activity_telemetry_commands(app::CommandTable& table);
void add_activity_telemetry_setup(app::SetupSteps& steps);

}  // namespace tellan::activity_telemetry
