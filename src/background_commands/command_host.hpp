// The bridge between a started command and the host script: the command's control, the
// engine that launches the host and feeds its messages into the store, and the one way
// other operations reach a running host.
#pragma once

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "background_commands/command_store.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::background_commands {

struct CommandControl {
    // The host's standard input once it runs; -1 before and after.
    std::mutex stdin_lock;
    int stdin_fd = -1;
    // Writes waiting for the host's answer, by request id.
    std::mutex pending_lock;
    std::map<std::string, std::promise<bool>> pending;
    std::atomic<bool> stop_requested{false};

    ~CommandControl();
    // Answers every waiting write with false.
    void drain_pending();
    // Answers one waiting write; false when none waits under that id.
    bool settle(const std::string& request_id, bool ok);
};

// The host script as shipped inside the program.
std::string_view managed_command_host_script();

// One line to the host; COMMAND_STARTING while no host is attached, COMMAND_ENGINE_EXITED
// when it can no longer be written to.
Result<void> send_host_message(CommandControl& control, const json::Value& message);

struct HostSetup {
    std::filesystem::path resource_dir;
};

// Runs the command to its end: the host's "done" message, {"cancelled":true} for a stop
// before launch, or the run's own error. The host's process group is always ended.
Result<json::Value> run_managed_command(const BackgroundCommandStore& store, const CommandKey& key,
                                        const BackgroundCommandRecord& record, CommandControl& control,
                                        const HostSetup& setup);

}  // namespace tellan::background_commands
