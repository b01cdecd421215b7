#include "services/identity_http.hpp"

#include <unistd.h>

#include "app/network_commands.hpp"
#include "tellan/base/http/socket_owner.hpp"

namespace tellan::services {

Result<http::Client> client_with(const http::Client& base, std::chrono::milliseconds limit,
                                 std::vector<std::string> headers) {
    http::ClientOptions options = base.options();
    if (limit.count() > 0) options.timeout = limit;
    for (auto& h : headers) options.headers.push_back(std::move(h));
    auto client = http::Client::create(std::move(options));
    if (!client) return fail("NETWORK_ERROR", "网络客户端初始化失败");
    return std::move(*client);
}

namespace {

constexpr std::string_view kForeignService =
    "本机账户服务地址上的程序属于本机的其他用户，未向它发送登录凭据。请退出并重新启动 Tellan Agent；如仍如此，请让该用户停止占用此端口。";

// The numeric addresses a loopback origin's host stands for; none for any other origin.
std::vector<std::string> loopback_addresses(const std::string& origin) {
    auto url = http::parse_url(origin);
    if (!url || url->scheme != "http") return {};
    std::string host = url->host;
    if (host == "localhost") return {"127.0.0.1", "::1"};
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (http::is_loopback_address(host)) return {host};
    return {};
}

// The connection's far end is a socket of this process's user. Loopback is open to every user
// of the machine: when the account service has ended, another user can take its port, and
// must not be handed the account's tokens.
bool ours(const http::ConnectionEnds& ends) {
    if (!http::is_loopback_address(ends.peer_address)) return false;
    auto owner = http::tcp_socket_owner(ends.peer_address, ends.peer_port, ends.local_address, ends.local_port);
    if (!owner) owner = http::tcp_listener_owner(ends.peer_address, ends.peer_port);
    return owner && *owner == ::geteuid();
}

}  // namespace

Result<http::Client> origin_client(const std::string& origin, std::chrono::milliseconds limit,
                                   std::vector<std::string> headers) {
    auto base = app::network_http_client(origin);
    if (!base) return std::unexpected(base.error());
    const auto loopback = loopback_addresses(origin);
    if (loopback.empty()) {
        if (limit.count() == 0 && headers.empty()) return std::move(*base);
        return client_with(*base, limit, std::move(headers));
    }
    // Told before any request is made; the check on each connection closes the gap after it.
    const auto port = http::parse_url(origin)->port_or_default().value_or(80);
    for (const auto& address : loopback)
        if (auto owner = http::tcp_listener_owner(address, port); owner && *owner != ::geteuid())
            return fail("ACCOUNT_SERVICE_FOREIGN", std::string(kForeignService));
    http::ClientOptions guarded = base->options();
    guarded.admit_connection = ours;
    auto pinned = http::Client::create(std::move(guarded));
    if (!pinned) return fail("NETWORK_ERROR", "网络客户端初始化失败");
    return client_with(*pinned, limit, std::move(headers));
}

std::expected<http::Response, std::string> post_form(const http::Client& client, const std::string& url,
                                                     const http::FormPairs& fields) {
    auto form = client_with(client, {}, {"Content-Type: application/x-www-form-urlencoded"});
    if (!form) return std::unexpected(form.error().message);
    const std::string body = http::form_encode(fields);
    return form->request("POST", url, &body);
}

bool token_response_usable(const TokenResponse& answer) {
    return answer.access_token.size() == 43 && answer.refresh_token.size() == 43 && !answer.user_id.empty() &&
           answer.expires_in > 0;
}

}  // namespace tellan::services
