// Bearer authentication of the HTTP front.
#include "auth/middleware.hpp"

#include "httperror/httperror.hpp"
#include "tellan/base/json/reader.hpp"

namespace movrel::auth {
namespace {

// Guards the HTTP handlers with bearer tokens. A request passes if its path is open, its token is
// a valid API token or its token belongs to a user session; the last two fill the request context
// that later access checks read. Otherwise a refusal text is prepared, and a login call on this
// route is still let through before the 401 is written.
constexpr const char* kMCPPath = "/mcp/v1";

// Exact matches: a trailing slash or a subpath needs a token.
bool open_path(const std::string& path) {
    return path == "/health" || path == "/api/openapi.json" || path == "/api/user/info";
}

}  // namespace

bool isAuthenticateUserCall(web::Request& r) {
    if (!r.body) return false;
    auto body = r.ReadBody(kMaxBodyBytes);
    if (body.outcome != web::Body::Outcome::ok) return false;
    auto parsed = tellan::json::parse(body.bytes);
    // A batch is a JSON array and fails here, so a login call must be sent on its own.
    if (!parsed || !parsed->is_object()) return false;
    const auto* method = parsed->find("method");
    const auto* params = parsed->find("params");
    if (method == nullptr || !method->is_string() || method->as_string() != "tools/call") return false;
    if (params == nullptr || !params->is_object()) return false;
    const auto* name = params->find("name");
    return name != nullptr && name->is_string() && name->as_string() == "authenticate_user";
}

void writeJSONError(web::ResponseWriter& w, std::string_view message, int status) {
    httperror::Write(w, status, message);
}

web::Middleware AuthMiddleware(const TokenStore* tokens, bool enabled, const UserStore* users) {
    return [=](web::Handler next) -> web::Handler {
        // Returns the handler itself, so nothing is wrapped and the context stays unfilled.
        if (!enabled) return next;
        return [=, next = std::move(next)](web::ResponseWriter& w, web::Request& r) {
            if (open_path(r.path)) return next(w, r);
            std::string refusal;
            auto header = r.headers.Get("Authorization");
            if (header.empty()) {
                refusal = "Missing Authorization header";
            } else if (auto blank = header.find(' ');
                       blank == std::string::npos || header.compare(0, blank, "Bearer") != 0) {
                refusal = "Invalid Authorization header format. Expected: Bearer <token>";
            } else {
                // For "Bearer abc", blank is 6 and the token is "abc".
                auto token = header.substr(blank + 1);
                if (tokens != nullptr) {
                    if (auto valid = tokens->ValidateToken(token); valid && *valid) {
                        r.ctx.token_hash = HashToken(token);
                        r.ctx.is_api_token = true;
                        return next(w, r);
                    }
                }
                if (users != nullptr) {
                    if (auto name = users->ValidateSessionToken(token); name && !name->empty()) {
                        r.ctx.token_hash = HashToken(token);
                        r.ctx.username = *name;
                        r.ctx.is_api_token = false;
                        return next(w, r);
                    }
                }
                refusal = "Invalid or unknown token";
            }
            // Comes after the token checks, so a caller whose session token is no longer accepted
            // can still log in again.
            if (r.method == "POST" && r.path == kMCPPath && isAuthenticateUserCall(r)) return next(w, r);
            writeJSONError(w, refusal, 401);
        };
    };
}

}  // namespace movrel::auth
