// GNOME proxy setting through gsettings, read without a shell.
#include "tellan/platform/system_proxy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace tellan::platform {
namespace {

constexpr std::chrono::milliseconds kCommandLimit{2000};

// gsettings prints GVariant text: 'text' for strings, a number for ports.
std::string unquote(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') return text.substr(1, text.size() - 2);
    return text;
}

std::optional<std::string> setting(const CommandRunner& run, const char* schema, const char* key) {
    auto out = run({"gsettings", "get", schema, key});
    if (!out) return std::nullopt;
    return unquote(*out);
}

// "host:port" for one protocol's host and port keys, or empty when unset.
std::string endpoint(const CommandRunner& run, const char* schema) {
    auto host = setting(run, schema, "host");
    auto port = setting(run, schema, "port");
    if (!host || host->empty() || !port || *port == "0") return {};
    std::string h = *host;
    if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
    return h + ":" + *port;
}

std::optional<std::filesystem::path> find_in_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return std::filesystem::path(name);
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        auto colon = dirs.find(':');
        auto dir = dirs.substr(0, colon);
        auto candidate = std::filesystem::path(dir) / name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> run_command(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::nullopt;
    auto program = find_in_path(argv[0]);
    if (!program) return std::nullopt;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return std::nullopt;
    }

    std::string output;
    auto deadline = std::chrono::steady_clock::now() + kCommandLimit;
    bool timed_out = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd pfd{out[0], POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        char buf[4096];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

std::optional<SystemProxySetting> read_system_proxy(const CommandRunner& run) {
    auto mode = setting(run, "org.gnome.system.proxy", "mode");
    if (!mode) return std::nullopt;
    SystemProxySetting out;
    if (*mode != "manual") return out;
    out.enabled = true;
    auto same = setting(run, "org.gnome.system.proxy", "use-same-proxy");
    if (same && *same == "true") {
        out.server = endpoint(run, "org.gnome.system.proxy.http");
        return out;
    }
    std::string pieces;
    for (auto [name, schema] : {std::pair{"http", "org.gnome.system.proxy.http"},
                                std::pair{"https", "org.gnome.system.proxy.https"}}) {
        auto ep = endpoint(run, schema);
        if (ep.empty()) continue;
        if (!pieces.empty()) pieces += ';';
        pieces += std::string(name) + "=" + ep;
    }
    out.server = pieces;
    return out;
}

std::optional<SystemProxySetting> read_system_proxy() { return read_system_proxy(run_command); }

}  // namespace tellan::platform
