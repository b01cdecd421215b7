// The cache operation table, admission and end of operations, and their task bodies.
#include "cache_management/cache_operations.hpp"

#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/text.hpp"
#include "tellan/core/cache_maintenance/cache_busy.hpp"
#include "tellan/core/cache_maintenance/cache_inventory.hpp"
#include "tellan/core/cache_maintenance/cache_location_store.hpp"
#include "tellan/core/cache_maintenance/cache_maintenance.hpp"
#include "tellan/core/cache_maintenance/cache_migration.hpp"
#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "tellan/task_engine/plan_store.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace tellan::cache_management {
namespace {

namespace fs = std::filesystem;
namespace engine = task_engine;

// Admits one long cache operation at a time, runs it on a detached thread and keeps a record of it
// that callers poll by id. The start functions check the account, have cache_operation_begin set
// the process-wide busy flag and add a "running" record, then pass the work to spawn_task. The
// task reports through a publisher that writes progress into the table, and cache_operation_finish
// stores the end state before it clears the flag. Cancelling sets an atomic that the record and
// the task share, so the task itself has to notice it and end. A successful cache_operation_begin
// must be followed by a finish, or later admissions get CACHE_BUSY.
constexpr std::string_view kMaintenanceFault = "缓存维护异常退出，原缓存保留";
constexpr std::string_view kRelocationFault = "缓存迁移异常退出，原目录保留";
constexpr std::string_view kTooManyJobs = "一次最多迁移十万个历史任务";

struct Entry {
    CacheOperation record;
    // Shared with the Admission and the running task, so a store made through the table reaches
    // the work without the table lock.
    CancelFlag cancel;
};

struct OperationTable {
    // Guards the map and the records in it. It is not recursive: code that holds it must not call
    // a function here that locks the table, such as cache_operation_progress.
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
};

OperationTable& table() {
    static OperationTable t;
    return t;
}

std::atomic<bool>& busy() { return core::cache_maintenance_busy(); }

Result<void> signed_in(const app::ManagedState& state) {
    auto user = app::signed_in_user_id(state);
    if (!user) return std::unexpected(user.error());
    return {};
}

CacheProgress initial_progress() {
    CacheProgress p;
    p.phase = "preparing";
    return p;
}

core::CacheProgressPublisher table_publisher(const std::string& operation_id) {
    // The id is captured by value because the publisher outlives this call and may run on another
    // thread.
    return [operation_id](const CacheProgress& p) { cache_operation_progress(operation_id, p); };
}

CacheOutcome core_outcome(core::CoreResult<CacheProgress> result) {
    // The side of the variant decides the end state: a message makes the record "failed" or
    // "cancelled", a progress makes it "completed".
    if (!result) return result.error().message;
    return std::move(*result);
}

// The migration entries of the given jobs, with a warning for each job that cannot be planned.
struct Planned {
    std::vector<core::MigrationJob> jobs;
    std::vector<std::string> warnings;
};

// Follows each job id to its job row, its plan and its source. A ledger read that fails ends the
// whole planning with its message, while a row that is simply absent costs that one job a warning,
// and the loop goes on.
std::expected<Planned, std::string> plan_migration(engine::Ledger& ledger, const std::vector<std::string>& job_ids) {
    Planned out;
    for (const auto& id : job_ids) {
        auto job = engine::ledger_job_get(ledger, id);
        if (!job) return std::unexpected(job.error().message);
        if (!*job) {
            out.warnings.push_back(id + "：未找到任务记录");
            continue;
        }
        auto plan = engine::ledger_plan_get(ledger, (*job)->planId);
        if (!plan) return std::unexpected(plan.error().message);
        if (!*plan) {
            out.warnings.push_back(id + "：未找到原计划");
            continue;
        }
        auto source = engine::ledger_source_get(ledger, (*plan)->plan.spec.sourceId);
        if (!source) return std::unexpected(source.error().message);
        if (!*source) {
            out.warnings.push_back(id + "：图源已移除");
            continue;
        }
        const auto& options = (*plan)->plan.spec.exportOptions;
        // The plan hash comes from the job row and the endpoint from the source as registered now.
        // A plan without export options counts as having no overlays.
        out.jobs.push_back({id, (*job)->planHash, (*source)->endpoint,
                            options ? options->overlaySources : std::vector<engine::OverlaySourceRef>{}});
    }
    return out;
}

CacheOutcome migrate(const MaintenanceTask& task, const core::CacheProgressPublisher& publish) {
    auto ledger = engine::ledger_open(task.ledger_path);
    if (!ledger) return ledger.error().message;
    auto inventory = core::scan_cache_inventory(task.directory);
    if (!inventory) return inventory.error().message;
    std::vector<std::string> ids;
    // No list and an empty list differ: without one the job caches found by the scan are taken,
    // with an empty one nothing is planned.
    if (task.job_ids) {
        ids = *task.job_ids;
    } else {
        for (const auto& j : inventory->jobCaches) ids.push_back(j.jobId);
    }
    // Checked after both ways of filling the list, so a scan is held to the limit too: 100,000 ids
    // pass, 100,001 end the migration.
    if (ids.size() > kMaxMigrationJobs) return std::string(kTooManyJobs);
    auto planned = plan_migration(*ledger, ids);
    if (!planned) return planned.error();
    auto result = core::migrate_plan_caches(task.directory, planned->jobs, *task.cancel, publish);
    if (!result) return result.error().message;
    // Jobs dropped in planning were not passed to migrate_plan_caches, so they are added to its
    // count here. The count stays exact while the texts are capped: 27 unplannable jobs add 27 to
    // skipped but 20 warnings.
    result->skipped += planned->warnings.size();
    const auto kept = std::min(planned->warnings.size(), kMaxPlanningWarnings);
    result->warnings.insert(result->warnings.end(), planned->warnings.begin(), planned->warnings.begin() + kept);
    return std::move(*result);
}

// The signed-in check, then `fn` on the entry of that id under the table lock.
template <class F>
auto on_record(const app::ManagedState& state, const std::string& operation_id, F&& fn)
    -> decltype(fn(std::declval<Entry&>())) {
    if (auto ok = signed_in(state); !ok) return std::unexpected(ok.error());
    auto& t = table();
    std::lock_guard hold(t.mutex);
    auto it = t.entries.find(operation_id);
    if (it == t.entries.end()) return fail("CACHE_OPERATION_MISSING", "未找到缓存维护记录");
    // Runs with the table locked, so `fn` may use the entry freely but has to be short, and what
    // it returns must be a copy, not a reference into the table.
    return fn(it->second);
}

// Runs an admitted operation's task detached; a task that cannot be started ends the
// operation at once, so the busy flag never outlives it.
void spawn_task(const std::string& operation_id, std::string_view fault, std::function<void()> work) {
    try {
        // Nobody joins the thread; its end shows in the record and the busy flag. The constructor
        // throws std::system_error when no thread can be started.
        std::thread(std::move(work)).detach();
    } catch (const std::system_error&) {
        // The start command still returns its id in this case, and a status call on that id then
        // shows "failed" with the fault text.
        cache_operation_finish(operation_id, std::string(fault), false);
    }
}

}  // namespace

Result<void> ensure_idle() { return core::ensure_idle(); }

Result<Admission> cache_operation_begin(const app::AppState& app, std::string_view action,
                                        std::optional<std::string> target) {
    // Held to the end of the function, so the job list cannot change between the check for running
    // jobs and the setting of the busy flag. The table lock is taken inside this one; code that
    // needs both must keep that order.
    std::lock_guard jobs(app.running_jobs->mutex);
    if (!app.running_jobs->jobs.empty()) return fail("CACHE_IN_USE", "仍有影像下载在运行，请先暂停或等待完成");
    // Loaded before the flag is taken, so a location that fails to load returns with nothing to
    // undo.
    auto directory = core::cache_location_load(app.ledger_path);
    if (!directory) return std::unexpected(directory.error().command_error());
    bool expected = false;
    // Test and set in one step: of two callers arriving together, one changes false to true and
    // the other gets CACHE_BUSY.
    if (!busy().compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        return fail("CACHE_BUSY", "已有缓存维护正在进行");

    Admission admitted{random_uuid_v4(), std::make_shared<std::atomic<bool>>(false), *directory};
    // The record's sourcePath is text for display, with invalid UTF-8 replaced. The task works on
    // the admission's directory, which keeps the path as it was loaded.
    CacheOperation record{admitted.operationId,
                          std::string(action),
                          "running",
                          initial_progress(),
                          std::nullopt,
                          text::replace_invalid_utf8(directory->string()),
                          std::move(target)};
    auto& t = table();
    std::lock_guard hold(t.mutex);
    // Finished records stay readable until the table is full. With 32 finished entries the next
    // admission drops them all and leaves one, after which the old ids answer
    // CACHE_OPERATION_MISSING.
    if (t.entries.size() >= kOperationTableLimit)
        std::erase_if(t.entries, [](const auto& e) { return e.second.record.state != "running"; });
    t.entries.emplace(admitted.operationId, Entry{std::move(record), admitted.cancel});
    return admitted;
}

void cache_operation_finish(const std::string& operation_id, CacheOutcome outcome, bool cancelled) {
    {
        auto& t = table();
        std::lock_guard hold(t.mutex);
        // An id that is not in the table changes no record, but the busy flag below is cleared all
        // the same.
        if (auto it = t.entries.find(operation_id); it != t.entries.end()) {
            auto& record = it->second.record;
            // A final progress wins over the cancel flag: work that completed although a cancel
            // came late is "completed". With a message, `cancelled` picks the state, the text is
            // kept as the error, and the progress stays at the last one published.
            if (auto* progress = std::get_if<CacheProgress>(&outcome)) {
                record.state = "completed";
                record.progress = std::move(*progress);
            } else {
                record.state = cancelled ? "cancelled" : "failed";
                record.error = std::move(std::get<std::string>(outcome));
            }
        }
    }
    // After the table lock: whoever sees the flag clear also sees the final state.
    busy().store(false, std::memory_order_release);
}

void cache_operation_progress(const std::string& operation_id, const CacheProgress& progress) {
    auto& t = table();
    std::lock_guard hold(t.mutex);
    if (auto it = t.entries.find(operation_id); it != t.entries.end()) it->second.record.progress = progress;
}

void cancel_running_cache_operations() {
    auto& t = table();
    std::lock_guard hold(t.mutex);
    // Sets the flags and returns without waiting; a record stays "running" until its task reaches
    // cache_operation_finish.
    for (auto& [id, entry] : t.entries)
        if (entry.record.state == "running") entry.cancel->store(true);
}

std::optional<CacheOperation> running_cache_operation() {
    auto& t = table();
    std::lock_guard hold(t.mutex);
    for (const auto& [id, entry] : t.entries)
        if (entry.record.state == "running") return entry.record;
    return std::nullopt;
}

void run_cache_maintenance(const MaintenanceTask& task, core::CacheProgressPublisher publish) {
    // An empty publisher means progress goes straight to the table. A given one has to forward it
    // there, since cache_maintenance_cancel reads the phase from the record.
    if (!publish) publish = table_publisher(task.operation_id);
    CacheOutcome outcome = std::string(kMaintenanceFault);
    // An exception that left a detached thread's function would terminate the process. Caught
    // here, it ends as a failure with the fixed text, and the finish below still runs.
    try {
        if (task.action == MaintenanceAction::verify)
            outcome = core_outcome(core::verify_tile_caches(task.directory, *task.cancel, publish));
        else
            outcome = migrate(task, publish);
    } catch (...) {
        outcome = std::string(kMaintenanceFault);
    }
    // The flag is read after the work has ended, so a message returned because of a cancel is
    // recorded as "cancelled", not "failed".
    cache_operation_finish(task.operation_id, std::move(outcome), task.cancel->load());
}

void run_cache_relocation(const fs::path& ledger_path, const std::string& target, const std::string& operation_id,
                          const CancelFlag& cancel, core::CacheProgressPublisher publish) {
    if (!publish) publish = table_publisher(operation_id);
    auto done = core::relocation_task(ledger_path, fs::path(target), *cancel, publish);
    // A present progress means the relocation succeeded; otherwise the failure text becomes the
    // outcome.
    CacheOutcome outcome = done.progress ? CacheOutcome(std::move(*done.progress)) : CacheOutcome(done.failure);
    cache_operation_finish(operation_id, std::move(outcome), cancel->load());
}

Result<std::string> cache_maintenance_start(app::ManagedState& state, MaintenanceAction action,
                                            std::optional<std::vector<std::string>> job_ids) {
    // Checked before admission, so a caller without an account does not take the busy flag.
    if (auto ok = signed_in(state); !ok) return std::unexpected(ok.error());
    const auto& app = state.get<app::AppState>();
    auto admitted = cache_operation_begin(app, action == MaintenanceAction::verify ? "verify" : "migrate", std::nullopt);
    if (!admitted) return std::unexpected(admitted.error());
    MaintenanceTask task{app.ledger_path, admitted->directory, admitted->operationId, admitted->cancel, action,
                         std::move(job_ids)};
    // The task is moved into the closure and owns its paths, ids and cancel flag, because this
    // function returns while the thread is still working.
    spawn_task(admitted->operationId, kMaintenanceFault, [task = std::move(task)] { run_cache_maintenance(task); });
    return admitted->operationId;
}

Result<std::string> cache_relocation_start(app::ManagedState& state, const std::string& target_path) {
    if (auto ok = signed_in(state); !ok) return std::unexpected(ok.error());
    const auto& app = state.get<app::AppState>();
    auto admitted = cache_operation_begin(app, "relocate", target_path);
    if (!admitted) return std::unexpected(admitted.error());
    spawn_task(admitted->operationId, kRelocationFault,
               [ledger = app.ledger_path, target_path, id = admitted->operationId, cancel = admitted->cancel] {
                   run_cache_relocation(ledger, target_path, id, cancel);
               });
    return admitted->operationId;
}

Result<CacheOperation> cache_maintenance_status(app::ManagedState& state, const std::string& operation_id) {
    return on_record(state, operation_id, [](Entry& entry) -> Result<CacheOperation> { return entry.record; });
}

Result<void> cache_maintenance_cancel(app::ManagedState& state, const std::string& operation_id) {
    return on_record(state, operation_id, [](Entry& entry) -> Result<void> {
        // During "switching" a cancel is refused and the flag stays untouched. On a finished
        // operation the call succeeds without effect, as its state is already recorded.
        if (entry.record.progress.phase == "switching") return fail("CACHE_COMMITTING", "正在切换缓存位置，请稍候");
        entry.cancel->store(true);
        return {};
    });
}

}  // namespace tellan::cache_management
