// Recovery plans of earlier imagery jobs.
#include "imagery_recovery/recovery_plan.hpp"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/ledger_views.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "imagery_recovery/plan_workspace.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/text.hpp"
#include "tellan/task_engine/imagery_planning.hpp"
#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/plan_commands.hpp"
#include "tellan/task_engine/plan_store.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace tellan::imagery_recovery {

namespace engine = task_engine;

namespace {

// Derives a new plan from the plan of an earlier imagery job, with its own output folder and cache
// options. imagery_recovery_plan first checks the account, the request, ownership, the job's
// state, the output location and the sources. It then looks in the ledger under a key made from
// the request, and either reuses the plan found there or saves a new one. Binding the owner and
// recording the recovery come last and run on both paths, so repeating a request that stopped
// after the save completes those steps.
constexpr std::size_t kMaxRequestIdBytes = 256;
constexpr std::size_t kFolderKeyChars = 12;

constexpr std::string_view kRecoveryTable =
    "CREATE TABLE IF NOT EXISTS imagery_recoveries(plan_id TEXT PRIMARY KEY,original_job_id TEXT NOT NULL,"
    "mode TEXT NOT NULL)";
// plan_id is the primary key, so recording the same plan again keeps the first row and is not an
// error.
constexpr std::string_view kInsertRecovery =
    "INSERT OR IGNORE INTO imagery_recoveries(plan_id,original_job_id,mode) VALUES(?1,?2,?3)";

// The job's run is not over while its ledger state is one of these, whichever process runs it.
bool active(engine::JobState state) {
    return state == engine::JobState::queued || state == engine::JobState::downloading ||
           state == engine::JobState::processing || state == engine::JobState::verifying;
}

// Two signs are combined: the registry knows the jobs of this process, and the ledger state covers
// those run elsewhere. The lock is held only for the registry lookup.
Result<void> refuse_running(const app::ManagedState& state, const engine::Job& job) {
    auto& registry = *state.get<app::AppState>().running_jobs;
    bool here = false;
    {
        std::lock_guard lock(registry.mutex);
        here = registry.jobs.contains(job.jobId);
    }
    if (here || active(job.state)) return fail("JOB_STATE_CONFLICT", std::string(kJobStillRunning));
    return {};
}

Result<void> record_recovery(engine::Ledger& ledger, std::string_view plan_id, std::string_view job_id,
                             RecoveryMode mode) {
    if (auto r = ensure_recovery_table(ledger); !r) return r;
    auto insert = ledger.db.prepare(kInsertRecovery);
    if (!insert) return std::unexpected(engine::storage_error_from_sqlite(insert.error()));
    // The mode is written as JSON text, so the column holds the quotation marks too:
    // "retryMissing" including its quotes. Queries on this column must compare with that form.
    insert->bind(1, plan_id).bind(2, job_id).bind(3, json::to_text(json::to_value(mode)));
    if (auto r = insert->run(); !r) return std::unexpected(engine::storage_error_from_sqlite(r.error()));
    return {};
}

}  // namespace

Result<void> ensure_recovery_table(engine::Ledger& ledger) {
    if (auto r = ledger.db.exec(kRecoveryTable); !r) return std::unexpected(engine::storage_error_from_sqlite(r.error()));
    return {};
}

// The reference points into the spec, so it is valid only while the spec stays in place and its
// options are not replaced.
task_engine::ExportOptions& export_options_or_default(task_engine::TaskSpec& spec) {
    if (!spec.exportOptions) spec.exportOptions = engine::ExportOptions{};
    return *spec.exportOptions;
}

std::string recovery_key(std::string_view owner_id, std::string_view conversation_id, std::string_view job_id,
                         RecoveryMode mode, std::string_view request_id) {
    // Kept in a named value because the loop below views its string without copying it.
    const json::Value mode_name = json::to_value(mode);
    json::Array parts;
    // Hashing a JSON array keeps the borders between the parts: "ab", "c" and "a", "bc" would be
    // the same text if simply joined. Changing the order or form of the parts changes the keys,
    // and plans saved earlier would no longer be found.
    for (std::string_view part : {owner_id, conversation_id, job_id, std::string_view(mode_name.as_string()), request_id})
        parts.push_back(json::Value(std::string(part)));
    return std::string(kRecoveryKeyPrefix) + sha256_hex(json::to_text(json::Value(std::move(parts))));
}

// The key must have at least 12 characters, or the substr offset wraps around and throws. Those
// from recovery_key have 81, a 17-character prefix and 64 hex digits, so the suffix is always
// taken from the digest.
std::string recovery_folder_name(RecoveryMode mode, UtcTime now, std::string_view key) {
    const std::time_t seconds = static_cast<std::time_t>(now.seconds);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    return fmt::format("imagery-{}-{}-{}", mode == RecoveryMode::retryMissing ? "repair" : "cached", stamp,
                       key.substr(key.size() - kFolderKeyChars));
}

Result<RecoveryPlanResult> imagery_recovery_plan(const app::ManagedState& state, const std::string& conversationId,
                                                 const std::string& jobId, RecoveryMode mode,
                                                 const std::string& executionId) {
    auto settings = app::load_workspace_settings(state.get<app::AppState>(), state, conversationId);
    if (!settings) return std::unexpected(settings.error());
    auto owner = app::signed_in_user_id(state);
    if (!owner) return std::unexpected(owner.error());
    // Trimming only serves to detect a blank identifier. The key below takes the text as sent, so
    // "x" and " x" count as different requests.
    if (text::trim(executionId).empty() || executionId.size() > kMaxRequestIdBytes)
        return fail("INVALID_SPEC", "恢复请求标识需要 1–256 个字符");

    auto ledger = app::app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    auto job = engine::ledger_job_get(*ledger, jobId);
    if (!job) return std::unexpected(job.error());
    if (!*job) return fail("JOB_NOT_FOUND", "原任务不存在");
    const std::string& plan_id = (*job)->planId;
    // Ownership is settled before the job's running state or its plan's details can show up in an
    // error.
    if (auto r = imagery_plan_owner_get(*ledger, *owner, conversationId, settings->directory, plan_id); !r)
        return std::unexpected(r.error());
    if (auto r = refuse_running(state, **job); !r) return std::unexpected(r.error());

    auto plan = engine::ledger_plan_get(*ledger, plan_id);
    if (!plan) return std::unexpected(plan.error());
    if (!*plan) return fail("PLAN_NOT_FOUND", "原计划不存在");
    const engine::Plan& original = (*plan)->plan;
    // The location is tested again although the plan is already bound, since the paths are
    // resolved on disk at each call and links may have changed since.
    if (auto r = ensure_plan_in_workspace(original.spec.outputDirectory, settings->directory); !r)
        return std::unexpected(r.error());
    auto source = engine::ledger_source_get(*ledger, original.spec.sourceId);
    if (!source) return std::unexpected(source.error());
    if (!*source) return fail("SOURCE_NOT_FOUND", "原图源已移除，请重新配置后规划");

    const UtcTime now = UtcTime::now();
    // This second planning serves only to get the source's present fingerprint; its result is not
    // stored. It works on a clone because the original spec is still needed below.
    auto again = engine::plan_task_spec(engine::task_spec_clone(original.spec), (*source)->descriptor, now);
    if (!again) return std::unexpected(again.error());
    // Tiles of another source configuration must not mix into the recovered output.
    if (again->sourceFingerprint != original.sourceFingerprint)
        return fail("PLAN_STALE", "原图源配置已变化，请重新规划，不能将不同版本瓦片混入恢复成果");
    if (auto r = engine::ledger_check_overlay_sources(*ledger, original.spec, **source); !r)
        return std::unexpected(r.error());

    const std::string key = recovery_key(*owner, conversationId, jobId, mode, executionId);
    // A repeated request finds its earlier plan here and keeps that plan's folder, even though the
    // time now differs. A new executionId gives another key and so a separate plan.
    auto existing = engine::ledger_tool_plan_get(*ledger, key);
    if (!existing) return std::unexpected(existing.error());
    std::optional<engine::StoredPlan> recovery = std::move(*existing);
    if (!recovery) {
        engine::TaskSpec spec = engine::task_spec_clone(original.spec);
        auto& options = export_options_or_default(spec);
        // Exactly one of the two flags is set: retryMissing gives cacheOnly false and
        // reuseVerifiedCache true, exportAvailable the reverse. Both are assigned, so values
        // copied from the original plan do not carry over.
        options.cacheOnly = mode == RecoveryMode::exportAvailable;
        options.reuseVerifiedCache = mode == RecoveryMode::retryMissing;
        spec.outputDirectory =
            app::path_text(std::filesystem::path(settings->directory) / recovery_folder_name(mode, now, key));
        // Runs before the save, so a refused folder leaves no plan in the ledger.
        if (auto r = engine::ensure_output_in_workspace(settings->directory, spec.outputDirectory); !r)
            return std::unexpected(r.error());
        auto saved = engine::ledger_save_tool_plan(*ledger, key, std::move(spec), **source, now);
        if (!saved) return std::unexpected(saved.error());
        recovery = std::move(*saved);
    }
    if (auto r = imagery_plan_owner_bind(*ledger, *owner, conversationId, settings->directory, recovery->planId); !r)
        return std::unexpected(r.error());
    if (auto r = record_recovery(*ledger, recovery->planId, jobId, mode); !r) return std::unexpected(r.error());
    // Every permission other than fullAccess asks for confirmation.
    const bool confirm = settings->permission != WorkspacePermission::fullAccess;
    return RecoveryPlanResult{std::move(*recovery), jobId, mode, settings->permission, confirm};
}

}  // namespace tellan::imagery_recovery
