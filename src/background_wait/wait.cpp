/*
 * Follows one download task or imagery job by polling until it reaches a final state, and answers
 * with a JSON object. The loop calls a single-poll step that rechecks the account and workspace
 * settings before reading the resource by kind. Each poll yields either a snapshot, which the loop
 * compares with the last one to decide on a progress event, or an answer that ends the wait.
 * Errors and exceptions from polling become such answers, so callers read the outcome from the
 * object.
 */
#include "background_wait/wait.hpp"

#include <array>
#include <thread>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/job_control.hpp"
#include "app/ledger_views.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "background_runtime/client.hpp"
#include "background_wait/evidence.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/core/bundle_manifest.hpp"
#include "tellan/task_engine/artifacts.hpp"
#include "tellan/task_engine/job_records.hpp"
#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/plan_owner.hpp"

namespace tellan::background_wait {
namespace {

namespace engine = task_engine;
using Clock = std::chrono::steady_clock;

// These members feed the loop's change key, so a new version alone counts as progress even when
// the tile counts stand still.
constexpr std::array<std::string_view, 3> kJobProgressMembers = {"completedTiles", "totalTiles", "version"};
// "paused" ends the wait although the job may not be finished, and "unknown" is what an imagery
// record without a text state is given, so such a record ends the wait too.
constexpr std::array<std::string_view, 6> kFinalStates = {"completed", "partial", "failed",
                                                          "cancelled", "paused",  "unknown"};

// One poll: the resource's object, or an answer that ends the wait at once.
struct Poll {
    json::Value object;
    bool ended = false;  // `object` is an answer that ends the wait now
};

Poll ended_with(json::Value answer) { return {std::move(answer), true}; }
Poll error_of(const CommandError& error) { return ended_with(error_answer(error.code)); }

// The snapshot starts with verified false, and only a completed task whose manifest passes the
// check turns it true.
Poll poll_data(app::ManagedState& state, const std::string& conversation_id, const std::string& task_id) {
    auto task = data_jobs::download_get(state, conversation_id, task_id);
    if (!task) return error_of(task.error());
    json::Value out = json::Object{};
    out["taskId"] = task_id;
    out["state"] = task->status;
    out["verified"] = false;
    out["progress"] = json::to_value(task->progress);
    if (task->status == "failed") {
        // The answer carries only the code-shaped prefix of the stored error; a missing error or
        // one without such a prefix falls back to the generic code.
        std::optional<std::string> code = task->error ? error_code_prefix(*task->error) : std::nullopt;
        out["errorCode"] = code.value_or("TASK_EXECUTION_FAILED");
    } else if (task->status == "partial") {
        out["errorCode"] = "PARTIAL_DELIVERY";
        if (!task->manifest.is_null()) out["artifact"] = artifact_summary(task->manifest);
    } else if (task->status == "completed") {
        // Completion is inspected separately before it is reported, so a failed inspection ends
        // the wait with its own error instead of a completed state.
        auto inspected = data_jobs::download_inspect(state, conversation_id, task_id);
        if (!inspected) return error_of(inspected.error());
        // Without a manifest the task is still reported as completed, but unverified and with no
        // artifact.
        if (!inspected->manifest.is_null()) {
            json::Value summary = artifact_summary(inspected->manifest);
            // Must come before the move on the next line, which empties the summary.
            out["verified"] = artifact_verified(summary);
            out["artifact"] = std::move(summary);
        }
    }
    return {std::move(out)};
}

// Demands a "complete" status, an integer count of zero missing tiles and the general artifact
// check together. A status of "complete" with missingTiles 2 is refused, and so is a summary where
// either member is absent or of another type.
bool imagery_verified(const json::Value& summary) {
    const json::Value* quality = summary.find("quality");
    if (!quality || !quality->is_object()) return false;
    const json::Value* status = quality->find("status");
    const json::Value* missing = quality->find("missingTiles");
    return status && status->is_string() && status->as_string() == "complete" && missing &&
           missing->is_integer() && missing->to_f64() == 0 && artifact_verified(summary);
}

// The newest code-shaped errorCode among the job's last (at most four) events.
Result<std::string> failed_job_code(const app::ManagedState& state, const std::string& job_id,
                                    const json::Value& record) {
    std::int64_t after = 0;
    // Stepping back by one keeps the event at the current version in range: version 7 gives after
    // = 6. A version that is zero, absent or not an unsigned integer leaves the start at 0.
    if (const json::Value* version = record.find("version");
        version && version->kind() == json::Kind::unsigned_integer && version->as_u64() > 0)
        after = static_cast<std::int64_t>(version->as_u64()) - 1;
    auto ledger = app::app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    auto events = engine::ledger_job_events_after(*ledger, job_id, after, 4);
    if (!events) return std::unexpected(events.error());
    // Walks backwards so the last returned event wins; events with no code, or with text that has
    // no code prefix, are passed over.
    for (auto event = events->rbegin(); event != events->rend(); ++event)
        if (event->errorCode)
            if (auto code = error_code_prefix(*event->errorCode)) return *code;
    return std::string("TASK_EXECUTION_FAILED");
}

Poll poll_imagery(const app::ManagedState& state, const std::string& owner_id, const std::string& conversation_id,
                  const std::string& workspace, const std::string& job_id) {
    auto ledger = engine::ledger_open(state.get<app::AppState>().ledger_path);
    if (!ledger) return error_of(ledger.error());
    auto job = engine::ledger_job_get(*ledger, job_id);
    if (!job) return error_of(job.error());
    // The lookup has two layers: the outer result reports a failed read, while an empty inner
    // value means there is no such job.
    if (!*job) return ended_with(error_answer("JOB_NOT_FOUND"));
    const engine::PlanOwner owner{owner_id, conversation_id, workspace};
    // Only success matters here. The plan must belong to this user, conversation and workspace
    // before any of the job's data goes into an answer.
    if (auto owned = engine::imagery_plan_owner_get(*ledger, owner, (*job)->planId); !owned)
        return error_of(owned.error());
    json::Value record = json::to_value(**job);
    if (!record.is_object()) return ended_with(error_answer("TASK_STATE_UNAVAILABLE"));

    const json::Value* state_member = record.find("state");
    const std::string job_state = state_member && state_member->is_string() ? state_member->as_string() : "unknown";
    json::Value out = json::Object{};
    out["jobId"] = job_id;
    out["state"] = job_state;
    out["verified"] = false;
    out["progress"] = json_pick_fields(record, kJobProgressMembers);
    if (job_state == "partial") {
        out["errorCode"] = "PARTIAL_DELIVERY";
    } else if (job_state == "failed") {
        auto code = failed_job_code(state, job_id, record);
        if (!code) return error_of(code.error());
        out["errorCode"] = *code;
    } else if (job_state == "completed") {
        auto app_ledger = app::app_ledger_open(state);
        if (!app_ledger) return error_of(app_ledger.error());
        // Without the managed imagery jobs there is no artifact store to inspect, so even a
        // completed job ends with an error answer.
        const auto* jobs = state.try_get<app::ImageryJobs>();
        if (!jobs) return ended_with(error_answer("ARTIFACT_UNAVAILABLE"));
        auto manifest = engine::ledger_inspect_artifact(*app_ledger, job_id, jobs->artifacts);
        if (!manifest) return error_of(manifest.error());
        json::Value manifest_json = json::to_value(*manifest);
        if (!manifest_json.is_object()) return ended_with(error_answer("ARTIFACT_UNAVAILABLE"));
        json::Value summary = artifact_summary(manifest_json);
        out["verified"] = imagery_verified(summary);
        out["artifact"] = std::move(summary);
    }
    return {std::move(out)};
}

// Runs in full on every poll, so a sign-out or account switch during a wait ends it at the next
// poll. The settings must load for both kinds, though only imagery uses the directory from them.
Poll poll_once(app::ManagedState& state, const std::string& owner_id, const std::string& conversation_id,
               std::string_view kind, const std::string& resource_id) {
    auto signed_in = app::signed_in_user_id(state);
    if (!signed_in || *signed_in != owner_id) return ended_with(error_answer("ACCOUNT_CHANGED"));
    auto settings = app::load_workspace_settings(state.get<app::AppState>(), state, conversation_id);
    if (!settings) return error_of(settings.error());
    if (kind == "data") return poll_data(state, conversation_id, resource_id);
    if (kind == "imagery") return poll_imagery(state, owner_id, conversation_id, settings->directory, resource_id);
    return ended_with(error_answer("BACKGROUND_WAIT_UNSUPPORTED"));
}

bool final_state(const json::Value& object) {
    const json::Value* s = object.find("state");
    // An object without a text state counts as final, since otherwise the loop could go on polling
    // it forever.
    if (!s || !s->is_string()) return true;
    for (auto name : kFinalStates)
        if (s->as_string() == name) return true;
    return false;
}

}  // namespace

json::Value wait_for_background_resource(app::ManagedState& state, const std::string& owner_id,
                                         const std::string& conversation_id, std::string_view kind,
                                         const std::string& resource_id, const std::atomic<bool>& closing,
                                         const std::atomic<bool>& cancelled, const ProgressSink& sink) {
    // Only the desktop process holds a client; the runtime never probes itself.
    const auto* client = state.try_get<background_runtime::BackgroundClient>();
    // Starting three seconds back makes the first probe due in the first round, as 3000 ms already
    // exceeds the 2000 ms interval.
    auto last_probe = Clock::now() - std::chrono::seconds(3);
    std::string previous_key;
    for (;;) {
        if (closing.load(std::memory_order_acquire) || cancelled.load(std::memory_order_acquire))
            return detached_answer();
        Poll poll;
        try {
            poll = poll_once(state, owner_id, conversation_id, kind, resource_id);
        } catch (const std::exception&) {
            poll = ended_with(error_answer("TASK_STATE_UNAVAILABLE"));
        }
        if (poll.ended) return std::move(poll.object);

        const json::Value* progress = poll.object.find("progress");
        // Refers into poll.object, so it must not be used once the object has been moved out.
        const std::string& state_text = poll.object["state"].as_string();
        std::string key = state_text + ":" + (progress ? json::to_text(*progress) : std::string("null"));
        // The first poll always reports, because a key holds at least the colon and the previous
        // key starts empty. Reporting before the final-state test lets the sink see the last state
        // too.
        if (key != previous_key && sink) sink(progress_event(state_text));
        previous_key = std::move(key);

        if (final_state(poll.object)) return std::move(poll.object);
        // Probing comes after the final-state test, so a finished resource is returned even when
        // the runtime no longer answers.
        if (client && Clock::now() - last_probe >= kProbeInterval) {
            if (!client->observe()) return uncertain_answer();
            last_probe = Clock::now();
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

// A missing or non-text resourceKind becomes an empty kind, which matches neither known kind and
// ends as unsupported once the account and settings checks pass.
json::Value native_acceptance_wait(app::ManagedState& state, const std::string& owner_id,
                                   const std::string& conversation_id, const json::Value& check,
                                   const std::atomic<bool>& cancel) {
    auto text_of = [&](std::string_view name) {
        const json::Value* v = check.find(name);
        return v && v->is_string() ? v->as_string() : std::string();
    };
    const std::string kind = text_of("resourceKind");
    const std::string resource = text_of("resourceId");
    // Never set: the check's own flag takes the closing slot, and either flag leads to the same
    // detached answer.
    const std::atomic<bool> detach{false};
    return wait_for_background_resource(state, owner_id, conversation_id, kind, resource, cancel, detach);
}

}  // namespace tellan::background_wait
