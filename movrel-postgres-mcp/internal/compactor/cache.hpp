// Compaction results kept under a digest of the input, with a time to live.
// A positive time to live starts a clean-up task that the cache ends when it
// is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "compactor/types.hpp"

namespace movrel::compactor {

using Clock = std::chrono::steady_clock;

struct CacheEntry {
    std::string Key;
    std::vector<Message> CompactedMsgs;
    compactor::CompactionInfo CompactionInfo;
    std::optional<compactor::Summary> Summary;
    Clock::time_point CreatedAt;
    Clock::time_point ExpiresAt;  // the zero time without a time to live
};

class CompactionCache {
public:
    // A time to live of zero or less keeps entries for ever and starts no task.
    explicit CompactionCache(std::chrono::nanoseconds ttl,
                             std::chrono::nanoseconds cleanupEvery = std::chrono::seconds(60));
    CompactionCache(const CompactionCache&) = delete;
    CompactionCache& operator=(const CompactionCache&) = delete;

    std::optional<CacheEntry> Get(const std::vector<Message>& messages, std::int64_t maxTokens,
                                  std::int64_t recentWindow) const;
    void Set(const std::vector<Message>& messages, std::int64_t maxTokens, std::int64_t recentWindow,
             const CompactResponse& response);
    // Entries held, expired ones included until a clean-up pass removes them.
    std::size_t Len() const;

private:
    void cleanupExpired(std::stop_token stop, std::chrono::nanoseconds every);

    mutable std::shared_mutex mu_;
    std::map<std::string, CacheEntry> entries_;
    std::chrono::nanoseconds ttl_;
    std::mutex wait_mu_;
    std::condition_variable_any wake_;
    std::jthread cleaner_;  // last: stopped and joined first when the cache goes
};

std::unique_ptr<CompactionCache> NewCompactionCache(std::chrono::nanoseconds ttl);

// SHA-256 over the messages' JSON forms and "<maxTokens>:<recentWindow>", in hex.
std::string generateKey(const std::vector<Message>& messages, std::int64_t maxTokens, std::int64_t recentWindow);

}  // namespace movrel::compactor
