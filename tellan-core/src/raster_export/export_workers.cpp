/*
 * Clamps the usable core count to between 1 and 8, and passes numbered tasks to run_on_cores under
 * that limit.
 */
#include "export_workers.hpp"

#include <algorithm>

#include "tellan/base/process/cores.hpp"

namespace tellan::core {

std::size_t export_worker_count() { return std::clamp<std::size_t>(process::usable_cores(), 1, 8); }

void run_on_export_workers(std::size_t count, const std::function<void(std::size_t)>& task) {
    process::run_on_cores(count, 8, task);
}

}  // namespace tellan::core
