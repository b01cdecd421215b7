// tellan-codex-reaper: runs the agent host as its only child and keeps every descendant of
// it, also one that left the process group with setsid, in reach: orphans come back to this
// process (a child subreaper), and when the host ends, when asked to stop, or when the
// program that started it dies, every descendant still running is killed and reaped. Asked to
// stop, or left by the program, it first gives the host up to a second to end by itself.
// SIGUSR1 (a turn has ended) kills every process it adopted, the host's own tree left running:
// what a turn started and left behind, a setsid daemon among them, goes with the turn.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<pid_t> children() {
    std::vector<pid_t> pids;
    const std::string path = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
    std::ifstream in(path);
    long pid = 0;
    while (in >> pid) pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

void reap_all() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Kills the children, reaps them, and repeats for the orphans that come back meanwhile.
void sweep() {
    for (int round = 0; round < 1000; ++round) {
        const auto pids = children();
        if (pids.empty()) return;
        for (pid_t pid : pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        reap_all();
    }
}

// Kills the adopted children (every child but the host), reaps them, and repeats for the
// orphans they leave; the host itself is not touched.
void sweep_adopted(pid_t host) {
    for (int round = 0; round < 1000; ++round) {
        bool any = false;
        for (pid_t pid : children()) {
            if (pid == host) continue;
            any = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (!any) return;
    }
}

// Asks the host to stop and gives it a moment to end by itself (it removes what it keeps in
// memory), reaping whatever ends meanwhile.
void await_host(pid_t host, const sigset_t& stops) {
    ::kill(host, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    const timespec step{0, 20'000'000};
    do {
        pid_t ended;
        while ((ended = ::waitpid(-1, nullptr, WNOHANG)) > 0)
            if (ended == host) return;
        siginfo_t info;
        ::sigtimedwait(&stops, &info, &step);
    } while (std::chrono::steady_clock::now() < deadline);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tellan-codex-reaper PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Told, not killed, when the program goes: the sweep must still run.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigset_t stops, previous;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1}) sigaddset(&stops, sig);
    ::sigprocmask(SIG_BLOCK, &stops, &previous);
    if (::getppid() != parent) return 1;

    const pid_t host = ::fork();
    if (host < 0) return 1;
    if (host == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::execvp(argv[1], argv + 1);
        _exit(127);
    }
    // The host alone holds the pipes: its end is their end.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    for (;;) {
        siginfo_t info;
        const int sig = ::sigwaitinfo(&stops, &info);
        if (sig < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (sig == SIGUSR1) {
            sweep_adopted(host);
            continue;
        }
        if (sig != SIGCHLD) {
            await_host(host, stops);
            sweep();
            return 128 + sig;
        }
        int status = 0;
        pid_t ended;
        while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (ended != host) continue;
            sweep();
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    sweep();
    return 1;
}
