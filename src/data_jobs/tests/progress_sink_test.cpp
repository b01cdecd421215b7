// The throttle of the progress channel, on a clock the test moves.
#include <gtest/gtest.h>

#include "data_jobs/progress_sink.hpp"

namespace tellan::data_jobs {
namespace {

using namespace std::chrono_literals;

TEST(ProgressSink, HoldsBackFrequentReportsButNeverTheLateStages) {
    auto now = std::chrono::steady_clock::time_point{} + 100s;
    std::vector<std::string> written;
    bool takes = true;
    ProgressSink sink(
        [&](const records::DataProgress& p) {
            written.push_back(p.phase + "@" + std::to_string(p.completed));
            return takes;
        },
        [&] { return now; });
    auto report = [&](std::string phase, std::uint64_t completed, std::chrono::milliseconds after) {
        now += after;
        records::DataProgress p;
        p.phase = std::move(phase);
        p.completed = completed;
        return sink.report(p);
    };
    EXPECT_TRUE(report("downloading", 1, 0ms));     // the first is written at once
    EXPECT_TRUE(report("downloading", 2, 100ms));   // held back
    EXPECT_TRUE(report("downloading", 3, 99ms));    // 199 ms: still held back
    EXPECT_TRUE(report("downloading", 4, 1ms));     // 200 ms: written
    for (const char* late : {"reprojecting", "packaging", "verifying", "completed"}) EXPECT_TRUE(report(late, 5, 1ms));
    EXPECT_TRUE(report("downloading", 6, 150ms));   // the late stages moved the window
    EXPECT_EQ(written, (std::vector<std::string>{"downloading@1", "downloading@4", "reprojecting@5", "packaging@5",
                                                 "verifying@5", "completed@5"}));
    // A row that stopped taking progress answers false, but only for a report that was written.
    takes = false;
    EXPECT_TRUE(report("downloading", 7, 10ms));
    EXPECT_FALSE(report("downloading", 8, 300ms));
}

}  // namespace
}  // namespace tellan::data_jobs
