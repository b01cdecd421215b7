// The one HTTP client of an online read or discovery: every request on the service's
// origin, redirects followed here and tested again, the secret query pairs and saved
// headers added to each request, and budgets of 200 fetches and 32 MiB of bodies.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "online_inputs/online_address.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/http/guarded_fetch.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::online_inputs {

inline constexpr std::uint64_t kMaxOnlineRequests = 200;
inline constexpr std::uint64_t kMaxOnlineBytes = 33'554'432;

struct OnlineResponse {
    std::string body;
    std::string contentType;                // empty when missing or not visible ASCII
    std::optional<std::string> contentCrs;  // absent when missing or not visible ASCII
};

struct OnlineClientOptions {
    std::optional<std::string> proxy;  // none: direct
    // Agent-chosen addresses: every hop's host must resolve to public addresses only, and the
    // connection is pinned to the tested ones. `guard` carries the resolver seam for tests.
    bool public_only = false;
    http::GuardedFetchOptions guard;
    std::chrono::milliseconds timeout{45'000};
    // A read abandoned by its task: no further request starts and the answer being received
    // is dropped at its next bytes.
    std::shared_ptr<const std::atomic<bool>> cancel;
};

// Fetches may run on several threads at once; the budgets hold across them.
class OnlineClient {
public:
    OnlineClient(http::Url address, std::map<std::string, std::string> headers, SensitiveQuery query,
                 OnlineClientOptions options = {});
    OnlineClient(OnlineClient&& other) noexcept;
    OnlineClient& operator=(OnlineClient&& other) noexcept;

    const http::Url& address() const { return address_; }
    std::uint64_t requests() const { return requests_.load(); }
    std::uint64_t bytes_received() const { return bytes_received_.load(); }
    bool carries_credentials() const { return !headers_.empty() || !query_.empty(); }
    void set_proxy(std::optional<std::string> proxy) { options_.proxy = std::move(proxy); }

    Result<OnlineResponse> fetch(http::Url address);
    // fetch, then JSON, the declared-CRS test and the `error` member test.
    Result<json::Value> fetch_json(http::Url address);

private:
    http::Url address_;
    std::map<std::string, std::string> headers_;
    SensitiveQuery query_;
    OnlineClientOptions options_;
    std::atomic<std::uint64_t> requests_ = 0;
    std::atomic<std::uint64_t> bytes_received_ = 0;
};

// An answer read as JSON as fetch_json does: JSON, the declared-CRS test and the `error`
// member test.
Result<json::Value> online_json_answer(const OnlineResponse& response);

// A body's text after a leading UTF-8 byte-order mark, which services put before JSON and XML.
std::string_view without_byte_order_mark(std::string_view body);

// A client for a data address typed by the user: its sensitive pairs move into the secret
// query map.
Result<OnlineClient> open_online_address(std::string_view url, OnlineClientOptions options = {});

// The checked request headers, names in lower case.
Result<std::map<std::string, std::string>> online_request_headers(const std::map<std::string, std::string>& headers);

}  // namespace tellan::online_inputs
