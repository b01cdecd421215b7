// Work that waits for the first window.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app/first_window.hpp"

namespace tellan::app {
namespace {

using namespace std::chrono_literals;

TEST(FirstWindow, WorkWaitsForTheFirstShowAndRunsOnce) {
    FirstWindow first;
    std::promise<void> early_ran;
    std::atomic<int> early_runs{0};
    first.after_shown([&] {
        if (++early_runs == 1) early_ran.set_value();
    });
    auto early = early_ran.get_future();
    // Nothing starts it before the show.
    EXPECT_EQ(early.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(early_runs.load(), 0);

    first.shown();
    first.shown();
    ASSERT_EQ(early.wait_for(30s), std::future_status::ready);

    // Work that comes after the show starts at once.
    std::promise<void> late_ran;
    first.after_shown([&] { late_ran.set_value(); });
    EXPECT_EQ(late_ran.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(early_runs.load(), 1);
}

}  // namespace
}  // namespace tellan::app
