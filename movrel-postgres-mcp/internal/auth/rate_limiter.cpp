// Sliding-window login limiter with a clean-up task.
#include "auth/rate_limiter.hpp"

namespace movrel::auth {

// Counts failed attempts per key and allows a key while fewer than the maximum lie inside the time
// window. Callers ask IsAllowed, report failures with RecordFailedAttempt and clear a key with
// Reset. The constructor starts a thread that drops old entries at an interval, one minute if the
// given one is not positive, until Stop ends it. One mutex guards the attempts, another the stop
// flag.
RateLimiter::RateLimiter(std::int64_t window_minutes, std::int64_t max_attempts,
                         std::chrono::nanoseconds cleanup_interval)
    : window_(std::chrono::minutes(window_minutes)),
      max_attempts_(max_attempts),
      interval_(cleanup_interval.count() >= 1 ? cleanup_interval : std::chrono::minutes(1)) {
    thread_ = std::thread([this] {
        std::unique_lock lock(stop_mu_);
        while (!stopped_) {
            if (stop_cv_.wait_for(lock, interval_, [this] { return stopped_; })) break;
            // Released during the clean-up so that Stop can set the flag without waiting for it.
            lock.unlock();
            cleanup();
            lock.lock();
        }
    });
}

void RateLimiter::Stop() {
    {
        std::lock_guard lock(stop_mu_);
        stopped_ = true;
    }
    stop_cv_.notify_all();
    // The joinable test lets a later second call pass without joining again.
    if (thread_.joinable()) thread_.join();
}

bool RateLimiter::IsAllowed(const std::string& key) const {
    std::shared_lock lock(mu_);
    auto it = attempts_.find(key);
    if (it == attempts_.end()) return true;
    auto cutoff = SteadyClock::now() - window_;
    std::int64_t recent = 0;
    for (auto t : it->second) {
        // An attempt exactly one window old no longer counts, the same limit that cleanup uses.
        if (t > cutoff) ++recent;
    }
    return recent < max_attempts_;
}

void RateLimiter::RecordFailedAttempt(const std::string& key) {
    std::unique_lock lock(mu_);
    attempts_[key].push_back(SteadyClock::now());
}

void RateLimiter::Reset(const std::string& key) {
    std::unique_lock lock(mu_);
    attempts_.erase(key);
}

void RateLimiter::cleanup() {
    std::unique_lock lock(mu_);
    auto cutoff = SteadyClock::now() - window_;
    // Times are appended in order, so the oldest is in front and removal can stop at the first
    // recent one.
    for (auto it = attempts_.begin(); it != attempts_.end();) {
        auto& times = it->second;
        while (!times.empty() && !(times.front() > cutoff)) times.pop_front();
        if (times.empty()) it = attempts_.erase(it);
        else ++it;
    }
}

}  // namespace movrel::auth
