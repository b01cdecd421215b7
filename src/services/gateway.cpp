// gateway_request_json, gateway_read_answer, gateway_error_from_body and gateway_error_map.
#include "services/gateway.hpp"

#include <fmt/format.h>

#include "services/account.hpp"
#include "services/identity_http.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::services {
namespace {

// Maps an error code sent by the gateway to the code and message the caller receives. Several
// gateway codes may share one outgoing code.
struct Row {
    std::string_view gateway;
    std::string_view code;
    std::string_view message;
};

// Consulted first for paths outside /v1/payments, whatever the HTTP status.
constexpr Row kSponsorAndBilling[] = {
    {"SPONSOR_ENDED", "SPONSOR_ENDED", "赞助活动已结束，请选择其他模型"},
    {"SPONSOR_CHANGED", "SPONSOR_CHANGED", "赞助渠道配置已更新，请刷新列表并重新选择模型"},
    {"SPONSOR_DISABLED", "SPONSOR_DISABLED", "赞助渠道已停用，请选择其他模型"},
    {"SPONSOR_NOT_STARTED", "SPONSOR_NOT_STARTED", "赞助活动尚未开始，请稍后使用或选择其他模型"},
    {"SPONSOR_UNAVAILABLE", "SPONSOR_UNAVAILABLE", "赞助渠道不可用，请刷新列表或选择其他模型"},
    {"SPONSOR_MODEL_MISSING", "SPONSOR_MODEL_MISSING", "赞助模型已移除，请选择其他模型"},
    {"SPONSOR_QUOTA_EXCEEDED", "SPONSOR_QUOTA_EXCEEDED", "此赞助渠道的可用额度不足，请选择其他渠道"},
    {"SPONSOR_IMAGE_UNSUPPORTED", "SPONSOR_IMAGE_UNSUPPORTED", "此赞助渠道暂不支持图片，请选择支持图片的模型"},
    {"BILLING_CREDIT_IN_USE", "BILLING_CREDIT_IN_USE",
     "AI 余额正被尚未结算的请求占用，请先检查这些请求的状态；本次未提交给模型"},
    {"BILLING_INSUFFICIENT_CREDIT", "BILLING_INSUFFICIENT_CREDIT", "AI 余额已用完，请查看余额与订阅；本次未提交给模型"},
};

// Consulted last for paths outside /v1/payments. These rows change only the message; the outgoing
// code is GATEWAY_ERROR, the same as for an unknown code.
constexpr Row kGeneral[] = {
    {"UNAUTHORIZED", "GATEWAY_ERROR", "Tellan 登录已失效，请重新登录"},
    {"QUOTA_EXCEEDED", "GATEWAY_ERROR", "模型额度不足，请查看用量"},
    {"UPSTREAM_UNKNOWN", "GATEWAY_ERROR", "模型请求状态待核对，请查看任务记录"},
    {"UPSTREAM_REJECTED", "GATEWAY_ERROR", "模型服务拒绝了请求"},
};

// Used for payment paths other than history. A lost sign-in becomes AUTH_REQUIRED here, while
// kGeneral reports it as GATEWAY_ERROR, so the tables cannot simply be merged.
constexpr Row kPayment[] = {
    {"UNAUTHORIZED", "AUTH_REQUIRED", "Tellan 登录已失效，请重新登录"},
    {"AUTH_REQUIRED", "AUTH_REQUIRED", "Tellan 登录已失效，请重新登录"},
    {"PAYMENT_DISABLED", "PAYMENT_DISABLED", "支付尚未开放，当前无需充值"},
    {"PAYMENT_REFUND_USED", "PAYMENT_REFUND_USED", "此笔余额已使用，退款需要人工复核"},
    {"PAYMENT_REFUND_BUSY", "PAYMENT_REFUND_BUSY", "有模型请求正在使用此笔余额，请等待请求结束后重试"},
    {"PAYMENT_DAILY_LIMIT", "PAYMENT_DAILY_LIMIT", "当前支付服务暂不能创建新订单，请稍后再试"},
    {"PAYMENT_ORDER_NOT_FOUND", "PAYMENT_ORDER_NOT_FOUND", "未找到当前账号的订单"},
    {"PAYMENT_ORDER_NOT_PAYABLE", "PAYMENT_ORDER_NOT_PAYABLE", "此订单暂不可继续支付，请查询原订单状态"},
    {"PAYMENT_PROVIDER_UNCERTAIN", "PAYMENT_PROVIDER_UNCERTAIN", "付款或退款结果尚未确认，请查询原订单，不要重复下单"},
    {"PAYMENT_IDEMPOTENCY_CONFLICT", "PAYMENT_IDEMPOTENCY_CONFLICT", "该下单请求已用于其他商品，请刷新订单列表"},
    {"PAYMENT_REFUND_REVIEW_REQUIRED", "PAYMENT_REFUND_REVIEW_REQUIRED", "此订单的退款需要人工复核"},
};

// Matches the whole code exactly. The pointer refers into one of the constant tables and so stays
// valid; null means the code is not listed.
template <std::size_t N>
const Row* find_row(const Row (&rows)[N], std::string_view gateway) {
    for (const auto& row : rows)
        if (row.gateway == gateway) return &row;
    return nullptr;
}

CommandError from_row(const Row& row) { return CommandError(std::string(row.code), std::string(row.message)); }

CommandError history_error(std::uint16_t status, std::string_view path, std::string_view gateway) {
    // Orders and refunds get the payment wording; usage and reservations get the usage wording.
    // Prefixes are compared because the path may carry /export.csv or a query string.
    const bool payments = path.starts_with("/v1/payments/history/orders") || path.starts_with("/v1/payments/history/refunds");
    auto pick = [payments](std::string_view usage, std::string_view payment) { return std::string(payments ? payment : usage); };
    const std::string unavailable = pick("当前服务尚未开放完整用量记录，可查看最近记录", "当前服务尚未开放完整支付记录，仅显示最近记录");
    // A 404 means the history is unavailable whatever code came with it, so this precedes the code
    // checks.
    if (status == 404) return CommandError("PAYMENT_HISTORY_UNAVAILABLE", unavailable);
    if (gateway == "UNAUTHORIZED" || gateway == "AUTH_REQUIRED")
        return CommandError("AUTH_REQUIRED", "Tellan 登录已失效，请重新登录");
    if (gateway == "PAYMENT_HISTORY_INVALID")
        return CommandError("PAYMENT_HISTORY_INVALID", pick("用量筛选无效，请重新查询", "支付记录筛选无效，请重新查询"));
    if (gateway == "PAYMENT_HISTORY_UNAVAILABLE") return CommandError("PAYMENT_HISTORY_UNAVAILABLE", unavailable);
    if (gateway == "PAYMENT_STATEMENT_TOO_LARGE")
        return CommandError("PAYMENT_STATEMENT_TOO_LARGE", "导出过大，请缩小时间范围后重试");
    return CommandError("PAYMENT_HISTORY_ERROR", pick("用量查询未完成，请重试", "支付记录查询未完成，请重试"));
}

// remainingTokens as written: a plain non-negative integer.
std::optional<std::uint64_t> remaining_tokens(const json::Value& body) {
    const json::Value* n = body.find("remainingTokens");
    // A negative number, a fraction or a string yields nothing, and the caller then keeps its
    // general message.
    if (!n || n->kind() != json::Kind::unsigned_integer) return std::nullopt;
    return n->as_u64();
}

}  // namespace

// Chooses by path first and by gateway code second, so one code can read differently per endpoint.
// It always gives an error: each branch ends in a general fallback.
CommandError gateway_error_map(std::uint16_t status, std::string_view path, std::string_view gateway) {
    const bool payment = path.size() >= 12 && path.starts_with("/v1/payments");
    if (payment) {
        // History has its own codes and wording, so it is split off before the table for other
        // payment calls.
        if (path.starts_with("/v1/payments/history/")) return history_error(status, path, gateway);
        if (status == 404 && gateway == "NOT_FOUND")
            return CommandError("PAYMENT_UNAVAILABLE", "当前服务尚未开放支付，现有测试模式不受影响");
        if (const Row* row = find_row(kPayment, gateway)) return from_row(*row);
        return CommandError("PAYMENT_ERROR", "支付操作未完成，请刷新原订单核对状态");
    }
    if (const Row* row = find_row(kSponsorAndBilling, gateway)) return from_row(*row);
    // An exact match, so the same path with a query string falls through to the general rows.
    if (path == "/api/agent/sponsors" && status == 404)
        return CommandError("SPONSOR_CATALOG_UNAVAILABLE", "赞助渠道暂未开放");
    if (status == 404 && gateway == "NOT_FOUND" && path.starts_with("/api/agent/generations/"))
        return CommandError("GENERATION_NOT_FOUND", "模型请求尚未到达服务端，可用原请求编号重试");
    // Only a 429 gives the code QUOTA_EXCEEDED, which gateway_error_from_body looks for to add the
    // remaining amount. With another status the same gateway code falls to kGeneral and leaves as
    // GATEWAY_ERROR.
    if (status == 429 && gateway == "QUOTA_EXCEEDED")
        return CommandError("QUOTA_EXCEEDED", "当前模型额度不足以覆盖单次请求的预留额度；本次请求未提交给模型。");
    if (const Row* row = find_row(kGeneral, gateway)) return from_row(*row);
    return CommandError("GATEWAY_ERROR", "模型请求失败，请稍后重试");
}

CommandError gateway_error_from_body(std::uint16_t status, std::string_view path, const json::Value& body) {
    std::string code = "GATEWAY_ERROR";
    // Takes the code from either {"error":"X"} or {"error":{"code":"X"}}. With neither shape it
    // stays GATEWAY_ERROR, which no table lists, so the fallback for the path applies.
    if (const json::Value* error = body.find("error")) {
        if (error->is_string()) code = error->as_string();
        else if (const json::Value* inner = error->find("code"); inner && inner->is_string()) code = inner->as_string();
    }
    CommandError mapped = gateway_error_map(status, path, code);
    // Tests the mapped code, not the gateway's, so payment paths and statuses other than 429 keep
    // their own message. A remainingTokens of 12500 is shown as 12.50K.
    if (mapped.code == "QUOTA_EXCEEDED") {
        if (auto n = remaining_tokens(body))
            mapped.message = fmt::format("请求未提交：当前可用模型额度 {:.2f}K，未达到单次请求的预留要求。此前的工具结果已保留。",
                                         static_cast<double>(*n) / 1000.0);
    }
    return mapped;
}

Result<json::Value> gateway_read_answer(const GatewayAnswer& answer, std::string_view path) {
    // For these endpoints a 404 means the service is not offered. It is settled before parsing,
    // since gateway_request_json stops such an answer before its body and there may be no JSON to
    // read.
    if (answer.status == 404 && path.size() >= 19) {
        if (path.starts_with("/api/agent/messages"))
            return fail("MESSAGES_UNAVAILABLE", "消息服务暂不可用，请稍后重试。");
        // The code is supplied here because the body is not consulted: the status path becomes
        // PAYMENT_UNAVAILABLE and a history path PAYMENT_HISTORY_UNAVAILABLE.
        if (path == "/v1/payments/status" || (path.size() >= 21 && path.starts_with("/v1/payments/history/")))
            return std::unexpected(gateway_error_map(404, path, "NOT_FOUND"));
    }
    // A body cut short is handled like one that does not parse, even if the part received happens
    // to be valid JSON. That holds for error statuses too, which then give GATEWAY_RESPONSE.
    auto parsed = answer.body_broken ? std::unexpected(std::string()) : json::parse(answer.body);
    if (!parsed) return fail("GATEWAY_RESPONSE", "模型服务响应无效");
    if (answer.status >= 200 && answer.status <= 299) return std::move(*parsed);
    return std::unexpected(gateway_error_from_body(static_cast<std::uint16_t>(answer.status), path, *parsed));
}

// The result points into headers, so it must not outlive them. The first match is returned, or
// null when there is none.
const std::string* find_header(const http::StreamReceiver::Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (k == name) return &v;
    return nullptr;
}

// Empty only when the request failed without a status. A failure after the status still returns
// the answer, marked body_broken, so the caller can judge by status.
std::optional<GatewayAnswer> exchange(const http::Client& client, const std::string& method, const std::string& url,
                                      const std::string* body, const std::function<bool(long status)>& skip_body) {
    GatewayAnswer answer;
    http::StreamReceiver receiver{
        [&](long status, const http::StreamReceiver::Headers& headers) {
            answer.status = status;
            answer.headers = headers;
            // The status is stored before this return, so an answer whose body is skipped still
            // carries it.
            return !(skip_body && skip_body(status));
        },
        [&](std::string_view bytes) {
            answer.body.append(bytes);
            return true;
        }};
    auto end = client.stream(method, url, body, receiver);
    if (end.error) {
        if (end.status == 0) return std::nullopt;
        answer.status = end.status;
        answer.body_broken = true;
    }
    return answer;
}

// The token is fixed into the client's headers here. Get a new client per operation instead of
// keeping one, since the token is only ensured to be good for a short while.
Result<GatewayClient> gateway_client(const ServiceState& state, std::vector<std::string> headers,
                                     std::chrono::milliseconds limit) {
    auto config = resolve_service_config(state);
    if (!config) return std::unexpected(config.error());
    auto tokens = fresh_account_tokens(state, config->identityOrigin);
    if (!tokens) return std::unexpected(tokens.error());
    headers.insert(headers.begin(), "Authorization: Bearer " + tokens->access_token);
    auto client = origin_client(config->gatewayOrigin, limit, std::move(headers));
    if (!client) return std::unexpected(client.error());
    return GatewayClient{std::move(*config), std::move(*client)};
}

// Sends a POST with a JSON body when body is given and a GET otherwise.
Result<json::Value> gateway_request_json(const ServiceState& state, std::string_view path,
                                         std::optional<json::Value> body) {
    auto gateway = gateway_client(state, body ? std::vector<std::string>{std::string(kJsonContent)}
                                              : std::vector<std::string>{});
    if (!gateway) return std::unexpected(gateway.error());
    const std::string url = gateway->config.gatewayOrigin + std::string(path);
    std::optional<std::string> text;
    if (body) text = json::to_text(*body);
    const std::string method = body ? "POST" : "GET";
    const std::string p(path);
    // These conditions mirror the 404 cases at the top of gateway_read_answer. Keep the two in
    // step: a path skipped only here would reach the parser without its body and be reported as
    // GATEWAY_RESPONSE.
    auto answer = exchange(gateway->client, method, url, text ? &*text : nullptr, [&p](long status) {
        return status == 404 && p.size() >= 19 &&
               (p.starts_with("/api/agent/messages") || p == "/v1/payments/status" ||
                (p.size() >= 21 && p.starts_with("/v1/payments/history/")));
    });
    if (!answer) return fail("GATEWAY_UNAVAILABLE", "Tellan Agent 模型服务暂时不可达");
    return gateway_read_answer(*answer, path);
}

}  // namespace tellan::services
