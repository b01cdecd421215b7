// How the background runtime plugs into the program: the command server in the runtime's
// set-up, the client, the call routing and the background settings commands in the desktop
// process's set-up, and the quit's hold on the runtime.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "background_runtime/client.hpp"
#include "tellan/base/command_error.hpp"

namespace tellan::app {
struct CallRouter;
}

namespace tellan::background_runtime {

// Adds the runtime's command server (background mode) and the client with its routing
// (desktop mode) to the set-up.
void add_setup_steps(app::SetupSteps& steps);

// Arguments the desktop process's client launches runtimes with after "--background-runtime";
// set once by the program before start-up, none unless set.
void set_runtime_arguments(std::vector<std::string> arguments);

// The routing seam of the desktop process over `client`.
app::CallRouter call_router(BackgroundClient client);

// Quitting: the guard stops the runtime for good (refusing the quit while it is busy, but
// not when none has ever run); the stop keeps it stopped once the quit goes ahead; the
// release, after the exit request, ends the maintenance without starting the runtime.
struct QuitHold {
    explicit QuitHold(BackgroundClient client) : client(std::move(client)) {}
    Result<void> guard();
    void stop();
    void release();

    BackgroundClient client;
    std::mutex lock;
    std::optional<BackgroundMaintenance> held;
};

}  // namespace tellan::background_runtime
