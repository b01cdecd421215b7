/*
 * Holds server requests until the user answers them, for two kinds of entry in one table. A
 * connection's request blocks its handler thread on an AnswerSlot; a reply, a cancel or a
 * discarded run fills the slot and removes the entry, and the handler turns a missing answer into
 * a cancel result. An agent runtime's request has no slot and is only tracked, so that its accept
 * can be held back until the browser was opened. The table's mutex is taken before a slot's, and
 * change events are sent after the table's mutex is released.
 */
#include "mcp_interaction/interactions.hpp"

#include "tellan/base/digest.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/platform/browser.hpp"

namespace tellan::mcp_interaction {
namespace {

json::Value cancel_result() { return json::object({{"action", "cancel"}}); }

// A missing member and one that is not a string both give an empty text, so callers compare
// without checking the type.
std::string text_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->is_string() ? m->as_string() : std::string();
}

std::string params_mode(const PendingMcpRequest& r) {
    const json::Value* params = r.payload.find("params");
    return params ? text_member(*params, "mode") : std::string();
}

// An ElicitResult as the server receives it, or nothing when `value` is not one.
std::optional<json::Value> read_elicit_result(const json::Value& value) {
    // Builds a new object from `action`, `content` and `_meta` alone; other members of the reply
    // are dropped. `content` is not compared with the requested schema, and a null `content` or
    // `_meta` counts as absent.
    if (!value.is_object()) return std::nullopt;
    const json::Value* action = value.find("action");
    if (!action || !action->is_string()) return std::nullopt;
    const std::string& a = action->as_string();
    if (a != "accept" && a != "decline" && a != "cancel") return std::nullopt;
    json::Object out{{"action", a}};
    if (const json::Value* content = value.find("content"); content && !content->is_null()) out["content"] = *content;
    if (const json::Value* meta = value.find("_meta"); meta && !meta->is_null()) {
        if (!meta->is_object()) return std::nullopt;
        out["_meta"] = *meta;
    }
    return json::Value(std::move(out));
}

// An empty `answer` marks the slot as dropped, which also ends the wait. A null slot belongs to a
// request of the agent runtime, where no thread waits. Callers hold the table's mutex here, so
// code holding a slot's mutex must not ask for the table's.
void deliver(const std::shared_ptr<AnswerSlot>& slot, std::optional<json::Value> answer) {
    if (!slot) return;
    std::lock_guard lock(slot->mutex);
    if (answer) slot->answer = std::move(answer);
    else slot->dropped = true;
    slot->ready.notify_all();
}

// Entries without a connection are left out, so requests of the agent runtime are neither listed
// nor cancelled through the web view's commands.
bool listed(const PendingMcpRequest& r, const std::string& user, const std::string& conversation_id) {
    return r.connection && r.owner == user && r.conversation_id == conversation_id;
}

}  // namespace

// `changed` stays empty until someone sets it, and emit_changed() then does nothing.
McpInteractions::McpInteractions() {
    open_browser = [](const std::string& url) { return platform::open_in_browser(url); };
}

json::Value ConnectorClientHandler::capabilities() const {
    if (!context_) return json::Object{};
    return json::object({{"elicitation", json::object({{"form", json::Object{}}, {"url", json::Object{}}})}});
}

// Methods other than elicitation go to the base handler.
std::expected<json::Value, mcp::RpcError> ConnectorClientHandler::request(const mcp::ServerRequest& request) {
    if (request.method == "elicitation/create") return elicitation_request_handle(request);
    return Handler::request(request);
}

// Runs on the thread that serves the request and blocks it until the user answers, the entry is
// removed, the limit passes or the connection closes. Account mismatch gives a cancel result at
// once, while a missing context, unreadable params or a full table give an error.
std::expected<json::Value, mcp::RpcError> ConnectorClientHandler::elicitation_request_handle(
    const mcp::ServerRequest& request) {
    if (!context_) return std::unexpected(mcp::RpcError{-32603, "MCP_USER_REQUIRED: 请在对话中完成连接器授权", {}});
    // The account is read again for each request, because it can change while the connection
    // lives. A missing callback becomes an error result and so ends in cancel too.
    auto user = context_->signed_in_user_id ? context_->signed_in_user_id() : Result<std::string>(std::unexpected(CommandError()));
    if (!user || *user != context_->owner) return cancel_result();
    if (!request.params.is_object() && !request.params.is_null())
        return std::unexpected(mcp::RpcError{-32603, "无法读取连接器请求", {}});

    const std::string id = random_uuid_v4();
    auto slot = std::make_shared<AnswerSlot>();
    {
        // Counting and inserting happen under one lock, otherwise two handlers could both take the
        // last free place.
        std::lock_guard lock(table_->mutex);
        std::size_t waiting = 0, of_call = 0;
        for (const auto& [key, r] : table_->requests) {
            // Tracked requests of the agent runtime do not count towards the caps.
            if (!r.connection) continue;
            ++waiting;
            if (r.run_key == context_->execution_id) ++of_call;
        }
        // With four requests waiting for one execution, its fifth is refused even if the table
        // holds only those four; the 65th is refused whichever call it comes from.
        if (waiting >= kMaxPendingRequests || of_call >= kMaxPendingPerCall)
            return std::unexpected(mcp::RpcError{-32603, "MCP_REQUESTS_BUSY: 待回答的连接器请求过多，请先处理已有请求", {}});
        table_->requests[id] = PendingMcpRequest{
            slot,
            context_->owner,
            context_->conversation_id,
            context_->execution_id,
            json::object({{"type", "request"},
                          {"requestId", id},
                          {"method", "mcpServer/elicitation/request"},
                          {"params", request.params.is_null() ? json::Value(json::Object{}) : request.params},
                          {"connectorName", context_->connector_name}}),
            false,
        };
    }
    // Sent without the table's lock, since a listener may read the list at once and would block on
    // that mutex.
    table_->emit_changed();

    std::optional<json::Value> answer;
    {
        std::unique_lock lock(slot->mutex);
        // The predicate covers an answer given before this wait began, so a quick reply is not
        // missed. A stop on `request.closing` ends the wait without an answer.
        slot->ready.wait_for(lock, request.closing, table_->wait_limit,
                             [&] { return slot->answer.has_value() || slot->dropped; });
        answer = std::move(slot->answer);
    }
    // Released whatever ended the wait: answer, cancel, time-out or the connection's end.
    {
        std::lock_guard lock(table_->mutex);
        // A reply or cancel has already removed the entry, and erasing by key is then a no-op.
        table_->requests.erase(id);
    }
    table_->emit_changed();
    if (answer) return std::move(*answer);
    return cancel_result();
}

// Keeps only requests whose accept needs a check later: URL pages and user verification. A form
// request is ignored and its reply passes unchecked. The whole message is stored as payload, so
// the mode and address can be read from it afterwards. No change event is sent, as these entries
// are not listed.
void agent_elicitation_track(McpInteractions& table, const std::string& owner, const std::string& conversation_id,
                             const std::string& run_key, const json::Value& message) {
    if (text_member(message, "type") != "request" || text_member(message, "method") != "mcpServer/elicitation/request")
        return;
    const json::Value* params = message.find("params");
    std::string mode = params ? text_member(*params, "mode") : std::string();
    if (mode != "openai/userVerification" && mode != "url") return;
    const json::Value* id = message.find("requestId");
    if (!id || !id->is_string()) return;
    std::lock_guard lock(table.mutex);
    table.requests[id->as_string()] = PendingMcpRequest{nullptr, owner, conversation_id, run_key, message, false};
}

// Success means the reply may go on to the runtime. Other message types, replies without a text id
// and untracked ids pass as they are.
Result<void> agent_elicitation_reply_check(McpInteractions& table, const std::string& owner, const std::string& run_key,
                                           const json::Value& message) {
    if (text_member(message, "type") != "response") return {};
    const json::Value* id = message.find("requestId");
    if (!id || !id->is_string()) return {};
    std::lock_guard lock(table.mutex);
    auto it = table.requests.find(id->as_string());
    if (it == table.requests.end()) return {};
    if (it->second.owner != owner || it->second.run_key != run_key) return fail("MCP_REQUEST_GONE", "此授权请求已失效");
    const json::Value* value = message.find("value");
    // Anything but an accept settles the request without a browser, so the entry is removed and
    // the reply passes.
    if (!value || text_member(*value, "action") != "accept") {
        table.requests.erase(it);
        return {};
    }
    // The failures from here on leave the entry in place: the user can still decline, or open the
    // page and accept again.
    if (params_mode(it->second) == "openai/userVerification")
        return fail("MCP_VERIFICATION_UNAVAILABLE", "当前引擎未向 Tellan 开放此设备身份验证方式");
    if (!it->second.browser_opened) return fail("MCP_BROWSER_NOT_OPENED", "请先打开连接器的浏览器页面");
    table.requests.erase(it);
    return {};
}

void mcp_requests_discard_run(McpInteractions& table, const std::string& run_key) {
    {
        std::lock_guard lock(table.mutex);
        for (auto it = table.requests.begin(); it != table.requests.end();) {
            if (it->second.run_key == run_key) {
                // The waiting handler shares the slot, so erasing the entry does not destroy what
                // it waits on. It wakes without an answer and returns cancel.
                deliver(it->second.connection, std::nullopt);
                it = table.requests.erase(it);
            } else {
                ++it;
            }
        }
    }
    table.emit_changed();
}

// The order follows the map's keys, the request ids, and not the time of arrival.
json::Value requests_pending(McpInteractions& table, const std::string& user, const std::string& conversation_id) {
    json::Array out;
    std::lock_guard lock(table.mutex);
    for (const auto& [id, r] : table.requests)
        if (listed(r, user, conversation_id)) out.push_back(r.payload);
    return out;
}

// A refused reply leaves the entry pending, so a corrected one can follow. An unknown id, another
// account's request and one of the agent runtime all give the same error.
Result<void> request_reply(McpInteractions& table, const std::string& user, const std::string& request_id,
                           const json::Value& value) {
    auto result = read_elicit_result(value);
    if (!result) return fail("MCP_REPLY_INVALID", "连接器回复格式无效");
    {
        std::lock_guard lock(table.mutex);
        auto it = table.requests.find(request_id);
        if (it == table.requests.end() || it->second.owner != user || !it->second.connection)
            return fail("MCP_REQUEST_GONE", "此连接器请求已失效");
        // Only an accept needs the page opened first; decline and cancel go through directly.
        if (params_mode(it->second) == "url" && text_member(*result, "action") == "accept" && !it->second.browser_opened)
            return fail("MCP_BROWSER_NOT_OPENED", "请先打开连接器的浏览器页面");
        // Delivery comes before the erase, which invalidates `it`.
        deliver(it->second.connection, std::move(*result));
        table.requests.erase(it);
    }
    table.emit_changed();
    return {};
}

void requests_cancel(McpInteractions& table, const std::string& user, const std::string& conversation_id) {
    {
        std::lock_guard lock(table.mutex);
        for (auto it = table.requests.begin(); it != table.requests.end();) {
            if (listed(it->second, user, conversation_id)) {
                deliver(it->second.connection, cancel_result());
                it = table.requests.erase(it);
            } else {
                ++it;
            }
        }
    }
    table.emit_changed();
}

// Serves both kinds of entry, since `connection` is not looked at. The address comes from the
// stored payload and not from the caller, who only names the request.
Result<json::Value> request_open_browser(McpInteractions& table, const std::string& user, const std::string& request_id) {
    std::string text;
    {
        std::lock_guard lock(table.mutex);
        auto it = table.requests.find(request_id);
        if (it == table.requests.end() || it->second.owner != user) return fail("MCP_REQUEST_GONE", "此授权请求已失效");
        const json::Value* params = it->second.payload.find("params");
        text = params ? text_member(*params, "url") : std::string();
    }
    auto url = http::parse_url(text);
    if (!url) return fail("MCP_BROWSER_URL", "连接器返回了无效的浏览器地址");
    if (text.size() > 8192 || url->host.empty() || !url->username.empty() || url->password ||
        !(url->scheme == "https" || (url->scheme == "http" && http::is_direct_local_host(url->host))))
        return fail("MCP_BROWSER_URL", "浏览器流程仅支持 HTTPS 或本机 HTTP 地址");
    // The browser is started without the table's lock: the opener may take a moment.
    if (!table.open_browser || !table.open_browser(http::url_serialize(*url)))
        return fail("MCP_BROWSER_OPEN_FAILED", "无法打开系统浏览器，请重试");
    std::lock_guard lock(table.mutex);
    // Looked up again because the request may have been answered or removed while the lock was
    // free. The flag is set only after the opener succeeded, as it unlocks the accept.
    if (auto it = table.requests.find(request_id); it != table.requests.end()) it->second.browser_opened = true;
    return json::object({{"opened", true}});
}

}  // namespace tellan::mcp_interaction
