// The pool of threads on which commands and their tasks run.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tellan::app {

class BlockingPool {
public:
    explicit BlockingPool(unsigned threads);
    // Waits for the tasks already queued, then stops the threads.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `task` on a pool thread. An exception escaping a task is dropped; the task's owner
    // is expected to catch what it must answer for.
    void submit(std::function<void()> task);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tellan::app
