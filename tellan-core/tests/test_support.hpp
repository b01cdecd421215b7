// Shared helpers of the core tests.
#pragma once

#include <ostream>

#include "tellan/base/command_error.hpp"

namespace tellan {

inline void PrintTo(const CommandError& e, std::ostream* os) { *os << e.code << ": " << e.message; }

}  // namespace tellan
