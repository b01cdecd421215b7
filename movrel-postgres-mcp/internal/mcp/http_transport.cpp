// MCP over HTTP: one POST per JSON-RPC message on /mcp/v1, and /health.
#include <fmt/format.h>

#include <chrono>

#include "auth/client_ip.hpp"
#include "httperror/httperror.hpp"
#include "jsontext/jsontext.hpp"
#include "mcp/modern.hpp"
#include "mcp/server.hpp"
#include "textfmt/textfmt.hpp"
#include "tracing/tracer.hpp"
#include "web/web.hpp"

namespace movrel::mcp {
namespace {

constexpr std::size_t kMaxBody = 10 * 1024 * 1024;
constexpr const char* kPath = "/mcp/v1";

std::int64_t since_ns(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// Recognizes the call whose answer must stay out of the debug output. Missing params, or a name
// that is not a string, count as some other call.
bool is_login_call(const std::string& method, const json::Value* params) {
    if (method != "tools/call" || params == nullptr || !params->is_object()) return false;
    const auto* name = params->find("name");
    return name != nullptr && name->is_string() && name->as_string() == "authenticate_user";
}

}  // namespace

void Server::handleHealthCheck(web::ResponseWriter& w, web::Request&) {
    // The doubled braces are fmt's escape for a single brace in the output.
    web::WriteJSON(w, 200, fmt::format(R"({{"status":"ok","server":"{}","version":"{}"}})", kServerName, kServerVersion));
}

void Server::handleHTTPRequest(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "POST") {
        w.Header().Set("Allow", "POST");
        httperror::Write(w, 405, "Method not allowed");
        return;
    }
    // An address that a wrapper has already put in the context is kept; this is the fallback for a
    // request without one.
    if (r.ctx.ip_address.empty()) r.ctx.ip_address = auth::ExtractIPAddress(r);
    auto body = r.ReadBody(kMaxBody);
    if (body.outcome == web::Body::Outcome::too_large) return httperror::Write(w, 413, "Request body too large");
    if (body.outcome == web::Body::Outcome::failed) return httperror::Write(w, 400, "Failed to read request body");

    auto decoded = DecodeRequest(body.bytes);
    if (!decoded) {
        // The id could not be read from a message that failed to parse, so the answer carries
        // null. The failure is reported in the JSON-RPC body under HTTP status 200.
        auto answer = errorAnswer(json::Value(), -32700, "Parse error", jsontext::Encode(json::Value(decoded.error().message)));
        web::WriteJSON(w, 200, answer.json + "\n");
        return;
    }
    // Null when the message has no params. Otherwise it points into decoded, which must stay alive
    // and unchanged until the answer is built.
    const json::Value* params = jsontext::Field(decoded->value, "params");
    auto& ctx = r.ctx;
    ctx.tracing_request_id = tracing::GenerateRequestID();
    ctx.tracing_session_id = ctx.token_hash.empty() ? "anonymous" : ctx.token_hash;
    std::optional<json::Value> traced_params;
    // Left empty when there are no params, so the trace can tell a missing field from an explicit
    // null.
    if (params != nullptr) traced_params = *params;
    tracing::LogHTTPRequest(ctx.tracing_session_id, ctx.token_hash, ctx.tracing_request_id, "POST", kPath,
                            traced_params);
    auto start = std::chrono::steady_clock::now();

    if (debug_) {
        textfmt::WriteStderr(fmt::format("[DEBUG] Incoming request: method={} id={} ip={} notification={}\n",
                                         decoded->method, IDText(decoded->id), ctx.ip_address,
                                         decoded->has_id ? "false" : "true"));
        if (params != nullptr) {
            textfmt::WriteStderr("[DEBUG] Request params: " +
                                 jsontext::Encode(tracing::SanitizeParams(*params)) + "\n");
        }
    }

    // Closes the trace entry opened by LogHTTPRequest above. Both returns below call it first, and
    // a new early return has to do the same or the request stays without a response entry.
    auto respond_done = [&](int status) {
        tracing::LogHTTPResponse(ctx.tracing_session_id, ctx.token_hash, ctx.tracing_request_id, "POST", kPath, status,
                                 std::nullopt, since_ns(start));
    };
    // A message without an id is a notification: it gets 202 and no body, and its method is not
    // passed to handleRequestHTTP.
    if (!decoded->has_id) {
        respond_done(202);
        w.WriteHeader(202);
        return;
    }

    HTTPAnswer answer;
    int status = 200;
    bool modern = isModernHTTP(r.headers, params);
    if (modern) {
        if (auto bad = validateModernRequestHTTP(r.headers, decoded->method, params)) {
            answer = errorAnswer(decoded->id, bad->code, bad->message, bad->data);
            status = 400;
        }
    }
    // Status 400 means that the header check has already filled the answer, so the method must not
    // run.
    if (status != 400) {
        answer = handleRequestHTTP(ctx, decoded->id, decoded->method, params);
        // -32601 is JSON-RPC's "method not found". A modern client gets it as HTTP 404, while an
        // older one gets 200 with the error in the body.
        if (modern && answer.is_error && answer.code == -32601) status = 404;
    }
    respond_done(status);
    // The login call's answer holds a session token.
    if (debug_ && !is_login_call(decoded->method, params)) {
        textfmt::WriteStderr("[DEBUG] Outgoing response: " + answer.json + "\n");
    }
    web::WriteJSON(w, status, answer.json + "\n");
}

}  // namespace movrel::mcp
