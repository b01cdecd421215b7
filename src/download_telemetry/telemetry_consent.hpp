// Per-account consent of the download telemetry, its status record and the three commands.
// Telemetry stays off until the user turns it on: a new consent row is off, diagnostics too,
// and only download_telemetry_set turns either on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/sqlite/database.hpp"

namespace tellan::app {
class CommandTable;
struct SetupSteps;
}  // namespace tellan::app

namespace tellan::download_telemetry {

inline constexpr int kNoticeVersion = 3;

// Ensures the owner's consent row (off) and collector cursor; converts older rows.
Result<void> download_telemetry_consent_load(sqlite::Database& db, const std::string& owner);

// The status record of the owner; reads only.
sqlite::Expected<json::Value> download_telemetry_status_build(sqlite::Database& db, const std::string& owner);

// Opens the ledger, loads the consent, applies the web view's old opt-out, builds the status.
Result<json::Value> download_telemetry_status_for_owner(const std::filesystem::path& ledger, const std::string& owner,
                                                        std::optional<bool> legacy_optout);

// The user's choice; switching off removes the owner's queued and observed rows.
Result<json::Value> download_telemetry_set_for_owner(const std::filesystem::path& ledger, const std::string& owner,
                                                     bool enabled, std::optional<bool> diagnostics);

// Marks the notice as read and answers the status.
Result<json::Value> download_telemetry_acknowledge_for_owner(const std::filesystem::path& ledger, const std::string& owner);

void add_download_telemetry_commands(app::CommandTable& table);
void add_download_telemetry_setup(app::SetupSteps& steps);

}  // namespace tellan::download_telemetry
