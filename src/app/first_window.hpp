// Work that waits for the first window: what the first screen does not show starts once the
// main window has been shown for the first time, each piece on a thread of its own, so that
// none of it stands between the start and the window.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tellan::app {

// Managed state of a process with a window.
class FirstWindow {
public:
    // Starts `work` on a thread of its own once the first window is shown; at once when it
    // has been.
    void after_shown(std::function<void()> work) {
        {
            std::lock_guard hold(lock_);
            if (!shown_) {
                waiting_.push_back(std::move(work));
                return;
            }
        }
        std::thread(std::move(work)).detach();
    }

    // The first window is shown: what waited starts. Later calls do nothing.
    void shown() {
        std::vector<std::function<void()>> ready;
        {
            std::lock_guard hold(lock_);
            if (shown_) return;
            shown_ = true;
            ready.swap(waiting_);
        }
        for (auto& work : ready) std::thread(std::move(work)).detach();
    }

private:
    std::mutex lock_;
    bool shown_ = false;
    std::vector<std::function<void()>> waiting_;
};

}  // namespace tellan::app
