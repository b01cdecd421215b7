// The runtime's launch through the program's one child-process helper.
#include "background_runtime/launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/startup.hpp"
#include "background_runtime/protocol.hpp"
#include "background_runtime/runtime_log.hpp"
#include "tellan/base/process/child.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace tellan::background_runtime {

struct RuntimeLaunch::Impl {
    process::Child child;
};

// The special members are defined here, where Impl is complete, as the unique_ptr needs to destroy
// it.
RuntimeLaunch::RuntimeLaunch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RuntimeLaunch::RuntimeLaunch(RuntimeLaunch&&) noexcept = default;
RuntimeLaunch& RuntimeLaunch::operator=(RuntimeLaunch&&) noexcept = default;

RuntimeLaunch::~RuntimeLaunch() {
    // A moved-from launch has no Impl and nothing to detach.
    if (impl_) impl_->child.detach();
}

std::optional<int> RuntimeLaunch::exited() {
    // A zero wait only polls, so the readiness loop is not held up.
    auto exit = impl_->child.wait_for(std::chrono::milliseconds(0));
    if (!exit) return std::nullopt;
    // A child ended by signal 9 gives 137.
    return exit->signal ? 128 + exit->signal : exit->code;
}

std::expected<RuntimeLaunch, LaunchFailure> RuntimeLaunch::start(const std::filesystem::path& executable,
                                                                 const std::filesystem::path& dir,
                                                                 std::span<const std::string> arguments) {
    auto log_path = dir / kLogFile;
    (void)rotate_runtime_log(log_path);
    // Opened after the rotation, so the descriptor belongs to the current log. A file created here
    // is for its owner alone.
    int log = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log < 0) return std::unexpected(LaunchFailure{std::string("无法创建后台日志"), "", errno});

    process::Launch launch;
    launch.argv = {executable.string(), "--background-runtime"};
    launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
    // The runtime sees the desktop's environment, as a program started by the user would.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view kv(*entry);
        auto eq = kv.find('=');
        // Only the name is kept: "PATH=/bin" gives "PATH". Entries without "=" or with an empty
        // name are passed over.
        if (eq != std::string_view::npos && eq > 0) launch.keep_env.emplace_back(kv.substr(0, eq));
    }
    // The runtime serves the client's data folder, whatever the environment would resolve.
    launch.env.emplace_back(app::kDataDirVariable, dir.string());
    launch.in = process::Stream::Null;
    launch.out_fd = log;
    launch.err_fd = log;
    launch.new_session = true;

    // The parent's log descriptor is closed right after this, whether or not the start succeeded;
    // the child writes through its own.
    auto child = process::Child::start_with_code(launch);
    ::close(log);
    if (!child) {
        // The empty message marks a failure of the spawn itself, which launch_and_wait() reports
        // with a diagnostic.
        LaunchFailure failure{std::nullopt, child.error().message, std::nullopt};
        if (child.error().os_code) failure.os_code = child.error().os_code;
        return std::unexpected(std::move(failure));
    }
    return RuntimeLaunch(std::make_unique<Impl>(Impl{std::move(*child)}));
}

}  // namespace tellan::background_runtime
