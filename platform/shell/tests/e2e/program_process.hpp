// Starting the real program for end-to-end tests: its own process group, a chosen
// environment and a log; waiting for it to end; reading what it wrote.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tellan::testing {

struct Environment {
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
};

inline pid_t spawn(const std::vector<std::string>& argv, const Environment& env, const std::filesystem::path& log) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Its own process group, so that everything it starts can be ended together.
    ::setpgid(0, 0);
    for (const auto& name : env.unset) ::unsetenv(name.c_str());
    for (const auto& [name, value] : env.set) ::setenv(name.c_str(), value.c_str(), 1);
    FILE* out = std::fopen(log.c_str(), "w");
    if (out) {
        ::dup2(::fileno(out), STDOUT_FILENO);
        ::dup2(::fileno(out), STDERR_FILENO);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

// The exit status of `pid`, or nothing when it has not ended within `limit`.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Ends a program started by `spawn` with everything in its group, and the background runtime
// it launched, which lives on its own and is named in root/data's endpoint file. Then removes
// `root`, or keeps it for inspection when the test failed.
inline void end_program(pid_t program, const std::filesystem::path& root) {
    if (program > 0 && !wait_exit(program, std::chrono::seconds(0))) {
        ::kill(-program, SIGKILL);
        wait_exit(program, std::chrono::seconds(10));
    }
    std::string endpoint = read_file(root / "data" / "background-endpoint.json");
    if (auto at = endpoint.find("\"pid\":"); at != std::string::npos)
        ::kill(static_cast<pid_t>(std::stol(endpoint.substr(at + 6))), SIGKILL);
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(root);
    else std::fprintf(stderr, "kept %s for inspection\n", root.c_str());
}

}  // namespace tellan::testing
