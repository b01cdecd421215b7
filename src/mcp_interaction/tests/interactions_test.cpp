/*
 * Checks the request table from both ends: real MCP clients talk to a peer server whose tools
 * raise elicitations, while the test thread plays the web view. A tool call runs on a second
 * thread, the handler lists the request and sends a change event, and the test waits for that
 * event before it replies, opens the page or cancels. The tool's result then shows which answer
 * the server got. The tests without the fixture fill a table directly and need neither threads nor
 * a server.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/account.hpp"
#include "app/command_table.hpp"
#include "app_fixture.hpp"
#include "app/command_vocabulary.hpp"
#include "mcp_interaction/commands.hpp"
#include "mcp_interaction/interactions.hpp"
#include "mcp_peers.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "vocabulary_check.hpp"

#ifndef TELLAN_MCP_PEERS
#error "the tests need the folder of the MCP peers"
#endif

namespace tellan::mcp_interaction {
namespace {

using namespace std::chrono_literals;

// server-everything on stdio with the program's handler, an account that can change, and
// the change events counted.
class Connection : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs on the handler's thread and takes `m_`, which wait_listed() holds while it locks
        // the table. It therefore works only because events are sent without the table's mutex.
        table_->changed = [this] {
            std::lock_guard lock(m_);
            ++events_;
            cv_.notify_all();
        };
        // Records the address instead of starting a browser, so tests can compare what would have
        // been opened.
        table_->open_browser = [this](const std::string& url) -> std::expected<void, std::string> {
            opened_.push_back(url);
            return {};
        };
    }

    // The owner is fixed to alice, while the signed-in account is read from `user_` at each
    // request; changing `user_` plays an account switch on a live connection. Connections made
    // here share the execution id `exec-1` and so also its cap of waiting requests.
    std::unique_ptr<mcp::Client> connect(bool interactive = true, std::string conversation = "conv-1") {
        std::optional<McpInteractionContext> context;
        if (interactive)
            context = McpInteractionContext{[this]() -> Result<std::string> {
                                                std::lock_guard lock(m_);
                                                return user_;
                                            },
                                            "alice", conversation, "exec-1", "Everything"};
        // A non-interactive connection gets a handler with an empty context, which is what turns
        // elicitation off.
        auto handler = std::make_shared<ConnectorClientHandler>(table_, context);
        auto client = mcp::Client::connect(
            mcp::testing::stdio_peer({mcp::testing::everything_script(), "stdio"}), {.handler = handler});
        if (!client) throw std::runtime_error(client.error().message);
        return std::move(*client);
    }

    // The call returns only after the elicitation is answered, so it needs a thread of its own
    // while the test replies. The client is captured by reference and must outlive the future.
    std::future<mcp::Outcome<json::Value>> call(mcp::Client& c, std::string tool, json::Value args = {}) {
        return std::async(std::launch::async, [&c, tool, args] { return c.call_tool(tool, args, 30s); });
    }

    // The listed requests once `count` are pending for alice.
    json::Array wait_listed(std::size_t count, const std::string& conversation = "conv-1") {
        std::unique_lock lock(m_);
        json::Array listed;
        // The list is read again after each event. After 20 seconds the last list is returned even
        // if it is too short, so callers assert the size before they use an element.
        cv_.wait_for(lock, 20s, [&] {
            listed = requests_pending(*table_, "alice", conversation).as_array();
            return listed.size() >= count;
        });
        return listed;
    }

    // Expects a payload that carries a text `requestId`; it does not check for one.
    static std::string id_of(const json::Value& payload) { return payload.find("requestId")->as_string(); }
    static std::string text_of(const mcp::Outcome<json::Value>& r) { return json::to_text(r.value()); }

    std::shared_ptr<McpInteractions> table_ = std::make_shared<McpInteractions>();
    // Guards `user_` as well, since the handler reads it from another thread.
    std::mutex m_;
    std::condition_variable cv_;
    int events_ = 0;
    std::string user_ = "alice";
    std::vector<std::string> opened_;
};

TEST_F(Connection, FormRequestIsListedAndTheAnswerReachesTheServerUnchecked) {
    auto client = connect();
    auto result = call(*client, "trigger-elicitation-request");
    auto listed = wait_listed(1);
    ASSERT_EQ(listed.size(), 1u);
    const auto& payload = listed[0];
    EXPECT_EQ(payload.find("type")->as_string(), "request");
    EXPECT_EQ(payload.find("method")->as_string(), "mcpServer/elicitation/request");
    EXPECT_EQ(payload.find("connectorName")->as_string(), "Everything");
    EXPECT_TRUE(payload.find("params")->find("requestedSchema"));
    // A request shows up only for its own account in its own conversation.
    EXPECT_TRUE(requests_pending(*table_, "bob", "conv-1").as_array().empty());
    EXPECT_TRUE(requests_pending(*table_, "alice", "conv-2").as_array().empty());

    // Neither refused reply may use up the request: the valid one further down still has to find
    // it.
    EXPECT_EQ(request_reply(*table_, "alice", id_of(payload), json::object({{"action", "maybe"}})).error(),
              CommandError("MCP_REPLY_INVALID", "连接器回复格式无效"));
    EXPECT_EQ(request_reply(*table_, "bob", id_of(payload), json::object({{"action", "decline"}})).error(),
              CommandError("MCP_REQUEST_GONE", "此连接器请求已失效"));
    // Values that do not fit the requested schema still go through.
    auto value = json::object({{"action", "accept"}, {"content", json::object({{"name", 42}, {"extra", "x"}})}});
    ASSERT_TRUE(request_reply(*table_, "alice", id_of(payload), value));
    auto done = result.get();
    ASSERT_TRUE(done) << done.error().message;
    // `extra` is not part of what was asked for, so finding it in the tool's text shows that the
    // content travelled unchanged.
    EXPECT_NE(text_of(done).find("extra"), std::string::npos);
    EXPECT_TRUE(requests_pending(*table_, "alice", "conv-1").as_array().empty());
    // The first reply removed the entry, so a second one finds nothing.
    EXPECT_EQ(request_reply(*table_, "alice", id_of(payload), json::object({{"action", "accept"}})).error().code,
              "MCP_REQUEST_GONE");
}

TEST_F(Connection, ListedAnsweredOpenedAndCancelledByCommandName) {
    app::testing::AppHarness harness;
    add_interaction_commands(harness.table());
    harness.state().manage<McpInteractions>(table_);
    // The commands take the account from this source. It has to be alice, the owner that connect()
    // gives to the requests.
    harness.state().manage<app::AccountSource>(
        std::make_shared<app::AccountSource>(app::AccountSource{[]() -> Result<std::string> { return "alice"; }}));
    auto client = connect();
    auto form = call(*client, "trigger-elicitation-request");
    ASSERT_EQ(wait_listed(1).size(), 1u);
    auto listed = harness.call_json("mcp_requests_pending", R"({"conversationId":"conv-1"})");
    ASSERT_TRUE(listed.ok);
    const std::string id = id_of(json::parse(listed.json)->as_array().at(0));
    // A command without a result value resolves to `null`.
    EXPECT_TRUE(app::testing::Resolved(
        harness.call_json("mcp_request_reply", R"({"requestId":")" + id + R"(","value":{"action":"decline"}})"), "null"));
    EXPECT_NE(text_of(form.get()).find("declined"), std::string::npos);

    auto page = call(*client, "trigger-url-elicitation", json::object({{"url", "https://example.com/x"}}));
    // The form request was removed when it was answered, so the single entry listed now is the URL
    // request.
    auto url_id = id_of(wait_listed(1).at(0));
    EXPECT_TRUE(app::testing::Resolved(
        harness.call_json("mcp_request_open_browser", R"({"requestId":")" + url_id + R"("})"), R"({"opened":true})"));
    // Opening the page does not settle the request; it stays pending until the cancel answers it.
    EXPECT_TRUE(app::testing::Resolved(harness.call_json("mcp_requests_cancel", R"({"conversationId":"conv-1"})"), "null"));
    EXPECT_NE(text_of(page.get()).find("cancel"), std::string::npos);
    EXPECT_TRUE(app::testing::Rejected(
        harness.call_json("mcp_request_reply", R"({"requestId":")" + url_id + R"(","value":{"action":"accept"}})"),
        "MCP_REQUEST_GONE", "此连接器请求已失效"));
}

TEST_F(Connection, CancelAnswersEveryRequestOfTheConversationWithOneEvent) {
    // Two clients, each with its own handler and slot, wait in one conversation, so a single
    // cancel has to wake both threads.
    auto first = connect();
    auto second = connect();
    auto a = call(*first, "trigger-elicitation-request");
    auto b = call(*second, "trigger-elicitation-request");
    ASSERT_EQ(wait_listed(2).size(), 2u);
    requests_cancel(*table_, "alice", "conv-1");
    for (auto* f : {&a, &b}) {
        auto r = f->get();
        ASSERT_TRUE(r);
        EXPECT_NE(text_of(r).find("cancel"), std::string::npos);
    }
}

TEST_F(Connection, UrlRequestNeedsItsPageOpenedBeforeAccept) {
    auto client = connect();
    auto result = call(*client, "trigger-url-elicitation",
                       json::object({{"url", "http://localhost:4321/approve?x=1"}, {"elicitationId", "e-1"}}));
    auto listed = wait_listed(1);
    ASSERT_EQ(listed.size(), 1u);
    std::string id = id_of(listed[0]);
    // The accept is refused but the request stays, which lets the same id succeed after the page
    // was opened.
    EXPECT_EQ(request_reply(*table_, "alice", id, json::object({{"action", "accept"}})).error(),
              CommandError("MCP_BROWSER_NOT_OPENED", "请先打开连接器的浏览器页面"));
    // Another account cannot open the page, and the error text differs from the one
    // request_reply() gives for a lost request.
    EXPECT_EQ(request_open_browser(*table_, "bob", id).error(), CommandError("MCP_REQUEST_GONE", "此授权请求已失效"));
    auto opened = request_open_browser(*table_, "alice", id);
    ASSERT_TRUE(opened);
    EXPECT_EQ(json::to_text(*opened), R"({"opened":true})");
    // Compared in full, because the opener receives the address parsed and serialized again; port
    // and query have to survive that.
    EXPECT_EQ(opened_, (std::vector<std::string>{"http://localhost:4321/approve?x=1"}));
    ASSERT_TRUE(request_reply(*table_, "alice", id, json::object({{"action", "accept"}})));
    auto r = result.get();
    ASSERT_TRUE(r);
    EXPECT_NE(text_of(r).find("completed the URL elicitation"), std::string::npos);
}

TEST_F(Connection, UrlDeclineIsTakenWithoutOpeningAndBadAddressesAreRefused) {
    struct Case {
        const char* url;
        const char* code;
        const char* message;
    };
    // All three addresses parse, and each breaks one rule: plain HTTP to a host not counted as
    // direct local, a user name in the address, and a scheme other than HTTP or HTTPS.
    const Case cases[] = {
        {"http://127.0.0.2/x", "MCP_BROWSER_URL", "浏览器流程仅支持 HTTPS 或本机 HTTP 地址"},
        {"https://user@example.com/x", "MCP_BROWSER_URL", "浏览器流程仅支持 HTTPS 或本机 HTTP 地址"},
        {"ftp://example.com/x", "MCP_BROWSER_URL", "浏览器流程仅支持 HTTPS 或本机 HTTP 地址"},
    };
    auto client = connect();
    for (const auto& c : cases) {
        auto result = call(*client, "trigger-url-elicitation", json::object({{"url", c.url}}));
        auto listed = wait_listed(1);
        ASSERT_EQ(listed.size(), 1u) << c.url;
        std::string id = id_of(listed[0]);
        EXPECT_EQ(request_open_browser(*table_, "alice", id).error(), CommandError(c.code, c.message)) << c.url;
        // A refused address leaves the request pending, so it can still be declined, and a decline
        // needs no opened page.
        ASSERT_TRUE(request_reply(*table_, "alice", id, json::object({{"action", "decline"}})));
        auto r = result.get();
        ASSERT_TRUE(r);
        EXPECT_NE(text_of(r).find("declined"), std::string::npos);
    }
    // No refused address may have reached the opener.
    EXPECT_TRUE(opened_.empty());
    // A text that is no URL at all.
    {
        std::lock_guard lock(table_->mutex);
        // Placed in the table by hand, so no server or waiting thread is involved. The payload
        // holds just the member that request_open_browser() reads.
        table_->requests["r"] = PendingMcpRequest{std::make_shared<AnswerSlot>(), "alice", "c", "k",
                                                  json::object({{"params", json::object({{"url", "not a url"}})}}), false};
    }
    EXPECT_EQ(request_open_browser(*table_, "alice", "r").error(),
              CommandError("MCP_BROWSER_URL", "连接器返回了无效的浏览器地址"));
}

TEST_F(Connection, UnansweredRequestEndsWithCancelAfterTheLimit) {
    // Short enough for a quick test, yet the request must be seen in the list before it runs out;
    // wait_listed() wakes on the event and does not poll.
    table_->wait_limit = 300ms;
    auto client = connect();
    auto result = call(*client, "trigger-elicitation-request");
    auto listed = wait_listed(1);
    ASSERT_EQ(listed.size(), 1u);
    auto r = result.get();
    ASSERT_TRUE(r);
    EXPECT_NE(text_of(r).find("cancel"), std::string::npos);
    // A reply after the limit is refused, because the handler removed the entry when its wait
    // ended.
    EXPECT_EQ(request_reply(*table_, "alice", id_of(listed[0]), json::object({{"action", "accept"}})).error(),
              CommandError("MCP_REQUEST_GONE", "此连接器请求已失效"));
}

TEST_F(Connection, AccountChangeAndClosedConnectionLeaveNothingListed) {
    auto client = connect();
    {
        // Switches the account under `m_`, as the handler's callback reads it on another thread.
        // The owner stays alice, so the two now differ.
        std::lock_guard lock(m_);
        user_ = "bob";
    }
    // Raised while another account is signed in: cancelled at once, never listed.
    auto r = client->call_tool("trigger-elicitation-request", json::Value(), 10s);
    ASSERT_TRUE(r);
    EXPECT_NE(text_of(r).find("cancel"), std::string::npos);
    EXPECT_TRUE(table_->requests.empty());
    {
        std::lock_guard lock(m_);
        user_ = "alice";
    }
    // With alice back, the same connection lists requests again: the earlier mismatch has no
    // lasting effect on the handler.
    auto waiting = call(*client, "trigger-elicitation-request");
    ASSERT_EQ(wait_listed(1).size(), 1u);
    // The wait limit is still the default ten minutes, so an empty list afterwards comes from the
    // closed connection and not from a time-out.
    client->close();
    (void)waiting.get();
    EXPECT_TRUE(requests_pending(*table_, "alice", "conv-1").as_array().empty());
}

TEST_F(Connection, NonInteractiveConnectionAdvertisesNoElicitation) {
    auto client = connect(false);
    auto tools = client->list_tools(10s);
    ASSERT_TRUE(tools);
    // The peer is expected to offer this tool only to clients that advertise elicitation, so its
    // absence shows what capabilities() sent.
    for (const auto& t : *tools) EXPECT_NE(t.find("name")->as_string(), "trigger-elicitation-request");
    // Called directly, without a client, to see the handler's own error when a request arrives
    // despite the missing capability.
    ConnectorClientHandler handler(table_, std::nullopt);
    auto refused = handler.request({"elicitation/create", json::Object{}, {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, -32603);
    EXPECT_EQ(refused.error().message, "MCP_USER_REQUIRED: 请在对话中完成连接器授权");
    // Falls through to the base handler, which answers with JSON-RPC's "method not found" code and
    // the method's name as message.
    auto sampling = handler.request({"sampling/createMessage", json::Object{}, {}});
    ASSERT_FALSE(sampling);
    EXPECT_EQ(sampling.error().code, -32601);
    EXPECT_EQ(sampling.error().message, "sampling/createMessage");
}

TEST_F(Connection, WaitingRequestsAreCappedPerCallAndInAll) {
    table_->wait_limit = 10s;  // a request let past a cap would end with cancel after it
    // Each handler made here has its own execution id, which is what the cap per call counts by;
    // account and conversation stay the same.
    auto handler_of = [this](std::string execution) {
        return std::make_shared<ConnectorClientHandler>(
            table_, McpInteractionContext{[] { return Result<std::string>("alice"); }, "alice", "conv-1",
                                          std::move(execution), "Everything"});
    };
    const mcp::RpcError busy{-32603, "MCP_REQUESTS_BUSY: 待回答的连接器请求过多，请先处理已有请求", {}};
    auto ask = [](std::shared_ptr<ConnectorClientHandler> h) {
        // The lambda holds its own pointer to the handler, so a temporary one lives as long as its
        // request waits.
        return std::async(std::launch::async, [h] {
            return h->request({"elicitation/create", json::object({{"message", "?"}}), {}});
        });
    };
    std::vector<std::future<std::expected<json::Value, mcp::RpcError>>> waiting;
    auto one_call = handler_of("exec-1");
    for (std::size_t i = 0; i < kMaxPendingPerCall; ++i) waiting.push_back(ask(one_call));
    // The requests start on separate threads in no fixed order, so the test waits until all four
    // are listed before it tries the fifth.
    ASSERT_EQ(wait_listed(kMaxPendingPerCall).size(), kMaxPendingPerCall);
    // Runs on the test thread because a refusal returns at once, without waiting for the user.
    auto refused = one_call->request({"elicitation/create", json::object({{"message", "?"}}), {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, busy.code);
    EXPECT_EQ(refused.error().message, busy.message);

    // Other calls fill the table up to its bound; the next one is refused, listed nowhere.
    for (std::size_t i = kMaxPendingPerCall; i < kMaxPendingRequests; ++i)
        waiting.push_back(ask(handler_of("exec-" + std::to_string(i))));
    // The loop adds 60 requests, from `exec-4` to `exec-63`, to the first four. Each of those
    // calls has a single one, so only the total reaches its bound.
    ASSERT_EQ(wait_listed(kMaxPendingRequests).size(), kMaxPendingRequests);
    // `exec-last` has nothing waiting, so this refusal can come only from the cap on the whole
    // table.
    auto full = handler_of("exec-last")->request({"elicitation/create", json::object({{"message", "?"}}), {}});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, busy.message);
    EXPECT_EQ(requests_pending(*table_, "alice", "conv-1").as_array().size(), kMaxPendingRequests);

    requests_cancel(*table_, "alice", "conv-1");
    // The refused requests are not among these futures; each one here was waiting and must get the
    // cancel.
    for (auto& w : waiting) EXPECT_EQ(json::to_text(w.get().value()), R"({"action":"cancel"})");
}

TEST(RuntimeRequests, TrackedUrlRequestsPassTheCheckOnlyAfterTheBrowser) {
    McpInteractions table;
    table.open_browser = [](const std::string&) -> std::expected<void, std::string> { return {}; };
    // Same shape as the messages agent_elicitation_track() accepts; the mode decides whether one
    // is kept.
    auto request = [](const char* id, const char* mode) {
        return json::object({{"type", "request"}, {"requestId", id}, {"method", "mcpServer/elicitation/request"},
                             {"params", json::object({{"mode", mode}, {"url", "https://example.com/verify"}})}});
    };
    auto response = [](const char* id, const char* action) {
        return json::object({{"type", "response"}, {"requestId", id}, {"value", json::object({{"action", action}})}});
    };
    agent_elicitation_track(table, "alice", "conv", "run-1", request("u1", "url"));
    agent_elicitation_track(table, "alice", "conv", "run-1", request("v1", "openai/userVerification"));
    agent_elicitation_track(table, "alice", "conv", "run-1", request("f1", "form"));  // not tracked
    EXPECT_EQ(table.requests.size(), 2u);
    // Tracked requests have no connection, so the web view's list leaves them out and
    // request_reply() treats them as gone.
    EXPECT_TRUE(requests_pending(table, "alice", "conv").as_array().empty());
    EXPECT_EQ(request_reply(table, "alice", "u1", json::object({{"action", "accept"}})).error().code, "MCP_REQUEST_GONE");

    // A reply from another run fails without removing the entry, so the checks for `run-1` below
    // still find it.
    EXPECT_EQ(agent_elicitation_reply_check(table, "alice", "run-2", response("u1", "accept")).error(),
              CommandError("MCP_REQUEST_GONE", "此授权请求已失效"));
    EXPECT_EQ(agent_elicitation_reply_check(table, "alice", "run-1", response("u1", "accept")).error(),
              CommandError("MCP_BROWSER_NOT_OPENED", "请先打开连接器的浏览器页面"));
    // Verification is refused on accept whatever the browser state, while the decline of the same
    // request further down passes.
    EXPECT_EQ(agent_elicitation_reply_check(table, "alice", "run-1", response("v1", "accept")).error(),
              CommandError("MCP_VERIFICATION_UNAVAILABLE", "当前引擎未向 Tellan 开放此设备身份验证方式"));
    ASSERT_TRUE(request_open_browser(table, "alice", "u1"));
    EXPECT_TRUE(agent_elicitation_reply_check(table, "alice", "run-1", response("u1", "accept")));
    EXPECT_FALSE(table.requests.contains("u1"));
    EXPECT_TRUE(agent_elicitation_reply_check(table, "alice", "run-1", response("v1", "decline")));
    // An id that was not tracked is none of the check's business and passes.
    EXPECT_TRUE(agent_elicitation_reply_check(table, "alice", "run-1", response("nobody", "accept")));

    // `u1` was removed by its accept and `v1` by its decline, so the table holds just these two
    // when run-1 is discarded.
    agent_elicitation_track(table, "alice", "conv", "run-1", request("u2", "url"));
    agent_elicitation_track(table, "alice", "conv", "run-9", request("u3", "url"));
    int events = 0;
    table.changed = [&] { ++events; };
    mcp_requests_discard_run(table, "run-1");
    // One event covers the whole discard, however many entries it removes. The counter is set up
    // after the tracking calls, so it sees the discard alone.
    EXPECT_EQ(events, 1);
    EXPECT_EQ(table.requests.size(), 1u);
    EXPECT_TRUE(table.requests.contains("u3"));
}

// The slots are kept in local variables, so their answers can be read after the entries are gone.
TEST(Cancel, AnswersTheConversationsConnectionRequestsWithOneEvent) {
    McpInteractions table;
    int events = 0;
    table.changed = [&] { ++events; };
    auto slot = [] { return std::make_shared<AnswerSlot>(); };
    auto a = slot(), b = slot(), other = slot();
    table.requests["a"] = {a, "alice", "conv", "k", json::Value(), false};
    table.requests["b"] = {b, "alice", "conv", "k", json::Value(), false};
    table.requests["c"] = {other, "alice", "conv-2", "k", json::Value(), false};
    // Matches account and conversation but has no connection, so the cancel has to pass over it.
    table.requests["r"] = {nullptr, "alice", "conv", "k", json::Value(), false};  // the runtime's
    requests_cancel(table, "alice", "conv");
    EXPECT_EQ(events, 1);
    for (auto* s : {&a, &b}) EXPECT_EQ(json::to_text((*s)->answer.value()), R"({"action":"cancel"})");
    // The other conversation's slot stays empty, so a handler waiting on it would go on waiting.
    EXPECT_FALSE(other->answer);
    // `a` and `b` are gone; `c` belongs to another conversation and `r` to the runtime, which
    // leaves two.
    EXPECT_EQ(table.requests.size(), 2u);
    // The event is sent even when nothing matched.
    requests_cancel(table, "alice", "nothing");
    EXPECT_EQ(events, 2);
}

TEST(InteractionCommands, FollowTheirRows) {
    app::CommandTable table;
    add_interaction_commands(table);
    // Compares each registered command with its row in the shared vocabulary, so a changed kind or
    // parameter list fails here.
    for (const auto& name : table.names()) {
        const auto* row = app::vocabulary_entry(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(table.find(name)->kind, row->kind) << name;
        EXPECT_TRUE(app::testing::MatchesRow(table.find(name)->params, *app::vocabulary_params(*row))) << name;
    }
    // Keeps the loop from passing on an empty table, and has to be raised when a command is added.
    EXPECT_EQ(table.names().size(), 4u);
}

}  // namespace
}  // namespace tellan::mcp_interaction
