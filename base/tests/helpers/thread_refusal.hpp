// Makes the system refuse new threads in this process: the address space is capped just above
// what is mapped now, so a thread's stack finds no room. Meant for a forked child (a death
// test), since nothing of the process may grow afterwards.
#pragma once

#include <sys/resource.h>

#include <fstream>
#include <string>

namespace tellan::testing {

inline bool refuse_new_threads() {
    std::ifstream status("/proc/self/status");
    std::string key;
    unsigned long long kib = 0;
    while (status >> key)
        if (key == "VmSize:" && status >> kib) break;
    if (kib == 0) return false;
    // Room for small allocations, none for a thread's stack (2 MiB or more).
    const rlim_t cap = static_cast<rlim_t>(kib + 1024) * 1024;
    const rlimit limit{cap, cap};
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace tellan::testing
