// Local backups of the program's stores, settings files and data folders, with the page's
// saved state: `upgrade-backups/NAME` holding `records/`, `ui-state.json` and
// `manifest.json`, every copy verified; the stores copied live by SQLite (VACUUM INTO).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::desktop_backups {

inline constexpr std::string_view kBackupCode = "UPDATE_BACKUP";
inline constexpr std::size_t kMaxUiEntries = 20000;
inline constexpr std::size_t kMaxUiKeyBytes = 511;
inline constexpr std::size_t kMaxUiStateBytes = 268'435'456;

// {code: UPDATE_BACKUP, message}
CommandError backup_error(std::string_view message);

// The page's state: {schemaVersion: 1, entries: [[key, value], ...]} within the limits.
Result<void> validate_ui_state(const json::Value& ui_state);

// The files a backup of `data_dir` takes, in record order.
Result<std::vector<std::filesystem::path>> backup_file_list(const std::filesystem::path& data_dir);

// Writes and verifies a backup of `data_dir`; answers {bytes, includesConversations, path,
// records, verified}.
Result<json::Value> create_local_backup(const std::filesystem::path& data_dir, std::string_view version,
                                        const json::Value& ui_state);

// SHA-256 of a file, read in 64 KiB pieces.
Result<std::string> file_sha256_hex(const std::filesystem::path& file);

}  // namespace tellan::desktop_backups
