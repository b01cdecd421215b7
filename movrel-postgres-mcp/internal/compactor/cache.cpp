/*
 * Stores compaction responses under a digest of the messages and both limits, so a lookup hits
 * only when all of these match. Set stamps the expiry, Get refuses expired entries, and a
 * background thread erases them. The entry map has its own lock; a second mutex serves only the
 * cleaner's wait, so a sleeping cleaner blocks no lookup.
 */
#include "compactor/cache.hpp"

#include <fmt/format.h>

#include "tellan/base/digest.hpp"

namespace movrel::compactor {

// Both limits belong to the key, since the same messages compacted under other limits are a
// different request.
std::string generateKey(const std::vector<Message>& messages, std::int64_t maxTokens, std::int64_t recentWindow) {
    tellan::Sha256 digest;
    for (const auto& m : messages) {
        jsontext::Out out;
        WriteMessage(out, m);
        digest.update(out.Text());
    }
    digest.update(fmt::format("{}:{}", maxTokens, recentWindow));
    return digest.hex();
}

CompactionCache::CompactionCache(std::chrono::nanoseconds ttl, std::chrono::nanoseconds cleanupEvery) : ttl_(ttl) {
    if (ttl_.count() > 0)
        cleaner_ = std::jthread([this, cleanupEvery](std::stop_token stop) { cleanupExpired(stop, cleanupEvery); });
}

std::unique_ptr<CompactionCache> NewCompactionCache(std::chrono::nanoseconds ttl) {
    return std::make_unique<CompactionCache>(ttl);
}

void CompactionCache::cleanupExpired(std::stop_token stop, std::chrono::nanoseconds every) {
    for (;;) {
        {
            // Released before the map is locked, so the two mutexes are never held together.
            std::unique_lock lock(wait_mu_);
            // Wakes early only when the cache is dropped.
            wake_.wait_for(lock, stop, every, [] { return false; });
            if (stop.stop_requested()) return;
        }
        auto now = Clock::now();
        std::unique_lock lock(mu_);
        // An entry expiring exactly now stays, which agrees with the test in Get.
        std::erase_if(entries_, [now](const auto& kv) { return kv.second.ExpiresAt < now; });
    }
}

std::optional<CacheEntry> CompactionCache::Get(const std::vector<Message>& messages, std::int64_t maxTokens,
                                               std::int64_t recentWindow) const {
    auto key = generateKey(messages, maxTokens, recentWindow);
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // Entries stored without a time to live carry the zero time and would look expired, hence the
    // first test. An expired entry is only passed over here, because a shared lock does not permit
    // erasing it.
    if (ttl_.count() > 0 && Clock::now() > it->second.ExpiresAt) return std::nullopt;
    return it->second;
}

void CompactionCache::Set(const std::vector<Message>& messages, std::int64_t maxTokens, std::int64_t recentWindow,
                          const CompactResponse& response) {
    CacheEntry entry{generateKey(messages, maxTokens, recentWindow), response.Messages, response.CompactionInfo,
                     response.Summary, Clock::now(), {}};
    if (ttl_.count() > 0) entry.ExpiresAt = entry.CreatedAt + ttl_;
    // Taken after the hashing and copying, to keep the exclusive section short.
    std::unique_lock lock(mu_);
    auto key = entry.Key;
    // A repeated Set for the same input replaces the entry and so restarts its time to live.
    entries_.insert_or_assign(std::move(key), std::move(entry));
}

std::size_t CompactionCache::Len() const {
    std::shared_lock lock(mu_);
    return entries_.size();
}

}  // namespace movrel::compactor
