// Counters over the compactions of one compactor.
#pragma once

#include <chrono>
#include <cstdint>
#include <shared_mutex>

#include "compactor/types.hpp"

namespace movrel::compactor {

// Totals since the owning Analytics was made; both averages are recomputed from them on every
// record, so they need no history of single runs.
struct CompactionMetrics {
    std::int64_t TotalCompactions = 0;
    std::int64_t TotalMessagesIn = 0;
    std::int64_t TotalMessagesOut = 0;
    std::int64_t TotalTokensSaved = 0;
    double AverageCompression = 0;  // messages out over messages in
    std::chrono::nanoseconds TotalDuration{0};
    std::chrono::nanoseconds AverageDuration{0};
    std::chrono::system_clock::time_point LastCompactionTime;
};

class Analytics {
public:
    void RecordCompaction(const CompactionInfo& info, std::chrono::nanoseconds duration);
    // Returns a copy, which later compactions do not change.
    CompactionMetrics Metrics() const;

private:
    // Mutable so that the const reader can lock it.
    mutable std::shared_mutex mu_;
    CompactionMetrics metrics_;
};

}  // namespace movrel::compactor
