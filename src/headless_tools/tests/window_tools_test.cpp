// The window's catalogue tools through `native_tool_call`: the executor's answers for the
// live run of the signed-in user, and the run checks that come first.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "codex_runtime/codex_state.hpp"
#include "headless_fixture.hpp"
#include "headless_tools/window_tools.hpp"
#include "imagery_plan_fixture.hpp"

namespace tellan::headless_tools {
namespace {

using app::testing::Rejected;

class WindowTools : public testing::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        plans_.emplace(harness_.app().ledger_path, conversation_);
        codex_ = std::make_shared<codex_runtime::CodexState>(workspace_.parent_path() / ("codex-" + conversation_));
        harness_.state().manage(codex_);
        add_window_tool_commands(harness_.table());
        live("run-1", "alice", conversation_);
    }
    void live(const std::string& run, const std::string& owner, const std::string& conversation) {
        std::lock_guard lock(codex_->live_runs->mutex);
        codex_->live_runs->runs[run] = codex_runtime::LiveRun{owner, conversation, owner + ":" + conversation, nullptr,
                                                              std::make_shared<std::atomic<bool>>(false)};
    }
    app::InvokeReply call(const std::string& tool, std::string_view args, const std::string& run = "run-1",
                          std::string conversation = {}) {
        return harness_.call("native_tool_call",
                             json::object({{"runId", run},
                                           {"conversationId", conversation.empty() ? conversation_ : conversation},
                                           {"tool", tool},
                                           {"arguments", json::parse(args).value()},
                                           {"executionId", "op-1"}}));
    }
    std::string plan_args(std::string_view extra) const {
        return fmt::format(R"({{"sourceId":"{}","outputFormats":["geotiff"],"exportOptions":{{"targetCrs":"EPSG:3857"}},{}}})",
                           plans_->source().id, extra);
    }

    std::optional<app::testing::ImageryPlans> plans_;
    std::shared_ptr<codex_runtime::CodexState> codex_;
};

json::Value value_of(const app::InvokeReply& reply) { return json::parse(reply.json).value_or(json::Value()); }

TEST_F(WindowTools, CatalogueToolsRunAsTheExecutorAnswersThem) {
    const auto made = call("plan_imagery", plan_args(R"("zoom":10,"bounds":[116.3,39.9,116.31,39.91])"));
    ASSERT_TRUE(made.ok) << made.json;
    const std::string plan_id = value_of(made)["planId"].as_string();

    set_permission(WorkspacePermission::confirmEach);
    const std::string start = fmt::format(R"({{"planId":"{}","confirmed":true}})", plan_id);
    struct Case {
        const char* tool;
        std::string args;
        bool ok;
        std::string expected;  // a member the result holds, or the error
    };
    const Case cases[] = {
        {"workspace_status", "{}", true, R"("permission":"confirmEach")"},
        {"plans_get", fmt::format(R"({{"planId":"{}"}})", plan_id), true, "\"planId\":\"" + plan_id + "\""},
        {"jobs_list", "{}", true, R"({"jobs":[]})"},
        // Nothing here stands for the user: a confirmation in the arguments starts nothing.
        {"jobs_start", start, false, R"({"code":"APPROVAL_REQUIRED","message":"当前工作区要求确认下载计划"})"},
        {"ask_user", R"({"questions":[]})", false,
         R"({"code":"USER_INPUT_REQUIRED","message":"此任务需要用户补充需求。后台不会代填答案，请回到会话明确要求后重试。"})"},
        {"mcp_call", R"({"connectorId":"builtin-openlayers-mcp","toolName":"map_view_get","arguments":{}})", false,
         R"({"code":"VIEW_REQUIRED","message":"地图操作需要打开桌面窗口；后台没有地图视图"})"},
        {"cache_verify", "{}", false, R"({"code":"BACKGROUND_TOOL_UNSUPPORTED","message":"后台尚未接入工具 cache_verify"})"},
        // Program commands are not tools.
        {"approvals_grant", fmt::format(R"({{"planId":"{}"}})", plan_id), false,
         R"({"code":"BACKGROUND_TOOL_UNSUPPORTED","message":"后台尚未接入工具 approvals_grant"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        const auto reply = call(c.tool, c.args);
        EXPECT_EQ(reply.ok, c.ok) << reply.json;
        EXPECT_NE(reply.json.find(c.expected), std::string::npos) << reply.json;
        EXPECT_EQ(reply.json.find(workspace_.string()), std::string::npos) << reply.json;
    }
    EXPECT_EQ(json::to_text(value_of(call("jobs_list", "{}"))), R"({"jobs":[]})") << "nothing was started";
}

TEST_F(WindowTools, ThumbnailMetadataIsACommandOnTheShippedInspection) {
    // A plain HTTP address is refused by the inspection's address check, before any request.
    const auto reply = harness_.call("source_thumbnail_metadata", json::object({{"url", "http://gis.example.com/ImageServer"}}));
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(value_of(reply)["code"].as_string(), "INVALID_SOURCE_URL") << reply.json;
}

TEST_F(WindowTools, OnlyTheLiveRunOfTheUserAndItsConversationIsServed) {
    live("run-bob", "bob", conversation_);
    EXPECT_TRUE(Rejected(call("workspace_status", "{}", "run-2"), "CODEX_RUN_NOT_FOUND", "本轮对话已结束"));
    EXPECT_TRUE(Rejected(call("workspace_status", "{}", "run-bob"), "CODEX_RUN_NOT_FOUND", "本轮对话已结束"));
    EXPECT_TRUE(Rejected(call("workspace_status", "{}", "run-1", "conv-other"), "CODEX_RUN_CONFLICT",
                         "工具请求与当前会话不匹配"));
    codex_->live_runs->runs["run-1"].stop_requested->store(true);
    EXPECT_TRUE(Rejected(call("workspace_status", "{}"), "EXECUTION_CANCELLED", "执行已取消或账号已切换；未派发工具"));
    sign_in("");
    EXPECT_TRUE(Rejected(call("workspace_status", "{}"), "AUTH_REQUIRED", "请先登录 Tellan"));
}

}  // namespace
}  // namespace tellan::headless_tools
