// The resident memory of a process, for tests that show memory stays flat under load.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace tellan::testing {

// VmRSS of /proc/<pid>/status in bytes; 0 when the process is gone.
inline std::size_t resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

}  // namespace tellan::testing
