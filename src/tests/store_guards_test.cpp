// The desktop process's store guards over the agent runtime and the background runtime's
// agent tasks, as a backup or an install takes them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "background_runtime/client.hpp"
#include "background_runtime/server.hpp"
#include "codex_runtime/codex_state.hpp"
#include "desktop_backups/quiet_stores.hpp"
#include "desktop_program.hpp"
#include "tellan/platform/credential_store.hpp"

namespace tellan {
namespace store_guards_test {

// Runs the program's "store guards" step on a hand-built state and then calls with_quiet_stores as
// a backup would, with a body that records whether it ran. The first test drives the agent runtime
// in the same process: a turn blocks the body, and the body in its turn blocks new turns. The
// second gives the desktop and the background runtime a state each and lets them talk through a
// real client and command server, which must share a directory and a credential store to find each
// other.
std::filesystem::path guards_dir(const std::string& name) {
    auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "store-guards-data" /
               (std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// A failed ASSERT returns from this helper alone, and only a void function may contain one. The
// calling test goes on, with the failure recorded.
void run_store_guards_step(app::ManagedState& state, const app::AppState& app) {
    auto steps = desktop_setup_steps();
    auto step = std::find_if(steps.desktop.begin(), steps.desktop.end(),
                             [](const app::SetupStep& s) { return s.name == "store guards"; });
    ASSERT_NE(step, steps.desktop.end());
    ASSERT_TRUE(step->run(state, app));
}

// These texts are handed to with_quiet_stores, and the one that comes back in the error tells
// whether a reply or cache maintenance caused the refusal.
const std::string kReplyBusy = "请等当前回复结束后再备份记录。";
const std::string kCacheBusy = "请等缓存维护结束后再备份记录。";

// Success gives an empty string and an error gives code and message joined by a space, such as
// "UPDATE_BACKUP failed". Both fields must be present in the error, because the results of find()
// are dereferenced unchecked.
std::string code_of(const desktop_backups::Answer& answer) {
    return answer ? "" : answer.error().find("code")->as_string() + " " + answer.error().find("message")->as_string();
}

TEST(StoreGuards, ARunningTurnRefusesTheBackupAndTheBackupHoldsNewTurnsOutAndEndsTheHosts) {
    app::ManagedState state;
    auto app = std::make_shared<app::AppState>();
    state.manage(app);
    auto codex = std::make_shared<codex_runtime::CodexState>(guards_dir("turns"));
    state.manage(codex);
    run_store_guards_step(state, *app);

    // A turn in progress: refused with the reply message, and the body never runs.
    auto turn = codex_runtime::admit_conversation(codex->busy, "owner:c1", true, "busy");
    ASSERT_TRUE(turn);
    bool ran = false;
    auto refused = desktop_backups::with_quiet_stores(state, kReplyBusy, kCacheBusy, [&]() -> desktop_backups::Answer {
        ran = true;
        return json::Value(true);
    });
    EXPECT_EQ(code_of(refused), "UPDATE_TASKS_ACTIVE " + kReplyBusy);
    EXPECT_FALSE(ran);
    // Gives the admission back. While it is held the next backup would be refused like the first.
    turn->reset();

    // While the body runs no turn is admitted and the pooled hosts are gone; a failing body
    // still lets turns in afterwards.
    codex->hosts->hosts.emplace("owner:c2", nullptr);
    auto failed = desktop_backups::with_quiet_stores(state, kReplyBusy, kCacheBusy, [&]() -> desktop_backups::Answer {
        ran = true;
        // The entry added above has a null host, which is enough here because the check only looks
        // at whether the pool has been emptied.
        EXPECT_TRUE(codex->hosts->hosts.empty());
        // No turn is running at this point, so the busy state comes from the backup's own hold.
        EXPECT_TRUE(codex_runtime::agent_runtime_busy(*codex));
        auto held_out = codex_runtime::admit_conversation(codex->busy, "owner:c3", true, "busy");
        EXPECT_FALSE(held_out);
        if (!held_out) {
            EXPECT_EQ(held_out.error().message, "应用正在准备更新，请稍后发送。");
        }
        return std::unexpected(desktop_backups::error_json(CommandError("UPDATE_BACKUP", "failed")));
    });
    // The refused attempt left this flag false, so it can only have been set by the second body.
    EXPECT_TRUE(ran);
    EXPECT_EQ(code_of(failed), "UPDATE_BACKUP failed");
    EXPECT_FALSE(codex_runtime::agent_runtime_busy(*codex));
    // The same conversation that was held out during the body is admitted now, which shows the
    // hold is released on the error path too.
    EXPECT_TRUE(codex_runtime::admit_conversation(codex->busy, "owner:c3", true, "busy"));
}

TEST(StoreGuards, AgentTasksOfTheBackgroundRuntimeRefuseTheBackupAndNoRuntimeRunsNone) {
    auto dir = guards_dir("tasks");
    auto store = std::make_shared<platform::MemoryCredentialStore>();

    app::ManagedState desktop;
    auto app = std::make_shared<app::AppState>();
    desktop.manage(app);
    background_runtime::ClientOptions options;
    // The server's token vault below is built on the same store and directory, so the client can
    // present the token the server expects.
    options.store = store;
    desktop.emplace<background_runtime::BackgroundClient>(dir, options);
    run_store_guards_step(desktop, *app);
    const auto& guards = desktop.get<desktop_backups::StoreGuards>();
    ASSERT_TRUE(guards.running_agent_tasks);
    // No runtime has published its endpoint: nothing to wait for here.
    EXPECT_EQ(guards.running_agent_tasks(), 0u);

    app::ManagedState runtime;
    runtime.manage(std::make_shared<app::AppState>());
    std::uint64_t tasks = 2;
    // The counter is captured by reference, so later changes to the variable alter what the
    // running server reports. It must outlive the server, which is stopped at the end of the test.
    runtime.emplace<background_runtime::RuntimeActivity>(
        background_runtime::RuntimeActivity{{}, {}, {}, [&] { return tasks; }, {}, {}});
    auto server = background_runtime::CommandServer::start(runtime, {dir, background_runtime::TokenVault(dir, store), {}});
    ASSERT_TRUE(server) << server.error();

    // This is the same guard object that answered 0 before the server started, so the count is
    // asked for on each call and not fixed at set-up.
    EXPECT_EQ(guards.running_agent_tasks(), 2u);
    bool ran = false;
    auto refused = desktop_backups::with_quiet_stores(desktop, kReplyBusy, kCacheBusy, [&]() -> desktop_backups::Answer {
        ran = true;
        return json::Value(true);
    });
    // Running agent tasks are reported with the reply message, just like a turn in this process,
    // and not with the cache message.
    EXPECT_EQ(code_of(refused), "UPDATE_TASKS_ACTIVE " + kReplyBusy);
    EXPECT_FALSE(ran);
    // The refusal left the runtime running.
    auto status = desktop.get<background_runtime::BackgroundClient>().observe();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->find("running")->as_bool());

    tasks = 0;
    EXPECT_EQ(guards.running_agent_tasks(), 0u);
    (*server)->stop();
}

}  // namespace store_guards_test
}  // namespace tellan
