/*
 * Runs an HTTP server on a free local port that plays the sign-in and generation services for
 * tests, and builds the answers it gives. Every GET or POST goes through serve, which records the
 * request, waits while its path is held, and then uses a handler set by the test or a built-in
 * answer. Generation requests take the next queued script, or a default text if none is queued.
 * The free functions make records and event lists, read tool outputs from a request body and put
 * parts of them into a script. Requests run on server threads, so the records, handlers, scripts
 * and current refresh token are guarded by mutex_.
 */
#include "identity_fixture.hpp"

#include "local_account/sign_in_grants.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

#include <map>
#include <string_view>

namespace tellan::services::testing {

ServiceFixture::ServiceFixture() {
    auto handler = [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) { serve(req, res); };
    // One pattern catches every path, so routing is decided in serve and a test can add handlers
    // after the server has started.
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    // Binding comes before the thread starts, so the port is known once the constructor returns.
    // The loop below then waits until the server is running, and a test can send its first request
    // at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ServiceFixture::~ServiceFixture() {
    {
        std::lock_guard lock(mutex_);
        // The order matters: the flag is set and the waiters are woken before the server stops. A
        // request still held in serve would otherwise keep its thread waiting, and the join would
        // not return.
        closing_ = true;
    }
    opened_.notify_all();
    server_.stop();
    thread_.join();
}

// The key is the method, a blank and the path, as in "POST /api/x". A second call for the same key
// replaces the first handler, and a handler set here goes before the built-in answers.
void ServiceFixture::on(const std::string& method_path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[method_path] = std::move(handler);
}

// A held request is counted and its body stored before it waits, so a test can see that it has
// arrived and then let it go with open.
void ServiceFixture::hold(const std::string& method_path) {
    std::lock_guard lock(mutex_);
    held_.insert(method_path);
}

void ServiceFixture::open(const std::string& method_path) {
    {
        std::lock_guard lock(mutex_);
        held_.erase(method_path);
    }
    // Requests for several paths may be waiting on the same condition, so all are woken and each
    // checks its own key again.
    opened_.notify_all();
}

int ServiceFixture::count(const std::string& method_path) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(method_path);
    return it == counts_.end() ? 0 : it->second;
}

// Empty both when no request has come and when the last one had no Bearer header; count tells the
// two apart.
std::string ServiceFixture::last_bearer(const std::string& method_path) const {
    std::lock_guard lock(mutex_);
    auto it = bearers_.find(method_path);
    return it == bearers_.end() ? "" : it->second;
}

std::string ServiceFixture::last_body(const std::string& method_path) const {
    std::lock_guard lock(mutex_);
    auto it = bodies_.find(method_path);
    return it == bodies_.end() ? "" : it->second;
}

// Bodies are returned in order of arrival, as a copy, because a server thread may append to the
// list once the lock is released.
std::vector<std::string> ServiceFixture::bodies(const std::string& method_path) const {
    std::lock_guard lock(mutex_);
    auto it = all_bodies_.find(method_path);
    return it == all_bodies_.end() ? std::vector<std::string>{} : it->second;
}

// Scripts are used first in, first out, one for each generation request.
void ServiceFixture::script_generation(std::vector<StreamEvent> events) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(events));
}

std::string generation_record_for(const std::string& record_text, const std::string& request_body) {
    auto body = json::parse(request_body);
    auto record = json::parse(record_text);
    if (!body || !body->is_object() || !record || !record->is_object()) return record_text;
    const json::Value* id = record->find("generationId");
    // Only a record with the placeholder id "fixture" is adapted. With "gen-0001" in the request,
    // the record comes back as "gen-0001". A test that set its own id keeps it, and an id that the
    // request lacks leaves the record's value alone.
    if (!id || !id->is_string() || id->as_string() != "fixture") return record_text;
    for (const char* key : {"generationId", "conversationId"})
        if (const json::Value* value = body->find(key)) (*record)[key] = *value;
    return json::to_text(*record);
}

namespace {

// A missing member and one that is not a string both give an empty text, so callers cannot tell
// them apart.
std::string text_member(const json::Value& value, std::string_view key) {
    const json::Value* member = value.find(key);
    return member && member->is_string() ? member->as_string() : std::string();
}

// An output as the model reads it: a text, or content parts whose texts are joined by lines.
std::string output_text(const json::Value& output) {
    if (output.is_string()) return output.as_string();
    if (!output.is_array()) return json::to_text(output);
    std::string text;
    for (const json::Value& part : output.as_array()) {
        // The separator depends on the text so far: "a" and "b" give "a" and "b" on two lines,
        // while an empty first part adds no leading line.
        if (!text.empty()) text += '\n';
        text += text_member(part, "text");
    }
    return text;
}

// The part of `value` that the dot-separated `path` names, if it has one.
const json::Value* part_of(const json::Value& value, std::string_view path) {
    // An empty path names the whole value. For "items.0.id" the steps are "items", then "0", then
    // "id", each one taken from the value found by the step before.
    const json::Value* at = &value;
    while (!path.empty()) {
        const auto dot = path.find('.');
        const std::string_view step = path.substr(0, dot);
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
        if (at->is_object()) {
            // In an object a step of digits is an ordinary member name; it counts as an index only
            // in an array. There it must be all digits and shorter than 10, which keeps stoul
            // within range, and it must lie below the array's size.
            at = at->find(step);
        } else if (at->is_array() && !step.empty() && step.find_first_not_of("0123456789") == std::string_view::npos &&
                   step.size() < 10 && std::stoul(std::string(step)) < at->as_array().size()) {
            at = &at->as_array()[std::stoul(std::string(step))];
        } else {
            at = nullptr;
        }
        if (!at) return nullptr;
    }
    return at;
}

// Walks the script and replaces strings in place. The value put in is not walked again, so a
// "$prev" inside a tool output stays as it is.
void fill(json::Value& value, const json::Value* previous, std::vector<std::string>& missing) {
    if (value.is_array()) {
        for (auto& item : value.as_array()) fill(item, previous, missing);
    } else if (value.is_object()) {
        for (auto& [_, member] : value.as_object()) fill(member, previous, missing);
    } else if (value.is_string()) {
        const std::string& text = value.as_string();
        // Only the exact text "$prev" or the prefix "$prev." counts, so "$previous" is left alone.
        // The prefix has 6 characters: "$prev.items.0" leaves the path "items.0".
        if (text != "$prev" && !text.starts_with("$prev.")) return;
        const std::string_view path = text == "$prev" ? std::string_view() : std::string_view(text).substr(6);
        const json::Value* found = previous ? part_of(*previous, path) : nullptr;
        if (found) {
            // The assignment ends the string that text and path refer to, so neither may be used
            // after it.
            value = *found;
        } else {
            // The string stays unfilled, and the message quotes the output that was searched, so a
            // failing test shows what was really there.
            missing.push_back(text + " is not in the previous tool output: " +
                              (previous ? json::to_text(*previous) : std::string("there is none")));
        }
    }
}

}  // namespace

std::vector<ToolOutput> tool_outputs(const std::string& request_body) {
    std::vector<ToolOutput> out;
    auto body = json::parse(request_body);
    if (!body || !body->is_object()) return out;
    const json::Value* request = body->find("request");
    const json::Value* input = request ? request->find("input") : nullptr;
    if (!input || !input->is_array()) return out;
    std::map<std::string, std::string> tools;  // call id -> tool name
    for (const json::Value& item : input->as_array()) {
        const std::string type = text_member(item, "type");
        const std::string call_id = text_member(item, "call_id");
        if (type == "function_call" || type == "custom_tool_call") {
            // The name is remembered by call id because an output item is matched to its tool
            // through that id alone. An output with no earlier call in the list gets an empty
            // name.
            tools[call_id] = text_member(item, "name");
        } else if (type == "function_call_output" || type == "custom_tool_call_output") {
            const json::Value* output = item.find("output");
            const std::string text = output ? output_text(*output) : std::string();
            // An output that parses as JSON is kept as a value, so paths can reach into it;
            // anything else becomes a string. The text 42 thus turns into a number.
            auto parsed = json::parse(text);
            out.push_back({call_id, tools[call_id], parsed ? std::move(*parsed) : json::Value(text)});
        }
    }
    return out;
}

FilledScript fill_from_previous(const json::Value& script, const std::string& request_body) {
    const auto outputs = tool_outputs(request_body);
    FilledScript filled{script, {}};
    // Only the last output in the request counts as the previous one. The pointer refers into
    // outputs, which must live until fill returns.
    fill(filled.script, outputs.empty() ? nullptr : &outputs.back().output, filled.missing);
    return filled;
}

std::string generation_record(const std::string& content, const std::string& tool_calls) {
    std::string quoted;
    // Quotes and backslashes are the only characters escaped, so the content must not hold raw
    // line feeds or other control characters. The tool calls are inserted unchanged and must
    // already be JSON.
    for (char c : content) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return "{\"generationId\":\"fixture\",\"model\":\"deepseek-flash\",\"inputTokens\":12,\"outputTokens\":3,"
           "\"state\":\"settled\",\"result\":{\"content\":\"" + quoted + "\",\"toolCalls\":" + tool_calls + "}}";
}

std::vector<StreamEvent> text_answer(const std::string& text, int deltas, int delay_ms) {
    std::vector<StreamEvent> events;
    // The division rounds up so that a positive count gives at most that many pieces. For 14 bytes
    // and 4 deltas the step is (14 + 3) / 4 = 4, which gives pieces of 4, 4, 4 and 2 bytes.
    const std::size_t step = (text.size() + deltas - 1) / std::max(deltas, 1);
    for (std::size_t at = 0; at < text.size(); at += step)
        events.push_back({"content_delta", "{\"text\":\"" + text.substr(at, step) + "\"}", delay_ms});
    // The closing event repeats the whole text, under the placeholder id that generation_stream
    // later swaps for the request's own.
    events.push_back({"generation", generation_record(text), 0});
    return events;
}

void ServiceFixture::generation_stream(const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
    std::vector<StreamEvent> events;
    {
        std::lock_guard lock(mutex_);
        if (scripts_.empty()) events = text_answer("fixture answer");
        else {
            // The script is taken out under the lock, so two requests at the same time cannot get
            // the same one. The delays run later, without the lock.
            events = std::move(scripts_.front());
            scripts_.pop_front();
        }
    }
    for (auto& event : events)
        if (event.name == "generation") event.data = generation_record_for(event.data, req.body);
    // The provider runs after this function has returned, so the events need an owner that lives
    // on with it.
    auto shared = std::make_shared<std::vector<StreamEvent>>(std::move(events));
    res.set_chunked_content_provider("text/event-stream", [shared](size_t, ::tellan::testing::Sink& sink) {
        // One provider call sends the whole script, each delay coming before its event. A failed
        // write means the client has gone, and the rest is dropped.
        for (const auto& event : *shared) {
            if (event.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(event.delay_ms));
            const std::string frame = "event: " + event.name + "\ndata: " + event.data + "\n\n";
            if (!sink.write(frame.data(), frame.size())) return false;
        }
        // Sends the closing chunk; without it the provider would be called again and would repeat
        // the script.
        sink.done();
        return true;
    });
}

std::string ServiceFixture::token(char tag, int n) {
    // Tokens keep a length of 43 whatever the number: token('r', 12) is 41 letters and "12".
    std::string digits = std::to_string(n);
    return std::string(43 - digits.size(), tag) + digits;
}

std::string ServiceFixture::current_refresh() const {
    std::lock_guard lock(mutex_);
    return refresh_;
}

void ServiceFixture::serve(const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
    const std::string key = req.method + " " + req.path;
    Handler handler;
    {
        std::unique_lock lock(mutex_);
        // Everything is recorded before the wait below, so count and last_body already show a
        // request that is still held.
        ++counts_[key];
        auto auth = req.get_header_value("Authorization");
        bearers_[key] = auth.starts_with("Bearer ") ? auth.substr(7) : "";
        bodies_[key] = req.body;
        all_bodies_[key].push_back(req.body);
        // Waiting releases the mutex, which lets the test call open or on meanwhile. The handler
        // is looked up afterwards, so one set during the hold is used.
        opened_.wait(lock, [&] { return closing_ || !held_.contains(key); });
        if (auto it = handlers_.find(key); it != handlers_.end()) handler = it->second;
    }
    // The handler is a copy and runs outside the lock. The built-in answers need the same, because
    // issue and current_refresh lock the mutex themselves.
    if (handler) return handler(req, res);
    if (req.path == "/api/tellan/oauth/authorize") return authorize(req, res);
    if (key == "POST /api/tellan/oauth/token") return token_form(req, res);
    if (key == "POST /api/tellan/oauth/revoke") return res.set_content("{}", "application/json");
    if (key == "GET /api/agent/capabilities") return res.set_content(capabilities, "application/json");
    if (key == "POST /api/agent/codex/generations/stream") return generation_stream(req, res);
    res.status = 404;
    res.set_content(R"({"error":"NOT_FOUND"})", "application/json");
}

void ServiceFixture::authorize(const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
    // A call without parameters gets the fixed probe refusal, distinct from the reason given for a
    // malformed request below.
    if (req.params.empty()) {
        res.status = 400;
        return res.set_content(std::string(local_account::kProbeRefusal), "application/json");
    }
    auto request = local_account::read_authorization_request(http::FormPairs(req.params.begin(), req.params.end()));
    if (!request) {
        res.status = 400;
        return res.set_content(request.error(), "text/plain");
    }
    // A sign-in page needs no script: the account is taken as chosen and the browser sent on.
    res.set_redirect(local_account::authorization_redirect(*request, codes_.issue(*request)));
}

int ServiceFixture::issued() const {
    std::lock_guard lock(mutex_);
    return issued_;
}

void ServiceFixture::issue(::tellan::testing::Response& res) {
    std::lock_guard lock(mutex_);
    ++issued_;
    // The nth answer carries token('a', n) and token('r', n). Storing the new refresh token makes
    // the one before it invalid for token_form.
    refresh_ = token('r', issued_);
    res.set_content(local_account::token_answer(token('a', issued_), refresh_, user_id, expires_in), "application/json");
}

void ServiceFixture::token_form(const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
    const auto grant = req.get_param_value("grant_type");
    if (req.get_param_value("client_id") != "tellan-agent-desktop") {
        res.status = 400;
        return;
    }
    if (grant == "authorization_code") {
        // The code is redeemed together with the verifier and the redirect address, and a failed
        // redemption issues no tokens.
        if (!codes_.redeem(req.get_param_value("code"), req.get_param_value("code_verifier"),
                           req.get_param_value("redirect_uri"))) {
            res.status = 400;
            return;
        }
        return issue(res);
    }
    if (grant == "refresh_token") {
        // A refresh token that is no longer current gets 401, while a wrong client, a bad code or
        // an unknown grant gets 400, so a test can tell the two kinds of refusal apart.
        if (req.get_param_value("refresh_token") != current_refresh()) {
            res.status = 401;
            return;
        }
        return issue(res);
    }
    res.status = 400;
}

}  // namespace tellan::services::testing
