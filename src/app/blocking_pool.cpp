#include "blocking_pool.hpp"

namespace tellan::app {

BlockingPool::BlockingPool(unsigned max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
    std::map<unsigned, std::thread> running;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    // Threads may still end on their own until they see the flag; take them all under the lock
    // once nothing can start a new one.
    for (;;) {
        std::unique_lock lock(mutex_);
        if (threads_.empty()) break;
        running.swap(threads_);
        lock.unlock();
        for (auto& [id, t] : running) t.join();
        running.clear();
    }
    join_finished();
}

void BlockingPool::submit(std::function<void()> task) {
    join_finished();
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        if (idle_ < queue_.size() && threads_.size() < max_threads_) {
            const unsigned id = next_id_++;
            threads_.emplace(id, std::thread([this, id] { work(id); }));
            return;
        }
    }
    ready_.notify_one();
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void BlockingPool::join_finished() {
    std::vector<std::thread> done;
    {
        std::lock_guard lock(mutex_);
        done.swap(finished_);
    }
    for (auto& t : done) t.join();
}

void BlockingPool::work(unsigned id) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) return;
            ++idle_;
            const bool woken = ready_.wait_for(lock, keep_alive_, [&] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (!woken) {
                // Idle for the keep-alive time: leave, unless the pool is being torn down, which
                // joins this thread itself.
                auto self = threads_.find(id);
                if (self != threads_.end()) {
                    finished_.push_back(std::move(self->second));
                    threads_.erase(self);
                }
                return;
            }
            continue;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
        }
        lock.lock();
    }
}

}  // namespace tellan::app
