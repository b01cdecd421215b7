// Loopback servers for the tests: an HTTP fixture that records what it
// received, and a raw TCP listener that accepts and never answers.
#pragma once

#include "helpers/route_server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "llm/llm.hpp"

namespace llm::testing {

struct Received {
    std::string method;
    std::string path;
    std::string query;
    std::string body;
    ::tellan::testing::Headers headers;
    int remote_port = 0;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class Fixture {
public:
    Fixture() {
        server_.set_keep_alive_max_count(1000);
        // The server waits this long on an idle kept-alive connection before it can stop.
        server_.set_keep_alive_timeout(1);
    }
    ~Fixture() { stop(); }

    ::tellan::testing::RouteServer& server() { return server_; }

    // Routes that record each request (body included) before answering it.
    void Get(const std::string& pattern, ::tellan::testing::Handler h) { server_.Get(pattern, record(std::move(h))); }
    void Post(const std::string& pattern, ::tellan::testing::Handler h) { server_.Post(pattern, record(std::move(h))); }

    void start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    void stop() {
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
    }
    std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }
    // Answers end their connection unless told otherwise, so that stopping is quick.
    void keep_alive(bool on) { keep_alive_ = on; }

    std::vector<Received> received() const {
        std::lock_guard g(mu_);
        return received_;
    }
    std::size_t count() const {
        std::lock_guard g(mu_);
        return received_.size();
    }

private:
    ::tellan::testing::Handler record(::tellan::testing::Handler h) {
        return [this, h = std::move(h)](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            {
                std::lock_guard g(mu_);
                Received r{req.method, req.path, "", req.body, req.headers, req.remote_port};
                for (const auto& [k, v] : req.params) r.query += (r.query.empty() ? "" : "&") + k + "=" + v;
                received_.push_back(std::move(r));
            }
            if (!keep_alive_) res.set_header("Connection", "close");
            h(req, res);
        };
    }

    ::tellan::testing::RouteServer server_;
    std::atomic<bool> keep_alive_{false};
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<Received> received_;
};

// Accepts connections, reads what arrives and never answers; records how each read ended.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Waits up to `ms` for a connection to end; gives its errno (0 for a graceful close,
    // -1 when it did not end in time).
    int wait_end(int ms);

private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<int> ends_;
};

// Options for tests: quick retries and no waiting on faults.
inline Options QuickOptions(const std::string& baseURL, const std::string& key = "") {
    Options o;
    o.BaseURL = baseURL;
    o.APIKey = key;
    o.Retry.MaxRetries = 2;
    o.Retry.InitialBackoff = std::chrono::milliseconds(5);
    o.Retry.MaxBackoff = std::chrono::milliseconds(20);
    return o;
}

}  // namespace llm::testing

namespace llm::testing {

// A stream read to its end, each chunk as one line: "text:T", "start:ID/NAME", "delta:P",
// "done:PROMPT/COMPLETION/TOTAL"; an error as "error:TEXT".
inline std::vector<std::string> Drain(Stream& s) {
    std::vector<std::string> out;
    while (true) {
        auto c = s.Recv();
        if (!c) {
            if (!Is(c.error(), EOF_)) out.push_back("error:" + c.error().Text());
            return out;
        }
        if (c->Type == ChunkText) out.push_back("text:" + c->Text);
        else if (c->Type == ChunkToolUseStart) out.push_back("start:" + c->ToolUse->ID + "/" + c->ToolUse->Name);
        else if (c->Type == ChunkToolUseDelta) out.push_back("delta:" + c->Partial);
        else if (c->Type == ChunkDone) {
            TokenUsage u = c->Usage ? *c->Usage : TokenUsage{};
            out.push_back("done:" + std::to_string(u.PromptTokens) + "/" + std::to_string(u.CompletionTokens) + "/" +
                          std::to_string(u.TotalTokens));
        } else out.push_back("other:" + c->Type);
    }
}

// Serves `events` as an event stream; with `cut`, the connection drops after them
// without ending the chunked body.
inline ::tellan::testing::Handler EventStream(std::vector<std::string> events, bool cut = false) {
    return [events, cut](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        auto sent = std::make_shared<bool>(false);
        res.set_chunked_content_provider("text/event-stream", [events, cut, sent](size_t, ::tellan::testing::Sink& sink) {
            if (*sent) {
                if (cut) return false;
                sink.done();
                return true;
            }
            for (const auto& e : events) sink.write(e.data(), e.size());
            *sent = true;
            return true;
        });
    };
}

}  // namespace llm::testing

namespace llm::testing {

// A whole answer with a status, a content type and extra headers.
inline ::tellan::testing::Handler Answer(int status, std::string body, std::string type = "application/json",
                                       ::tellan::testing::Headers headers = {}) {
    return [=](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.status = status;
        for (const auto& [k, v] : headers) res.set_header(k, v);
        res.set_content(body, type);
    };
}

// A model catalogue: `count` entries under `member` ("data" or "models"), each {key: prefix+N}.
inline std::string Catalogue(int count, const std::string& member = "data", const std::string& key = "id",
                             const std::string& prefix = "model-") {
    std::string out = "{\"" + member + "\":[";
    for (int i = 0; i < count; ++i)
        out += (i ? "," : "") + std::string("{\"") + key + "\":\"" + prefix + std::to_string(i) + "\"}";
    return out + "]}";
}

// Sends `events`, then holds the stream open, sending nothing, until `release` is set or the
// client goes away.
inline ::tellan::testing::Handler StalledStream(std::vector<std::string> events, std::shared_ptr<std::atomic<bool>> release) {
    return [events, release](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        auto sent = std::make_shared<bool>(false);
        res.set_chunked_content_provider("text/event-stream", [events, release, sent](size_t, ::tellan::testing::Sink& sink) {
            if (!*sent) {
                for (const auto& e : events) sink.write(e.data(), e.size());
                *sent = true;
                return true;
            }
            while (!release->load() && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sink.done();
            return true;
        });
    };
}

// `bytes` bytes of event-stream comments in pieces of `piece` bytes.
inline ::tellan::testing::Handler BulkStream(std::size_t bytes, std::size_t piece = 65536) {
    return [bytes, piece](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        auto left = std::make_shared<std::size_t>(bytes);
        res.set_chunked_content_provider("text/event-stream", [left, piece](size_t, ::tellan::testing::Sink& sink) {
            if (*left == 0) {
                sink.done();
                return true;
            }
            std::string chunk(std::min(*left, piece), ':');
            for (std::size_t i = 1023; i < chunk.size(); i += 1024) chunk[i] = '\n';
            *left -= chunk.size();
            return sink.write(chunk.data(), chunk.size());
        });
    };
}

}  // namespace llm::testing

namespace llm::testing {

// One scripted answer of a Responses endpoint (`POST /responses`), as Codex reads it: the text
// in `deltas` pieces, then the tool calls, each {name, arguments JSON text}.
struct ResponsesTurn {
    std::string text;
    int deltas = 1;
    std::vector<std::pair<std::string, std::string>> tool_calls;
};

inline std::string JsonQuoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// The server-sent events of one scripted answer.
inline std::vector<std::string> ResponsesEvents(const ResponsesTurn& turn) {
    std::vector<std::string> events;
    auto event = [&events](const std::string& type, const std::string& body) {
        events.push_back("event: " + type + "\ndata: {\"type\":\"" + type + "\"," + body + "}\n\n");
    };
    event("response.created", R"("response":{"id":"resp","object":"response","status":"in_progress","output":[]})");
    std::vector<std::string> output;
    int index = 0;
    if (!turn.text.empty()) {
        event("response.output_item.added", R"("output_index":0,"item":{"id":"msg","type":"message","role":"assistant","status":"in_progress","content":[]})");
        const std::size_t step = (turn.text.size() + turn.deltas - 1) / std::max(turn.deltas, 1);
        for (std::size_t at = 0; at < turn.text.size(); at += step)
            event("response.output_text.delta",
                  R"("item_id":"msg","output_index":0,"content_index":0,"delta":)" + JsonQuoted(turn.text.substr(at, step)));
        output.push_back(R"({"id":"msg","type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":)" +
                         JsonQuoted(turn.text) + R"(,"annotations":[]}]})");
        event("response.output_item.done", R"("output_index":0,"item":)" + output.back());
        ++index;
    }
    for (const auto& [name, arguments] : turn.tool_calls) {
        const std::string id = "call_" + std::to_string(index);
        output.push_back(R"({"id":"fc_)" + id + R"(","type":"function_call","status":"completed","call_id":")" + id +
                         R"(","name":)" + JsonQuoted(name) + R"(,"arguments":)" + JsonQuoted(arguments) + "}");
        event("response.output_item.added", R"("output_index":)" + std::to_string(index) + R"(,"item":)" + output.back());
        event("response.output_item.done", R"("output_index":)" + std::to_string(index) + R"(,"item":)" + output.back());
        ++index;
    }
    std::string items;
    for (const auto& item : output) items += (items.empty() ? "" : ",") + item;
    event("response.completed", R"("response":{"id":"resp","object":"response","status":"completed","output":[)" + items +
                                    R"(],"usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}})");
    return events;
}

// Answers each `POST /responses` with the next scripted turn (the last one repeats).
class ScriptedResponses {
public:
    explicit ScriptedResponses(std::vector<ResponsesTurn> turns) : turns_(std::move(turns)) {
        fixture_.keep_alive(true);
        fixture_.Post("/responses", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            ResponsesTurn turn;
            {
                std::lock_guard g(mu_);
                turn = turns_.empty() ? ResponsesTurn{"ok"} : turns_.front();
                if (turns_.size() > 1) turns_.erase(turns_.begin());
            }
            EventStream(ResponsesEvents(turn))(req, res);
        });
        fixture_.start();
    }
    Fixture& fixture() { return fixture_; }
    std::string url() const { return fixture_.url(); }

private:
    std::mutex mu_;
    std::vector<ResponsesTurn> turns_;
    Fixture fixture_;
};

}  // namespace llm::testing
