// The ledger views through the dispatcher: absent records, the tool execution id rule, the
// account binding of jobs and plans, and a ledger that cannot be opened.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/account.hpp"
#include "app/ledger_views.hpp"
#include "app_fixture.hpp"
#include "imagery_plan_fixture.hpp"
#include "tellan/core/storage_preflight.hpp"
#include "tellan/task_engine/plan_store.hpp"

namespace tellan::app {
namespace {

namespace engine = task_engine;
using testing::Rejected;
using testing::Resolved;

// Every view is called by its command name on a harness built fresh for each test. The account
// lambda reads user_ on each call, so a test changes account midway by assigning user_; an empty
// name makes the account lookup itself fail.
class LedgerViewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        harness_.state().emplace<AccountSource>(AccountSource{[this]() -> Result<std::string> {
            if (user_.empty()) return fail("AUTH_REQUIRED", "请先登录 Tellan");
            return user_;
        }});
    }
    InvokeReply view(std::string_view command, std::string_view key, std::string_view id) {
        return harness_.call(command, json::object({{std::string(key), std::string(id)}}));
    }

    // Rises once per fixture object, so labels differ between tests ("lv1", then "lv2"). Within a
    // test it keeps the value used for plans_, which lets the test rebuild the ids derived from
    // it.
    static inline int counter_ = 0;
    testing::AppHarness harness_;
    // Initialised from harness_, so it must stay declared after it.
    testing::ImageryPlans plans_{harness_.app().ledger_path, "lv" + std::to_string(++counter_)};
    std::string user_ = "alice";
};

TEST_F(LedgerViewsTest, MissingRecordsAreNull) {
    const std::pair<std::string_view, std::string_view> views[] = {
        {"jobs_get", "jobId"}, {"plans_get", "planId"}, {"sources_get", "sourceId"},
        {"plans_for_tool_execution", "toolExecutionId"}};
    // The shared id also has the form of a tool execution id; otherwise the last view would answer
    // with an error instead of null.
    for (const auto& [command, key] : views) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(Resolved(view(command, key, "call_never_stored_0001"), "null"));
    }
    // The first id uses accepted characters but has only 15 of them; the other two have 17, with a
    // space and a dot as the fault.
    for (const char* id : {"call_0123456789", "call 0123456789ab", "call.0123456789ab"})
        EXPECT_TRUE(Rejected(view("plans_for_tool_execution", "toolExecutionId", id), "INVALID_TOOL_EXECUTION_ID",
                             "Model tool execution ID is invalid"));
}

TEST_F(LedgerViewsTest, RecordsInTheirStoredFormsAndOtherAccountsHidden) {
    auto p = plans_.approved("v1");
    auto job = plans_.job(p);
    EXPECT_TRUE(Resolved(view("jobs_get", "jobId", job.jobId), json::to_text(job)));
    EXPECT_TRUE(Resolved(view("plans_get", "planId", p.plan.planId), json::to_text(p.plan)));
    EXPECT_TRUE(Resolved(view("plans_for_tool_execution", "toolExecutionId", "call_lv" + std::to_string(counter_) +
                                                                                  "_v1_0123456789ab"),
                         json::to_text(p.plan)));
    auto source = view("sources_get", "sourceId", plans_.source().id);
    ASSERT_TRUE(source.ok) << source.json;
    EXPECT_EQ(json::from_text<engine::RegisteredSource>(source.json).value().endpoint.name, "OSM");
    auto all = harness_.call("sources_list");
    ASSERT_TRUE(all.ok);
    auto sources = json::from_text<std::vector<engine::RegisteredSource>>(all.json).value();
    // The comparison is strict, so equal neighbours would pass as well; only a descending pair
    // fails.
    EXPECT_TRUE(std::is_sorted(sources.begin(), sources.end(),
                               [](const auto& a, const auto& b) { return a.descriptor.id < b.descriptor.id; }));

    // "bob" is signed in but does not own the records, while the empty name has no account at all.
    // Both get null, the same answer as for an absent record, not an error.
    for (std::string other : {"bob", ""}) {
        SCOPED_TRACE(other);
        user_ = other;
        EXPECT_TRUE(Resolved(view("jobs_get", "jobId", job.jobId), "null"));
        EXPECT_TRUE(Resolved(view("plans_get", "planId", p.plan.planId), "null"));
    }

    // A plan bound to no account keeps its view for everyone.
    auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
    // The outer value is the outcome of the read, the inner one the record it found.
    auto source_record = engine::ledger_source_get(ledger, plans_.source().id).value().value();
    // Saved straight through the ledger with no account passed. The loop above left user_ empty,
    // so the view below is read without a login.
    auto unbound = engine::ledger_save_tool_plan(ledger, "call_unbound_" + std::to_string(counter_) + "_0123456789",
                                                 p.plan.plan.spec, source_record, UtcTime::now())
                       .value();
    EXPECT_TRUE(Resolved(view("plans_get", "planId", unbound.planId), json::to_text(unbound)));
}

TEST_F(LedgerViewsTest, PlanFreeSpaceMeasuresTheDiskOfTheOutputFolder) {
    auto p = plans_.approved("fs");
    auto answer = view("plans_free_space", "planId", p.plan.planId);
    ASSERT_TRUE(answer.ok) << answer.json;
    auto space = json::from_text<PlanFreeSpace>(answer.json).value();
    EXPECT_EQ(space.requiredBytes, p.plan.plan.requiredFreeDiskBytes);
    EXPECT_GT(space.requiredBytes, 0u);
    // The output folder is not made yet: its workspace's disk is measured. Other tests write
    // to the same disk meanwhile, so the two readings agree within a margin.
    const auto measured = core::free_disk_space(p.workspace).value();
    // 256 MiB, or 268,435,456 bytes.
    const std::uint64_t margin = 256ull << 20;
    // Both readings are unsigned, so the smaller is taken from the larger; a plain difference
    // could wrap to a huge number.
    EXPECT_LT(space.availableBytes > measured ? space.availableBytes - measured : measured - space.availableBytes, margin);
    EXPECT_EQ(space.sufficient, space.availableBytes >= space.requiredBytes);

    EXPECT_TRUE(Resolved(view("plans_free_space", "planId", "tool-never-stored"), "null"));
    user_ = "bob";
    EXPECT_TRUE(Resolved(view("plans_free_space", "planId", p.plan.planId), "null"));
}

// The views are called as functions here, on a state that holds only an AppState, so the ledger's
// error has to come out without any account source.
TEST(LedgerViewsOpen, EveryViewFailsWithTheLedgersError) {
    auto dir = testing::test_root() / "newer-ledger";
    std::filesystem::create_directories(dir);
    ManagedState state;
    auto app = std::make_shared<AppState>();
    app->ledger_path = dir / "agent-tasks.sqlite";
    state.manage<AppState>(app);
    auto empty = sources_all(state);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    {
        // SQLite keeps user_version in the database file, so the number outlives this handle. The
        // block drops the handle before the views open the file themselves.
        auto ledger = engine::ledger_open(app->ledger_path).value();
        ASSERT_TRUE(ledger.db.exec("PRAGMA user_version=99"));
    }
    auto expect_newer = [](const CommandError& e) {
        EXPECT_EQ(e.code, "STORAGE_VERSION_NEWER");
        EXPECT_EQ(e.message, "A newer Tellan Agent database requires an app update");
    };
    // None of these ids was stored, so a view that skipped the version check would answer with an
    // empty result. The tool execution id is well formed, which keeps the id rule from answering
    // first.
    expect_newer(job_get(state, "j").error());
    expect_newer(plan_get(state, "p").error());
    expect_newer(plan_for_tool_execution(state, "call_0123456789abcdef").error());
    expect_newer(plan_free_space(state, "p").error());
    expect_newer(source_get(state, "s").error());
    expect_newer(sources_all(state).error());
}

}  // namespace
}  // namespace tellan::app
