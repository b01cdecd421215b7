// The HTTP layer every provider uses: a libcurl transport with a pool of kept-alive
// connections, custom headers, retries with exponential backoff and Retry-After, a limit
// per attempt on the wait for the answer's headers, a whole-call limit, a hard cancel,
// JSON exchanges with a capped answer, an event-stream line scanner and base-URL checks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/context.hpp"
#include "llm/error.hpp"
#include "tellan/base/json/value.hpp"

namespace llm::httpclient {

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

class Headers {
public:
    std::vector<std::pair<std::string, std::string>> items;

    // The first value under the name (letter case ignored), or null.
    const std::string* Get(std::string_view name) const;
    std::string Value(std::string_view name) const;
    // Replaces every value under the name.
    void Set(std::string_view name, std::string value);
    void Add(std::string name, std::string value) { items.emplace_back(std::move(name), std::move(value)); }
};

class Body {
public:
    virtual ~Body() = default;
    // Up to `n` bytes; 0 at the clean end of the body.
    virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
    // Ends the transfer; reading is over. Safe to call twice.
    virtual void Close() = 0;
};

struct Request {
    std::string Method;
    std::string URL;
    Headers Header;
    std::shared_ptr<const std::string> Body;  // null: no body
};

struct Response {
    int StatusCode = 0;
    Headers Header;
    std::unique_ptr<httpclient::Body> Body;  // closed when dropped
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual Result<Response> RoundTrip(const Context& ctx, const Request& req) = 0;
};

// The process-wide libcurl transport: keeps idle connections for reuse, sends with Nagle
// off, takes proxies from the environment. Each call has a connection of its own, so a
// cancelled call never closes a connection another call is using.
std::shared_ptr<Transport> DefaultTransport();

class HeaderTransport : public Transport {
public:
    HeaderTransport(std::shared_ptr<Transport> inner, std::map<std::string, std::string> headers)
        : inner_(std::move(inner)), headers_(std::move(headers)) {}
    Result<Response> RoundTrip(const Context& ctx, const Request& req) override;

private:
    std::shared_ptr<Transport> inner_;
    std::map<std::string, std::string> headers_;
};

// One failed attempt: its number from 1, its status (0 without an answer), its error
// (none when an answer came) and the pause before the next attempt.
struct RetryEvent {
    int Attempt = 0;
    int StatusCode = 0;
    Error Err;
    Duration Wait{0};
};

struct RetryConfig {
    int MaxRetries = 0;
    Duration InitialBackoff{0};
    Duration MaxBackoff{0};
    bool Disabled = false;
    std::function<void(const RetryEvent&)> OnRetry;
    Duration PerAttemptTimeout{0};
};

class RetryTransport : public Transport {
public:
    RetryTransport(std::shared_ptr<Transport> inner, RetryConfig config)
        : Inner(std::move(inner)), Config(std::move(config)) {}
    Result<Response> RoundTrip(const Context& ctx, const Request& req) override;

    std::shared_ptr<Transport> Inner;
    RetryConfig Config;
};

// One attempt whose wait for the answer's headers is limited; reading the body is not.
Result<Response> roundTripWithTimeout(Transport& inner, const Context& ctx, const Request& req, Duration limit);

class Client {
public:
    std::shared_ptr<httpclient::Transport> Transport;
    Duration Timeout{0};  // whole call, body included; 0 for none

    Result<Response> Do(const Context& ctx, const Request& req) const;
};

inline constexpr Duration DefaultRequestTimeout = std::chrono::seconds(120);

std::shared_ptr<Client> New(const std::shared_ptr<Client>& base, const std::map<std::string, std::string>& headers,
                            const RetryConfig& config, Duration requestTimeout);

// Answers longer than this fail instead of filling memory.
inline constexpr std::size_t MaxAnswerBytes = std::size_t{64} << 20;

struct JSONResult {
    int Status = 0;
    std::string Body;
    Error Err;
};

// One JSON exchange. A failing status is not an error here: the caller maps it.
JSONResult DoJSON(const Context& ctx, const Client& client, const std::string& method, const std::string& url,
                  const Headers& headers, const std::optional<std::string>& body, tellan::json::Value* target);

// Sends a request whose answer is read as a stream; the body stays open whatever the status.
Result<Response> DoSSERequest(const Context& ctx, const Client& client, const std::string& method,
                              const std::string& url, const Headers& headers, const std::optional<std::string>& body);

// One read of at most `n` bytes (error bodies of streamed calls).
std::string ReadSome(Body& body, std::size_t n);

// Splits a body into lines (a carriage return before the line feed is dropped); a line
// with its end must fit in 8 MiB.
class LineScanner {
public:
    static constexpr std::size_t MaxLine = std::size_t{8} << 20;

    explicit LineScanner(Body& body) : body_(body) {}
    // The next line; nullopt at the end of the body or on a failure (then Err is set).
    std::optional<std::string> Next();
    Error Err() const { return err_; }

private:
    Body& body_;
    std::string buf_;
    std::size_t pos_ = 0;
    bool eof_ = false;
    Error err_;
};

// Yields the text after "data: " of each data line of an event stream.
class SSEScanner {
public:
    static constexpr std::size_t MaxLine = LineScanner::MaxLine;

    explicit SSEScanner(Body& body) : lines_(body) {}
    bool Scan();
    const std::string& Data() const { return data_; }
    Error Err() const { return lines_.Err(); }

private:
    LineScanner lines_;
    std::string data_;
};

// Trims the URL and one trailing slash, and checks its scheme and host.
Result<std::string> ValidateBaseURL(const std::string& raw, const std::string& provider);
// localhost, *.local, 127.0.0.0/8 and ::1.
bool IsLocalBaseURL(const std::string& raw);
// A key must not travel in clear: plain http is refused unless the host is local.
Error CheckKeyTransport(const std::string& baseURL, const std::string& provider, const std::string& apiKey);

// Seconds or an HTTP date relative to `now`; 0 for an empty or unreadable value.
Duration parseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace llm::httpclient
