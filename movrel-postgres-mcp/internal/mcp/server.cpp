// Method dispatch and the standard-input serving loop.
#include "mcp/server.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tellan/base/json/reader.hpp"
#include "textfmt/textfmt.hpp"
#include "tracing/tracer.hpp"

namespace movrel::mcp {

// Answers MCP JSON-RPC requests, read line by line from a descriptor or handed over by an HTTP
// front. Run splits the input into lines for HandleLine, which parses one and calls
// handle_request; handleRequestHTTP enters at that same dispatcher with a context filled in. The
// dispatcher calls the providers and returns a Reply, which finish turns into the response text. A
// request whose _meta names a protocol version counts as modern and gets identity fields merged
// into its result. Run sets the session id under which requests from standard input are traced.
const char* const kInstructions =
    "For PostgreSQL database operations, prefer the tools advertised by this server in tools/list instead of psql "
    "or other shell commands. Use the available MCP tools for schema discovery, query execution, performance "
    "analysis, row counts, and database management. These tools apply the server's connection handling, "
    "authentication, access control, and logging policies automatically.";

namespace {

// Serves both as the initial capacity of the line buffer and as the largest single read.
constexpr std::size_t kInitialLineBuffer = 64 * 1024;
// Limit on the bytes held while looking for a newline, the newline included: a line of 1048575
// bytes passes, one of 1048576 ends the loop with an error.
constexpr std::size_t kMaxLine = 1024 * 1024;

// Names the JSON kind for error texts. Every number kind falls to the default.
const char* kind_word(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::null: return "null";
        case json::Kind::boolean: return "bool";
        case json::Kind::string: return "string";
        case json::Kind::array: return "array";
        case json::Kind::object: return "object";
        default: return "number";
    }
}

// Follows the wording of Go's encoding/json. A method of 5 gives "json: cannot unmarshal number
// into Go struct field JSONRPCRequest.method of type string".
std::string type_error(const json::Value& found, const char* record, const char* field, const char* want) {
    return fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", kind_word(found), record,
                       field, want);
}

// Reads a string member; null and absence leave it empty.
bool read_string(const json::Value& obj, const char* record, const char* field, std::string& out, std::string& err) {
    const json::Value* v = jsontext::Field(obj, field);
    // Returns success without touching out, so the caller's initial value stands and a required
    // member has to be checked for emptiness afterwards.
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) {
        err = type_error(*v, record, field, "string");
        return false;
    }
    out = v->as_string();
    return true;
}

// Params decoded as a record: absent params give an all-empty record; params
// that are not an object fail.
bool params_object(const json::Value* params, const char* record, std::string& err) {
    // Success does not mean there is an object: params may still be null or absent, which is why
    // callers test again before reading members.
    if (params == nullptr || params->is_null() || params->is_object()) return true;
    err = fmt::format("json: cannot unmarshal {} into Go value of type mcp.{}", kind_word(*params), record);
    return false;
}

// The id in the default text form used by trace entries.
std::string id_text(const json::Value& id) {
    switch (id.kind()) {
        // Text for the trace only; the answer itself carries a JSON null.
        case json::Kind::null: return "<nil>";
        case json::Kind::string: return id.as_string();
        case json::Kind::boolean: return id.as_bool() ? "true" : "false";
        case json::Kind::array:
        case json::Kind::object: return jsontext::Encode(id, false);
        default: return textfmt::FormatFloatG(id.to_f64());
    }
}

// Untyped numbers are double-precision on this wire: an echoed id is written in
// the shortest form of its double.
void write_id(jsontext::Out& out, const json::Value& id) {
    // A large integer id can change on the way: 9007199254740993 has no exact double and goes back
    // as 9007199254740992.
    if (id.is_number()) out.Float(id.to_f64());
    else out.Value(id);
}

// Uses the steady clock, so a change of the system time during a call cannot distort the duration.
std::int64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// What the dispatcher needs from _meta: a non-empty version makes the request modern, and a modern
// request must also have sent capabilities.
struct Meta {
    std::string protocol_version;
    bool has_capabilities = false;
};

// The _meta member of params; any failure means no meta.
std::optional<Meta> extract_meta(const json::Value* params) {
    if (params == nullptr || !params->is_object()) return std::nullopt;
    const json::Value* meta = jsontext::Field(*params, "_meta");
    if (meta == nullptr || meta->is_null()) return std::nullopt;
    if (!meta->is_object()) return std::nullopt;
    Meta out;
    std::string err;
    // A member of the wrong type discards the whole _meta without an error, so the request goes on
    // as one that is not modern.
    if (!read_string(*meta, "RequestMeta", "io.modelcontextprotocol/protocolVersion", out.protocol_version, err)) {
        return std::nullopt;
    }
    // The log level is checked for its type and then dropped.
    std::string level;
    if (!read_string(*meta, "RequestMeta", "io.modelcontextprotocol/logLevel", level, err)) return std::nullopt;
    if (const auto* info = jsontext::Field(*meta, "io.modelcontextprotocol/clientInfo");
        info != nullptr && !info->is_null() && !info->is_object()) {
        return std::nullopt;
    }
    const auto* caps = jsontext::Field(*meta, "io.modelcontextprotocol/clientCapabilities");
    if (caps != nullptr && !caps->is_null() && !caps->is_object()) return std::nullopt;
    // An empty object counts as present; null counts as missing.
    out.has_capabilities = caps != nullptr && !caps->is_null();
    return out;
}

// The content with each item also naming its URI and type, as MCP clients
// require of resource contents.
std::string encode_read_result(const ResourceContent& r) {
    jsontext::Out out(true);
    out.BeginObject();
    out.Member("uri", r.uri);
    if (!r.mimeType.empty()) out.Member("mimeType", r.mimeType);
    out.Key("contents");
    out.BeginArray();
    for (const auto& item : r.contents) {
        out.BeginObject();
        out.Member("uri", r.uri);
        if (!r.mimeType.empty()) out.Member("mimeType", r.mimeType);
        out.Member("type", item.type);
        out.Member("text", item.text);
        out.EndObject();
    }
    out.EndArray();
    out.EndObject();
    return out.Take();
}

// Announces tools and extensions in any case, but resources and prompts only when their provider
// is set, in step with the methods that refuse to run without one.
std::string capabilities(bool resources, bool prompts) {
    json::Object caps;
    caps["tools"] = json::Object{};
    caps["extensions"] = json::Object{};
    if (resources) caps["resources"] = json::Object{};
    if (prompts) caps["prompts"] = json::Object{};
    return jsontext::Encode(json::Value(std::move(caps)));
}

// Used where the result is put together as text; finish builds the same two members as a value for
// merged results.
std::string server_info() {
    jsontext::Out out;
    out.BeginObject();
    out.Member("name", kServerName);
    out.Member("version", kServerVersion);
    out.EndObject();
    return out.Take();
}

}  // namespace

std::string NegotiateProtocolVersion(std::string_view requested) {
    if (requested.empty()) return "2025-11-25";
    std::string chosen;
    for (const auto& v : kInitializeProtocolVersions) {
        // Keeps the last listed version that is not above the requested one. The comparison is by
        // text, which orders dates written as year-month-day correctly.
        if (v <= requested) chosen = v;
    }
    // A request older than every listed version gets the first of the list rather than an error.
    return chosen.empty() ? kInitializeProtocolVersions.front() : chosen;
}

// Outcome of one request before the JSON-RPC envelope is added. Either result or the code, message
// and data group counts, depending on error. The strings result and data are already JSON and are
// pasted into the response as they are, so raw text must be encoded first.
struct Server::Reply {
    bool error = false;
    std::string result;  // encoded result
    int code = 0;
    std::string message;
    std::optional<std::string> data;  // encoded data
    bool merge = false;               // modern request: add the identity fields
    // Has an effect only together with merge.
    bool cacheable = false;

    // Fills the first two members by position, so error and result must stay first and in this
    // order.
    static Reply Result(std::string r) { return {false, std::move(r)}; }
    static Reply Error(int code, std::string message, std::optional<std::string> data = std::nullopt) {
        Reply r;
        r.error = true;
        r.code = code;
        r.message = std::move(message);
        r.data = std::move(data);
        return r;
    }
    // For data that is plain text: encodes it as a JSON string, as Error expects.
    static Reply ErrorText(int code, std::string message, const std::string& text) {
        return Error(code, std::move(message), jsontext::Encode(json::Value(text)));
    }
};

// Returns nothing for an empty line and for a notification. Any other line gets exactly one
// response, including one that does not parse.
std::optional<std::string> Server::HandleLine(std::string_view line) {
    if (line.empty()) return std::nullopt;
    auto parsed = json::parse(line);
    // Stays null when the line cannot be read as a request, and the error response then carries a
    // null id.
    json::Value id;
    Reply reply;
    bool answer = true;
    if (!parsed || !parsed->is_object()) {
        std::string message = parsed ? fmt::format("json: cannot unmarshal {} into Go value of type mcp.JSONRPCRequest",
                                                   kind_word(*parsed))
                                     : parsed.error();
        reply = Reply::ErrorText(-32700, "Parse error", message);
    } else {
        const json::Value& request = *parsed;
        std::string jsonrpc, method, err;
        // The second read is skipped when the first fails, so err describes the first mismatch.
        bool ok = read_string(request, "JSONRPCRequest", "jsonrpc", jsonrpc, err) &&
                  read_string(request, "JSONRPCRequest", "method", method, err);
        if (const auto* v = jsontext::Field(request, "id")) id = *v;
        if (!ok) {
            // Drops an id that was already read, so every parse error is answered with a null id.
            id = json::Value();
            // Comes before the notification test, so a request with a wrongly typed method is
            // answered even when it has no id.
            reply = Reply::ErrorText(-32700, "Parse error", err);
        } else if (request.find("id") == nullptr) {
            // Skips the dispatcher altogether, so a tools/call without an id runs no tool. An
            // explicit null id is a request and is answered.
            answer = false;  // a notification
        } else {
            const json::Value* params = jsontext::Field(request, "params");
            // The empty context marks a caller without token or user; the last argument selects
            // the standard-input wording and trace session.
            reply = handle_request(Context{}, id, method, params, false);
        }
    }
    if (!answer) return std::nullopt;
    return finish(id, reply);
}

// Wraps a reply in the JSON-RPC envelope, adding the modern identity fields to a successful result
// first. It may rewrite reply.result, which is why the reply is taken by reference.
std::string Server::finish(const json::Value& id, Reply& reply) {

    if (!reply.error && reply.merge) {
        auto value = json::parse(reply.result);
        // A result that is not an object cannot take extra members and goes out unchanged.
        if (value && value->is_object()) {
            auto& obj = value->as_object();
            obj["resultType"] = "complete";
            if (reply.cacheable) {
                obj["ttlMs"] = json::Value::integer(kCacheTtlMs);
                obj["cacheScope"] = "public";
            }
            json::Value meta = json::Object{};
            // Starts from the result's own _meta, so its other entries survive; just the server
            // information is set or replaced.
            if (auto it = obj.find("_meta"); it != obj.end() && it->second.is_object()) meta = it->second;
            meta["io.modelcontextprotocol/serverInfo"] =
                json::object({{"name", kServerName}, {"version", kServerVersion}});
            obj["_meta"] = std::move(meta);
            reply.result = jsontext::Encode(*value);
        }
    }

    std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
    jsontext::Out idout;
    write_id(idout, id);
    out += idout.Text();
    if (reply.error) {
        out += ",\"error\":{\"code\":" + std::to_string(reply.code) + ",\"message\":";
        jsontext::AppendString(out, reply.message, true);
        // Pasted without encoding, since data is JSON already.
        if (reply.data) out += ",\"data\":" + *reply.data;
        out += "}";
    } else {
        out += ",\"result\":" + reply.result;
    }
    out += "}";
    return out;
}

// Runs one method and returns its reply without the envelope. The _meta checks come first and so
// apply to every method, even unknown ones. The http flag picks the trace session and token, some
// error codes and texts, and whether server/discover is merged.
Server::Reply Server::handle_request(const Context& ctx, const json::Value& id, const std::string& method,
                                     const json::Value* params, bool http) {
    // A lasting empty string for the trace_token reference to bind to when there is no HTTP token.
    static const std::string no_token;
    const std::string& trace_session = http ? ctx.tracing_session_id : stdio_session_id_;
    const std::string& trace_token = http ? ctx.token_hash : no_token;
    auto meta = extract_meta(params);
    // A _meta without a version, or one that extract_meta rejected, leaves the request on the
    // older protocol.
    bool modern = meta && !meta->protocol_version.empty();
    if (modern) {
        if (!meta->has_capabilities) {
            return Reply::ErrorText(-32602, "Invalid params",
                                    "io.modelcontextprotocol/clientCapabilities is required in _meta for a modern request");
        }
        bool known = false;
        for (const auto& v : kModernProtocolVersions) known = known || v == meta->protocol_version;
        // The data lists the supported versions next to the requested one, so a client can choose
        // again.
        if (!known) return Reply::Error(-32022, "Unsupported protocol version", UnsupportedVersionData(meta->protocol_version));
    }
    // Builds a success reply that inherits the modern flag. The list methods and resources/read
    // pass true for cacheable, which adds the cache lifetime and scope for modern requests.
    auto done = [&](std::string result, bool cacheable = false) {
        Reply r = Reply::Result(std::move(result));
        r.merge = modern;
        r.cacheable = cacheable;
        return r;
    };
    std::string err;

    if (method == "ping") return done("{}");
    if (method == "initialize") {
        // The handshake belongs to the older protocol; a modern request states its version and
        // capabilities itself.
        if (modern) return Reply::Error(-32601, "Method not found");
        std::string version;
        if (!params_object(params, "InitializeParams", err) ||
            (params && params->is_object() &&
             !read_string(*params, "InitializeParams", "protocolVersion", version, err))) {
            return Reply::ErrorText(-32602, "Invalid params", err);
        }
        if (params && params->is_object()) {
            // The client's capabilities and information are checked for type and then dropped; the
            // version is the one value that shapes the answer.
            const auto* caps = jsontext::Field(*params, "capabilities");
            const auto* info = jsontext::Field(*params, "clientInfo");
            if (caps && !caps->is_null() && !caps->is_object()) {
                return Reply::ErrorText(-32602, "Invalid params",
                                        type_error(*caps, "InitializeParams", "capabilities", "map[string]interface {}"));
            }
            if (info && !info->is_null() && !info->is_object()) {
                return Reply::ErrorText(-32602, "Invalid params",
                                        type_error(*info, "InitializeParams", "clientInfo", "mcp.ClientInfo"));
            }
            if (info && info->is_object()) {
                std::string n, v;
                if (!read_string(*info, "InitializeParams.clientInfo", "name", n, err) ||
                    !read_string(*info, "InitializeParams.clientInfo", "version", v, err)) {
                    return Reply::ErrorText(-32602, "Invalid params", err);
                }
            }
        }
        jsontext::Out out;
        out.BeginObject();
        // An absent version arrives here as an empty string and gets the default.
        out.Member("protocolVersion", NegotiateProtocolVersion(version));
        // The object is left open on purpose: the parts below are appended as ready JSON, each
        // starting with a comma, and the last step adds the closing brace.
        std::string result = out.Take();
        result += ",\"capabilities\":" + capabilities(resources_ != nullptr, prompts_ != nullptr);
        result += ",\"serverInfo\":" + server_info() + ",\"instructions\":";
        jsontext::AppendString(result, kInstructions, true);
        result += "}";
        return Reply::Result(std::move(result));
    }
    if (method == "server/discover") {
        jsontext::Out out;
        out.BeginObject();
        // The identity fields are written by hand because the method also answers requests that
        // are not modern, for which finish adds nothing.
        out.Member("resultType", "complete");
        out.Key("ttlMs");
        out.Int(kCacheTtlMs);
        out.Member("cacheScope", "public");
        out.Key("supportedVersions");
        out.BeginArray();
        for (const auto& v : kModernProtocolVersions) out.String(v);
        out.EndArray();
        // Taken while still open, as in initialize; the second brace of the _meta text closes the
        // whole result.
        std::string result = out.Take();
        result += ",\"capabilities\":" + capabilities(resources_ != nullptr, prompts_ != nullptr);
        result += ",\"_meta\":{\"io.modelcontextprotocol/serverInfo\":" + server_info() + "}}";
        Reply r = Reply::Result(std::move(result));
        // Over standard input the text goes out as built here. Over HTTP a modern request still
        // passes through the merge, which sets the same fields to the same values.
        r.merge = http && modern;
        r.cacheable = r.merge;
        return r;
    }
    if (method == "tools/list") {
        // Asked with the request's context, so the list can differ between callers.
        auto tools = tools_->ListContext(ctx);
        jsontext::Out out;
        out.BeginObject();
        out.Key("tools");
        out.BeginArray();
        for (const auto& t : tools) Write(out, t);
        out.EndArray();
        out.EndObject();
        return done(out.Take(), true);
    }
    if (method == "tools/call") {
        std::string name;
        if (!params_object(params, "ToolCallParams", err) ||
            (params && params->is_object() && !read_string(*params, "ToolCallParams", "name", name, err))) {
            return Reply::ErrorText(-32602, "Invalid params", err);
        }
        // Kept apart from an empty object: when the client sent none, the trace gets no value and
        // the provider a null.
        std::optional<json::Value> arguments;
        if (params && params->is_object()) {
            if (const auto* a = jsontext::Field(*params, "arguments"); a && !a->is_null()) {
                if (!a->is_object()) {
                    return Reply::ErrorText(-32602, "Invalid params",
                                            type_error(*a, "ToolCallParams", "arguments", "map[string]interface {}"));
                }
                arguments = *a;
            }
        }
        auto request_id = id_text(id);
        // Logged before the call, so the trace shows the attempt even if the tool does not return.
        tracing::LogToolCall(trace_session, trace_token, request_id, name, arguments);
        auto start = std::chrono::steady_clock::now();
        auto r = tools_->Execute(ctx, name, arguments ? *arguments : json::Value());
        auto ns = elapsed_ns(start);
        // Encoding the result and parsing it back costs time, so it is done only when tracing is
        // on. It happens after the duration was taken and does not count towards it.
        if (tracing::IsEnabled()) {
            json::Value traced;
            // On failure the traced value stays null and the error message goes in its place.
            if (r) {
                if (auto v = json::parse(Encode(*r, false))) traced = *v;
            }
            tracing::LogToolResult(trace_session, trace_token, request_id, name, traced, r ? "" : r.error().message, ns);
        }
        // Reached when the provider itself fails. A tool that reports its own error through
        // isError goes out as a result below.
        if (!r) return Reply::ErrorText(-32603, http ? "Internal error" : "Tool execution error", r.error().message);
        return done(Encode(*r));
    }
    // The missing provider is reported by transport: -32603 over HTTP, -32601 over standard input.
    auto no_resources = [&] {
        return http ? Reply::Error(-32603, "Resources not available") : Reply::Error(-32601, "Resources not supported");
    };
    if (method == "resources/list") {
        // Tested before any use, since the pointer is null when the server has no resource
        // provider.
        if (resources_ == nullptr) return no_resources();
        jsontext::Out out;
        out.BeginObject();
        out.Key("resources");
        out.BeginArray();
        for (const auto& r : resources_->List()) Write(out, r);
        out.EndArray();
        out.EndObject();
        return done(out.Take(), true);
    }
    if (method == "resources/read") {
        if (resources_ == nullptr) return no_resources();
        std::string uri;
        if (!params_object(params, "ResourceReadParams", err) ||
            (params && params->is_object() && !read_string(*params, "ResourceReadParams", "uri", uri, err))) {
            return Reply::ErrorText(-32602, "Invalid params", err);
        }
        auto request_id = id_text(id);
        tracing::LogResourceRead(trace_session, trace_token, request_id, uri);
        auto start = std::chrono::steady_clock::now();
        auto r = resources_->Read(ctx, uri);
        auto ns = elapsed_ns(start);
        if (tracing::IsEnabled()) {
            json::Value traced;
            if (r) {
                if (auto v = json::parse(Encode(*r, false))) traced = *v;
            }
            tracing::LogResourceResult(trace_session, trace_token, request_id, uri, traced, r ? "" : r.error().message, ns);
        }
        if (!r) {
            // An unknown URI gets its own code, -32602 for a modern request and -32002 otherwise,
            // with the URI as data. Other failures share -32603 and carry the provider's message.
            if (r.error().code == ErrResourceNotFound.code) {
                return Reply::ErrorText(modern ? -32602 : -32002, "Resource not found", uri);
            }
            return Reply::ErrorText(-32603, http ? "Failed to read resource" : "Resource read error",
                                    r.error().message);
        }
        // Uses the encoder that repeats URI and MIME type on each item; the trace above holds the
        // plain record.
        return done(encode_read_result(*r), true);
    }
    if (method == "prompts/list") {
        if (prompts_ == nullptr) return Reply::Error(-32601, "Prompts not supported");
        jsontext::Out out;
        out.BeginObject();
        out.Key("prompts");
        out.BeginArray();
        for (const auto& p : prompts_->List()) Write(out, p);
        out.EndArray();
        out.EndObject();
        return done(out.Take(), true);
    }
    if (method == "prompts/get") {
        if (prompts_ == nullptr) return Reply::Error(-32601, "Prompts not supported");
        std::string name;
        if (!params_object(params, "PromptGetParams", err) ||
            (params && params->is_object() && !read_string(*params, "PromptGetParams", "name", name, err))) {
            return Reply::ErrorText(-32602, "Invalid params", err);
        }
        std::map<std::string, std::string> arguments;
        // A second copy of the arguments as JSON, since the provider takes a string map and the
        // trace a JSON value.
        json::Object traced_args;
        if (params && params->is_object()) {
            if (const auto* a = jsontext::Field(*params, "arguments"); a && !a->is_null()) {
                if (!a->is_object()) {
                    return Reply::ErrorText(-32602, "Invalid params",
                                            type_error(*a, "PromptGetParams", "arguments", "map[string]string"));
                }
                for (const auto& [k, v] : a->as_object()) {
                    // A null argument is passed on as an empty string and not dropped, so the
                    // prompt still sees the key.
                    if (v.is_null()) { arguments[k] = ""; traced_args[k] = ""; continue; }
                    // The first argument that is not a string refuses the whole request, before
                    // anything is traced or executed.
                    if (!v.is_string()) {
                        return Reply::ErrorText(-32602, "Invalid params",
                                                fmt::format("json: cannot unmarshal {} into Go struct field "
                                                            "PromptGetParams.arguments of type string",
                                                            kind_word(v)));
                    }
                    arguments[k] = v.as_string();
                    traced_args[k] = v.as_string();
                }
            }
        }
        auto request_id = id_text(id);
        tracing::LogPromptCall(trace_session, trace_token, request_id, name, json::Value(traced_args));
        auto start = std::chrono::steady_clock::now();
        // The prompt provider gets no context, unlike tools and resources.
        auto r = prompts_->Execute(name, arguments);
        auto ns = elapsed_ns(start);
        if (tracing::IsEnabled()) {
            json::Value traced;
            if (r) {
                if (auto v = json::parse(Encode(*r, false))) traced = *v;
            }
            tracing::LogPromptResult(trace_session, trace_token, request_id, name, traced, r ? "" : r.error().message, ns);
        }
        if (!r) return Reply::ErrorText(-32603, "Prompt execution error", r.error().message);
        return done(Encode(*r));
    }
    if (method == "movrel/listDatabases") {
        if (databases_ == nullptr) return Reply::Error(-32601, "Database management not supported");
        auto r = databases_->ListDatabases(ctx);
        if (!r) return Reply::ErrorText(-32603, "Failed to list databases", r.error().message);
        jsontext::Out out;
        out.BeginObject();
        out.Key("databases");
        out.BeginArray();
        for (const auto& d : r->first) Write(out, d);
        out.EndArray();
        // The second part of the pair is the current database's name, written after the list.
        out.Member("current", r->second);
        out.EndObject();
        return done(out.Take());
    }
    if (method == "movrel/selectDatabase") {
        if (databases_ == nullptr) return Reply::Error(-32601, "Database management not supported");
        std::string name;
        if (!params_object(params, "SelectDatabaseParams", err) ||
            (params && params->is_object() && !read_string(*params, "SelectDatabaseParams", "name", name, err))) {
            return Reply::ErrorText(-32602, "Invalid params", err);
        }
        // A missing, null or empty name ends up empty, and all three are refused here.
        if (name.empty()) return Reply::ErrorText(-32602, "Invalid params", "database name is required");
        auto r = databases_->SelectDatabase(ctx, name);
        jsontext::Out out;
        out.BeginObject();
        // A refused switch is an ordinary result with success false and the reason in error, so
        // clients must look at success and not just for a JSON-RPC error.
        if (!r) {
            out.Key("success");
            out.Bool(false);
            out.Member("error", r.error().message);
        } else {
            // Only a switch that worked is traced.
            tracing::LogDatabaseSwitch(trace_session, trace_token, id_text(id), name, {});
            out.Key("success");
            out.Bool(true);
            out.Member("current", name);
            out.Member("message", "Switched to database: " + name);
        }
        out.EndObject();
        return done(out.Take());
    }
    return Reply::Error(-32601, "Method not found");
}

// Builds an error response for the HTTP front without going through the dispatcher, in the same
// envelope as other answers. The data must be encoded JSON.
Server::HTTPAnswer Server::errorAnswer(const json::Value& id, int code, std::string message,
                                       std::optional<std::string> data) {
    Reply reply = Reply::Error(code, std::move(message), std::move(data));
    return {finish(id, reply), true, code};
}

// Parses a request body without running it, so a caller can look at the method, id and params
// first. It makes the same type checks as HandleLine but returns the failure as a PARSE error
// instead of a response.
tellan::Result<Server::DecodedRequest> Server::DecodeRequest(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return tellan::fail("PARSE", parsed.error());
    if (!parsed->is_object()) {
        return tellan::fail("PARSE", fmt::format("json: cannot unmarshal {} into Go value of type mcp.JSONRPCRequest",
                                                 kind_word(*parsed)));
    }
    DecodedRequest out;
    std::string jsonrpc, err;
    if (!read_string(*parsed, "JSONRPCRequest", "jsonrpc", jsonrpc, err) ||
        !read_string(*parsed, "JSONRPCRequest", "method", out.method, err)) {
        return tellan::fail("PARSE", err);
    }
    if (const auto* v = jsontext::Field(*parsed, "id")) out.id = *v;
    // Tells an absent id from a null one, as out.id is null in both cases.
    out.has_id = parsed->find("id") != nullptr;
    // Must stay after the reads above, because the move takes the tree they look into.
    out.value = std::move(*parsed);
    return out;
}

// Gives code outside this file the same id text that the trace entries use.
std::string IDText(const json::Value& id) { return id_text(id); }

// Encoded data for the unsupported-version error: the modern versions in listed order, then the
// version the client asked for, unchanged.
std::string UnsupportedVersionData(std::string_view requested) {
    jsontext::Out data;
    data.BeginObject();
    data.Key("supported");
    data.BeginArray();
    for (const auto& v : kModernProtocolVersions) data.String(v);
    data.EndArray();
    data.Member("requested", requested);
    data.EndObject();
    return data.Take();
}

// Runs the dispatcher in HTTP mode and returns the response with its error flag and code beside
// it, so the caller need not parse the JSON to learn the outcome.
Server::HTTPAnswer Server::handleRequestHTTP(const Context& ctx, const json::Value& id, const std::string& method,
                                             const json::Value* params) {
    Reply reply = handle_request(ctx, id, method, params, true);
    HTTPAnswer answer;
    answer.is_error = reply.error;
    answer.code = reply.code;
    answer.json = finish(id, reply);
    return answer;
}

// Serves one session until the input ends or fails. Lines are handled one at a time, so answers
// leave in the order of the requests and a slow tool holds up the next line. End of input is
// success; a read error or an overlong line is a failure.
tellan::Result<void> Server::Run(int in_fd, int out_fd) {
    stdio_session_id_ = tracing::GenerateSessionID();
    tracing::LogSessionStart(stdio_session_id_);
    // Logs the end of the session from its destructor, so every return below is covered. It refers
    // to the member string and does not copy it.
    struct SessionEnd {
        std::string& id;
        ~SessionEnd() { tracing::LogSessionEnd(id, "", {}); }
    } session_end{stdio_session_id_};

    auto send = [&](std::string line) {
        line += '\n';
        std::string_view rest = line;
        // One write may take only part of the line, so the loop goes on with what is left. An
        // interrupted write is repeated from the same position.
        while (!rest.empty()) {
            auto n = ::write(out_fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::fsync(out_fd);
    };
    auto serve = [&](std::string_view line) {
        // Accepts lines ending in CR LF; a line holding just the CR becomes empty and gets no
        // answer.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto answer = HandleLine(line)) send(std::move(*answer));
    };

    std::string buffer;
    buffer.reserve(kInitialLineBuffer);
    // Number of leading bytes known to hold no newline, so a long line arriving in pieces is not
    // searched from the start each time.
    std::size_t scanned = 0;
    std::vector<char> chunk(kInitialLineBuffer);
    while (true) {
        auto nl = buffer.find('\n', scanned);
        if (nl != std::string::npos) {
            // Copied out before the erase, because HandleLine works on a view that has to stay
            // valid.
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            // The rest of the buffer has moved to the front and may already hold further lines, so
            // the search restarts at zero.
            scanned = 0;
            serve(line);
            continue;
        }
        scanned = buffer.size();
        if (buffer.size() >= kMaxLine) {
            return tellan::fail("SCANNER", "scanner error: bufio.Scanner: token too long");
        }
        // Caps the read so that the buffer cannot grow past kMaxLine. The check above leaves room
        // for at least one byte, so a read of zero really means end of input.
        auto want = std::min(chunk.size(), kMaxLine - buffer.size());
        auto n = ::read(in_fd, chunk.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tellan::fail("SCANNER", fmt::format("scanner error: read: {}", std::strerror(errno)));
        }
        if (n == 0) {
            // The last line may lack its newline and is still served.
            if (!buffer.empty()) serve(buffer);
            return {};
        }
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace movrel::mcp
