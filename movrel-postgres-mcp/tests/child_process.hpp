// Runs a program with piped standard streams, for the tests that drive the
// server program or the Node.js client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace movrel::testing {

struct ChildResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs argv with the given environment ("NAME=value" entries), writes input to
// its standard input, closes it, and collects both outputs until it exits.
ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& input = "");

// The current environment plus the given entries.
std::vector<std::string> EnvWith(const std::vector<std::string>& extra);

// The whole content of a file; empty when it cannot be read.
std::string ReadAll(const std::string& path);

// One HTTP answer as curl saw it.
struct Reply {
    int status = 0;
    std::string headers;
    std::string body;
};

// One plain-HTTP request through curl; headers and body pass through files that
// begin with `files` (distinct for concurrent calls). A body goes as JSON; a
// body of "@path" sends the file.
Reply Curl(const std::string& files, const std::string& method, const std::string& url,
           const std::string& bearer = "", const std::string& body = "");

// A program running in the background (found on PATH), its standard output in
// err_path + ".out" and its standard error in err_path; killed when dropped.
class ServerProcess {
public:
    ServerProcess(const std::vector<std::string>& argv, const std::string& err_path);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Waits until the standard error holds the text.
    bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(15));
    void Signal(int sig);
    // Sends the signal and returns the exit code (128 + signal when killed).
    int Stop(int sig);
    std::string Err() const { return ReadAll(err_path_); }
    std::string Out() const { return ReadAll(err_path_ + ".out"); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string err_path_;
};

}  // namespace movrel::testing
