// Starting and running a data download.
#include "data_jobs/data_task_start.hpp"

#include "data_jobs/data_download_plan.hpp"
#include "data_jobs/data_task_store.hpp"
#include "data_jobs/output_folder.hpp"
#include "data_jobs/progress_sink.hpp"
#include "data_jobs/runner_lease.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/core/data_task_finish.hpp"
#include "tellan/task_engine/plan_commands.hpp"

namespace tellan::data_jobs {

namespace fs = std::filesystem;
using records::DataDownloadTask;

namespace {

// Starts a planned download and carries it to its end. data_task_start checks the plan hash, looks
// at output already on disk, then under the run map's mutex queues the row, records the runner's
// lease and registers a cancel handle. The body it hands to `spawn`, or runs itself, is
// run_data_task, which gives the engine its cancel flag and progress callback and passes the run
// to core::data_task_finish. Progress goes back into the row through record_data_task_progress,
// whose refusal is how a cancel from another process reaches the run.
constexpr std::string_view kCacheFolder = "data-download-cache";
constexpr std::string_view kScheduleKeyPrefix = "data-schedule:";
constexpr std::string_view kStateChanged = "任务状态已变化或已清理，请刷新任务列表。";

std::string start_store_time(const Clock& clock) {
    return format_rfc3339(clock(), UtcOffset::plus_zero, UtcFraction::shortest);
}

bool finished(const DataDownloadTask& task) { return task.status == "completed" || task.status == "partial"; }

// The task row is expected to exist, so finding none is a storage error and not an empty key.
Result<std::string> idempotency_key_of(sqlite::Database& db, std::string_view task_id) {
    auto statement = db.prepare("SELECT idempotency_key FROM data_download_tasks WHERE id=?1");
    if (!statement) return std::unexpected(data_storage_error(statement.error()));
    statement->bind(1, task_id);
    auto row = statement->step();
    if (!row) return std::unexpected(data_storage_error(row.error()));
    if (!*row) return fail("DATA_STORAGE_ERROR", "Query returned no rows");
    return statement->column_text(0);
}

// Whether the addresses of the task's request came from the agent: its tool calls plan under
// their execution key (agent_execution_key). A scheduled run repeats the
// task its schedule was made from and takes that task's origin; one whose template is gone
// cannot show that the user gave the address.
Result<bool> planned_by_agent(sqlite::Database& db, std::string key) {
    // Each pass judges one key and, for a scheduled one, moves on to the key of the schedule's
    // template. With `data-schedule:r1`, the run id `r1` leads to the template's key; if that is
    // `codex:7`, the second pass answers true. A key of neither form answers false.
    for (int depth = 0; depth < 4; ++depth) {
        if (agent_execution_key(key)) return true;
        if (!key.starts_with(kScheduleKeyPrefix)) return false;
        auto statement = db.prepare(
            "SELECT t.idempotency_key FROM data_schedule_runs r JOIN data_schedules s ON s.id=r.schedule_id "
            "JOIN data_download_tasks t ON t.id=s.template_task_id WHERE r.id=?1");
        if (!statement) return std::unexpected(data_storage_error(statement.error()));
        statement->bind(1, std::string_view(key).substr(kScheduleKeyPrefix.size()));
        auto row = statement->step();
        if (!row) return std::unexpected(data_storage_error(row.error()));
        if (!*row) return true;
        key = statement->column_text(0);
    }
    // Four scheduled keys in a row leave the origin undecided, and the limit also ends a chain
    // that loops. The answer is then the stricter one, which limits the request's addresses to
    // public hosts.
    return true;
}

// Closes a restarted task whose output already passed inspection, unless the row changed
// since it was read.
Result<DataDownloadTask> record_inspected(sqlite::Database& db, const DataDownloadTask& task,
                                          const json::Value& manifest, const Clock& clock) {
    // Status and update time must both equal those of the copy that was inspected, so a manifest
    // is not stored over a row that has moved on. RETURNING yields a row only when the update
    // matched.
    auto statement = db.prepare(
        "UPDATE data_download_tasks SET status=?4,manifest_json=?2,error=NULL,diagnostic_json=NULL,updated_at=?3 "
        "WHERE id=?1 AND status=?5 AND updated_at=?6 RETURNING id");
    if (!statement) return std::unexpected(data_storage_error(statement.error()));
    statement->bind(1, task.id)
        .bind(2, json::to_text(manifest))
        .bind(3, start_store_time(clock))
        .bind(4, records::outcome_status_label(manifest))
        .bind(5, task.status)
        .bind(6, task.updatedAt);
    auto row = statement->step();
    if (!row) return std::unexpected(data_storage_error(row.error()));
    if (!*row) return fail("DATA_TASK_STATE", std::string(kStateChanged));
    statement->reset();
    // This is the copy passed in, with its old status; the caller reads the row again for the new
    // one.
    return task;
}

// Joins the engine's run to the cancel handle and to the ledger. The engine and the run are
// captured by reference below, so the callback must not be used after this function returns.
void run_data_task(const DataKindEngine& engine, DataRun run, std::shared_ptr<DataTaskCancelHandle> handle,
                   RunningDataTasks& running, Clock clock) {
    const std::string id = run.task.id;
    const fs::path ledger = run.ledger_path;
    // The same flag that data_task_cancel sets through the handle in the run map, so a cancel in
    // this process reaches the engine without the ledger.
    run.cancel = handle->flag();
    auto sink = std::make_shared<ProgressSink>([ledger, id, handle, clock](const records::DataProgress& progress) {
        // A refused report has several causes, so the row is read to tell them apart. Only
        // `cancelling` stops the run; a ledger that cannot be opened or read returns true, so a
        // passing storage failure does not end a download.
        if (record_data_task_progress(ledger, id, progress, clock)) return true;
        // A cancel from another process leaves the row `cancelling`; the run stops and ends as cancelled.
        auto db = data_ledger_open(ledger);
        if (!db) return true;
        auto statement = db->prepare("SELECT status FROM data_download_tasks WHERE id=?1");
        if (!statement) return true;
        statement->bind(1, id);
        auto row = statement->step();
        if (row && *row && statement->column_text(0) == "cancelling") {
            // Setting the flag as well as returning false makes the cancel visible to code that
            // looks at the flag and not at the callback's answer.
            handle->cancel();
            return false;
        }
        return true;
    });
    run.progress = [sink](const records::DataProgress& progress) { return sink->report(progress); };
    core::DataTaskRun task{id, run.task.kind, ledger, [&engine, &run] { return engine.run(run); }, handle->flag()};
    core::DataTaskServices services{.open_ledger = [](const fs::path& path) { return data_ledger_open(path); },
                                    .unregister = [&running](const std::string& task_id) { running.remove(task_id); }};
    core::data_task_finish(std::move(task), services);
}

}  // namespace

// Gives the address used to choose a proxy. A vector source that is neither of the two tested
// types, or an online request without a source URL, gives empty text. The last line expects a
// raster spec and would throw for any request type added later without a branch.
std::string data_request_service_url(const records::DataRequest& request) {
    if (const auto* vector = std::get_if<records::VectorSpec>(&request)) {
        if (const auto* mvt = std::get_if<records::MvtSource>(&vector->request.source)) return mvt->urlTemplate;
        if (const auto* osm = std::get_if<records::OsmSource>(&vector->request.source)) return osm->endpoint;
        return {};
    }
    if (const auto* tiles = std::get_if<records::Tiles3dSpec>(&request)) return tiles->tilesetUrl;
    if (const auto* online = std::get_if<records::OnlineSpec>(&request)) return online->sourceUrl.value_or("");
    return std::get<records::RasterSpec>(request).sourceUrl;
}

// Scheduled runs get a cache folder of their own and other tasks share one. With a key starting
// `data-schedule:` and task id `t1`, the folder is `data-download-cache/scheduled/t1` under the
// data directory.
fs::path data_task_cache_dir(const fs::path& data_dir, std::string_view idempotency_key, std::string_view task_id) {
    const fs::path cache = data_dir / kCacheFolder;
    if (idempotency_key.starts_with(kScheduleKeyPrefix)) return cache / "scheduled" / std::string(task_id);
    return cache;
}

bool record_data_task_progress(const fs::path& ledger_path, std::string_view task_id,
                               const records::DataProgress& progress, const Clock& clock) {
    auto db = data_ledger_open(ledger_path);
    if (!db) return false;
    // The phase reported decides the status: `packaging`, for example, is stored as `verifying`,
    // while a phase outside these three is stored as `downloading`.
    const bool late = progress.phase == "reprojecting" || progress.phase == "packaging" || progress.phase == "verifying";
    // `cancelling` is left out of the accepted states on purpose: otherwise the next report would
    // overwrite a cancel with `downloading` and the request would be lost. False covers storage
    // failures too, so the caller must look at the row to learn the reason.
    auto statement = db->prepare(
        "UPDATE data_download_tasks SET status=?2,progress_json=?3,updated_at=?4 WHERE id=?1 AND "
        "status IN ('queued','downloading','verifying') RETURNING id");
    if (!statement) return false;
    statement->bind(1, task_id)
        .bind(2, late ? "verifying" : "downloading")
        .bind(3, json::to_text(progress))
        .bind(4, start_store_time(clock));
    auto row = statement->step();
    const bool taken = row && *row;
    statement->reset();
    return taken;
}

Result<DataDownloadTask> data_task_start(const DataRequester& requester, const DataStartServices& services,
                                         std::string_view task_id, std::string_view plan_hash, bool automatic,
                                         std::optional<std::string_view> expected_status) {
    auto checked = open_checked_task(requester, task_id);
    if (!checked) return std::unexpected(checked.error());
    auto* db = &checked->db;
    Result<DataDownloadTask> task(std::move(checked->task));
    // The folder check above compared the workspaces canonically; the hash is recomputed with
    // the text stored at planning, so another spelling of the same folder does not strand it.
    auto stored_root = data_task_workspace_root(*db, task->id);
    if (!stored_root) return std::unexpected(stored_root.error());
    auto hash = data_plan_hash(requester.account_id, requester.conversation_id, task->title, task->request,
                               task->outputDir, *stored_root);
    if (!hash) return std::unexpected(hash.error());
    // Both comparisons matter. The first ties the start to the plan the caller saw, and the second
    // shows that the stored title, request, output folder and workspace still give that hash.
    if (task->planHash != plan_hash || *hash != plan_hash) return fail("PLAN_CHANGED", "下载计划已变更，请重新检查");

    // An existing output of a restarted task is hashed before the data worker lock is taken;
    // under the lock the row must still be the one inspected.
    std::optional<std::pair<DataDownloadTask, Result<json::Value>>> inspected;
    // A missing engine is not reported yet, so that a task already running or finished is still
    // answered below.
    auto engine = services.kinds.engine(task->kind);
    std::error_code ec;
    if (task->status != "pending" && !finished(*task) && fs::exists(fs::status(task->outputDir, ec)) && engine)
        inspected.emplace(*task, inspect_task_output(services.kinds, *task));

    // Held until the run is in the map. Of two starts of one task in this process, the second
    // waits here and then finds the entry.
    std::unique_lock lock(services.running.mutex);
    task = data_task_get(*db, requester.account_id, requester.conversation_id, task_id);
    if (!task) return std::unexpected(task.error());
    if (task->cleaned) return fail("DATA_TASK_STATE", "任务已清理，请先恢复");
    // A repeated start returns the task as it is. This stands before the expected status is
    // compared, so a retry that names `pending` is not refused once the first call has succeeded.
    if (services.running.entries.contains(task->id)) return task;
    if (finished(*task)) return task;
    if (expected_status && task->status != *expected_status) return fail("DATA_TASK_STATE", std::string(kNoLongerWaiting));
    if (automatic && requester.workspace.permission != WorkspacePermission::fullAccess)
        return fail("APPROVAL_REQUIRED", "当前工作区要求在任务卡片确认下载计划");
    const std::string& status = task->status;
    // States such as `queued` or `downloading` that get this far have no entry in this process's
    // map, and such a task must not be given a second run.
    if (status != "failed" && status != "pending" && status != "cancelled" && status != "interrupted")
        return fail("DATA_TASK_STATE", "当前任务不能启动");
    if (!engine) return std::unexpected(engine.error());
    if (auto validated = validate_data_request(services.kinds, task->request); !validated)
        return std::unexpected(validated.error());

    // A restarted task whose output folder exists is closed from that output and not downloaded
    // again.
    if (status != "pending" && fs::exists(fs::status(task->outputDir, ec))) {
        // The inspection counts only for the row it was made from. If the folder appeared after
        // the earlier look, there is no inspection at all, and the start is refused until the
        // caller tries again.
        if (!inspected || inspected->first.status != task->status || inspected->first.updatedAt != task->updatedAt)
            return fail("DATA_TASK_STATE", std::string(kStateChanged));
        auto& manifest = inspected->second;
        // Output that fails its check ends the start with that error; nothing is downloaded over
        // it.
        if (!manifest) return std::unexpected(manifest.error());
        if (auto closed = record_inspected(*db, *task, *manifest, services.clock); !closed)
            return std::unexpected(closed.error());
        return data_task_get(*db, requester.account_id, requester.conversation_id, task_id);
    }
    if (auto inside = task_engine::ensure_output_in_workspace(requester.workspace.directory, task->outputDir); !inside)
        return std::unexpected(inside.error());

    std::optional<std::string> proxy;
    // Online tasks run without a proxy chosen here, so they can start even when no proxy lookup is
    // installed.
    if (task->kind != "online") {
        if (!services.proxy_for_url) return fail("NETWORK_SETTINGS_ERROR", "网络设置不可用");
        auto chosen = services.proxy_for_url(data_request_service_url(task->request));
        if (!chosen) return fail("NETWORK_SETTINGS_ERROR", chosen.error());
        proxy = std::move(*chosen);
    }
    auto key = idempotency_key_of(*db, task->id);
    if (!key) return std::unexpected(key.error());
    auto agent = planned_by_agent(*db, *key);
    if (!agent) return std::unexpected(agent.error());
    auto handle = std::make_shared<DataTaskCancelHandle>();

    {
        auto tx = sqlite::Transaction::begin_immediate(*db);
        if (!tx) return std::unexpected(data_storage_error(tx.error()));
        // The mutex does not reach other processes, so the state and the clean-up mark are tested
        // again inside the update itself. Of two processes starting the same task, one gets the
        // row back and the other is told that the state changed.
        auto queue = db->prepare(
            "UPDATE data_download_tasks SET status='queued',error=NULL,manifest_json=NULL,diagnostic_json=NULL,"
            "approved_by=?2,approval_mode=?3,updated_at=?4 WHERE id=?1 AND status IN "
            "('pending','failed','cancelled','interrupted') AND NOT EXISTS(SELECT 1 FROM data_task_visibility v "
            "WHERE v.task_id=?1) RETURNING id");
        if (!queue) return std::unexpected(data_storage_error(queue.error()));
        queue->bind(1, task->id)
            .bind(2, requester.account_id)
            .bind(3, automatic ? "workspace-full-access" : "user-confirmed")
            .bind(4, start_store_time(services.clock));
        auto row = queue->step();
        if (!row) return std::unexpected(data_storage_error(row.error()));
        if (!*row) return fail("DATA_TASK_STATE", std::string(kStateChanged));
        queue->reset();
        // The runner's lease is recorded with the move to `queued`, so no sweep sees the task without it.
        if (auto leased = record_task_runner(*db, requester.ledger_path, task->id); !leased)
            return std::unexpected(leased.error());
        if (auto done = tx->commit(); !done) return std::unexpected(data_storage_error(done.error()));
    }
    // Registered after the commit and still under the mutex, so a cancel in this process finds the
    // handle as soon as it can look.
    services.running.entries[task->id] = handle;
    // Without `spawn` the download runs on this thread, and keeping the mutex would block every
    // cancel and start until it ended.
    lock.unlock();

    auto queued = data_task_get(*db, requester.account_id, requester.conversation_id, task_id);
    if (!queued) return std::unexpected(queued.error());
    // The cancel flag and progress callback are null for now; run_data_task fills them in before
    // the engine sees the run.
    DataRun run{*queued, requester.account_id, requester.ledger_path,
                data_task_cache_dir(services.data_dir, *key, task->id), std::move(proxy), nullptr, nullptr, *agent};
    // The engine is copied, so the body does not depend on the registry. The run map is captured
    // by reference and must outlive the run.
    auto body = [engine = **engine, run = std::move(run), handle, &running = services.running,
                 clock = services.clock]() mutable { run_data_task(engine, std::move(run), handle, running, clock); };
    // Without `spawn` the call returns after the run has ended, and the read below then shows its
    // outcome; otherwise it shows whatever state the run has reached.
    if (services.spawn) services.spawn(std::move(body));
    else body();
    return data_task_get(*db, requester.account_id, requester.conversation_id, task_id);
}

}  // namespace tellan::data_jobs
