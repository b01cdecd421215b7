// AI schedules in a real background runtime whose scheduled turns run until interrupted: a due
// schedule runs once and holds the runtime, a kill -9 leaves its run interrupted and never
// run again, a retry and the next slot run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "ai_schedules/ai_run_execution.hpp"
#include "ai_schedules/ai_schedule_claim.hpp"
#include "ai_schedules/ai_schedule_store.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/tests/app_fixture.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "background_runtime/client.hpp"
#include "background_runtime/launch.hpp"
#include "background_runtime/protocol.hpp"
#include "background_runtime/runtime_log.hpp"
#include "fixture.hpp"
#include "helpers/process_state.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::background_runtime {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kAccountProgram = TELLAN_AGENT_TEST_ACCOUNT;

class AiScheduleRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::fresh_dir("ai-schedules");
        std::filesystem::create_directories(dir_ / "home");
    }
    void TearDown() override {
        if (auto endpoint = BackgroundClient(dir_).endpoint()) ::kill(static_cast<pid_t>(endpoint->pid), SIGKILL);
    }
    BackgroundClient client() const {
        ClientOptions options;
        options.fingerprint = fingerprint_of(kAccountProgram);
        options.executable = kAccountProgram;
        return BackgroundClient(dir_, std::move(options));
    }
    json::Value call(const BackgroundClient& c, std::string_view command, const std::string& args) const {
        auto answer = c.call(command, json::parse(args).value());
        EXPECT_TRUE(answer) << command << " " << (answer ? "" : json::to_text(answer.error()));
        return answer ? *answer : json::Value();
    }
    // The conversation's runs, newest first, once `done` holds for them (or the last listing).
    json::Value runs_when(const BackgroundClient& c, const std::function<bool(const json::Array&)>& done) const {
        json::Value runs;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto listed = c.call("ai_schedules_list", json::parse(R"({"conversationId":"conv-ai-runtime"})").value());
            if (listed) {
                runs = *listed->find("runs");
                if (done(runs.as_array())) break;
            }
            std::this_thread::sleep_for(50ms);
        }
        return runs;
    }
    // The run's events once there are `count` of them (or the last reading).
    json::Array events_when(const BackgroundClient& c, const std::string& run, std::size_t count) const {
        json::Array events;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto read = c.call("ai_schedules_run_events", json::parse(R"({"runId":")" + run + R"("})").value());
            if (read) events = read->find("events")->as_array();
            if (events.size() >= count) break;
            std::this_thread::sleep_for(50ms);
        }
        return events;
    }
    std::string soon() const { return format_rfc3339(UtcTime::now().plus_seconds(2)); }

    std::filesystem::path dir_;
};

bool first_is(const json::Array& runs, std::string_view state, std::uint64_t attempt = 0) {
    return !runs.empty() && runs[0]["state"].as_string() == state && (!attempt || runs[0]["attempt"].as_u64() == attempt);
}

bool gone(pid_t pid) { return tellan::testing::process_ends_within(pid, 5s); }

TEST_F(AiScheduleRuntime, ARunHoldsTheRuntimeAndAKillLeavesItInterruptedForGood) {
    app::testing::EnvVar home("HOME", (dir_ / "home").string());
    BackgroundClient c = client();
    // Launched first, so that the start time is still ahead when the runtime reads it.
    ASSERT_TRUE(c.ensure());
    const std::string first_slot = soon();
    auto made = call(c, "ai_schedules_create",
                     R"({"conversationId":"conv-ai-runtime","name":"Hourly","prompt":"Check the feed","nextRunAt":")" +
                         first_slot + R"(","repeatSeconds":3600,"executionId":"e1"})");
    const std::string schedule = made["scheduleId"].as_string();

    json::Value runs = runs_when(c, [](const json::Array& r) { return first_is(r, "running"); });
    ASSERT_TRUE(first_is(runs.as_array(), "running")) << json::to_text(runs);
    const std::string run = runs.as_array()[0]["runId"].as_string();
    EXPECT_EQ(runs.as_array()[0]["scheduledAt"].as_string(), first_slot);
    auto status = c.observe();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->find("activeAiTurns")->as_u64(), 1u);
    EXPECT_FALSE(c.stop_requested());
    EXPECT_EQ(json::to_text(json::Value(events_when(c, run, 1))), R"([{"text":"Check the feed","type":"item"}])");

    const auto pid = static_cast<pid_t>(status->find("pid")->as_u64());
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(gone(pid));
    runs = runs_when(c, [](const json::Array& r) { return first_is(r, "interrupted"); });
    ASSERT_TRUE(first_is(runs.as_array(), "interrupted")) << json::to_text(runs);
    EXPECT_EQ(runs.as_array()[0]["error"]["code"].as_string(), "BACKGROUND_INTERRUPTED");
    EXPECT_EQ(runs.as_array().size(), 1u);
    EXPECT_EQ(c.observe()->find("activeAiTurns")->as_u64(), 0u);

    // A retry runs the same slot again, told that it is one.
    call(c, "ai_schedules_retry_run", R"({"runId":")" + run + R"("})");
    runs = runs_when(c, [](const json::Array& r) { return first_is(r, "running", 2); });
    ASSERT_TRUE(first_is(runs.as_array(), "running", 2)) << json::to_text(runs);
    auto events = events_when(c, run, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["text"].as_string(), std::string(ai_schedules::kRetryNotice) + "\nCheck the feed");
    EXPECT_EQ(call(c, "ai_schedules_cancel_run", R"({"runId":")" + run + R"("})")["state"].as_string(), "cancelled");

    // The schedule's next slot, moved near, makes the second run; the first slot never comes back.
    const std::string next_slot = soon();
    call(c, "ai_schedules_set_enabled", R"({"scheduleId":")" + schedule + R"(","enabled":true,"nextRunAt":")" + next_slot + R"("})");
    runs = runs_when(c, [](const json::Array& r) { return r.size() == 2 && first_is(r, "running"); });
    ASSERT_EQ(runs.as_array().size(), 2u) << json::to_text(runs);
    EXPECT_EQ(runs.as_array()[0]["scheduledAt"].as_string(), next_slot);
    EXPECT_EQ(runs.as_array()[1]["state"].as_string(), "cancelled");
    call(c, "ai_schedules_cancel_run", R"({"runId":")" + runs.as_array()[0]["runId"].as_string() + R"("})");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (c.observe()->find("activeAiTurns")->as_u64() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(c.stop_requested());
}

// Rows no record describes, left in the store before the runtime starts (NULL ids, a body that
// is not JSON): the worker sets them aside once, keeps its log short, claims the good schedule,
// and the runtime still answers its stop.
TEST_F(AiScheduleRuntime, DamagedRowsAreSetAsideOnceAndTheRuntimeGoesOn) {
    app::testing::EnvVar home("HOME", (dir_ / "home").string());
    {
        app::ManagedState state;
        auto app = std::make_shared<app::AppState>();
        app->data_dir = dir_;
        state.manage(app);
        auto db = ai_schedules::ai_schedules_open(state).value();
        ASSERT_TRUE(db.exec("INSERT INTO ai_runs VALUES(NULL,'gone','test-account','conv-ai-runtime','queued',1,'[');"
                            "INSERT INTO ai_schedules VALUES(NULL,'test-account','conv-ai-runtime',1,1,'not json');"));
    }
    BackgroundClient c = client();
    ASSERT_TRUE(c.ensure());
    call(c, "ai_schedules_create",
         R"({"conversationId":"conv-ai-runtime","name":"Good","prompt":"Check the feed","nextRunAt":")" + soon() +
             R"(","executionId":"good"})");
    json::Value runs = runs_when(c, [](const json::Array& r) {
        return std::any_of(r.begin(), r.end(), [](const json::Value& run) { return run["state"].as_string() == "running"; });
    });
    const json::Array& seen = runs.as_array();
    ASSERT_EQ(seen.size(), 2u) << json::to_text(runs);
    for (const auto& run : seen) {
        if (run["runId"].is_null()) {
            EXPECT_EQ(run["state"].as_string(), "failed");
            EXPECT_EQ(run["error"]["message"].as_string(), ai_schedules::kRecordInvalid);
        } else {
            EXPECT_EQ(run["state"].as_string(), "running");
            call(c, "ai_schedules_cancel_run", R"({"runId":")" + run["runId"].as_string() + R"("})");
        }
    }
    auto listed = call(c, "ai_schedules_list", R"({"conversationId":"conv-ai-runtime"})");
    for (const auto& schedule : listed["schedules"].as_array())
        if (schedule["scheduleId"].is_null()) EXPECT_FALSE(schedule["enabled"].as_bool());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (c.observe()->find("activeAiTurns")->as_u64() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(c.stop_requested());
    EXPECT_LT(std::filesystem::file_size(dir_ / kLogFile), 4096u);
}

// A log past its cap moves aside at the next launch, the one before it going.
TEST_F(AiScheduleRuntime, ALaunchMovesALogPastItsCapAside) {
    app::testing::EnvVar home("HOME", (dir_ / "home").string());
    const auto log = dir_ / kLogFile;
    ASSERT_TRUE(fs::atomic_write(dir_ / (std::string(kLogFile) + ".1"), "older"));
    ASSERT_TRUE(fs::atomic_write(log, std::string(kLogCap + 1, 'x')));
    BackgroundClient c = client();
    ASSERT_TRUE(c.ensure());
    EXPECT_EQ(std::filesystem::file_size(dir_ / (std::string(kLogFile) + ".1")), kLogCap + 1);
    EXPECT_LT(std::filesystem::file_size(log), 4096u);
    EXPECT_TRUE(c.stop_requested());
}

// The runtime's keeper, in a child whose standard error is the log: past the cap the log moves
// aside and the next line starts a fresh one.
TEST(RuntimeLog, TheKeeperStartsAFreshLogPastItsCap) {
    const auto dir = testing::fresh_dir("log-keeper");
    const auto log = dir / kLogFile;
    EXPECT_EXIT(
        {
            const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
            ::dup2(fd, STDERR_FILENO);
            std::fprintf(stderr, "%s\n", std::string(100, 'a').c_str());
            if (keep_runtime_log(log, 1000)) std::_Exit(1);  // under the cap
            std::fprintf(stderr, "%s\n", std::string(1000, 'b').c_str());
            if (!keep_runtime_log(log, 1000)) std::_Exit(2);
            std::fprintf(stderr, "fresh\n");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(std::filesystem::file_size(dir / (std::string(kLogFile) + ".1")), 1102u);
    EXPECT_EQ(std::filesystem::file_size(log), 6u);
}

const std::filesystem::path kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// The runtime's clock runs `offset` seconds ahead of this process's, read from a file that the
// test rewrites.
class MovedClock {
public:
    explicit MovedClock(const std::filesystem::path& file)
        : file_(file),
          preload_("LD_PRELOAD", kFaketime.string()),
          timestamps_("FAKETIME_TIMESTAMP_FILE", file.string()),
          no_cache_("FAKETIME_NO_CACHE", "1"),
          monotonic_("FAKETIME_DONT_FAKE_MONOTONIC", "1") {
        move_to(0);
    }
    void move_to(std::int64_t offset) {
        offset_ = offset;
        ASSERT_TRUE(fs::atomic_write(file_, "+" + std::to_string(offset) + "\n"));
    }
    UtcTime now() const { return UtcTime::now().plus_seconds(offset_); }

private:
    std::filesystem::path file_;
    app::testing::EnvVar preload_, timestamps_, no_cache_, monotonic_;
    std::atomic<std::int64_t> offset_{0};
};

// Under a moved clock a far overdue schedule runs once and moves past the runtime's now, this
// process claims from the same store at the same time without making a slot run twice, and
// after a kill -9 the next slot runs.
TEST_F(AiScheduleRuntime, UnderAMovedClockEachSlotRunsOnce) {
    if (!std::filesystem::exists(kFaketime)) GTEST_SKIP() << "libfaketime is not installed";
    app::testing::EnvVar home("HOME", (dir_ / "home").string());
    MovedClock clock(dir_ / "faketime");
    BackgroundClient c = client();
    const UtcTime start = UtcTime::from_unix(UtcTime::now().seconds + 3600);
    std::vector<std::string> schedules;
    for (int i = 0; i < 5; ++i)
        schedules.push_back(
            call(c, "ai_schedules_create",
                 R"({"conversationId":"conv-ai-runtime","name":"s","prompt":"Check","nextRunAt":")" +
                     format_rfc3339(start.plus_seconds(i)) + R"(","repeatSeconds":)" + (i == 0 ? "600" : "null") +
                     R"(,"executionId":"e)" + std::to_string(i) + R"("})")["scheduleId"]
                .as_string());

    // Ten and a half periods late: the runtime takes the earliest, then this process claims the
    // rest from the same store, finishing what it claims, while the runtime's run goes on.
    clock.move_to(3600 + 6300);
    json::Value runs = runs_when(c, [](const json::Array& r) { return first_is(r, "running"); });
    ASSERT_TRUE(first_is(runs.as_array(), "running")) << json::to_text(runs);
    const std::string running = runs.as_array()[0]["runId"].as_string();
    EXPECT_EQ(runs.as_array()[0]["scheduleId"].as_string(), schedules[0]);
    EXPECT_EQ(runs.as_array()[0]["scheduledAt"].as_string(), format_rfc3339(start));
    app::ManagedState here;
    auto app = std::make_shared<app::AppState>();
    app->data_dir = dir_;
    here.manage(app);
    here.manage(std::make_shared<ai_schedules::AiScheduleEngine>(
        ai_schedules::AiScheduleEngine{.clock = [&clock] { return clock.now(); }}));
    int claimed_here = 0;
    for (;;) {
        auto claimed = [&] {
            std::lock_guard hold(ai_schedules::gate());
            return ai_schedules::ai_schedule_claim_due(here, "test-account");
        }();
        ASSERT_TRUE(claimed) << claimed.error();
        if (!*claimed) break;
        ++claimed_here;
        auto run = (*claimed)->run;
        run.state = "succeeded";
        auto db = ai_schedules::ai_schedules_open(here).value();
        ASSERT_TRUE(ai_schedules::ai_run_update_state(db, run));
    }
    EXPECT_EQ(claimed_here, 4);
    runs = runs_when(c, [](const json::Array&) { return true; });
    std::set<std::string> seen;
    for (const auto& run : runs.as_array()) {
        seen.insert(run["scheduleId"].as_string());
        EXPECT_EQ(run["state"].as_string(), run["runId"].as_string() == running ? "running" : "succeeded");
    }
    EXPECT_EQ(runs.as_array().size(), 5u);
    EXPECT_EQ(seen.size(), 5u);
    auto listed = call(c, "ai_schedules_list", R"({"conversationId":"conv-ai-runtime"})");
    ASSERT_EQ(listed["schedules"].as_array().size(), 5u);
    for (const auto& s : listed["schedules"].as_array()) {
        if (s["scheduleId"].as_string() == schedules[0]) EXPECT_EQ(s["nextRunAt"].as_string(), format_rfc3339(start.plus_seconds(6600)));
        else EXPECT_FALSE(s["enabled"].as_bool());
    }

    auto status = c.observe();
    ASSERT_TRUE(status);
    const auto pid = static_cast<pid_t>(status->find("pid")->as_u64());
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(gone(pid));
    runs = runs_when(c, [&](const json::Array& r) {
        return std::any_of(r.begin(), r.end(), [&](const json::Value& x) {
            return x["runId"].as_string() == running && x["state"].as_string() == "interrupted";
        });
    });
    EXPECT_EQ(runs.as_array().size(), 5u);
    call(c, "ai_schedules_cancel_run", R"({"runId":")" + running + R"("})");

    // The repeating schedule's next slot runs in the new runtime, and only it.
    clock.move_to(3600 + 6300 + 600);
    runs = runs_when(c, [](const json::Array& r) { return r.size() == 6 && first_is(r, "running"); });
    ASSERT_EQ(runs.as_array().size(), 6u) << json::to_text(runs);
    EXPECT_EQ(runs.as_array()[0]["scheduleId"].as_string(), schedules[0]);
    EXPECT_EQ(runs.as_array()[0]["scheduledAt"].as_string(), format_rfc3339(start.plus_seconds(6600)));
    call(c, "ai_schedules_cancel_run", R"({"runId":")" + runs.as_array()[0]["runId"].as_string() + R"("})");
}

}  // namespace
}  // namespace tellan::background_runtime
