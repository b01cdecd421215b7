#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "app/command_table.hpp"
#include "app/command_vocabulary.hpp"
#include "extensions/plugin_hooks/hook_calls.hpp"
#include "extensions/plugin_hooks/hook_commands.hpp"
#include "extensions/plugin_hooks/hook_direct_call.hpp"
#include "extensions/plugin_hooks/hook_recorded_call.hpp"
#include "extensions/plugin_package/plugin_install.hpp"
#include "plugin_fixture.hpp"  // server-everything under TELLAN_MCP_PEERS
#include "vocabulary_check.hpp"

namespace tellan::plugins {
namespace {

using namespace std::chrono_literals;
using testing::roads_package;
using testing::write_package;

// A plug-in installed with its hooks reviewed and on; its PreToolUse group holds the
// `mcp_tool` handler bound to server-everything.
class HookCalls : public ::testing::Test, protected extensions::testing::StoreFolder {
protected:
    // The order matters: the digest from the preview is what the import is told to accept, and the
    // connector id exists only once the import has stored the record. `context.call` stays unset,
    // so a test that runs a hook must set it first.
    void SetUp() override {
        auto path = write_package(dir / "src", roads_package());
        sha = plugin_preview(as("alice"), path.string()).value()["sha256"].as_string();
        auto summary = plugin_import(state, as("alice"), path.string(), sha, true, true);
        ASSERT_TRUE(summary) << summary.error();
        id = (*summary)["id"].as_string();
        connector = load().plugins[0].mcpServerIds.at("everything");
        context.state = &state;
        context.account = as("alice");
        context.requests_clear = [this](const std::string& execution) { cleared.push_back(execution); };
    }
    // With no arguments this is the one valid target; the refusal cases differ from it in a single
    // index, field or connector.
    json::Value target(std::uint64_t group = 0, std::uint64_t handler = 0, std::optional<std::string> to = std::nullopt) {
        return json::Object{{"pluginId", id}, {"sha256", sha}, {"groupIndex", group}, {"handlerIndex", handler},
                            {"connectorId", to.value_or(connector)}};
    }
    // Both stop flags are new on every call, so a flag raised in one run cannot stop the next one.
    HookCallInputs inputs(json::Value t) {
        return {"alice", "conv-1", "hook:run-1:" + std::string(64, 'a'), std::move(t), json::Object{{"message", "hi"}},
                std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false), false};
    }
    // Rewrites the stored hooks of the plug-in.
    void set_hooks(std::vector<records::HookGroup> hooks) {
        (void)mcp_credentials::extension_store_transaction(state, [&](records::ExtensionStore& s) -> Result<void> {
            // Only the groups are replaced. The reviewed digest stays as it was, so target() still
            // gets past the digest check and reaches the new handler.
            s.plugins[0].hooks = hooks;
            return {};
        });
    }
    fs::path installed() { return dir / "plugin-packages" / id; }

    // The package digest, the plug-in's id and the id of the connector that the import bound to
    // the server name "everything".
    std::string sha, id, connector;
    HookRunContext context;
    // Execution ids in the order `requests_clear` received them; tests compare its contents or its
    // size.
    std::vector<std::string> cleared;
};

TEST_F(HookCalls, ReviewBindsTheDigestAndTheInstalledFiles) {
    auto preview = plugin_hooks_preview(state, as("alice"), id);
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ((*preview)["reviewed"], json::Value(true));
    EXPECT_EQ((*preview)["enabled"], json::Value(true));
    EXPECT_EQ((*preview)["hooks"].as_array().size(), 2u);
    const CommandError changed("PLUGIN_CHANGED", "插件包在检查后发生变化，请重新检查");
    // A digest other than the stored one is refused even for switching off, so a caller acting on
    // an outdated preview changes nothing.
    EXPECT_EQ(plugin_hooks_set_enabled(state, as("alice"), id, std::string(64, '0'), false).error(), changed);
    EXPECT_EQ(plugin_hooks_preview(state, as("bob"), id).error(), CommandError("PLUGIN_NOT_FOUND", "未找到当前账号的插件"));

    // The edit is made in the installed copy, not in the source folder, so it is the installed
    // files that the preview compares.
    std::ofstream(installed() / "start.mjs") << "// edited\n";
    const CommandError edited("PLUGIN_CHANGED", "插件资源已变化，请重新导入后审阅自动化");
    EXPECT_EQ(plugin_hooks_preview(state, as("alice"), id).error(), edited);
    // Switching off never reads the folder; switching on again checks it.
    auto off = plugin_hooks_set_enabled(state, as("alice"), id, sha, false);
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ((*off)["hooksReviewed"], json::Value(false));
    // Switching off also withdraws the review: the stored digest is gone, and only a call with the
    // digest that passes the file check can bring it back.
    EXPECT_EQ(load().plugins[0].hooksReviewedSha256, std::nullopt);
    // The whole store file is compared, so a refused switch-on may not leave even a partial change
    // behind.
    const std::string before = file_text();
    EXPECT_EQ(plugin_hooks_set_enabled(state, as("alice"), id, sha, true).error(), edited);
    EXPECT_EQ(file_text(), before);
    // Switching off must work with the package folder gone, or a damaged plug-in could not be
    // disabled.
    fs::remove_all(installed());
    EXPECT_TRUE(plugin_hooks_set_enabled(state, as("alice"), id, sha, false));
}

TEST_F(HookCalls, TargetsResolveOnlyAgainstTheReviewedRecord) {
    auto resolved = mcp_hook_target_resolve(state, "alice", target());
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved->connectorId, connector);
    EXPECT_EQ(resolved->tool, "echo");
    // The 5 seconds come from the package's own handler; a PreToolUse handler without a timeout
    // would give 600, as the limits further down show.
    EXPECT_EQ(resolved->timeout, 5s);

    // One code carries two messages: `invalid` for a target that is malformed or points past the
    // stored groups and handlers, `mismatch` for one that is well formed but disagrees with the
    // record.
    const CommandError invalid("PLUGIN_HOOK_INVALID", "MCP 自动化运行目标无效");
    const CommandError mismatch("PLUGIN_HOOK_INVALID", "MCP 自动化运行目标与已审阅配置不一致");
    auto bad_sha = target();
    bad_sha["sha256"] = std::string(64, 'f');
    auto missing = target();
    missing.as_object().erase("connectorId");
    // This connector really belongs to the same plug-in, but the handler names the server
    // "everything", so ownership alone must not be enough.
    const std::string other = load().plugins[0].mcpServerIds.at("remote");
    struct Case {
        json::Value target;
        std::string owner;
        CommandError error;
    };
    // The package has two groups, at indexes 0 and 1, so target(2) is just past the end, and
    // target(0, 1) is just past the single handler of group 0.
    const std::vector<Case> cases{
        {missing, "alice", invalid},
        {json::Value("x"), "alice", invalid},
        {target(2), "alice", invalid},
        {target(0, 1), "alice", invalid},
        {target(1), "alice", mismatch},  // the Stop group holds a command handler
        {target(0, 0, other), "alice", mismatch},
        {target(), "bob", CommandError("PLUGIN_NOT_FOUND", "未找到当前账号的插件")},
        {bad_sha, "alice", CommandError("PLUGIN_HOOK_DISABLED", "插件自动化已停用或审阅版本已变化")},
    };
    for (const auto& c : cases) EXPECT_EQ(mcp_hook_target_resolve(state, c.owner, c.target).error(), c.error) << json::to_text(c.target);

    // Time limits by event and timeout.
    auto handler = [](std::optional<std::uint64_t> timeout) {
        json::Object h{{"type", "mcp_tool"}, {"server", "everything"}, {"tool", "echo"}};
        // The key is left out when there is no value, because absent and zero differ: for
        // PreToolUse absent gives 600 seconds and 0 gives 1.
        if (timeout) h["timeout"] = *timeout;
        return json::Value(std::move(h));
    };
    // PreToolUse is held between 1 and 900 seconds, so 5000 becomes 900. Interrupt has its own,
    // much shorter scale: 1 second by default and 3 at most, so 10 becomes 3 while 2 is kept.
    const std::vector<std::tuple<std::string, std::optional<std::uint64_t>, std::chrono::seconds>> limits{
        {"PreToolUse", 0, 1s}, {"PreToolUse", 5000, 900s}, {"PreToolUse", std::nullopt, 600s},
        {"Interrupt", std::nullopt, 1s}, {"Interrupt", 10, 3s}, {"Interrupt", 2, 2s}};
    for (const auto& [event, timeout, limit] : limits) {
        set_hooks({{event, std::nullopt, {handler(timeout)}}});
        EXPECT_EQ(mcp_hook_target_resolve(state, "alice", target()).value().timeout, limit) << event;
    }

    // A connector bound to the server but not listed by the record is refused.
    (void)mcp_credentials::extension_store_transaction(state, [&](records::ExtensionStore& s) -> Result<void> {
        std::erase(s.plugins[0].connectorIds, connector);
        return {};
    });
    EXPECT_EQ(mcp_hook_target_resolve(state, "alice", target()).error(), mismatch);
}

TEST_F(HookCalls, AHookCallReachesTheServerOfThePlugin) {
    const fs::path workspace = dir / "workspace";
    fs::create_directories(workspace);
    extensions::ConnectContext connect;
    connect.state = &state;
    // The lambda holds `workspace` by reference, so that variable must outlive every run made
    // through `context.call`.
    context.call = hook_call_direct({connect, as("alice"), [&](const std::string&) -> Result<fs::path> { return workspace; }});
    auto run = inputs(target());
    auto result = plugin_hook_mcp_run(context, run);
    ASSERT_TRUE(result) << result.error();
    // The echo tool sends its message back, so finding "hi" shows that the arguments reached the
    // server and the answer came back.
    EXPECT_NE(json::to_text(*result).find("hi"), std::string::npos);
    EXPECT_EQ(cleared, std::vector<std::string>{run.executionId});

    // An edited installed script stops the call before any process starts.
    std::ofstream(installed() / "start.mjs") << "// edited\n";
    EXPECT_EQ(plugin_hook_mcp_run(context, run).error(),
              CommandError("PLUGIN_CHANGED", "插件资源已变化，请重新导入后审阅自动化"));
}

TEST_F(HookCalls, ARecordedHookCallRunsOnceAndItsReplayAnswersFromTheRecord) {
    const fs::path workspace = fs::canonical(dir) / "workspace";
    fs::create_directories(workspace);
    extensions::McpCallEnv env;
    env.account = as("alice");
    env.connect.state = &state;
    env.workspace_settings = [&](const std::string&) -> Result<WorkspaceSettings> {
        return WorkspaceSettings{workspace.string(), WorkspacePermission::fullAccess, std::nullopt};
    };
    context.call = hook_call_recorded(env);
    auto run = inputs(target());
    auto result = plugin_hook_mcp_run(context, run);
    ASSERT_TRUE(result) << result.error();
    EXPECT_NE(json::to_text(*result).find("hi"), std::string::npos);
    // The finished call is stored under the run's execution id together with its result; the
    // replay below is answered from this entry.
    auto calls = load().mcpCalls;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].executionId, run.executionId);
    EXPECT_EQ(calls[0].result, std::optional<json::Value>(*result));

    // The replay needs no server: without the connector's secret it still answers.
    auto secret = mcp_credentials::mcp_secret_load(state, connector).value();
    ASSERT_TRUE(mcp_credentials::mcp_secret_delete(state, connector));
    EXPECT_EQ(plugin_hook_mcp_run(context, run).value(), *result);
    EXPECT_EQ(load().mcpCalls.size(), 1u);
    // The secret is put back so that the refusal below can only come from the edited script.
    ASSERT_TRUE(mcp_credentials::mcp_secret_save(state, connector, secret));

    // An edited installed script keeps the plug-in's server from starting for any MCP call.
    std::ofstream(installed() / "start.mjs") << "// edited\n";
    // The execution id is new, so no stored result can answer and the server would have to start.
    // The refusal leaves no entry, and the count stays at one.
    EXPECT_EQ(extensions::mcp_call(env, {connector, "echo", json::Object{{"message", "hi"}}, "direct-1", "conv-1", false})
                  .error()
                  .code,
              "PLUGIN_CHANGED");
    EXPECT_EQ(load().mcpCalls.size(), 1u);
}

TEST_F(HookCalls, OutcomesAreMappedAndEveryOutcomeClearsTheRequests) {
    json::Value answer;
    // The lambda reads `answer` by reference, so each case only has to assign a new value. Its own
    // checks confirm what the run passes on, including that `nonInteractive` arrives as
    // `interactive` false.
    context.call = [&](const McpCallRequest& request) -> Result<json::Value> {
        EXPECT_EQ(request.tool, "echo");
        EXPECT_EQ(request.conversationId, "conv-1");
        EXPECT_FALSE(request.interactive);
        return answer;
    };
    auto run = inputs(target());
    run.nonInteractive = true;
    const std::string incomplete = "插件自动化未取得完整 MCP 结果";
    // The two known codes keep their name, and another code becomes MCP_RESULT_INVALID. A null
    // `error` counts as no error, and a paged view with no stored result is reported as unknown
    // rather than as success.
    const std::vector<std::pair<json::Value, std::optional<CommandError>>> cases{
        {json::Object{{"error", "MCP_RESULT_TOO_LARGE"}}, CommandError("MCP_RESULT_TOO_LARGE", incomplete)},
        {json::Object{{"error", "MCP_LEGACY_RESULT_TRUNCATED"}}, CommandError("MCP_LEGACY_RESULT_TRUNCATED", incomplete)},
        {json::Object{{"error", "other"}}, CommandError("MCP_RESULT_INVALID", incomplete)},
        {json::Object{{"error", nullptr}, {"content", "x"}}, std::nullopt},
        {json::Object{{"paged", true}}, CommandError("MCP_RESULT_UNKNOWN", "插件自动化结果尚未确认")},
    };
    for (const auto& [value, error] : cases) {
        answer = value;
        auto result = plugin_hook_mcp_run(context, run);
        if (error) EXPECT_EQ(result.error(), *error) << json::to_text(value);
        else EXPECT_EQ(result.value(), value);
    }
    // A paged view answers the complete stored result of this owner's execution.
    const json::Value whole = json::Object{{"content", json::Array{"all"}}};
    (void)mcp_credentials::extension_store_transaction(state, [&](records::ExtensionStore& s) -> Result<void> {
        // The entry must match the run's execution id and carry its owner, since that is how the
        // complete result is found in place of the paged view.
        s.mcpCalls.push_back({run.executionId, "f", whole, std::string("alice"), std::string("conv-1")});
        return {};
    });
    answer = json::Object{{"paged", true}};
    EXPECT_EQ(plugin_hook_mcp_run(context, run).value(), whole);
    // Five cases and the paged run make six clears, so failed runs clear their requests just as
    // successful ones do.
    EXPECT_EQ(cleared.size(), cases.size() + 1);

    // The run still names alice as its owner, so changing the context's account imitates an
    // account switch before the call.
    context.account = as("bob");
    EXPECT_EQ(plugin_hook_mcp_run(context, run).error(), CommandError("ACCOUNT_CHANGED", "账号已切换，插件自动化已停止"));
}

TEST_F(HookCalls, AStopFlagOrTheTimeLimitEndsACallThatNeverAnswers) {
    // Shared ownership, captured by value, keeps the gate alive for a call that is still waiting
    // after its caller has given up on it.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    context.call = [gate](const McpCallRequest&) -> Result<json::Value> {
        while (!gate->load()) std::this_thread::sleep_for(1ms);
        return json::Value("late");
    };
    for (bool request_flag : {false, true}) {
        auto run = inputs(target());
        // The thread uses `run` by reference and must be joined before the iteration ends. The 30
        // ms delay lets the call begin waiting, so the flag interrupts a running call.
        std::thread setter([&] {
            std::this_thread::sleep_for(30ms);
            (request_flag ? run.requestStop : run.runStop)->store(true);
        });
        EXPECT_EQ(plugin_hook_mcp_run(context, run).error(),
                  CommandError("PLUGIN_HOOK_CANCELLED", "插件自动化已停止，调用结果可能尚未确认"));
        setter.join();
    }
    auto run = inputs(target());
    McpCallRequest request{connector, "echo", run.executionId, "conv-1", json::Object{}, true};
    // Running out of time gives an empty optional, which is distinct from a call that answered
    // with an error.
    EXPECT_FALSE(hook_mcp_call_timed(context, request, 50ms, run.runStop, run.requestStop).has_value());
    // Opening the gate lets the calls left waiting by the loop and by the time limit finish.
    gate->store(true);
    // A call that answered is not undone by a flag set afterwards.
    context.call = [](const McpCallRequest&) -> Result<json::Value> { return json::Value("done"); };
    auto answered = hook_mcp_call_timed(context, request, 5s, run.runStop, run.requestStop);
    run.runStop->store(true);
    EXPECT_EQ(answered->value(), json::Value("done"));
    // The two clears come from the two stopped runs; hook_mcp_call_timed on its own clears
    // nothing.
    EXPECT_EQ(cleared.size(), 2u);
}

// Compares the registered commands with the shared vocabulary, so a changed kind or parameter list
// on one side alone fails here.
TEST(PluginHookCommandTable, EveryCommandMatchesItsVocabularyRow) {
    app::CommandTable table;
    add_plugin_hook_commands(table);
    for (const char* name : {"plugin_hooks_preview", "plugin_hooks_set_enabled"}) {
        const auto* row = app::vocabulary_entry(name);
        ASSERT_TRUE(row && table.find(name)) << name;
        EXPECT_EQ(table.find(name)->kind, row->kind) << name;
        EXPECT_TRUE(app::testing::MatchesRow(table.find(name)->params, *app::vocabulary_params(*row))) << name;
    }
}

}  // namespace
}  // namespace tellan::plugins
