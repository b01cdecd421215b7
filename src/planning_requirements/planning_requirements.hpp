// The confirmed planning output conditions of a conversation, per account, in the ledger file:
// validation and normalisation, the content-digest revision, the read view, and the command
// that saves or clears them.
#pragma once

#include <optional>
#include <string>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/records/channel_records.hpp"

namespace tellan::app {
class CommandTable;
}

namespace tellan::planning_requirements {

inline constexpr std::string_view kPlanningStateUnavailable =
    "无法保存已确认的规划条件；未继续提交规划，请恢复本机记录后再试";

// {available: true, revision, conditions}; the store's error as SQLite gave it.
sqlite::Expected<json::Value> planning_requirements_read(sqlite::Database& db, const std::string& owner,
                                                         const std::string& conversation);

// Saves (or with none clears) and reads back, in one transaction: a failed read-back leaves
// nothing changed.
Result<json::Value> planning_requirements_save(sqlite::Database& db, const std::string& owner,
                                               const std::string& conversation,
                                               const std::optional<records::Conditions>& conditions);

// The view the agent turn hands to the runtime: {available: false} when the ledger cannot be read.
json::Value planning_requirements_for_turn(const std::filesystem::path& ledger, const std::string& owner,
                                           const std::string& conversation);

void add_planning_requirements_commands(app::CommandTable& table);

}  // namespace tellan::planning_requirements
