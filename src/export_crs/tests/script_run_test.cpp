// One run of a runtime script: the answer cap, the exit, and the caller's flags.
#include "export_crs/script_run.hpp"

#include <gtest/gtest.h>

namespace tellan::export_crs {
namespace {

using namespace std::chrono_literals;

// -I isolates Python from PYTHON* variables and the user's site directory, so the host's settings
// cannot change a result.
process::Launch python(const std::string& program) {
    process::Launch launch;
    launch.argv = {"/usr/bin/python3", "-I", "-c", program};
    return launch;
}

TEST(ScriptRun, KeepsTheAnswerUpToItsCapAndReadsTheExit) {
    struct Case {
        std::string program;
        bool over_cap;
        int code;
    };
    const Case cases[] = {
        {"import sys; sys.stdout.write(sys.stdin.read() * 16384)", false, 0},  // 4 x 16384 = the cap exactly
        {"import sys; sys.stdout.write(sys.stdin.read() * 16384 + 'x')", true, 0},
        {"import sys; sys.stdout.write('bad'); sys.exit(3)", false, 3},
    };
    for (const auto& c : cases) {
        // The added x makes 65,537 bytes, one past the cap; the size check below shows that the
        // excess is dropped.
        auto run = run_script(python(c.program), "abcd", {30s, 20ms, 65'536});
        // A script that fails by itself still counts as exited; only its exit code tells, as in
        // the third case.
        EXPECT_EQ(run.end, ScriptRun::End::exited) << c.program;
        EXPECT_EQ(run.over_cap, c.over_cap) << c.program;
        EXPECT_EQ(run.exit.code, c.code) << c.program;
        EXPECT_LE(run.out.size(), 65'536u);
    }
}

TEST(ScriptRun, EndsForTheDeadlineAndTheFlags) {
    auto slow = python("import time; time.sleep(60)");
    // The script sleeps for 60 s and prints nothing, so the end has to come from the poll timeout
    // and the 200 ms deadline.
    EXPECT_EQ(run_script(slow, "", {200ms, 20ms, 0}).end, ScriptRun::End::timed_out);
    std::atomic<bool> cancel{true}, pause{true};
    // Both flags are set; cancelled shows the order in which they are tested.
    EXPECT_EQ(run_script(slow, "", {60s, 20ms, 0, &cancel, &pause}).end, ScriptRun::End::cancelled);
    cancel = false;
    EXPECT_EQ(run_script(slow, "", {60s, 20ms, 0, &cancel, &pause}).end, ScriptRun::End::paused);
    process::Launch missing;
    missing.argv = {"/nonexistent/python3"};
    EXPECT_EQ(run_script(missing, "", {1s, 20ms, 0}).end, ScriptRun::End::start_failed);
}

TEST(ScriptRun, AScriptThatNeverReadsItsInputIsJudgedByItsExitNotKilledBySigpipe) {
    // More than a pipe holds, to a script that ends without reading: the write meets EPIPE.
    const std::string request(4 << 20, 'r');
    // 4 << 20 is 4 MiB, so the write cannot finish without a reader, yet the output and the exit
    // code are still collected.
    auto run = run_script(python("import sys; sys.stdout.write('said'); sys.exit(3)"), request, {30s, 20ms, 0});
    EXPECT_EQ(run.end, ScriptRun::End::exited);
    EXPECT_EQ(run.exit.code, 3);
    EXPECT_EQ(run.out, "said");
}

}  // namespace
}  // namespace tellan::export_crs
