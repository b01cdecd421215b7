// Coded errors of failed system calls.
#include "tellan/core/imagery/core_error.hpp"

#include <cerrno>
#include <cstring>

namespace tellan::core {

CoreError io_error_errno(std::string_view what) { return io_error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace tellan::core
