// A sub-agent task run by Codex 0.159.2 as an isolated worker against the gateway fixture's
// scripted model answers: the model writes its result through the worker file tool. The build
// passes the runtime it uses as TELLAN_TEST_CODEX_EXE, TELLAN_TEST_NODE and TELLAN_TEST_RESOURCE_DIR.
#include <gtest/gtest.h>

#include "agent_tasks/setup.hpp"
#include "agent_tasks/task_commands.hpp"
#include "agent_tasks/worker.hpp"
#include "ai_channels/routes.hpp"
#include "tellan/base/json/record.hpp"
#include "turn_world.hpp"

namespace tellan::agent_tasks {
namespace {

using codex_runtime::testing::World;

TEST(AgentTaskTurn, AnIsolatedWorkerWritesItsResultFile) {
    // Decided before the world is built, so a skipped run leaves nothing to clean up.
    if (codex_runtime::testing::sandbox_hides_build_tree())
        GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it";
    World world("agent-task");
    app::SetupSteps steps;
    add_setup_steps(steps);
    // The steps run in the order they were added, and before the first spawn. ASSERT stops the
    // test at the first one that fails.
    for (const auto& step : steps.managed_state) ASSERT_TRUE(step.run(world.state, world.state.get<app::AppState>()));
    // The draft below is not read-only, and such a task is refused under a permission that asks
    // for each change.
    world.bind(codex_runtime::testing::kConversation, WorkspacePermission::fullAccess);

    // The `arguments` member is itself JSON held in a string, which is why its quotes are escaped
    // inside the raw literal.
    const std::string write =
        R"([{"id":"call_1","function":{"name":"worker_file_write","arguments":"{\"path\":\"out/result.md\",\"text\":\"# Summary\"}"}}])";
    // Two generations are scripted, in the order the turn needs them: first the tool call that
    // writes the file, then, once the tool has answered, the closing text that becomes the task's
    // result.
    world.gateway.script_generation({{"generation", services::testing::generation_record("", write), 0}});
    world.gateway.script_generation(services::testing::text_answer("Saved out/result.md"));

    auto spawned = agent_tasks_spawn(world.state, codex_runtime::testing::kConversation, "key-1",
                                     records::AgentTaskDraft{"summary", "Write the summary", {}, false});
    ASSERT_TRUE(spawned) << spawned.error().message;
    const std::string id = (*spawned)["id"].as_string();
    // The spawn returns while the task is still working, so the record is read only after the
    // worker has ended. The long limit leaves room for starting a real runtime.
    ASSERT_TRUE(wait_agent_tasks_idle(std::chrono::seconds(120)));

    auto detail = agent_tasks_get(world.state, codex_runtime::testing::kConversation, id);
    ASSERT_TRUE(detail) << detail.error().message;
    const json::Value& task = (*detail)["task"];
    EXPECT_EQ(task["status"].as_string(), "completed") << json::to_text(task);
    // This is the text of the second scripted answer, not the content of the file.
    EXPECT_EQ(task["result"].as_string(), "Saved out/result.md");
    // The thread id is saved only if the runtime reported one as a string, so this shows that a
    // thread was really started.
    EXPECT_TRUE(task["threadId"].is_string());
    // "# Summary" is 9 bytes long, and out/result.md must be the only file listed.
    EXPECT_EQ(json::to_text((*detail)["files"]), R"([{"bytes":9,"path":"out/result.md"}])");
    bool saved = false;
    // Looks for one tool result among the task's stored events. `find` is asked first because not
    // every event has a type, and a `saved` member of either boolean value counts.
    for (const auto& event : (*detail)["events"].as_array())
        if (event.find("type") && event["type"].as_string() == "toolResult" && event["saved"].is_bool()) saved = true;
    EXPECT_TRUE(saved);
    // The conversation's own folder is untouched.
    EXPECT_FALSE(std::filesystem::exists(world.workspace / "out"));
}

TEST(AgentTaskTurn, ATaskRunsOnTheRouteOfTheRunThatMadeIt) {
    if (codex_runtime::testing::sandbox_hides_build_tree())
        GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it";
    World world("agent-task-route");
    app::SetupSteps steps;
    add_setup_steps(steps);
    for (const auto& step : steps.managed_state) ASSERT_TRUE(step.run(world.state, world.state.get<app::AppState>()));
    world.bind(codex_runtime::testing::kConversation, WorkspacePermission::fullAccess);
    const records::RouteSnapshot sponsored = codex_runtime::testing::sponsored_route();
    // Only one answer is scripted, as this task calls no tool.
    world.gateway.script_generation(services::testing::text_answer("Done on the sponsor"));
    {
        // The conversation's run that spawns the task, on a sponsored route.
        auto parent = ai_channels::active_route_register(*world.channels, codex_runtime::testing::uuid(60),
                                                         codex_runtime::testing::kConversation, sponsored);
        // `parent` lives until the end of this block, so the sponsored route is registered while
        // the spawn runs. The wait stands outside the block, after the registration's handle is
        // gone.
        ASSERT_TRUE(parent) << parent.error();
        auto spawned = agent_tasks_spawn(world.state, codex_runtime::testing::kConversation, "key-2",
                                         records::AgentTaskDraft{"summary", "Say done", {}, false});
        ASSERT_TRUE(spawned) << spawned.error().message;
    }
    ASSERT_TRUE(wait_agent_tasks_idle(std::chrono::seconds(120)));
    const auto bodies = world.gateway.bodies("POST /api/agent/codex/generations/stream");
    // Asserted before bodies[0] is read; it also shows that the turn needed a single generation.
    ASSERT_EQ(bodies.size(), 1u);
    // The request names the sponsor's model, provider and revision, so the task took over its
    // parent's route instead of choosing one.
    EXPECT_EQ(json::to_text(json::parse(bodies[0]).value()["sponsor"]),
              R"({"modelId":"sponsored-flash","providerId":"sp-1","revision":"rev-7"})");
    // With the route handed down, the task has no reason to ask the gateway for its capabilities.
    EXPECT_EQ(world.gateway.count("GET /api/agent/capabilities"), 0);
}

}  // namespace
}  // namespace tellan::agent_tasks
