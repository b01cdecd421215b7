/*
 * Checks that work spread over threads runs each index exactly once and never uses more threads
 * than the processor mask, the caller's limit and the task count allow. Each case narrows the
 * process's own affinity mask, runs the tasks while recording thread ids and the peak number
 * inside at once, then restores the mask before the next case.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tellan/base/process/cores.hpp"

namespace tellan::process {
namespace {

// Pins the test to `cores` processors of its mask while it lives.
struct Pinned {
    cpu_set_t before;
    explicit Pinned(int cores) {
        sched_getaffinity(0, sizeof before, &before);
        cpu_set_t set;
        CPU_ZERO(&set);
        // Takes the lowest-numbered processors already allowed; if the mask has fewer than asked,
        // it pins to those, so the test compares the counts first.
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
            if (CPU_ISSET(cpu, &before)) {
                CPU_SET(cpu, &set);
                ++taken;
            }
        sched_setaffinity(0, sizeof set, &set);
    }
    ~Pinned() { sched_setaffinity(0, sizeof before, &before); }
};

TEST(ProcessCores, TasksRunOnceEachOnNoMoreThreadsThanCores) {
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    EXPECT_EQ(usable_cores(), static_cast<std::size_t>(CPU_COUNT(&mask)));
    const struct {
        int cores;
        std::size_t count, at_most, threads;
    } cases[] = {{1, 50, 8, 1}, {2, 50, 8, 2}, {2, 50, 1, 1}, {2, 1, 8, 1}, {2, 0, 8, 0}};
    // The thread bound is the smallest of cores, count and limit: 2 cores, 50 tasks and a limit of
    // 1 give 1, and no tasks give 0.
    for (const auto& c : cases) {
        if (CPU_COUNT(&mask) < c.cores) GTEST_SKIP() << "fewer cores than the case pins";
        Pinned pinned(c.cores);
        EXPECT_EQ(usable_cores(), static_cast<std::size_t>(c.cores));
        std::vector<std::atomic<int>> runs(c.count);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        std::atomic<int> inside{0}, most{0};
        run_on_cores(c.count, c.at_most, [&](std::size_t i) {
            const int now = ++inside;
            // Raises the peak without a lock: a failed exchange reloads seen, and the loop ends
            // once another thread has stored a value at least as high.
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            ++runs[i];
            {
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            std::this_thread::yield();
            --inside;
        });
        for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
        EXPECT_LE(threads.size(), c.threads) << c.cores << " cores, at most " << c.at_most;
        EXPECT_LE(static_cast<std::size_t>(most.load()), c.threads);
        // One thread is the caller's own.
        if (c.threads == 1) EXPECT_EQ(threads, std::set{std::this_thread::get_id()});
    }
}

}  // namespace
}  // namespace tellan::process
