// The injected IPC bridge and the texts exchanged with it.
#include "tellan/shell/bridge.hpp"

#include <charconv>

#include <fmt/format.h>

#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/writer.hpp"
#include "tellan/base/text.hpp"

namespace tellan::shell {

namespace {

// Kept as one literal so that the page sees exactly this text; @ORIGIN@, @HANDLER@,
// @DELIVER@, @DELIVER_BATCH@, @CHANNEL@, @CALL_PATH@, @CALL_HEADER@ and @REPLY_HEADER@ are replaced by JSON
// strings, @LARGE@ and @SLICE@ by numbers.
constexpr std::string_view kBridgeTemplate = R"JS((() => {
  "use strict";
  if (window.location.origin !== @ORIGIN@) return;
  if (Object.prototype.hasOwnProperty.call(window, "__TELLAN_IPC__")) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers[@HANDLER@];
  if (!port) return;
  const post = port.postMessage.bind(port);
  const request = typeof window.fetch === "function" ? window.fetch.bind(window) : null;
  const callbacks = new Map();
  let nextId = 1;
  const transformCallback = (fn, once = false) => {
    const id = nextId++;
    callbacks.set(id, { fn, once: Boolean(once) });
    return id;
  };
  const unregisterCallback = (id) => { callbacks.delete(id); };
  const run = (id, payload) => {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try {
      if (typeof entry.fn === "function") entry.fn(payload);
    } catch (error) {
      console.error(error);
    }
  };
  // Messages are handed on at once until a task has spent its share of a frame on them; the
  // rest wait, in order, for later tasks, so that the page draws in between. A batch's text is
  // parsed only when its turn comes, one at a time. An answer settles only after the messages
  // that came before it.
  const chunks = [];  // { list, at }: a batch (its text until parsed) and the next message in it
  let head = 0;
  let sliceEnd = 0;
  let scheduled = false;
  const waiting = [];
  const pending = () => head < chunks.length;
  const schedule = () => {
    if (!scheduled) scheduled = true, setTimeout(work, 0);
  };
  // Hands on messages until the slice ends; true once none is left.
  const handOn = () => {
    while (head < chunks.length) {
      if (performance.now() >= sliceEnd) return false;
      const chunk = chunks[head];
      if (typeof chunk.list === "string") {
        try {
          chunk.list = JSON.parse(chunk.list);
        } catch (error) {
          console.error(error);
          chunk.list = [];
        }
      }
      if (chunk.at >= chunk.list.length) {
        chunks[head++] = undefined;
        continue;
      }
      const at = chunk.at;
      chunk.at += 2;
      run(chunk.list[at], chunk.list[at + 1]);
    }
    chunks.length = 0;
    head = 0;
    return true;
  };
  const work = () => {
    scheduled = false;
    sliceEnd = performance.now() + @SLICE@;
    if (!handOn()) return schedule();
    sliceEnd = 0;
    while (waiting.length > 0 && !pending()) waiting.shift()();
  };
  const take = (list) => {
    const idle = !pending();
    chunks.push({ list, at: 0 });
    if (!idle) return;
    if (sliceEnd === 0) {
      sliceEnd = performance.now() + @SLICE@;
      queueMicrotask(() => { if (!pending() && !scheduled) sliceEnd = 0; });
    }
    if (!handOn()) schedule();
  };
  const deliver = (id, payload) => take([id, payload]);
  // Batches as JSON texts: [id, payload, id, payload...] each.
  const deliverBatch = (...texts) => {
    for (const text of texts) take(text);
  };
  const delivered = () => (pending() ? new Promise((resolve) => waiting.push(resolve)) : null);
  class Channel {
    #id;
    constructor(onmessage) {
      this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
      this.#id = transformCallback((message) => this.onmessage(message));
    }
    get id() { return this.#id; }
    toJSON() { return @CHANNEL@ + this.#id; }
  }
  const toBase64 = (bytes) => {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  };
  // A large call goes as a request body: the page's side of it is far cheaper to carry.
  const send = async (cmd, kind, body) => {
    const response = await request(@ORIGIN@ + @CALL_PATH@ + encodeURIComponent(cmd),
                                   { method: "POST", headers: { [@CALL_HEADER@]: kind }, body, cache: "no-store" });
    const text = await response.text();
    await delivered();
    if (response.status !== 200) throw text;
    const value = JSON.parse(text);
    if (response.headers.get(@REPLY_HEADER@) === "resolve") return value;
    throw value;
  };
  const large = (cmd, size) => request !== null && typeof cmd === "string" && size >= @LARGE@;
  const invoke = async (cmd, args = {}) => {
    let envelope;
    let bytes = null;
    if (args instanceof ArrayBuffer) bytes = new Uint8Array(args);
    else if (ArrayBuffer.isView(args)) bytes = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    if (bytes !== null) {
      if (large(cmd, Math.ceil(bytes.byteLength / 3) * 4)) return send(cmd, "bytes", bytes);
      envelope = JSON.stringify({ cmd, raw: toBase64(bytes) });
    } else {
      envelope = JSON.stringify({ cmd, args: args === undefined ? {} : args });
      if (large(cmd, envelope.length)) return send(cmd, "json", envelope);
    }
    const reply = JSON.parse(await post(envelope));
    await delivered();
    if (reply.ok) return reply.value;
    throw reply.value;
  };
  const convertFileSrc = (value, scheme) =>
    String(scheme) + "://localhost/" + encodeURIComponent(String(value));
  const define = (name, value) =>
    Object.defineProperty(window, name, { value, writable: false, configurable: false, enumerable: false });
  define("__TELLAN_IPC__", Object.freeze({ invoke, Channel, transformCallback, unregisterCallback, convertFileSrc }));
  define(@DELIVER@, deliver);
  define(@DELIVER_BATCH@, deliverBatch);
  define("__TELLAN_DESKTOP__", true);
})();
)JS";

// The result carries its own quotes, so it can stand as a string literal in the script or inside
// window[...] without the caller adding any.
std::string json_string(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

// The search resumes after the inserted text, so a replacement that contains the token is not
// expanded again and the loop ends. The token must not be empty: an empty one matches at every
// position and the loop would go on forever.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Returns the six-bit value of one digit, 0 to 63, or -1 for any other character. That includes
// '=', which the caller must handle before it asks here.
int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict decoder for the text the page's toBase64 makes: whole groups of four, no line breaks or
// spaces, '=' only at the very end. Empty text gives an empty vector, not an error.
ShellResult<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected("raw payload is not base64");
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int d[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // Padding counts only as the third or fourth character of the last group. An '='
            // anywhere else falls through to base64_digit, gets -1 and is refused.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                d[k] = 0;
                ++padding;
                continue;
            }
            // Once one '=' has been seen, a digit may no longer follow, so "TQ=A" fails here
            // although each of its characters is acceptable in some place.
            if (padding > 0 || (d[k] = base64_digit(c)) < 0) return std::unexpected("raw payload is not base64");
        }
        // Four six-bit digits make 24 bits, read out as three bytes from the top. "TQ==" gives 19,
        // 16, 0, 0, so n is 0x4D0000; with a padding of 2 only the first byte, 0x4D, is kept.
        std::uint32_t n = (d[0] << 18) | (d[1] << 12) | (d[2] << 6) | d[3];
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

}  // namespace

// Builds the text to inject for one origin. The tokens stand bare in the template, since the
// strings put in their place bring their own quotes and the two numbers need none.
std::string bridge_script(std::string_view app_origin) {
    std::string script(kBridgeTemplate);
    replace_all(script, "@ORIGIN@", json_string(app_origin));
    replace_all(script, "@HANDLER@", json_string(kBridgeHandler));
    // The closing @ belongs to each token, so @DELIVER@ does not match inside @DELIVER_BATCH@ and
    // these two passes do not disturb each other.
    replace_all(script, "@DELIVER_BATCH@", json_string(kBridgeDeliverBatch));
    replace_all(script, "@DELIVER@", json_string(kBridgeDeliver));
    replace_all(script, "@CHANNEL@", json_string(kChannelPrefix));
    replace_all(script, "@CALL_PATH@", json_string(kCallPath));
    replace_all(script, "@CALL_HEADER@", json_string(kCallHeader));
    replace_all(script, "@REPLY_HEADER@", json_string(kReplyHeader));
    replace_all(script, "@LARGE@", std::to_string(kLargeCall));
    replace_all(script, "@SLICE@", std::to_string(kDeliverySliceMs));
    return script;
}

// Reads the envelope that the page's invoke builds: "cmd" with either "raw", base64 text, or
// "args", any JSON value. Each failure comes back as a text and no partly filled message gets out.
ShellResult<BridgeMessage> parse_bridge_message(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected("bridge message is not JSON: " + value.error());
    if (!value->is_object()) return std::unexpected("bridge message is not an object");
    const json::Value* cmd = value->find("cmd");
    if (!cmd || !cmd->is_string() || cmd->as_string().empty())
        return std::unexpected("bridge message has no command name");
    // The payload starts as an empty object, so a message with neither "raw" nor "args" still
    // carries arguments a command can look into.
    BridgeMessage message{cmd->as_string(), json::Value(json::Object{})};
    // "raw" wins when both keys are present, and a "raw" that is not a string is an error, not a
    // reason to fall back on "args".
    if (const json::Value* raw = value->find("raw")) {
        if (!raw->is_string()) return std::unexpected("raw payload is not base64");
        auto bytes = decode_base64(raw->as_string());
        if (!bytes) return std::unexpected(bytes.error());
        message.payload = RawPayload{std::move(*bytes)};
    } else if (json::Value* args = value->find("args")) {
        // The parsed document is local and not read again, so the arguments can be moved out of it
        // instead of copied.
        message.payload = std::move(*args);
    }
    return message;
}

// Decides from method, marker and addresses alone whether a call may go on; the body plays no
// part. An empty result means go on, otherwise the refusal holds the HTTP status and text to
// answer with.
std::optional<CallRefusal> call_request_refusal(const CallRequest& request, std::string_view app_origin) {
    if (request.method != "POST") return CallRefusal{405, "bridge calls are taken only as POST"};
    // These are the two kinds the page's send puts in the header. Any other value, an empty one
    // included, is refused, which read_call_request relies on when it treats everything but
    // "bytes" as JSON.
    if (request.marker != "json" && request.marker != "bytes")
        return CallRefusal{403, fmt::format("not a bridge call: the {} header is missing", kCallHeader)};
    std::string page_prefix = std::string(app_origin) + "/";
    // Both addresses must match, so a request with an empty referer is refused even when the page
    // address is right.
    if (!request.page_url.starts_with(page_prefix) || !request.referer.starts_with(page_prefix))
        return CallRefusal{403, "bridge calls are taken only from the app's own pages"};
    return std::nullopt;
}

// Turns a large call sent as a request body into the same BridgeMessage that parse_bridge_message
// makes from a posted one, so later code need not know which way it came.
ShellResult<BridgeMessage> read_call_request(std::string_view path, std::string_view marker,
                                             std::vector<std::uint8_t> body) {
    if (!path.starts_with(kCallPath)) return std::unexpected("bridge message has no command name");
    path.remove_prefix(kCallPath.size());
    // The page puts the name through encodeURIComponent, so a command "a/b" arrives as "a%2Fb" and
    // has to be decoded before it is used or compared.
    auto decoded = text::percent_decode_strict(path);
    if (!decoded) return std::unexpected("bridge message has a malformed command name");
    std::string command = std::move(*decoded);
    if (command.empty()) return std::unexpected("bridge message has no command name");
    // For bytes the body is the payload itself, moved in without base64 or JSON, and the command
    // name comes from the path alone.
    if (marker == "bytes") return BridgeMessage{std::move(command), RawPayload{std::move(body)}};
    auto message = parse_bridge_message(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    // A JSON body names its command a second time, and the call goes on only when both names
    // agree. A parse error skips this test and is returned as it is.
    if (message && message->command != command) return std::unexpected("bridge message names another command");
    return message;
}

std::string call_too_large(std::size_t limit) {
    return fmt::format("bridge message is larger than {} bytes", limit);
}

// value_json goes in unescaped, so it must already be one complete JSON text. With true and 5 the
// reply is {"ok":true,"value":5}; the page's invoke returns the value when ok is true and throws
// it otherwise.
std::string bridge_reply(bool ok, std::string_view value_json) {
    return fmt::format(R"({{"ok":{},"value":{}}})", ok ? "true" : "false", value_json);
}

// Makes a script statement, not JSON: it calls the deliver function the bridge defined on window.
// The payload is spliced in as source, so it must be a complete JSON text.
std::string bridge_delivery(std::uint64_t id, std::string_view payload_json) {
    return fmt::format("window[{}]({}, {});", json_string(kBridgeDeliver), id, payload_json);
}

// Gives one id and payload pair without brackets, such as 7,{"a":1}. Entries joined by commas and
// put in brackets form the flat list that deliverBatch takes, where the page steps two elements
// per message.
std::string bridge_batch_entry(std::uint64_t id, std::string_view payload_json) {
    return fmt::format("{},{}", id, payload_json);
}

// The inverse of the page's Channel.toJSON, which writes the prefix followed by the callback id.
// Anything that does not have exactly that form is an ordinary argument and gives an empty result.
std::optional<std::uint64_t> channel_id(const json::Value& argument) {
    if (!argument.is_string()) return std::nullopt;
    std::string_view text = argument.as_string();
    if (!text.starts_with(kChannelPrefix)) return std::nullopt;
    text.remove_prefix(kChannelPrefix.size());
    std::uint64_t id = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The whole rest must be digits: "12x" stops before the end, and a sign, a space or a number
    // too big for 64 bits is refused as well.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return id;
}

}  // namespace tellan::shell
