/*
 * Exposes the MCP sign-in operations as named commands and builds the shared objects they work on.
 * Each handler is a thin adapter: it takes either the McpOAuthContext or the signed-in user's id
 * from the application state and passes the call to the matching sign-in function.
 * add_oauth_setup() queues both halves, a step that creates the managed state and the function
 * that fills the command table. The handlers look the context up in the managed state, so that
 * step must have run before a command is called.
 */
#include "mcp_oauth/commands.hpp"

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/network_settings.hpp"
#include "app/startup.hpp"
#include "mcp_oauth/sign_in.hpp"

namespace tellan::mcp_oauth {
namespace {

using app::Managed;

// The reference points into the managed state, where add_oauth_setup() puts the context; nothing
// is copied per call.
const McpOAuthContext& context_of(app::CommandContext& ctx) { return ctx.state.get<McpOAuthContext>(); }

Result<json::Value> start(app::CommandContext& ctx, Managed<OAuthState>, std::string id,
                          std::optional<std::string> clientId, std::optional<std::vector<std::string>> scopes,
                          std::optional<std::string> clientSecret, std::optional<std::uint16_t> callbackPort) {
    return mcp_oauth_start(context_of(ctx), {id, clientId, scopes, clientSecret, callbackPort});
}

Result<json::Value> pending(app::CommandContext& ctx, Managed<OAuthState>, std::string id) {
    return mcp_oauth_pending_body(context_of(ctx), id);
}

Result<json::Value> disconnect(app::CommandContext& ctx, Managed<OAuthState>, std::string id) {
    return mcp_oauth_disconnect(context_of(ctx), id);
}

// The user id is looked up anew on each call and passed along with the authorization id, so the
// sign-in code can tie an authorization to its user. When the lookup fails, its error is returned
// and the OAuth state isn't touched. cancel() and open() follow the same pattern.
Result<json::Value> status(app::CommandContext& ctx, Managed<OAuthState> state, std::string authorizationId) {
    auto user = app::signed_in_user_id(ctx.state);
    if (!user) return std::unexpected(user.error());
    return oauth_status(*state, *user, authorizationId);
}

Result<json::Value> cancel(app::CommandContext& ctx, Managed<OAuthState> state, std::string authorizationId) {
    auto user = app::signed_in_user_id(ctx.state);
    if (!user) return std::unexpected(user.error());
    return oauth_cancel(*state, *user, authorizationId);
}

Result<void> open(app::CommandContext& ctx, Managed<OAuthState> state, std::string authorizationId) {
    auto user = app::signed_in_user_id(ctx.state);
    if (!user) return std::unexpected(user.error());
    return oauth_open(*state, *user, authorizationId);
}

}  // namespace

// Each name list follows the handler's parameters after the context, in order, with "state"
// standing for the Managed<OAuthState> one. Reordering a handler's parameters means reordering its
// list as well.
void add_oauth_commands(app::CommandTable& table) {
    table.add("mcp_oauth_start",
              app::async_command(&start, {"state", "id", "clientId", "scopes", "clientSecret", "callbackPort"}));
    table.add("mcp_oauth_pending", app::sync_command(&pending, {"state", "id"}));
    table.add("mcp_oauth_disconnect", app::async_command(&disconnect, {"state", "id"}));
    table.add("mcp_oauth_status", app::sync_command(&status, {"state", "authorizationId"}));
    table.add("mcp_oauth_cancel", app::sync_command(&cancel, {"state", "authorizationId"}));
    table.add("mcp_oauth_open", app::sync_command(&open, {"state", "authorizationId"}));
}

void add_oauth_setup(app::SetupSteps& steps) {
    steps.managed_state.push_back(
        {"OAuthState", [](app::ManagedState& state, const app::AppState& app) -> std::expected<void, std::string> {
             // OAuthState and ExtensionState have to be registered before the context is filled,
             // because the context takes its shared pointers to both back out of `state`.
             state.manage<OAuthState>(std::make_shared<OAuthState>());
             auto extensions = std::make_shared<mcp_credentials::ExtensionState>();
             extensions->file = app.data_dir / std::string(mcp_credentials::kExtensionsFileName);
             extensions->credentials = std::shared_ptr<platform::CredentialStore>(platform::make_secret_service_store());
             state.manage<mcp_credentials::ExtensionState>(extensions);
             auto context = std::make_shared<McpOAuthContext>();
             context->oauth = state.shared<OAuthState>();
             context->extensions = state.shared<mcp_credentials::ExtensionState>();
             // Captures the managed state by reference, so that state must outlive the context
             // stored in it. The lookup runs at call time and therefore follows a later change of
             // user.
             context->signed_in_user_id = [&state] { return app::signed_in_user_id(state); };
             context->client = std::make_shared<GuardedOAuthClient>();
             context->proxy_for = [](const std::string& url) { return app::network_proxy_for_url(url); };
             state.manage<McpOAuthContext>(context);
             return {};
         }});
    steps.commands.push_back(&add_oauth_commands);
}

}  // namespace tellan::mcp_oauth
