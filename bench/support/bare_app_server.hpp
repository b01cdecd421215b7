// A bare JSON-RPC client on `codex app-server --stdio` for the agent benches: Codex pointed at
// a scripted Responses endpoint, initialised, with one thread started, handing each message it
// writes to the caller until the caller is done. Later turns may resume the thread first, as the
// program's host does at each turn.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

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
            std::size_t end;
            while ((end = pending_.find('\n')) != std::string::npos) {
                auto message = json::parse(pending_.substr(0, end));
                pending_.erase(0, end + 1);
                if (!message) continue;
                const json::Value* reply = message->find("id");
                if (!message->find("method") && reply && *reply == json::Value(id)) {
                    thread_ = (*message)["result"]["thread"]["id"].as_string();
                    send(R"({"id":)" + std::to_string(next_id_++) + R"(,"method":"turn/start","params":{"threadId":")" +
                         thread_ + R"(","input":[{"type":"text","text":")" + text + R"(","text_elements":[]}]}})");
                }
                if (handle(*message)) return true;
            }
            char buffer[65536];
            const ssize_t n = ::read(child_->out(), buffer, sizeof buffer);
            if (n <= 0) return false;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }
};

}  // namespace tellan::bench
