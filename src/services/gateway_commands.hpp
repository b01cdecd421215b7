// The account pages' gateway commands: usage, wallet and payments, messages and events.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "services/service_state.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::services {

#ifndef TELLAN_AGENT_VERSION
// The build may define this as a string literal; the default applies just when it does not.
#define TELLAN_AGENT_VERSION "0.0.0"
#endif
#ifndef TELLAN_CHECKOUT_HOST_PRODUCTION
// Names under .invalid are reserved and never resolve, so a build that leaves this unset accepts
// no real production checkout host.
#define TELLAN_CHECKOUT_HOST_PRODUCTION "checkout.tellan-agent.invalid"
#endif
#ifndef TELLAN_CHECKOUT_HOST_SANDBOX
#define TELLAN_CHECKOUT_HOST_SANDBOX "checkout-sandbox.tellan-agent.invalid"
#endif
// Joined to the query of the message list without escaping, so it must hold only characters that
// may stand there as they are.
inline constexpr std::string_view kClientVersion = TELLAN_AGENT_VERSION;
// Compared for equality with the parsed host, so it must be a bare host name without scheme, port
// or path.
inline constexpr std::string_view kCheckoutHostProduction = TELLAN_CHECKOUT_HOST_PRODUCTION;
inline constexpr std::string_view kCheckoutHostSandbox = TELLAN_CHECKOUT_HOST_SANDBOX;

bool order_id_valid(std::string_view text);
Result<http::Url> checkout_url_from_answer(const json::Value& answer);

Result<json::Value> agent_usage(app::CommandContext& ctx, app::Managed<ServiceState> state);
Result<json::Value> agent_payment_snapshot(app::CommandContext& ctx, app::Managed<ServiceState> state);
Result<json::Value> agent_payment_action(app::CommandContext& ctx, app::Managed<ServiceState> state, std::string action,
                                         std::optional<std::string> orderId, std::optional<std::string> productId,
                                         std::optional<std::string> requestKey);

Result<json::Value> agent_messages_list(app::CommandContext& ctx, app::Managed<ServiceState> state);
Result<json::Value> agent_messages_read(app::CommandContext& ctx, app::Managed<ServiceState> state,
                                        std::string accountId, std::vector<std::string> messageIds);
// Gives null on success; a refused address and a browser that does not open share one error code.
Result<std::nullptr_t> agent_message_open_link(app::CommandContext& ctx, std::string url);
Result<json::Value> agent_events(app::CommandContext& ctx, app::Managed<ServiceState> state, std::string accountId,
                                 json::Value events);

// Runs a command body and answers the command's own error when the body fails abnormally.
template <class F>
auto guarded(std::string_view code, std::string_view message, F&& body) -> decltype(body()) {
    // The body runs once, before guarded returns, so callers may capture their parameters by
    // reference and move out of them.
    try {
        return body();
    } catch (...) {
        // The exception's own text is dropped. An error that the body returns does not come this
        // way and keeps its code.
        return fail(std::string(code), std::string(message));
    }
}

}  // namespace tellan::services
