// The HTTP client of every OAuth exchange: HTTPS or loopback HTTP endpoints only, the user's
// proxy on every attempt, at most six redirects and only within the first origin, answers of
// at most 1 MiB.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tellan/base/http/client.hpp"

namespace tellan::mcp_oauth {

struct OAuthRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // Discovery probes take redirect answers back instead of having them followed.
    bool hand_back_redirects = false;
    // Only the status and headers are wanted: the body is not read (an MCP server may answer
    // a probe with an event stream that never ends).
    bool head_only = false;
};

struct OAuthResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    const std::string* header(std::string_view name) const;
};

inline constexpr std::size_t kMaxOAuthBody = 1048576;

class GuardedOAuthClient {
public:
    struct Options {
        // The proxy for an address (none: direct), or the settings' error text.
        std::function<std::expected<std::optional<std::string>, std::string>(const std::string& url)> proxy_for;
        std::chrono::milliseconds timeout{20000};
        // Test seam, never filled from user settings.
        std::vector<std::string> connect_to;
    };
    GuardedOAuthClient();
    explicit GuardedOAuthClient(Options options) : options_(std::move(options)) {}

    // The final answer, or an English failure text.
    std::expected<OAuthResponse, std::string> execute(OAuthRequest request) const;

    // An endpoint the client talks to: HTTPS, or HTTP to localhost, 127.0.0.1 or [::1];
    // never with user name, password or fragment.
    static bool endpoint_allowed(std::string_view url);

    const Options& options() const { return options_; }

private:
    Options options_;
};

}  // namespace tellan::mcp_oauth
