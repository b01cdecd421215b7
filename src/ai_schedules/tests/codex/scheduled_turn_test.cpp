// A scheduled AI run executed by Codex 0.159.2 against the gateway fixture's scripted model
// answers: one tool is answered in this process by the native tool executor, another asks for a
// person, and the run ends waiting for input although the turn completed. The build passes the
// runtime it uses as TELLAN_TEST_CODEX_EXE, TELLAN_TEST_NODE and TELLAN_TEST_RESOURCE_DIR.
#include <gtest/gtest.h>

#include "ai_schedules/ai_run_execution.hpp"
#include "ai_schedules/ai_schedule_commands.hpp"
#include "ai_schedules/ai_schedule_store.hpp"
#include "ai_schedules/setup.hpp"
#include "tellan/base/json/record.hpp"
#include "turn_world.hpp"

namespace tellan::ai_schedules {
namespace {

using codex_runtime::testing::World;

// The model first asks for both tools in one answer, then replies in plain text once their outputs
// come back. The test creates a schedule, claims it, executes the claim and reads the stored run,
// so each step needs the one before it.
TEST(ScheduledTurn, ToolsRunInProcessAndAQuestionLeavesTheRunWaiting) {
    if (codex_runtime::testing::sandbox_hides_build_tree())
        GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it";
    World world("ai-schedule");
    install_ai_schedule_engine(world.state);
    const UtcTime start = UtcTime::from_unix(UtcTime::now().seconds + 60);
    auto& engine = world.state.get<AiScheduleEngine>();
    // Creation sees a start 30 s ahead; the clock is later moved to 1 s past it, so the claim
    // finds the schedule due without any waiting.
    engine.clock = [&start] { return start.plus_seconds(-30); };

    // Each `arguments` value is JSON text inside a JSON string, which is why the quotes in the
    // question are escaped.
    const std::string calls =
        R"([{"id":"call_status","function":{"name":"workspace_status","arguments":"{}"}},)"
        R"({"id":"call_ask","function":{"name":"ask_user","arguments":"{\"questions\":[{\"id\":\"q\",\"header\":\"Area\",\"question\":\"Which area?\",\"options\":[{\"label\":\"A\",\"description\":\"a\"},{\"label\":\"B\",\"description\":\"b\"}]}]}"}}])";
    world.gateway.script_generation({{"generation", services::testing::generation_record("", calls), 0}});
    world.gateway.script_generation(services::testing::text_answer("Checked the workspace"));

    auto made = ai_schedules_create(world.state, codex_runtime::testing::kConversation, "Morning check",
                                    "Check the workspace", start, 3600u, "exec-1", json::Value());
    ASSERT_TRUE(made) << made.error();
    engine.clock = [&start] { return start.plus_seconds(1); };
    // The gate is held for the claim alone: the lock ends with the lambda, before the run is
    // executed.
    auto claimed = [&] {
        std::lock_guard hold(gate());
        return ai_schedule_claim_due(world.state, "user-1");
    }();
    ASSERT_TRUE(claimed && *claimed);
    // Copied out first, because the claim is moved into the execution on the next line.
    const std::string run_id = (*claimed)->run.runId;
    ASSERT_TRUE(ai_run_execute(world.state, std::move(**claimed)));

    auto read = ai_schedules_run_events(world.state, run_id);
    ASSERT_TRUE(read) << read.error();
    const json::Value& run = (*read)["run"];
    // The run's state and its result are separate: the turn's status is completed with its text
    // kept, while the run still waits for a person.
    EXPECT_EQ(run["state"].as_string(), "waiting_input") << json::to_text(run);
    EXPECT_EQ(run["result"]["status"].as_string(), "completed") << json::to_text(run);
    EXPECT_EQ(run["result"]["text"].as_string(), "Checked the workspace");
    // Keyed by tool, so a size of 2 means two different tools answered, not merely two events.
    std::map<std::string, json::Value> results;
    for (const auto& event : (*read)["events"].as_array())
        if (event.find("type") && event["type"].as_string() == "toolResult") results[event["tool"].as_string()] = event;
    ASSERT_EQ(results.size(), 2u) << json::to_text((*read)["events"]);
    EXPECT_FALSE(results["workspace_status"]["result"].find("error")) << json::to_text(results["workspace_status"]);
    EXPECT_EQ(results["ask_user"]["result"]["error"]["code"].as_string(), "USER_INPUT_REQUIRED");
    EXPECT_FALSE(active().load());
}

}  // namespace
}  // namespace tellan::ai_schedules
