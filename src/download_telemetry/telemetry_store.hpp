// The download telemetry's tables, index and triggers in the ledger, and the small shared
// tests of the telemetry: table existence, failure categories, state tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/sqlite/database.hpp"

namespace tellan::download_telemetry {

inline constexpr std::string_view kStorageMessage = "下载统计暂不可用，下载不受影响";

// TELEMETRY_STORAGE; the cause is dropped.
CommandError telemetry_storage_error();

// Brings an open ledger connection to the telemetry schema; idempotent.
Result<void> download_telemetry_open(sqlite::Database& db);

// True when the main schema has a table of exactly that name; failures count as false.
bool ledger_table_exists(sqlite::Database& db, std::string_view name);

// "network", "auth", "disk", "permission", "verification", "provider", "processing",
// "backend" or "unknown". Status numbers match only as whole numbers.
std::string download_failure_category(std::string_view text);

bool download_state_in_progress(std::string_view state);
bool download_state_finished(std::string_view state);

// Outbox rows (id, body) whose body is an object with an object member `diagnostic`.
std::size_t diagnostic_body_count(const std::vector<std::pair<std::string, std::string>>& rows);

}  // namespace tellan::download_telemetry
