// A loopback stand-in for the identity service and the gateway: the authorisation probe and
// redirect, token forms checked against the PKCE challenge, refresh and revocation, the
// profile and avatar, the agent's capabilities and scripted generation streams, and gateway
// paths that a test answers as it likes. It counts requests.
#pragma once

#include "helpers/route_server.hpp"
#include "local_account/sign_in_grants.hpp"
#include "tellan/base/json/value.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tellan::services::testing {

// One server-sent event of a generation stream, written after `delay_ms`.
struct StreamEvent {
    std::string name;
    std::string data;  // JSON text
    int delay_ms = 0;
};

// A settled generation record whose answer is `content` (and the tool calls, a JSON array).
std::string generation_record(const std::string& content, const std::string& tool_calls = "[]");
// A record of generation_record() made to answer for the request's generation and conversation,
// as the gateway does; any other record unchanged.
std::string generation_record_for(const std::string& record_text, const std::string& request_body);
// An answer streamed as `deltas` pieces of `text`, then its generation.
std::vector<StreamEvent> text_answer(const std::string& text, int deltas = 1, int delay_ms = 0);

// One tool output that a generation request carried back to the model: the call's id and
// tool name, and the output read as JSON (its text where it is not JSON).
struct ToolOutput {
    std::string call_id;
    std::string tool;
    json::Value output;
};
// The tool outputs of a generation request's input, in order; none when the body is not one.
std::vector<ToolOutput> tool_outputs(const std::string& request_body);

// A scripted answer whose strings may name the previous tool output: "$prev" is the last
// output the request carried back, "$prev.a.0.b" a part of it (object members and array
// places). Each such string is replaced by that value; one naming a part the output lacks is
// kept as it was and listed in `missing`, with the output it was looked up in.
struct FilledScript {
    json::Value script;
    std::vector<std::string> missing;
};
FilledScript fill_from_previous(const json::Value& script, const std::string& request_body);

class ServiceFixture {
public:
    using Handler = std::function<void(const ::tellan::testing::Request&, ::tellan::testing::Response&)>;

    ServiceFixture();
    ~ServiceFixture();

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    // Answers "METHOD path" (path without query) with `handler` in place of the default.
    void on(const std::string& method_path, Handler handler);
    // Requests of "METHOD path" wait, counted and unanswered, from `hold` until `open` (or the
    // fixture's end).
    void hold(const std::string& method_path);
    void open(const std::string& method_path);
    int count(const std::string& method_path) const;

    // Tokens that the fixture issues: 43 characters, numbered.
    static std::string token(char tag, int n);
    std::string user_id = "user-1";
    std::uint64_t expires_in = 3600;
    // The refresh token that the fixture accepts now; empty: the issued one.
    std::string current_refresh() const;
    // How many token answers the fixture gave.
    int issued() const;

    // The bearer token of the last request to a path.
    std::string last_bearer(const std::string& method_path) const;
    std::string last_body(const std::string& method_path) const;
    // Every body a path received, in order.
    std::vector<std::string> bodies(const std::string& method_path) const;

    // GET /api/agent/capabilities answers this.
    std::string capabilities =
        R"({"model":"deepseek-flash","contextWindow":128000,"maxOutputTokens":8192,"providerName":"Tellan hosted model","inputModalities":["text"]})";
    // POST /api/agent/codex/generations/stream answers the next script, else a short answer.
    void script_generation(std::vector<StreamEvent> events);

private:
    void serve(const ::tellan::testing::Request& req, ::tellan::testing::Response& res);
    void authorize(const ::tellan::testing::Request& req, ::tellan::testing::Response& res);
    void token_form(const ::tellan::testing::Request& req, ::tellan::testing::Response& res);
    void issue(::tellan::testing::Response& res);
    void generation_stream(const ::tellan::testing::Request& req, ::tellan::testing::Response& res);

    ::tellan::testing::RouteServer server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    std::set<std::string> held_;
    bool closing_ = false;
    std::map<std::string, Handler> handlers_;
    std::map<std::string, int> counts_;
    std::map<std::string, std::string> bearers_;
    std::map<std::string, std::string> bodies_;
    std::map<std::string, std::vector<std::string>> all_bodies_;
    std::deque<std::vector<StreamEvent>> scripts_;
    local_account::AuthorizationCodes codes_;
    int issued_ = 0;
    std::string refresh_;
};

}  // namespace tellan::services::testing
