/*
 * Checks how a download request turns into a stored task: which titles, keys, kinds and coordinate
 * systems are taken, what the new row holds, and when an earlier task is handed back instead.
 * Nearly all calls go through the fixture's plan(), which passes its requester_, kinds_ and fixed
 * clock_ to data_download_plan; the tests then read the returned task or error and often count the
 * rows. Changes to requester_ last for the rest of a test, so the order of steps inside one
 * matters. Each test starts from an empty ledger and workspace made by SetUp.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "data_jobs_fixture.hpp"
#include <set>

#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"

namespace tellan::data_jobs {
namespace fs = std::filesystem;
namespace {

using testing::DataJobsTest;

// Adds nothing to the fixture, but gives these tests a suite name of their own, which SetUp also
// puts into the temporary folder's name.
class DataDownloadPlanTest : public DataJobsTest {};

TEST_F(DataDownloadPlanTest, TitleAndKeyRules) {
    // 2 + 236 + 2 = 240 characters, accepted, while the next case with 241 is refused. The stored
    // title is the trimmed one, 236 characters long.
    const std::string spaced = "  " + std::string(236, 'a') + "  ";
    struct Case {
        std::string title;
        std::string key;
        const char* code;  // null when accepted
        const char* message;
    } cases[] = {
        {spaced, "k-240", nullptr, nullptr},
        {std::string(241, 'a'), "k-241", "DATA_PLAN_INVALID", "请输入明确的数据任务名称"},
        {" \t ", "k-blank", "DATA_PLAN_INVALID", "请输入明确的数据任务名称"},
        {"a\tb", "k-tab", "DATA_PLAN_INVALID", "请输入明确的数据任务名称"},
        {"a\u0085b", "k-nel", "DATA_PLAN_INVALID", "请输入明确的数据任务名称"},
        {"Title", std::string(160, 'k'), nullptr, nullptr},
        {"Title", "   ", nullptr, nullptr},
        {"Title", std::string(161, 'k'), "DATA_PLAN_INVALID", "任务幂等标识无效"},
        {"Title", "", "DATA_PLAN_INVALID", "任务幂等标识无效"},
    };
    int function = 0;
    // The blank key of three spaces is accepted while the empty key is refused, so a key, unlike a
    // title, is not trimmed before it is checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title + " / " + c.key);
        // Distinct requests, so an accepted case never reuses an earlier task.
        auto task = plan(c.title, c.key, raster("F" + std::to_string(function++)));
        if (!c.code) {
            ASSERT_TRUE(task) << task.error().message;
            EXPECT_EQ(task->title, std::string(text::trim(c.title)));
            EXPECT_EQ(task->status, "pending");
            // The checks below compare with code and message, which are null for an accepted case
            // and must not be reached with it.
            continue;
        }
        ASSERT_FALSE(task);
        EXPECT_EQ(task.error().code, c.code);
        EXPECT_EQ(task.error().message, c.message);
    }
    // Three cases have a null code: the padded title, the key of 160 characters and the blank key.
    // The six refused ones must leave no row.
    EXPECT_EQ(row_count(), 3);
}

TEST_F(DataDownloadPlanTest, KindsWithoutEngineAreRefusedBeforeAnyRow) {
    // All three are well-formed requests of kinds the reader knows, but the fixture registers an
    // engine for "raster" alone.
    const char* requests[] = {
        R"({"kind":"vector","spec":{"source":{"type":"osm","id":"o","name":"O"},"bounds":[0,0,1,1],"outputs":["geojson"],"targetCrs":"EPSG:4326"}})",
        R"({"kind":"tiles3d","spec":{"tilesetUrl":"https://example.test/tileset.json"}})",
        R"({"kind":"online","spec":{"sourceUrl":"https://example.test/wfs","layer":"roads","targetCrs":"EPSG:4326"}})",
    };
    for (const char* text : requests) {
        SCOPED_TRACE(text);
        auto request = records::read_data_request(json::parse(text).value());
        // The reader must take the request first, so that the refusal below comes from planning
        // and not from parsing.
        ASSERT_TRUE(request) << request.error();
        auto task = plan("Roads", "key-1", *request);
        ASSERT_FALSE(task);
        EXPECT_EQ(task.error().code, "DATA_KIND_UNAVAILABLE");
        EXPECT_EQ(task.error().message, "当前版本尚未提供此类数据下载");
    }
    // A registry without the raster engine refuses rasters the same way.
    DataKinds none;
    // Calls the planner directly, because plan() would pass kinds_ with its raster engine.
    auto task = data_download_plan(requester_, DataPlanServices{none, {}, clock_}, "Relief", "key-2", raster());
    ASSERT_FALSE(task);
    EXPECT_EQ(task.error().code, "DATA_KIND_UNAVAILABLE");
    EXPECT_EQ(row_count(), 0);
}

TEST_F(DataDownloadPlanTest, OutputCoordinateSystem) {
    auto without = raster("Elevation", "x");
    // raster() writes a targetCrs into every request, so the member has to be cleared after
    // reading to get a request without one.
    std::get<records::RasterSpec>(without).targetCrs.reset();
    auto refused = plan("Relief", "k1", without);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "OUTPUT_CRS_REQUIRED");
    EXPECT_EQ(refused.error().message, "请确认原始栅格成果坐标系。请用 ask_user 询问用户选择成果坐标系；用户也可在“对话”顶部的“本对话的成果坐标系”中保存（每个对话各自保存）");

    // The workspace's system is stored into the request, in its canonical text.
    requester_.workspace.outputCrs = "epsg:+03857";
    // The key of the refused attempt can be used again, now with a system to fall back on.
    // "epsg:+03857" becomes "EPSG:3857": upper-case prefix, no sign and no leading zero.
    auto task = plan("Relief", "k1", without);
    ASSERT_TRUE(task) << task.error().message;
    EXPECT_EQ(std::get<records::RasterSpec>(task->request).targetCrs, "EPSG:3857");

    // Other systems need the GIS runtime's confirmation.
    auto other = plan("Relief", "k2", raster("Elevation", "EPSG:32633"));
    // plan() passes an empty confirmation function, so a system that needs it is refused.
    // EPSG:3857 got through above without one.
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, "CRS_RUNTIME_FAILED");
    std::string asked;
    // The same request and key with a confirmation function that agrees. It notes its arguments,
    // which shows that the planner passes the system's text and the flag saying that the result is
    // a raster.
    auto confirmed = data_download_plan(
        requester_,
        DataPlanServices{kinds_, [&](std::string_view crs, bool raster) -> Result<void> {
                             asked = std::string(crs) + (raster ? " raster" : " vector");
                             return {};
                         },
                         clock_},
        "Relief", "k2", raster("Elevation", "EPSG:32633"));
    ASSERT_TRUE(confirmed) << confirmed.error().message;
    EXPECT_EQ(asked, "EPSG:32633 raster");
}

TEST_F(DataDownloadPlanTest, RowAsPlanned) {
    auto task = plan(" Relief ", "key-1", raster());
    ASSERT_TRUE(task) << task.error().message;
    EXPECT_EQ(task->kind, "raster");
    // Nothing is done yet out of a total of 1, the number that the test engine's validate returns
    // with the request.
    EXPECT_EQ(task->progress, (records::DataProgress{"pending", 0, 1, 0, 0, 0}));
    // The fixture's clock stands at 1'700'000'000 seconds, which is 22:13:20 UTC on 14 November
    // 2023, plus 123'000'000 nanoseconds, written as .123.
    EXPECT_EQ(task->createdAt, "2023-11-14T22:13:20.123+00:00");
    EXPECT_EQ(task->updatedAt, task->createdAt);
    // The folder name is made of the kind, the planning time to the second and the first eight
    // characters of the id, so tasks planned in the same second still get different folders.
    EXPECT_EQ(fs::path(task->outputDir), dir_ / "workspace" / ("raster-20231114-221320-" + task->id.substr(0, 8)));
    // Planning only settles the path. The folder appears when the engine runs, and other tests
    // rely on its absence until then.
    EXPECT_FALSE(fs::exists(task->outputDir));
    // The hash covers the trimmed title, "Relief" and not " Relief ", together with the account,
    // the conversation, the request and both folders.
    EXPECT_EQ(task->planHash, data_plan_hash("user-1", "conv-0001", "Relief", task->request, task->outputDir,
                                             requester_.workspace.directory)
                                  .value());
    const std::string text = json::to_text(*task);
    // An empty manifest and error are written as null and not left out, and they stand in this
    // order right before createdAt.
    EXPECT_NE(text.find(R"("manifest":null,"error":null,"createdAt")"), std::string::npos) << text;
    EXPECT_EQ(text.find("diagnostic"), std::string::npos);
}

TEST_F(DataDownloadPlanTest, PlanHashIgnoresMemberOrderButNotTheWorkspace) {
    // Holds the same values as b below, but with spec before kind and the members of spec in
    // another order.
    auto a = records::read_data_request(json::parse(R"({"spec":{"rasterFunction":"E","bounds":[1,2,3,4.5],)"
                                                    R"("targetCrs":"EPSG:3857","sourceUrl":"https://x.test/s"},"kind":"raster"})")
                                            .value())
                 .value();
    auto b = records::read_data_request(json::parse(R"({"kind":"raster","spec":{"sourceUrl":"https://x.test/s",)"
                                                    R"("bounds":[1,2,3,4.5],"targetCrs":"EPSG:3857","rasterFunction":"E"}})")
                                            .value())
                 .value();
    // Everything except the request and the workspace is held fixed, the output folder included,
    // so a difference in the hash can come from those two alone.
    const auto hash = [](const records::DataRequest& r, std::string_view workspace) {
        return data_plan_hash("u", "c", "t", r, "/w/out", workspace).value();
    };
    EXPECT_EQ(hash(a, "/w"), hash(b, "/w"));
    EXPECT_NE(hash(a, "/w"), hash(a, "/v"));
    EXPECT_EQ(hash(a, "/w").size(), 64u);
}

TEST_F(DataDownloadPlanTest, IdempotencyAndReuse) {
    auto first = plan("Relief", "key-1", raster());
    ASSERT_TRUE(first) << first.error().message;

    // The same key with the same title and request is a repeat of the first call and gets the same
    // task back.
    auto again = plan("Relief", "key-1", raster());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first->id);
    // Under one key the title counts as part of the request, so a new title is a conflict and does
    // not rename the task.
    auto retitled = plan("Other", "key-1", raster());
    ASSERT_FALSE(retitled);
    EXPECT_EQ(retitled.error().code, "IDEMPOTENCY_CONFLICT");
    EXPECT_EQ(retitled.error().message, "同一个任务标识对应了不同的请求");
    EXPECT_FALSE(plan("Relief", "key-1", raster("Slope")));

    // A new key with the same request hands back the task while it is reusable.
    struct Case {
        const char* status;
        bool cleaned;
        bool output;  // whether the output folder exists (a completed task must still check out)
        bool reused;
    } cases[] = {
        {"pending", false, false, true},  {"failed", false, false, true},   {"interrupted", false, false, true},
        {"completed", false, true, true}, {"completed", false, false, false}, {"cancelled", false, false, false},
        {"cancelling", false, false, false}, {"discarded", false, false, false}, {"failed", true, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + (c.cleaned ? " cleaned" : "") + (c.output ? " with output" : ""));
        // Each case has a raster function of its own, so the search cannot find a row left by an
        // earlier case. n is raised here, so the first case plans "Case0" under the keys
        // "case-a-1" and "case-b-1".
        const auto request = raster("Case" + std::to_string(n++));
        auto task = plan("Relief", "case-a-" + std::to_string(n), request);
        ASSERT_TRUE(task) << task.error().message;
        // Writes the status straight into the row, so every state can be tried without running or
        // cancelling anything.
        set_status(task->id, c.status);
        // The test engine's inspection passes when this folder exists, which is what separates the
        // two completed cases.
        if (c.output) fs::create_directories(task->outputDir);
        if (c.cleaned) {
            auto d = db();
            // A row in this table marks the task as cleaned up. A failed task is reusable without
            // the mark and not with it.
            ASSERT_TRUE(d.exec("INSERT INTO data_task_visibility(task_id,updated_at) VALUES('" + task->id + "','t')"));
        }
        // The title differs on purpose: the search under a new key goes by the request and ignores
        // the title.
        auto second = plan("Another title", "case-b-" + std::to_string(n), request);
        ASSERT_TRUE(second) << second.error().message;
        // The second plan succeeds in every case, so only the id tells a reused task from a new
        // one.
        EXPECT_EQ(second->id == task->id, c.reused);
    }
}

TEST_F(DataDownloadPlanTest, OutputFolderChecksOfAnExistingTask) {
    auto task = plan("Relief", "key-1", raster());
    ASSERT_TRUE(task);
    // Another spelling of the same workspace folder is the same workspace.
    requester_.workspace.directory = (dir_ / "workspace" / ".." / "workspace").string();
    EXPECT_TRUE(plan("Relief", "key-1", raster()));

    // An output folder replaced by a link out of the workspace is no longer the task's.
    fs::create_directories(dir_ / "elsewhere");
    // The link can take the folder's place because planning has not created anything at that path.
    fs::create_directory_symlink(dir_ / "elsewhere", task->outputDir);
    auto moved = plan("Relief", "key-1", raster());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, "WORKSPACE_DENIED");
    EXPECT_EQ(moved.error().message, "成果文件夹已移出当前工作区");
    // Removes the link and not its target, so that the next refusal is about the workspace and not
    // about the moved folder.
    fs::remove(task->outputDir);

    fs::create_directories(dir_ / "other-workspace");
    requester_.workspace.directory = (dir_ / "other-workspace").string();
    // The key still finds the old task, but its workspace is not the current one, so it is refused
    // and not handed over.
    auto foreign = plan("Relief", "key-1", raster());
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().code, "WORKSPACE_DENIED");
    EXPECT_EQ(foreign.error().message, "任务属于另一个工作区");
    // The reuse search skips it instead and plans a new task in the new workspace.
    auto fresh = plan("Relief", "key-2", raster());
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_NE(fresh->id, task->id);
}

TEST_F(DataDownloadPlanTest, SameKeyFromTwoProcessesAtOnceGivesOneRow) {
    constexpr int kProcesses = 4;
    int pipes[kProcesses][2];
    pid_t children[kProcesses];
    for (int i = 0; i < kProcesses; ++i) {
        ASSERT_EQ(::pipe(pipes[i]), 0);
        // Each child calls plan() with the ledger's path and so opens its own connection. An
        // SQLite connection must not be carried across a fork.
        children[i] = ::fork();
        ASSERT_GE(children[i], 0);
        // The child leaves through _exit, so it never goes on with the loop and never reaches
        // TearDown, which would remove the folder the others still use.
        if (children[i] == 0) {
            auto task = plan("Relief", "shared-key", raster());
            // An error travels through the pipe like an id and then shows up in the failure text
            // of the checks below.
            const std::string id = task ? task->id : "error: " + task.error().message;
            (void)!::write(pipes[i][1], id.data(), id.size());
            ::_exit(0);
        }
        ::close(pipes[i][1]);
    }
    std::set<std::string> ids;
    for (int i = 0; i < kProcesses; ++i) {
        std::string id;
        char buffer[256];
        // Reads until the child's end is closed. This process closed its own write end before the
        // next fork, so no later child holds it open either.
        for (ssize_t n; (n = ::read(pipes[i][0], buffer, sizeof buffer)) > 0;) id.append(buffer, n);
        ::close(pipes[i][0]);
        int status = 0;
        ::waitpid(children[i], &status, 0);
        ids.insert(id);
    }
    ASSERT_EQ(ids.size(), 1u) << *ids.begin() << " / " << *ids.rbegin();
    // 36 characters is the length of a UUID's text. It rules out that all four children agreed on
    // one and the same error.
    EXPECT_EQ(ids.begin()->size(), 36u) << *ids.begin();
    EXPECT_EQ(row_count(), 1);
}

}  // namespace
}  // namespace tellan::data_jobs
