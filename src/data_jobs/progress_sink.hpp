// The one progress channel of a data-download run, whatever its kind: reports reach the
// task's row at most every 200 ms, except the late stages, which always get through.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "tellan/records/download_task.hpp"

namespace tellan::data_jobs {

inline constexpr std::chrono::milliseconds kProgressInterval{200};

class ProgressSink {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // `write` stores one report and says whether the row still takes progress.
    explicit ProgressSink(std::function<bool(const records::DataProgress&)> write, Clock now = {});

    // False only when a written report found the row no longer taking progress; a report
    // held back by the interval answers true.
    bool report(const records::DataProgress& progress);

private:
    std::function<bool(const records::DataProgress&)> write_;
    Clock now_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_write_;
};

}  // namespace tellan::data_jobs
