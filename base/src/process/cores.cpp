/*
 * Spreads numbered tasks over threads that draw the next index from one shared atomic counter,
 * with the calling thread working too and returning once all helpers are joined.
 */
#include "tellan/base/process/cores.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace tellan::process {

std::size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the cores this thread may be scheduled on, so a pinned process gets fewer than the
    // machine has.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

void run_on_cores(std::size_t count, std::size_t at_most, const std::function<void(std::size_t)>& task) {
    std::atomic<std::size_t> next{0};
    auto drain = [&] {
        for (std::size_t i = next++; i < count; i = next++) task(i);
    };
    std::vector<std::thread> helpers;
    const std::size_t wanted = std::min({count, at_most, usable_cores()});
    // Starts at 1 because the caller is the first worker; with at_most 0 or 1 it works alone.
    for (std::size_t k = 1; k < wanted; ++k) {
        try {
            helpers.emplace_back(drain);
        } catch (const std::system_error&) {
            break;  // the threads there are do the rest
        }
    }
    drain();
    for (auto& t : helpers) t.join();
}

}  // namespace tellan::process
