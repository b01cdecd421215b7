// Runs a test again in a child on a virtual display, for the tests of a real window.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace tellan::shell::testing {

// Runs the tests `filter` names in a child on a display of its own, started by the
// `virtual_display` script. Gives the child's exit status, or -1 when it had not ended after
// two minutes (everything it started is ended then).
inline int run_on_virtual_display(const char* virtual_display, const char* filter) {
    pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        std::string self = std::filesystem::read_symlink("/proc/self/exe");
        std::string gtest_filter = std::string("--gtest_filter=") + filter;
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::execl(virtual_display, virtual_display, "dbus-run-session", "--", self.c_str(), gtest_filter.c_str(),
                nullptr);
        ::_exit(127);
    }
    for (int waited = 0; waited < 1200; ++waited) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
}

}  // namespace tellan::shell::testing
