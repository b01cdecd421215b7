// Gateway requests, answers and error codes; the usage, payment, message and upload calls.
#include <gtest/gtest.h>

#include "app/blocking_pool.hpp"
#include "app/command_vocabulary.hpp"
#include "app/managed_state.hpp"
#include "helpers/foreign_listener.hpp"
#include "identity_fixture.hpp"
#include "services/account.hpp"
#include "services/gateway.hpp"
#include "services/gateway_commands.hpp"
#include "services/setup.hpp"
#include "services/uploads.hpp"
#include "services_harness.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::services {
namespace {

using testing::Harness;
using testing::ServiceFixture;

using testing::Call;

using testing::SignedIn;
using testing::coded;

// Each row gives the status, path and code of a failed answer and the resulting code and message
// as one text. Neighbouring rows often differ in a single input, which shows what that input
// decides.
TEST(GatewayErrors, MapByStatusPathAndCode) {
    struct Case {
        std::uint16_t status;
        const char* path;
        const char* gateway;
        const char* expected;
    };
    // The code follows the status and path, the message may follow the gateway's code:
    // UNAUTHORIZED with 429 keeps the login message but becomes GATEWAY_ERROR, and only with 401
    // AUTH_REQUIRED. The sponsors path must match whole, so "?x=1" loses its special case, while
    // payment history matches with a query too. Gateway codes are case-sensitive: "sponsor_ended"
    // gets the general message.
    const Case cases[] = {
        {404, "/api/agent/sponsors", "SPONSOR_DISABLED", "SPONSOR_DISABLED 赞助渠道已停用，请选择其他模型"},
        {404, "/api/agent/sponsors", "NOT_FOUND", "SPONSOR_CATALOG_UNAVAILABLE 赞助渠道暂未开放"},
        {404, "/api/agent/sponsors?x=1", "NOT_FOUND", "GATEWAY_ERROR 模型请求失败，请稍后重试"},
        {429, "/api/agent/sponsors", "QUOTA_EXCEEDED",
         "QUOTA_EXCEEDED 当前模型额度不足以覆盖单次请求的预留额度；本次请求未提交给模型。"},
        {404, "/api/agent/generations/abc12345", "NOT_FOUND",
         "GENERATION_NOT_FOUND 模型请求尚未到达服务端，可用原请求编号重试"},
        {404, "/api/agent/generations", "NOT_FOUND", "GATEWAY_ERROR 模型请求失败，请稍后重试"},
        {429, "/api/agent/usage", "UNAUTHORIZED", "GATEWAY_ERROR Tellan 登录已失效，请重新登录"},
        {401, "/v1/payments/orders", "UNAUTHORIZED", "AUTH_REQUIRED Tellan 登录已失效，请重新登录"},
        {503, "/api/agent/generations", "QUOTA_EXCEEDED", "GATEWAY_ERROR 模型额度不足，请查看用量"},
        {404, "/v1/payments/history/refunds?limit=5", "X",
         "PAYMENT_HISTORY_UNAVAILABLE 当前服务尚未开放完整支付记录，仅显示最近记录"},
        {404, "/v1/payments/history/usage", "X", "PAYMENT_HISTORY_UNAVAILABLE 当前服务尚未开放完整用量记录，可查看最近记录"},
        {400, "/v1/payments/history/orders", "PAYMENT_HISTORY_INVALID", "PAYMENT_HISTORY_INVALID 支付记录筛选无效，请重新查询"},
        {400, "/v1/payments/history/", "PAYMENT_HISTORY_INVALID", "PAYMENT_HISTORY_INVALID 用量筛选无效，请重新查询"},
        {500, "/v1/payments/history/usage", "SPONSOR_ENDED", "PAYMENT_HISTORY_ERROR 用量查询未完成，请重试"},
        {409, "/v1/payments/orders", "SPONSOR_ENDED", "PAYMENT_ERROR 支付操作未完成，请刷新原订单核对状态"},
        {404, "/v1/payments/wallet", "NOT_FOUND", "PAYMENT_UNAVAILABLE 当前服务尚未开放支付，现有测试模式不受影响"},
        {500, "/v1/payments/wallet", "NOT_FOUND", "PAYMENT_ERROR 支付操作未完成，请刷新原订单核对状态"},
        {400, "/v1/payments/orders", "PAYMENT_IDEMPOTENCY_CONFLICT",
         "PAYMENT_IDEMPOTENCY_CONFLICT 该下单请求已用于其他商品，请刷新订单列表"},
        {403, "/api/agent/usage", "sponsor_ended", "GATEWAY_ERROR 模型请求失败，请稍后重试"},
        {402, "/api/agent/generations", "BILLING_INSUFFICIENT_CREDIT",
         "BILLING_INSUFFICIENT_CREDIT AI 余额已用完，请查看余额与订阅；本次未提交给模型"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.gateway);
        EXPECT_EQ(coded(gateway_error_map(c.status, c.path, c.gateway)), c.expected);
    }
}

// Feeds finished answers to gateway_read_answer without any network. A body that is JSON with a
// good status is the value; an error status goes through the code in the body; a body that is not
// JSON gets an error chosen by status and path.
TEST(GatewayAnswers, ReadAsJsonOrCodedErrors) {
    struct Case {
        long status;
        const char* path;
        std::string body;
        std::string expected;  // "=<json>" for a value, else "CODE message"
    };
    // An empty body with 404 means an absent service on the messages path, query or not, but for
    // payments only on the exact status path. The error code may be a text or sit inside an
    // object; a number is no code. 1500 remaining tokens are shown as 1.50K and 0 as 0.00K, while
    // 1.5e3 is not taken as a whole number and falls back to the general quota message.
    const Case cases[] = {
        {200, "/api/agent/usage", "null", "=null"},
        {200, "/api/agent/usage", "[1,2]", "=[1,2]"},
        {200, "/api/agent/usage", "", "GATEWAY_RESPONSE 模型服务响应无效"},
        {500, "/api/agent/usage", "<html>", "GATEWAY_RESPONSE 模型服务响应无效"},
        {404, "/api/agent/messages?clientVersion=1.0.0", "", "MESSAGES_UNAVAILABLE 消息服务暂不可用，请稍后重试。"},
        {404, "/api/agent/usage", "", "GATEWAY_RESPONSE 模型服务响应无效"},
        {404, "/v1/payments/status", "", "PAYMENT_UNAVAILABLE 当前服务尚未开放支付，现有测试模式不受影响"},
        {404, "/v1/payments/status?x=1", "", "GATEWAY_RESPONSE 模型服务响应无效"},
        {403, "/api/agent/usage", R"({"error":{"code":"SPONSOR_ENDED","message":"gateway words"}})",
         "SPONSOR_ENDED 赞助活动已结束，请选择其他模型"},
        {400, "/api/agent/usage", R"({"error":7})", "GATEWAY_ERROR 模型请求失败，请稍后重试"},
        {429, "/api/agent/generations", R"({"error":"QUOTA_EXCEEDED","remainingTokens":1500})",
         "QUOTA_EXCEEDED 请求未提交：当前可用模型额度 1.50K，未达到单次请求的预留要求。此前的工具结果已保留。"},
        {429, "/api/agent/generations", R"({"error":"QUOTA_EXCEEDED","remainingTokens":0})",
         "QUOTA_EXCEEDED 请求未提交：当前可用模型额度 0.00K，未达到单次请求的预留要求。此前的工具结果已保留。"},
        {429, "/api/agent/generations", R"({"error":"QUOTA_EXCEEDED","remainingTokens":1.5e3})",
         "QUOTA_EXCEEDED 当前模型额度不足以覆盖单次请求的预留额度；本次请求未提交给模型。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        auto read = gateway_read_answer(GatewayAnswer{c.status, {}, c.body, false}, c.path);
        // The "=" keeps a JSON value from being mistaken for an error text in the same column.
        EXPECT_EQ(read ? "=" + json::to_text(*read) : coded(read.error()), c.expected);
    }
    // The body breaks off inside an object, so status 200 does not help: it is refused like any
    // other body that is not JSON.
    auto broken = gateway_read_answer(GatewayAnswer{200, {}, "{\"a\":", true}, "/api/agent/usage");
    EXPECT_EQ(broken.error().code, "GATEWAY_RESPONSE");
}

// Covers the request path shared by the other calls: the account's token goes into the request, a
// signed-out account stops it before it is sent, and an unreachable gateway gets an error of its
// own.
TEST(GatewayRequests, CarryTheFreshTokenAndNeedASignedInAccount) {
    SignedIn s("gateway-request");
    s.answer("POST /api/agent/events", 200, R"({"accepted":1})");
    // A request with a body goes out as POST; without one, as further down, it is a GET.
    auto answer = gateway_request_json(s.h.state, "/api/agent/events", json::object({{"a", 1}}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(json::to_text(*answer), R"({"accepted":1})");
    // token('a', 9) is the access token the signed-in harness has stored, so the header proves
    // that the request took it from the account.
    EXPECT_EQ(s.f.last_bearer("POST /api/agent/events"), ServiceFixture::token('a', 9));
    EXPECT_EQ(s.f.last_body("POST /api/agent/events"), R"({"a":1})");

    ASSERT_TRUE(delete_account_tokens(s.h.state, s.f.origin()));
    EXPECT_EQ(gateway_request_json(s.h.state, "/api/agent/usage").error().code, "AUTH_REQUIRED");
    EXPECT_EQ(s.f.count("GET /api/agent/usage"), 0) << "nothing reaches the gateway signed out";

    Harness off("gateway-offline");
    off.point_at("http://127.0.0.1:1");
    // The expiry lies an hour ahead, so no refresh is due. Otherwise the unreachable identity
    // service, at the same address, could fail first and the error would not be the gateway's.
    ASSERT_TRUE(store_account_tokens(off.state, Tokens{"http://127.0.0.1:1", "a", "r", "u", unix_now_secs() + 3600}));
    EXPECT_EQ(coded(gateway_request_json(off.state, "/api/agent/usage").error()),
              "GATEWAY_UNAVAILABLE Tellan Agent 模型服务暂时不可达");
}

// A 404 without a body from the status path means that there is no payment service, and the
// snapshot is then built locally with the billing mode taken from the usage answer. Other failures
// are passed on.
TEST(Payments, SnapshotFallsBackWhenThePaymentServiceIsAbsent) {
    struct Case {
        std::string usage;
        const char* billing;
    };
    // Only an explicit false for quotaEnforced gives the unlimited mode; true and a missing field
    // both count as a quota, so an incomplete usage answer does not promise unlimited use.
    for (const auto& c : {Case{R"({"quotaEnforced":false})", "unlimited-test"}, Case{R"({"quotaEnforced":true})", "token-quota"},
                          Case{R"({})", "token-quota"}}) {
        SignedIn s("snapshot");
        s.answer("GET /v1/payments/status", 404, "");
        s.answer("GET /api/agent/usage", 200, c.usage);
        auto snap = agent_payment_snapshot(s.call.ctx, s.state());
        ASSERT_TRUE(snap) << snap.error();
        EXPECT_EQ(json::to_text(*snap),
                  std::string(R"({"status":{"available":false,"billingMode":")") + c.billing +
                      R"(","candidate":true,"checkoutEnabled":false,"environment":"disabled","fixture":false,"products":[]},"wallet":null})");
        // Without a payment service the wallet is null and is not asked for.
        EXPECT_EQ(s.f.count("GET /v1/payments/wallet"), 0);
    }
    SignedIn s("snapshot-live");
    // With a live service both answers go through unchanged, side by side, and none of the
    // fallback's fields are mixed in.
    s.answer("GET /v1/payments/status", 200, R"({"available":true})");
    s.answer("GET /v1/payments/wallet", 200, R"({"balance":3})");
    EXPECT_EQ(json::to_text(agent_payment_snapshot(s.call.ctx, s.state()).value()),
              R"({"status":{"available":true},"wallet":{"balance":3}})");
    // An answer of 500 with a code comes from a service that exists, so it is an error and not a
    // reason to fall back. The count below shows that the usage was not asked for in this case,
    // nor in the live one.
    s.answer("GET /v1/payments/status", 500, R"({"error":"PAYMENT_DISABLED"})");
    EXPECT_EQ(agent_payment_snapshot(s.call.ctx, s.state()).error().code, "PAYMENT_DISABLED");
    EXPECT_EQ(s.f.count("GET /api/agent/usage"), 0);
}

// Inputs are checked before anything is sent. For a checkout, the address in the gateway's answer
// is checked as well before the browser gets it.
TEST(Payments, ActionsCheckTheirInputsAndTheCheckoutAddress) {
    SignedIn s("payment-action");
    // An accepted order number: "TLA" and 32 characters, here lower-case letters. The refused ones
    // below differ in one point each: a capital at the end, 31 characters, or the prefix "TLB".
    const std::string order = "TLA" + std::string(32, 'a');
    struct Input {
        const char* action;
        std::optional<std::string> orderId, productId, requestKey;
        const char* message;
    };
    // One rule is broken per row. Action names are case-sensitive, so "Checkout" fails even with a
    // good order number. A product id has 1 to 160 characters: 161 and the empty text are refused
    // here, and 160 is accepted below. A create without a request key is refused as well.
    const Input refused[] = {
        {"Checkout", order, std::nullopt, std::nullopt, "支付操作无效"},
        {"cancel", "TLA" + std::string(31, 'a') + "A", std::nullopt, std::nullopt, "订单编号无效"},
        {"cancel", "TLA" + std::string(31, 'a'), std::nullopt, std::nullopt, "订单编号无效"},
        {"refund", "TLB" + std::string(32, 'a'), std::nullopt, std::nullopt, "订单编号无效"},
        {"create", std::nullopt, std::string(161, 'p'), std::nullopt, "请选择支付方案"},
        {"create", std::nullopt, "", "k", "请选择支付方案"},
        {"create", std::nullopt, "p", std::nullopt, "缺少下单请求编号"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.message);
        auto out = agent_payment_action(s.call.ctx, s.state(), r.action, r.orderId, r.productId, r.requestKey);
        EXPECT_EQ(coded(out.error()), std::string("PAYMENT_INPUT_INVALID ") + r.message);
    }
    EXPECT_EQ(s.f.count("POST /v1/payments/orders"), 0);

    s.answer("POST /v1/payments/orders", 200, R"({"orderId":"x"})");
    // The order number is not a valid one, yet the call succeeds: creating an order does not look
    // at it, and the body sent holds the product and the request key only.
    EXPECT_TRUE(agent_payment_action(s.call.ctx, s.state(), "create", "ignored", std::string(160, 'p'), "key"));
    EXPECT_EQ(s.f.last_body("POST /v1/payments/orders"), R"({"productId":")" + std::string(160, 'p') + R"(","requestKey":"key"})");

    const std::string prod(kCheckoutHostProduction), sandbox(kCheckoutHostSandbox);
    struct Checkout {
        std::string url;
        const char* environment;
        bool opens;
    };
    // The first two rows show what may vary: a long query, the case of the scheme and the default
    // port 443 written out. The others each break one rule: plain http, a user name, a fragment,
    // another port, a longer path, the sandbox host for a production order, and an environment
    // that is not known.
    const Checkout checkouts[] = {
        {"https://" + prod + "/gateway.do?" + std::string(500, 'q'), "production", true},
        {"HTTPS://" + sandbox + ":443/gateway.do", "sandbox", true},
        {"http://" + prod + "/gateway.do", "production", false},
        {"https://u@" + prod + "/gateway.do", "production", false},
        {"https://" + prod + "/gateway.do#f", "production", false},
        {"https://" + prod + ":8443/gateway.do", "production", false},
        {"https://" + prod + "/gateway.do/", "production", false},
        {"https://" + sandbox + "/gateway.do", "production", false},
        {"https://" + prod + "/gateway.do", "staging", false},
    };
    const std::string path = "POST /v1/payments/orders/" + order + "/checkout";
    for (const auto& c : checkouts) {
        SCOPED_TRACE(c.url);
        // The environment comes from the order in the same answer, and it decides which host the
        // address must have.
        s.answer(path, 200, R"({"checkoutUrl":")" + c.url + R"(","order":{"environment":")" + c.environment + "\"}}");
        // The list of opened addresses grows over the whole test, so it is emptied for the checks
        // of this round.
        s.h.opened.clear();
        auto out = agent_payment_action(s.call.ctx, s.state(), "checkout", order, std::nullopt, std::nullopt);
        if (c.opens) {
            ASSERT_TRUE(out) << out.error();
            // The result repeats the order and says that the page was opened, but leaves out the
            // address. fixture is null because the gateway's answer did not have that field.
            EXPECT_EQ(json::to_text(*out), std::string(R"({"fixture":null,"opened":true,"order":{"environment":")") +
                                               c.environment + "\"}}");
            // Asserted and not merely expected, because the next line reads the first element.
            ASSERT_EQ(s.h.opened.size(), 1u);
            EXPECT_TRUE(s.h.opened[0].starts_with("https://")) << "opened as normalised";
        } else {
            EXPECT_EQ(coded(out.error()), "PAYMENT_CHECKOUT_INVALID 收银台地址与支付环境不匹配");
            EXPECT_TRUE(s.h.opened.empty());
        }
    }
    // Without an address the message differs from that of a mismatched one, though the code is the
    // same.
    s.answer(path, 200, R"({"order":{"environment":"production"}})");
    EXPECT_EQ(coded(agent_payment_action(s.call.ctx, s.state(), "checkout", order, {}, {}).error()),
              "PAYMENT_CHECKOUT_INVALID 收银台地址无效");
    s.answer(path, 200, R"({"checkoutUrl":"https://)" + prod + R"(/gateway.do","order":{"environment":"production"}})");
    // Replaces the opener for the rest of the test, so it has to come after the cases that open a
    // page. The address is a good one, which leaves the browser as the only thing that can fail;
    // the message points the user back to the same order.
    s.h.on_open = [](const std::string&) -> std::expected<void, std::string> { return std::unexpected("no browser"); };
    EXPECT_EQ(coded(agent_payment_action(s.call.ctx, s.state(), "checkout", order, {}, {}).error()),
              "PAYMENT_BROWSER_FAILED 无法打开收银台，可从原订单继续支付");
}

TEST(Messages, ListReadLinksAndEvents) {
    SignedIn s("messages");
    // The registry wants a shared pointer, but the harness owns the state, so the deleter does
    // nothing; a normal one would destroy the state a second time. It is registered because
    // agent_message_open_link is given no state, only the call's context.
    s.call.registry.manage<ServiceState>(std::shared_ptr<ServiceState>(&s.h.state, [](ServiceState*) {}));
    s.answer("GET /api/agent/messages", 200, R"({"messages":[]})");
    ASSERT_TRUE(agent_messages_list(s.call.ctx, s.state()));
    s.answer("GET /api/agent/messages", 404, "");
    EXPECT_EQ(agent_messages_list(s.call.ctx, s.state()).error().code, "MESSAGES_UNAVAILABLE");

    // Both limits at once: 100 ids of 100 characters each are accepted, and the refused lists
    // below go one over each of them.
    const std::vector<std::string> hundred(100, std::string(100, 'm'));
    s.answer("POST /api/agent/messages/read", 200, "{}");
    // The empty account id is sent as it is, and the client version is added to the body.
    ASSERT_TRUE(agent_messages_read(s.call.ctx, s.state(), "", hundred));
    auto sent = json::parse(s.f.last_body("POST /api/agent/messages/read")).value();
    EXPECT_EQ(sent["accountId"].as_string(), "");
    EXPECT_EQ(sent["clientVersion"].as_string(), kClientVersion);
    EXPECT_EQ(sent["messageIds"].as_array().size(), 100u);
    // Too many ids, none at all, a dot, a space, a letter outside ASCII, and an id of 101
    // characters. One bad id is enough to refuse the call, and the count after the loop stays at
    // the one accepted request.
    for (const auto& ids : {std::vector<std::string>(101, "m"), std::vector<std::string>{}, std::vector<std::string>{"a.b"},
                            std::vector<std::string>{"a b"}, std::vector<std::string>{"é"},
                            std::vector<std::string>{std::string(101, 'm')}}) {
        EXPECT_EQ(coded(agent_messages_read(s.call.ctx, s.state(), "u", ids).error()), "MESSAGES_INVALID 消息标识不可读。");
    }
    EXPECT_EQ(s.f.count("POST /api/agent/messages/read"), 1);

    // Scheme and host are lowered while path, query and fragment stay as written. A fragment is
    // allowed here, unlike in a checkout address.
    ASSERT_TRUE(agent_message_open_link(s.call.ctx, "HTTPS://Example.COM/a?b#c"));
    EXPECT_EQ(s.h.opened.back(), "https://example.com/a?b#c");
    for (const std::string& bad : std::vector<std::string>{"http://example.com", "https://u@example.com", "https://u:p@example.com",
                            "mailto:a@example.com", "https://example.com/" + std::string(1981, 'x')})
        EXPECT_EQ(coded(agent_message_open_link(s.call.ctx, bad).error()), "MESSAGES_LINK 消息链接不可用。") << bad;

    s.answer("POST /api/agent/events", 200, R"({"accepted":0})");
    // The account id and even null events go out as given, with the schema version added. Unlike
    // the upload functions, this call does not compare the account with the signed-in user.
    ASSERT_TRUE(agent_events(s.call.ctx, s.state(), "someone", json::Value()));
    EXPECT_EQ(s.f.last_body("POST /api/agent/events"), R"({"accountId":"someone","events":null,"schema_version":1})");
}

// The upload functions ask the gateway what it can take before sending optional details. Without a
// clear answer they send less; they do not fail.
TEST(Uploads, KeepOnlyWhatTheGatewayDeclares) {
    SignedIn s("uploads");
    s.answer("POST /api/agent/activity", 200, R"({"accepted":1})");
    auto activity = json::parse(R"([{"kind":"x","failure_detail":"d","failure_http_status":500},7])").value();
    // The events belong to another user than the signed-in user-1, so they must not be sent under
    // this account; the count below proves that nothing went out.
    EXPECT_EQ(upload_activity_events(s.h.state, "someone-else", activity).error().code, "ACCOUNT_CHANGED");
    EXPECT_EQ(s.f.count("POST /api/agent/activity"), 0);

    ASSERT_TRUE(upload_activity_events(s.h.state, "user-1", json::parse(R"([{"kind":"x"}])").value()));
    EXPECT_EQ(s.f.count("GET /api/agent/capabilities"), 0) << "no failure details, no capability request";
    // Details are sent only for the whole number 2: 1 is too low, 2.0 is not accepted as a whole
    // number, and a missing field counts as not supported. The list of events also holds a plain
    // 7, and the upload must get along with an element that is not an object.
    for (const auto& [caps, kept] : std::vector<std::pair<std::string, bool>>{
             {R"({"agentActivityEvents":1})", false}, {R"({"agentActivityEvents":2.0})", false}, {"{}", false},
             {R"({"agentActivityEvents":2})", true}}) {
        s.answer("GET /api/agent/capabilities", 200, caps);
        ASSERT_TRUE(upload_activity_events(s.h.state, "user-1", activity));
        auto sent = s.f.last_body("POST /api/agent/activity");
        EXPECT_EQ(sent.find("failure_detail") != std::string::npos, kept) << caps;
        EXPECT_EQ(sent.find("failure_http_status") != std::string::npos, kept) << caps;
    }

    // A failed capability request counts as detail level 0 and does not stop the upload. At that
    // level download_kind is dropped, which leaves the empty object seen in the sent body.
    s.answer("GET /api/agent/capabilities", 503, "{}");
    s.answer("POST /api/agent/events", 200, R"({"accepted":1})");
    auto answer = upload_download_events(s.h.state, "user-1", json::parse(R"([{"download_kind":"raster"}])").value());
    ASSERT_TRUE(answer) << answer.error();
    // download_detail_version is added to the gateway's answer, so the caller learns at which
    // level its events went out.
    EXPECT_EQ(json::to_text(*answer), R"({"accepted":1,"download_detail_version":0})");
    EXPECT_EQ(s.f.last_body("POST /api/agent/events"), R"({"accountId":"user-1","events":[{}],"schema_version":1})");
}

// Runs the reduction alone, without a gateway, so that each level can be compared as a whole text.
TEST(Uploads, DownloadDetailLevels) {
    // The first event uses about everything a level can cut or replace; the second has only a kind
    // and a reason, which shows what a level adds to an event without a diagnostic.
    const std::string event =
        R"([{"download_kind":"raster","reason":"provider","client_version":"1","diagnostic_status":"on",)"
        R"("diagnostic":{"network_cause":"dns","last_attempt":{"host":"loopback","address":"127.0.0.1:8080"},)"
        R"("sources":[{"endpoint":"overpass","host":"loopback","address":"127.0.0.1:8080"},{"endpoint":"wms"}]}},)"
        R"({"download_kind":"vector","reason":"disk"}])";
    // An address a version queued beside a host label never leaves this machine; the label does.
    const char* expected[] = {
        R"([{"reason":"unknown"},{"reason":"disk"}])",
        R"([{"download_kind":"unknown","reason":"unknown"},{"download_kind":"vector","reason":"disk"}])",
        R"([{"download_kind":"raster","reason":"provider"},{"download_kind":"vector","reason":"disk"}])",
        R"([{"client_version":"1","diagnostic":{"last_attempt":{"host":"loopback"},"sources":[{"endpoint":"external-protocol","host":"loopback"},{"endpoint":"wms"}]},"diagnostic_status":"on","download_kind":"raster","reason":"provider"},{"diagnostic":null,"download_kind":"vector","reason":"disk"}])",
        R"([{"client_version":"1","diagnostic":{"last_attempt":{"host":"loopback"},"network_cause":"dns","sources":[{"endpoint":"external-protocol","host":"loopback"},{"endpoint":"wms"}]},"diagnostic_status":"on","download_kind":"raster","reason":"provider"},{"diagnostic":null,"download_kind":"vector","reason":"disk"}])",
        R"([{"client_version":"1","diagnostic":{"last_attempt":{"host":"loopback"},"network_cause":"dns","sources":[{"endpoint":"overpass","host":"loopback"},{"endpoint":"wms"}]},"diagnostic_status":"on","download_kind":"raster","reason":"provider"},{"download_kind":"vector","reason":"disk"}])",
    };
    // Level 0 drops the kind and turns "provider" into "unknown"; level 1 has a kind, but
    // "unknown" for raster; level 2 has both real values. Level 3 adds the diagnostic without its
    // network cause, level 4 adds that cause, and level 5 names the endpoint "overpass" instead of
    // "external-protocol". Levels 3 and 4 write a null diagnostic where the event has none.
    for (std::uint64_t level = 0; level <= 5; ++level) {
        SCOPED_TRACE(level);
        // Parsed again for each level because the reduction changes the events in place; what one
        // level removes would be missing in the next.
        auto events = json::parse(event).value();
        reduce_download_events(events, level);
        EXPECT_EQ(json::to_text(events), expected[level]);
    }

    // A failed 3D Tiles or vector download's diagnostic names no network cause at any level, the
    // one a version set on the record and the try's own alike; an imagery job's keeps its own
    // where the level gives it.
    const std::string failed =
        R"({"reason":"network","diagnostic":{"error_code":"SOURCE_NETWORK","network_cause":"dns",)"
        R"("last_attempt":{"host":"tiles3d.nowhere.invalid","error_code":"SOURCE_NETWORK","cause":"dns","attempt":4,"attempts":4}}})";
    // Cuts the opening brace off the shared text and puts the kind in front, so the three events
    // are alike except for their kind.
    const auto of_kind = [&](const char* kind) {
        return json::parse(R"({"download_kind":")" + std::string(kind) + R"(",)" + failed.substr(1)).value();
    };
    // Starts at 3, the first level with a diagnostic in it.
    for (std::uint64_t level = 3; level <= 5; ++level) {
        SCOPED_TRACE(level);
        auto events = json::Value(json::Array{of_kind("tiles3d"), of_kind("vector"), of_kind("imagery")});
        reduce_download_events(events, level);
        for (int i : {0, 1}) {
            const auto& diagnostic = events.as_array()[i]["diagnostic"];
            EXPECT_EQ(diagnostic.find("network_cause"), nullptr) << i;
            EXPECT_EQ(diagnostic["last_attempt"].find("cause"), nullptr) << i;
            // The number of the try is still there, so the removal takes the cause and not the
            // whole last attempt.
            EXPECT_EQ(diagnostic["last_attempt"]["attempt"].as_u64(), 4u) << i;
        }
        EXPECT_EQ(events.as_array()[2]["diagnostic"].find("network_cause") != nullptr, level >= 4);
    }
}

// The same rule for causes, but through upload_download_events: the level comes from the
// capability answer and the check is made on the body the gateway received, for each kind at each
// level.
TEST(Uploads, TheTrysCauseGoesOutWhereTheNetworkCauseDoes) {
    SignedIn s("upload-causes");
    s.answer("POST /api/agent/events", 200, R"({"accepted":6})");
    // The kinds a failed download's event can carry, and whether its diagnostic may name a cause.
    const std::pair<const char*, bool> kinds[] = {{"imagery", true}, {"raster", true},  {"online", true},
                                                  {"unknown", true}, {"vector", false}, {"tiles3d", false}};
    // Kept as a text of its own, because it is both part of the events sent and the basis of the
    // attempt expected back.
    const std::string tried = R"({"host":"loopback","error_code":"SOURCE_NETWORK","cause":"timeout","attempt":3,"attempts":3})";
    json::Array events;
    // The events are in the order of `kinds`, and the checks below rely on that when they use one
    // index for both.
    for (const auto& [kind, _] : kinds)
        events.push_back(json::parse(std::string(R"({"download_kind":")") + kind + R"(","reason":"network",)" +
                                     R"("diagnostic":{"error_code":"SOURCE_NETWORK","network_cause":"timeout","last_attempt":)" +
                                     tried + "}}")
                             .value());
    // Level 9 lies above the highest one checked elsewhere and behaves like 5, so a gateway that
    // declares more than this program uses still gets the full detail. The level is reported back
    // as declared, 9 and not 5.
    const struct {
        std::uint64_t level;
        bool diagnostic;  // the diagnostic goes out
        bool cause;       // a kind that may name one keeps its cause
    } levels[] = {{0, false, false}, {1, false, false}, {2, false, false}, {3, true, false},
                  {4, true, true},   {5, true, true},   {9, true, true}};
    for (const auto& l : levels) {
        SCOPED_TRACE(l.level);
        s.answer("GET /api/agent/capabilities", 200, R"({"downloadEventDetails":)" + std::to_string(l.level) + "}");
        // Passes a copy, so the next level starts from the full events again.
        auto answer = upload_download_events(s.h.state, "user-1", json::Value(events));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ((*answer)["download_detail_version"].as_u64(), l.level);
        auto sent = json::parse(s.f.last_body("POST /api/agent/events")).value();
        // No event is dropped at any of these levels, only its fields. The assertion also guards
        // the indexing in the loop.
        ASSERT_EQ(sent["events"].as_array().size(), std::size(kinds));
        for (std::size_t i = 0; i < std::size(kinds); ++i) {
            SCOPED_TRACE(kinds[i].first);
            const json::Value* diagnostic = sent["events"].as_array()[i].find("diagnostic");
            ASSERT_EQ(diagnostic != nullptr, l.diagnostic);
            if (!diagnostic) continue;
            // Both the level and the kind must allow a cause: at level 4 imagery keeps it and
            // vector does not, and at level 3 no kind does.
            const bool cause = l.cause && kinds[i].second;
            EXPECT_EQ(diagnostic->find("network_cause") != nullptr, cause);
            auto attempt = json::parse(tried).value();
            // The expected attempt is the original less its cause, so the comparison also fails if
            // any other field is lost or changed.
            if (!cause) attempt.as_object().erase("cause");
            EXPECT_EQ(json::to_text((*diagnostic)["last_attempt"]), json::to_text(attempt));
        }
    }
}

// Checks which 404 answers count as an empty catalogue, then the text written for a usage record.
TEST(Sponsors, CatalogueAndUsageRecord) {
    SignedIn s("sponsors");
    s.answer("GET /api/agent/sponsors", 404, R"({"error":"NOT_FOUND"})");
    // NOT_FOUND from the sponsors path is read as a catalogue without entries and not as a
    // failure. That needs a readable code: the HTML page with the same status stays an error, and
    // so does SPONSOR_DISABLED.
    EXPECT_EQ(json::to_text(sponsor_catalogue_fetch(s.h.state).value()), R"({"sponsors":[]})");
    s.answer("GET /api/agent/sponsors", 404, "<html>");
    EXPECT_EQ(sponsor_catalogue_fetch(s.h.state).error().code, "GATEWAY_RESPONSE");
    s.answer("GET /api/agent/sponsors", 404, R"({"error":"SPONSOR_DISABLED"})");
    EXPECT_EQ(sponsor_catalogue_fetch(s.h.state).error().code, "SPONSOR_DISABLED");

    std::string out;
    {
        // The block ends the writer before its text is read.
        json::Writer w(out);
        // In a default record the unset limits are written as null and the counts as 0, while the
        // budget period and the prior reservation are left out altogether. They appear only once
        // they have a value, as the second record shows.
        serialize_sponsor_usage(Usage{}, w);
    }
    EXPECT_EQ(out, R"({"quotaEnforced":false,"limitTokens":null,"remainingTokens":null,"committedTokens":0,)"
                   R"("reservedTokens":0,"pendingReconcile":0,"totalLimitTokens":null,"unknownUsageRequests":0})");
    Usage full;
    full.budgetPeriod = "month";
    full.priorReservedTokens = 4;
    // The text of the first record has to go first, since the same string is used again.
    out.clear();
    {
        json::Writer w(out);
        serialize_sponsor_usage(full, w);
    }
    EXPECT_TRUE(out.ends_with(R"("unknownUsageRequests":0,"budgetPeriod":"month","priorReservedTokens":4})")) << out;
}

// Compares the registered commands with the vocabulary, row by row, in kind and parameters. The
// loop goes over the registered names, so it finds a command without a row but not a row without a
// command.
TEST(ServiceCommands, FollowTheirVocabularyRows) {
    app::CommandTable table;
    add_service_commands(table);
    for (const auto& name : table.names()) {
        SCOPED_TRACE(name);
        const auto* row = app::vocabulary_entry(name);
        // Asserted because the row is read through this pointer right below.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(table.find(name)->kind, row->kind);
        auto params = app::vocabulary_params(*row);
        ASSERT_TRUE(params);
        // Parameters of a state type and the window are left out, on both sides alike, so that the
        // comparison covers only the remaining arguments. Their order counts as well, since the
        // lists are compared element by element.
        auto args = [](const std::vector<app::CommandParam>& ps) {
            std::vector<app::CommandParam> out;
            for (const auto& p : ps)
                if (!p.type.starts_with("state ") && p.type != "window") out.push_back(p);
            return out;
        };
        EXPECT_EQ(args(table.find(name)->params), args(*params));
    }
}

// The account service on loopback has ended and another user of the machine took its port:
// neither the access token nor the refresh token goes there, and the tokens stay.
TEST(AccountOrigins, AServiceOfAnotherUserAtTheLoopbackOriginIsSentNoToken) {
    ::tellan::testing::ForeignListener nobody(65534);
    // Running the listener as user 65534 needs the right to change users; without it the test is
    // skipped, because a listener of the same user would prove nothing.
    if (!nobody.started()) GTEST_SKIP() << "a listener of another user needs root";
    Harness h("foreign-origin");
    h.point_at(nobody.origin());
    // The expiry chooses which secret is at risk. An hour ahead, the gateway request itself would
    // carry the access token; with 0 a refresh is due first and would send the refresh token.
    for (const std::uint64_t expires : {unix_now_secs() + 3600, std::uint64_t{0}}) {
        SCOPED_TRACE(expires ? "the access token" : "the refresh token");
        const Tokens tokens{nobody.origin(), ServiceFixture::token('a', 9), ServiceFixture::token('r', 9), "user-1", expires};
        ASSERT_TRUE(store_account_tokens(h.state, tokens));
        auto usage = gateway_request_json(h.state, "/api/agent/usage", std::nullopt);
        ASSERT_FALSE(usage);
        EXPECT_EQ(coded(usage.error()),
                  "ACCOUNT_SERVICE_FOREIGN 本机账户服务地址上的程序属于本机的其他用户，未向它发送登录凭据。"
                  "请退出并重新启动 Tellan Agent；如仍如此，请让该用户停止占用此端口。");
        // A foreign program on the port says nothing about the account, so the tokens are
        // unchanged, unlike after a refusal by the identity service.
        EXPECT_EQ(load_account_tokens(h.state, nobody.origin()).value(), tokens);
    }
    // Checked after both rounds: the listener received not a single byte, so the call stops before
    // a request is sent, not merely before the token is added.
    EXPECT_EQ(nobody.received(), "");
}

}  // namespace
}  // namespace tellan::services
