// The bounded worker set of the raster writers: one strip's tiles are decoded, and one
// strip's deflate chunks compressed, on a few threads at once while the strip order and
// the memory of one strip stay as they are.
#pragma once

#include <cstddef>
#include <functional>

namespace tellan::core {

// The threads one step may use, the caller's included: the usable cores, at most 8.
std::size_t export_worker_count();

// Runs task(0) .. task(count - 1), each once, on at most export_worker_count() threads,
// and returns when all have run. Tasks report their failures through their own slots.
void run_on_export_workers(std::size_t count, const std::function<void(std::size_t)>& task);

}  // namespace tellan::core
