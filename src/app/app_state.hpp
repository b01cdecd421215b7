// AppState, the application state of the desktop program, and the process-wide path cells
// that start-up fixes once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tellan::app {

// The cancel and pause flags of one running imagery job.
struct JobControl {
    std::atomic<bool> cancel{false};
    std::atomic<bool> pause{false};
};

// Running imagery jobs by id; a job task holds the registry too and removes its own entry.
struct RunningJobs {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<JobControl>> jobs;
    // Notified after an entry is removed.
    std::condition_variable removed;
};

struct AppState {
    // The ledger and the data folder as opened: where the data folder is a link, in the folder
    // it names.
    std::filesystem::path ledger_path;
    std::filesystem::path data_dir;
    // The ledger under the data folder as it is named, through a link there: the path the user
    // is shown.
    std::filesystem::path named_ledger_path;
    std::shared_ptr<RunningJobs> running_jobs = std::make_shared<RunningJobs>();
    // Serialises the plan-schedule runner, schedule run cancellation and the stop check.
    std::mutex schedule_gate;
};

// A value set once per process; a second setting is ignored.
template <class T>
class WriteOnceCell {
public:
    bool set(T value) {
        std::lock_guard lock(mutex_);
        if (value_) return false;
        value_ = std::move(value);
        return true;
    }
    std::optional<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
};

// The process-wide folder and file cells set by the set-up hook.
struct ProcessPaths {
    WriteOnceCell<std::filesystem::path> runtime_components;
    WriteOnceCell<std::filesystem::path> resource_dir;
    WriteOnceCell<std::filesystem::path> gis_components;
    WriteOnceCell<std::filesystem::path> network_settings;
    WriteOnceCell<std::filesystem::path> rtk_runtime;
    WriteOnceCell<std::filesystem::path> wayback;
    WriteOnceCell<std::filesystem::path> earth_history;
};

ProcessPaths& process_paths();

}  // namespace tellan::app
