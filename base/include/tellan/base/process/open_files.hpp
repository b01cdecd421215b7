// The process's open-file limit.
#pragma once

#include <cstddef>

namespace tellan::process {

// Raises this process's soft open-file limit towards its hard limit (at most 65536), as a
// server holding many connections needs; a child started through Launch gets back the soft
// limit the process started with. The limit reached.
std::size_t raise_open_file_limit();

}  // namespace tellan::process
