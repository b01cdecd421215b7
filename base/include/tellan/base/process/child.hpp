// Starting child programs. Every child of the program starts here: an argument vector and
// no shell, a cleared environment plus the caller's allow-list, only the three standard
// descriptors, signal mask and dispositions back to default, its own process group, and a
// reaped end. The program blocks the stop signals process-wide; a child started any other
// way would inherit that mask and could not be stopped with SIGTERM.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tellan::process {

// What a standard stream of the child is connected to.
enum class Stream { Null, Pipe, Inherit };

struct Launch {
    // argv[0] is looked up in the child's PATH (else ours) unless it holds a '/'.
    std::vector<std::string> argv;
    // Variables passed on from this process when they are set (as passed_on gives them);
    // nothing else is.
    std::vector<std::string> keep_env;
    // Variables set for the child, after the kept ones.
    std::vector<std::pair<std::string, std::string>> env;
    // Working folder; empty keeps ours.
    std::filesystem::path directory;
    Stream in = Stream::Null;
    Stream out = Stream::Null;
    Stream err = Stream::Null;
    // The child gets SIGKILL when this process ends.
    bool die_with_owner = false;
    // Descriptors of ours that become the child's output streams in place of `out` and
    // `err` (a log file opened for appending, for example); -1 keeps the streams above.
    int out_fd = -1;
    int err_fd = -1;
    // A session of its own instead of only a process group: no terminal of ours reaches it.
    bool new_session = false;
    // An open executable (ELF) to run in place of looking up argv[0]: the file that was
    // checked is the file that runs (execveat with AT_EMPTY_PATH).
    int exec_fd = -1;
};

struct Exit {
    int code = -1;   // exit status, -1 when a signal ended it
    int signal = 0;  // the signal that ended it
    bool ok() const { return signal == 0 && code == 0; }
};

// A started child. Destroying one that still runs kills its group and reaps it.
class Child {
public:
    // The error is "<argv[0]>: <system text>" when the program cannot be started.
    static std::expected<Child, std::string> start(const Launch& launch);
    // The same, with the OS error code of the failed start (0 when it has none).
    struct StartFailure {
        std::string message;
        int os_code = 0;
    };
    static std::expected<Child, StartFailure> start_with_code(const Launch& launch);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    // Becomes readable when the child ends, for callers that poll.
    int pidfd() const { return pidfd_; }
    // Our ends of the piped streams, -1 for the others.
    int in() const { return in_; }
    int out() const { return out_; }
    int err() const { return err_; }
    void close_in();

    // Waits up to `limit`; none while the child still runs.
    std::optional<Exit> wait_for(std::chrono::milliseconds limit);
    Exit wait();
    // Sends `sig` to the child's process group.
    void signal(int sig);
    // SIGTERM to the group, then SIGKILL when it has not ended within `grace`.
    Exit stop(std::chrono::milliseconds grace);
    // SIGKILL to the group, then reaps.
    Exit kill();
    // Leaves the child running; it is reaped in the background when it ends.
    void detach();

private:
    Child() = default;
    void release();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::optional<Exit> exit_;
};

// Sets `name` in this process's environment for this process and for the processes the
// libraries it uses start on their own (a web view's, which end with it), but not for the
// children started here, some of which outlive it: a child that keeps the variable gets the
// value it had before, or none where it had none, as the user started the program. False when
// it cannot be set.
bool set_own_variable(const std::string& name, const std::string& value);

// The value a child started here gets of `name` when it keeps it: the one it had before
// set_own_variable set it, while it still holds the value set; this process's otherwise.
std::optional<std::string> passed_on(const std::string& name);

// Writes all of `bytes` to a pipe without raising SIGPIPE in this process; false when the
// reading end is gone or the write fails.
bool write_all(int fd, std::string_view bytes);

struct Outcome {
    Exit exit;
    bool timed_out = false;  // the limit passed and the group was killed
    std::string out;         // what the child wrote, when its stream was piped
    std::string err;
};

// Starts the child, writes `input` to its standard input when that is piped, collects the
// piped outputs, and kills the group once `limit` has passed.
std::expected<Outcome, std::string> run(const Launch& launch, std::chrono::milliseconds limit,
                                        std::string_view input = {});

}  // namespace tellan::process
