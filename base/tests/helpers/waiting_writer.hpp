// A writer of the user's waiting on a named pipe, in a process of its own: it opens the pipe
// to write, which waits for a reader, then writes "mine". Whether something else opened the
// pipe meanwhile (and so released it) shows when the test releases it itself.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tellan::testing {

class WaitingWriter {
public:
    explicit WaitingWriter(const std::filesystem::path& fifo) : fifo_(fifo), marker_(fifo.string() + ".released") {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::signal(SIGPIPE, SIG_IGN);
            (void)!::write(ready[1], "r", 1);
            const int out = ::open(fifo_.c_str(), O_WRONLY);
            // Released by the test only once the marker is there.
            const bool by_the_test = ::access(marker_.c_str(), F_OK) == 0;
            const bool wrote = out >= 0 && ::write(out, "mine", 4) == 4;
            ::_exit(!by_the_test ? 2 : wrote ? 0 : 1);
        }
        ::close(ready[1]);
        char byte = 0;
        (void)!::read(ready[0], &byte, 1);
        ::close(ready[0]);
        // Asleep after its signal: in the open, the only call it waits in.
        for (int i = 0; i < 500 && !asleep(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~WaitingWriter() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        std::filesystem::remove(marker_);
    }
    WaitingWriter(const WaitingWriter&) = delete;
    WaitingWriter& operator=(const WaitingWriter&) = delete;

    // Whether the writer has begun to wait on the pipe.
    bool asleep() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
    }

    // Opens the pipe to read and gives what the writer wrote through it: "mine" when it was
    // still waiting, "released before" when something else had opened the pipe first.
    std::string release() {
        std::ofstream(marker_.c_str()) << "";
        const int in = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
        int status = 0;
        const bool ended = ::waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        std::string got;
        char buffer[16];
        for (ssize_t n; in >= 0 && (n = ::read(in, buffer, sizeof buffer)) > 0;) got.append(buffer, std::size_t(n));
        if (in >= 0) ::close(in);
        std::filesystem::remove(marker_);
        if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 2) return "released before";
        return got;
    }

private:
    std::filesystem::path fifo_;
    std::filesystem::path marker_;
    pid_t pid_ = -1;
};

}  // namespace tellan::testing
