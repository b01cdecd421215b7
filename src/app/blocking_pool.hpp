// The pool of threads on which commands and their tasks run. It starts a thread whenever a task
// finds none idle, up to its limit, so calls never wait behind each other's blocking work; a
// thread left idle for the keep-alive time ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tellan::app {

class BlockingPool {
public:
    explicit BlockingPool(unsigned max_threads,
                          std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
    // Waits for the tasks already queued, then stops the threads.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `task` on a pool thread. An exception escaping a task is dropped; the task's owner
    // is expected to catch what it must answer for.
    void submit(std::function<void()> task);

    // Threads alive now.
    std::size_t threads() const;

private:
    void work(unsigned id);
    void join_finished();

    const unsigned max_threads_;
    const std::chrono::milliseconds keep_alive_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::size_t idle_ = 0;
    unsigned next_id_ = 0;
    std::map<unsigned, std::thread> threads_;
    // Threads that ended on their own, joined by the next caller.
    std::vector<std::thread> finished_;
};

}  // namespace tellan::app
