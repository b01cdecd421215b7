// BackgroundCommandStore: the table of background commands in the ledger file, the home
// folders' parent, the registry of running commands, and the single-row updates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "background_commands/command_record.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/sqlite/database.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::background_commands {

struct CommandControl;

struct BackgroundCommandStore {
    std::filesystem::path db_path;
    std::filesystem::path dir;
    // Held by prepare, start and stop for their whole check-and-write.
    std::mutex gate;
    // Commands started in this process and not yet finished.
    std::mutex running_lock;
    std::map<std::string, std::shared_ptr<CommandControl>> running;
};

// COMMAND_STORAGE_FAILED: every database, record, lock and folder failure of the module.
CommandError command_storage_error();

// The process's store, created on first use: the folder, the table, and every command left
// queued, running or stopping by an earlier process marked interrupted. A record that does
// not read is left alone and reported on standard error.
Result<std::shared_ptr<BackgroundCommandStore>> background_commands_store_open(app::ManagedState& state);

// Commands registered as running; 0 while the store was never opened.
std::uint64_t active_count(const app::ManagedState& state);

sqlite::Expected<sqlite::Database> open_commands_db(const std::filesystem::path& db_path);

// One command of the user in the conversation; COMMAND_NOT_FOUND otherwise.
Result<BackgroundCommandRecord> load_command(const std::filesystem::path& db_path, std::string_view user_id,
                                             std::string_view conversation_id, std::string_view command_id,
                                             bool with_output);

struct CommandKey {
    std::string command_id;
    std::string user_id;
    std::string conversation_id;
};

Result<BackgroundCommandRecord> mark_command_queued(const std::filesystem::path& db_path, const CommandKey& key);
// Only a queued command becomes running.
Result<BackgroundCommandRecord> mark_command_running(const std::filesystem::path& db_path, const CommandKey& key);
Result<void> append_command_output(const std::filesystem::path& db_path, const CommandKey& key,
                                   std::string_view stream, std::string_view bytes, bool cap_reached);
// `outcome` is the host's final message or the run's own error.
Result<BackgroundCommandRecord> finish_command(const std::filesystem::path& db_path, const CommandKey& key,
                                               const Result<json::Value>& outcome, bool stop_requested);
// Stop of a command: a planned one becomes cancelled, a queued or running one stopping.
Result<BackgroundCommandRecord> mark_command_stopped(const std::filesystem::path& db_path, const CommandKey& key);

// ACCOUNT_CHANGED when the signed-in account is no longer `user_id`.
Result<void> ensure_signed_in_user(const app::ManagedState& state, std::string_view user_id);

}  // namespace tellan::background_commands
