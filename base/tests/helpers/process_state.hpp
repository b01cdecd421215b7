// Whether a process still runs, for tests that check a process ended. A killed process that
// was orphaned stays a zombie until its new parent reaps it, which init may do only every few
// seconds; it has ended all the same.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tellan::testing {

// Running: neither gone nor a zombie. A leader thread that ended shows as a zombie while the
// process's other threads still end, holding its files; only its last thread ends it.
inline bool process_running(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool zombie = false;
    int threads = 0;
    bool read = false;
    while (std::getline(status, line)) {
        read = true;
        if (line.starts_with("State:")) {
            const auto at = line.find_first_not_of(" \t", 6);
            zombie = at != std::string::npos && line[at] == 'Z';
        }
        if (line.starts_with("Threads:")) threads = std::stoi(line.substr(8));
    }
    return read && !(zombie && threads <= 1);
}

// Whether `pid` ends within `limit`.
inline bool process_ends_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (process_running(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !process_running(pid);
}

}  // namespace tellan::testing
