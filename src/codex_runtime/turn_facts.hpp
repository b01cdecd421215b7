// What the loop answers at once to the host's questions of fact.
#pragma once

#include "tellan/base/json/value.hpp"

namespace tellan::codex_runtime {

// The answer to "socketInode": the inode of the TCP socket the line's addresses name (a
// decimal text) or null, or an error when the kernel cannot be asked.
json::Value socket_inode_answer(const json::Value& line);

}  // namespace tellan::codex_runtime
