// A real ledger file and workspace folder in a fresh temporary folder, and a raster kind
// engine that only tests register.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "data_jobs/data_download_plan.hpp"
#include "data_jobs/data_kinds.hpp"
#include "data_jobs/data_task_start.hpp"
#include "data_jobs/data_task_store.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/records/data_request.hpp"
#include "tellan/task_engine/ledger.hpp"

namespace tellan::data_jobs::testing {

namespace fs = std::filesystem;

// Accepts any raster request; a finished task's output checks out while its folder exists.
inline DataKindEngine test_raster_engine() {
    DataKindEngine engine;
    // Hands the request back as it came, with a total of 1.
    engine.validate = [](const records::DataRequest& request) -> Result<ValidatedDataRequest> {
        return ValidatedDataRequest{request, 1};
    };
    engine.run = [](const DataRun& run) -> std::expected<json::Value, std::string> {
        // The folder is all that a run leaves behind, and it is all that inspect below looks for.
        fs::create_directories(run.task.outputDir);
        return json::Value(json::Object{{"kind", "raster"}});
    };
    engine.inspect = [](const records::DataDownloadTask& task) -> Result<json::Value> {
        // An empty folder passes, so a test can fake a finished output by creating outputDir
        // itself.
        if (!fs::is_directory(task.outputDir)) return fail("DATA_INSPECTION_FAILED", "成果尚未生成");
        return json::Value(json::Object{{"kind", "raster"}});
    };
    return engine;
}

// Keeps the ledger, requester, kinds and clock that the tests hand to the functions under test.
// Tests change these members freely, since each test gets a new object.
class DataJobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id, suite and test name keep test programs that run side by side out of each
        // other's folders.
        dir_ = fs::temp_directory_path() /
               ("tellan-data-jobs-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
        // A run that was killed may have left this folder behind under the same process id.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "workspace");
        requester_.ledger_path = dir_ / task_engine::kLedgerFileName;
        // The task engine's own tables are there first, as in the program.
        auto ledger = task_engine::ledger_open(requester_.ledger_path);
        ASSERT_TRUE(ledger) << ledger.error().message;
        requester_.account_id = "user-1";
        requester_.conversation_id = "conv-0001";
        requester_.workspace.directory = (dir_ / "workspace").string();
        // plan() refuses a raster request without this registration.
        kinds_.add("raster", test_raster_engine());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Both arguments are put into the JSON text without escaping, so they must not hold a double
    // quote or a backslash.
    static records::DataRequest raster(std::string_view function = "Elevation", std::string_view crs = "EPSG:3857") {
        auto value = json::parse(
            std::string(R"({"kind":"raster","spec":{"sourceUrl":"https://example.test/ImageServer","bounds":[1,2,3,4],)") +
            R"("targetCrs":")" + std::string(crs) + R"(","rasterFunction":")" + std::string(function) + R"("}})");
        return records::read_data_request(value.value()).value();
    }

    Result<records::DataDownloadTask> plan(std::string_view title, std::string_view key,
                                           records::DataRequest request) {
        // The empty member is the confirmation of coordinate systems, so only systems that need
        // none, such as EPSG:3857, can be planned this way.
        return data_download_plan(requester_, DataPlanServices{kinds_, {}, clock_}, title, key, std::move(request));
    }

    // Opens a new connection on each call, so a test reads what was really committed. A ledger
    // that fails to open throws from value().
    sqlite::Database db() { return data_ledger_open(requester_.ledger_path).value(); }

    void set_status(const std::string& id, std::string_view status) {
        // The connection is declared before its statement, so it is destroyed after it. No state
        // rule applies to this write.
        auto d = db();
        auto statement = d.prepare("UPDATE data_download_tasks SET status=?2 WHERE id=?1").value();
        statement.bind(1, id).bind(2, status);
        ASSERT_TRUE(statement.run());
    }

    int row_count() {
        auto d = db();
        auto statement = d.prepare("SELECT count(*) FROM data_download_tasks").value();
        EXPECT_TRUE(statement.step().value());
        return static_cast<int>(statement.column_int64(0));
    }

    // Starts a planned task with full access, as the background runtime does, and runs it on
    // this thread to its end over a direct connection.
    Result<records::DataDownloadTask> run_automatically(const records::DataDownloadTask& task) {
        RunningDataTasks running;
        // The empty member after the proxy lookup is the spawner. Without one the run takes place
        // inside data_task_start.
        const DataStartServices services{
            kinds_, running, dir_ / "data",
            [](std::string_view) -> std::expected<std::optional<std::string>, std::string> { return std::nullopt; }, {},
            clock_};
        // Needed for the automatic start below, and it stays set for the rest of the test.
        requester_.workspace.permission = WorkspacePermission::fullAccess;
        return data_task_start(requester_, services, task.id, task.planHash, true);
    }

    fs::path dir_;
    DataRequester requester_;
    DataKinds kinds_;
    // The same instant on every call lets tests compare times and folder names exactly.
    Clock clock_ = [] { return UtcTime::from_unix(1'700'000'000, 123'000'000); };
};

}  // namespace tellan::data_jobs::testing
