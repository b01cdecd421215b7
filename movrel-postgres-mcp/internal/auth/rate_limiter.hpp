// Failed sign-ins per key (the client address) within a sliding window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

namespace movrel::auth {

class RateLimiter {
public:
    using SteadyClock = std::chrono::steady_clock;

    // Starts the clean-up task; an interval below one nanosecond means one minute.
    RateLimiter(std::int64_t window_minutes, std::int64_t max_attempts,
                std::chrono::nanoseconds cleanup_interval = std::chrono::nanoseconds(0));
    ~RateLimiter() { Stop(); }

    bool IsAllowed(const std::string& key) const;
    void RecordFailedAttempt(const std::string& key);
    void Reset(const std::string& key);
    // Ends the clean-up task; the other operations keep working.
    void Stop();

    // One clean-up pass (the task runs it every interval).
    void cleanup();

private:
    mutable std::shared_mutex mu_;
    std::map<std::string, std::deque<SteadyClock::time_point>> attempts_;
    std::chrono::nanoseconds window_;
    std::int64_t max_attempts_;
    std::chrono::nanoseconds interval_;
    std::mutex stop_mu_;
    std::condition_variable stop_cv_;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace movrel::auth
