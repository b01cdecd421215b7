// The cores this process may run on.
#pragma once

#include <cstddef>

namespace tellan::process {

// The processors of this process's affinity mask (what taskset or a cgroup leaves it), at
// least 1; the machine's count when the mask cannot be read.
std::size_t usable_cores();

}  // namespace tellan::process
