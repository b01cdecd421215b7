// The event loop of a process without a window shell: it runs posted tasks on the main
// thread until an explicit exit or SIGTERM/SIGINT.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace tellan::app {

class HeadlessLoop {
public:
    // Blocks SIGTERM and SIGINT in the calling thread (and the threads it starts later), so
    // that run() receives them; call before any thread is started.
    static void block_stop_signals();

    // Runs until exit(); SIGTERM or SIGINT end it with code 0. Gives the exit code.
    int run();
    // Any thread. An exit request without a code is refused: the loop keeps running.
    void exit(std::optional<int> code);
    // Any thread: runs `task` on the loop's thread.
    void post(std::function<void()> task);

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::optional<int> exit_code_;
};

}  // namespace tellan::app
