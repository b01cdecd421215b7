/*
 * Adds each finished compaction to running totals and derives the averages from them. The writer
 * holds the lock exclusively and readers copy under a shared one, so a copy never shows totals
 * without their averages.
 */
#include "compactor/analytics.hpp"

#include <mutex>

namespace movrel::compactor {

void Analytics::RecordCompaction(const CompactionInfo& info, std::chrono::nanoseconds duration) {
    std::unique_lock lock(mu_);
    auto& m = metrics_;
    m.TotalCompactions += 1;
    m.TotalMessagesIn += info.OriginalCount;
    m.TotalMessagesOut += info.CompactedCount;
    m.TotalTokensSaved += info.TokensSaved;
    m.TotalDuration += duration;
    m.LastCompactionTime = std::chrono::system_clock::now();
    // Weighted by messages: 40 of 100, then 35 of 50, gives 75/150 = 0.5, not the 0.55 mean of the
    // two ratios.
    m.AverageCompression = static_cast<double>(m.TotalMessagesOut) / static_cast<double>(m.TotalMessagesIn);
    m.AverageDuration = m.TotalDuration / m.TotalCompactions;
}

CompactionMetrics Analytics::Metrics() const {
    std::shared_lock lock(mu_);
    return metrics_;
}

}  // namespace movrel::compactor
