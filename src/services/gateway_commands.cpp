/*
 * Turns the account commands' arguments into gateway requests and their answers into the values
 * handed back. Payment input and message ids are checked before they reach a path or a body, so a
 * refused input sends nothing. Requests go through gateway_request_json, where a body makes a POST
 * and its absence a GET; they run inside guarded, which turns an exception into the command's own
 * error, while errors returned normally pass through unchanged. Checkout and message links end at
 * the browser opener held by ServiceState, and a checkout address must first match the environment
 * named in the same answer.
 */
#include "services/gateway_commands.hpp"

#include <algorithm>

#include "app/managed_state.hpp"
#include "services/gateway.hpp"

namespace tellan::services {
namespace {

// Both bounds are inclusive and count bytes, not characters. With 1 to 160, a text of 53
// three-byte characters (159 bytes) passes and one of 54 (162 bytes) does not. An absent text
// fails like an empty one.
bool bytes_between(const std::optional<std::string>& text, std::size_t low, std::size_t high) {
    return text && text->size() >= low && text->size() <= high;
}

bool message_id_ok(const std::string& id) {
    // Taking unsigned char keeps the argument of isalnum non-negative, as that function requires.
    // The test for c < 0x80 comes first so that a locale cannot let accented letters through.
    return !id.empty() && id.size() <= 100 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
               return (c < 0x80 && std::isalnum(c)) || c == '-' || c == '_';
           });
}

}  // namespace

bool order_id_valid(std::string_view text) {
    // The length is tested first, which makes begin() + 3 valid; 35 is the 3-byte prefix plus 32
    // lower-case hexadecimal digits. An accepted id holds no slash, question mark or percent sign,
    // so agent_payment_action can join it to a path without escaping.
    return text.size() == 35 && text.starts_with("TLA") && std::all_of(text.begin() + 3, text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Works in two steps: the address must parse, then it must match the host that belongs to
// order.environment. The environment comes from the same answer, so a sandbox order with a
// production address is refused.
Result<http::Url> checkout_url_from_answer(const json::Value& answer) {
    const json::Value* text = answer.find("checkoutUrl");
    std::optional<http::Url> url = text && text->is_string() ? http::parse_url(text->as_string()) : std::nullopt;
    if (!url) return fail("PAYMENT_CHECKOUT_INVALID", "收银台地址无效");
    const json::Value* order = answer.find("order");
    const json::Value* environment = order ? order->find("environment") : nullptr;
    // Stays empty when the order, its environment or a known environment name is missing, and an
    // empty host is refused below. A new environment therefore needs a branch here before its
    // checkouts can open.
    std::string_view host;
    if (environment && environment->is_string()) {
        if (environment->as_string() == "production") host = kCheckoutHostProduction;
        else if (environment->as_string() == "sandbox") host = kCheckoutHostSandbox;
    }
    // The path and host must match exactly, while the query is left free. A missing port counts as
    // 443 for https, so both no port and an explicit 443 pass, and 8443 fails.
    if (!url->username.empty() || url->password || url->fragment || url->path != "/gateway.do" || host.empty() ||
        url->scheme != "https" || url->host != host || url->port_or_default() != 443)
        return fail("PAYMENT_CHECKOUT_INVALID", "收银台地址与支付环境不匹配");
    return std::move(*url);
}

Result<json::Value> agent_usage(app::CommandContext&, app::Managed<ServiceState> state) {
    return guarded("GATEWAY_ERROR", "用量查询线程中断", [&] { return gateway_request_json(*state, "/api/agent/usage"); });
}

// Answers {status, wallet} in both cases, so the caller reads one shape whether payments are
// offered or not. A failing wallet request fails the whole snapshot instead of giving a status
// without a wallet.
Result<json::Value> agent_payment_snapshot(app::CommandContext&, app::Managed<ServiceState> state) {
    return guarded("PAYMENT_ERROR", "支付查询线程中断", [&]() -> Result<json::Value> {
        auto status = gateway_request_json(*state, "/v1/payments/status");
        if (status) {
            auto wallet = gateway_request_json(*state, "/v1/payments/wallet");
            if (!wallet) return std::unexpected(wallet.error());
            return json::object({{"status", std::move(*status)}, {"wallet", std::move(*wallet)}});
        }
        // Just this code means that payments are not offered; another failure is returned as it
        // is, so an outage is not shown as disabled payments.
        if (status.error().code != "PAYMENT_UNAVAILABLE") return std::unexpected(status.error());
        auto usage = gateway_request_json(*state, "/api/agent/usage");
        if (!usage) return std::unexpected(usage.error());
        const json::Value* enforced = usage->find("quotaEnforced");
        // Unlimited needs an explicit false. A missing or non-boolean quotaEnforced gives
        // "token-quota".
        const bool unlimited = enforced && enforced->is_bool() && !enforced->as_bool();
        return json::object({{"status", json::object({{"candidate", true},
                                                      {"available", false},
                                                      {"checkoutEnabled", false},
                                                      {"environment", "disabled"},
                                                      {"fixture", false},
                                                      {"billingMode", unlimited ? "unlimited-test" : "token-quota"},
                                                      {"products", json::Array{}}})},
                             {"wallet", nullptr}});
    });
}

Result<json::Value> agent_payment_action(app::CommandContext& ctx, app::Managed<ServiceState> state, std::string action,
                                         std::optional<std::string> orderId, std::optional<std::string> productId,
                                         std::optional<std::string> requestKey) {
    return guarded("PAYMENT_ERROR", "支付操作线程中断", [&]() -> Result<json::Value> {
        if (action == "create") {
            if (!bytes_between(productId, 1, 160)) return fail("PAYMENT_INPUT_INVALID", "请选择支付方案");
            if (!bytes_between(requestKey, 1, 160)) return fail("PAYMENT_INPUT_INVALID", "缺少下单请求编号");
            return gateway_request_json(*state, "/v1/payments/orders",
                                        json::object({{"productId", *productId}, {"requestKey", *requestKey}}));
        }
        // The action becomes the last part of the request path, so it must be one of these four
        // words. A new order action has to be added here as well.
        if (action != "cancel" && action != "refund" && action != "refresh" && action != "checkout")
            return fail("PAYMENT_INPUT_INVALID", "支付操作无效");
        if (!orderId || !order_id_valid(*orderId)) return fail("PAYMENT_INPUT_INVALID", "订单编号无效");
        // The empty object matters: without a body the request would be a GET instead of a POST.
        auto answer = gateway_request_json(*state, "/v1/payments/orders/" + *orderId + "/" + action, json::Object{});
        if (!answer || action != "checkout") return answer;
        // The gateway has already handled the checkout when the address is checked, so a failure
        // from here on does not undo it there. The address itself is not passed back to the
        // caller.
        auto url = checkout_url_from_answer(*answer);
        if (!url) return std::unexpected(url.error());
        (void)ctx;
        // The opener is tested for being set before it is called. It receives the address
        // serialised from the checked parts, not the text of the answer.
        if (!state->open_browser() || !state->open_browser()(http::url_serialize(*url)))
            return fail("PAYMENT_BROWSER_FAILED", "无法打开收银台，可从原订单继续支付");
        const json::Value* order = answer->find("order");
        const json::Value* fixture = answer->find("fixture");
        return json::object({{"opened", true},
                             {"order", order ? *order : json::Value()},
                             {"fixture", fixture ? *fixture : json::Value()}});
    });
}

Result<json::Value> agent_messages_list(app::CommandContext&, app::Managed<ServiceState> state) {
    return guarded("MESSAGES_UNAVAILABLE", "消息服务暂不可用，请稍后重试。", [&] {
        return gateway_request_json(*state, "/api/agent/messages?clientVersion=" + std::string(kClientVersion));
    });
}

Result<json::Value> agent_messages_read(app::CommandContext&, app::Managed<ServiceState> state, std::string accountId,
                                        std::vector<std::string> messageIds) {
    return guarded("MESSAGES_UNAVAILABLE", "消息服务暂不可用，请稍后重试。", [&]() -> Result<json::Value> {
        // One bad id refuses the whole list before anything is sent, so no part of it gets marked.
        // An empty list is an error too, not a request without effect.
        if (messageIds.empty() || messageIds.size() > 100 || !std::all_of(messageIds.begin(), messageIds.end(), message_id_ok))
            return fail("MESSAGES_INVALID", "消息标识不可读。");
        json::Array ids(messageIds.begin(), messageIds.end());
        return gateway_request_json(*state, "/api/agent/messages/read",
                                    json::object({{"accountId", accountId},
                                                  {"clientVersion", std::string(kClientVersion)},
                                                  {"messageIds", std::move(ids)}}));
    });
}

Result<std::nullptr_t> agent_message_open_link(app::CommandContext& ctx, std::string url) {
    // A text over 2000 bytes is not parsed at all and ends in the same error as an unreadable one.
    auto parsed = url.size() <= 2000 ? http::parse_url(url) : std::nullopt;
    if (!parsed || parsed->scheme != "https" || !parsed->username.empty() || parsed->password)
        return fail("MESSAGES_LINK", "消息链接不可用。");
    // This command is not handed the managed state, so it looks it up in the context; a missing
    // state gives the link error.
    const auto* state = ctx.state.try_get<ServiceState>();
    if (!state || !state->open_browser() || !state->open_browser()(http::url_serialize(*parsed)))
        return fail("MESSAGES_LINK", "消息链接不可用。");
    return nullptr;
}

Result<json::Value> agent_events(app::CommandContext&, app::Managed<ServiceState> state, std::string accountId,
                                 json::Value events) {
    return guarded("GATEWAY_ERROR", "Telemetry transport interrupted", [&] {
        return gateway_request_json(
            *state, "/api/agent/events",
            json::object({{"schema_version", 1}, {"accountId", accountId}, {"events", std::move(events)}}));
    });
}

}  // namespace tellan::services
