// The IPC bridge between the page and the program: the script the shell injects into the
// app's own pages, the form of the messages the page posts, and the texts sent back.
//
// Inside the page: window.__TELLAN_DESKTOP__ (presence flag), window.__TELLAN_IPC__ with
// invoke(cmd, args) -> promise, Channel (serialised as "__CHANNEL__:<id>"),
// transformCallback(fn, once), unregisterCallback(id) and convertFileSrc(value, scheme).
#pragma once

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
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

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

// The text that settles the page's promise: resolved with, or rejected with, a JSON value.
std::string bridge_reply(bool ok, std::string_view value_json);

// Script that delivers one message to the page callback `id`.
std::string bridge_delivery(std::uint64_t id, std::string_view payload_json);

// The callback id of a channel argument ("__CHANNEL__:<id>"), or nothing.
std::optional<std::uint64_t> channel_id(const json::Value& argument);

}  // namespace tellan::shell
