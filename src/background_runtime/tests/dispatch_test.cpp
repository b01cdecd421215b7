// The dispatcher in this process: status counts, the stop test, the sign-in check, and the
// desktop side's routing seam.
#include <gtest/gtest.h>

#include <future>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/call_router.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "background_runtime/server.hpp"
#include "background_runtime/setup.hpp"
#include "cache_management/cache_operations.hpp"
#include "fixture.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::background_runtime {
namespace {

// No server is started for most of these tests: dispatch is called directly, and the status echoes
// these values back, 77 as the pid, 1 as the protocol and the 64 f characters as the fingerprint.
const Endpoint kEndpoint{4000, 77, 1, std::string(64, 'f')};
const json::Value kNoArgs{json::Object{}};

// Several sources are summed into one figure. The job in the registry and the 2 from the data
// callback give activeDownloads 3; the running AI turn and the 3 from the fourth callback give
// activeAiTurns 4; activeCommands is the fifth callback's 4 alone.
TEST(Dispatch, StatusCountsTheWorkOfEveryModule) {
    app::ManagedState state;
    auto app = std::make_shared<app::AppState>();
    app->running_jobs->jobs.emplace("job-1", std::make_shared<app::JobControl>());
    state.manage(app);
    // Captured by reference below, so changing it later alters what the already registered
    // callback returns.
    std::uint64_t data = 2;
    state.emplace<RuntimeActivity>(RuntimeActivity{[&] { return data; }, [] { return true; }, [] { return true; },
                                                   [] { return std::uint64_t{3}; }, [] { return std::uint64_t{4}; }, {}});
    auto status = dispatch(state, kEndpoint, "runtime_status", kNoArgs);
    EXPECT_EQ(json::to_text(status.value()),
              R"({"activeAiTurns":4,"activeCommands":4,"activeDownloads":3,"fingerprint":")" + std::string(64, 'f') +
                  R"(","maintenanceActive":true,"pid":77,"protocol":1,"running":true,"windowRequired":false})");
    // A registry that cannot be counted reports the largest count, which stays the largest.
    data = UINT64_MAX;
    // The registry still holds job-1, so the sum is UINT64_MAX + 1. It has to saturate: plain
    // unsigned addition would wrap to 0 and a busy runtime would look idle.
    EXPECT_EQ(dispatch(state, kEndpoint, "runtime_status", kNoArgs)->find("activeDownloads")->as_u64(), UINT64_MAX);
}

TEST(Dispatch, AStopWhileAnyWorkRunsIsRefusedAndChangesNothing) {
    struct Case {
        std::string name;
        RuntimeActivity activity;
        bool imagery_job;
    };
    // Each row makes a single source busy and leaves the other callbacks empty, so a refusal can
    // come only from that source, and dispatch has to accept callbacks that are not set.
    const Case cases[] = {
        {"imagery job", {}, true},
        {"data download", {[] { return std::uint64_t{1}; }, {}, {}, {}, {}, {}}, false},
        {"cache maintenance", {{}, [] { return true; }, {}, {}, {}, {}}, false},
        {"AI turn", {{}, {}, [] { return true; }, {}, {}, {}}, false},
        {"agent task", {{}, {}, {}, [] { return std::uint64_t{1}; }, {}, {}}, false},
        {"background command", {{}, {}, {}, {}, [] { return std::uint64_t{1}; }, {}}, false},
    };
    for (const auto& c : cases) {
        app::ManagedState state;
        auto app = std::make_shared<app::AppState>();
        if (c.imagery_job) app->running_jobs->jobs.emplace("job-1", std::make_shared<app::JobControl>());
        state.manage(app);
        std::mutex data_gate, ai_gate;
        RuntimeActivity activity = c.activity;
        // The gates are set here and not in the table because each case has its own mutexes; the
        // copy of the activity is needed because the table is const.
        activity.stop_gates = {&data_gate, &ai_gate};
        state.emplace<RuntimeActivity>(activity);
        auto stop = dispatch(state, kEndpoint, "runtime_stop", kNoArgs);
        ASSERT_FALSE(stop) << c.name;
        EXPECT_EQ(json::to_text(stop.error()),
                  R"({"code":"BACKGROUND_BUSY","message":"还有下载、命令、AI 执行或缓存维护在运行，请先停止或等待完成"})")
            << c.name;
        // stopping() takes no state, so a stop accepted in one case would not be confined to that
        // case's ManagedState.
        EXPECT_FALSE(stopping()) << c.name;
        // The gates were released again.
        EXPECT_TRUE(data_gate.try_lock() && ai_gate.try_lock()) << c.name;
        // The try_lock calls above took both gates, and a mutex must not be destroyed while it is
        // locked.
        data_gate.unlock();
        ai_gate.unlock();
    }
}

// A cache operation admitted in this process shows in the status and holds the runtime up.
TEST(Dispatch, StatusAndStopReadTheCacheGate) {
    app::ManagedState state;
    auto app = std::make_shared<app::AppState>();
    app->ledger_path = testing::fresh_dir("cache-gate") / "agent-tasks.sqlite";
    state.manage(app);
    // With no callbacks set, a true maintenanceActive can come only from the cache operation
    // admitted below.
    state.emplace<RuntimeActivity>();
    // Dispatches a new status on each call, so the three checks read the value before, during and
    // after the operation.
    auto maintenance = [&] { return json::to_text(*dispatch(state, kEndpoint, "runtime_status", kNoArgs)->find("maintenanceActive")); };
    EXPECT_EQ(maintenance(), "false");
    auto admitted = cache_management::cache_operation_begin(*app, "verify", std::nullopt);
    ASSERT_TRUE(admitted) << admitted.error();
    EXPECT_EQ(maintenance(), "true");
    auto stop = dispatch(state, kEndpoint, "runtime_stop", kNoArgs);
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().find("code")->as_string(), "BACKGROUND_BUSY");
    EXPECT_FALSE(stopping());
    // Finishing goes by the operation id from the admission; until then the status stays true and
    // a stop is refused.
    cache_management::cache_operation_finish(admitted->operationId, "stopped", true);
    EXPECT_EQ(maintenance(), "false");
}

TEST(Dispatch, RoutedCommandsNeedASignedInAccountAndAKnownName) {
    app::ManagedState state;
    state.manage(std::make_shared<app::AppState>());
    // The command name is a valid one, so this refusal comes from the missing AccountSource.
    // Registering one below lets the later calls get past the sign-in check to the name check.
    EXPECT_EQ(dispatch(state, kEndpoint, "jobs_list", kNoArgs).error().find("code")->as_string(), "AUTH_REQUIRED");
    state.emplace<app::AccountSource>(app::AccountSource{[]() -> Result<std::string> { return std::string("u"); }});
    for (std::string_view name : {"approvals_grant", "background_status", "nothing"})
        EXPECT_EQ(json::to_text(dispatch(state, kEndpoint, name, kNoArgs).error()),
                  R"({"code":"BACKGROUND_COMMAND","message":"后台操作未开放"})")
            << name;
    // Arguments are decoded before a missing body is reported.
    EXPECT_EQ(dispatch(state, kEndpoint, "schedules_create", kNoArgs).error().find("code")->as_string(),
              "BACKGROUND_INPUT");
}

// Turns the router's callback into a plain return value. The responder must be called exactly
// once: a second call would throw from set_value, and with none the get below would wait forever.
app::InvokeReply invoke(const app::CallRouter& router, app::InvokeCall call, bool background_command = false) {
    std::promise<app::InvokeReply> reply;
    auto answered = reply.get_future();
    app::Responder responder([&reply](app::InvokeReply r) { reply.set_value(std::move(r)); });
    if (background_command) router.background_commands(std::move(call), responder);
    else router.forward(std::move(call), responder);
    // Blocking here also keeps the local promise alive until the responder, which holds it by
    // reference, has been called.
    return answered.get();
}

TEST(CallRouting, RawBytesAreRejectedAndAStopWithoutRuntimeKeepsTheClientRunning) {
    auto dir = testing::fresh_dir("routing");
    ClientOptions options;
    // A path inside the fresh directory where the test puts no program, since neither call below
    // should need a runtime.
    options.executable = dir / "never-launched";
    options.store = std::make_shared<platform::MemoryCredentialStore>();
    BackgroundClient client(dir, options);
    app::CallRouter router = call_router(client);
    EXPECT_TRUE(router.routes("jobs_list"));
    EXPECT_FALSE(router.routes("approvals_grant"));

    auto raw = invoke(router, {"jobs_list", app::RawBytes{{1, 2, 3}}, "main"});
    EXPECT_FALSE(raw.ok);
    EXPECT_EQ(raw.json, R"({"code":"BACKGROUND_INPUT","message":"后台任务需要结构化参数"})");
    EXPECT_FALSE(std::filesystem::exists(dir / "background.log"));

    // No endpoint: stopping answers the client's own error and leaves it running.
    auto stop = invoke(router, {"background_stop", json::Value(json::Object{}), "main"}, true);
    EXPECT_EQ(stop.json, R"({"code":"BACKGROUND_OFFLINE","message":"本机后台尚未运行"})");
    EXPECT_FALSE(client.stopped());
}

}  // namespace
}  // namespace tellan::background_runtime
