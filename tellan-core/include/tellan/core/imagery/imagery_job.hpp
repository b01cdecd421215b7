// One approved imagery download from its first check to its published bundle: validation,
// the storage check, the tile caches, every tile of every zoom level through the job's
// request lanes on one fetch loop, overlay compositing, the tile containers and the
// publication of the staging folder with its manifest.json.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/http/client.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/core/bundle_manifest.hpp"
#include "tellan/core/imagery/core_error.hpp"
#include "tellan/core/imagery/fetched_tile.hpp"
#include "tellan/core/imagery_request.hpp"

namespace tellan::core {

// What the run reports to its job while it works.
struct AcquisitionEvent {
    enum class Kind { diagnostic, stage, progress };
    Kind kind = Kind::progress;
    json::Value diagnostic;   // Kind::diagnostic
    std::uint8_t stage = 0;   // Kind::stage: 0 downloading, 1 assembling, 2 reprojecting
    std::uint64_t completed = 0;
    std::uint64_t total = 0;  // Kind::progress
};
// Answers whether the run may go on; its error (a pause, a cancel) ends the run.
using AcquisitionEventSink = std::function<CoreResult<void>(const AcquisitionEvent&)>;

// The job's tile cache: the cache folder, the job id and the plan hash it is bound to.
struct JobCacheBinding {
    std::filesystem::path cache_folder;
    std::string job_id;
    std::string plan_hash;
};

struct ImageryRun {
    // The proxy decided for the job's source; none for a direct connection.
    std::optional<std::string> proxy;
    // Test seam for loopback fixtures (name resolution, an extra CA); never user settings.
    std::vector<std::string> resolve;
    std::string extra_ca_file;

    ImageryJobRequest request;
    HttpSource source;
    std::optional<std::string> token;
    std::vector<std::optional<std::string>> overlay_tokens;  // by overlay, when keyed
    const std::atomic<bool>* cancel = nullptr;
    const std::atomic<bool>* pause = nullptr;
    std::optional<JobCacheBinding> cache;
    std::size_t concurrency = 30;
    AcquisitionEventSink sink;
    // Whether a reprojection service (the GIS runtime) is installed.
    bool reprojection_available = false;
};

inline constexpr std::string_view kStagingPrefix = ".tellan-agent-stage-";

// "source over" with straight alpha in integer arithmetic, in place on `base`.
void composite_over(RgbaImage& base, const RgbaImage& overlay);

CoreResult<Manifest> execute_imagery_job(const ImageryRun& run);

}  // namespace tellan::core
