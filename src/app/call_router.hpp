// The seam through which the background runtime's client takes the calls that run in the
// background runtime. Registered as managed state by that module; without it every call
// runs in this process.
#pragma once

#include <functional>
#include <string_view>

#include "command_table.hpp"

namespace tellan::app {

struct CallRouter {
    // True for the names that run in the background runtime (desktop process only).
    std::function<bool(std::string_view command)> routes;
    // Takes over a routed call and answers it with the background runtime's result.
    std::function<void(InvokeCall call, const Responder& responder)> forward;
    // background_start, background_stop and background_status, in either process.
    std::function<void(InvokeCall call, const Responder& responder)> background_commands;
};

}  // namespace tellan::app
