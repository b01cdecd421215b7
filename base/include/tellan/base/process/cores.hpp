// The cores this process may run on.
#pragma once

#include <cstddef>
#include <functional>

namespace tellan::process {

// The processors of this process's affinity mask (what taskset or a cgroup leaves it), at
// least 1; the machine's count when the mask cannot be read.
std::size_t usable_cores();

// Runs task(0) .. task(count - 1), each once, on at most min(usable_cores(), at_most) threads
// (the caller's among them), and returns when all have run. With no thread to be had, the
// caller runs them all. Tasks report failures through slots of their own.
void run_on_cores(std::size_t count, std::size_t at_most, const std::function<void(std::size_t)>& task);

}  // namespace tellan::process
