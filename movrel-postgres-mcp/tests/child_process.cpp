// Child processes with piped streams, read with poll so that neither pipe can
// fill up and block the child.
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <thread>

// Starts other programs for the tests in two ways: to completion, with the three standard streams
// on pipes, or in the background, with output going to files that can be read while the program
// runs. Curl is the first way applied to one HTTP request, taking the status from standard output
// and the rest of the answer from files. In the second way the process id is held until Stop has
// reaped the process, and the destructor kills one that was not stopped.
extern char** environ;

namespace movrel::testing {

std::vector<std::string> EnvWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& x : extra) {
            // The '=' is part of the comparison, so an extra "HOME=/x" drops the inherited
            // "HOME=/root" but leaves "HOMEDIR=/y" alone.
            replaced = replaced || entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
        }
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Ignoring SIGPIPE turns a write to a child that has closed its input into an EPIPE error instead
// of the death of the test program. When a pipe or the start fails, the result keeps exit code -1
// and empty outputs.
ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& input) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, while the dup2 copies on 0 to 2
    // survive. A child holding the write end of its own input would never see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    // The parent then gives up the child's ends: as long as it held a write end itself, the reads
    // below could not reach end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ChildResult result;
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }
    std::size_t written = 0;
    int in_fd = in[1];
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open || in_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out[0], POLLIN, 0};
        if (err_open) fds[n++] = {err[0], POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (::poll(fds, static_cast<nfds_t>(n), 60000) <= 0) {
            // A child silent for a minute is stuck: end it so the test fails.
            ::kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < n; ++i) {
            // Any event counts, not just the requested one: a hang-up or error goes on to read or
            // write, whose return value then closes that stream.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in_fd) {
                auto w = ::write(in_fd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (w < 0 || written == input.size()) {
                    ::close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            auto r = ::read(fds[i].fd, buf, sizeof buf);
            bool is_out = fds[i].fd == out[0];
            if (r <= 0) {
                if (is_out) out_open = false;
                else err_open = false;
                continue;
            }
            (is_out ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
        }
    }
    if (in_fd >= 0) ::close(in_fd);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by SIGKILL (9) gives 137, as in a shell.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

ServerProcess::ServerProcess(const std::vector<std::string>& argv, const std::string& err_path) : err_path_(err_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Both output files are truncated, since text left from an earlier run could satisfy WaitFor
    // at once.
    posix_spawn_file_actions_addopen(&actions, 1, (err_path + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) Stop(SIGKILL);
}

bool ServerProcess::WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (Err().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void ServerProcess::Signal(int sig) { ::kill(pid_, sig); }

int ServerProcess::Stop(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Forgetting the id makes a second Stop return -1 and keeps the destructor from signalling a
    // process that may have reused it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Reply Curl(const std::string& files, const std::string& method, const std::string& url, const std::string& bearer,
           const std::string& body) {
    std::vector<std::string> argv = {"curl", "-s", "-D", files + ".h", "-o", files + ".b", "-w", "%{http_code}",
                                     "-X", method};
    if (!bearer.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + bearer});
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    argv.push_back(url);
    // With headers and body sent to files, standard output holds just the status code from -w;
    // curl prints 000 when it got no answer, which gives status 0.
    auto r = RunChild(argv, EnvWith({}));
    return {std::atoi(r.out.c_str()), ReadAll(files + ".h"), ReadAll(files + ".b")};
}

}  // namespace movrel::testing
