// Coded errors print as "CODE: message", in gtest's failure output too.
#include "tellan/base/command_error.hpp"

#include <gtest/gtest.h>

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

}  // namespace
