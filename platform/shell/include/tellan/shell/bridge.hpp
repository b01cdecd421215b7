// The IPC bridge between the page and the program: the script the shell injects into the
// app's own pages, the form of the messages the page posts, and the texts sent back.
//
// Inside the page: window.__TELLAN_DESKTOP__ (presence flag), window.__TELLAN_IPC__ with
// invoke(cmd, args) -> promise, Channel (serialised as "__CHANNEL__:<id>"),
// transformCallback(fn, once), unregisterCallback(id) and convertFileSrc(value, scheme).
//
// A call whose message text is small is posted to the script message handler. A larger one
// goes as the body of a POST to <app origin>/__tellan_ipc__/<command, percent-encoded>,
// marked by the header Tellan-IPC ("json": the body is the message as it would be posted;
// "bytes": the body is the raw payload), and is answered by a response whose body is the value and whose
// header Tellan-IPC-Reply is "resolve" or "reject"; a request that is refused gets another
// status with the reason as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tellan/base/json/value.hpp"
#include "tellan/shell/shell_types.hpp"

namespace tellan::shell {

// Name of the script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandler = "tellan";
// The function through which the shell delivers callback messages into the page.
inline constexpr std::string_view kBridgeDeliver = "__TELLAN_IPC_DELIVER__";
// The function that takes a batch of messages as one JSON text: [id, payload, id, payload...].
inline constexpr std::string_view kBridgeDeliverBatch = "__TELLAN_IPC_DELIVER_BATCH__";
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// Calls whose message text is at least this long take the POST road.
inline constexpr std::size_t kLargeCall = 128 * 1024;
inline constexpr std::string_view kCallPath = "/__tellan_ipc__/";
inline constexpr std::string_view kCallHeader = "Tellan-IPC";
inline constexpr std::string_view kReplyHeader = "Tellan-IPC-Reply";
// Milliseconds of one page task spent on delivered messages before the rest wait for the next.
inline constexpr int kDeliverySliceMs = 8;
// The largest message either road takes, in bytes.
inline constexpr std::size_t kCallLimit = std::size_t(256) << 20;

// The bridge script; it installs itself only in pages whose origin is `app_origin`.
std::string bridge_script(std::string_view app_origin);

// Bytes the page sent without JSON encoding (an ArrayBuffer or typed array).
struct RawPayload {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const RawPayload&, const RawPayload&) = default;
};

using CallPayload = std::variant<json::Value, RawPayload>;

struct BridgeMessage {
    std::string command;
    CallPayload payload;
};

// Reads one message posted by the bridge: {"cmd": name, "args": value} or {"cmd": name, "raw": base64}.
ShellResult<BridgeMessage> parse_bridge_message(std::string_view text);

// What decides whether a request for the call path is taken: its method, its Tellan-IPC and
// Referer headers (the address of the document that sent it; WebKit sends a custom scheme no
// Origin header) and the address of the page shown by the web view that sent it.
struct CallRequest {
    std::string_view method;
    std::string_view marker;
    std::string_view referer;
    std::string_view page_url;
};

struct CallRefusal {
    int status = 403;
    std::string reason;
};

// Nothing when the request may be read as a call of a page of `app_origin`.
std::optional<CallRefusal> call_request_refusal(const CallRequest& request, std::string_view app_origin);

// Reads a call that came as a POST: `path` as requested (under kCallPath), `marker` the
// Tellan-IPC header, `body` the request body.
ShellResult<BridgeMessage> read_call_request(std::string_view path, std::string_view marker,
                                             std::vector<std::uint8_t> body);

// The refusal text of a message larger than `limit` bytes.
std::string call_too_large(std::size_t limit);

// The text that settles the page's promise: resolved with, or rejected with, a JSON value.
std::string bridge_reply(bool ok, std::string_view value_json);

// Script that delivers one message to the page callback `id`.
std::string bridge_delivery(std::uint64_t id, std::string_view payload_json);

// One message of a batch: `id,payload`.
std::string bridge_batch_entry(std::uint64_t id, std::string_view payload_json);

// The callback id of a channel argument ("__CHANNEL__:<id>"), or nothing.
std::optional<std::uint64_t> channel_id(const json::Value& argument);

}  // namespace tellan::shell
