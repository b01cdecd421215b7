// A bare JSON-RPC client on `codex app-server --stdio` for the agent benches: Codex pointed at
// a scripted Responses endpoint, initialised, with one thread started, handing each message it
// writes to the caller until the caller is done.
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
                  const std::string& thread_extra = "") {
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
        send(R"({"id":2,"method":"thread/start","params":{"cwd":")" + workspace.string() + "\"" + thread_extra + "}}");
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
        if (!child_) return false;
        std::string pending;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(child_->out(), buffer, sizeof buffer)) > 0) {
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                auto message = json::parse(pending.substr(0, end));
                pending.erase(0, end + 1);
                if (!message) continue;
                const json::Value* id = message->find("id");
                if (!message->find("method") && id && *id == json::Value(2)) {
                    send(R"({"id":3,"method":"turn/start","params":{"threadId":")" +
                         (*message)["result"]["thread"]["id"].as_string() + R"(","input":[{"type":"text","text":")" + text +
                         R"(","text_elements":[]}]}})");
                }
                if (handle(*message)) return true;
            }
        }
        return false;
    }

private:
    std::optional<process::Child> child_;
};

}  // namespace tellan::bench
