// A scheduled AI run on Codex whose scripted model plans imagery, keeps a memory entry through
// mcp_call, starts the plan's job and follows it, the tools answered in this process by the
// native tool executor. In a workspace that asks before each change the start is refused and
// the run waits for input; with full access the job runs against the loopback tile server.
// The build passes the runtime as TELLAN_TEST_CODEX_EXE, TELLAN_TEST_NODE and TELLAN_TEST_RESOURCE_DIR.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "agent_memory/memory_commands.hpp"
#include "ai_schedules/ai_run_execution.hpp"
#include "ai_schedules/ai_schedule_commands.hpp"
#include "ai_schedules/ai_schedule_store.hpp"
#include "ai_schedules/setup.hpp"
#include "app/job_control.hpp"
#include "app/ledger_views.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/core/imagery/source_template.hpp"
#include "tellan/task_engine/source_registry.hpp"
#include "tile_server_fixture.hpp"
#include "turn_world.hpp"

namespace tellan::ai_schedules {
namespace {

namespace engine = task_engine;
using codex_runtime::testing::World;
using codex_runtime::testing::kConversation;

constexpr const char* kStream = "POST /api/agent/codex/generations/stream";

// The text of the tool outputs that the model's request carries.
std::string outputs_of(const std::string& body) {
    std::string out;
    auto request = json::parse(body);
    if (!request || !request->find("request")) return out;
    for (const auto& item : (*request)["request"]["input"].as_array()) {
        const json::Value* type = item.find("type");
        if (!type || !type->is_string() || type->as_string() != "function_call_output") continue;
        const json::Value& output = item["output"];
        out += output.is_string() ? output.as_string() : json::to_text(output);
        out += '\n';
    }
    return out;
}

// The last value of `key` in the outputs, read as the model reads them.
std::string last_value(const std::string& outputs, const std::string& key) {
    const std::regex pattern("\"" + key + "\":\"([^\"]+)\"");
    std::string found;
    for (std::sregex_iterator it(outputs.begin(), outputs.end(), pattern), end; it != end; ++it) found = (*it)[1];
    return found;
}

// A model that answers each request with the next step, made from what the tools answered.
using Step = std::function<std::string(const std::string& outputs)>;  // the tool calls; empty: a text answer
void script_model(World& world, std::vector<Step> steps) {
    auto next = std::make_shared<std::size_t>(0);
    auto shared = std::make_shared<std::vector<Step>>(std::move(steps));
    world.gateway.on(kStream, [next, shared](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
        const std::string calls = *next < shared->size() ? (*shared)[(*next)++](outputs_of(req.body)) : "";
        const std::string record = calls.empty() ? services::testing::generation_record("Done")
                                                 : services::testing::generation_record("", calls);
        res.set_content("event: generation\ndata: " + services::testing::generation_record_for(record, req.body) + "\n\n",
                        "text/event-stream");
    });
}

const char* const kPlan = R"({"sourceId":"loopback","zoom":10,"bounds":[116.0,39.8,116.3,40.0],)"
                          R"("outputFormats":["mbtiles"],"exportOptions":{"targetCrs":"EPSG:3857"}})";

std::string plan_and_remember(const std::string&) {
    using codex_runtime::testing::calls;
    return calls({{"call_plan", "plan_imagery", json::parse(kPlan).value()},
                  {"call_memory", "mcp_call",
                   json::parse(R"({"connectorId":"builtin-agent-memory","toolName":"agent_memory_save",)"
                               R"("arguments":{"scope":"workspace","title":"Area","content":"Beijing north","enabled":true}})")
                       .value()}});
}

class ScheduledTools : public ::testing::Test {
protected:
    void SetUp() override {
        if (codex_runtime::testing::sandbox_hides_build_tree())
            GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it";
        world_.emplace("ai-schedule-tools-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        install_ai_schedule_engine(world_->state);
        world_->state.emplace<app::ImageryJobs>(app::imagery_job_services());
        const auto png = core::testing::test_image(core::testing::TestFormat::png, 256);
        for (int x = 836; x <= 851; ++x)
            for (int y = 383; y <= 398; ++y)
                tiles_.on(fmt::format("/10/{}/{}.png", x, y),
                          [png](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
                              res.set_content(png, "image/png");
                          });
        engine::HttpSource source{.id = "loopback", .name = "Loopback tiles", .attribution = "fixture",
                                  .urlTemplate = tiles_.url("/{z}/{x}/{y}.png")};
        source.networkPolicy = core::NetworkPolicy::user_trusted_http;
        auto ledger = engine::ledger_open(world_->state.get<app::AppState>().ledger_path);
        ASSERT_TRUE(ledger) << ledger.error().message;
        const engine::SourceEndpointChecks checks{
            [](const engine::HttpSource& s) -> Result<void> {
                if (auto ok = core::validate_source(s); !ok) return std::unexpected(ok.error().command_error());
                return {};
            },
            [](const engine::HttpSource& s) { return core::source_fingerprint(s); }};
        auto registered = engine::ledger_source_register(*ledger, source, 0, 19, false, UtcTime::now(), checks);
        ASSERT_TRUE(registered) << registered.error().message;
    }
    void TearDown() override {
        if (world_) wait_for_jobs();
    }
    // Until no job the run started is running.
    void wait_for_jobs() {
        auto& registry = *world_->state.get<app::AppState>().running_jobs;
        std::unique_lock lock(registry.mutex);
        registry.removed.wait(lock, [&] { return registry.jobs.empty(); });
    }

    // Creates a due schedule, claims it and runs it to its end; the run's record and events.
    json::Value run_schedule() {
        const UtcTime start = UtcTime::from_unix(UtcTime::now().seconds + 60);
        auto& schedules = world_->state.get<AiScheduleEngine>();
        schedules.clock = [start] { return start.plus_seconds(-30); };
        auto made = ai_schedules_create(world_->state, kConversation, "Imagery", "Fetch the area", start, std::nullopt,
                                        "exec-1", json::Value());
        EXPECT_TRUE(made) << made.error();
        schedules.clock = [start] { return start.plus_seconds(1); };
        auto claimed = [&] {
            std::lock_guard hold(gate());
            return ai_schedule_claim_due(world_->state, "user-1");
        }();
        EXPECT_TRUE(claimed && *claimed);
        if (!claimed || !*claimed) return {};
        const std::string run_id = (*claimed)->run.runId;
        EXPECT_TRUE(ai_run_execute(world_->state, std::move(**claimed)));
        auto read = ai_schedules_run_events(world_->state, run_id);
        EXPECT_TRUE(read) << read.error();
        return read ? std::move(*read) : json::Value();
    }
    // The tool results of the run, by tool.
    static std::map<std::string, json::Value> results_of(const json::Value& read) {
        std::map<std::string, json::Value> results;
        for (const auto& event : read["events"].as_array())
            if (event.find("type") && event["type"].as_string() == "toolResult")
                results[event["tool"].as_string()] = event["result"];
        return results;
    }
    std::uint64_t memory_entries() {
        auto store = agent_memory::memory_store_context(world_->state, kConversation);
        EXPECT_TRUE(store) << store.error().message;
        if (!store) return 0;
        auto page = agent_memory::memory_list(*store, std::nullopt, std::nullopt);
        EXPECT_TRUE(page) << page.error().message;
        return page ? page->total : 0;
    }

    // A run in a workspace of `permission` whose model plans and keeps a memory entry, starts
    // the plan, then takes the `later` steps; the run ends in `end_state`. Its tool results.
    std::map<std::string, json::Value> run_planned(WorkspacePermission permission, std::vector<Step> later,
                                                   const std::string& end_state) {
        world_->bind(kConversation, permission);
        std::vector<Step> steps{plan_and_remember, start_plan()};
        steps.insert(steps.end(), later.begin(), later.end());
        script_model(*world_, std::move(steps));
        const json::Value read = run_schedule();
        if (!read.is_object()) return {};
        EXPECT_EQ(read["run"]["state"].as_string(), end_state) << json::to_text(read["run"]);
        auto results = results_of(read);
        EXPECT_TRUE(results["plan_imagery"].find("planId")) << json::to_text(results["plan_imagery"]);
        if (results["plan_imagery"].find("planId"))
            EXPECT_EQ(sent_plan_ids_, std::vector<std::string>{results["plan_imagery"]["planId"].as_string()});
        EXPECT_FALSE(results["mcp_call"].find("error")) << json::to_text(results["mcp_call"]);
        EXPECT_EQ(memory_entries(), 1u);
        return results;
    }
    // Starts the plan the model read in plan_imagery's answer.
    Step start_plan() {
        return [this](const std::string& outputs) {
            sent_plan_ids_.push_back(last_value(outputs, "planId"));
            return codex_runtime::testing::calls(
                {{"call_start", "jobs_start", json::object({{"planId", sent_plan_ids_.back()}})}});
        };
    }

    core::testing::TileServer tiles_;
    std::optional<World> world_;
    std::vector<std::string> sent_plan_ids_;
};

TEST_F(ScheduledTools, AConfirmEachWorkspaceRefusesTheStartAndTheRunWaitsForInput) {
    auto results = run_planned(WorkspacePermission::confirmEach, {}, "waiting_input");
    EXPECT_EQ(results["jobs_start"]["error"]["code"].as_string(), "APPROVAL_REQUIRED") << json::to_text(results["jobs_start"]);
}

TEST_F(ScheduledTools, AFullAccessRunStartsTheJobFollowsItAndKeepsTheMemoryEntry) {
    // The model follows the job it started once with jobs_get.
    Step follow = [](const std::string& outputs) {
        return codex_runtime::testing::calls(
            {{"call_follow", "jobs_get", json::object({{"jobId", last_value(outputs, "jobId")}})}});
    };
    auto results = run_planned(WorkspacePermission::fullAccess, {follow}, "succeeded");
    const json::Value& started = results["jobs_start"];
    ASSERT_TRUE(started.find("jobId")) << json::to_text(started);
    EXPECT_EQ(started["background"], json::Value(true));
    EXPECT_EQ(results["jobs_get"]["jobId"], started["jobId"]) << json::to_text(results["jobs_get"]);

    // The job the run started runs to its end against the tile server.
    wait_for_jobs();
    auto job = app::job_get(world_->state, started["jobId"].as_string());
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((*job)->state, engine::JobState::completed);
    EXPECT_GT(tiles_.total_hits(), 0);
}

}  // namespace
}  // namespace tellan::ai_schedules
