// Control of imagery download jobs: start, pause, resume, cancel and the list of jobs whose
// task runs in this process, over the running-job registry of AppState; and the job task
// that carries one job through its run.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "runtime_components/gis_python.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/core/imagery/imagery_job.hpp"
#include "tellan/task_engine/artifacts.hpp"
#include "tellan/task_engine/job_records.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "tellan/task_engine/source_records.hpp"

namespace tellan::app {

class CommandTable;
class ManagedState;

// What a job task hands the imagery job run: the job, its source and overlay sources with
// their keys as the starting command resolved them, the proxy decision and the control flags.
struct JobRun {
    std::string job_id;
    task_engine::RegisteredSource source;
    std::optional<std::string> token;  // the source's stored key, read from the credential store
    std::vector<task_engine::HttpSource> overlays;
    std::vector<std::optional<std::string>> overlay_tokens;
    std::optional<std::string> proxy;
    std::vector<std::optional<std::string>> overlay_proxies;  // by overlay, for its own address
    std::shared_ptr<JobControl> control;
    UtcTime started_at;
};

// Managed state: the imagery job run and the bundle services that job control drives.
struct ImageryJobs {
    // Runs the job to its end in the open ledger; the run records the job's states.
    std::function<Result<void>(task_engine::Ledger& ledger, const JobRun& run)> run;
    task_engine::ArtifactServices artifacts;
};

// The program's own: the imagery job run of the task engine, with the export-CRS transform
// of the GIS runtime as its reprojection, and the bundle verification and cache location of
// the imagery acquisition.
ImageryJobs imagery_job_services(runtime_components::GisRuntime runtime = {});

// The run's reprojection through the export-CRS script, with the job's export options.
core::RasterReprojector export_crs_reprojector(json::Value options, runtime_components::GisRuntime runtime);

inline constexpr std::string_view kJobStillStopping = "作业仍在停止中，请稍后继续";

Result<task_engine::Job> start_job(const ManagedState& state, const std::string& conversationId,
                                   const std::string& planId, const std::string& planHash,
                                   const std::string& approvalId, const std::string& idempotencyKey);
Result<task_engine::Job> pause_job(const ManagedState& state, const std::string& jobId);
Result<task_engine::Job> resume_job(const ManagedState& state, const std::string& jobId);
Result<task_engine::Job> cancel_job(const ManagedState& state, const std::string& jobId);
std::vector<std::string> list_active_jobs(const ManagedState& state);

// The line a failed run leaves on standard error.
std::string download_failure_line(std::string_view job_id, const CommandError& error);

// The job task: opens the ledger, runs the job, reports a failed run and removes the job's
// registry entry however the run ends. Runs on the calling thread.
void job_task(const std::filesystem::path& ledger_path, JobRun run, std::shared_ptr<RunningJobs> registry,
              std::function<Result<void>(task_engine::Ledger&, const JobRun&)> runner);

// Settles the jobs a previous process left in "verifying"; a failure is one line on
// standard error. Runs on the calling thread.
void recover_artifacts_at_start(const std::filesystem::path& ledger_path, const task_engine::ArtifactServices& services);

void add_job_control_commands(CommandTable& table);

}  // namespace tellan::app
