// The long cache maintenance operations of this process: their table, the rule that one
// runs at a time, the busy flag they own, the start, status and cancel bodies and the
// tasks that run verification, migration and relocation.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/core/cache_maintenance/cache_safety.hpp"
#include "tellan/records/maintenance_action.hpp"

namespace tellan::app {
class ManagedState;
struct AppState;
}  // namespace tellan::app

namespace tellan::cache_management {

using core::CacheProgress;
using records::MaintenanceAction;

inline constexpr std::size_t kOperationTableLimit = 32;
inline constexpr std::size_t kMaxMigrationJobs = 100'000;
inline constexpr std::size_t kMaxPlanningWarnings = 20;

struct CacheOperation {
    std::string operationId;
    std::string action;  // "verify", "migrate" or "relocate"
    std::string state;   // "running", then "completed", "failed" or "cancelled"
    CacheProgress progress;
    std::optional<std::string> error;
    std::string sourcePath;
    std::optional<std::string> targetPath;
    friend bool operator==(const CacheOperation&, const CacheOperation&) = default;
};
constexpr auto json_record(json::tag<CacheOperation>) {
    using namespace json::decl;
    using O = CacheOperation;
    return record<O>("CacheOperation", skipping, field("operationId", &O::operationId), field("action", &O::action),
                     field("state", &O::state), field("progress", &O::progress), field("error", &O::error),
                     field("sourcePath", &O::sourcePath), field("targetPath", &O::targetPath));
}

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct Admission {
    std::string operationId;
    CancelFlag cancel;
    std::filesystem::path directory;
};

// The final progress of an operation, or the message of what ended it.
using CacheOutcome = std::variant<CacheProgress, std::string>;

// CACHE_BUSY "下载缓存正在维护，请完成或取消后再开始下载" while an operation is admitted.
Result<void> ensure_idle();

// Admits a new operation: no imagery job may run here, the cache location must load and no
// other operation may be admitted. Sets the busy flag and records the operation "running".
Result<Admission> cache_operation_begin(const app::AppState& app, std::string_view action,
                                        std::optional<std::string> target);
// Records the end of an operation and clears the busy flag, in every case.
void cache_operation_finish(const std::string& operation_id, CacheOutcome outcome, bool cancelled);
// Replaces a running record's progress; an unknown id is ignored.
void cache_operation_progress(const std::string& operation_id, const CacheProgress& progress);
// Asks every running operation to stop, whatever its phase.
void cancel_running_cache_operations();
// A copy of the running operation's record, if one runs.
std::optional<CacheOperation> running_cache_operation();

// The blocking-task bodies. `publish` replaces the table as the progress's destination
// when given; it must pass the progress on to `cache_operation_progress` itself.
struct MaintenanceTask {
    std::filesystem::path ledger_path;
    std::filesystem::path directory;
    std::string operation_id;
    CancelFlag cancel;
    MaintenanceAction action = MaintenanceAction::verify;
    std::optional<std::vector<std::string>> job_ids;
};
void run_cache_maintenance(const MaintenanceTask& task, core::CacheProgressPublisher publish = {});
void run_cache_relocation(const std::filesystem::path& ledger_path, const std::string& target,
                          const std::string& operation_id, const CancelFlag& cancel,
                          core::CacheProgressPublisher publish = {});

// The four commands; each first needs a signed-in account.
Result<std::string> cache_maintenance_start(app::ManagedState& state, MaintenanceAction action,
                                            std::optional<std::vector<std::string>> job_ids);
Result<std::string> cache_relocation_start(app::ManagedState& state, const std::string& target_path);
Result<CacheOperation> cache_maintenance_status(app::ManagedState& state, const std::string& operation_id);
Result<void> cache_maintenance_cancel(app::ManagedState& state, const std::string& operation_id);

}  // namespace tellan::cache_management
