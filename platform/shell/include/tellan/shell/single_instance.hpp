// The single-instance guard of the desktop process: the first launch holds a lock in a
// folder and listens on a socket beside it; a later launch finds the lock taken, tells the
// first one and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <variant>

#include "tellan/shell/shell_types.hpp"

namespace tellan::shell {

class SingleInstance {
public:
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    struct Impl;
    explicit SingleInstance(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Another instance holds the guard; `notified` tells whether it received the message.
struct OtherInstance {
    bool notified = false;
};

using InstanceClaim = std::variant<std::unique_ptr<SingleInstance>, OtherInstance>;

// Claims the guard in `folder` (which must exist). While the returned guard lives, each
// later launch calls `on_second_launch` once, on the guard's own thread.
ShellResult<InstanceClaim> claim_single_instance(const std::filesystem::path& folder,
                                                 std::function<void()> on_second_launch);

}  // namespace tellan::shell
