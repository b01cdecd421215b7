// The long cache maintenance operations: verification of every stored tile, relocation of
// the cache folder, and migration of per-plan caches into the shared caches. Each runs on
// the calling thread, reads its cancel flag between steps and publishes its progress.
#pragma once

#include <atomic>
#include <filesystem>

#include "tellan/core/cache_maintenance/cache_safety.hpp"

namespace tellan::core {

// The files are checked on as many threads as this process may use cores; the counts,
// messages and published progress are those of a check of one row after another.
CoreResult<CacheProgress> verify_tile_caches(const std::filesystem::path& cache_folder,
                                             const std::atomic<bool>& cancel, const CacheProgressPublisher& publish);
// The same on `workers` threads.
CoreResult<CacheProgress> verify_tile_caches(const std::filesystem::path& cache_folder,
                                             const std::atomic<bool>& cancel, const CacheProgressPublisher& publish,
                                             std::size_t workers);

// Copies the cache next to `target`, checks the copy, renames it into place and only then
// records it in `cache-location.json`; the old folder stays where it was.
CoreResult<CacheProgress> relocate_tile_cache(const std::filesystem::path& ledger_path,
                                              const std::filesystem::path& target, const std::atomic<bool>& cancel,
                                              const CacheProgressPublisher& publish);

// What the operation table is told when a relocation ends: its final progress, or the
// failure message, or the fixed message of a fault that escaped it.
struct RelocationOutcome {
    std::optional<CacheProgress> progress;
    std::string failure;
};
RelocationOutcome relocation_task(const std::filesystem::path& ledger_path, const std::filesystem::path& target,
                                  const std::atomic<bool>& cancel, const CacheProgressPublisher& publish);

}  // namespace tellan::core
