// Background commands through a real background runtime: a prepare lost to kill -9 is not
// repeated and its key still yields one command; a command running when the runtime dies
// leaves no process and reads interrupted in the next runtime.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string_view>
#include <thread>

#include <sqlite3.h>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "background_commands/tests/fixture.hpp"
#include "background_runtime/client.hpp"
#include "fixture.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::background_runtime {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kProgram = TELLAN_AGENT_TEST_ACCOUNT;
constexpr const char* kConversation = "conversation-1";

bool eventually(const std::function<bool()>& condition, std::chrono::seconds within = 30s) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Processes running `sleep MARKER`, as the sleep itself or the shell's script: whole words,
// so another process whose arguments merely begin with the same digits is not taken for it.
bool any_process_with(const std::string& marker) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        std::string_view rest = text;
        while (!rest.empty()) {
            const auto end = rest.find('\0');
            const std::string_view argument = rest.substr(0, end);
            if (argument == marker || argument.find("sleep " + marker + ";") != std::string_view::npos) return true;
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    return false;
}

std::string code_of_stop(const BackgroundClient& c) {
    auto stop = c.request("runtime_stop", json::Value(json::Object{}), 5s);
    if (stop) return "ok";
    return stop.error().find("code")->as_string();
}

class CommandRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        workspace_ = dir_.parent_path() / (dir_.filename().string() + "-workspace");
        std::filesystem::create_directories(workspace_);
        // The conversation's workspace, bound for the account the test program signs in.
        app::ManagedState state;
        auto app = std::make_shared<app::AppState>();
        app->data_dir = dir_;
        state.manage(app);
        state.emplace<app::AccountSource>(
            app::AccountSource{[]() -> Result<std::string> { return std::string("test-account"); }});
        ASSERT_TRUE(app::save_workspace_settings(*app, state, kConversation, workspace_.string(),
                                                 WorkspacePermission::confirmEach));
        ::setenv("TELLAN_CODEX_EXE", TELLAN_TEST_CODEX_EXE, 1);
    }
    void TearDown() override {
        if (auto endpoint = BackgroundClient(dir_).endpoint()) ::kill(static_cast<pid_t>(endpoint->pid), SIGKILL);
    }
    BackgroundClient client() const {
        ClientOptions options;
        options.fingerprint = fingerprint_of(kProgram);
        options.executable = kProgram;
        return BackgroundClient(dir_, std::move(options));
    }
    static json::Value args(const std::string& text) { return json::parse(text).value(); }

    std::filesystem::path dir_;
    std::filesystem::path workspace_;
};

const std::string kPrepare =
    R"({"conversationId":"conversation-1","idempotencyKey":"key-1","draft":{"title":"Wait","command":["true"]}})";

TEST_F(CommandRuntime, APrepareLostToKillNineIsNotRepeatedAndItsKeyYieldsOneCommand) {
    BackgroundClient c = client();
    Outcome status = c.ensure();
    ASSERT_TRUE(status) << json::to_text(status.error());
    const auto first = static_cast<pid_t>(status->find("pid")->as_u64());

    // The test holds the ledger's write lock, so the prepare waits at its insert.
    const auto ledger_path = dir_ / "agent-tasks.sqlite";
    sqlite3* ledger = nullptr;
    ASSERT_EQ(sqlite3_open(ledger_path.c_str(), &ledger), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(ledger, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    auto pending = std::async(std::launch::async, [&] { return c.call("background_command_prepare", args(kPrepare)); });
    // Answered at once unless it waits for the lock (the runtime holds the ledger open anyway).
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(pending.wait_for(0ms), std::future_status::timeout) << "the prepare did not wait for the ledger";
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    Outcome lost = pending.get();
    sqlite3_exec(ledger, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(ledger);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().find("code")->as_string(), "BACKGROUND_UNCERTAIN");

    // The same key again: a new runtime, one command.
    auto again = c.call("background_command_prepare", args(kPrepare));
    ASSERT_TRUE(again) << json::to_text(again.error());
    EXPECT_NE(c.endpoint()->pid, static_cast<std::uint32_t>(first));
    auto repeat = c.call("background_command_prepare", args(kPrepare));
    ASSERT_TRUE(repeat);
    EXPECT_EQ(*repeat->find("command")->find("id"), *again->find("command")->find("id"));
    auto page = c.call("background_command_list", args(R"({"conversationId":"conversation-1"})"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->find("total")->as_u64(), 1u);
}

TEST_F(CommandRuntime, ACommandRunningWhenTheRuntimeDiesLeavesNoProcessAndReadsInterrupted) {
    if (background_commands::testing::sandbox_hides_build_tree())
        GTEST_SKIP() << "the agent runtime's sandbox hides this build tree";
    BackgroundClient c = client();
    // A sleep whose length names this test, in the shell's script and in the sleep itself.
    const std::string marker = "1000." + std::to_string(::getpid());
    auto prepared = c.call(
        "background_command_prepare",
        json::object({{"conversationId", kConversation},
                      {"idempotencyKey", "key-run"},
                      {"draft", json::object({{"title", "Sleep"},
                                              {"command", json::array({"sh", "-c", "echo up; sleep " + marker + "; echo late"})}})}}));
    ASSERT_TRUE(prepared) << json::to_text(prepared.error());
    const auto& command = *prepared->find("command");
    const auto id = command.find("id")->as_string();
    auto started = c.call("background_command_start",
                          json::object({{"conversationId", kConversation},
                                        {"commandId", id},
                                        {"planHash", *command.find("planHash")},
                                        {"confirmed", true}}));
    ASSERT_TRUE(started) << json::to_text(started.error());
    const json::Value get_args = json::object({{"conversationId", kConversation}, {"commandId", id}});
    ASSERT_TRUE(eventually([&] {
        auto record = c.call("background_command_get", get_args);
        return record && record->find("stdout")->as_string() == "up\n";
    })) << "the command never ran";
    EXPECT_EQ(c.observe()->find("activeCommands")->as_u64(), 1u);
    // A stop is refused while the command runs.
    EXPECT_EQ(code_of_stop(c), "BACKGROUND_BUSY");

    ASSERT_TRUE(any_process_with(marker)) << "the sleep is not seen running";
    const auto runtime = static_cast<pid_t>(c.endpoint()->pid);
    ASSERT_EQ(::kill(runtime, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return !any_process_with(marker); })) << "the command outlived its runtime";

    auto record = c.call("background_command_get", get_args);
    ASSERT_TRUE(record) << json::to_text(record.error());
    EXPECT_EQ(record->find("status")->as_string(), "interrupted");
    EXPECT_EQ(record->find("error")->find("code")->as_string(), "COMMAND_INTERRUPTED");
    EXPECT_NE(c.endpoint()->pid, static_cast<std::uint32_t>(runtime));
}

}  // namespace
}  // namespace tellan::background_runtime

namespace tellan::background_runtime {
namespace {

// A window turn's tool sent to the runtime runs in the runtime's own executor: what it
// prepares is the runtime's record, the workspace's permission holds, and the tools a window
// turn serves beyond the executor's table are answered.
TEST_F(CommandRuntime, AWindowTurnsToolRunsInTheRuntimesExecutor) {
    BackgroundClient c = client();
    const auto tool = [&](std::string name, json::Value arguments) {
        return c.call("native_tool_run", json::object({{"conversationId", kConversation},
                                                       {"tool", name},
                                                       {"arguments", std::move(arguments)},
                                                       {"executionKey", "codex:run-1:op-" + name}}));
    };
    auto prepared = tool("background_command_prepare", args(R"({"title":"List","command":["true"]})"));
    ASSERT_TRUE(prepared) << json::to_text(prepared.error());
    const json::Value& command = *prepared->find("command");
    // The agent's view: the workspace by its name only.
    EXPECT_EQ(command.find("workspace")->as_string(), workspace_.filename().string());
    auto stored = c.call("background_command_get",
                         json::object({{"conversationId", kConversation}, {"commandId", *command.find("id")}}));
    ASSERT_TRUE(stored) << json::to_text(stored.error());
    EXPECT_EQ(*stored->find("planHash"), *command.find("planHash"));

    auto started = tool("background_command_start",
                        json::object({{"commandId", *command.find("id")}, {"planHash", *command.find("planHash")}}));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().find("code")->as_string(), "USER_CONFIRMATION_REQUIRED");
    auto schedules = tool("data_schedules_list", json::Value(json::Object{}));
    ASSERT_TRUE(schedules) << json::to_text(schedules.error());
    EXPECT_EQ(json::to_text(*schedules), R"({"runs":[],"schedules":[]})");
}

}  // namespace
}  // namespace tellan::background_runtime
