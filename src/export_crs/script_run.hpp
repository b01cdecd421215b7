// One run of a runtime script: the request written once, the answer collected up to a cap,
// a deadline, and the caller's flags watched while it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "tellan/base/process/child.hpp"

namespace tellan::export_crs {

struct ScriptWatch {
    std::chrono::milliseconds deadline;
    std::chrono::milliseconds poll;
    std::size_t output_cap = 0;  // 0: no cap
    const std::atomic<bool>* cancel = nullptr;
    const std::atomic<bool>* pause = nullptr;
    // The output is secret: it is kept in one allocation of the cap (which must be set) and
    // the read buffer is zeroed before it goes.
    bool secret_output = false;
};

struct ScriptRun {
    enum class End { exited, start_failed, write_failed, timed_out, cancelled, paused, collect_failed };
    End end = End::exited;
    process::Exit exit;
    std::string out;
    bool over_cap = false;
};

// Starts the launch with piped input and output (standard error discarded); the child dies
// with us and is killed when the run ends early.
ScriptRun run_script(process::Launch launch, const std::string& request, const ScriptWatch& watch);

}  // namespace tellan::export_crs
