// What every step of a running imagery job tests before it starts work (cancel, pause,
// the run-time limit), and the job's request cooldown.
#pragma once

#include <atomic>
#include <chrono>

#include "tellan/core/imagery/core_error.hpp"

namespace tellan::core {

using SteadyTime = std::chrono::steady_clock::time_point;

struct JobControl {
    const std::atomic<bool>* cancel = nullptr;
    const std::atomic<bool>* pause = nullptr;  // none when the work cannot be paused
    SteadyTime start = std::chrono::steady_clock::now();
    std::chrono::nanoseconds limit = std::chrono::hours(24 * 365);
};

// CANCELLED, then PAUSED, then TIMEOUT, each "... before publication"; nothing when the job
// may go on.
CoreResult<void> job_checkpoint(const JobControl& control, SteadyTime now = std::chrono::steady_clock::now());

// No request of a job is sent before `until`; until `pace_until` paced requests go at most
// one per 100 ms. Both only move forward.
struct DownloadCooldown {
    SteadyTime until;
    SteadyTime pace_until;
    static DownloadCooldown starting_at(SteadyTime now) { return {now, now}; }
};

}  // namespace tellan::core
