// AI schedules in a real background runtime whose scheduled turns run until interrupted: a due
// schedule runs once and holds the runtime, a kill -9 leaves its run interrupted and never
// run again, a retry and the next slot run.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "ai_schedules/ai_run_execution.hpp"
#include "app/tests/app_fixture.hpp"
#include "background_runtime/client.hpp"
#include "background_runtime/launch.hpp"
#include "fixture.hpp"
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
    std::string soon() const { return format_rfc3339(UtcTime::now().plus_seconds(2)); }

    std::filesystem::path dir_;
};

bool first_is(const json::Array& runs, std::string_view state, std::uint64_t attempt = 0) {
    return !runs.empty() && runs[0]["state"].as_string() == state && (!attempt || runs[0]["attempt"].as_u64() == attempt);
}

bool gone(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST_F(AiScheduleRuntime, ARunHoldsTheRuntimeAndAKillLeavesItInterruptedForGood) {
    app::testing::EnvVar home("HOME", (dir_ / "home").string());
    BackgroundClient c = client();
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
    auto events = call(c, "ai_schedules_run_events", R"({"runId":")" + run + R"("})");
    EXPECT_EQ(json::to_text(events["events"]), R"([{"text":"Check the feed","type":"item"}])");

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
    events = call(c, "ai_schedules_run_events", R"({"runId":")" + run + R"("})");
    EXPECT_EQ(events["events"].as_array().at(1)["text"].as_string(),
              std::string(ai_schedules::kRetryNotice) + "\nCheck the feed");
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

}  // namespace
}  // namespace tellan::background_runtime
