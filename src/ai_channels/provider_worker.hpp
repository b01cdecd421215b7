// The provider worker: its seven scripts written out once per content, and one run of it
// as a child process talking JSON lines, with the provider exchange on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai_channels/channel_generation.hpp"

namespace tellan::ai_channels {

// The seven scripts by file name, as built into the program.
const std::vector<std::pair<std::string_view, std::string_view>>& provider_worker_scripts();

// Writes the scripts into protocol/<digest of the seven texts> under the channels folder,
// rewriting a file whose text differs through a temporary file; gives provider-worker.mjs.
Result<std::filesystem::path> provider_worker_scripts_write(const AiChannels& channels);

struct WorkerRun {
    std::filesystem::path node;
    std::filesystem::path script;
    KeyText key;
    records::RouteSnapshot route;
    json::Value request;
    std::string generation_id;
    const std::atomic<bool>* stop = nullptr;
    GenerationEvents events;
    // The time limit from the start line on; only tests shorten it.
    std::chrono::milliseconds limit{180'000};
    // Each started worker's process id, for tests that look at it while it runs.
    std::function<void(int pid)> started;
};

// The worker's generation object, or the error; `pending` gains the worker's diagnostic.
Result<json::Value> provider_worker_run(const AiChannels& channels, WorkerRun run, json::Value& pending);

}  // namespace tellan::ai_channels
