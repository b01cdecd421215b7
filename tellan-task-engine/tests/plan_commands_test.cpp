// plans_create and approvals_grant: order of checks, reuse, owners and the one-transaction save.
#include <gtest/gtest.h>

#include <fstream>

#include "engine_sources.hpp"
#include "temp_ledger.hpp"
#include "tellan/task_engine/plan_commands.hpp"
#include "tellan/task_engine/plan_owner.hpp"
#include "tellan/task_engine/plan_store.hpp"

using tellan::CommandError;
namespace fs = std::filesystem;

namespace engine_test {
namespace {

// Drives plans_create and approvals_grant against a ledger file in a temporary directory. The
// fixture registers two sources and replaces the outside services with lambdas that record what
// they were asked, so a test can tell which checks ran as well as how they ended. Time comes from
// now_, which a test moves forward to make a plan expire. Most cases differ in the tool execution
// id they pass, because a repeated id leads back to the plan saved under it. Expected errors are
// compared with their full text where the wording matters.
const CommandError kDenied("WORKSPACE_DENIED", "计划输出必须是所选工作区内新的直属文件夹");
const CommandError kNotOwned("PLAN_NOT_OWNED", "此任务未绑定到当前账号和会话，请先在原会话中恢复任务");

class PlanCommandsTest : public TempLedgerTest {
protected:
    void SetUp() override {
        TempLedgerTest::SetUp();
        workspace_ = dir_ / "workspace";
        fs::create_directories(workspace_);
        // This handle lives until SetUp returns; the commands under test receive path_ instead and
        // open the ledger from there.
        auto ledger = open();
        register_source(ledger, endpoint("osm"));
        register_source(ledger, endpoint("labels"));
        // Accepts every source but notes its id, so a test can assert which sources were checked
        // and in what order.
        services_.require_credential = [this](const HttpSource& s) -> tellan::Result<void> {
            credential_checks_.push_back(s.id);
            return {};
        };
        services_.confirm_crs = [this](std::string_view crs) -> tellan::Result<void> {
            confirmed_.emplace_back(crs);
            return {};
        };
        // Reads now_ at each call, so assigning now_ in the middle of a test moves time for the
        // commands that follow.
        services_.clock = [this] { return now_; };
    }
    PlanRequester requester(std::string account = "alice", std::string conversation = "conv-0001") {
        // fs::canonical fails on a path that does not exist, so SetUp must have created the
        // workspace folder first. The EPSG:3857 here is the conversation's default output CRS.
        return {path_, std::move(account), std::move(conversation),
                tellan::WorkspaceSettings{fs::canonical(workspace_).string(), {}, std::string("EPSG:3857")}};
    }
    TaskSpec spec(std::string folder = "run-1") { return spec_for("osm", (workspace_ / folder).string()); }
    tellan::Result<StoredPlan> create(TaskSpec s, std::string_view tool = kTool, PlanRequester who = {}) {
        // A default argument cannot call a member function, so an empty account id stands for "use
        // the default requester".
        if (who.account_id.empty()) who = requester();
        return plans_create(who, std::move(s), tool, services_);
    }
    std::int64_t count(std::string_view sql) {
        auto ledger = open();
        // A query without a row gives -1, which no count(*) can return, so it cannot pass for a
        // real result.
        return ledger_query_one(ledger, sql, [](auto& s) { return s.column_int64(0); }).value().value_or(-1);
    }

    fs::path workspace_;
    PlanCreationServices services_;
    std::vector<std::string> credential_checks_;
    std::vector<std::string> confirmed_;
    UtcTime now_ = kT0;
};

TEST_F(PlanCommandsTest, SameToolExecutionReturnsTheSamePlan) {
    auto first = create(spec()).value();
    EXPECT_EQ(first.planId, tool_plan_id(kTool).value());
    EXPECT_EQ(credential_checks_, std::vector<std::string>{"osm"});
    // The second call looks at neither source nor CRS again.
    services_.require_credential = [](const HttpSource&) -> tellan::Result<void> {
        // From here on a credential check would turn the call into an error, so a successful
        // repeat proves that the check was skipped.
        return tellan::fail("SOURCE_CREDENTIAL_REQUIRED", "x");
    };
    auto again = spec();
    // The request now differs from the saved one, yet the saved plan comes back unchanged: the
    // tool execution id selects it, not the content.
    again.exportOptions = ExportOptions{.targetCrs = "EPSG:99999"};
    EXPECT_EQ(create(again).value(), first);
    // Another account or conversation cannot take it over.
    EXPECT_EQ(create(spec(), kTool, requester("bob")).error(), kNotOwned);
    EXPECT_EQ(create(spec(), kTool, requester("alice", "conv-0002")).error(), kNotOwned);
    // Once the output folder exists, the folder check refuses first.
    fs::create_directories(workspace_ / "run-1");
    EXPECT_EQ(create(spec()).error(), kDenied);
}

TEST_F(PlanCommandsTest, OutputFolderIsCheckedBeforeTheLedger) {
    // Since the ledger cannot be opened from this path, any WORKSPACE_DENIED below must have been
    // decided before opening was tried.
    path_ = dir_ / "no-such-folder" / "agent-tasks.sqlite";  // opening would fail
    fs::create_directories(workspace_ / "taken");
    for (std::string out : {(dir_ / "elsewhere").string(), (workspace_ / "taken").string()})
        EXPECT_EQ(create(spec_for("osm", out)).error(), kDenied) << out;
    // A parent that does not resolve is refused with the file system's text.
    for (std::string out : {(workspace_ / "a" / "b").string(), (workspace_ / "run-2" / "..").string()})
        EXPECT_EQ(create(spec_for("osm", out)).error(), CommandError("WORKSPACE_DENIED", "No such file or directory")) << out;
    // With "a" in place both parents resolve, but to workspace/a and not to the workspace itself,
    // so the refusal changes from the file system's text to the direct-child rule.
    fs::create_directories(workspace_ / "a");
    EXPECT_EQ(create(spec_for("osm", (workspace_ / "a" / "b").string())).error(), kDenied);
    EXPECT_EQ(create(spec_for("osm", (workspace_ / "a" / "..").string())).error(), kDenied);
    // A relative path gets its own message.
    EXPECT_EQ(create(spec_for("osm", "run")).error(), CommandError("WORKSPACE_DENIED", "无效的输出路径"));
    // This folder is acceptable, so the call gets past the folder check and fails on the ledger,
    // which confirms that path_ really is unusable.
    EXPECT_EQ(create(spec()).error().code, "STORAGE_ERROR");
}

TEST_F(PlanCommandsTest, SourceCredentialsAndOverlaysInOrder) {
    EXPECT_EQ(create(spec_for("nowhere", (workspace_ / "r").string())).error(),
              CommandError("SOURCE_UNAUTHORIZED", "请先配置图源"));
    // An unknown source is refused before any credential is asked for.
    EXPECT_TRUE(credential_checks_.empty());
    auto with_overlay = spec();
    auto ledger = open();
    // An overlay reference carries the configuration revision it was chosen with, so the current
    // one has to be read from the ledger.
    with_overlay.exportOptions = ExportOptions{
        .targetCrs = "EPSG:3857", .overlaySources = {{"labels", registered(ledger, "labels").descriptor.configRevision}}};
    auto plan = create(with_overlay).value();
    // The base source is checked first, then its overlay.
    EXPECT_EQ(credential_checks_, (std::vector<std::string>{"osm", "labels"}));
    EXPECT_EQ(plan.plan.spec.exportOptions->overlaySources.size(), 1u);
    auto stale = spec("run-2");
    stale.exportOptions = ExportOptions{.overlaySources = {{"labels", std::string(64, '0')}}};
    // Needs a new tool execution id: with kTool the plan saved above would be returned and the
    // stale revision never compared.
    EXPECT_EQ(create(stale, "call_second_0000000").error(),
              CommandError("PLAN_STALE", "Annotation configuration has changed"));
}

TEST_F(PlanCommandsTest, OutputCrsComesFromTheRequestOrTheWorkspace) {
    auto who = requester();
    // Neither the request nor the workspace names a CRS now, so there is nothing to fall back on.
    who.workspace.outputCrs.reset();
    EXPECT_EQ(create(spec(), kTool, who).error(),
              CommandError("OUTPUT_CRS_REQUIRED", "请通过选项卡询问成果坐标系；仅用户明确设置的会话默认可以沿用。请用 ask_user 询问用户选择成果坐标系；用户也可在“对话”顶部的“本对话的成果坐标系”中保存（每个对话各自保存）"));
    auto plan = create(spec()).value();
    // The workspace default is written into the saved spec, although the request had no export
    // options at all.
    EXPECT_EQ(plan.plan.spec.exportOptions, ExportOptions{.targetCrs = "EPSG:3857"});
    // A CRS taken from the workspace was not sent through confirm_crs; the one named in the
    // request below is.
    EXPECT_TRUE(confirmed_.empty());

    auto own = spec("run-2");
    // Spaces and lower case are normalised before confirmation, so both the service and the saved
    // plan see "EPSG:4326".
    own.exportOptions = ExportOptions{.targetCrs = " epsg:4326 "};
    EXPECT_EQ(create(own, "call_second_0000000").value().plan.spec.exportOptions->targetCrs, "EPSG:4326");
    EXPECT_EQ(confirmed_, std::vector<std::string>{"EPSG:4326"});

    auto container = spec("run-3");
    container.outputFormats = {OutputFormat::mbtiles};
    container.exportOptions = ExportOptions{.targetCrs = "EPSG:4326"};
    EXPECT_EQ(create(container, "call_third_00000000").error().code, "OUTPUT_CRS_FORMAT_CONFLICT");
    // A refusal by the service reaches the caller with its code and text unchanged.
    services_.confirm_crs = [](std::string_view) -> tellan::Result<void> {
        return tellan::fail("CRS_RUNTIME_FAILED", "GIS runtime missing");
    };
    auto other = spec("run-4");
    other.exportOptions = ExportOptions{.targetCrs = "EPSG:2154"};
    EXPECT_EQ(create(other, "call_fourth_0000000").error(), CommandError("CRS_RUNTIME_FAILED", "GIS runtime missing"));
}

TEST_F(PlanCommandsTest, UnstartedEquivalentPlanIsReusedAndRenewed) {
    auto first = create(spec("run-1")).value();
    // 45 minutes is past the first plan's expiry, so reusing it also means renewing it.
    now_ = kT0.plus_seconds(45 * 60);
    auto reused = create(spec("run-2"), "call_second_0000000").value();
    EXPECT_EQ(reused.planId, first.planId);
    // The request asked for run-2 but the reused plan keeps run-1: the output folder does not
    // count when plans are compared, and callers must read it from the result.
    EXPECT_EQ(reused.plan.spec.outputDirectory, first.plan.spec.outputDirectory);
    // The new 30 minutes run from the moment of reuse, which puts the expiry 75 minutes after kT0.
    EXPECT_EQ(reused.plan.expiresAt, now_.plus_seconds(1800));
    EXPECT_EQ(count("SELECT count(*) FROM plans"), 1);
    // A different request, a hidden plan or another conversation gets its own plan.
    auto wider = spec("run-3");
    wider.zoomLevels = {11};
    EXPECT_NE(create(wider, "call_third_00000000").value().planId, first.planId);
    {
        auto ledger = open();
        ASSERT_TRUE(ledger_set_plan_visibility(ledger, first.planId, "discarded", now_));
    }
    // Apart from its folder this request equals the first one, so hiding that plan is what
    // prevents its reuse.
    EXPECT_NE(create(spec("run-4"), "call_fourth_0000000").value().planId, first.planId);
    // The three are the first plan, the wider one and the one made after the discard.
    EXPECT_EQ(count("SELECT count(*) FROM plans"), 3);
}

TEST_F(PlanCommandsTest, AnUnstartedPlanThatNoLongerRenewsIsPassedOver) {
    auto first = create(spec("run-1")).value();
    {
        auto ledger = open();
        auto changed = endpoint("osm");
        // A changed URL changes the source configuration, so the older plan can no longer be
        // renewed against it.
        changed.urlTemplate = "https://tiles.example/v2/{z}/{x}/{y}.png";
        register_source(ledger, changed, 0, 19, true);
    }
    now_ = kT0.plus_seconds(45 * 60);
    auto fresh = create(spec("run-2"), "call_second_0000000");
    // The failed renewal must not surface as the caller's error; a new plan is made instead.
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_NE(fresh->planId, first.planId);
    EXPECT_EQ(fresh->plan.spec.outputDirectory, (workspace_ / "run-2").string());
}

TEST_F(PlanCommandsTest, TheBindingNamesTheFolderNotItsSpelling) {
    const fs::path link = dir_ / "workspace-link";
    fs::create_directory_symlink(workspace_, link);
    PlanRequester through_link = requester();
    // The link and the trailing slash spell the same folder differently from requester().
    through_link.workspace.directory = link.string() + "/";
    auto plan = create(spec_for("osm", (link / "run-1").string()), kTool, through_link).value();
    // The ownership check would refuse this call if it compared the paths as typed.
    EXPECT_EQ(create(spec(), kTool, requester()).value(), plan);
    auto ledger = open();
    EXPECT_EQ(ledger_query_one(ledger, "SELECT workspace FROM imagery_plan_owners WHERE plan_id=?1",
                               [](auto& s) { return s.column_text(0); }, plan.planId)
                  .value(),
              fs::canonical(workspace_).string());
}

TEST_F(PlanCommandsTest, RefusedBindingLeavesNoPlan) {
    {
        auto ledger = open();
        // The trigger below needs the owner table to exist already.
        ASSERT_TRUE(ensure_plan_owner_table(ledger));
        // Makes the owner insert fail, which stands for any error after planning has succeeded.
        ASSERT_TRUE(ledger.db.exec("CREATE TRIGGER refuse_owner BEFORE INSERT ON imagery_plan_owners "
                                   "BEGIN SELECT RAISE(ABORT, 'owner refused'); END;"));
    }
    EXPECT_EQ(create(spec()).error(), CommandError("STORAGE_ERROR", "owner refused"));
    // Plan and owner share one transaction, so the failed owner row takes the plan with it.
    EXPECT_EQ(count("SELECT count(*) FROM plans"), 0);
}

TEST_F(PlanCommandsTest, ApprovalBelongsToTheOwnerAndRenews) {
    auto plan = create(spec()).value();
    const auto& id = plan.planId;
    const auto& hash = plan.plan.planHash;
    auto clock = [this] { return now_; };
    EXPECT_EQ(approvals_grant(path_, "alice", "conv-0001", "missing", hash, clock).error(),
              CommandError("PLAN_NOT_FOUND", "计划不存在"));
    EXPECT_EQ(approvals_grant(path_, "bob", "conv-0001", id, hash, clock).error(), kNotOwned);
    EXPECT_EQ(approvals_grant(path_, "alice", "conv-0002", id, hash, clock).error(), kNotOwned);

    // Past the first expiry, so the approval succeeds by renewing the plan. The hash the user
    // confirmed stays valid because renewal does not change it.
    now_ = kT0.plus_seconds(40 * 60);
    auto approval = approvals_grant(path_, "alice", "conv-0001", id, hash, clock).value();
    EXPECT_EQ(approval.actor, "alice");
    EXPECT_EQ(approval.confirmationUiVersion, "desktop-0.1");
    EXPECT_EQ(approval.approvedAt, now_);
    {
        auto ledger = open();
        // Renewed from the time of approval: 40 + 30 minutes after kT0.
        EXPECT_EQ(ledger_plan_get(ledger, id).value()->plan.expiresAt, now_.plus_seconds(1800));
        // A hidden plan can still be approved.
        ASSERT_TRUE(ledger_set_plan_visibility(ledger, id, "discarded", now_));
    }
    EXPECT_TRUE(approvals_grant(path_, "alice", "conv-0001", id, hash, clock));
    EXPECT_EQ(approvals_grant(path_, "alice", "conv-0001", id, std::string(64, '0'), clock).error().code, "PLAN_STALE");
    {
        auto ledger = open();
        // The plan and its owner stay in place, so the missing source is the reason for the
        // refusal.
        ASSERT_TRUE(ledger.db.exec("DELETE FROM sources WHERE source_id='osm'"));
    }
    EXPECT_EQ(approvals_grant(path_, "alice", "conv-0001", id, hash, clock).error(),
              CommandError("SOURCE_UNAUTHORIZED", "图源已移除，请重新配置图源"));
}

}  // namespace
}  // namespace engine_test
