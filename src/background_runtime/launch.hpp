// Launching the background runtime: the same executable with "--background-runtime" and the
// launch's own arguments after it, in a session of its own, its input the null device, both outputs appended to background.log,
// no other descriptor inherited. It lives on its own; the desktop never waits for it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tellan::background_runtime {

struct LaunchFailure {
    // Set for the failures that come before the launch itself (log file, executable).
    std::optional<std::string> message;
    std::string kind;  // the failure's kind, for the diagnostic line
    std::optional<int> os_code;
};

class RuntimeLaunch {
public:
    static std::expected<RuntimeLaunch, LaunchFailure> start(const std::filesystem::path& executable,
                                                             const std::filesystem::path& dir,
                                                             std::span<const std::string> arguments = {});
    RuntimeLaunch(RuntimeLaunch&&) noexcept;
    RuntimeLaunch& operator=(RuntimeLaunch&&) noexcept;
    // Leaves the runtime running; it is reaped when it ends.
    ~RuntimeLaunch();

    // The exit code once the child has ended (128 + the signal for a signal), else none.
    std::optional<int> exited();

private:
    struct Impl;
    explicit RuntimeLaunch(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tellan::background_runtime
