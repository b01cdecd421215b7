/*
 * Exercises MCP tool listing and tool calls against a real store folder and live Node peers, then
 * the record and result helpers on their own. A call moves through checks of its id, arguments,
 * account and connector, then connects, reserves its execution id in the store, runs the tool and
 * saves the result under that id. Later calls with the same id are answered from that record, so
 * many tests look at both the returned error and the stored mcpCalls. The fixture tests share one
 * environment and one store per test, while the plain tests below them build their own folder or
 * use pure functions.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>

#include "extensions/connector_commands.hpp"
#include "extensions/mcp_call_commands.hpp"
#include "extensions/mcp_call_records.hpp"
#include "extensions/mcp_results.hpp"
#include "extensions_fixture.hpp"
#include "mcp_peers.hpp"  // server-everything under TELLAN_MCP_PEERS
#include "app/command_table.hpp"
#include "app/command_vocabulary.hpp"
#include "tellan/base/text.hpp"
#include "vocabulary_check.hpp"

namespace tellan::extensions {
namespace {

using namespace std::chrono_literals;

// StoreFolder is a base rather than a member, so its folder and state are ready before SetUp runs
// and outlive the environment that points into them.
class McpCalls : public ::testing::Test, protected testing::StoreFolder {
protected:
    // Everything put into env here refers back to the fixture through pointers or a captured this,
    // so a test can change a field afterwards and the next command sees it.
    void SetUp() override {
        workspace = fs::canonical(dir) / "workspace";
        fs::create_directories(workspace);
        // Reads user at each request, which is how a test switches account in the middle:
        // assigning "bob" is enough.
        env.account = [this]() -> Result<std::string> { return user; };
        env.connect.state = &state;
        env.workspace_settings = [this](const std::string&) -> Result<WorkspaceSettings> {
            return WorkspaceSettings{workspace.string(), WorkspacePermission::fullAccess, std::nullopt};
        };
    }
    // Adds a new connector on every call, always for alice, and enables it. The new one is taken
    // from the end of the returned view. It throws instead of using ASSERT macros because those
    // need a function that returns void.
    std::string everything(std::optional<records::McpServerSettings> runtime = std::nullopt) {
        ConnectorDraft d{"Everything", ""};
        d.command = "node";
        d.args = std::vector<std::string>{mcp::testing::everything_script(), "stdio"};
        d.runtime = runtime;
        auto view = mcp_add(state, as("alice"), d);
        if (!view) throw std::runtime_error(view.error().message);
        std::string id = view->connectors.back()["id"].as_string();
        if (!mcp_set_enabled(state, as("alice"), id, true)) throw std::runtime_error("not enabled");
        return id;
    }
    // The trailing false makes the call non-interactive; the elicitation test builds its own
    // request to pass true. Passing std::nullopt as the conversation tests a call made outside any
    // conversation.
    Result<json::Value> call(const std::string& id, const std::string& tool, json::Value arguments,
                             const std::string& execution, std::optional<std::string> conversation = "conv-0001") {
        return mcp_call(env, {id, tool, std::move(arguments), execution, std::move(conversation), false});
    }
    // Makes connecting impossible: a call that still answers did not connect.
    void break_connector(const std::string& id) { ASSERT_TRUE(mcp_credentials::mcp_secret_delete(state, id)); }

    // Handed to mcp_tools and mcp_call alike, so a listing and a call in one test see the same
    // account, store and workspace.
    McpCallEnv env;
    fs::path workspace;
    // The account that env reports, not the owner of the connectors, which stays alice. Setting
    // them apart gives the wrong-account case.
    std::string user = "alice";
};

TEST_F(McpCalls, ToolsAreListedAsDescriptorsThroughTheConnectorsFilters) {
    const std::string id = everything();
    auto listing = mcp_tools(env, id, "conv-0001");
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ((*listing)["connectorId"], json::Value(id));
    EXPECT_EQ((*listing)["name"], json::Value("Everything"));
    const auto& tools = (*listing)["tools"].as_array();
    ASSERT_GT(tools.size(), 5u);
    auto echo = std::ranges::find_if(tools, [](const json::Value& t) { return t["name"] == json::Value("echo"); });
    ASSERT_NE(echo, tools.end());
    // Exactly three fields: a descriptor carries the name, description and input schema, and
    // anything more the server sends about a tool must not leak into the listing.
    EXPECT_EQ(echo->as_object().size(), 3u);
    EXPECT_TRUE((*echo)["description"].is_string());
    EXPECT_EQ((*echo)["inputSchema"]["type"], json::Value("object"));

    // Only the listed tools, never one that is also excluded; an empty list offers none.
    records::McpServerSettings only;
    only.enabledTools = std::vector<std::string>{"echo", "get-sum"};
    // get-sum stands in both lists, so the single remaining tool shows that exclusion beats
    // inclusion.
    only.disabledTools = {"get-sum"};
    auto filtered = mcp_tools(env, everything(only), "conv-0001");
    ASSERT_TRUE(filtered) << filtered.error();
    ASSERT_EQ((*filtered)["tools"].as_array().size(), 1u);
    EXPECT_EQ((*filtered)["tools"].as_array()[0]["name"], json::Value("echo"));
    // An engaged but empty list differs from an unset one: unset lets all tools through, as in the
    // first listing above, while empty lets none through.
    only.enabledTools = std::vector<std::string>{};
    EXPECT_EQ(mcp_tools(env, everything(only), "conv-0001").value()["tools"], json::Value(json::Array{}));

    // A disabled connector is still listed; local ones need a conversation; unknown ids fail.
    ASSERT_TRUE(mcp_set_enabled(state, as("alice"), id, false));
    EXPECT_TRUE(mcp_tools(env, id, "conv-0001"));
    EXPECT_EQ(mcp_tools(env, id, std::nullopt).error(), CommandError("MCP_WORKSPACE_REQUIRED", "请先选择一个工作区对话"));
    EXPECT_EQ(mcp_tools(env, "nope", "conv-0001").error(), CommandError("MCP_NOT_FOUND", "未找到该 MCP 连接器"));
    // Listing and calling part ways here: the same disabled connector that was just listed refuses
    // to run a tool.
    EXPECT_EQ(call(id, "echo", json::object({{"message", "x"}}), "e-1").error(),
              CommandError("MCP_NOT_ENABLED", "该 MCP 连接器未启用"));
    user = "bob";
    // Enabled again under its owner, so that bob's failure below can come only from the account
    // and not from the disabled state.
    ASSERT_TRUE(mcp_set_enabled(state, as("alice"), id, true));
    EXPECT_EQ(mcp_tools(env, id, "conv-0001").error(), CommandError("MCP_NOT_FOUND", "未找到当前账号的 MCP 连接器"));
}

// The peer's mode is passed as a script argument and decides how many tools it offers, so the
// limit is tested on both sides: 1000 is accepted and 1001 refused.
TEST_F(McpCalls, AListingFollowsEveryPageUpToAThousandTools) {
    auto scripted = [&](const std::string& mode, std::optional<records::McpServerSettings> runtime = std::nullopt) {
        ConnectorDraft d{"Scripted", ""};
        d.command = "node";
        d.args = std::vector<std::string>{mcp::testing::scripted_script(), mode};
        d.runtime = runtime;
        return mcp_add(state, as("alice"), d).value().connectors.back()["id"].as_string();
    };
    auto thousand = mcp_tools(env, scripted("tools-1000"), "conv-0001");
    ASSERT_TRUE(thousand) << thousand.error();
    ASSERT_EQ((*thousand)["tools"].as_array().size(), 1000u);
    // Numbering starts at 0, so tool-999 at index 999 shows that no page was dropped, repeated or
    // put out of order.
    EXPECT_EQ((*thousand)["tools"].as_array()[999]["name"], json::Value("tool-999"));
    records::McpServerSettings few;
    // The filter would leave one tool out of 1001, yet the listing still fails: the limit counts
    // what the server offers, before the connector's filters apply.
    few.enabledTools = std::vector<std::string>{"tool-1"};
    EXPECT_EQ(mcp_tools(env, scripted("tools-1001", few), "conv-0001").error(),
              CommandError("MCP_TOOL_LIMIT", "此服务工具数量超过当前客户端容量，请使用拆分后的 MCP 服务"));
    // A server that cannot list at all.
    EXPECT_EQ(mcp_tools(env, scripted("plain"), "conv-0001").error(), CommandError("MCP_LIST_FAILED", "MCP 服务未能列出工具"));
}

// Runs one call for real, then cuts the connector off, so that whatever is answered afterwards
// must come from the stored record.
TEST_F(McpCalls, ACallRunsOnceAndItsRecordAnswersEveryRepeat) {
    const std::string id = everything();
    auto first = call(id, "get-sum", json::object({{"a", 2}, {"b", 3}}), "ai:conv:1");
    ASSERT_TRUE(first) << first.error();
    // Only the sum is looked for in the text, 2 + 3 = 5, which leaves the wording of the peer's
    // answer free to change.
    EXPECT_NE(json::to_text(*first).find("5"), std::string::npos);
    auto record = load().mcpCalls.at(0);
    EXPECT_EQ(record.executionId, "ai:conv:1");
    EXPECT_EQ(record.owner, std::optional<std::string>("alice"));
    EXPECT_EQ(record.conversationId, std::optional<std::string>("conv-0001"));
    // Computed with the keys in the other order, b before a. Equal fingerprints mean that key
    // order does not make a repeat look like a different call.
    EXPECT_EQ(record.fingerprint, mcp_call_fingerprint(json::object({{"b", 3}, {"a", 2}}), id, "get-sum"));
    EXPECT_EQ(record.result, std::optional<json::Value>(*first));

    break_connector(id);
    EXPECT_EQ(call(id, "get-sum", json::object({{"b", 3}, {"a", 2}}), "ai:conv:1").value(), *first);
    // Same id and conversation but b is 4 instead of 3, so the fingerprint differs. Replaying the
    // old sum would be wrong and running again would reuse the id, hence a conflict.
    EXPECT_EQ(call(id, "get-sum", json::object({{"a", 2}, {"b", 4}}), "ai:conv:1").error(),
              CommandError("MCP_EXECUTION_CONFLICT", "MCP 调用编号对应的参数已改变"));
    // The arguments match here, but the record belongs to conv-0001. Another conversation gets
    // "not found" rather than the stored result.
    EXPECT_EQ(call(id, "get-sum", json::object({{"a", 2}, {"b", 3}}), "ai:conv:1", "conv-0002").error(),
              CommandError("MCP_RESULT_NOT_FOUND", "未找到当前会话的 MCP 调用结果"));
    // Neither the replay nor the two refusals may add a record.
    EXPECT_EQ(load().mcpCalls.size(), 1u);
}

// Once a tool may have started, its effects cannot be ruled out, so an id without a saved result
// must never be run a second time.
TEST_F(McpCalls, AnUnclearOutcomeBlocksItsExecutionId) {
    records::McpServerSettings quick;
    // Half a second against an operation of five seconds, so the timeout strikes while the server
    // is still working.
    quick.toolTimeoutSec = 0.5;
    const std::string id = everything(quick);
    auto slow = json::object({{"duration", 5}, {"steps", 1}});
    EXPECT_EQ(call(id, "trigger-long-running-operation", slow, "slow-1").error(),
              CommandError("MCP_RESULT_UNKNOWN", "MCP 调用超时，结果尚未确认；请核对服务状态"));
    // The record exists although no result came. It is written before the tool runs, and that
    // reservation is what stops the repeat below.
    EXPECT_EQ(load().mcpCalls.at(0).result, std::nullopt);
    // The code is the same as for the timeout but the message differs: this refusal comes from the
    // record, not from a second wait.
    EXPECT_EQ(call(id, "trigger-long-running-operation", slow, "slow-1").error(),
              CommandError("MCP_RESULT_UNKNOWN", "此 MCP 调用结果尚不明确，已停止自动重试"));
    // A tool the server does not list is found missing after connecting; nothing is reserved.
    EXPECT_EQ(call(id, "no-such-tool", json::object({}), "missing-1").error(),
              CommandError("MCP_TOOL_NOT_FOUND", "该 MCP 服务未提供此工具"));
    // Still only slow-1. The unknown tool left its id free, since nothing was started that could
    // have had an effect.
    EXPECT_EQ(load().mcpCalls.size(), 1u);
}

TEST_F(McpCalls, WhatTheServerSendsDecidesTheRecordOfTheCall) {
    // Answers that come on the session's GET stream, or on a stream read again after the
    // server closed it, are the call's result and are kept.
    auto streams = mcp::testing::ReadyPeer::start(mcp::testing::peers_dir() + "/stream_server.mjs");
    auto view = mcp_add(state, as("alice"), ConnectorDraft{"Streams", streams.origin() + "/mcp"}).value();
    const std::string remote = view.connectors.back()["id"].as_string();
    // A newly added connector cannot be called until it is enabled, so both peers in this test
    // need this step.
    ASSERT_TRUE(mcp_set_enabled(state, as("alice"), remote, true));
    for (std::string tool : {"aside", "poll"}) {
        auto r = call(remote, tool, json::object({}), "stream-" + tool);
        ASSERT_TRUE(r) << tool << ": " << r.error();
        // The records are kept in a local so that the iterator found below stays valid through the
        // expectations that use it.
        const auto calls = load().mcpCalls;
        auto kept = std::ranges::find(calls, "stream-" + tool, &records::McpCallRecord::executionId);
        ASSERT_NE(kept, calls.end());
        EXPECT_EQ(kept->result, std::optional<json::Value>(*r)) << tool;
    }

    // An answer past the client's bound is refused at once; its outcome stays unknown.
    ConnectorDraft d{"Hostile", ""};
    d.command = "node";
    d.args = std::vector<std::string>{mcp::testing::peers_dir() + "/../fixtures/hostile_server.mjs"};
    const std::string local = mcp_add(state, as("alice"), d).value().connectors.back()["id"].as_string();
    ASSERT_TRUE(mcp_set_enabled(state, as("alice"), local, true));
    // Forty MiB is far beyond the bound. The tool did run on the server, so the id stays reserved
    // even though the answer could not be kept.
    EXPECT_EQ(call(local, "huge", json::object({{"mib", 40}}), "huge-1").error(),
              CommandError("MCP_RESULT_TOO_LARGE", "MCP 返回的结果超过本机读取上限，调用结果未保存"));
    EXPECT_EQ(call(local, "huge", json::object({{"mib", 40}}), "huge-1").error(),
              CommandError("MCP_RESULT_UNKNOWN", "此 MCP 调用结果尚不明确，已停止自动重试"));
}

// With the credential gone, any call that gets past the checks ends in MCP_CREDENTIAL_FAILED. That
// code therefore marks "all earlier checks passed", and any other code shows which check refused
// first.
TEST_F(McpCalls, RefusalsComeBeforeAnyConnection) {
    records::McpServerSettings settings;
    settings.disabledTools = {"get-env"};
    const std::string id = everything(settings);
    break_connector(id);
    const CommandError bad_id("INVALID_MCP_EXECUTION", "MCP 调用编号无效");
    // The empty id, 161 characters, a dot, a slash, a space and a non-ASCII letter. The accepted
    // limit is tested further down with 160 colons, which also shows that a colon is allowed.
    for (std::string execution : {std::string(), std::string(161, 'a'), std::string("a.b"), std::string("a/b"),
                                  std::string("a b"), std::string("é")})
        EXPECT_EQ(call(id, "echo", json::object({}), execution).error(), bad_id) << execution;
    // The exclusion list is applied from the settings alone, so an excluded tool is refused
    // without asking the server whether it exists.
    EXPECT_EQ(call(id, "get-env", json::object({}), "e-1").error(),
              CommandError("MCP_TOOL_DISABLED", "此工具已在连接器配置中排除"));
    const CommandError bad_args("INVALID_MCP_ARGUMENTS", "MCP 工具参数必须是 4 KiB 以内的对象");
    EXPECT_EQ(call(id, "echo", json::Value(), "e-1").error(), bad_args);
    // {"m":"…"} is 8 bytes around the text.
    EXPECT_EQ(call(id, "echo", json::object({{"m", std::string(4089, 'x')}}), "e-1").error(), bad_args);
    // 4088 + 8 = 4096 bytes is exactly the limit and is let through, as the credential error
    // proves.
    EXPECT_EQ(call(id, "echo", json::object({{"m", std::string(4088, 'x')}}), "e-1").error().code, "MCP_CREDENTIAL_FAILED");
    EXPECT_EQ(call(id, "echo", json::object({}), std::string(160, ':')).error().code, "MCP_CREDENTIAL_FAILED");
    EXPECT_EQ(call(id, "echo", json::object({}), "e-1", std::nullopt).error(),
              CommandError("MCP_WORKSPACE_REQUIRED", "请先选择一个工作区对话"));
    // A refused call must not reserve its id, otherwise a corrected retry with the same id would
    // be blocked as unclear.
    EXPECT_TRUE(load().mcpCalls.empty());
}

// The call waits for the user's reply, so two threads take part: one runs the call, while the
// test's own thread finds the pending question and answers it.
TEST_F(McpCalls, AnInteractiveCallPutsTheServersQuestionIntoItsConversation) {
    auto table = std::make_shared<mcp_interaction::McpInteractions>();
    std::mutex m;
    std::condition_variable changed;
    // Takes the same mutex as the waiter. Without it a question could arrive between the waiter's
    // check and its sleep, and the notification would be lost.
    table->changed = [&] {
        std::lock_guard hold(m);
        changed.notify_all();
    };
    env.interactions = table;
    const std::string id = everything();
    // Runs on its own thread because the call cannot return before the reply below. A future from
    // std::async waits in its destructor, so the captured id and env stay alive until the call
    // ends, even if an assertion leaves the test early.
    auto answer = std::async(std::launch::async, [&] {
        return mcp_call(env, {id, "trigger-elicitation-request", json::object({}), "ask-1", "conv-0001", true});
    });
    json::Array listed;
    {
        std::unique_lock lock(m);
        // The predicate fills listed as it checks, and it also runs once before the first wait, so
        // a question that is already there is not missed. After 20 seconds without one, the size
        // check below fails the test.
        changed.wait_for(lock, 20s, [&] {
            listed = mcp_interaction::requests_pending(*table, "alice", "conv-0001").as_array();
            return !listed.empty();
        });
    }
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["connectorName"], json::Value("Everything"));
    // Questions are looked up and answered by account, and the requestId from the listing ties the
    // reply to the waiting call.
    ASSERT_TRUE(mcp_interaction::request_reply(*table, "alice", listed[0]["requestId"].as_string(),
                                               json::object({{"action", "decline"}})));
    auto result = answer.get();
    ASSERT_TRUE(result) << result.error();
    // The tool's own answer mentions the decline, which shows that the reply travelled back to the
    // server and did not just end the call.
    EXPECT_NE(json::to_text(*result).find("decline"), std::string::npos);
    // A call that paused for a question is recorded like any other.
    EXPECT_EQ(load().mcpCalls.at(0).result, std::optional<json::Value>(*result));

    // Without the interactive flag the server's question cannot be asked: the tool is not offered.
    EXPECT_EQ(call(id, "trigger-elicitation-request", json::object({}), "ask-2").error().code, "MCP_TOOL_NOT_FOUND");
}

// Real processes are used because threads in one process could be kept apart by an ordinary mutex,
// while the store must hold up between programs sharing one file.
TEST_F(McpCalls, TwoProcessesRacingForOneIdReserveItOnce) {
    std::vector<process::Child> racers;
    for (int i = 0; i < 6; ++i) {
        process::Launch launch;
        launch.argv = {TELLAN_EXTENSIONS_CALL_BEGIN, state.file.string(), "hook:race"};
        // All six are started before any is waited for, so that their attempts can overlap.
        racers.push_back(process::Child::start(launch).value());
    }
    int reserved = 0, refused = 0;
    for (auto& racer : racers) {
        auto exit = racer.wait();
        // Each comparison adds 0 or 1. Exit code 0 counts as reserved and 3 as refused; any other
        // code counts as neither, so a crashed racer makes the totals fall short of 1 and 5.
        reserved += exit.code == 0;
        refused += exit.code == 3;
    }
    EXPECT_EQ(reserved, 1);
    EXPECT_EQ(refused, 5);
    EXPECT_EQ(load().mcpCalls.size(), 1u);
}

// Works on the record functions directly, without a connector. The fingerprint is the same
// throughout, so owner, conversation and saved result alone decide each outcome.
TEST(McpCallRecords, BeginDecisionsFollowTheRecord) {
    testing::StoreFolder folder;
    auto& state = folder.state;
    const std::string fp(64, 'f');
    // Filled by mcp_call_begin when a finished record is found. A success that leaves it empty
    // means the id was just reserved and the tool is to be run.
    std::optional<json::Value> slot;
    ASSERT_TRUE(mcp_call_begin(state, "open", std::nullopt, std::nullopt, fp, slot));
    ASSERT_TRUE(mcp_call_result_save(state, "open", json::object({{"x", 1}}), json::object({{"x", 1}})));
    // A record without owner and conversation replays for anyone.
    ASSERT_TRUE(mcp_call_begin(state, "open", std::string("bob"), std::string("c"), fp, slot));
    EXPECT_EQ(slot, std::optional<json::Value>(json::object({{"x", 1}})));

    // The assignment clears the result left over from "open" and passes the same variable on, so a
    // stale value cannot be taken for a replay.
    ASSERT_TRUE(mcp_call_begin(state, "owned", std::string("alice"), std::nullopt, fp, slot = std::nullopt));
    // A record that has an owner is not open to a caller without one, unlike the ownerless record
    // above.
    EXPECT_EQ(mcp_call_begin(state, "owned", std::nullopt, std::nullopt, fp, slot).error(),
              CommandError("MCP_RESULT_NOT_FOUND", "未找到当前账号的 MCP 调用结果"));
    // Saving never creates a record: an id that was not begun has no owner or fingerprint to check
    // a repeat against.
    EXPECT_EQ(mcp_call_result_save(state, "gone", json::Value(), json::Value()).error(),
              CommandError("MCP_RESULT_UNKNOWN", "MCP 调用记录丢失，已停止自动重试"));

    // A too-large view is kept as the marker, not the output.
    ASSERT_TRUE(mcp_call_begin(state, "big", std::nullopt, std::nullopt, fp, slot));
    json::Value marker = json::object({{"bytes", 9437184}, {"error", "MCP_RESULT_TOO_LARGE"}, {"limitBytes", 8388608}});
    // The third argument is what gets stored, and the fourth is the raw output. They differ only
    // here; the other saves pass the same value twice.
    ASSERT_TRUE(mcp_call_result_save(state, "big", marker, json::object({{"huge", "…"}})));
    EXPECT_EQ(folder.load().mcpCalls.back().result, std::optional<json::Value>(marker));
}

// Calls begun together and saved in the other order: the bound truncates the result saved
// first, and the one just saved is kept.
TEST(McpCallRecords, TheBoundTruncatesTheOldestSavedResult) {
    testing::StoreFolder folder;
    auto& state = folder.state;
    const std::string fp(64, 'f');
    std::optional<json::Value> slot;
    // Begun as first, second, third, which fixes the order that the saves below then reverse.
    for (const char* id : {"first", "second", "third"}) ASSERT_TRUE(mcp_call_begin(state, id, std::nullopt, std::nullopt, fp, slot));
    // Each result is a little more than a third of the budget. Three together exceed it by roughly
    // 3 KiB while two fit easily, so exactly one has to be cut.
    const json::Value large = json::object({{"data", std::string(kKeptResultBytes / 3 + 1024, 'x')}});
    for (const char* id : {"third", "second", "first"}) ASSERT_TRUE(mcp_call_result_save(state, id, large, large));
    const json::Value truncated = json::object({{"truncated", true}});
    std::map<std::string, bool> cut;
    for (const auto& call : folder.load().mcpCalls) cut[call.executionId] = call.result == truncated;
    // "third" was begun last but saved first, so it is the one cut. Ordering by begin would have
    // cut "first", the result that was only just saved.
    EXPECT_EQ(cut, (std::map<std::string, bool>{{"first", false}, {"second", false}, {"third", true}}));
}

TEST(McpCallRecords, RecordsReadInEitherJsonForm) {
    // The positions are execution id, fingerprint, result, owner and conversation. Trailing ones
    // may be left out, as the conversation is here.
    auto array = json::from_text<records::McpCallRecord>(R"(["e1","f1",{"x":1},"alice"])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array, (records::McpCallRecord{"e1", "f1", json::object({{"x", 1}}), std::string("alice"), std::nullopt}));
    auto short_form = json::from_text<records::McpCallRecord>(R"(["e2","f2",null])");
    ASSERT_TRUE(short_form) << short_form.error();
    EXPECT_EQ(short_form->result, std::nullopt);
    // The result has no default in the array form: it may be null, as in the line for e2, but two
    // elements are too few.
    EXPECT_FALSE(json::from_text<records::McpCallRecord>(R"(["e3","f3"])"));
    // In the object form the keys come in any order and the optional ones may be missing. Writing
    // it back gives sorted keys, with explicit nulls for what was absent.
    auto object = json::from_text<records::McpCallRecord>(R"({"owner":"bob","fingerprint":"f","executionId":"e"})");
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(json::to_text(json::to_value(*object)),
              R"({"conversationId":null,"executionId":"e","fingerprint":"f","owner":"bob","result":null})");
}

// Each result takes 1011 bytes, 1000 plus 11 for {"data":"…"}. Counted from the newest, two make
// 2022 and fit into 2100, while a third would make 3033.
TEST(McpCallRecords, KeptResultsAreBoundedOldestFirst) {
    std::vector<records::McpCallRecord> calls;
    for (int i = 0; i < 4; ++i)
        calls.push_back({"e" + std::to_string(i), "f", json::object({{"data", std::string(1000, 'x')}}), {}, {}});
    // Inserted between e1 and e2, so the order is e0, e1, inflight, e2, e3. A record without a
    // result has nothing to cut and must stay unset, since a marker would make it look finished.
    calls.insert(calls.begin() + 2, records::McpCallRecord{"inflight", "f", std::nullopt, {}, {}});
    kept_results_bound(calls, 2100);
    const json::Value truncated = json::object({{"truncated", true}});
    EXPECT_EQ(calls[0].result, std::optional<json::Value>(truncated));
    EXPECT_EQ(calls[1].result, std::optional<json::Value>(truncated));
    EXPECT_EQ(calls[2].result, std::nullopt);
    EXPECT_NE(calls[3].result, std::optional<json::Value>(truncated));
    EXPECT_NE(calls[4].result, std::optional<json::Value>(truncated));
    // The marker is not handed out as if it were tool output: the view turns it into an error that
    // tells the reader the result is gone.
    EXPECT_EQ(mcp_result_view(*calls[0].result, "e0", 0).value()["error"], json::Value("MCP_LEGACY_RESULT_TRUNCATED"));
    // The newest result stays whatever the bound.
    kept_results_bound(calls, 10);
    // A bound of 10 is smaller than any single result here, and e3 still survives.
    EXPECT_NE(calls[4].result, std::optional<json::Value>(truncated));
}

TEST(McpCallRecords, EmbeddedMapResultsAreKeptOnlyWhenGeometryHeavy) {
    testing::StoreFolder folder;
    json::Array line;
    // 64 coordinate pairs are enough for a result to count as heavy; {"ok": true} is not.
    for (int i = 0; i < 64; ++i) line.push_back(json::array({i, i}));
    json::Value heavy = json::object({{"geometry", json::object({{"coordinates", json::Value(line)}, {"type", "LineString"}})}});
    auto store = [&](const std::string& connector, const std::string& execution, const json::Value& result) {
        return embedded_mcp_result_store(folder.state, "alice", "conv-1", connector, "draw_line", json::object({}),
                                         execution, result);
    };
    // A light result comes back unchanged and leaves no record, because the caller can keep using
    // it directly.
    EXPECT_EQ(store("builtin-cesium-mcp", "small", json::object({{"ok", true}})).value(), json::object({{"ok", true}}));
    EXPECT_TRUE(folder.load().mcpCalls.empty());
    const CommandError invalid("INVALID_MCP_EXECUTION", "地图数据保存参数无效");
    // Both refusals share one error: the connector must be one of the built-in map ones, and the
    // execution id may not hold a slash.
    EXPECT_EQ(store("user-connector", "m-1", heavy).error(), invalid);
    EXPECT_EQ(store("builtin-cesium-mcp", "m/1", heavy).error(), invalid);

    // A heavy result is stored whole, while the caller gets only a summary marked bulkData.
    auto summary = store("builtin-openlayers-mcp", "m-1", heavy);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ((*summary)["bulkData"], json::Value(true));
    // Storing the same result again under its id succeeds without a second record, so a caller may
    // safely repeat a save.
    EXPECT_TRUE(store("builtin-openlayers-mcp", "m-1", heavy));
    EXPECT_EQ(folder.load().mcpCalls.size(), 1u);
    // One extra field is enough to count as a different result. The save is refused and the first
    // result stays as it was.
    json::Value other = heavy;
    other["extra"] = 1;
    EXPECT_EQ(store("builtin-openlayers-mcp", "m-1", other).error(),
              CommandError("MCP_EXECUTION_CONFLICT", "原始地图结果已改变，未覆盖已保存的数据"));
    EXPECT_EQ(folder.load().mcpCalls.at(0).result, std::optional<json::Value>(heavy));
}

// The second argument of connector_tool_timeout is time already spent. With a startup limit of 5
// s, 2 s spent leaves 3 s, and 6 s spent leaves 0 rather than a negative wait.
TEST(McpCallLimits, SettingsGiveTheListingAndCallLimits) {
    using std::chrono::milliseconds;
    const records::McpServerSettings none;
    EXPECT_EQ(connector_tool_timeout(none, 30s), milliseconds(20s));
    EXPECT_EQ(connector_tool_timeout({.startupTimeoutSec = 5}, 2s), milliseconds(3s));
    EXPECT_EQ(connector_tool_timeout({.startupTimeoutSec = 5}, 6s), milliseconds(0));
    // A limit that is not positive counts as unset, so the default of 20 s applies and the 6 s are
    // not deducted, just as with no settings at all.
    EXPECT_EQ(connector_tool_timeout({.startupTimeoutSec = -1}, 6s), milliseconds(20s));
    EXPECT_EQ(connector_call_timeout(none, true), milliseconds(900s));
    EXPECT_EQ(connector_call_timeout(none, false), milliseconds(120s));
    // A configured limit replaces both defaults, 900 s and 120 s, and fractions of a second
    // survive: 7.5 becomes 7500 ms. Zero falls back to the default.
    EXPECT_EQ(connector_call_timeout({.toolTimeoutSec = 7.5}, true), milliseconds(7500));
    EXPECT_EQ(connector_call_timeout({.toolTimeoutSec = 0}, false), milliseconds(120s));

    records::McpServerSettings both;
    both.enabledTools = std::vector<std::string>{"echo", "sum"};
    both.disabledTools = {"sum"};
    EXPECT_TRUE(connector_tool_permitted(both, "echo"));
    EXPECT_FALSE(connector_tool_permitted(both, "sum"));
    // Tool names are compared with case, so "Echo" is not "echo".
    EXPECT_FALSE(connector_tool_permitted(both, "Echo"));
    EXPECT_TRUE(connector_tool_permitted(none, "anything"));
}

TEST(McpResultView, PagesCountCharactersAndMarkersWin) {
    // Takes the length of the whole JSON text, not of the string inside, so chars must be at least
    // 8 or the subtraction wraps around.
    auto text_of = [](std::size_t chars) {  // {"t":"…"} is 8 characters around the text
        return json::object({{"t", std::string(chars - 8, 'a')}});
    };
    // Exactly one page long: the value comes back as it is, without the paging fields.
    EXPECT_EQ(mcp_result_view(text_of(7000), "e", 0).value(), text_of(7000));
    auto page = mcp_result_view(text_of(7001), "e", 0).value();
    EXPECT_EQ(page["paged"], json::Value(true));
    EXPECT_EQ(page["content"].as_string().size(), 7000u);
    EXPECT_EQ(page["nextOffset"], json::Value(7000));
    EXPECT_EQ(page["complete"], json::Value(false));
    // 7001 characters minus the 7000 already read leaves only the closing brace. Pages are slices
    // of the JSON text, so one page alone need not parse.
    auto last = mcp_result_view(text_of(7001), "e", 7000).value();
    EXPECT_EQ(last["content"], json::Value("}"));
    EXPECT_EQ(last["nextOffset"], json::Value());
    EXPECT_EQ(last["complete"], json::Value(true));
    // A non-zero offset asks for a slice even when the whole would fit on one page: 50 - 10 = 40
    // characters.
    EXPECT_EQ(mcp_result_view(text_of(50), "e", 10).value()["content"].as_string().size(), 40u);
    // An offset equal to the length is a valid empty page; one beyond it is an error.
    EXPECT_EQ(mcp_result_view(text_of(50), "e", 50).value()["content"], json::Value(""));
    EXPECT_EQ(mcp_result_view(text_of(50), "e", 51).error(),
              CommandError("INVALID_MCP_RESULT_OFFSET", "MCP 结果读取位置超出范围"));

    // Chinese text: offsets count characters and a page never splits one.
    json::Value chinese = json::object({{"t", [] {
                                             std::string s;
                                             for (int i = 0; i < 7100; ++i) s += "界";
                                             return s;
                                         }()}});
    auto cut = mcp_result_view(chinese, "e", 0).value();
    // 7100 characters plus the 8 around them. Each 界 takes three bytes in UTF-8, so the first page
    // holds 6 + 6994 = 7000 characters but 20988 bytes.
    EXPECT_EQ(cut["totalChars"], json::Value(7108));
    EXPECT_EQ(text::char_count(cut["content"].as_string()), 7000u);
    EXPECT_TRUE(text::valid_utf8(cut["content"].as_string()));

    json::Value huge = json::object({{"t", std::string(kResultLimitBytes - 7, 'a')}});  // 8388609 bytes
    // The offset of 99 has no effect: size is judged first, and the marker stands in for every
    // page.
    auto marker = mcp_result_view(huge, "e", 99).value();
    EXPECT_EQ(marker, json::object({{"bytes", 8388609}, {"error", "MCP_RESULT_TOO_LARGE"}, {"limitBytes", 8388608}}));
    // One byte fewer gives exactly 8388608, which is still within the limit and is paged as usual.
    EXPECT_EQ(mcp_result_view(json::object({{"t", std::string(kResultLimitBytes - 8, 'a')}}), "e", 0).value()["paged"],
              json::Value(true));
    EXPECT_EQ(mcp_result_view(json::object({{"truncated", true}}), "e", 0).value()["error"],
              json::Value("MCP_LEGACY_RESULT_TRUNCATED"));
    // Only the boolean true makes the marker. A tool's own answer holding the string "true" must
    // pass through untouched.
    EXPECT_EQ(mcp_result_view(json::object({{"truncated", "true"}}), "e", 0).value(),
              json::object({{"truncated", "true"}}));

    json::Array line;
    for (int i = 0; i < 64; ++i) line.push_back(json::array({i, i}));
    json::Value heavy = json::object({{"coordinates", json::Value(line)}});
    // The offset lies far beyond this text and would be out of range for a plain result, but a
    // geometry-heavy one is answered with its summary before offsets matter.
    EXPECT_EQ(mcp_result_view(heavy, "e", 100000).value()["bulkData"], json::Value(true));
}

TEST(McpToolOutput, GdalAnswersLoseLocalPathsAndErrorTexts) {
    testing::StoreFolder folder;
    fs::path workspace = fs::canonical(folder.dir);
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // output is built. It is what makes "in.tif" count as a workspace file later.
    std::ofstream(workspace / "in.tif") << "x";
    auto failed = mcp_tool_output(json::object({{"isError", true}, {"content", json::array({json::object({{"text", "/home/u/secret " + std::string(500, 'e')}})})}}),
                                  "raster_info", json::object({}), workspace);
    EXPECT_EQ(json::to_text(failed).find("secret"), std::string::npos);
    // The server's error text is replaced as a whole by a fixed sentence, since it may name paths
    // on this machine.
    EXPECT_EQ(failed["content"].as_array()[0]["text"], json::Value("GDAL 处理失败；请检查工作区文件、格式和参数"));

    json::Value data = json::object({{"driver", "GTiff"},
                                     {"file", "/home/u/data/in.tif"},
                                     {"link", "file:///tmp/x"},
                                     {"name", "in.tif"},
                                     {"output_path", "/home/u/out.tif"},
                                     {"bands", json::array({json::object({{"path", "x"}, {"n", 1}})})}});
    // Two rules act on the data: absolute paths and file links in values become a placeholder,
    // while the keys output_path and path are dropped altogether, also inside nested arrays.
    auto output = mcp_tool_output(json::object({{"structuredContent", data}}), "raster_info",
                                  json::object({{"uri", "in.tif"}, {"output", "missing.tif"}}), workspace);
    const auto& payload = output["structuredContent"];
    EXPECT_EQ(payload["data"]["file"], json::Value(std::string(kLocalFile)));
    EXPECT_EQ(payload["data"]["link"], json::Value(std::string(kLocalFile)));
    EXPECT_EQ(payload["data"]["name"], json::Value("in.tif"));
    EXPECT_EQ(payload["data"].find("output_path"), nullptr);
    EXPECT_EQ(payload["data"]["bands"].as_array()[0], json::object({{"n", 1}}));
    // Source and output come from the call's arguments, not from the answer. in.tif exists in the
    // workspace and is named; missing.tif does not and becomes null.
    EXPECT_EQ(payload["source"], json::Value("in.tif"));
    EXPECT_EQ(payload["output"], json::Value());
    // The text part repeats the cleaned payload, so a reader of either form sees the same data.
    EXPECT_EQ(output["content"].as_array()[0]["text"], json::Value(compact_json_text(payload)));

    // An explicit null is a valid structured answer and stays null; it is not replaced by the
    // "completed" status used below.
    EXPECT_EQ(mcp_tool_output(json::object({{"structuredContent", json::Value()}}), "t", json::object({}), workspace)
                  ["structuredContent"]["data"],
              json::Value());
    // Text that is not JSON is dropped in favour of a plain status, and a uri outside the
    // workspace is reported as null instead of being echoed.
    EXPECT_EQ(mcp_tool_output(json::object({{"content", json::array({json::object({{"text", "not json"}})})}}), "t",
                              json::object({{"uri", "/etc/passwd"}}), workspace)["structuredContent"],
              json::object({{"data", json::object({{"status", "completed"}})}, {"output", json::Value()},
                            {"source", json::Value()}, {"tool", "t"}}));
}

// The handlers and the shared vocabulary are declared separately, so a change to a command's kind
// or parameters in one of them alone fails here.
TEST(McpCallCommandTable, EveryCommandMatchesItsVocabularyRow) {
    app::CommandTable table;
    add_mcp_call_commands(table);
    for (const char* name : {"mcp_tools", "mcp_call", "mcp_result_read", "mcp_result_export", "mcp_embedded_result_save"}) {
        const auto* row = app::vocabulary_entry(name);
        // Stops the test at the first missing row or command, because the checks below dereference
        // both.
        ASSERT_TRUE(row && table.find(name)) << name;
        EXPECT_EQ(table.find(name)->kind, row->kind) << name;
        EXPECT_TRUE(app::testing::MatchesRow(table.find(name)->params, *app::vocabulary_params(*row))) << name;
    }
}

}  // namespace
}  // namespace tellan::extensions
