// An owner process for the parent-death tests: starts `sleep 60` and prints its pid, then
// waits to be killed. Arguments: "owned" or "free" (whether the sleep dies with us), and
// "main" or "thread" (which thread starts it; a thread that has ended must not take the
// child with it).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "tellan/base/process/child.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    tellan::process::Launch launch{.argv = {"sleep", "60"}, .die_with_owner = std::string_view(argv[1]) == "owned"};
    pid_t pid = -1;
    auto start = [&] {
        auto child = tellan::process::Child::start(launch);
        if (!child) return;
        pid = child->pid();
        child->detach();
    };
    if (std::string_view(argv[2]) == "thread") {
        std::thread(start).join();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else {
        start();
    }
    if (pid < 0) return 1;
    std::printf("%d\n", static_cast<int>(pid));
    std::fflush(stdout);
    for (;;) ::pause();
}
