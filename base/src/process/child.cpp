// Children started with fork and exec: only async-signal-safe calls run between the two, and
// everything they need (program path, argument and environment vectors, descriptors) is built
// before the fork.
#include "tellan/base/process/child.hpp"
#include "tellan/base/process/open_files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Starts child processes, exchanges data with them over pipes and collects how they ended.
// start_here prepares a launch, forks, and learns through a report pipe whether exec worked; Child
// then owns the pid, the pid descriptor and the pipe ends. Children that must die with the program
// are forked on the Spawner thread, and detached ones pass to the Reaper thread. run drives one
// child from start to exit in a single poll loop with a deadline. Two pieces of process-wide state
// shape what children inherit: the original open-file limit and the variables this process set for
// itself.
extern char** environ;

namespace tellan::process {
namespace {

constexpr rlim_t kMostOpenFiles = 65536;
// The soft open-file limit the process started with, once it was raised; children get it back.
std::atomic<rlim_t> g_started_open_files{0};

constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// Owns one descriptor and closes it on destruction, so the early returns in start_here need no
// cleanup. take gives up ownership and leaves -1 behind.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset(int f = -1) {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
    int take() { return std::exchange(fd, -1); }
};

// Descriptors 0-2 may be closed in this process; the child's sources must not sit there or
// placing one stream would overwrite another.
int above_standard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    // Asks for the lowest free descriptor from 3 up. A failure yields -1 with the original already
    // closed, so callers test the result.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

Exit exit_from(int status) {
    Exit e;
    if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
    return e;
}

Exit reap(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return exit_from(status);
        // An interrupted wait is retried. Another error, such as no such child, ends the loop with
        // a default Exit, since waiting again could not succeed.
        if (r < 0 && errno != EINTR) return Exit{};
    }
}

// Used by the helper threads, so that signals sent to the process are handled on its other
// threads.
void block_all_signals() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// PR_SET_PDEATHSIG fires when the thread that forked the child ends, not the process: a
// child started from a short-lived thread would be killed with it. Children that must die
// with the program are therefore forked from this one thread, which lives as long as the
// process.
class Spawner {
public:
    static Spawner& instance() {
        // Never deleted: the detached thread goes on using the mutex and queue while static
        // objects are being destroyed at exit.
        static auto* spawner = new Spawner;
        return *spawner;
    }
    // Queues f for the spawner thread and blocks until it has run, so f may capture the caller's
    // locals by reference. Its result, or an exception it throws, reaches the caller through the
    // future.
    template <class F>
    auto run(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto done = task.get_future();
        {
            std::lock_guard lock(mutex_);
            // std::function needs a copyable callable and packaged_task is move-only, so the queue
            // holds a lambda that refers to the task on the caller's stack.
            tasks_.emplace_back([&task] { task(); });
        }
        ready_.notify_one();
        return done.get();
    }

private:
    Spawner() {
        std::thread([this] {
            block_all_signals();
            for (;;) {
                std::function<void()> task;
                {
                    std::unique_lock lock(mutex_);
                    ready_.wait(lock, [this] { return !tasks_.empty(); });
                    task = std::move(tasks_.front());
                    tasks_.pop_front();
                }
                // Runs with the lock released, so other threads can queue work while this one
                // forks.
                task();
            }
        }).detach();
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
};

// Reaps detached children when they end, one thread polling their pid descriptors.
class Reaper {
public:
    static Reaper& instance() {
        static auto* reaper = new Reaper;
        return *reaper;
    }
    // Takes over the pid descriptor. The child is listed before the wake-up is written, so the
    // loop finds it when it rebuilds its poll set.
    void adopt(pid_t pid, int pidfd) {
        {
            std::lock_guard lock(mutex_);
            children_.push_back({pid, pidfd});
        }
        std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

private:
    Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        std::thread([this] {
            block_all_signals();
            loop();
        }).detach();
    }
    void loop() {
        std::vector<pollfd> fds;
        for (;;) {
            // Slot 0 is always the wake-up descriptor; children follow from index 1. The set is
            // rebuilt on each pass to pick up adoptions and removals.
            fds.assign(1, pollfd{wake_, POLLIN, 0});
            {
                std::lock_guard lock(mutex_);
                for (auto [pid, pidfd] : children_) fds.push_back(pollfd{pidfd, POLLIN, 0});
            }
            // Waits without a timeout; an interrupted poll simply starts the next pass.
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) {
                std::uint64_t count;
                (void)!::read(wake_, &count, sizeof count);
            }
            std::lock_guard lock(mutex_);
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                // The lock was free during poll and adopt may have added entries, so the child is
                // looked up by descriptor.
                auto it = std::find_if(children_.begin(), children_.end(),
                                       [&](const auto& c) { return c.second == fds[i].fd; });
                int status = 0;
                // With WNOHANG, 0 means the child has not ended and stays listed. Its pid or an
                // error removes it and closes the descriptor.
                if (it != children_.end() && ::waitpid(it->first, &status, WNOHANG) != 0) {
                    ::close(it->second);
                    children_.erase(it);
                }
            }
        }
    }
    std::mutex mutex_;
    std::vector<std::pair<pid_t, int>> children_;
    int wake_;
};

// Resolves the program before the fork, where allocation is allowed. A name with a slash is used
// as it is; otherwise the first executable regular file wins. Empty entries are skipped, so /a::/b
// tries /a and /b, and an empty result means nothing was found.
std::string find_program(const std::string& name, const char* path) {
    if (name.find('/') != std::string::npos) return name;
    std::string_view dirs = path ? path : kDefaultPath;
    for (;;) {
        auto colon = dirs.find(':');
        auto dir = dirs.substr(0, colon);
        if (!dir.empty()) {
            std::string candidate = std::string(dir) + "/" + name;
            struct stat st;
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) return {};
        dirs.remove_prefix(colon + 1);
    }
}

// The child's side of the fork. Reports errno on `report` when it cannot exec.
[[noreturn]] void become_child(const int (&streams)[3], int report, pid_t owner, bool die_with_owner, bool new_session,
                               const char* directory, const char* program, int exec_fd, char* const* argv,
                               char* const* envp) {
    // Exec resets caught signals but keeps ignored ones and the blocked mask. Both are cleared
    // here; otherwise a child forked on the Spawner thread would start with every signal blocked.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int err = 0;
    // The sources all lie at 3 or above, so no dup2 overwrites one still needed. The copies at 0-2
    // lose close-on-exec and survive into the program.
    for (int i = 0; i < 3 && !err; ++i)
        if (::dup2(streams[i], i) < 0) err = errno;
    // Marks descriptors from 3 up to close at exec instead of closing them now, because the report
    // pipe must stay usable until then.
    if (!err && ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        rlimit lim{};
        int top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? static_cast<int>(lim.rlim_cur) : 65536;
        // Where that call fails, descriptors are closed one by one. The report pipe is spared and
        // closes at exec through its own flag.
        for (int fd = 3; fd < top; ++fd)
            if (fd != report) ::close(fd);
    }
    if (const rlim_t started = g_started_open_files.load(std::memory_order_relaxed); !err && started) {
        rlimit lim{};
        // Only ever lowers the soft limit: if this process went from 1024 to 65536, the child
        // returns to 1024. The hard limit stays, so the child can raise its own again.
        if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur > started) {
            lim.rlim_cur = started;
            ::setrlimit(RLIMIT_NOFILE, &lim);
        }
    }
    // Either call makes the child leader of a process group whose id is its pid, which
    // Child::signal relies on to reach the whole group.
    if (!err && (new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0)) err = errno;
    if (!err && die_with_owner) {
        // The owner may have ended before the death signal was armed, and then it would never
        // arrive. A changed parent pid reveals that case.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
        else if (::getppid() != owner) _exit(127);
    }
    if (!err && directory && ::chdir(directory) != 0) err = errno;
    if (!err) {
        if (exec_fd >= 0)
            ::syscall(SYS_execveat, exec_fd, "", argv, envp, AT_EMPTY_PATH);
        else
            ::execve(program, argv, envp);
        // Exec returns only when it failed.
        err = errno;
    }
    (void)!::write(report, &err, sizeof err);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
}

// What a successful start hands to Child. An end stays -1 when its stream has no pipe.
struct Started {
    pid_t pid = -1;
    int pidfd = -1;
    int ends[3] = {-1, -1, -1};
};

// Returns only after the child has either reached exec or reported why it could not, so a missing
// or unusable program shows up as a start failure and not as an exit code.
std::expected<Started, Child::StartFailure> start_here(const Launch& launch) {
    const std::string& name = launch.argv.front();
    auto failure = [&](int err) {
        return std::unexpected(Child::StartFailure{fmt::format("{}: {}", name, std::strerror(err)), err});
    };

    std::vector<std::string> env_text;
    const char* child_path = nullptr;
    for (const auto& key : launch.keep_env)
        if (auto value = passed_on(key)) env_text.push_back(key + "=" + *value);
    for (const auto& [key, value] : launch.env) {
        // An explicit value replaces a kept one of the same name, so no duplicate reaches the
        // child. The = in the prefix stops PATH from matching a longer name such as PATHS.
        std::erase_if(env_text, [&](const std::string& kv) { return kv.starts_with(key + "="); });
        env_text.push_back(key + "=" + value);
    }
    // child_path points into a string of env_text, so it is taken only once the vector has stopped
    // changing.
    for (const auto& kv : env_text)
        if (kv.starts_with("PATH=")) child_path = kv.c_str() + 5;
    // The PATH the child will see decides the search, then this process's own. With exec_fd there
    // is no search, and the name serves for messages.
    std::string program = launch.exec_fd >= 0 ? name : find_program(name, child_path ? child_path : std::getenv("PATH"));
    if (program.empty()) return failure(ENOENT);

    // These arrays borrow the strings of launch and env_text, which must stay unchanged until the
    // fork. The null entries end the lists for exec.
    std::vector<char*> argv, envp;
    for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& kv : env_text) envp.push_back(const_cast<char*>(kv.c_str()));
    envp.push_back(nullptr);

    Fd devnull(above_standard(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    if (devnull.fd < 0) return failure(errno);
    Fd child_side[3], our_side[3];
    const Stream modes[3] = {launch.in, launch.out, launch.err};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stream::Pipe) {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) return failure(errno);
            Fd read_end(above_standard(p[0])), write_end(above_standard(p[1]));
            if (read_end.fd < 0 || write_end.fd < 0) return failure(errno);
            // The child reads from stream 0 and writes to 1 and 2, so the ends swap for the first
            // stream.
            child_side[i].reset(i == 0 ? read_end.take() : write_end.take());
            our_side[i].reset(i == 0 ? write_end.take() : read_end.take());
        } else if (modes[i] == Stream::Inherit) {
            // If this process has the stream closed, the duplicate fails, the slot stays at -1 and
            // the child gets /dev/null instead.
            child_side[i].reset(::fcntl(i, F_DUPFD_CLOEXEC, 3));
        }
    }
    const int given[3] = {-1, launch.out_fd, launch.err_fd};
    for (int i = 1; i < 3; ++i) {
        if (given[i] < 0) continue;
        // A descriptor given by the caller overrides the stream mode. The child gets a duplicate,
        // so the caller's own stays open.
        child_side[i].reset(::fcntl(given[i], F_DUPFD_CLOEXEC, 3));
        if (child_side[i].fd < 0) return failure(errno);
    }
    int streams[3];
    for (int i = 0; i < 3; ++i) streams[i] = child_side[i].fd >= 0 ? child_side[i].fd : devnull.fd;

    int report_pipe[2];
    // Close-on-exec makes the report work: a successful exec closes the write end and the parent
    // reads end of file, while a failure sends errno first.
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) return failure(errno);
    Fd report_read(report_pipe[0]), report_write(report_pipe[1]);
    std::string directory = launch.directory.string();
    // Taken before the fork so the child can compare it with its parent pid.
    pid_t owner = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) return failure(errno);
    if (pid == 0)
        become_child(streams, report_write.fd, owner, launch.die_with_owner, launch.new_session, directory.empty() ? nullptr : directory.c_str(),
                     program.c_str(), launch.exec_fd, argv.data(), envp.data());

    // The parent's copy must close before the read; while it is open, the read would never see end
    // of file after a successful exec.
    report_write.reset();
    int child_error = 0;
    ssize_t n;
    while ((n = ::read(report_read.fd, &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    if (n > 0) {
        // The child that reported is already exiting; reaping it leaves no zombie.
        reap(pid);
        return failure(child_error);
    }
    // The child has not been reaped, so its pid still belongs to it even if it has ended already.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Saved first because kill and waitpid may change errno.
        int err = errno;
        ::kill(pid, SIGKILL);
        reap(pid);
        return failure(err);
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    Started started{pid, pidfd, {}};
    // Only our ends move out. The child's ends and /dev/null close when this function returns, so
    // the pipes can reach end of file once no child process holds them.
    for (int i = 0; i < 3; ++i) started.ends[i] = our_side[i].take();
    return started;
}

// Writes without raising SIGPIPE in this process when the child has closed its input.
ssize_t write_quietly(int fd, const char* data, size_t size) {
    sigset_t pipe_only, old, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigpending(&pending);
    // A SIGPIPE that was pending before the write belongs to someone else and must not be consumed
    // below.
    bool was_pending = sigismember(&pending, SIGPIPE);
    // Blocks the signal for this thread alone; a SIGPIPE from write is delivered to the thread
    // that wrote.
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    ssize_t written = ::write(fd, data, size);
    int err = errno;
    // A write cut short when the reader left has raised SIGPIPE too, though it answers a count.
    sigset_t after;
    sigpending(&after);
    if (!was_pending && sigismember(&after, SIGPIPE)) {
        // A zero timeout takes the pending signal without waiting, so it is gone before the mask
        // is restored.
        timespec zero{};
        while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Callers decide by errno whether to retry, so the calls after write must not disturb it.
    errno = err;
    return written;
}

// The variables this process set for itself: what each held before, and the value set.
struct OwnVariable {
    std::optional<std::string> before;
    std::string set;
};
// Guards the map together with the environment reads and writes made here, so a variable and its
// record change as one step.
std::mutex g_own_variables_lock;
std::map<std::string, OwnVariable, std::less<>> g_own_variables;

// What a child is given of `name`; the lock is held.
std::optional<std::string> passed_on_locked(const std::string& name) {
    const char* now = std::getenv(name.c_str());
    // An unset variable is left out of the child's environment altogether.
    if (!now) return std::nullopt;
    // A value other than the one set came from elsewhere since, and is passed on as it is.
    if (auto own = g_own_variables.find(name); own != g_own_variables.end() && own->second.set == now)
        return own->second.before;
    return now;
}

int poll_ms(std::chrono::milliseconds left) {
    // A negative timeout would make poll wait forever, and a large count would not fit in an int.
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

}  // namespace

// Returns the soft limit in force afterwards, or 0 when it cannot be read. The target respects the
// hard limit: soft 1024 with hard 4096 gives 4096.
std::size_t raise_open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    const rlim_t target = std::min(lim.rlim_max, kMostOpenFiles);
    if (lim.rlim_cur < target) {
        rlim_t none = 0;
        // Stores only over 0, so a repeated call keeps the first limit. It is recorded before the
        // raise, so a child forked right after the raise still finds it.
        g_started_open_files.compare_exchange_strong(none, lim.rlim_cur);
        rlimit raised{target, lim.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim.rlim_cur = target;
    }
    return static_cast<std::size_t>(lim.rlim_cur);
}

bool set_own_variable(const std::string& name, const std::string& value) {
    std::lock_guard hold(g_own_variables_lock);
    // Asking what a child would get keeps the original across repeated calls. If X held a and was
    // set to b, setting it to c still records a.
    auto before = passed_on_locked(name);
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) return false;
    g_own_variables.insert_or_assign(name, OwnVariable{std::move(before), value});
    return true;
}

std::optional<std::string> passed_on(const std::string& name) {
    std::lock_guard hold(g_own_variables_lock);
    return passed_on_locked(name);
}

// Continues after partial writes and interruptions. On false, part of the bytes may already have
// been sent.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write_quietly(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::expected<Child, std::string> Child::start(const Launch& launch) {
    auto child = start_with_code(launch);
    if (!child) return std::unexpected(std::move(child.error().message));
    return std::move(*child);
}

std::expected<Child, Child::StartFailure> Child::start_with_code(const Launch& launch) {
    if (launch.argv.empty() || launch.argv.front().empty())
        return std::unexpected(StartFailure{"no program to start", 0});
    // PR_SET_PDEATHSIG follows the forking thread, so such launches go to the long-lived one.
    // Capturing launch by reference works because run blocks until the start is done.
    auto started = launch.die_with_owner ? Spawner::instance().run([&] { return start_here(launch); }) : start_here(launch);
    if (!started) return std::unexpected(started.error());
    Child child;
    child.pid_ = started->pid;
    child.pidfd_ = started->pidfd;
    child.in_ = started->ends[0];
    child.out_ = started->ends[1];
    child.err_ = started->ends[2];
    return child;
}

// The source is left with pid -1 and no descriptors, so its destructor neither kills nor closes
// anything.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      exit_(std::exchange(other.exit_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // A child still running here would lose its only handle, so it is killed and reaped before
        // the new one moves in.
        if (pid_ > 0 && !exit_) kill();
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        in_ = std::exchange(other.in_, -1);
        out_ = std::exchange(other.out_, -1);
        err_ = std::exchange(other.err_, -1);
        exit_ = std::exchange(other.exit_, std::nullopt);
    }
    return *this;
}

Child::~Child() {
    // Dropping a Child ends the process; call detach first to let it live on.
    if (pid_ > 0 && !exit_) kill();
    release();
}

void Child::release() {
    for (int* fd : {&in_, &out_, &err_, &pidfd_})
        if (*fd >= 0) ::close(std::exchange(*fd, -1));
}

void Child::close_in() {
    // Closing our end gives the child end of file on its input.
    if (in_ >= 0) ::close(std::exchange(in_, -1));
}

// Returns the exit status, or nothing if the child is still running at the limit. Status is
// checked before the time, so a limit of 0 works as a single non-blocking check.
std::optional<Exit> Child::wait_for(std::chrono::milliseconds limit) {
    if (exit_ || pid_ <= 0) return exit_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) return exit_ = exit_from(status);
        // The failure is stored as a default Exit, so later calls do not wait on the pid again.
        if (r < 0 && errno != EINTR) return exit_ = Exit{};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd pfd{pidfd_, POLLIN, 0};
        ::poll(&pfd, 1, poll_ms(left));
    }
}

Exit Child::wait() {
    // The status can be collected only once, so it is kept in exit_ for later calls.
    if (!exit_ && pid_ > 0) exit_ = reap(pid_);
    return exit_.value_or(Exit{});
}

void Child::signal(int sig) {
    // Once reaped, the pid may belong to another process, so nothing is sent. Otherwise the signal
    // goes to the whole group and then to the child itself, in case it has left that group.
    if (exit_ || pid_ <= 0) return;
    ::kill(-pid_, sig);
    ::kill(pid_, sig);
}

Exit Child::stop(std::chrono::milliseconds grace) {
    signal(SIGTERM);
    // If the child ends within the grace period, no SIGKILL follows, so other group members that
    // ignore SIGTERM keep running.
    if (auto ended = wait_for(grace)) return *ended;
    return kill();
}

Exit Child::kill() {
    signal(SIGKILL);
    // SIGKILL cannot be caught or ignored, so this blocking wait needs no time limit.
    return wait();
}

void Child::detach() {
    // The zero-length wait reaps a child that has already ended. One still running passes to the
    // Reaper, and the exchange keeps release from closing the descriptor it now owns.
    if (pid_ > 0 && !exit_ && !wait_for(std::chrono::milliseconds(0))) {
        Reaper::instance().adopt(pid_, std::exchange(pidfd_, -1));
    }
    // Without a pid the destructor no longer kills the process.
    pid_ = -1;
    exit_.reset();
    release();
}

// Feeds input to the child and gathers both outputs until it has ended or the limit passes. Doing
// all of it in one loop avoids a deadlock where each side waits on a full pipe. A timeout is
// reported in the outcome, not as an error.
std::expected<Outcome, std::string> run(const Launch& launch, std::chrono::milliseconds limit, std::string_view input) {
    auto child = Child::start(launch);
    if (!child) return std::unexpected(child.error());
    Outcome outcome;
    if (child->in() >= 0) {
        // With nothing to send, the child gets end of file at once. Otherwise the pipe is made
        // non-blocking, so a large input cannot hold up reading the outputs.
        if (input.empty()) child->close_in();
        else ::fcntl(child->in(), F_SETFL, ::fcntl(child->in(), F_GETFL) | O_NONBLOCK);
    }
    // Local copies that turn to -1 at end of file, while the Child keeps and later closes the real
    // descriptors.
    int out = child->out(), err = child->err();
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The leader is reaped only at the end: while it is a zombie its process group id cannot
    // be reused, so killing the group at the limit reaches only what it left running.
    bool exited = false;
    for (;;) {
        // Waits for both outputs as well as the exit. A process left running with a pipe open
        // keeps the loop going until the limit.
        if (exited && out < 0 && err < 0) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.timed_out = true;
            // Output gathered so far stays in the outcome.
            child->kill();
            break;
        }
        pollfd fds[4];
        nfds_t count = 0;
        if (child->in() >= 0) fds[count++] = {child->in(), POLLOUT, 0};
        if (out >= 0) fds[count++] = {out, POLLIN, 0};
        if (err >= 0) fds[count++] = {err, POLLIN, 0};
        // A pid descriptor stays readable once the child has ended, so polling it again would make
        // the loop spin.
        if (!exited) fds[count++] = {child->pidfd(), POLLIN, 0};
        // A timeout or an interruption goes back to the top, where the remaining time is worked
        // out afresh.
        if (::poll(fds, count, poll_ms(left)) <= 0) continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == child->pidfd()) {
                exited = true;
                continue;
            }
            if (fds[i].fd == child->in()) {
                ssize_t n = write_quietly(fds[i].fd, input.data(), input.size());
                if (n > 0) input.remove_prefix(static_cast<size_t>(n));
                // EAGAIN and EINTR leave the rest for the next round. Other errors, such as the
                // child having closed its input, drop it, and sending the last byte closes the
                // pipe so the child sees its end.
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) child->close_in();
                continue;
            }
            char buf[65536];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // Chosen as a reference so that end of file or a read error takes exactly this stream
            // out of the next poll set.
            int& fd = fds[i].fd == out ? out : err;
            if (n <= 0) {
                fd = -1;
                continue;
            }
            (fds[i].fd == child->out() ? outcome.out : outcome.err).append(buf, static_cast<size_t>(n));
        }
    }
    // Reaps the leader, or returns the status already stored when the limit forced a kill.
    outcome.exit = child->wait();
    return outcome;
}

}  // namespace tellan::process
