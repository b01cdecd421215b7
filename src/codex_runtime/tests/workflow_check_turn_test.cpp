// A real turn whose workflow steps are closed by the program's own artifact check of the
// conversation's workspace: the check's answer decides what the model is told.
#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

#include "codex_runtime/control.hpp"
#include "codex_runtime/turn.hpp"
#include "runtime_components/gis_python.hpp"
#include "tellan/base/digest.hpp"
#include "turn_world.hpp"
#include "workflow_verify/verify.hpp"

namespace tellan::codex_runtime::testing {
namespace workflow_check_turn_test {

// The object test comes first, so an event of another JSON kind is simply no match.
bool of_type(const json::Value& event, std::string_view type) {
    const json::Value* t = event.is_object() ? event.find("type") : nullptr;
    return t && t->is_string() && t->as_string() == type;
}

// Returns a reference into `answer`, which must outlive it. When there is no check to return, the
// static null stands in, so a comparison on it fails with a readable message instead of reading an
// empty array.
const json::Value& first_check(const json::Value& answer) {
    static const json::Value none;
    const json::Value* checks = answer.is_object() ? answer.find("checks") : nullptr;
    return checks && checks->is_array() && !checks->as_array().empty() ? checks->as_array().front() : none;
}

// A plan step whose single acceptance condition is that a file exists at `path`. Both steps use
// the same tool and arguments, so the path is what sets their outcomes apart.
json::Value step(const char* id, const char* path) {
    return json::object({{"id", id},
                         {"title", id},
                         {"tool", "workspace_status"},
                         {"arguments", json::object({})},
                         {"acceptance", json::Value(json::Array{json::object({{"kind", "file"}, {"path", path}})})}});
}

TEST(WorkflowCheckTurn, TheProgramsFileCheckClosesOneStepAndRefusesTheOther) {
    if (sandbox_hides_build_tree())
        GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it";
    World world("workflow-check");
    // Replaces the `confirmEach` binding that the constructor of `World` saved. The event handler
    // below answers tool events alone, so nothing in this test would reply to a confirmation.
    world.bind(kConversation, WorkspacePermission::fullAccess);
    // The program's check of the conversation's workspace, as the desktop installs it.
    world.state.emplace<runtime_components::GisRuntime>(runtime_components::GisRuntime{"/usr/bin/python3"});
    // `world` is captured by reference, which holds because the state storing this callback is a
    // member of `world`. The turn's stop flag is handed through to the check.
    world.state.emplace<WorkflowChecks>(WorkflowChecks{[&world](const json::Value& check, const std::string& owner,
                                                                const std::string& conversation,
                                                                const std::atomic<bool>& stop) {
        return workflow_verify::verify_workspace_artifact(world.state, owner, conversation, check, stop);
    }});
    // The temporary stream closes at the end of this statement, so the four bytes are on disk
    // before the turn starts. `absent.txt` is deliberately not created.
    std::ofstream(world.workspace / "present.txt") << "rows";

    const json::Value plan = json::object(
        {{"expectedRevision", 0},
         {"title", "deliver"},
         {"steps", json::Value(json::Array{step("made", "present.txt"), step("missing", "absent.txt")})}});
    // Three model answers drive the turn: save the plan, run both steps, then close with text. The
    // step ids in the second must match those in the plan.
    world.gateway.script_generation(
        {{"generation", generation_record("", calls({{"call_plan", "runtime_workflow_plan", plan}})), 0}});
    world.gateway.script_generation(
        {{"generation",
          generation_record("", calls({{"call_made", "runtime_workflow_run", json::object({{"stepId", "made"}})},
                                       {"call_missing", "runtime_workflow_run", json::object({{"stepId", "missing"}})}})),
          0}});
    world.gateway.script_generation(text_answer("one step is delivered"));

    TurnRequest request;
    request.run_id = uuid(90);
    request.conversation_id = kConversation;
    request.input = "deliver the files";
    CodexState& codex = *world.codex;
    std::mutex lock;
    std::vector<std::string> tools;
    // Answers each tool event from inside the callback, with the same result for both steps. The
    // tool's answer therefore cannot explain why one step completes and the other fails; the file
    // check does.
    request.events = [&](json::Value event) -> Result<void> {
        if (!of_type(event, "tool")) return {};
        {
            // The inner block ends the lock before the response is delivered, so
            // `codex_command_deliver` runs without it held.
            std::lock_guard guard(lock);
            tools.push_back(event["tool"].as_string() + "|" + event["callId"].as_string());
        }
        return codex_command_deliver(
            codex, "user-1", uuid(90),
            json::object({{"type", "response"},
                          {"requestId", event["requestId"]},
                          {"value", json::object({{"result", json::object({{"folder", "workspace"}})}})}}));
    };
    // Runs the turn on this thread and returns when it has ended, so the locals the handler
    // captured by reference are still alive throughout.
    auto outcome = codex_run_turn(world.state, codex, std::move(request));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ((*outcome)["text"].as_string(), "one step is delivered");

    // Each step ran its own bound tool once, under the call id and that tool's name.
    std::sort(tools.begin(), tools.end());
    // Sorting first makes the comparison independent of the order in which the two steps ran. A
    // step whose tool ran twice would add a third entry and fail here.
    EXPECT_EQ(tools, (std::vector<std::string>{"workspace_status|call_made:workspace_status",
                                               "workspace_status|call_missing:workspace_status"}));
    std::map<std::string, json::Value> seen;
    // Outputs are keyed by `stepId`; text that is not JSON, or has no such member, is passed over.
    // Another output for the same step would replace the earlier one.
    for (const std::string& output : call_outputs(world)) {
        json::Value value = json::parse(output).value_or(json::Value());
        if (const json::Value* id = value.is_object() ? value.find("stepId") : nullptr) seen[id->as_string()] = value;
    }
    // Stops the test if a step gave no answer, since `seen[...]` below would otherwise create a
    // null entry.
    ASSERT_EQ(seen.size(), 2u);
    // The program's report on the present file carries the file's own digest.
    const json::Value& made = seen["made"];
    EXPECT_EQ(made["state"], json::Value("completed")) << json::to_text(made);
    EXPECT_EQ(first_check(made)["verified"], json::Value(true));
    // The expected digest is computed from the same bytes written above, "rows" without a line
    // end, so the check must have read the file's content.
    EXPECT_EQ(first_check(made)["sha256"], json::Value(sha256_hex("rows"))) << json::to_text(made);
    // The absent one was refused by the program, and the step waits for a repair.
    const json::Value& missing = seen["missing"];
    EXPECT_EQ(missing["error"], json::Value("WORKFLOW_ACCEPTANCE_FAILED")) << json::to_text(missing);
    EXPECT_EQ(missing["state"], json::Value("failed"));
    EXPECT_EQ(first_check(missing)["error"], json::Value("WORKFLOW_ARTIFACT_UNAVAILABLE")) << json::to_text(missing);
    EXPECT_EQ(missing["recovery"]["action"], json::Value("verify"));
}

}  // namespace workflow_check_turn_test
}  // namespace tellan::codex_runtime::testing
