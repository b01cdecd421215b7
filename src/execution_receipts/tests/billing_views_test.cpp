// The billing views: pages of runs and a run's snapshot with its refund rule.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/account.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/workspace_settings.hpp"
#include "execution_receipts/billing_views.hpp"
#include "execution_receipts/receipt_store.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::execution_receipts {
namespace {

namespace stdfs = std::filesystem;

// Drives billing_runs_list and billing_run_snapshot against a receipt store on disk, in a
// temporary directory of its own for each test. Data goes in through the store's own writers,
// mostly by way of run(), which begins a run, opens its requests, records results and finishes it.
// It comes back through the application state, which holds the account source the fixture
// installs. Both sides meet in the store file at `path` and in `user`, the owner of written rows
// and the account that asks.
class BillingViewsTest : public ::testing::Test {
protected:
    // All members are initialised before this body runs, so `dir` is usable here although it is
    // declared further down. `path` is filled in last, once the data directory and the account
    // source are in place.
    BillingViewsTest() {
        harness.app().data_dir = dir / "data";
        stdfs::create_directories(dir / "data");
        stdfs::create_directories(dir / "ws");
        // The lambda reads `user` at each call and doesn't keep a copy, so a test changes account
        // just by assigning `user`. It captures `this`, so it must not be called after the fixture
        // is gone.
        harness.state().emplace<app::AccountSource>(
            app::AccountSource{[this]() -> Result<std::string> { return user; }});
        path = receipts_store_path(harness.state()).value();
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~BillingViewsTest() override {
        std::error_code ec;
        stdfs::remove_all(dir, ec);
    }
    // Writes one whole run. Each entry of `states` becomes a request named after the run, such as
    // run-0-g0 and run-0-g1. The entry "requested" opens a request without recording a result, and
    // the status "running" leaves the run unfinished. A failed ASSERT leaves only this helper, and
    // the calling test goes on.
    void run(const std::string& id, const std::string& conversation, const std::string& status,
             std::vector<std::string> states) {
        // Settings are saved for the first run of a conversation only; later runs find the file
        // and leave it as it is.
        if (!stdfs::exists(app::workspace_settings_path(harness.app(), harness.state(), conversation).value()))
            ASSERT_TRUE(app::save_workspace_settings(harness.app(), harness.state(), conversation, (dir / "ws").string(),
                                                     WorkspacePermission::fullAccess));
        ASSERT_TRUE(receipt_run_begin(path, user, id, conversation, (dir / "ws").string()));
        int n = 0;
        for (const auto& state : states) {
            const std::string g = id + "-g" + std::to_string(n++);
            ASSERT_TRUE(receipt_request_begin(path, user, id, g));
            if (state != "requested")
                ASSERT_TRUE(receipt_request_record(
                    path, user, id,
                    json::parse(fmt::format(R"({{"generationId":"{}","conversationId":"{}","state":"{}"}})", g, conversation, state))
                        .value()));
        }
        if (status != "running") ASSERT_TRUE(receipt_run_finish(path, user, id, status));
    }
    // ASSERT needs a void function, so a failure is reported with EXPECT and the test continues
    // with a default value.
    json::Value snapshot(const std::string& id) {
        auto s = billing_run_snapshot(harness.state(), id);
        EXPECT_TRUE(s) << (s ? "" : s.error().message);
        return s.value_or(json::Value());
    }

    app::testing::AppHarness harness;
    stdfs::path dir = stdfs::temp_directory_path() / ("tellan-billing-" + random_uuid_v4());
    stdfs::path path;
    std::string user = "user-1";
};

TEST_F(BillingViewsTest, PagesOfFiftyNewestFirst) {
    auto empty = billing_runs_list(harness.state(), std::nullopt, std::nullopt).value();
    EXPECT_EQ(json::to_text(empty), R"({"chargesEnabled":false,"mode":"preview","nextOffset":null,"runs":[]})");
    // Exactly one full page: with 50 runs nextOffset must still be null, so a full page alone
    // doesn't announce another one.
    for (int i = 0; i < 50; ++i) run(fmt::format("run-{:02}", i), "conversation-a", "completed", {});
    auto fifty = billing_runs_list(harness.state(), std::nullopt, std::nullopt).value();
    EXPECT_EQ(fifty["runs"].as_array().size(), 50u);
    EXPECT_TRUE(fifty["nextOffset"].is_null());
    EXPECT_EQ(fifty["runs"].as_array().front()["runId"].as_string(), "run-49");
    // The 51st run is the first that doesn't fit, so the page from offset 0 now names 50 as the
    // next offset.
    run("run-50", "conversation-b", "completed", {});
    auto more = billing_runs_list(harness.state(), std::nullopt, 0u).value();
    EXPECT_EQ(more["nextOffset"].as_u64(), 50u);
    EXPECT_EQ(billing_runs_list(harness.state(), std::string("conversation-b"), std::nullopt).value()["runs"].as_array().size(), 1u);
    // An offset far past the last run gives an empty page, not an error.
    EXPECT_TRUE(billing_runs_list(harness.state(), std::nullopt, 200'000u).value()["runs"].as_array().empty());
    user = "user-2";
    EXPECT_TRUE(billing_runs_list(harness.state(), std::nullopt, std::nullopt).value()["runs"].as_array().empty());
    // run-01 exists but belongs to user-1. The answer doesn't tell another account whether the run
    // exists.
    EXPECT_EQ(billing_run_snapshot(harness.state(), "run-01").error(),
              CommandError("RECEIPT_NOT_FOUND", "执行凭据不存在或属于其他账号"));
}

// In the table, usage is resolved when there is at least one request and each has a final state;
// "failed" counts as final. A refund needs resolved usage and a failed run, so a completed run
// with settled usage gets none.
TEST_F(BillingViewsTest, RefundNeedsSettledUsageAndFailedWork) {
    struct Case {
        const char* name;
        const char* status;
        std::vector<std::string> states;
        bool resolved;
        bool refund;
    };
    const Case cases[] = {
        {"no requests", "failed", {}, false, false},
        {"settled and failed run", "failed", {"settled", "failed"}, true, true},
        {"settled and completed run", "completed", {"settled"}, true, false},
        {"pending request", "failed", {"settled", "pending"}, false, false},
        {"unrecorded request", "failed", {"requested"}, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Ids follow the order of the cases, so the last one, "unrecorded request", is run-4,
        // which is read again after the loop.
        const std::string id = "run-" + std::to_string(n++);
        run(id, "conversation-a", c.status, c.states);
        auto s = snapshot(id);
        EXPECT_EQ(s["usageResolved"].as_bool(), c.resolved) << c.name;
        EXPECT_EQ(s["refundEligible"].as_bool(), c.refund) << c.name;
        // The workspace is stored with the run but must not appear in the snapshot.
        EXPECT_EQ(s.find("workspace"), nullptr) << c.name;
    }
    // A request without a recorded result has no body to show, so only its id and state come out.
    EXPECT_EQ(json::to_text(snapshot("run-4")["generations"]), R"([{"generationId":"run-4-g0","state":"requested"}])");

    // A data link whose task cannot be read is unverified, so the run is not refundable.
    run("run-data", "conversation-a", "failed", {"failed"});
    // The run is already finished, and its tool requests can still be recorded. This must come
    // before the reply, which refers to the request by its id "r".
    ASSERT_TRUE(record_receipt_tool_requests(path, user, "run-data",
                                             json::parse(R"({"type":"tool","requestId":"r","tool":"data_download_start"})").value()));
    ASSERT_TRUE(receipt_tool_reply_record(path, user, "run-data",
                                          json::parse(R"({"type":"response","requestId":"r","value":{"result":{"taskId":"gone"}}})").value()));
    auto s = snapshot("run-data");
    EXPECT_EQ(json::to_text(s["links"]), R"([{"id":"gone","kind":"data"}])");
    EXPECT_EQ(json::to_text(s["tasks"]), R"([{"id":"gone","kind":"data","status":"unavailable","verified":false}])");
    EXPECT_FALSE(s["refundEligible"].as_bool());
}

TEST_F(BillingViewsTest, TheWorkspaceCheckCreatesNothing) {
    const stdfs::path home = dir / "home";
    stdfs::create_directories(home);
    // HOME points into the temporary directory, so the default folder made later in this test
    // lands there and not in the real home.
    app::testing::EnvVar home_var("HOME", home.string());
    app::testing::EnvVar config_var("XDG_CONFIG_HOME", std::nullopt);
    const stdfs::path default_folder = home / app::kDefaultWorkspaceFolder;

    // A conversation that never had its workspace set: the snapshot answers and no folder appears.
    ASSERT_TRUE(receipt_run_begin(path, user, "run-unbound", "conversation-unbound", (dir / "ws").string()));
    auto s = snapshot("run-unbound");
    EXPECT_EQ(s["conversationId"].as_string(), "conversation-unbound");
    EXPECT_FALSE(stdfs::exists(default_folder));
    // The same conversation loaded as a workspace would have made it.
    ASSERT_TRUE(app::load_workspace_settings(harness.app(), harness.state(), "conversation-unbound"));
    // Shows that the path watched above is the right one; without this, the earlier check could
    // pass on a wrong path.
    EXPECT_TRUE(stdfs::exists(default_folder));

    // A settings file that cannot be read still fails the snapshot.
    ASSERT_TRUE(receipt_run_begin(path, user, "run-broken", "conversation-broken", (dir / "ws").string()));
    const auto settings = app::workspace_settings_path(harness.app(), harness.state(), "conversation-broken").value();
    // No settings were saved for this conversation, so this text is all the file holds, and it
    // doesn't parse as JSON.
    ASSERT_TRUE(fs::atomic_write(settings, "{not json"));
    auto broken = billing_run_snapshot(harness.state(), "run-broken");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, "STORAGE_ERROR");
}

TEST_F(BillingViewsTest, ALedgerThatCannotBeReadLeavesItsTasksUnavailable) {
    const stdfs::path ledger = dir / "broken-ledger.sqlite";
    // 4096 bytes of 'x' lack the header of an SQLite file, so the ledger exists but can't be read
    // as a database.
    ASSERT_TRUE(fs::atomic_write(ledger, std::string(4096, 'x')));
    harness.app().ledger_path = ledger;
    run("run-imagery", "conversation-a", "failed", {"failed"});
    // The two tools have different purposes, "imagery-job" for r1 and "imagery" for r2, which
    // decide the kind of the links below.
    for (const char* event : {R"({"type":"tool","requestId":"r1","tool":"jobs_start"})",
                              R"({"type":"tool","requestId":"r2","tool":"plan_imagery"})"})
        ASSERT_TRUE(record_receipt_tool_requests(path, user, "run-imagery", json::parse(event).value()));
    ASSERT_TRUE(receipt_tool_reply_record(path, user, "run-imagery",
                                          json::parse(R"({"type":"response","requestId":"r1","value":{"result":{"jobId":"job-1"}}})").value()));
    ASSERT_TRUE(receipt_tool_reply_record(path, user, "run-imagery",
                                          json::parse(R"({"type":"response","requestId":"r2","value":{"result":{"planId":"plan-1"}}})").value()));
    auto s = snapshot("run-imagery");
    // The plan comes first although the job's reply was recorded first, so links aren't listed in
    // the order of the replies.
    EXPECT_EQ(json::to_text(s["links"]), R"([{"id":"plan-1","kind":"imagery"},{"id":"job-1","kind":"imagery-job"}])");
    // Both tasks carry the kind "imagery", even the one whose link is "imagery-job". The
    // unreadable ledger makes them unavailable and unverified, but the snapshot itself succeeds.
    EXPECT_EQ(json::to_text(s["tasks"]),
              R"([{"id":"plan-1","kind":"imagery","status":"unavailable","verified":false},)"
              R"({"id":"job-1","kind":"imagery","status":"unavailable","verified":false}])");
    EXPECT_FALSE(s["refundEligible"].as_bool());
}

}  // namespace
}  // namespace tellan::execution_receipts
