// Work for the end of a window loop that ended as asked (a quit, a stop signal): it runs on the
// main thread once the loop has ended. A process that ends otherwise runs none of it.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace tellan::app {

// Managed state of a process with a window.
class CleanQuit {
public:
    void at_quit(std::function<void()> work) {
        std::lock_guard hold(lock_);
        waiting_.push_back(std::move(work));
    }

    // The loop ended as asked: what waited runs, once.
    void quit() {
        std::vector<std::function<void()>> ready;
        {
            std::lock_guard hold(lock_);
            ready.swap(waiting_);
        }
        for (auto& work : ready) work();
    }

private:
    std::mutex lock_;
    std::vector<std::function<void()>> waiting_;
};

}  // namespace tellan::app
