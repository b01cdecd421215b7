// A process state with a switchable signed-in account, a raster kind that only tests
// register, a conversation bound to a fresh workspace folder and a clock the test moves.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>

#include "app/account.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/workspace_settings.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "data_jobs_fixture.hpp"
#include "data_schedules/data_schedule_commands.hpp"
#include "data_schedules/data_schedule_runner.hpp"
#include "data_schedules/data_schedule_store.hpp"
#include "tellan/base/sqlite/database.hpp"

namespace tellan::data_schedules::testing {

namespace fs = std::filesystem;

// Tests drive schedules by hand: they move the clock, call a tick on their own thread and look at
// the resulting rows, with no runner thread involved. Setup installs an account source and a
// raster engine whose behaviour the fixture's fields control, then binds a conversation to a real
// folder. A test fills `template_` before it creates schedules from it. Teardown waits for
// download tasks still running in the process, and the fork helpers at the end let a test act from
// a second process.
inline constexpr std::int64_t kT0 = 1'800'000'000;  // 2027-01-15T08:00:00Z

class DataScheduleTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name goes into the user and conversation ids, which keeps the rows of
        // different tests apart.
        user_ = std::string("user-") + info->name();
        // The source reads the fields on each call, so a test can switch, remove or break the
        // account between two calls. An empty user is an ordinary refusal, which a tick treats as
        // nothing to do, whereas the exception passes out of the tick.
        harness_.state().emplace<app::AccountSource>(app::AccountSource{[this]() -> Result<std::string> {
            std::lock_guard hold(user_lock_);
            if (account_throws_) throw std::runtime_error("account store broke");
            if (user_.empty()) return fail("AUTH_REQUIRED", "请先登录 Tellan");
            return user_;
        }});
        auto engine = data_jobs::testing::test_raster_engine();
        // Accepts any request unchanged. The hook runs first, so a test can change something at
        // the moment a request is being validated.
        engine.validate = [this](const records::DataRequest& request) -> Result<data_jobs::ValidatedDataRequest> {
            if (on_plan) on_plan();
            return data_jobs::ValidatedDataRequest{request, 1};
        };
        data_jobs::data_downloads(harness_.state()).kinds.add("raster", engine);
        // With this permission a pending task leaves its run at "waiting_confirmation"; a test
        // that wants runs to start by themselves sets full access.
        conversation_ = conversation("main", WorkspacePermission::confirmEach);
    }
    // Polls up to 6000 times at 10 ms, about a minute, and then goes on without reporting a
    // failure even if a task is still active.
    void TearDown() override {
        for (int i = 0; i < 6000 && data_jobs::data_downloads(harness_.state()).running.active_count() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // A conversation of this test bound to its own workspace folder.
    std::string conversation(std::string_view tag, WorkspacePermission permission) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string id = "conv-" + std::string(tag) + "-" + info->name();
        const fs::path folder = app::testing::test_root() / "schedule-workspaces" / id;
        // The folder has to exist before the next line, because `canonical` fails on a missing
        // path.
        fs::create_directories(folder);
        workspaces_[id] = fs::canonical(folder);
        set_permission(id, permission);
        return id;
    }
    // The id must come from `conversation`: the map lookup would insert an empty path for an
    // unknown one.
    void set_permission(const std::string& conversation, WorkspacePermission permission) {
        auto saved = app::save_workspace_settings(harness_.app(), harness_.state(), conversation,
                                                  workspaces_[conversation].string(), permission);
        ASSERT_TRUE(saved) << saved.error().message;
    }
    void sign_in(std::string user) {
        std::lock_guard hold(user_lock_);
        user_ = std::move(user);
    }
    std::string user() {
        std::lock_guard hold(user_lock_);
        return user_;
    }

    // Reads `now_` at each call, so moving it also affects clocks handed out earlier.
    Clock clock() const {
        return [this] { return now_; };
    }
    TickEnv env() const { return TickEnv{clock(), [this] { return stopping_; }}; }
    Result<void> tick() { return data_schedule_tick(harness_.state(), env()); }

    static records::DataRequest raster_request() {
        // The pieces of the raw string join into one JSON text, and `value` throws if it does not
        // parse or is not a valid request.
        auto value = json::parse(
            R"({"kind":"raster","spec":{"sourceUrl":"https://example.test/ImageServer","bounds":[1,2,3,4],)"
            R"("targetCrs":"EPSG:3857","rasterFunction":"Elevation"}})");
        return records::read_data_request(value.value()).value();
    }
    // A task of the conversation to serve as the template.
    records::DataDownloadTask template_task(const std::string& conversation, std::string_view key = "template") {
        auto task = data_jobs::download_plan(harness_.state(), conversation, "Relief", std::string(key),
                                             raster_request());
        EXPECT_TRUE(task) << task.error();
        return *task;
    }
    // Needs `template_` to be filled. A second schedule in the same conversation needs its own
    // `execution`, as the table allows one row per owner, conversation and execution id. On
    // failure it records the error and returns a schedule with an empty id.
    DataSchedule schedule(std::optional<std::uint32_t> repeat, UtcTime first, std::string_view execution = "exec-1",
                          const std::string& name = "Nightly relief") {
        auto made = data_schedules_create(harness_.state(), conversation_, template_.id, name, first, repeat,
                                          std::string(execution), clock());
        EXPECT_TRUE(made) << made.error();
        return made ? *made : DataSchedule{};
    }

    std::vector<DataScheduleRun> runs(const std::string& conversation) {
        auto listed = data_schedules_runs(harness_.state(), conversation);
        EXPECT_TRUE(listed) << listed.error();
        return listed ? *listed : std::vector<DataScheduleRun>{};
    }
    // Opens a new connection on each call, so the checks see what has been committed and not a
    // tick's unfinished work.
    sqlite::Database db() { return data_schedules_open(harness_.app().ledger_path).value(); }
    // The query must give at least one row; its first column is read as an integer.
    std::int64_t scalar(const std::string& sql) {
        auto d = db();
        auto statement = d.prepare(sql).value();
        EXPECT_TRUE(statement.step().value()) << sql;
        return statement.column_int64(0);
    }
    // Writes straight to the tables, past the timing rules, so a test can set up rows the commands
    // would refuse.
    void exec(const std::string& sql) {
        auto d = db();
        ASSERT_TRUE(d.exec(sql)) << sql;
    }
    // Waits until this process runs no data task any more.
    void wait_idle() { TearDown(); }

    app::testing::AppHarness harness_;
    std::mutex user_lock_;
    std::string user_;
    std::string conversation_;
    std::map<std::string, fs::path> workspaces_;
    records::DataDownloadTask template_;
    UtcTime now_ = UtcTime::from_unix(kT0);
    // When true, a tick returns before it asks for the account or opens the database.
    bool stopping_ = false;
    bool account_throws_ = false;
    std::function<void()> on_plan;
};

// Runs `body` in a forked child and gives its exit status (0 when it returned true).
inline pid_t in_child(const std::function<bool()>& body) {
    // Only the calling thread exists in the child, so a lock held by another thread at the fork
    // stays locked there. The gate is copied with the process, which means parent and child do not
    // exclude each other through it.
    const pid_t child = ::fork();
    // `_exit` skips destructors and exit handlers, so the child does not run the parent's test
    // cleanup.
    if (child == 0) ::_exit(body() ? 0 : 1);
    return child;
}
inline bool child_succeeded(pid_t child) {
    int status = 0;
    // Blocks until the child ends. The status is examined only if the wait returned this child,
    // and a child killed by a signal counts as a failure.
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tellan::data_schedules::testing
