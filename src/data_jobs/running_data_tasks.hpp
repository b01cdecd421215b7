// The data downloads running in this process: their cancel handles by task id, under one
// lock (the data worker lock). An entry exists exactly while a run started here has not ended.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tellan::data_jobs {

// Shared by the registry entry and the run. The flag is what the run's outcome reads; the
// wake-up lets a run waiting between attempts notice the cancel at once.
class DataTaskCancelHandle {
public:
    DataTaskCancelHandle() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    void cancel() {
        flag_->store(true);
        std::lock_guard lock(mutex_);
        wake_.notify_all();
    }
    bool cancelled() const { return flag_->load(); }
    const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }
    // Waits up to `timeout`; true when cancelled.
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, timeout, [&] { return flag_->load(); });
    }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
    std::mutex mutex_;
    std::condition_variable wake_;
};

struct RunningDataTasks {
    std::mutex mutex;  // the data worker lock
    std::map<std::string, std::shared_ptr<DataTaskCancelHandle>, std::less<>> entries;

    std::size_t active_count() {
        std::lock_guard lock(mutex);
        return entries.size();
    }
    // Every running task of the process is asked to stop (a window of the process closed).
    void cancel_all() {
        std::lock_guard lock(mutex);
        for (auto& [id, handle] : entries) handle->cancel();
    }
    void remove(std::string_view task_id) {
        std::lock_guard lock(mutex);
        if (auto it = entries.find(task_id); it != entries.end()) entries.erase(it);
    }
};

}  // namespace tellan::data_jobs
