// The authentication wrapper of the HTTP front: API tokens, then session
// tokens; the login call of the MCP route passes without either.
#pragma once

#include <string_view>

#include "auth/token_store.hpp"
#include "auth/user_store.hpp"
#include "web/web.hpp"

namespace movrel::auth {

inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;

// With enabled false every request passes. Requests without a valid
// credential are refused from their headers alone; only a POST to the MCP
// route has its body read, to let the login call through.
web::Middleware AuthMiddleware(const TokenStore* tokens, bool enabled, const UserStore* users);

// True for a single JSON-RPC tools/call of authenticate_user.
bool isAuthenticateUserCall(web::Request& r);

// {"error": message} with the status; used by the wrapper's refusals.
void writeJSONError(web::ResponseWriter& w, std::string_view message, int status);

}  // namespace movrel::auth
