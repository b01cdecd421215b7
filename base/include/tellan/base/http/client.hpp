// Blocking HTTP client on libcurl. The proxy is always set explicitly on every handle:
// none means a direct connection, so libcurl never reads the proxy variables by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tellan::http {

// The two ends of a connection a request is about to go out on, as numeric addresses.
struct ConnectionEnds {
    std::string peer_address;
    std::uint16_t peer_port = 0;
    std::string local_address;
    std::uint16_t local_port = 0;
};

struct ClientOptions {
    // Whole-request limit; zero means none.
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds connect_timeout{0};
    // A transfer that receives no byte for this long fails; zero means no such limit.
    std::chrono::seconds stall_limit{0};
    std::string user_agent;  // no User-Agent header when empty
    bool follow_redirects = false;
    // Followed redirects may lead to https addresses only.
    bool https_redirects_only = false;
    std::vector<std::string> headers;  // "Name: value"
    // The proxy for every scheme, or none for a direct connection.
    std::optional<std::string> proxy;
    // Behind the proxy every request, plain http too, goes through a CONNECT tunnel.
    bool proxy_tunnel = false;

    // Test seam, never filled from user settings: an extra CA certificate (PEM file) trusted
    // besides the system's, and "host:port:address" entries that override name resolution.
    // The guarded fetch also pins its tested addresses through `resolve`.
    std::string extra_ca_file;
    std::vector<std::string> resolve;
    // Test seam: "host:port:to-host:to-port" entries that send a connection elsewhere.
    std::vector<std::string> connect_to;

    // When set, asked before each request goes out on a connection, new or reused; false ends
    // the transfer there, before a byte of the request (its headers included) is sent.
    std::function<bool(const ConnectionEnds&)> admit_connection;
};

struct Response {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    const std::string* header(std::string_view name) const;
};

// An answer handed over while it arrives.
struct StreamReceiver {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // The status and headers (names in lower case), once, before the first body bytes;
    // false ends the transfer there.
    std::function<bool(long status, const Headers& headers)> head;
    // Body bytes in the order received; false ends the transfer.
    std::function<bool(std::string_view bytes)> body;
    // When set, called once the bytes of each pass over the connection have gone to `body`
    // (and now and then while the transfer waits).
    std::function<void()> passed;
    // When set, asked as often as `passed` is called (about once a second at least, also while
    // no byte arrives); true ends the transfer as a false from `head` or `body` does.
    std::function<bool()> cancelled;
};

struct StreamEnd {
    long status = 0;        // 0 when no answer head arrived
    bool stopped = false;   // a receiver ended the transfer
    // libcurl's text when the transfer failed; never set when a receiver stopped it.
    std::optional<std::string> error;
    int curl_code = 0;  // libcurl's code of that failure
};

class Client {
public:
    // Fails with libcurl's text when the options (the proxy address, for example) cannot be used.
    static std::expected<Client, std::string> create(ClientOptions options);

    const ClientOptions& options() const { return options_; }

    // The error is libcurl's text for a failed transfer; any status is a response.
    std::expected<Response, std::string> get(const std::string& url) const;
    std::expected<Response, std::string> request(const std::string& method, const std::string& url,
                                                 const std::string* body = nullptr) const;

    // The same request with its answer streamed to `receiver`; the head reaches it also
    // when the answer has no body.
    StreamEnd stream(const std::string& method, const std::string& url, const std::string* body,
                     const StreamReceiver& receiver) const;

    // For transfers on a caller's own libcurl multi handle: installs on `curl_easy` (a CURL*)
    // what every handle of this client gets (time-outs, user agent, headers, the proxy set
    // explicitly, the test seam). Redirects are never followed here. The lists the handle
    // points to belong to the client, which must outlive the transfer.
    void configure_handle(void* curl_easy) const;

private:
    struct Lists;
    Client(ClientOptions options, std::shared_ptr<const Lists> lists)
        : options_(std::move(options)), lists_(std::move(lists)) {}
    ClientOptions options_;
    std::shared_ptr<const Lists> lists_;
};

// Sets `curl_easy`'s address to `request_url(text)`. An address that gives none leaves the
// handle with no address, so its transfer fails as a malformed address does.
void set_request_url(void* curl_easy, std::string_view text);

// The standard reason phrase of an HTTP status, or nullopt when it has none.
std::optional<std::string_view> reason_phrase(long status);

}  // namespace tellan::http
