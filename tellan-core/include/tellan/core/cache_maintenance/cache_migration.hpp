// Migration of the verified tiles of earlier jobs' per-plan caches into the shared caches
// of their source configurations. Per-plan caches are only read.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "tellan/core/cache_maintenance/cache_safety.hpp"
#include "tellan/core/imagery_request.hpp"

namespace tellan::core {

struct MigrationJob {
    std::string jobId;
    std::string planHash;
    HttpSource source;
    std::vector<OverlaySourceRef> overlays;
};

CoreResult<CacheProgress> migrate_plan_caches(const std::filesystem::path& cache_folder,
                                              const std::vector<MigrationJob>& jobs, const std::atomic<bool>& cancel,
                                              const CacheProgressPublisher& publish);

}  // namespace tellan::core
