#include "services/identity_http.hpp"

#include "app/network_commands.hpp"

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

Result<http::Client> origin_client(const std::string& origin, std::chrono::milliseconds limit,
                                   std::vector<std::string> headers) {
    auto base = app::network_http_client(origin);
    if (!base) return std::unexpected(base.error());
    if (limit.count() == 0 && headers.empty()) return std::move(*base);
    return client_with(*base, limit, std::move(headers));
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
