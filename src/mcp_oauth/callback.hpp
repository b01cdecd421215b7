// The loopback listener of one browser sign-in: a small poll() server on 127.0.0.1 that hands
// over one request at a time, the check that a request is this sign-in's callback, and the
// plain-text replies written on the request's connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tellan::mcp_oauth {

struct CallbackRequest {
    int fd = -1;  // the connection; closed by the reply
    std::string method;
    std::string target;  // as received
    std::vector<std::pair<std::string, std::string>> headers;
    CallbackRequest() = default;
    CallbackRequest(CallbackRequest&& o) noexcept
        : fd(std::exchange(o.fd, -1)), method(std::move(o.method)), target(std::move(o.target)), headers(std::move(o.headers)) {}
    ~CallbackRequest();
};

class CallbackServer {
public:
    // Binds 127.0.0.1 at `port` (0: the system's choice).
    static std::expected<CallbackServer, std::string> bind(std::uint16_t port);
    CallbackServer(CallbackServer&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
    ~CallbackServer();
    std::uint16_t port() const { return port_; }
    // The next request within `limit`, or nothing.
    std::optional<CallbackRequest> next(std::chrono::milliseconds limit);

private:
    CallbackServer(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Writes the whole reply and closes the connection; write errors are ignored.
void oauth_callback_reply(CallbackRequest& request, int status, std::string_view body);

// The reply's bytes.
std::string oauth_callback_reply_text(int status, std::string_view body);

struct CallbackExpectation {
    std::uint16_t port = 0;
    std::string state;
    std::optional<std::string> issuer;
    bool issuer_parameter = false;  // the server promised `iss` on every callback
};

// The callback address when the request is this sign-in's callback.
std::optional<std::string> oauth_callback_check(const CallbackRequest& request, const CallbackExpectation& expected);

inline constexpr std::string_view kInvalidCallbackPage = "Invalid authorization callback";
inline constexpr std::string_view kCompletedPage = "Tellan Agent authorization completed. You may close this page.";
inline constexpr std::string_view kNotSavedPage = "Tellan Agent authorization was not saved. Return to the app and retry.";

}  // namespace tellan::mcp_oauth
