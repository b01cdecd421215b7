// Child process with piped standard input and output; standard error is dropped.
#include "stdio_peer.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <stdexcept>

namespace movrel::bench {

// Starts a child with its standard input and output on two pipes and exchanges whole lines with
// it: Call writes through Notify, then read_line gathers bytes in buffer_ until a newline is
// there. Nothing is locked, so one thread at a time may use an object. The destructor closes the
// child's input first and waits for its exit before closing the output.
StdioPeer::StdioPeer(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other children; a sibling holding the write end would
    // keep this child from seeing the end of its input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
        throw std::runtime_error("spawn " + argv[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
}

StdioPeer::~StdioPeer() {
    if (in_ >= 0) ::close(in_);
    int status = 0;
    // Closing standard input ends a well-behaved server; a peer that lingers is stopped.
    for (int i = 0; i < 50; ++i) {
        // Fifty polls 100 ms apart give the child about 5 seconds. Setting pid_ to -1 marks it as
        // reaped and skips the SIGTERM below.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        ::usleep(100000);
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
}

void StdioPeer::Notify(const std::string& line) {
    std::string data = line + "\n";
    // With SIGPIPE ignored, writing to a child that has gone returns -1 and throws here instead of
    // ending this process.
    if (::write(in_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) throw std::runtime_error("write");
}

std::string StdioPeer::Call(const std::string& line) {
    Notify(line);
    return read_line();
}

std::string StdioPeer::read_line() {
    char buf[65536];
    while (true) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            // One read may bring several lines; what follows the newline stays for the next call.
            buffer_.erase(0, nl + 1);
            return line;
        }
        auto n = ::read(out_, buf, sizeof buf);
        if (n <= 0) throw std::runtime_error("peer closed its output");
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

long StdioPeer::PeakRssKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string l; std::getline(in, l);) {
        // From "VmHWM:   20480 kB" stol skips the blanks and stops at the unit, giving 20480.
        if (l.rfind("VmHWM:", 0) == 0) return std::stol(l.substr(6));
    }
    return -1;
}

}  // namespace movrel::bench
