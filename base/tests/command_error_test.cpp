// Coded errors print as "CODE: message", in gtest's failure output too; passing one on takes
// one line and leaves a value moved out whole.
#include "tellan/base/command_error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

namespace {

TEST(CommandError, PrintsCodeAndMessage) {
    const tellan::CommandError e("JOB_NOT_FOUND", "Job was not found");
    std::ostringstream os;
    os << e;
    EXPECT_EQ(os.str(), "JOB_NOT_FOUND: Job was not found");
    EXPECT_EQ(testing::PrintToString(e), "JOB_NOT_FOUND: Job was not found");
    const tellan::Result<int> r = tellan::fail("X", "");
    EXPECT_EQ(testing::PrintToString(r.error()), "X: ");
}

// A move-only value read, checked and stored in three steps; `calls` counts the reads.
tellan::Result<std::unique_ptr<int>> read(int value, int& calls) {
    ++calls;
    if (value < 0) return tellan::fail("READ_FAILED", "negative");
    return std::make_unique<int>(value);
}
tellan::Result<void> check(int value) {
    if (value > 9) return tellan::fail("CHECK_FAILED", "too large");
    return {};
}
tellan::Result<std::string> stored(int value, int& calls) {
    TELLAN_TRY(auto owned, read(value, calls));
    TELLAN_RETURN_IF_ERROR(check(*owned));
    TELLAN_TRY(const auto again, read(*owned + 1, calls));
    return std::to_string(*owned) + "," + std::to_string(*again);
}

TEST(CommandError, PassingOnGivesTheValueOrTheFirstErrorUnchanged) {
    struct Case {
        int value;
        tellan::Result<std::string> expected;
        int reads;
    };
    const Case cases[] = {
        {3, "3,4", 2},
        {-1, tellan::fail("READ_FAILED", "negative"), 1},
        {10, tellan::fail("CHECK_FAILED", "too large"), 1},
    };
    for (const auto& c : cases) {
        int calls = 0;
        EXPECT_EQ(stored(c.value, calls), c.expected) << c.value;
        EXPECT_EQ(calls, c.reads) << c.value;
    }
}

}  // namespace
