// The single-instance guard of the desktop process: the first launch holds a lock in a
// folder and listens on a socket; a later launch finds the lock taken, tells the first one
// and ends. The lock alone decides who runs.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace tellan::shell {

class SingleInstance {
public:
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    struct Impl;
    explicit SingleInstance(std::unique_ptr<Impl> impl);

    // Where later launches reach this one; empty when no socket could be had anywhere.
    const std::filesystem::path& socket_path() const;
    // For the log, when the socket does not lie beside the lock: why, and where it went.
    const std::string& socket_note() const;

private:
    std::unique_ptr<Impl> impl_;
};

// Another instance holds the guard; `notified` tells whether it received the message.
struct OtherInstance {
    bool notified = false;
};

using InstanceClaim = std::variant<std::unique_ptr<SingleInstance>, OtherInstance>;

// Why no lock could be had, for another cause than another instance holding it.
enum class InstanceFault {
    folder,      // the folder itself does not open: `error` says why
    system,      // the lock does not open or lock: `error` says why
    link,        // a symbolic link stands where the lock goes
    not_a_file,  // a pipe, socket or device stands there
    not_owned,   // a file of another user's stands there
    linked,      // a file with another name too (a hard link) stands there
};

struct InstanceError {
    std::filesystem::path path;  // what could not be opened or locked
    int error = 0;               // its errno, where the system gave one
    InstanceFault fault = InstanceFault::system;
    std::string message;         // "cannot open the instance lock: Is a directory"
};

// The lock's name in the folder, and the socket's beside it.
inline constexpr const char* kInstanceLockName = "desktop-instance.lock";
inline constexpr const char* kInstanceSocketName = "desktop-instance.sock";

// Claims the guard in `folder` (which must exist, and is opened without following a link: the
// caller gives the folder a link names). The lock is a regular file of this user's with one
// name, looked at before it is opened and never reached through a link. The socket lies beside
// the lock, or, where it cannot be bound there, in the user's runtime folder (else a private
// folder of the program's in the temporary folder) under a name drawn from the folder's
// canonical path; later launches try both, and tell only a socket of this user's, found without
// following a link, whose listener is the process holding this folder's lock. Nothing but a
// socket file is ever removed. While the returned guard lives, each later launch calls
// `on_second_launch` once, on the guard's own thread.
std::expected<InstanceClaim, InstanceError> claim_single_instance(const std::filesystem::path& folder,
                                                                  std::function<void()> on_second_launch);

}  // namespace tellan::shell
