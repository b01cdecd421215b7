// The run of one approved imagery job: the checks that it may still run, the job context
// built from its stored plan, the imagery download itself, the ledger writes its events
// call for, and the job's end state.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/utc_time.hpp"
#include "tellan/core/imagery/core_error.hpp"
#include "tellan/core/imagery/imagery_job.hpp"
#include "tellan/task_engine/artifacts.hpp"
#include "tellan/task_engine/job_records.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "tellan/task_engine/source_records.hpp"

namespace tellan::task_engine {

inline constexpr std::size_t kImageryDownloadConcurrency = 30;

struct ImageryJobRunInputs {
    std::optional<std::string> proxy;  // the network decision; none: direct
    std::vector<std::optional<std::string>> overlay_proxies;  // by overlay, for its own address
    std::vector<std::string> resolve;  // test seam of the tile client
    std::string extra_ca_file;
    std::string job_id;
    RegisteredSource registered;
    HttpSource resolved;
    std::optional<std::string> token;
    std::vector<HttpSource> overlays;
    std::vector<std::optional<std::string>> overlay_tokens;
    const std::atomic<bool>* cancel = nullptr;
    const std::atomic<bool>* pause = nullptr;
    bool reprojection_available = false;
    core::RasterReprojector reproject;  // the service rewriting rasters in the target CRS
    std::optional<core::HistoryService> history;  // the service of historical sources
    UtcTime started_at;
    ArtifactServices services;
};

// The pending progress and the rules that turn one acquisition event into ledger writes.
struct JobEventContext {
    const std::atomic<bool>* cancel = nullptr;
    const std::atomic<bool>* pause = nullptr;
    Ledger* ledger = nullptr;
    std::string job_id;
    Job job;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> pending;
    std::optional<std::string> target_crs;
    Clock clock = UtcTime::now;
    // Tiles an earlier run of the job counted: a resumed run passes them again (from its
    // cache) before it records progress, so the count never goes back.
    std::uint64_t counted_before = 0;
};
core::CoreResult<void> job_event_sink(JobEventContext& context, const core::AcquisitionEvent& event);

// Run-time limit: 1800 s and 2 s a tile, saturating.
std::chrono::nanoseconds imagery_run_time_limit(std::uint64_t total_tiles);

// The job once settled (completed or partial), or the error that ended the run.
core::CoreResult<Job> imagery_job_run(Ledger& ledger, const ImageryJobRunInputs& inputs);

}  // namespace tellan::task_engine
