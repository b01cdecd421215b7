/*
 * Follows an imagery job through its commands: making a plan, approving it, then listing the
 * started job and its events, with checks on whose account and conversation may do so. SetUp
 * writes a source and a plan for alice straight into the ledger, and the tests then call the
 * commands through the harness on the same ledger file. The signed-in account is the fixture's
 * user_ field, which tests change between calls to act as somebody else. Only jobs_start is called
 * in the engine directly, and it needs the approval that approvals_grant returned.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/account.hpp"
#include "app/imagery_job_commands.hpp"
#include "app/workspace_settings.hpp"
#include "app_fixture.hpp"
#include "tellan/task_engine/job_commands.hpp"
#include "tellan/task_engine/plan_commands.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace tellan::app {
namespace {

using testing::Rejected;
namespace engine = task_engine;

// Each test starts with alice signed in and one stored plan of hers in conversation conv-0001, not
// yet approved.
class ImageryJobCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        add_imagery_job_commands(harness_.table());
        // Reads user_ at the time of each call, so a test switches account by assigning the field.
        // An empty user_ stands for nobody signed in.
        harness_.state().emplace<AccountSource>(AccountSource{[this]() -> Result<std::string> {
            if (user_.empty()) return fail("AUTH_REQUIRED", "请先登录 Tellan");
            return user_;
        }});
        ledger_path_ = harness_.state().get<AppState>().ledger_path;
        // The counter is raised here once per test, and the source id and tool execution id below
        // use the same number. The first test in a process gets imagery-ws-1, osm-1 and
        // call_1_0123456789ab, so tests do not meet each other's names.
        workspace_ = testing::test_root() / ("imagery-ws-" + std::to_string(++counter_));
        std::filesystem::create_directories(workspace_);

        auto ledger = engine::ledger_open(ledger_path_).value();
        engine::HttpSource source{.id = "osm-" + std::to_string(counter_), .name = "OSM",
                                  .urlTemplate = "https://tiles.example/{z}/{x}/{y}.png"};
        // Fixed replacements for the endpoint checks: the first accepts any source and the second
        // gives the same 64 characters for each, so registering does not depend on the example
        // host.
        const engine::SourceEndpointChecks checks{[](const engine::HttpSource&) -> Result<void> { return {}; },
                                                  [](const engine::HttpSource&) { return std::string(64, 'a'); }};
        ASSERT_TRUE(engine::ledger_source_register(ledger, source, 0, 19, false, tellan::UtcTime::now(), checks));

        engine::TaskSpec spec;
        spec.sourceId = source.id;
        spec.bounds = {116.3, 39.9, 116.4, 40.0};
        spec.zoomLevels = {10};
        spec.outputFormats = {engine::OutputFormat::geotiff};
        spec.outputDirectory = (workspace_ / "run").string();
        // The cast to 64 bits is needed because shifting a plain int by 40 is undefined; the value
        // is 1099511627776.
        spec.limits = {1000, std::uint64_t{1} << 40};
        // The plan belongs to this account and conversation together, and the approval test
        // changes them one at a time. The workspace path is made canonical, so links in the test
        // root are resolved before it is used.
        const engine::PlanRequester alice{ledger_path_, "alice", "conv-0001",
                                          WorkspaceSettings{std::filesystem::canonical(workspace_).string(), {}, "EPSG:3857"}};
        // Both checks accept everything, so making this plan depends only on the spec and the
        // ledger.
        engine::PlanCreationServices services{[](const engine::HttpSource&) -> Result<void> { return {}; },
                                              [](std::string_view) -> Result<void> { return {}; }};
        // value() is taken without a test because nothing below can run without the plan.
        plan_ = engine::plans_create(alice, spec, "call_" + std::to_string(counter_) + "_0123456789ab", services).value();
    }
    // Sends the id and hash of the stored plan and lets only the conversation vary. The account is
    // not among the arguments; it comes from AccountSource.
    InvokeReply grant(std::string_view conversation = "conv-0001") {
        return harness_.call_json("approvals_grant",
                                  fmt::format(R"({{"conversationId":"{}","planId":"{}","planHash":"{}"}})", conversation,
                                              plan_.planId, plan_.plan.planHash));
    }

    // Static, as gtest builds a new fixture object for each test and a plain member would start
    // from 0 every time.
    static inline int counter_ = 0;
    testing::AppHarness harness_;
    std::string user_ = "alice";
    std::filesystem::path ledger_path_;
    std::filesystem::path workspace_;
    engine::StoredPlan plan_;
};

// Each refused attempt has one thing wrong: no account, another account, then another
// conversation. The last two get the same message, so the reply does not tell which of them failed
// to match.
TEST_F(ImageryJobCommandsTest, ApprovalIsTheSignedInOwnersOwn) {
    user_.clear();
    EXPECT_TRUE(Rejected(grant(), "AUTH_REQUIRED", "请先登录 Tellan"));
    user_ = "bob";
    const std::string not_owned = "此任务未绑定到当前账号和会话，请先在原会话中恢复任务";
    EXPECT_TRUE(Rejected(grant(), "PLAN_NOT_OWNED", not_owned));
    user_ = "alice";
    EXPECT_TRUE(Rejected(grant("conv-0002"), "PLAN_NOT_OWNED", not_owned));
    auto reply = grant();
    ASSERT_TRUE(reply.ok) << reply.json;
    auto approval = json::from_text<engine::Approval>(reply.json).value();
    // The request carried no actor, so this name can only come from the signed-in account.
    EXPECT_EQ(approval.actor, "alice");
    EXPECT_EQ(approval.confirmationUiVersion, "desktop-0.1");
}

// Looks at one job through three queries, first as its owner and then as others.
TEST_F(ImageryJobCommandsTest, JobQueriesThroughTheDispatcher) {
    auto for_plan = [&] { return harness_.call_json("jobs_for_plan", fmt::format(R"({{"planId":"{}"}})", plan_.planId)); };
    // Before a job is started the query succeeds with null; a plan without a job is no error.
    auto none = for_plan();
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(none.json, "null");

    auto approval = json::from_text<engine::Approval>(grant().json).value();
    auto job = engine::jobs_start(ledger_path_, "alice", "conv-0001", plan_.planId, plan_.plan.planHash,
                                  approval.approvalId, "key-" + plan_.planId)
                   .value();
    // The command must give exactly the text of the job that jobs_start returned.
    EXPECT_EQ(for_plan().json, json::to_text(job));

    auto events = harness_.call_json("jobs_events", fmt::format(R"({{"jobId":"{}","afterSeq":0}})", job.jobId));
    ASSERT_TRUE(events.ok) << events.json;
    // afterSeq 0 asks from the beginning, and a job that has just been started has a single event.
    EXPECT_EQ(json::from_text<std::vector<engine::JobEvent>>(events.json).value().size(), 1u);
    // afterSeq has no default: leaving it out fails the call.
    EXPECT_FALSE(harness_.call_json("jobs_events", fmt::format(R"({{"jobId":"{}"}})", job.jobId)).ok);

    auto mine = harness_.call("jobs_list");
    ASSERT_TRUE(mine.ok) << mine.json;
    EXPECT_NE(mine.json.find(job.jobId), std::string::npos);
    // Another account, or nobody, finds nothing of alice's in any view.
    for (std::string other : {"bob", ""}) {
        SCOPED_TRACE(other);
        user_ = other;
        // Unlike approvals_grant, these queries do not report a missing login or a wrong owner;
        // they succeed with null or an empty list, just as for a job that does not exist.
        EXPECT_EQ(for_plan().json, "null");
        auto hidden = harness_.call_json("jobs_events", fmt::format(R"({{"jobId":"{}","afterSeq":0}})", job.jobId));
        ASSERT_TRUE(hidden.ok) << hidden.json;
        EXPECT_EQ(hidden.json, "[]");
    }
    // Set again because the loop ended with an empty account.
    user_ = "bob";
    EXPECT_EQ(harness_.call("jobs_list").json, "[]");
}

}  // namespace
}  // namespace tellan::app

namespace tellan::app {
namespace {

// plans_create through the dispatcher: the conversation's workspace, the signed-in owner,
// one plan per tool execution, and the refusals that come before anything is written.
TEST_F(ImageryJobCommandsTest, PlansCreateForTheConversationsWorkspace) {
    // Differs from the conversation used in SetUp, so the plan made here depends on the settings
    // saved for it just below.
    const std::string conversation = "conv-plans-01";
    const auto workspace = std::filesystem::canonical(workspace_);
    ASSERT_TRUE(save_workspace_settings(harness_.state().get<AppState>(), harness_.state(), conversation,
                                        workspace.string(), WorkspacePermission::fullAccess));
    engine::TaskSpec spec = plan_.plan.spec;
    // Drops the export options so that the spec names no output CRS; the first request as alice is
    // to fail for that reason alone.
    spec.exportOptions.reset();
    spec.outputDirectory = (workspace / "made-by-command").string();
    auto create = [&](const engine::TaskSpec& s, std::string_view tool) {
        return harness_.call_json("plans_create",
                                  fmt::format(R"({{"conversationId":"{}","spec":{},"toolExecutionId":"{}"}})",
                                              conversation, json::to_text(s), tool));
    };
    // The same id is used for the refused requests and the successful one, which shows that a
    // refusal does not use it up.
    const std::string tool = "call_command_plan_0123456789";

    user_.clear();
    EXPECT_TRUE(Rejected(create(spec, tool), "AUTH_REQUIRED", "请先登录 Tellan"));
    user_ = "alice";
    auto no_crs = spec;
    EXPECT_TRUE(Rejected(create(no_crs, tool), "OUTPUT_CRS_REQUIRED",
                         "请通过选项卡询问成果坐标系；仅用户明确设置的会话默认可以沿用。请用 ask_user 询问用户选择成果坐标系；用户也可在“对话”顶部的“本对话的成果坐标系”中保存（每个对话各自保存）"));
    // Has a valid CRS, so the directory beside the workspace is the only thing left to refuse.
    auto outside = spec;
    outside.exportOptions = engine::ExportOptions{};
    outside.exportOptions->targetCrs = "EPSG:3857";
    outside.outputDirectory = (workspace.parent_path() / "elsewhere").string();
    auto refused = create(outside, tool);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find("WORKSPACE_DENIED"), std::string::npos) << refused.json;

    auto with_crs = spec;
    with_crs.exportOptions = engine::ExportOptions{};
    with_crs.exportOptions->targetCrs = "EPSG:3857";
    auto made = create(with_crs, tool);
    ASSERT_TRUE(made.ok) << made.json;
    auto stored = json::from_text<engine::StoredPlan>(made.json).value();
    EXPECT_EQ(stored.plan.spec.exportOptions->targetCrs, "EPSG:3857");
    // The directory must come back exactly as it was sent, here one inside the workspace.
    EXPECT_EQ(stored.plan.spec.outputDirectory, with_crs.outputDirectory);
    // The same tool execution gets the same plan back.
    auto again = create(with_crs, tool);
    ASSERT_TRUE(again.ok) << again.json;
    // Comparing the ids shows that repeating the request made no second plan.
    EXPECT_EQ(json::from_text<engine::StoredPlan>(again.json).value().planId, stored.planId);
    // Made for alice in this conversation: she may approve it, bob may not.
    auto grant_made = [&] {
        return harness_.call_json("approvals_grant",
                                  fmt::format(R"({{"conversationId":"{}","planId":"{}","planHash":"{}"}})",
                                              conversation, stored.planId, stored.plan.planHash));
    };
    // Bob sends the right conversation, plan id and hash, so only his account can be the cause of
    // the refusal. Alice then sends the same request and succeeds.
    user_ = "bob";
    EXPECT_FALSE(grant_made().ok);
    user_ = "alice";
    EXPECT_TRUE(grant_made().ok);
}

}  // namespace
}  // namespace tellan::app
