// A bare JSON-RPC client on `codex app-server --stdio` for the agent benches: Codex pointed at
// a scripted Responses endpoint, initialised, with one thread started, handing each message it
// writes to the caller until the caller is done. Later turns may resume the thread first, as the
// program's host does at each turn.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/process/child.hpp"

namespace tellan::bench {

// A Codex home whose model provider is the scripted Responses endpoint at `url`.
inline std::filesystem::path fixture_codex_home(const std::filesystem::path& folder, const std::string& url) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "config.toml")
        << "model = \"bench\"\nmodel_provider = \"fixture\"\napproval_policy = \"never\"\n"
           "[model_providers.fixture]\nname = \"fixture\"\nbase_url = \""
        << url << "\"\nwire_api = \"responses\"\nrequest_max_retries = 0\nstream_max_retries = 0\n";
    return folder;
}

// A Codex home on the scripted endpoint at `url` with the settings of the program's runtime home
// that change Codex's own work at a thread open and per message (no project docs or root
// markers, no web search, no websockets, sub-agents, plug-in marketplace or login-shell
// snapshot): a bare client beside the runtime then has Codex do the same work.
inline std::filesystem::path runtime_like_codex_home(const std::filesystem::path& folder, const std::string& url) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "config.toml")
        << "model = \"bench\"\nmodel_provider = \"fixture\"\napproval_policy = \"never\"\n"
           "project_doc_max_bytes = 0\nproject_root_markers = []\nweb_search = \"disabled\"\n\n"
           "[model_providers.fixture]\nname = \"fixture\"\nbase_url = \""
        << url
        << "\"\nwire_api = \"responses\"\nsupports_websockets = false\nrequest_max_retries = 0\n"
           "stream_max_retries = 0\n\n[features]\nmulti_agent = false\nplugins = false\nshell_snapshot = false\n";
    return folder;
}

// CPU seconds of process `root` alone (all its threads), or with its living descendants
// (their threads, and the children they have reaped), read from /proc.
inline double process_tree_cpu_seconds(pid_t root, bool descendants = true) {
    std::map<pid_t, std::vector<pid_t>> children;
    std::map<pid_t, double> own;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(") ");
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        std::vector<std::string> values;
        while (fields >> field && values.size() < 15) values.push_back(field);
        if (values.size() < 15) continue;
        // After the name: state, ppid, ..., utime (12th), stime, cutime, cstime.
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        children[static_cast<pid_t>(std::stol(values[1]))].push_back(pid);
        own[pid] = (std::stod(values[11]) + std::stod(values[12]) +
                    (descendants ? std::stod(values[13]) + std::stod(values[14]) : 0.0)) / tick;
    }
    if (!descendants) return own[root];
    double total = 0;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        total += own[pid];
        for (pid_t child : children[pid]) todo.push_back(child);
    }
    return total;
}

class BareAppServer {
public:
    // `thread_extra` is added to thread/start's params (for example `,"dynamicTools":[...]`).
    BareAppServer(const std::string& codex, const std::filesystem::path& home, const std::filesystem::path& workspace,
                  const std::string& thread_extra = "")
        : workspace_(workspace.string()), thread_extra_(thread_extra) {
        process::Launch launch;
        launch.argv = {codex, "app-server", "--stdio"};
        launch.keep_env = {"HOME", "PATH", "LANG", "TMPDIR"};
        launch.env = {{"CODEX_HOME", home.string()}};
        launch.directory = workspace;
        launch.in = process::Stream::Pipe;
        launch.out = process::Stream::Pipe;
        if (auto started = process::Child::start(launch)) child_.emplace(std::move(*started));
        if (!child_) return;
        send(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"bench","title":"bench","version":"0"},"capabilities":{"experimentalApi":true}}})");
        send(R"({"method":"initialized"})");
        send(R"({"id":2,"method":"thread/start","params":{"cwd":")" + workspace_ + "\"" + thread_extra_ + "}}");
    }
    ~BareAppServer() {
        if (!child_) return;
        child_->close_in();
        child_->kill();
    }

    void send(const std::string& line) { process::write_all(child_->in(), line + "\n"); }

    // Starts a turn with `text` once the thread exists, then hands every message to `handle`
    // until it answers true. False when Codex ended first.
    bool turn(const std::string& text, const std::function<bool(const json::Value&)>& handle) {
        return pump(2, text, handle);
    }

    // Resumes the thread a turn ran on (with thread/start's params), then as turn().
    bool resumed_turn(const std::string& text, const std::function<bool(const json::Value&)>& handle) {
        if (!child_ || thread_.empty()) return false;
        const int id = next_id_++;
        send(R"({"id":)" + std::to_string(id) + R"(,"method":"thread/resume","params":{"threadId":")" + thread_ +
             R"(","cwd":")" + workspace_ + "\"" + thread_extra_ + "}}");
        return pump(id, text, handle);
    }

private:
    std::string workspace_, thread_extra_;
    std::optional<process::Child> child_;
    std::string pending_;  // read past the message that ended the last turn
    std::string thread_;
    int next_id_ = 3;

    // The reply to request `id` opens the thread: a turn with `text` starts on it.
    bool pump(int id, const std::string& text, const std::function<bool(const json::Value&)>& handle) {
        if (!child_) return false;
        while (true) {
            // Lines are taken from `start` on; what is left moves to the front once per read.
            std::size_t start = 0, end;
            while ((end = pending_.find('\n', start)) != std::string::npos) {
                auto message = json::parse(std::string_view(pending_).substr(start, end - start));
                start = end + 1;
                if (!message) continue;
                const json::Value* reply = message->find("id");
                if (!message->find("method") && reply && *reply == json::Value(id)) {
                    thread_ = (*message)["result"]["thread"]["id"].as_string();
                    send(R"({"id":)" + std::to_string(next_id_++) + R"(,"method":"turn/start","params":{"threadId":")" +
                         thread_ + R"(","input":[{"type":"text","text":")" + text + R"(","text_elements":[]}]}})");
                }
                if (handle(*message)) {
                    pending_.erase(0, start);
                    return true;
                }
            }
            pending_.erase(0, start);
            char buffer[65536];
            const ssize_t n = ::read(child_->out(), buffer, sizeof buffer);
            if (n <= 0) return false;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }
};

}  // namespace tellan::bench
