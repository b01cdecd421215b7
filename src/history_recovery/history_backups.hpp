// The planning history of imagery plans in the upgrade backups: the call's context, the scan
// of the backups for ledger copies that hold a plan of the caller, and the read-only
// inspection imagery_history_inspect.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/sqlite/database.hpp"

namespace tellan::app {
class CommandTable;
class ManagedState;
struct AppState;
struct SetupSteps;
}  // namespace tellan::app

namespace tellan::history_recovery {

inline constexpr std::string_view kHistoryCode = "HISTORY_RECOVERY";
inline constexpr std::string_view kStorageFailed = "任务记录读取或恢复失败，原记录未覆盖。";
inline constexpr std::size_t kMaxPlanIds = 1000;
inline constexpr std::uintmax_t kMaxManifestBytes = 16'777'216;

struct HistoryContext {
    std::string owner;
    std::filesystem::path settings_path;
    std::filesystem::path data_dir;
};

// One usable ledger copy named by a backup's manifest.
struct BackupCandidate {
    std::filesystem::path file;  // canonical
    std::string sha256;          // the manifest's text, unchanged
    std::uint64_t bytes = 0;
};

struct PlanBackupMatch {
    std::string planId;
    BackupCandidate backup;
};

struct InspectAnswer {
    bool workspaceBound = false;
    std::optional<std::string> workspaceDirectory;
    bool workspaceAvailable = false;
    std::string databasePath;
    std::string actualDatabasePath;
    bool dataDirectoryRedirected = false;
    std::vector<std::string> recoverablePlanIds;
};
constexpr auto json_record(json::tag<InspectAnswer>) {
    using namespace json::decl;
    using A = InspectAnswer;
    return record<A>("InspectAnswer", rejecting, field("workspaceBound", &A::workspaceBound),
                     field("workspaceDirectory", &A::workspaceDirectory),
                     field("workspaceAvailable", &A::workspaceAvailable), field("databasePath", &A::databasePath),
                     field("actualDatabasePath", &A::actualDatabasePath),
                     field("dataDirectoryRedirected", &A::dataDirectoryRedirected),
                     field("recoverablePlanIds", &A::recoverablePlanIds));
}

// HISTORY_RECOVERY with `message`.
CommandError history_error(std::string_view message);
// The generic error of every database failure; SQLite's own text is not kept.
CommandError history_storage_error(const sqlite::Error& error);

// The signed-in account, the conversation's workspace settings file and the data folder.
Result<HistoryContext> history_context(const app::ManagedState& state, std::string_view conversation_id);

// The file opened read-only, never created, with a 5 s busy timeout.
Result<sqlite::Database> open_backup_readonly(const std::filesystem::path& path);

// The path as text with "\\?\" prefixes dropped and "/" for every backslash.
std::string display_path(const std::filesystem::path& path);

// Whether the copy holds the plan for this account, conversation and (canonical) workspace,
// with a matching hash, its output folder directly inside the workspace and no unfinished
// job. A database failure counts as false.
bool backup_holds_plan(sqlite::Database& copy, std::string_view owner, std::string_view conversation_id,
                       const std::filesystem::path& workspace, std::string_view plan_id);

// The ledger copies of the backups, newest backup first; everything unusable is skipped.
std::vector<BackupCandidate> backup_candidates(const std::filesystem::path& data_dir);

// Each requested id matched at most once, in the newest copy that holds it; ordered by copy
// and then by the request's order. Never fails.
std::vector<PlanBackupMatch> find_plan_backups(const std::filesystem::path& data_dir, std::string_view owner,
                                               std::string_view conversation_id,
                                               const std::filesystem::path& workspace,
                                               const std::vector<std::string>& plan_ids);

// The requested ids the ledger lacks, in order, repeats kept.
Result<std::vector<std::string>> missing_plan_ids(sqlite::Database& ledger, const std::vector<std::string>& plan_ids);

// The body of imagery_history_inspect after the call's checks: reads the ledger at `ledger_path`
// and answers it as `named_ledger_path`, the path under the data folder as named.
Result<InspectAnswer> inspect_history(const std::filesystem::path& ledger_path,
                                      const std::filesystem::path& named_ledger_path, const HistoryContext& context,
                                      std::string_view conversation_id, const std::vector<std::string>& plan_ids);

void add_history_commands(app::CommandTable& table);
void add_history_recovery_setup(app::SetupSteps& steps);

}  // namespace tellan::history_recovery
