// The runtime homes of an account and a conversation, the threads index Codex's host keeps
// in them, and the copies a fork makes of a thread's history and state databases.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tellan/base/command_error.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::codex_runtime {

struct ThreadRecord {
    std::string id;
    std::optional<std::filesystem::path> path;
    json::Value to_value() const;
};

// root/"account-" + SHA-256 of the user id.
std::filesystem::path account_home(const std::filesystem::path& root, const std::string& user_id);
// home/"conversation-" + the first 16 hex digits of SHA-256 of the key.
std::filesystem::path conversation_home(const std::filesystem::path& home, const std::string& key);
// root/"db"/ the first 32 hex digits of SHA-256 of the conversation key.
std::filesystem::path sqlite_home(const std::filesystem::path& root, const std::string& conversation_key);

// The thread of `key` in the conversation home's index, else the account home's.
std::optional<ThreadRecord> thread_lookup(const std::filesystem::path& home, const std::string& key);
// Whether the runtime home's own index has a member named `key` (an unreadable index: no).
bool thread_indexed(const std::filesystem::path& runtime_home, const std::string& key);

std::optional<std::filesystem::path> find_rollout_file(const std::filesystem::path& folder, const std::string& id);
std::optional<std::filesystem::path> validate_rollout_path(const std::filesystem::path& home,
                                                           const std::filesystem::path& candidate, const std::string& id);

Result<void> fork_state_databases(const std::filesystem::path& source, const std::filesystem::path& target);
Result<ThreadRecord> fork_rollout_copy(const ThreadRecord& source, const std::filesystem::path& target_home,
                                       const std::filesystem::path& target_db);

// A whole fork's copies: the source thread is checked before anything is copied, and what a
// failed fork copied is removed again.
Result<ThreadRecord> fork_thread_copy(const std::optional<ThreadRecord>& source, const std::filesystem::path& source_db,
                                      const std::filesystem::path& target_home, const std::filesystem::path& target_db);

}  // namespace tellan::codex_runtime
