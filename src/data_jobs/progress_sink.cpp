// The throttled progress channel of a data-download run.
#include "data_jobs/progress_sink.hpp"

namespace tellan::data_jobs {
namespace {

bool always_written(const std::string& phase) {
    return phase == "completed" || phase == "verifying" || phase == "packaging" || phase == "reprojecting";
}

}  // namespace

ProgressSink::ProgressSink(std::function<bool(const records::DataProgress&)> write, Clock now)
    : write_(std::move(write)), now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {
    // The first report of a run is never held back.
    last_write_ = now_() - std::chrono::seconds(1);
}

bool ProgressSink::report(const records::DataProgress& progress) {
    // Reports of parallel workers are decided and written one after the other.
    std::lock_guard lock(mutex_);
    const auto now = now_();
    if (now - last_write_ < kProgressInterval && !always_written(progress.phase)) return true;
    const bool taken = write_(progress);
    last_write_ = now;
    return taken;
}

}  // namespace tellan::data_jobs
