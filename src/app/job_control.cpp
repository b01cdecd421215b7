// Job control bodies, the job task and the start-up recovery of verifying jobs.
#include "app/job_control.hpp"

#include <cstdio>
#include <set>
#include <thread>

#include "app/account.hpp"
#include "app/command_table.hpp"
#include "app/ledger_views.hpp"
#include "app/managed_state.hpp"
#include "app/network_settings.hpp"
#include "app/source_commands.hpp"
#include "tellan/core/cache_maintenance/cache_busy.hpp"
#include "tellan/core/imagery/imagery_job.hpp"
#include "tellan/task_engine/imagery_planning.hpp"
#include "tellan/task_engine/job_commands.hpp"
#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/plan_store.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace tellan::app {
namespace {

namespace engine = task_engine;
using engine::Job;
using engine::JobState;

// The line goes out in a single fputs, newline included, so that lines from several job threads do
// not mix.
void print_line(const std::string& line) {
    const std::string text = line + "\n";
    std::fputs(text.c_str(), stderr);
}

// The job as its view shows it: another account's job reads as absent.
Result<Job> load_job(const ManagedState& state, const std::string& job_id) {
    auto job = job_get(state, job_id);
    if (!job) return std::unexpected(job.error());
    if (!*job) return fail("JOB_NOT_FOUND", "任务不存在");
    return std::move(**job);
}

// What a run needs of the plan's sources, read, checked and with their stored keys resolved
// before anything is registered.
struct RunSources {
    engine::StoredPlan plan;
    engine::RegisteredSource source;
    std::optional<std::string> token;
    std::vector<engine::HttpSource> overlays;
    std::vector<std::optional<std::string>> overlay_tokens;
};

// Stops at the first problem and writes nothing to the ledger itself. The overlays are checked
// against the plan's spec and its main source, so that source has to be loaded first.
Result<RunSources> load_run_sources(const ManagedState& state, engine::Ledger& ledger, const std::string& plan_id) {
    auto plan = engine::ledger_plan_get(ledger, plan_id);
    if (!plan) return std::unexpected(plan.error());
    if (!*plan) return fail("PLAN_NOT_FOUND", "计划不存在");
    auto source = engine::ledger_source_get(ledger, (*plan)->plan.spec.sourceId);
    if (!source) return std::unexpected(source.error());
    if (!*source) return fail("SOURCE_UNAUTHORIZED", "图源已移除");
    const auto secrets = source_secrets(state);
    auto token = source_auth::resolve_source_credential(secrets, (*source)->endpoint);
    if (!token) return std::unexpected(token.error());
    auto overlays = engine::ledger_check_overlay_sources(ledger, (*plan)->plan.spec, **source);
    if (!overlays) return std::unexpected(overlays.error());
    std::vector<std::optional<std::string>> overlay_tokens;
    // One entry is added for each overlay, even when no key was resolved, so overlay_tokens[i]
    // belongs to overlays[i].
    for (const auto& overlay : *overlays) {
        auto overlay_token = source_auth::resolve_source_credential(secrets, overlay);
        if (!overlay_token) return std::unexpected(overlay_token.error());
        overlay_tokens.push_back(std::move(*overlay_token));
    }
    return RunSources{std::move(**plan), std::move(**source), std::move(*token), std::move(*overlays),
                      std::move(overlay_tokens)};
}

// The proxies of a run, each decided for the address its layer's requests go to.
struct RunProxies {
    std::optional<std::string> source;
    std::vector<std::optional<std::string>> overlays;
};

// The main source's decision also takes the phase ("start" or "resume"), the overlays' do not. The
// overlay proxies keep the order of sources.overlays, and a single failed decision fails the whole
// run.
Result<RunProxies> run_proxies(const RunSources& sources, std::string_view phase) {
    RunProxies proxies;
    auto proxy = download_network_proxy(source_proxy_target(sources.source.endpoint), phase);
    if (!proxy) return fail("NETWORK_SETTINGS_ERROR", proxy.error());
    proxies.source = std::move(*proxy);
    for (const auto& overlay : sources.overlays) {
        auto decided = network_proxy_for_url(source_proxy_target(overlay));
        if (!decided) return fail("NETWORK_SETTINGS_ERROR", decided.error());
        proxies.overlays.push_back(std::move(*decided));
    }
    return proxies;
}

// The braces fill JobRun by position. The token and the source proxy have the same type, as do the
// overlay tokens and the overlay proxies, so a swapped pair would still compile. The last, empty
// value is the start time, which job_task sets.
JobRun job_run(std::string job_id, RunSources sources, RunProxies proxies, std::shared_ptr<JobControl> control) {
    return JobRun{std::move(job_id),           std::move(sources.source),         std::move(sources.token),
                  std::move(sources.overlays), std::move(sources.overlay_tokens), std::move(proxies.source),
                  std::move(proxies.overlays), std::move(control),                {}};
}

// Starts the job task detached; the registry entry is already in place.
void spawn_job_task(const ManagedState& state, JobRun run) {
    const auto& app = state.get<AppState>();
    auto runner = state.get<ImageryJobs>().run;
    // std::thread stores its own copies of the path, registry pointer and runner, so the detached
    // task holds no reference to the managed state.
    std::thread(job_task, app.ledger_path, std::move(run), app.running_jobs, std::move(runner)).detach();
}

// The folder a plan's run stages in: the parent of its output folder.
std::optional<std::filesystem::path> staging_parent(engine::Ledger& ledger, std::string_view plan_id) {
    // An output folder of /data/out/area gives /data/out. A bare name such as "area" has no parent
    // and gives nothing, as does a plan that cannot be read, so the cleanup is then skipped.
    auto plan = engine::ledger_plan_get(ledger, plan_id);
    if (!plan || !*plan) return std::nullopt;
    const std::filesystem::path output((*plan)->plan.spec.outputDirectory);
    if (!output.has_parent_path()) return std::nullopt;
    return output.parent_path();
}

// Removes the staging folders that killed runs left beside the plan's output folder.
void remove_abandoned_stages(engine::Ledger& ledger, std::string_view plan_id) {
    if (auto parent = staging_parent(ledger, plan_id)) core::remove_unowned_staging(*parent);
}

// Also the test by which resume_job decides whether a job may get a new task, so a state added
// here becomes both pausable and resumable.
bool can_pause(JobState s) { return s == JobState::queued || s == JobState::downloading || s == JobState::processing; }

// Removes the job's registry entry when the task ends, whichever way.
class RegistryEntry {
public:
    // Does not add the entry: start_job and resume_job do so before the thread starts, and this
    // object just takes over its removal.
    RegistryEntry(std::shared_ptr<RunningJobs> registry, std::string job_id)
        : registry_(std::move(registry)), job_id_(std::move(job_id)) {}
    // The waiters are woken after the lock is released, so they can take it at once. The shared
    // pointer keeps the registry alive for this last step of a detached thread.
    ~RegistryEntry() {
        {
            std::lock_guard lock(registry_->mutex);
            registry_->jobs.erase(job_id_);
        }
        registry_->removed.notify_all();
    }
    // A copy would erase the entry when it was destroyed, while the task might still be running.
    RegistryEntry(const RegistryEntry&) = delete;
    RegistryEntry& operator=(const RegistryEntry&) = delete;

private:
    std::shared_ptr<RunningJobs> registry_;
    std::string job_id_;
};

}  // namespace

// The message is printed for SOURCE_NETWORK alone. For job "j1" with the code JOB_TASK_FAULT the
// line reads "Tellan download failure: job=j1, code=JOB_TASK_FAULT, detail=see task records".
std::string download_failure_line(std::string_view job_id, const CommandError& error) {
    const std::string detail = error.code == "SOURCE_NETWORK" ? error.message : std::string("see task records");
    return "Tellan download failure: job=" + std::string(job_id) + ", code=" + error.code + ", detail=" + detail;
}

void job_task(const std::filesystem::path& ledger_path, JobRun run, std::shared_ptr<RunningJobs> registry,
              std::function<Result<void>(engine::Ledger&, const JobRun&)> runner) {
    // Built first and so destroyed last: the ledger is closed and the staging cleanup done before
    // the job id becomes free. Until then resume_job refuses the job, which keeps a second task
    // from staging files during the cleanup.
    RegistryEntry entry(std::move(registry), run.job_id);
    // A fault inside the run must not end the process or leave the entry behind; the run
    // records the job's own state in the ledger.
    try {
        auto ledger = engine::ledger_open(ledger_path);
        if (!ledger) return;
        run.started_at = UtcTime::now();
        auto outcome = runner(*ledger, run);
        if (!outcome) print_line(download_failure_line(run.job_id, outcome.error()));
        // The job is read again to find its plan. This cleanup follows a failed run as well as a
        // successful one, but is skipped when the runner throws.
        if (auto job = engine::ledger_job_get(*ledger, run.job_id); job && *job)
            remove_abandoned_stages(*ledger, (*job)->planId);
    } catch (const std::exception& e) {
        print_line(download_failure_line(run.job_id, CommandError("JOB_TASK_FAULT", e.what())));
    } catch (...) {
        print_line(download_failure_line(run.job_id, CommandError("JOB_TASK_FAULT", "unknown fault")));
    }
}

Result<Job> start_job(const ManagedState& state, const std::string& conversationId, const std::string& planId,
                      const std::string& planHash, const std::string& approvalId, const std::string& idempotencyKey) {
    const auto& app = state.get<AppState>();
    // The value is not used here; spawn_job_task fetches the same services at the end. Should that
    // lookup fail, it fails now, before a job has been created or registered.
    state.get<ImageryJobs>();
    auto account = signed_in_user_id(state);
    if (!account) return std::unexpected(account.error());

    // Sources, keys and proxies are settled before the job exists, so an error in them leaves no
    // job behind. The inner block closes this ledger handle before jobs_start opens the ledger by
    // its path.
    RunSources sources;
    {
        auto ledger = app_ledger_open(state);
        if (!ledger) return std::unexpected(ledger.error());
        auto loaded = load_run_sources(state, *ledger, planId);
        if (!loaded) return std::unexpected(loaded.error());
        sources = std::move(*loaded);
    }
    auto proxies = run_proxies(sources, "start");
    if (!proxies) return std::unexpected(proxies.error());

    auto control = std::make_shared<JobControl>();
    Job job;
    {
        // One lock covers the idle check, the creation and the registration. Of two starts that
        // yield the same job, the second therefore finds the first one's entry and does not start
        // another task.
        std::lock_guard lock(app.running_jobs->mutex);
        if (auto idle = core::ensure_idle(); !idle) return std::unexpected(idle.error());
        auto created = engine::jobs_start(app.ledger_path, *account, conversationId, planId, planHash, approvalId,
                                          idempotencyKey);
        if (!created) return std::unexpected(created.error());
        job = std::move(*created);
        // A repeated start answers the job and starts nothing.
        if (app.running_jobs->jobs.contains(job.jobId) || job.state != JobState::queued) return job;
        // Must come before the thread starts: a task that ended first would find nothing to erase,
        // and an entry added afterwards would stay and block each later resume.
        app.running_jobs->jobs.emplace(job.jobId, control);
    }
    spawn_job_task(state, job_run(job.jobId, std::move(sources), std::move(*proxies), control));
    return job;
}

// Works in two ways: a job with a running task gets a flag, a job without one is paused directly
// in the ledger.
Result<Job> pause_job(const ManagedState& state, const std::string& jobId) {
    auto job = load_job(state, jobId);
    if (!job) return job;
    if (!can_pause(job->state)) return fail("JOB_STATE_CONFLICT", "当前阶段无法暂停");
    {
        auto& registry = *state.get<AppState>().running_jobs;
        std::lock_guard lock(registry.mutex);
        if (auto it = registry.jobs.find(jobId); it != registry.jobs.end()) {
            // The task records the pause at its next tile checkpoint.
            it->second->pause.store(true);
            // The job is the one read before the flag was set, so a downloading job is still
            // answered as downloading; the caller sees the pause once the task has recorded it.
            return job;
        }
    }
    auto ledger = app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    return engine::ledger_pause_job(*ledger, jobId, UtcTime::now());
}

Result<Job> cancel_job(const ManagedState& state, const std::string& jobId) {
    auto job = load_job(state, jobId);
    if (!job) return job;
    // Compares by the order in which JobState declares its states: verifying and whatever follows
    // it can no longer be cancelled. Reordering the enum would change this rule.
    if (job->state >= JobState::verifying) return fail("JOB_STATE_CONFLICT", "当前阶段无法取消");
    // A paused job goes straight to the ledger even if its old task is still registered, because a
    // flag raised on a task that is already ending could go unread.
    if (job->state != JobState::paused) {
        auto& registry = *state.get<AppState>().running_jobs;
        std::lock_guard lock(registry.mutex);
        if (auto it = registry.jobs.find(jobId); it != registry.jobs.end()) {
            it->second->cancel.store(true);
            return job;
        }
    }
    auto ledger = app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    return engine::ledger_cancel_job(*ledger, jobId, UtcTime::now());
}

// The registry lock is held only for the running and cache checks and the registration:
// the recovery of a verifying job re-hashes its whole bundle, and pause, cancel and ending
// tasks must not wait for that, nor for the ledger writes and the proxy decision.
Result<Job> resume_job(const ManagedState& state, const std::string& jobId) {
    const auto& app = state.get<AppState>();
    const auto& jobs = state.get<ImageryJobs>();
    auto& registry = *app.running_jobs;
    // The caller must hold registry.mutex. The check runs twice: early, to refuse before any
    // recovery or state change, and again right before the registration, because the lock is free
    // in between and another resume may have registered the job.
    auto admitted = [&]() -> Result<void> {
        if (auto idle = core::ensure_idle(); !idle) return idle;
        if (registry.jobs.contains(jobId)) return fail("JOB_STATE_CONFLICT", std::string(kJobStillStopping));
        return {};
    };

    auto loaded = load_job(state, jobId);
    if (!loaded) return loaded;
    Job job = std::move(*loaded);
    auto ledger = app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    if (auto visible = engine::ledger_ensure_plan_visible(*ledger, job.planId); !visible)
        return std::unexpected(visible.error());
    {
        std::lock_guard lock(registry.mutex);
        if (auto ok = admitted(); !ok) return std::unexpected(ok.error());
    }

    // A verifying job has its files already, so it is recovered on this thread and answered
    // without starting a task.
    if (job.state == JobState::verifying) {
        auto recovered = engine::ledger_recover_verifying_job(*ledger, jobId, jobs.artifacts);
        // Read again even when the recovery reports an error, since it may have moved the job to a
        // final state all the same.
        auto again = engine::ledger_job_get(*ledger, jobId);
        if (!again) return std::unexpected(again.error());
        if (recovered) {
            if (!*again) return fail("JOB_NOT_FOUND", "任务不存在");
            return std::move(**again);
        }
        // A job that reached a final state is the answer, even if that state is failed. The
        // recovery's error is returned just when the job is still unsettled or gone.
        const bool settled = *again && ((*again)->state == JobState::completed || (*again)->state == JobState::partial ||
                                        (*again)->state == JobState::failed);
        if (settled) return std::move(**again);
        return std::unexpected(recovered.error());
    }

    auto sources = load_run_sources(state, *ledger, job.planId);
    if (!sources) return std::unexpected(sources.error());
    // The plan holds the hash of the source's descriptor; a different hash now means that the
    // connection changed since. Checked before the state changes below, so a stale job stays
    // paused or failed.
    if (engine::typed_hash(sources->source.descriptor) != sources->plan.plan.sourceFingerprint)
        return fail("PLAN_STALE", "图源连接已更改，请重新生成计划");
    remove_abandoned_stages(*ledger, job.planId);

    // Paused and failed jobs are first moved on in the ledger. A job that is queued, downloading
    // or processing but has no registry entry, as after a killed process, passes unchanged and
    // gets a new task; a completed one is refused by the check that follows.
    if (job.state == JobState::paused) {
        auto resumed = engine::ledger_resume_paused_job(*ledger, jobId, UtcTime::now());
        if (!resumed) return resumed;
        job = std::move(*resumed);
    } else if (job.state == JobState::failed) {
        auto retried = engine::ledger_retry_failed_job(*ledger, jobId, UtcTime::now());
        if (!retried) return retried;
        job = std::move(*retried);
    }
    if (!can_pause(job.state)) return fail("JOB_STATE_CONFLICT", "此任务无法恢复");

    auto proxies = run_proxies(*sources, "resume");
    if (!proxies) return std::unexpected(proxies.error());

    auto control = std::make_shared<JobControl>();
    {
        std::lock_guard lock(registry.mutex);
        // The early check no longer holds after the unlocked work above. Of two resumes that both
        // passed it, the first to get here registers and the other is refused, so one task runs.
        if (auto ok = admitted(); !ok) return std::unexpected(ok.error());
        registry.jobs.emplace(jobId, control);
    }
    spawn_job_task(state, job_run(jobId, std::move(*sources), std::move(*proxies), control));
    return job;
}

// Lists jobs whose task has not ended yet. One that was asked to pause or cancel stays in the list
// until its task removes the entry.
std::vector<std::string> list_active_jobs(const ManagedState& state) {
    auto& registry = *state.get<AppState>().running_jobs;
    std::lock_guard lock(registry.mutex);
    std::vector<std::string> ids;
    ids.reserve(registry.jobs.size());
    for (const auto& [id, control] : registry.jobs) ids.push_back(id);
    return ids;
}

void recover_artifacts_at_start(const std::filesystem::path& ledger_path, const engine::ArtifactServices& services) {
    auto ledger = engine::ledger_open(ledger_path);
    if (!ledger) return;
    // A failed recovery is printed and does not stop the staging cleanup below.
    if (auto recovered = engine::ledger_recover_verifying_jobs(*ledger, services); !recovered)
        print_line("Tellan artifact recovery failed: " + recovered.error().code);
    // A set, so that plans sharing a parent cause one sweep: outputs /data/a and /data/b both give
    // /data. A plan without a usable parent adds nothing.
    std::set<std::filesystem::path> parents;
    if (auto plans = engine::ledger_plans_with_jobs(*ledger); plans)
        for (const auto& plan_id : *plans)
            if (auto parent = staging_parent(*ledger, plan_id)) parents.insert(std::move(*parent));
    for (const auto& parent : parents) core::remove_unowned_staging(parent);
}

namespace {

Result<Job> jobs_start(CommandContext& ctx, Managed<AppState>, std::string planId, std::string planHash,
                       std::string approvalId, std::string idempotencyKey, std::string conversationId) {
    // The conversation is the command's last argument but the second one of start_job. All five
    // are strings, so a wrong order would compile unnoticed.
    return start_job(ctx.state, conversationId, planId, planHash, approvalId, idempotencyKey);
}
Result<Job> jobs_pause(CommandContext& ctx, Managed<AppState>, std::string jobId) {
    return pause_job(ctx.state, jobId);
}
Result<Job> jobs_resume(CommandContext& ctx, Managed<AppState>, std::string jobId) {
    return resume_job(ctx.state, jobId);
}
Result<Job> jobs_cancel(CommandContext& ctx, Managed<AppState>, std::string jobId) {
    return cancel_job(ctx.state, jobId);
}
Result<std::vector<std::string>> jobs_active(CommandContext& ctx, Managed<AppState>) {
    return list_active_jobs(ctx.state);
}

}  // namespace

void add_job_control_commands(CommandTable& table) {
    // These names pair with the parameters of jobs_start by position, with conversationId last,
    // and not with the order that start_job uses.
    table.add("jobs_start", sync_command(&jobs_start, {"state", "planId", "planHash", "approvalId", "idempotencyKey",
                                                       "conversationId"}));
    table.add("jobs_pause", sync_command(&jobs_pause, {"state", "jobId"}));
    table.add("jobs_resume", sync_command(&jobs_resume, {"state", "jobId"}));
    table.add("jobs_cancel", sync_command(&jobs_cancel, {"state", "jobId"}));
    table.add("jobs_active", sync_command(&jobs_active, {"state"}));
}

}  // namespace tellan::app
