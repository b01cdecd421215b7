// The signed-in user, fresh tokens for every request, and the status and sign-out commands.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/command_table.hpp"
#include "services/service_state.hpp"

namespace tellan::services {

struct AuthStatus {
    std::string state;  // waiting, unconfigured, disconnected or connected
    std::optional<std::string> userId;
    std::optional<std::string> error;
};

constexpr auto json_record(json::tag<AuthStatus>) {
    using namespace json::decl;
    return record<AuthStatus>("AuthStatus", rejecting, field("state", &AuthStatus::state),
                              field("userId", &AuthStatus::userId), field("error", &AuthStatus::error));
}

// Stops the desktop process's agent runtime on sign-out; the agent runtime host installs it.
struct AgentRuntimeStop {
    std::function<void()> stop;
};

// The owner key of all per-account data. Reads afresh on every call; takes no lock.
Result<std::string> current_user_id(const ServiceState& state);

// Tokens whose access token is good for more than 30 s, refreshed once for all processes
// when needed. Blocks on file locks and the network.
Result<Tokens> fresh_account_tokens(const ServiceState& state, const std::string& identity_origin);

Result<AuthStatus> auth_status(app::CommandContext& ctx, app::Managed<ServiceState> state);
Result<AuthStatus> auth_logout(app::CommandContext& ctx, app::Managed<ServiceState> state);

}  // namespace tellan::services
