// The hidden sign-in tool: rate limit per client address, the user store's
// check, and the sign-in state written to the user file.
#include <fmt/format.h>

#include "jsontext/jsontext.hpp"
#include "textfmt/textfmt.hpp"
#include "tools/registry.hpp"

namespace movrel::tools {

Tool AuthenticateUserTool(const AuthServices& services) {
    Tool t;
    t.Definition.name = "authenticate_user";
    t.Definition.description =
        "Authenticates a user and returns a session token for subsequent API calls. This tool is for direct client "
        "use only and is not advertised to the LLM.";
    t.Definition.inputSchema.properties = json::object(
        {{"username", json::object({{"type", "string"}, {"description", "The username to authenticate"}})},
         {"password", json::object({{"type", "string"}, {"description", "The user's password"}})}});
    t.Definition.inputSchema.required = {"username", "password"};
    t.handler = [services](const mcp::Context& ctx, const json::Object& args) -> tellan::Result<mcp::ToolResponse> {
        auto text_arg = [&](const char* name, std::string& out) -> tellan::Result<void> {
            auto it = args.find(name);
            if (it == args.end()) return tellan::fail("AUTH", fmt::format("{} is required", name));
            if (!it->second.is_string() || it->second.as_string().empty()) {
                return tellan::fail("AUTH", fmt::format("{} must be a non-empty string", name));
            }
            out = it->second.as_string();
            return {};
        };
        std::string username, password;
        if (auto r = text_arg("username", username); !r) return std::unexpected(r.error());
        if (auto r = text_arg("password", password); !r) return std::unexpected(r.error());
        if (services.users == nullptr) return tellan::fail("AUTH", "user authentication is not configured");
        const auto& ip = ctx.ip_address;
        if (services.limiter != nullptr && !ip.empty() && !services.limiter->IsAllowed(ip)) {
            return tellan::fail("AUTH", "too many failed authentication attempts from this IP address, please try "
                                        "again later");
        }
        auto session = services.users->AuthenticateUser(username, password, services.lockout_threshold);
        // Failed attempts and lockouts are kept in the file as well, so that a
        // restart or a reload does not unlock the account.
        if (!services.user_file.empty()) {
            if (auto saved = services.users->SaveSignInState(services.user_file, username); !saved) {
                textfmt::WriteStderr(fmt::format("WARNING: Failed to save user file: {}\n", saved.error().message));
            }
        }
        if (!session) {
            if (services.limiter != nullptr && !ip.empty()) services.limiter->RecordFailedAttempt(ip);
            return tellan::fail("AUTH", "authentication failed: " + session.error().message);
        }
        if (services.limiter != nullptr && !ip.empty()) services.limiter->Reset(ip);
        jsontext::Out out;
        out.BeginObject();
        out.Key("expires_at");
        out.String(textfmt::LocalSecondsStamp(session->expires));
        out.Member("message", "Authentication successful");
        out.Member("session_token", session->token);
        out.Key("success");
        out.Bool(true);
        out.EndObject();
        return mcp::NewToolSuccess(out.Take());
    };
    return t;
}

}  // namespace movrel::tools
