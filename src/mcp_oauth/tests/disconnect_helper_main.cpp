// A second process of the program's MCP OAuth: disconnects one connector of an extension
// store on the Secret Service and prints the answer. Used by the race tests.
#include <cstdio>

#include "mcp_oauth/sign_in.hpp"
#include "tellan/base/command_error_json.hpp"
#include "tellan/base/json/record.hpp"

int main(int argc, char** argv) {
    using namespace tellan;
    if (argc != 4) return 2;
    auto store = platform::make_session_store();
    if (!store) return 3;
    mcp_oauth::McpOAuthContext context;
    context.oauth = std::make_shared<mcp_oauth::OAuthState>();
    context.extensions = std::make_shared<mcp_credentials::ExtensionState>();
    context.extensions->file = argv[1];
    context.extensions->credentials = std::shared_ptr<platform::CredentialStore>(std::move(store));
    std::string user = argv[3];
    context.signed_in_user_id = [user]() -> Result<std::string> { return user; };
    context.client = std::make_shared<mcp_oauth::GuardedOAuthClient>(mcp_oauth::GuardedOAuthClient::Options{});
    auto out = mcp_oauth::mcp_oauth_disconnect(context, argv[2]);
    std::puts((out ? json::to_text(*out) : json::to_text(out.error())).c_str());
    return out ? 0 : 1;
}
