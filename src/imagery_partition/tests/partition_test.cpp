// The imagery partition: part sizing, the output CRS rule, and the command's receipt with
// its replay, renewal of expired parts and refusals.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "app/account.hpp"
#include "app/command_vocabulary.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/imagery_plan_fixture.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "app/workspace_settings.hpp"
#include "imagery_partition/partition_commands.hpp"
#include "imagery_partition/plans_partition.hpp"
#include "imagery_task_cleanup/imagery_tasks.hpp"
#include "tellan/task_engine/imagery_planning.hpp"
#include "tellan/task_engine/job_commands.hpp"
#include "tellan/task_engine/plan_commands.hpp"
#include "tellan/task_engine/plan_store.hpp"

namespace tellan::imagery_partition {
namespace {

using app::testing::Rejected;
namespace engine = task_engine;
namespace fs = std::filesystem;
using engine::OutputFormat;

// Takes the expected bytes from the same budget function the search calls, so the cases test the
// search and not the budget formula.
std::uint64_t budget(std::uint64_t tiles, std::uint64_t formats = 1) {
    return engine::tile_disk_budget(tiles, 256, formats, false).value();
}

TEST(PartitionSizing, TheLargestCountWhoseBudgetFits) {
    struct Case {
        std::uint64_t formats, max_tiles, available, expected;
    };
    // The cases sit on the edges of the search: one byte less than the budget of 38 tiles must
    // give 37, and room for 1000 tiles under a limit of 40 must give 40.
    const Case cases[] = {
        {1, 0, UINT64_MAX / 2, 0},                 // no tile allowed, whatever the space
        {1, 1000, budget(1) - 1, 0},               // not even one tile
        {1, 1000, budget(1), 1},                   // equality fits
        {1, 1000, budget(37), 37},                 // exactly t tiles
        {1, 1000, budget(38) - 1, 37},             // one byte short of t + 1
        {3, 1000, budget(37, 3), 37},              // more formats, more copies
        {1, 40, budget(1000), 40},                 // the request's own limit caps it
    };
    for (const auto& c : cases)
        EXPECT_EQ(partition_tiles_per_part(c.formats, c.max_tiles, 256, c.available).value(), c.expected)
            << c.formats << " " << c.max_tiles << " " << c.available;
    // The first probe, about half of the maximum, already overflows.
    EXPECT_EQ(partition_tiles_per_part(1, UINT64_MAX, 256, UINT64_MAX).error(),
              CommandError("RESOURCE_LIMIT", "Disk budget overflow"));
}

TEST(PartitionCrs, TileContainersTakeWebMercatorOnly) {
    EXPECT_EQ(output_crs_for_formats("EPSG:3857", {OutputFormat::mbtiles, OutputFormat::gpkg}).value(), "EPSG:3857");
    // One tile container is enough to refuse EPSG:4326, even next to GeoTIFF.
    EXPECT_EQ(output_crs_for_formats("EPSG:4326", {OutputFormat::geotiff, OutputFormat::mbtiles}).error().code,
              "OUTPUT_CRS_FORMAT_CONFLICT");
    EXPECT_EQ(output_crs_for_formats("EPSG:4326", {OutputFormat::tiles}).error().code, "OUTPUT_CRS_FORMAT_CONFLICT");
    // An unreadable CRS is reported as such and not as a conflict with the tiles format.
    EXPECT_EQ(output_crs_for_formats("not a crs", {OutputFormat::tiles}).error().code, "INVALID_OUTPUT_CRS");
}

// Runs the real command against a workspace, a source and a conversation named after the current
// test. Each check reads rows back from the ledger file through fresh connections, so it sees what
// was actually stored.
class Partition : public ::testing::Test {
protected:
    Partition() {
        add_imagery_partition_commands(harness_.table());
        // The cleanup command is needed to hide a part in the renewal test.
        imagery_task_cleanup::add_imagery_task_commands(harness_.table());
        // The signed-in account is fixed to "alice", the same owner the renewal test passes when
        // it grants an approval and starts a job.
        harness_.state().emplace<app::AccountSource>(
            app::AccountSource{[]() -> Result<std::string> { return std::string("alice"); }});
        // The folder has to exist before fs::canonical can resolve it. The resolved path is then
        // what the folder comparisons expect.
        fs::create_directories(workspace_);
        workspace_ = fs::canonical(workspace_);
        settings(workspace_.string(), "EPSG:3857");
    }
    // The settings file as another version may have written it: the folder as given.
    void settings(const std::string& directory, std::optional<std::string> crs) {
        auto path = app::workspace_settings_path(harness_.app(), harness_.state(), conv_).value();
        // The temporary stream closes at the end of the statement, so the next command reads a
        // complete file.
        std::ofstream(path) << json::to_text(WorkspaceSettings{directory, WorkspacePermission::confirmEach, crs});
    }
    // On the usual Web Mercator grid this box touches 2 columns and 3 rows at zoom 12. Six tiles
    // with a limit of two per part need at least three parts, which the renewal test depends on.
    engine::TaskSpec request() const {
        engine::TaskSpec spec;
        spec.sourceId = plans_.source().id;
        spec.bounds = {116.30, 39.90, 116.40, 40.00};
        spec.zoomLevels = {12};
        spec.outputFormats = {OutputFormat::mbtiles};
        // A folder the command is expected to ignore; the parts must land directly in the
        // workspace instead.
        spec.outputDirectory = (workspace_ / "asked-for").string();
        spec.limits = {2, std::uint64_t{1} << 40};
        return spec;
    }
    // Goes through the command table with JSON arguments, so the registered parameter names and
    // the spec's JSON form are exercised too.
    app::InvokeReply partition(const engine::TaskSpec& spec) {
        json::Object args{{"conversationId", json::Value(conv_)},
                          {"spec", json::to_value(spec)},
                          {"toolExecutionId", json::Value("call_partition_0001")}};
        return harness_.call("plans_partition_create", json::Value(std::move(args)));
    }
    // A refused call records a failure and yields an empty result instead of throwing, so callers
    // check the number of plans before indexing.
    PartitionResult partitioned(const engine::TaskSpec& spec) {
        auto reply = partition(spec);
        EXPECT_TRUE(reply.ok) << reply.json;
        return json::from_text<PartitionResult>(reply.ok ? reply.json : "{}").value_or(PartitionResult{});
    }
    // Returns -1 when the query yields no row, a value no count(*) can produce.
    std::int64_t count(const std::string& sql) {
        auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
        auto statement = ledger.db.prepare(sql).value();
        return statement.step().value() ? statement.column_int64(0) : -1;
    }
    // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
    void sql(const std::string& statement) {
        auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
        ASSERT_TRUE(ledger.db.exec(statement)) << statement;
    }
    // The ledger file is shared by the whole test run: rows are counted per conversation.
    std::int64_t receipts() {
        return count("SELECT count(*) FROM imagery_partition_receipts WHERE conversation_id='" + conv_ + "'");
    }
    // Owner rows stand for the plans made in this conversation; an unchanged number after a replay
    // shows that no extra plan was bound.
    std::int64_t bound_plans() {
        return count("SELECT count(*) FROM imagery_plan_owners WHERE conversation_id='" + conv_ + "'");
    }
    // Keeps the order of the plans, so comparing two lists also checks that parts return in the
    // same sequence.
    static std::vector<std::string> ids(const PartitionResult& r) {
        std::vector<std::string> out;
        for (const auto& p : r.plans) out.push_back(p.planId);
        return out;
    }

    // Members are initialised in the order of declaration: workspace_ uses conv_, and plans_ uses
    // the ledger path of harness_, so neither may move above what it reads.
    app::testing::AppHarness harness_;
    const std::string conv_ = std::string("conv-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::path workspace_ = app::testing::test_root() / ("partition-" + conv_);
    app::testing::ImageryPlans plans_{harness_.app().ledger_path,
                                      ::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(Partition, CommandFollowsItsRow) {
    const auto* row = app::vocabulary_entry("plans_partition_create");
    ASSERT_NE(row, nullptr);
    // Compares the registered parameters with the vocabulary row, which catches a name changed on
    // one side only.
    EXPECT_TRUE(app::testing::MatchesRow(harness_.table().find("plans_partition_create")->params,
                                         *app::vocabulary_params(*row)));
}

// Checks the first partition in detail, then replays it through requests that differ only in ways
// normalisation removes, and last asks for another area to see the folders change.
TEST_F(Partition, PartsGetPlansInFoldersOfTheirOwn) {
    const auto first = partitioned(request());
    const auto& s = first.partition;
    // Two parts at least are needed for the shared prefix and the numbering to mean anything.
    ASSERT_GE(first.plans.size(), 2u);
    EXPECT_EQ(s.partCount, first.plans.size());
    EXPECT_EQ(s.chosenTilesPerPart, 2u);
    EXPECT_EQ(s.renewedExpiredUnstartedPlans, 0u);
    EXPECT_FALSE(s.downloadStartedByThisCall);
    EXPECT_TRUE(s.canStoreAllParts);
    EXPECT_EQ(s.next, kNextWhenAllFit);
    std::uint64_t tiles = 0;
    std::uint64_t largest = 0;
    std::string prefix;
    for (std::size_t n = 0; n < first.plans.size(); ++n) {
        const auto& plan = first.plans[n].plan;
        tiles += plan.totalTiles;
        largest = std::max(largest, plan.requiredFreeDiskBytes);
        EXPECT_LE(plan.totalTiles, 2u);
        const fs::path folder = plan.spec.outputDirectory;
        EXPECT_EQ(folder.parent_path(), workspace_);
        const std::string name = folder.filename().string();
        EXPECT_TRUE(name.starts_with("imagery-")) << name;
        // "imagery-" has 8 characters and the hash prefix 16, so the part's own name starts at 24.
        // The nine characters from there are "-part-001" for n = 0, as the folders count from 1.
        EXPECT_EQ(name.substr(24, 9), fmt::format("-part-{:03}", n + 1)) << name;
        if (prefix.empty()) prefix = name.substr(0, 24);
        EXPECT_EQ(name.substr(0, 24), prefix);
        EXPECT_EQ(plan.spec.exportOptions->targetCrs, "EPSG:3857");
    }
    // The tiles of the parts must add up to the total reported for the whole request.
    EXPECT_EQ(s.totalTiles, tiles);
    EXPECT_EQ(s.largestPartFreeDiskBytes, largest);
    EXPECT_EQ(receipts(), 1);
    // Also proves that the owner rows carry the canonical workspace text, which the lookup of
    // existing plans compares literally.
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM imagery_plan_owners WHERE conversation_id='{}' AND workspace='{}'",
                                conv_, workspace_.string())),
              static_cast<std::int64_t>(first.plans.size()));

    // The same content, asked for with repeats, another order, another folder and another
    // spelling of the workspace folder, replays the receipt.
    const fs::path link = app::testing::test_root() / ("link-" + conv_);
    fs::create_directory_symlink(workspace_, link);
    // The link and the trailing slash give a different text for the same folder, so the replay
    // works only if the path is made canonical before hashing.
    settings(link.string() + "/", "EPSG:3857");
    auto again = request();
    again.zoomLevels = {12, 12};
    again.outputFormats = {OutputFormat::mbtiles, OutputFormat::mbtiles};
    again.outputDirectory = "/elsewhere";
    const auto replay = partitioned(again);
    EXPECT_EQ(ids(replay), ids(first));
    // Equal JSON shows that the stored plans came back unchanged, expiry included, and were not
    // planned anew under the same ids.
    EXPECT_EQ(json::to_text(replay.plans), json::to_text(first.plans));
    EXPECT_EQ(replay.partition.renewedExpiredUnstartedPlans, 0u);
    EXPECT_EQ(receipts(), 1);
    EXPECT_EQ(bound_plans(), static_cast<std::int64_t>(first.plans.size()));

    // Another request in the same workspace gets other folders.
    auto other = request();
    // Moved 0.2 degrees east, so the request hash differs and with it the operation hash that
    // names the folders.
    other.bounds = {116.50, 39.90, 116.60, 40.00};
    const auto second = partitioned(other);
    ASSERT_FALSE(second.plans.empty());
    EXPECT_NE(fs::path(second.plans[0].plan.spec.outputDirectory).filename().string().substr(0, 24), prefix);
}

// The parts take different roles: part 0 expires unstarted, part 1 expires after its job was
// started, and part 2 stays current until it is hidden.
TEST_F(Partition, ExpiredUnstartedPartsAreRenewedStartedOnesKept) {
    const auto first = partitioned(request());
    ASSERT_GE(first.plans.size(), 3u);
    const auto& started = first.plans[1];
    {
        // The approval comes first because jobs_start takes its id, and the job is what later
        // protects part 1 from renewal.
        auto approval = engine::approvals_grant(harness_.app().ledger_path, "alice", conv_, started.planId,
                                                started.plan.planHash);
        ASSERT_TRUE(approval) << approval.error().message;
        ASSERT_TRUE(engine::jobs_start(harness_.app().ledger_path, "alice", conv_, started.planId,
                                       started.plan.planHash, approval->approvalId, "key-" + started.planId));
    }
    // Parts 0 and 1 expire in the ledger and in the receipt.
    for (int n : {0, 1}) {
        // The ledger's expiry decides whether the existing plan is still usable.
        sql(fmt::format("UPDATE plans SET body=json_set(body,'$.expiresAt','2020-01-01T00:00:00Z') WHERE plan_id='{}'",
                        first.plans[n].planId));
        // The receipt's expiry decides whether a renewal key is made. With only the ledger row
        // changed, the ordinary key would be used and the renewed count would stay 0.
        sql(fmt::format("UPDATE imagery_partition_receipts SET body=json_set(body,'$.plans[{}].expiresAt',"
                        "'2020-01-01T00:00:00Z') WHERE conversation_id='{}'",
                        n, conv_));
    }
    const auto replay = partitioned(request());
    // The renewed part keeps its plan id, so references to it stay valid.
    EXPECT_EQ(ids(replay), ids(first));
    // Both parts expired, but only part 0 counts, because part 1 has a job.
    EXPECT_EQ(replay.partition.renewedExpiredUnstartedPlans, 1u);
    EXPECT_GT(replay.plans[0].plan.expiresAt, UtcTime::now());
    // The started plan comes back with its past expiry untouched.
    EXPECT_EQ(replay.plans[1].plan.expiresAt, parse_rfc3339("2020-01-01T00:00:00Z").value());
    EXPECT_EQ(bound_plans(), static_cast<std::int64_t>(first.plans.size()));

    // A hidden part stops every replay until it is shown again.
    auto hidden = harness_.call_json("imagery_tasks_cleanup", fmt::format(R"({{"conversationId":"{}","planIds":["{}"],"action":"discard"}})",
                                                                          conv_, first.plans[2].planId));
    ASSERT_TRUE(hidden.ok) << hidden.json;
    // Parts 0 and 1 are found without trouble; the hidden part 2 then ends the call, and no
    // partial list is returned.
    EXPECT_TRUE(Rejected(partition(request()), "PARTITION_RECORD_HIDDEN",
                         "分片记录已被清理或丢弃，请先恢复原记录再继续，未新建重复任务"));
    // A receipt that names another request is never taken for this one.
    sql("UPDATE imagery_partition_receipts SET request_hash='0' WHERE conversation_id='" + conv_ + "'");
    // Only the stored hash was altered, not the operation id, so the row is still found and fails
    // the identity comparison. That happens before the part loop, which is why the hidden part is
    // not the error seen here.
    EXPECT_TRUE(Rejected(partition(request()), "PARTITION_OPERATION_CHANGED",
                         "分片操作归属或参数已变化；请保留旧回执并为已确认的新请求创建独立计划"));
}

TEST_F(Partition, RefusalsLeaveNoReceipt) {
    auto none = request();
    // With a limit of 0 the search returns 0 without a single probe. This call also gets as far as
    // creating the receipt table, which the count of receipts below needs.
    none.limits.maxTiles = 0;
    EXPECT_TRUE(Rejected(partition(none), "DISK_INSUFFICIENT",
                         "当前磁盘连一个瓦片的安全预检预算都不足，请选择有可用空间的工作区后继续"));
    auto unknown = request();
    unknown.sourceId = "no-such-source";
    EXPECT_TRUE(Rejected(partition(unknown), "SOURCE_NOT_FOUND", "图源不存在"));
    auto conflict = request();
    // The workspace setting is EPSG:3857 and would pass, so the refusal also shows that the
    // request's own CRS takes precedence.
    conflict.exportOptions = engine::ExportOptions{.targetCrs = "EPSG:4326"};
    EXPECT_EQ(json::parse(partition(conflict).json).value().find("code")->as_string(), "OUTPUT_CRS_FORMAT_CONFLICT");
    // Removes the saved CRS; the plain request carries none either, so there is nothing left to
    // confirm.
    settings(workspace_.string(), std::nullopt);
    EXPECT_TRUE(Rejected(partition(request()), "OUTPUT_CRS_REQUIRED", "请先确认成果坐标系。请用 ask_user 询问用户选择成果坐标系；用户也可在“对话”顶部的“本对话的成果坐标系”中保存（每个对话各自保存）"));
    // Counted before the last call, which succeeds and does write a receipt.
    EXPECT_EQ(receipts(), 0);
    // The request's own CRS serves when the workspace has none.
    auto own = request();
    own.exportOptions = engine::ExportOptions{.targetCrs = "EPSG:3857"};
    // The saved CRS is still missing at this point, so success here shows that its absence alone
    // is no reason to refuse.
    EXPECT_FALSE(partitioned(own).plans.empty());
}

}  // namespace
}  // namespace tellan::imagery_partition
