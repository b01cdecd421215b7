/*
 * Keeps the table of browser sign-ins and answers the commands that show, cancel or open one. A
 * record starts as waiting, may pass through saving, and ends as authorized, failed or cancelled;
 * the code here changes only waiting records, and the thread serving the callback makes the other
 * moves. Functions that take an OAuthState lock its mutex themselves, while those that take the
 * bare map or a record expect the caller to hold it. An id that belongs to another account is
 * answered like an unknown one.
 */
#include "mcp_oauth/oauth_state.hpp"

#include "tellan/base/http/url.hpp"
#include "tellan/platform/browser.hpp"

namespace tellan::mcp_oauth {

OAuthState::OAuthState() {
    open_browser = [](const std::string& url) { return platform::open_in_browser(url); };
}

bool outstanding(const PendingAuthorization& r) { return r.state == "waiting" || r.state == "saving"; }

void oauth_pending_prune(std::map<std::string, PendingAuthorization>& records, std::chrono::steady_clock::time_point now) {
    std::erase_if(records, [&](const auto& entry) {
        // The cast cuts to whole seconds: 599.9 seconds stays, 600 goes. The state is not looked
        // at, so a waiting record can go too.
        return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.created) >= kPendingLifetime;
    });
}

// The owner is not compared, so another account's outstanding sign-in makes the connector busy as
// well.
bool oauth_connector_busy(const std::map<std::string, PendingAuthorization>& records, const std::string& connector_id) {
    for (const auto& [id, r] : records)
        if (r.connector_id == connector_id && outstanding(r)) return true;
    return false;
}

Result<void> oauth_pending_release(OAuthState& state, const std::string& connector_id, const std::string& user) {
    std::lock_guard lock(state.mutex);
    // A pass of its own before any change, so that a refusal leaves the waiting records untouched.
    for (const auto& [id, r] : state.records)
        if (r.owner == user && r.connector_id == connector_id && r.state == "saving")
            return fail("MCP_AUTH_BUSY", "授权正在保存，请稍后再操作");
    for (auto& [id, r] : state.records)
        if (r.owner == user && r.connector_id == connector_id && r.state == "waiting") {
            // The flag stops the serving thread, the state is what the views show; both change
            // under the mutex so that the thread cannot move on to saving in between.
            r.cancel_flag->store(true);
            r.state = "cancelled";
            r.message = "授权已取消";
        }
    return {};
}

json::Value oauth_pending_view(const std::string& id, const PendingAuthorization& r) {
    return json::object({{"authorizationId", id}, {"connectorId", r.connector_id}, {"state", r.state}, {"message", r.message}});
}

json::Value oauth_pending_latest(OAuthState& state, const std::string& user, const std::string& connector_id) {
    std::lock_guard lock(state.mutex);
    // Points into the map, so it is good only while the lock is held.
    const std::pair<const std::string, PendingAuthorization>* latest = nullptr;
    for (const auto& entry : state.records) {
        const auto& r = entry.second;
        if (r.owner != user || r.connector_id != connector_id || !outstanding(r)) continue;
        // Equally recent: the id that sorts last wins, which the key order gives.
        if (!latest || r.created >= latest->second.created) latest = &entry;
    }
    return latest ? oauth_pending_view(latest->first, latest->second) : json::Value();
}

Result<json::Value> oauth_status(OAuthState& state, const std::string& user, const std::string& authorization_id) {
    std::lock_guard lock(state.mutex);
    auto it = state.records.find(authorization_id);
    if (it == state.records.end() || it->second.owner != user) return fail("MCP_AUTH_NOT_FOUND", "未找到此授权");
    return oauth_pending_view(it->first, it->second);
}

Result<json::Value> oauth_cancel(OAuthState& state, const std::string& user, const std::string& authorization_id) {
    std::lock_guard lock(state.mutex);
    auto it = state.records.find(authorization_id);
    if (it == state.records.end() || it->second.owner != user) return fail("MCP_AUTH_NOT_FOUND", "未找到此授权");
    auto& r = it->second;
    // A saving or ended record is left alone and returned as it stands, so cancelling twice is no
    // error.
    if (r.state == "waiting") {
        r.cancel_flag->store(true);
        r.state = "cancelled";
        r.message = "授权已取消";
    }
    return oauth_pending_view(it->first, r);
}

Result<void> oauth_open(OAuthState& state, const std::string& user, const std::string& authorization_id) {
    std::lock_guard lock(state.mutex);
    auto it = state.records.find(authorization_id);
    if (it == state.records.end() || it->second.owner != user || it->second.state != "waiting")
        return fail("MCP_AUTH_NOT_FOUND", "授权已结束，请重新发起");
    auto url = http::parse_url(it->second.authorization_url);
    if (!url) return fail("MCP_AUTH_INVALID", "授权地址无效");
    // Only https, or http to this machine, reaches the browser, and no address carrying a login or
    // a fragment.
    if (!url->username.empty() || url->password || url->fragment ||
        !(url->scheme == "https" || (url->scheme == "http" && http::is_direct_local_host(url->host))))
        return fail("MCP_AUTH_INVALID", "授权地址必须使用 HTTPS 或本机 HTTP");
    // The opener can be unset, and calling an empty std::function would throw.
    if (!state.open_browser || !state.open_browser(http::url_serialize(*url)))
        return fail("MCP_AUTH_BROWSER", "无法打开授权浏览器，请检查系统默认浏览器");
    return {};
}

CommandError oauth_connect_error() {
    return CommandError("MCP_AUTH_REQUIRED", "MCP 授权未完成或已失效，请在连接器中重新授权");
}

}  // namespace tellan::mcp_oauth
