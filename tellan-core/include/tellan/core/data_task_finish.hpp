// The body of one data-download task (vector, 3D Tiles, online layer, numeric raster): it
// runs the download inside an acquisition diagnostic and records the outcome in the task's
// row of the data ledger, then leaves the registry of running data tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/sqlite/database.hpp"

namespace tellan::core {

struct DataTaskRun {
    std::string id;
    std::string kind;  // "vector", "tiles3d", "online" or "raster"
    std::filesystem::path ledger_path;
    // Ends with the bundle's manifest, or a failure text.
    std::function<std::expected<json::Value, std::string>()> download;
    // Set by the cancel command; read once, after the download returned.
    std::shared_ptr<std::atomic<bool>> cancel;
};

// What the task body needs of the download jobs.
struct DataTaskServices {
    // Opens the data ledger (creating and upgrading its tables on first use).
    std::function<Result<sqlite::Database>(const std::filesystem::path&)> open_ledger;
    // Removes the task from the registry of running data tasks.
    std::function<void(const std::string& task_id)> unregister;
    // Pauses before each further attempt to record the outcome; a busy or briefly
    // unavailable ledger must not leave a finished task looking alive.
    std::vector<std::chrono::milliseconds> retry_delays{std::chrono::milliseconds(500), std::chrono::seconds(1),
                                                        std::chrono::seconds(2), std::chrono::seconds(4)};
};

// Runs the task to its end and records "completed", "partial", "failed" or "cancelled".
// An outcome that cannot be recorded after every attempt is reported on standard error.
void data_task_finish(DataTaskRun task, const DataTaskServices& services);

}  // namespace tellan::core
