// The process-wide mark of running tile-cache maintenance and the gate that features
// consult before they touch the tile cache.
#pragma once

#include <atomic>

#include "tellan/base/command_error.hpp"

namespace tellan::core {

// True exactly while a cache maintenance operation of this process is admitted.
std::atomic<bool>& cache_maintenance_busy();

// CACHE_BUSY while cache maintenance runs; takes no lock.
Result<void> ensure_idle();

}  // namespace tellan::core
