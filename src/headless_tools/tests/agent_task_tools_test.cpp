// The agent task tools through the executor, on the task store with scripted task engines.
#include <gtest/gtest.h>

#include "agent_tasks/tests/task_fixture.hpp"
#include "headless_fixture.hpp"

namespace tellan::headless_tools {
namespace agent_task_tools_test {

using testing::shown;

// The calls go through the shared fixture, on the agent task harness's process state.
class AgentTaskTools : public testing::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        attach(h.state(), h.workspace(), h.conversation);
    }
    Result<json::Value> call(std::string tool, std::string_view args, std::string key = "ai:run-1:call-1") {
        return run_json(std::move(tool), args, {}, std::move(key));
    }

    agent_tasks::testing::TaskHarness h;
};

TEST_F(AgentTaskTools, ATaskIsSpawnedFollowedReadAndCancelled) {
    agent_tasks::testing::write_bytes(h.workspace() / "data/in.csv", "a,b\n1,2\n");
    constexpr std::string_view spawn_args = R"({"name":"summary","prompt":"read it","inputFiles":["data/in.csv"]})";
    auto spawned = call("agent_tasks_spawn", spawn_args);
    ASSERT_TRUE(spawned) << shown(spawned);
    const std::string id = (*spawned)["id"].as_string();
    EXPECT_TRUE((*spawned)["readOnly"].as_bool());  // the default
    EXPECT_EQ((*spawned)["conversationId"].as_string(), h.conversation);
    EXPECT_EQ(h.finished(id).status, "completed");

    // The call's execution key is the task's execution id: a second delivery answers the same
    // task, the same key with another prompt is a conflict.
    EXPECT_EQ((*call("agent_tasks_spawn", spawn_args))["id"].as_string(), id);
    EXPECT_EQ(shown(call("agent_tasks_spawn", R"({"name":"summary","prompt":"other"})")),
              "AGENT_CONFLICT 同一执行编号已用于不同子任务");
    EXPECT_EQ(h.engine_folders.size(), 1u);

    auto list = call("agent_tasks_list", R"({"ignored":1})");
    ASSERT_TRUE(list) << shown(list);
    ASSERT_EQ((*list)["tasks"].as_array().size(), 1u);
    EXPECT_EQ((*list)["tasks"].as_array()[0]["id"].as_string(), id);
    EXPECT_EQ((*list)["maximumConcurrent"].as_u64(), 3u);

    auto detail = call("agent_tasks_get", R"({"taskId":")" + id + R"("})");
    ASSERT_TRUE(detail) << shown(detail);
    EXPECT_EQ((*detail)["task"]["status"].as_string(), "completed");
    EXPECT_EQ((*detail)["execution"].as_string(), "isolated-workspace-file-tools");

    EXPECT_EQ(shown(call("agent_tasks_read_file", R"({"taskId":")" + id + R"(","path":"data/in.csv"})")),
              R"({"path":"data/in.csv","text":"a,b\n1,2\n"})");
    // A finished task is answered unchanged.
    auto cancelled = call("agent_tasks_cancel", R"({"taskId":")" + id + R"("})");
    ASSERT_TRUE(cancelled) << shown(cancelled);
    EXPECT_EQ((*cancelled)["status"].as_string(), "completed");
    EXPECT_FALSE((*cancelled)["cancelRequested"].as_bool());
}

TEST_F(AgentTaskTools, ArgumentsAndRefusals) {
    h.bind(h.conversation, h.workspace(), WorkspacePermission::confirmEach);
    struct Case {
        const char* tool;
        const char* args;
        const char* answer;
    };
    const Case cases[] = {
        {"agent_tasks_spawn", R"({"name":"a","prompt":"b","extra":1})", "AGENT_INPUT 子任务参数无效"},
        {"agent_tasks_spawn", R"({"name":"a"})", "AGENT_INPUT 子任务参数无效"},
        {"agent_tasks_spawn", R"({"name":"a","prompt":"b","readOnly":"no"})", "AGENT_INPUT 子任务参数无效"},
        {"agent_tasks_get", "{}", "TOOL_INPUT_INVALID 参数 taskId 无效"},
        {"agent_tasks_cancel", R"({"taskId":5})", "TOOL_INPUT_INVALID 参数 taskId 无效"},
        {"agent_tasks_read_file", R"({"path":"x"})", "TOOL_INPUT_INVALID 参数 taskId 无效"},
        {"agent_tasks_read_file", R"({"taskId":"t"})", "TOOL_INPUT_INVALID 参数 path 无效"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(call(c.tool, c.args)), c.answer) << c.tool << " " << c.args;
    EXPECT_EQ(call("agent_tasks_get", R"({"taskId":"no-such-task"})").error().code, "AGENT_NOT_FOUND");
    // A writing task in a workspace that asks before each change is refused by the body.
    EXPECT_EQ(call("agent_tasks_spawn", R"({"name":"a","prompt":"b","readOnly":false})").error().code,
              "AGENT_PERMISSION");
    EXPECT_TRUE(h.engine_folders.empty());
}

}  // namespace agent_task_tools_test
}  // namespace tellan::headless_tools
