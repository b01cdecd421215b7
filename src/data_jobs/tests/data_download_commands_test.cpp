// The data-download commands through the dispatcher: rows, argument reading, the order of
// the workspace and account checks, and a task's road from plan to clean-up.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/account.hpp"
#include "app/command_vocabulary.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "data_jobs_fixture.hpp"

namespace tellan::data_jobs {
namespace {

using app::testing::AppHarness;
using app::testing::Rejected;
namespace fs = std::filesystem;

constexpr std::string_view kRaster =
    R"({"kind":"raster","spec":{"sourceUrl":"https://example.test/ImageServer","bounds":[1,2,3,4],)"
    R"("targetCrs":"EPSG:3857","rasterFunction":"Elevation"}})";
constexpr std::string_view kVector =
    R"({"kind":"vector","spec":{"source":{"type":"osm","id":"o","name":"O"},"bounds":[0,0,1,1],)"
    R"("outputs":["geojson"],"targetCrs":"EPSG:4326"}})";

const std::vector<std::string> kCommands = {"data_download_plan",   "data_download_list",
                                            "data_download_get",    "data_download_start",
                                            "data_download_start_auto", "data_download_cancel",
                                            "data_download_discard", "data_download_cleanup",
                                            "data_download_inspect"};

class DataDownloadCommands : public ::testing::Test {
protected:
    explicit DataDownloadCommands(bool signed_in = true) {
        add_data_download_commands(harness_.table());
        if (signed_in)
            harness_.state().emplace<app::AccountSource>(
                app::AccountSource{[]() -> Result<std::string> { return std::string("user-1"); }});
        data_downloads(harness_.state()).kinds.add("raster", testing::test_raster_engine());
    }

    // A conversation of its own per test, bound to a fresh workspace folder.
    std::string conversation(std::string_view permission) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string id = std::string("conv-") + info->name();
        workspace_ = app::testing::test_root() / "workspaces" / id;
        fs::create_directories(workspace_);
        auto bound = harness_.call_json("workspace_set", R"({"conversationId":")" + id + R"(","directory":")" +
                                                             workspace_.string() + R"(","permission":")" +
                                                             std::string(permission) + R"("})");
        EXPECT_TRUE(bound.ok) << bound.json;
        return id;
    }

    json::Value ok(const app::InvokeReply& reply) {
        EXPECT_TRUE(reply.ok) << reply.json;
        return json::parse(reply.json).value();
    }
    static std::string field(const json::Value& task, std::string_view key) { return task.find(key)->as_string(); }

    // Waits until the task's run ended in this process.
    json::Value finished(const std::string& conv, const std::string& id) {
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < deadline;) {
            auto task = ok(harness_.call_json("data_download_get", args(conv, id)));
            if (data_downloads(harness_.state()).running.active_count() == 0 && field(task, "status") != "queued")
                return task;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the run did not end";
        return {};
    }

    static std::string args(const std::string& conv, const std::string& task, std::string_view more = "") {
        return R"({"conversationId":")" + conv + R"(","taskId":")" + task + "\"" + std::string(more) + "}";
    }
    std::string plan_args(const std::string& conv, std::string_view key, std::string_view request,
                          std::string_view title = "Relief") {
        return R"({"conversationId":")" + conv + R"(","title":")" + std::string(title) + R"(","idempotencyKey":")" +
               std::string(key) + R"(","request":)" + std::string(request) + "}";
    }

    AppHarness harness_;
    fs::path workspace_;
};

class SignedOut : public DataDownloadCommands {
protected:
    SignedOut() : DataDownloadCommands(false) {}
};

TEST_F(DataDownloadCommands, EachCommandFollowsItsVocabularyRow) {
    for (const auto& name : kCommands) {
        SCOPED_TRACE(name);
        const auto* entry = harness_.table().find(name);
        ASSERT_NE(entry, nullptr);
        const auto* row = app::vocabulary_entry(name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(entry->kind, row->kind);
        EXPECT_TRUE(row->routed);
        EXPECT_TRUE(app::testing::MatchesRow(entry->params, *app::vocabulary_params(*row)));
    }
}

TEST_F(DataDownloadCommands, ATaskGoesFromPlanToCleanUp) {
    auto conv = conversation("confirmEach");
    EXPECT_EQ(harness_.call_json("data_download_list", R"({"conversationId":")" + conv + R"("})").json, "[]");

    auto task = ok(harness_.call_json("data_download_plan", plan_args(conv, "key-1", kRaster)));
    const std::string id = field(task, "id");
    EXPECT_EQ(field(task, "status"), "pending");
    EXPECT_EQ(field(ok(harness_.call_json("data_download_plan", plan_args(conv, "key-1", kRaster))), "id"), id);
    EXPECT_TRUE(Rejected(harness_.call_json("data_download_plan", plan_args(conv, "key-1", kRaster, "Other")),
                         "IDEMPOTENCY_CONFLICT", "同一个任务标识对应了不同的请求"));

    const std::string hash = field(task, "planHash");
    EXPECT_TRUE(Rejected(harness_.call_json("data_download_start", args(conv, id, R"(,"planHash":")" + hash +
                                                                                R"(","confirmed":false)")),
                         "APPROVAL_REQUIRED", "请在任务卡片确认下载计划"));
    auto as_text = harness_.call_json("data_download_start",
                                      args(conv, id, R"(,"planHash":")" + hash + R"(","confirmed":"true")"));
    EXPECT_FALSE(as_text.ok);
    EXPECT_NE(as_text.json.find("confirmed"), std::string::npos) << as_text.json;
    // The workspace asks for a confirmation of each plan.
    EXPECT_TRUE(Rejected(harness_.call_json("data_download_start_auto", args(conv, id, R"(,"planHash":")" + hash + "\"")),
                         "APPROVAL_REQUIRED", "当前工作区要求在任务卡片确认下载计划"));

    ok(harness_.call_json("data_download_start", args(conv, id, R"(,"planHash":")" + hash + R"(","confirmed":true)")));
    auto done = finished(conv, id);
    EXPECT_EQ(field(done, "status"), "completed");
    EXPECT_TRUE(fs::is_directory(field(done, "outputDir")));
    EXPECT_TRUE(Rejected(harness_.call_json("data_download_cancel", args(conv, id)), "DATA_TASK_STATE", "任务已经结束"));

    // Inspection answers the manifest the output gives now and writes nothing.
    {
        auto ledger = data_ledger_open(harness_.app().ledger_path).value();
        auto stale = ledger.prepare("UPDATE data_download_tasks SET manifest_json='{\"stale\":true}' WHERE id=?1").value();
        stale.bind(1, id);
        ASSERT_TRUE(stale.run());
    }
    EXPECT_EQ(json::to_text(*ok(harness_.call_json("data_download_inspect", args(conv, id))).find("manifest")),
              R"({"kind":"raster"})");
    EXPECT_EQ(json::to_text(*ok(harness_.call_json("data_download_get", args(conv, id))).find("manifest")),
              R"({"stale":true})");

    EXPECT_TRUE(Rejected(harness_.call_json("data_download_cleanup", args(conv, id, R"(,"action":"delete")")),
                         "INVALID_SPEC", "无效的任务清理操作"));
    EXPECT_TRUE(ok(harness_.call_json("data_download_cleanup", args(conv, id, R"(,"action":"clean")")))
                    .find("cleaned")
                    ->as_bool());
    EXPECT_FALSE(ok(harness_.call_json("data_download_cleanup", args(conv, id, R"(,"action":"restore")")))
                     .find("cleaned")
                     ->as_bool());
    EXPECT_EQ(field(ok(harness_.call_json("data_download_discard", args(conv, id))), "status"), "discarded");
    // A discarded task is left out of the list, still read by id, and its files stay.
    EXPECT_EQ(harness_.call_json("data_download_list", R"({"conversationId":")" + conv + R"("})").json, "[]");
    EXPECT_EQ(field(ok(harness_.call_json("data_download_get", args(conv, id))), "status"), "discarded");
    EXPECT_TRUE(fs::is_directory(field(done, "outputDir")));
}

TEST_F(DataDownloadCommands, InspectionNeedsAFinishedTaskAndItsKindsCheck) {
    auto conv = conversation("fullAccess");
    auto task = ok(harness_.call_json("data_download_plan", plan_args(conv, "key-inspect", kRaster)));
    const std::string id = field(task, "id");
    EXPECT_TRUE(Rejected(harness_.call_json("data_download_inspect", args(conv, id)), "DATA_TASK_STATE",
                         "任务尚未完成，暂时没有可用成果"));
    ok(harness_.call_json("data_download_start_auto", args(conv, id, R"(,"planHash":")" + field(task, "planHash") + "\"")));
    auto done = finished(conv, id);
    ASSERT_EQ(field(done, "status"), "completed");

    // The folder went away: the kind's check refuses it.
    fs::remove_all(field(done, "outputDir"));
    EXPECT_TRUE(Rejected(harness_.call_json("data_download_inspect", args(conv, id)), "DATA_INSPECTION_FAILED",
                         "成果尚未生成"));
    // An engine without an output check cannot vouch for any output.
    auto unchecked = testing::test_raster_engine();
    unchecked.inspect = nullptr;
    data_downloads(harness_.state()).kinds.add("raster", unchecked);
    EXPECT_TRUE(Rejected(harness_.call_json("data_download_inspect", args(conv, id)), "DATA_KIND_UNAVAILABLE",
                         std::string(kKindUnavailable)));
}

TEST_F(DataDownloadCommands, AFullAccessWorkspaceStartsWithoutConfirmation) {
    auto conv = conversation("fullAccess");
    auto task = ok(harness_.call_json("data_download_plan", plan_args(conv, "key-auto", kRaster)));
    const std::string id = field(task, "id");
    ok(harness_.call_json("data_download_start_auto", args(conv, id, R"(,"planHash":")" + field(task, "planHash") + "\"")));
    EXPECT_EQ(field(finished(conv, id), "status"), "completed");
}

TEST_F(DataDownloadCommands, RefusalsComeInTheirOrder) {
    auto conv = conversation("confirmEach");
    struct Case {
        std::string command;
        std::string args;
        std::string code;
        std::string message;
    };
    const Case cases[] = {
        {"data_download_plan", plan_args(conv, "key-v", kVector), "DATA_KIND_UNAVAILABLE", std::string(kKindUnavailable)},
        {"data_download_plan", plan_args(conv, "key-b", kRaster, "   "), "DATA_PLAN_INVALID", "请输入明确的数据任务名称"},
        {"data_download_plan", plan_args(conv, "", kRaster), "DATA_PLAN_INVALID", "任务幂等标识无效"},
        {"data_download_get", args(conv, "no-such-task"), "DATA_TASK_NOT_FOUND", "当前对话没有此数据任务"},
        {"data_download_cleanup", args(conv, "no-such-task", R"(,"action":"delete")"), "DATA_TASK_NOT_FOUND",
         "当前对话没有此数据任务"},
        {"data_download_list", R"({"conversationId":"bad id"})", "WORKSPACE_INVALID", "对话标识无效"},
        // `confirmed` false is refused before the conversation is looked at.
        {"data_download_start", R"({"conversationId":"bad id","taskId":"t","planHash":"h","confirmed":false})",
         "APPROVAL_REQUIRED", "请在任务卡片确认下载计划"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        EXPECT_TRUE(Rejected(harness_.call_json(c.command, c.args), c.code, c.message));
    }
}

TEST_F(SignedOut, EveryCommandNeedsTheAccountAfterAValidConversation) {
    for (const auto& name : kCommands) {
        SCOPED_TRACE(name);
        std::string payload = name == "data_download_plan"
                                  ? plan_args("conv-signed-out", "k", kRaster)
                                  : args("conv-signed-out", "t", R"(,"planHash":"h","confirmed":true,"action":"clean")");
        EXPECT_TRUE(Rejected(harness_.call_json(name, payload), "AUTH_REQUIRED", "请先登录 Tellan"));
    }
    EXPECT_TRUE(Rejected(harness_.call_json("data_download_list", R"({"conversationId":"short"})"), "WORKSPACE_INVALID",
                         "对话标识无效"));
}

}  // namespace
}  // namespace tellan::data_jobs
