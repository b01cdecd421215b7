// The plan-schedule tick and the processing of one run.
#include "schedules/plan_schedule_runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/job_control.hpp"
#include "app/ledger_views.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "data_jobs/imagery_start_auto.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/plan_owner.hpp"
#include "tellan/task_engine/plan_store.hpp"
#include "tellan/task_engine/schedule_store.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace tellan::schedules {
namespace {

namespace engine = task_engine;
using engine::JobState;
using engine::ScheduleRun;

constexpr std::uint32_t kRunsPerPage = 100;
constexpr std::array<std::string_view, 4> kTransientJobCodes = {"TIMEOUT", "SOURCE_NETWORK", "SOURCE_TEMPORARY",
                                                                "SOURCE_RATE_LIMITED"};

bool transient_job_code(std::string_view code) {
    return std::find(kTransientJobCodes.begin(), kTransientJobCodes.end(), code) != kTransientJobCodes.end();
}
// Wider than the rule for jobs: a step that fails with NETWORK_SETTINGS_ERROR is retried, while a
// job that ended with that code fails its run at once.
bool transient_step_code(std::string_view code) {
    return transient_job_code(code) || code == "NETWORK_SETTINGS_ERROR";
}

// Depends on the run id alone, so every tick passes the same key when it saves the plan or starts
// the job.
std::string run_key(const ScheduleRun& run) { return "schedule:" + run.runId; }

// Uses the scheduled time in UTC, not the current time, so a repeated planning step gets the same
// folder. A run scheduled at second 0 with an id starting "a1b2c3d4" gives
// "imagery-19700101-000000-a1b2c3d4".
std::string output_folder_name(const ScheduleRun& run) {
    const std::time_t t = static_cast<std::time_t>(run.scheduledAt.seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    return fmt::format("imagery-{}-{}", stamp, run.runId.substr(0, 8));
}

// Holds at 255, the largest value retry_delay_seconds accepts; wrapping to 0 would make an
// exhausted run look new and retry it again.
void raise_attempt(ScheduleRun& run) {
    if (run.attempt < 255) ++run.attempt;
}

// What processing one run leaves to the tick.
enum class Next {
    write,  // write the run
    skip,   // leave the run as it is and go on with the next one
    stop,   // leave the run as it is and end the tick: the signed-in account changed
};

// The work on one leased run within one tick.
struct RunWork {
    app::ManagedState& state;
    const std::string& owner;
    const engine::Schedule& schedule;
    // The methods change this in memory and the tick stores it when they return Next::write. The
    // one earlier write is in process, right after planning.
    ScheduleRun& run;
    UtcTime now;
    bool raised = false;  // `attempt` was raised in this tick already

    // The signed-in account is still the tick's owner.
    bool owner_unchanged() const {
        // A failed lookup, such as nobody signed in, also counts as changed.
        auto current = app::signed_in_user_id(state);
        return current && *current == owner;
    }

    void finish(std::string_view state_name, std::optional<std::string> code) {
        run.state = std::string(state_name);
        run.errorCode = std::move(code);
        run.finishedAt = now;
    }
    // The delay is computed from `attempt`, so any raise has to come before this call.
    void retry_later(std::string code) {
        run.state = std::string(engine::run_state::retrying);
        run.errorCode = std::move(code);
        run.nextAttemptAt = now.plus_seconds(retry_delay_seconds(run.attempt));
    }

    // The step-failure rule.
    Next step_failed(const CommandError& error) {
        // One tick counts as one attempt however many places notice the failure. Starting from 0
        // with maxRetries 2, failures at attempts 1 and 2 wait 30 and 60 seconds, and the failure
        // at attempt 3 ends the run.
        if (!raised) raise_attempt(run);
        raised = true;
        if (transient_step_code(error.code) && run.attempt <= schedule.maxRetries) retry_later(error.code);
        else finish(engine::run_state::failed, error.code);
        return Next::write;
    }

    // The ledger may still call a job active after the process that ran it has ended. The registry
    // tells whether this process is really working on it.
    bool running_here(const std::string& job_id) const {
        auto& registry = *state.get<app::AppState>().running_jobs;
        std::lock_guard hold(registry.mutex);
        return registry.jobs.contains(job_id);
    }

    Next resume(const std::string& job_id) {
        auto resumed = app::resume_job(state, job_id);
        if (!resumed) return step_failed(resumed.error());
        run.state = std::string(engine::run_state::running);
        return Next::write;
    }

    // The failed-job rule.
    Next failed_job(const engine::Job& job, bool full_access) {
        // Stands when the event is absent or carries no code. It is not a transient code, so the
        // run then ends as failed.
        std::string code = "JOB_FAILED";
        {
            auto ledger = app::app_ledger_open(state);
            if (!ledger) return step_failed(ledger.error());
            // Asks for a single event after version - 1: for version 7, the first one after 6,
            // which belongs to the job's latest change. The max keeps the bound from going below
            // 0.
            auto events = engine::ledger_job_events_after(*ledger, job.jobId, std::max<std::int64_t>(job.version - 1, 0), 1);
            if (!events) return step_failed(events.error());
            if (!events->empty() && events->front().errorCode) code = *events->front().errorCode;
        }
        if (!transient_job_code(code) || run.attempt > schedule.maxRetries) {
            finish(engine::run_state::failed, code);
            return Next::write;
        }
        if (!full_access) {
            run.state = std::string(engine::run_state::waiting_confirmation);
            run.errorCode = "APPROVAL_REQUIRED";
            return Next::write;
        }
        // A transient job failure takes two passes. The first sets the run to retrying with a
        // delay; the next finds it retrying, counts the attempt and resumes the same job. Marking
        // it raised keeps a failed resume from being counted twice.
        if (run.state == engine::run_state::retrying) {
            raise_attempt(run);
            raised = true;
            return resume(job.jobId);
        }
        retry_later(code);
        return Next::write;
    }

    // Moves the run as far as one tick can: plan it if it has no plan, look up the plan's job,
    // then start, resume or mirror that job. Step errors go through step_failed, so they become a
    // state of the run rather than an error of the tick.
    Next process(const WorkspaceSettings& workspace) {
        const bool full_access = workspace.permission == WorkspacePermission::fullAccess;
        const engine::PlanOwner binding{owner, schedule.conversationId, workspace.directory};
        if (!run.planId) {
            auto ledger = app::app_ledger_open(state);
            if (!ledger) return step_failed(ledger.error());
            // Raised only once the ledger is open; a failed open has already been counted by
            // step_failed.
            raise_attempt(run);
            raised = true;
            // Works on a copy because the schedule's template serves later runs as well; only the
            // output folder differs.
            engine::TaskSpec spec = engine::task_spec_clone(schedule.templateSpec);
            spec.outputDirectory = (std::filesystem::path(workspace.directory) / output_folder_name(run)).string();
            auto source = engine::ledger_source_get(*ledger, spec.sourceId);
            if (!source) return step_failed(source.error());
            if (!*source) return step_failed({"SOURCE_UNAUTHORIZED", "定时任务的图源已移除"});
            auto plan = engine::ledger_save_tool_plan(*ledger, run_key(run), std::move(spec), **source, now);
            if (!plan) return step_failed(plan.error());
            if (!owner_unchanged()) return Next::stop;
            if (auto bound = engine::imagery_plan_owner_bind(*ledger, binding, plan->planId, now); !bound)
                return step_failed(bound.error());
            // Stored before any job exists. If the process ends after this point, the next tick
            // continues with this plan instead of making another, and a lost lease is noticed
            // before a job is started.
            run.planId = plan->planId;
            if (auto written = engine::schedule_run_update_state(*ledger, run); !written) {
                if (written.error().code == "SCHEDULE_RUN_LOST") return Next::skip;
                return step_failed(written.error());
            }
        }

        std::optional<engine::Job> job;
        {
            auto ledger = app::app_ledger_open(state);
            if (!ledger) return step_failed(ledger.error());
            if (!owner_unchanged()) return Next::stop;
            // Repeated on every pass, since a run planned in an earlier tick skips the block
            // above. A run planned just now is therefore bound twice with the same values.
            if (auto bound = engine::imagery_plan_owner_bind(*ledger, binding, *run.planId, now); !bound)
                return step_failed(bound.error());
            // Looked up by plan rather than by run.jobId, so a job is also found when its id never
            // reached the run, for instance because the process ended right after starting it.
            auto first = engine::ledger_first_job_for_plan(*ledger, *run.planId);
            if (!first) return step_failed(first.error());
            job = std::move(*first);
        }  // closed before a job is started or resumed

        if (!job) {
            if (!full_access) {
                run.state = std::string(engine::run_state::waiting_confirmation);
                return Next::write;
            }
            // Starting again after a delay is a new attempt, unless planning in this same tick has
            // already counted it.
            if (run.state == engine::run_state::retrying && !raised) {
                raise_attempt(run);
                raised = true;
            }
            auto started = data_jobs::jobs_start_auto(state, *run.planId, schedule.conversationId, run_key(run));
            if (!started) return step_failed(started.error());
            run.jobId = started->jobId;
            run.state = std::string(engine::run_state::running);
            return Next::write;
        }

        run.jobId = job->jobId;
        switch (job->state) {
            case JobState::queued:
            case JobState::downloading:
            case JobState::processing:
                if (running_here(job->jobId)) {
                    run.state = std::string(engine::run_state::running);
                    return Next::write;
                }
                if (!full_access) {
                    run.state = std::string(engine::run_state::waiting_confirmation);
                    run.errorCode = "APPROVAL_REQUIRED";
                    return Next::write;
                }
                return resume(job->jobId);
            case JobState::paused: run.state = std::string(engine::run_state::paused); return Next::write;
            case JobState::verifying: run.state = std::string(engine::run_state::running); return Next::write;
            case JobState::completed: finish(engine::run_state::succeeded, std::nullopt); return Next::write;
            case JobState::partial: finish(engine::run_state::failed, "ARTIFACT_PARTIAL"); return Next::write;
            // Keeps whatever error code the run already carries.
            case JobState::cancelled: finish(engine::run_state::cancelled, run.errorCode); return Next::write;
            case JobState::failed: return failed_job(*job, full_access);
        }
        return Next::write;
    }
};

// Every unfinished run of the owner, newest scheduled first, read page by page so that old
// runs are driven too, however many newer ones there are.
Result<std::vector<ScheduleRun>> unfinished_runs(engine::Ledger& ledger, const std::string& owner) {
    std::vector<ScheduleRun> all;
    std::optional<engine::ScheduleRunCursor> after;
    for (;;) {
        auto page = engine::schedule_runs_unfinished_page(ledger, owner, after, kRunsPerPage);
        if (!page) return std::unexpected(page.error());
        // A short page is the last one. With exactly 200 runs a third, empty page ends the loop,
        // and an empty page returns before all.back() is reached.
        const bool last = page->size() < kRunsPerPage;
        for (auto& run : *page) all.push_back(std::move(run));
        if (last) return all;
        // The run id goes into the cursor beside the time so that runs scheduled at the same
        // moment are neither skipped nor read twice at a page boundary.
        after = engine::ScheduleRunCursor{all.back().scheduledAt, all.back().runId};
    }
}

}  // namespace

// Attempts 0, 1, 2 and 3 give 15, 30, 60 and 120 seconds, and later ones stay at 120.
std::int64_t retry_delay_seconds(std::uint8_t attempt) { return std::int64_t{15} << std::min<int>(attempt, 3); }

Result<void> plan_schedule_tick(app::ManagedState& state, const PlanTickEnv& env) {
    // Held for the whole tick. schedules_cancel_run takes the same gate, so a cancellation cannot
    // fall between reading a run and writing it back.
    std::lock_guard hold(state.get<app::AppState>().schedule_gate);
    if (env.stopping && env.stopping()) return {};
    auto owner = app::signed_in_user_id(state);
    if (!owner) return {};
    std::vector<ScheduleRun> runs;
    {
        auto ledger = app::app_ledger_open(state);
        if (!ledger) return std::unexpected(ledger.error());
        // Due runs are queued before the listing, so they are driven in this same tick.
        if (auto claimed = engine::schedule_claim_due(*ledger, *owner, env.clock()); !claimed)
            return std::unexpected(claimed.error());
        auto listed = unfinished_runs(*ledger, *owner);
        if (!listed) return std::unexpected(listed.error());
        runs = std::move(*listed);
    }
    for (const ScheduleRun& listed : runs) {
        // Read anew for each run, because starting or resuming jobs for earlier ones takes time.
        const UtcTime now = env.clock();
        std::optional<ScheduleRun> leased;
        std::optional<engine::Schedule> schedule;
        {
            auto ledger = app::app_ledger_open(state);
            if (!ledger) return std::unexpected(ledger.error());
            // The listing may be out of date by now, so work goes on with the run the lease
            // returns. Without a lease the run is passed over.
            auto lease = engine::schedule_run_claim(*ledger, listed.runId, env.worker_id, now);
            if (!lease) return std::unexpected(lease.error());
            if (!*lease) continue;
            leased = std::move(*lease);
            auto found = engine::schedule_get(*ledger, *owner, leased->scheduleId);
            if (!found) return std::unexpected(found.error());
            if (!*found) continue;
            schedule = std::move(*found);
        }
        ScheduleRun& run = *leased;
        RunWork work{state, *owner, *schedule, run, now};
        // Another account, or none, since the tick began: no further run is this tick's to judge.
        if (!work.owner_unchanged()) return {};
        Next next;
        auto workspace = app::load_workspace_settings(state.get<app::AppState>(), state, schedule->conversationId);
        // Unreadable settings count as a failed step of this run and do not keep the other runs
        // from their turn.
        if (!workspace) next = work.step_failed(workspace.error());
        else next = work.process(*workspace);
        if (next == Next::stop) return {};
        if (next == Next::skip) continue;
        auto ledger = app::app_ledger_open(state);
        if (!ledger) return std::unexpected(ledger.error());
        if (auto written = engine::schedule_run_update_state(*ledger, run); !written) {
            // Finished or taken over meanwhile: the store leaves it as it is.
            if (written.error().code == "SCHEDULE_RUN_LOST") continue;
            return std::unexpected(written.error());
        }
    }
    return {};
}

std::expected<void, std::string> spawn_plan_schedule_runner(app::ManagedState& state, std::function<bool()> stopping) {
    try {
        // The thread is detached and holds `state` by reference, so `state` has to outlive it. The
        // loop has no exit: once `stopping` reads true, each tick returns early.
        std::thread([&state, stopping = std::move(stopping)] {
            // Created once, outside the loop, so that all ticks of this thread lease runs under
            // the same worker id.
            const PlanTickEnv env{random_uuid_v4(), UtcTime::now, stopping};
            for (;;) {
                try {
                    (void)plan_schedule_tick(state, env);
                } catch (...) {
                    // A tick that ends abnormally is dropped like any outcome; the gate is free again.
                }
                std::this_thread::sleep_for(kPlanTickPause);
            }
        }).detach();
    } catch (const std::system_error& refused) {
        return std::unexpected(std::string("failed to spawn the plan schedule runner: ") + refused.what());
    }
    return {};
}

}  // namespace tellan::schedules
