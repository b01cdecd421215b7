#include "export_workers.hpp"

#include "tellan/base/process/cores.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace tellan::core {

std::size_t export_worker_count() {
    return std::clamp<std::size_t>(process::usable_cores(), 1, 8);
}

void run_on_export_workers(std::size_t count, const std::function<void(std::size_t)>& task) {
    std::atomic<std::size_t> next{0};
    auto drain = [&] {
        for (std::size_t i = next++; i < count; i = next++) task(i);
    };
    std::vector<std::thread> helpers;
    const std::size_t wanted = std::min(count, export_worker_count());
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

}  // namespace tellan::core
