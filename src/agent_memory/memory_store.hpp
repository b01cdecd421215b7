// The memory store: agent-memory.sqlite in the application-data folder, one table of entries
// that each belong to an owner and to the account scope or one workspace folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/records/drafts.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::agent_memory {

inline constexpr std::string_view kStoreFile = "agent-memory.sqlite";
inline constexpr std::size_t kMaxEntries = 1000;
inline constexpr std::size_t kMaxSearch = 120;
inline constexpr std::size_t kPage = 50;
inline constexpr std::size_t kTurnBlockChars = 16000;

// One operation's store, owner and workspace key. The key is the canonical path of the
// workspace folder as text; it is stored, never handed out.
struct MemoryStoreContext {
    std::filesystem::path database;
    std::string owner;
    std::string workspace_key;
};

// MEMORY_STORAGE "无法读写偏好与记忆".
CommandError memory_storage_error();
CommandError memory_invalid(std::string_view message);

// The workspace key of a folder: its canonical path as text, letter case kept, so that
// folders differing only in case stay apart. WORKSPACE_INVALID when it cannot be resolved or
// is no folder.
Result<std::string> workspace_key(const std::filesystem::path& folder);

// Owner from the signed-in account, workspace from the conversation's settings; their
// errors pass through.
Result<MemoryStoreContext> memory_store_context(const app::ManagedState& state, std::string_view conversation_id);

Result<sqlite::Database> open_memory_store(const std::filesystem::path& database);

// The entries visible from (owner, workspace key): the workspace's first, then the
// account's, each newest first, ties by id.
Result<std::vector<records::MemoryEntry>> load_memory_rows(sqlite::Database& db, const std::string& owner,
                                                           const std::string& workspace_key);

// The store's time text: +00:00, a fraction of 3, 6 or 9 digits only when not zero.
std::string memory_time_text(UtcTime t);

// The text in lower case by full Unicode case mapping.
std::string unicode_lower(std::string_view text);

// The compact JSON text of an entry, whose length in characters the turn block budgets;
// MEMORY_INVALID "记忆内容无效" for text that is not well-formed UTF-8.
Result<std::string> write_memory_entry_text(const records::MemoryEntry& entry);

}  // namespace tellan::agent_memory
