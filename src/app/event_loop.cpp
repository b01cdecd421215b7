/*
 * Runs posted tasks on the thread that called run() until exit() gives a code or a stop signal is
 * taken. post() and exit() change the shared state under one mutex and wake the loop, which takes
 * the whole queue at once. The signals must already be blocked, so that they stay pending for
 * run() to collect.
 */
#include "event_loop.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace tellan::app {
namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void HeadlessLoop::block_stop_signals() {
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int HeadlessLoop::run() {
    const sigset_t set = stop_signals();
    for (;;) {
        std::deque<std::function<void()>> ready;
        {
            std::unique_lock lock(mutex_);
            // Signals are polled between waits; 200 ms keeps stopping prompt without spinning.
            wake_.wait_for(lock, std::chrono::milliseconds(200), [&] { return exit_code_ || !tasks_.empty(); });
            if (exit_code_) return *exit_code_;
            // Taken out in one swap so that the tasks run unlocked and may themselves call post()
            // or exit().
            ready.swap(tasks_);
        }
        for (auto& task : ready) task();
        timespec none{0, 0};
        if (sigtimedwait(&set, nullptr, &none) > 0) return 0;
    }
}

void HeadlessLoop::exit(std::optional<int> code) {
    if (!code) return;
    {
        std::lock_guard lock(mutex_);
        exit_code_ = code;
    }
    wake_.notify_all();
}

void HeadlessLoop::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
}

}  // namespace tellan::app
