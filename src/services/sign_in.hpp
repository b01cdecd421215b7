// The identity sign-in: authorisation code with PKCE through the default browser and a
// loopback callback on 127.0.0.1.
#pragma once

#include <chrono>
#include <optional>

#include "services/account.hpp"

namespace tellan::services {

inline constexpr std::chrono::seconds kCallbackWait{600};

Result<AuthStatus> auth_begin(app::CommandContext& ctx, app::Managed<ServiceState> state, std::optional<bool> restart);

// The same flow with its wait limit given, for tests of the time-out.
Result<AuthStatus> begin_sign_in(const ServiceState& state, bool restart, std::chrono::milliseconds wait);

// PKCE values of one flow.
struct Pkce {
    std::string verifier;   // three UUIDs as 96 lower-case hexadecimal digits
    std::string challenge;  // base64url SHA-256 of the verifier, no padding
    std::string state;      // one UUID as 32 digits
};
Pkce make_pkce();
std::string code_challenge(std::string_view verifier);

}  // namespace tellan::services
