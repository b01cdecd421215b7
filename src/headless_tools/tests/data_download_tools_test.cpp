// The data-download tools: the task view's bounded manifest summary, the request built from
// flat arguments, and the task bodies answered through the view.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "data_jobs/data_download_commands.hpp"
#include "data_jobs_fixture.hpp"
#include "headless_fixture.hpp"
#include "headless_tools/data_task_view.hpp"

namespace tellan::headless_tools {
namespace {

using testing::shown;

json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// Builds a JSON array by formatting the element pattern with the index, so array_of(3, "{0}")
// gives [0,1,2] and n of zero gives []. The pattern is known only at run time, hence fmt::runtime,
// and literal braces in it must be doubled.
std::string array_of(int n, const std::string& element) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + fmt::format(fmt::runtime(element), i);
    return out + "]";
}

TEST(DataTaskView, ManifestSummaryKeepsItsLimits) {
    records::DataDownloadTask task;
    task.id = "data-1";
    task.kind = "raster";
    // The folder has a recognisable name so that the check below can search the whole view for it;
    // an absolute path must not reach the model.
    task.outputDir = "/home/someone/secret-folder";
    // A task without a manifest has a null summary, unlike an empty manifest, which gives the full
    // set of keys in the first case below.
    EXPECT_EQ(json::to_text(tool_data_task_view(task, "")["manifest"]), "null");
    EXPECT_EQ(tool_data_task_view(task, "")["nativePreviewSupported"], json::Value(false));
    EXPECT_EQ(json::to_text(tool_data_task_view(task, "")).find("secret-folder"), std::string::npos);

    struct Case {
        const char* name;
        std::string manifest;
        const char* key;
        std::string expected;
    };
    // The index fills both the path and the size, so asset 3 has path /x/3 and size 3.
    const std::string asset = R"({{"path":"/x/{0}","kind":"data","size":{0},"sha256":"h"}})";
    // An empty key compares the whole summary. Counts are taken before lists are cut: 25 assets
    // still report fileCount 25. A missing list and an empty one differ for failures, null against
    // 0. "assets" wins over "resources" and "bytes" over "size" by being present, even when empty
    // or null. Of 12 warnings the first ten stay, w0 to w9, and unlike assets and fields they have
    // no truncation flag.
    const Case cases[] = {
        {"empty object", "{}", "", R"({"assets":[],"assetsTruncated":false,"bandCount":null,"bands":null,)"
                                   R"("bounds":null,"dataTimestamp":null,"failureCount":null,"featureCount":null,)"
                                   R"("fieldEncodings":null,"fields":null,"fieldsTruncated":false,"fileCount":0,)"
                                   R"("geometryTypes":null,"height":null,"numericValuesPreserved":null,"outputCrs":null,)"
                                   R"("quality":null,"sourceFeatureCount":null,"sourceLayer":null,"sourceTime":null,)"
                                   R"("warnings":[],"width":null})"},
        {"25 assets counted", R"({"assets":)" + array_of(25, asset) + "}", "fileCount", "25"},
        {"25 assets cut", R"({"assets":)" + array_of(25, asset) + "}", "assetsTruncated", "true"},
        {"20 assets whole", R"({"assets":)" + array_of(20, asset) + "}", "assetsTruncated", "false"},
        {"resources stand in", R"({"resources":[{"kind":"tile","bytes":3}]})", "assets",
         R"([{"bytes":3,"kind":"tile","sha256":null}])"},
        {"assets win over resources", R"({"assets":[],"resources":[{"kind":"tile"}]})", "fileCount", "0"},
        {"size becomes bytes, path dropped", R"({"assets":[{"path":"/p","kind":"k","size":9,"sha256":"s"}]})",
         "assets", R"([{"bytes":9,"kind":"k","sha256":"s"}])"},
        {"bytes wins over size", R"({"assets":[{"bytes":null,"size":9}]})", "assets",
         R"([{"bytes":null,"kind":null,"sha256":null}])"},
        {"101 fields cut", R"({"fields":)" + array_of(101, "{0}") + "}", "fieldsTruncated", "true"},
        {"fields as object", R"({"fields":{"a":1}})", "fields", "null"},
        {"12 warnings", R"({"warnings":)" + array_of(12, "\"w{0}\"") + "}", "warnings", array_of(10, "\"w{0}\"")},
        {"no failures", R"({"failures":[]})", "failureCount", "0"},
    };
    for (const auto& c : cases) {
        task.manifest = parsed(c.manifest);
        const auto summary = tool_data_task_view(task, "")["manifest"];
        // The dereferenced key is the zero terminator when the key is empty, which selects the
        // whole summary instead of one member.
        const auto shown_part = *c.key ? json::to_text(summary[c.key]) : json::to_text(summary);
        EXPECT_EQ(shown_part, c.expected) << c.name;
    }
    // The task still holds the last case's manifest here, so both kind and manifest differ from
    // the raster task that was answered false above.
    task.kind = "vector";
    EXPECT_EQ(tool_data_task_view(task, "")["nativePreviewSupported"], json::Value(true));
    EXPECT_EQ(tool_data_task_view(task, "")["outputLocation"], json::Value("当前工作区中的新目录"));
}

TEST(DataTaskView, TheOutputFolderIsNamedInsideTheWorkspaceOnly) {
    struct Case {
        const char* workspace;
        const char* output;
        const char* folder;
    };
    // The folder is the output path relative to the workspace: /home/someone/maps/exports/roads-1
    // gives exports/roads-1, with or without a slash after the workspace. The workspace itself is
    // not a folder inside it and gives null. The ".." row begins with the workspace's text but
    // leads to /home/someone/elsewhere, so a plain prefix comparison would be wrong. An empty path
    // on either side gives null.
    const Case cases[] = {
        {"/home/someone/maps", "/home/someone/maps/exports/roads-1", R"("exports/roads-1")"},
        {"/home/someone/maps/", "/home/someone/maps/roads-1", R"("roads-1")"},
        {"/home/someone/maps", "/home/someone/maps", "null"},
        {"/home/someone/maps", "/home/someone/maps/../elsewhere/roads-1", "null"},
        {"/home/someone/maps", "/tmp/roads-1", "null"},
        {"", "/home/someone/maps/roads-1", "null"},
        {"/home/someone/maps", "", "null"},
    };
    records::DataDownloadTask task;
    for (const auto& c : cases) {
        task.outputDir = c.output;
        const auto view = tool_data_task_view(task, c.workspace);
        EXPECT_EQ(json::to_text(view["outputFolder"]), c.folder) << c.workspace << " " << c.output;
        // The whole view is searched, so the absolute path must not slip out through another field
        // when outputFolder is null.
        EXPECT_EQ(json::to_text(view).find("/home/someone"), std::string::npos) << json::to_text(view);
        EXPECT_EQ(view["outputLocation"], json::Value("当前工作区中的新目录"));
    }
}

// Raster is the kind whose engine a test can register; the others come with their owners.
class DataDownloadTools : public testing::HeadlessTest {
protected:
    // The engine is added after the base setup because it goes into the state of the harness. With
    // it, a plan of kind "raster" can be made and run in these tests.
    void SetUp() override {
        HeadlessTest::SetUp();
        data_jobs::data_downloads(harness_.state()).kinds.add("raster", data_jobs::testing::test_raster_engine());
    }
};

TEST_F(DataDownloadTools, PlanArgumentsAreRefusedBeforeThePlanner) {
    struct Case {
        const char* args;
        const char* expected;
    };
    // The rows follow the order of the checks: the types of kind and name first, then the value of
    // kind, then what that kind needs. Kinds are matched by exact case, so "MVT" is refused as
    // unknown while "mvt" gets as far as its missing address. "vector" is refused as a requested
    // kind although a task can carry it.
    const Case cases[] = {
        {R"({"name":"x"})", "TOOL_INPUT_INVALID 参数 kind 无效"},
        {R"({"kind":"osm","name":5})", "TOOL_INPUT_INVALID 参数 name 无效"},
        {R"({"kind":"MVT","name":"x"})", "DATA_PLAN_INVALID 请选择矢量或三维数据类型"},
        {R"({"kind":"vector","name":"x"})", "DATA_PLAN_INVALID 请选择矢量或三维数据类型"},
        {R"({"kind":"","name":"x"})", "DATA_PLAN_INVALID 请选择矢量或三维数据类型"},
        {R"({"kind":"mvt","name":"x","sourceUrl":5})", "DATA_PLAN_INVALID 请提供 MVT 数据服务地址"},
        {R"({"kind":"osm","name":"x","zoomLevels":"all"})", "DATA_PLAN_INVALID 数据下载参数无效"},
        {R"({"kind":"osm","name":"x","boundaryId":"range-missing"})", "BOUNDARY_NOT_IN_CONVERSATION"},
    };
    for (const auto& c : cases) {
        const auto got = shown(run_json("data_download_plan", c.args));
        // The answer is cut to the length of the expected text, so a row may give the code alone,
        // as the last one does. substr from 0 is valid even when the answer is shorter.
        EXPECT_EQ(got.substr(0, std::string_view(c.expected).size()), c.expected) << c.args;
    }
}

TEST_F(DataDownloadTools, PlannedTaskIsFollowedThroughTheBodies) {
    // The arguments are kept in one string because the same call is repeated below and must match
    // exactly.
    const std::string args = R"({"kind":"raster","name":"Elevation","sourceUrl":"https://example.test/ImageServer",)"
                             R"("bounds":[116.3,39.9,116.4,40.0],"rasterFunction":"Elevation","targetCrs":"EPSG:3857"})";
    // The permission is set before planning because the plan's answer already reports it, together
    // with the need for a confirmation.
    set_permission(WorkspacePermission::confirmEach);
    const auto planned = run_json("data_download_plan", args);
    ASSERT_TRUE(planned) << shown(planned);
    EXPECT_EQ((*planned)["status"], json::Value("pending"));
    EXPECT_EQ((*planned)["permission"], json::Value("confirmEach"));
    EXPECT_EQ((*planned)["requiresPlanConfirmation"], json::Value(true));
    // The comparison is made on text, so it also checks that 40.0 keeps its written form and does
    // not become 40.
    EXPECT_EQ(json::to_text((*planned)["bounds"]), "[116.3,39.9,116.4,40.0]");
    EXPECT_EQ(json::to_text(*planned).find(workspace_.string()), std::string::npos);
    const std::string task_id = (*planned)["taskId"].as_string();
    // The task's folder is named by its place in the workspace.
    const auto stored = data_jobs::download_get(harness_.state(), conversation_, task_id);
    ASSERT_TRUE(stored) << stored.error().message;
    ASSERT_TRUE((*planned)["outputFolder"].is_string()) << shown(planned);
    EXPECT_EQ(workspace_ / (*planned)["outputFolder"].as_string(), std::filesystem::path(stored->outputDir));
    const std::string by_task = fmt::format(R"({{"taskId":"{}"}})", task_id);

    // The same execution key gives the same task back.
    EXPECT_EQ(run_json("data_download_plan", args).value()["taskId"], json::Value(task_id));
    // The id and planHash are both right, so the permission is the sole reason for this refusal.
    EXPECT_EQ(shown(run_json("data_download_start",
                             fmt::format(R"({{"taskId":"{}","planHash":"{}"}})", task_id,
                                         (*planned)["planHash"].as_string()))),
              "APPROVAL_REQUIRED 当前工作区要求在任务卡片确认下载计划");
    // A refused start leaves the task pending, so the user can still confirm it.
    EXPECT_EQ(run_json("data_download_get", by_task).value()["status"], json::Value("pending"));

    const auto cleanup = [&](std::string_view action) {
        return run_json("data_download_cleanup", fmt::format(R"({{"taskId":"{}","action":"{}"}})", task_id, action));
    };
    // The action is matched by exact case, so "Clean" is invalid where "clean" works.
    EXPECT_EQ(shown(cleanup("Clean")), "INVALID_SPEC 无效的任务清理操作");
    // Restoring a task that was not cleaned is accepted and changes nothing.
    EXPECT_EQ(cleanup("restore").value()["cleaned"], json::Value(false));
    EXPECT_EQ(cleanup("clean").value()["cleaned"], json::Value(true));
    const auto listed = run_json("data_download_list", "{}");
    ASSERT_TRUE(listed) << shown(listed);
    ASSERT_EQ((*listed)["tasks"].as_array().size(), 1u);
    // A cleaned task stays in the list and is marked there; it can no longer be inspected.
    // Discarding is what takes it off the list, as the empty list below shows.
    EXPECT_EQ((*listed)["tasks"].as_array()[0]["cleaned"], json::Value(true));
    EXPECT_EQ(run_json("data_download_inspect", by_task).error().code, "DATA_TASK_STATE");
    EXPECT_EQ(run_json("data_download_discard", by_task).value()["status"], json::Value("discarded"));
    EXPECT_EQ(shown(run_json("data_download_list", "{}")), R"({"tasks":[]})");

    // Another conversation has no such task.
    const std::string other = conversation_ + "-b";
    // Full access rules out the permission as a reason for the refusal that follows.
    set_permission(WorkspacePermission::fullAccess, other);
    EXPECT_EQ(run_json("data_download_get", by_task, other).error().code, "DATA_TASK_NOT_FOUND");
}

// The start follows the workspace's permission on both roads; a confirmation the model writes
// into the arguments, directly or through the connector, is never the user's.
TEST_F(DataDownloadTools, StartFollowsThePermissionOnBothRoads) {
    struct Case {
        const char* road;
        WorkspacePermission permission;
        bool through_connector;
    };
    // Confirm-each is tried on both roads, directly and through the connector, and must refuse all
    // four. The two full-access rows show that the same arguments do start the download once the
    // workspace allows it.
    const Case cases[] = {
        {"headless", WorkspacePermission::confirmEach, false},
        {"headless", WorkspacePermission::confirmEach, true},
        {"window", WorkspacePermission::confirmEach, false},
        {"window", WorkspacePermission::confirmEach, true},
        {"headless", WorkspacePermission::fullAccess, false},
        {"window", WorkspacePermission::fullAccess, false},
    };
    // The counter goes into the execution keys and the task names. Without it a later case would
    // repeat an earlier key, and the same key gives the earlier task back.
    int n = 0;
    for (const auto& c : cases) {
        const std::string label = fmt::format("{} {} {}", c.road, c.permission == WorkspacePermission::fullAccess,
                                              c.through_connector);
        SCOPED_TRACE(label);
        const bool window = std::string_view(c.road) == "window";
        // n is captured by reference, so the key uses its value at the time of the call: the first
        // case plans under data_download_plan-1. The key has to be built before tool is moved into
        // the call. In the headless road it also gets a run prefix.
        const auto call = [&](std::string tool, json::Value args) {
            const std::string key = fmt::format("{}-{}", tool, n);
            return window ? run_in_window(std::move(tool), std::move(args), {}, key)
                          : run(std::move(tool), std::move(args), {}, "ai:run-start:" + key);
        };
        ++n;
        set_permission(c.permission);
        const auto planned = call("data_download_plan", json::parse(fmt::format(
            R"({{"kind":"raster","name":"Elevation {}","sourceUrl":"https://example.test/ImageServer",)"
            R"("bounds":[116.3,39.9,116.4,40.0],"rasterFunction":"Elevation","targetCrs":"EPSG:3857"}})", n)).value());
        ASSERT_TRUE(planned) << shown(planned);
        // The confirmed flag is written as a model might write it. The id and planHash come from
        // the plan, so the flag is the one part that has no standing.
        json::Value start = json::object({{"taskId", (*planned)["taskId"]},
                                          {"planHash", (*planned)["planHash"]},
                                          {"confirmed", true}});
        // Both branches move start, but the conditional evaluates just one of them. Through the
        // connector the same object travels one level down, under "arguments".
        const auto started =
            c.through_connector
                ? call("mcp_call", json::object({{"connectorId", "builtin-data-downloads"},
                                                 {"toolName", "data_download_start"},
                                                 {"arguments", std::move(start)}}))
                : call("data_download_start", std::move(start));
        const std::string by_task = json::to_text(json::object({{"taskId", (*planned)["taskId"]}}));
        if (c.permission == WorkspacePermission::confirmEach) {
            EXPECT_EQ(shown(started), "APPROVAL_REQUIRED 当前工作区要求在任务卡片确认下载计划");
            // The status is read back by a separate call, so the refusal is checked against the
            // stored task and not just the answer. Nothing was started, so the case ends here
            // without the wait below.
            EXPECT_EQ(run_json("data_download_get", by_task).value()["status"], json::Value("pending"));
            continue;
        }
        ASSERT_TRUE(started) << shown(started);
        // The download may have advanced by any amount when the answer is built, so the check is
        // merely that it has left pending.
        EXPECT_NE((*started)["status"], json::Value("pending")) << shown(started);
        // The download runs on its own; it ends with its output in the workspace.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        json::Value status;
        // The status is fetched before the clock is checked, so it is set at least once. Only
        // "completed" ends the wait early; a task that ended otherwise is polled for the full 30
        // seconds, and its last status then shows in the failed check.
        while ((status = run_json("data_download_get", by_task).value()["status"]) != json::Value("completed") &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(status, json::Value("completed"));
    }
}

}  // namespace
}  // namespace tellan::headless_tools
