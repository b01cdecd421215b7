// Requests to the gateway and the coded errors of its refusals.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/service_state.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::services {

// The program's code and text for a gateway refusal on `path`.
CommandError gateway_error_map(std::uint16_t status, std::string_view path, std::string_view gateway_code);
CommandError gateway_error_from_body(std::uint16_t status, std::string_view path, const json::Value& body);

// An answer as received: status, headers and the whole body, or how reading it failed.
struct GatewayAnswer {
    long status = 0;
    http::StreamReceiver::Headers headers;
    std::string body;
    bool body_broken = false;  // the body stopped arriving after the head
};
Result<json::Value> gateway_read_answer(const GatewayAnswer& answer, std::string_view path);

// Origins, fresh tokens and a new client carrying the bearer token and the extra header lines;
// `limit` in place of the 55 s when given.
inline constexpr std::string_view kJsonContent = "Content-Type: application/json";
struct GatewayClient {
    ServiceConfig config;
    http::Client client;
};
Result<GatewayClient> gateway_client(const ServiceState& state, std::vector<std::string> headers,
                                     std::chrono::milliseconds limit = {});

// One authorised request: GET without a body, POST with one. Fresh tokens, a new client.
Result<json::Value> gateway_request_json(const ServiceState& state, std::string_view path,
                                         std::optional<json::Value> body = std::nullopt);

// Sends `method` to `url` and collects the answer; no answer gives nothing. When
// `skip_body` says so for the head, the body is left unread.
std::optional<GatewayAnswer> exchange(const http::Client& client, const std::string& method, const std::string& url,
                                      const std::string* body,
                                      const std::function<bool(long status)>& skip_body = nullptr);

// The first header of that lower-case name.
const std::string* find_header(const http::StreamReceiver::Headers& headers, std::string_view name);

}  // namespace tellan::services
