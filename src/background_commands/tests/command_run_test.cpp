// Starting, stopping and feeding commands: the checks of start, and real runs through the
// host script, Node.js and the agent runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "background_commands/command_store.hpp"
#include "background_commands/commands.hpp"
#include "fixture.hpp"

namespace tellan::background_commands {
namespace {

using namespace std::chrono_literals;
using records::BackgroundCommandDraft;
using testing::kConversation;
using testing::World;

// Follows commands from their start to a final status through the public operations. A start
// answers while the run goes on in the background, so the tests poll the stored record with
// wait_for and then let wait_idle see the registry empty. The Start tests need no working engine
// and look at checks, races and failures; the RealEngine tests run real programs and are skipped
// where the sandbox hides the build tree. Engine and Node.js are chosen through environment
// variables of the whole process, so a run has to be over before these change.
std::string code_of(const Result<json::Value>& r) { return r ? "ok" : r.error().code; }
std::string status_of(const json::Value& record) { return record.find("status")->as_string(); }

struct Prepared {
    std::string id;
    std::string hash;
};

// Returns the two values a start needs. It throws on a refusal because the ASSERT macros cannot be
// used in a function that returns a value. A second, different command in the same World needs a
// key of its own.
Prepared prepare_command(World& world, std::vector<std::string> command, std::string key = "key") {
    auto r = prepare(world.state, kConversation, key, BackgroundCommandDraft{"Run", std::move(command), {}, {}});
    if (!r) throw std::runtime_error(r.error().message);
    return {r->find("command")->find("id")->as_string(), r->find("command")->find("planHash")->as_string()};
}

// Reads the command until `done` holds for it; a minute covers a loaded machine.
json::Value wait_for(World& world, const std::string& id, const std::function<bool(const json::Value&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (true) {
        auto record = get(world.state, kConversation, id);
        if (!record) throw std::runtime_error(record.error().message);
        // At the deadline the last record is returned instead of an error, so the caller's own
        // check fails and can print the state in which the command was stuck.
        if (done(*record) || std::chrono::steady_clock::now() > deadline) return *record;
        std::this_thread::sleep_for(50ms);
    }
}

// interrupted is not listed: it is written when a store is opened after an earlier process, which
// these runs do not go through.
bool final_status(const json::Value& r) {
    auto s = status_of(r);
    return s == "completed" || s == "failed" || s == "cancelled";
}

// A final status in the record and the removal from the registry are separate steps, so the second
// is waited for on its own. Running out of time is silent; a test that depends on the result
// checks active_count afterwards.
void wait_idle(World& world) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (active_count(world.state) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
}

// The agent runtime installed by the project's npm folder, and Node.js from the machine.
class RealEngine : public ::testing::Test {
protected:
    // Runs before each test of the group, since the Start tests set and clear the same variables.
    // A skip here also keeps the test body from running.
    void SetUp() override {
        if (testing::sandbox_hides_build_tree()) GTEST_SKIP() << "the agent runtime's sandbox hides this build tree";
        ::setenv("TELLAN_CODEX_EXE", TELLAN_TEST_CODEX_EXE, 1);
        ::unsetenv("TELLAN_CODEX_NODE");
    }
};

TEST(Start, RefusesWhatTheConfirmationDoesNotCover) {
    World world("start-checks");
    auto planned = prepare_command(world, {"true"});
    std::string upper = planned.hash;
    // The capitals spell the same digest, yet the start must quote the hash exactly as it was
    // answered. The cast to unsigned char keeps toupper defined for any char value.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(start(world.state, kConversation, planned.id, upper, true).error(),
              CommandError("COMMAND_PLAN_CHANGED", "命令参数与确认记录不一致，请重新准备"));
    EXPECT_EQ(start(world.state, kConversation, planned.id, planned.hash, false).error(),
              CommandError("USER_CONFIRMATION_REQUIRED", "请在右侧后台命令中确认这条命令"));
    EXPECT_EQ(code_of(start(world.state, "conversation-2", planned.id, planned.hash, true)), "COMMAND_NOT_FOUND");

    // Static, because the leading + turns the lambda into a plain function pointer, which cannot
    // capture a local variable.
    static std::atomic<bool> stopping_now{true};
    world.state.emplace<CommandRuntime>(CommandRuntime{+[] { return stopping_now.load(); }, {}});
    EXPECT_EQ(start(world.state, kConversation, planned.id, planned.hash, true).error(),
              CommandError("BACKGROUND_STOPPING", "后台正在退出"));
    // Switched off again, or the starts below would meet this refusal instead of the ones they are
    // about.
    stopping_now = false;

    // The working folder replaced by a link to another place.
    std::filesystem::create_directories(world.workspace / "sub");
    // Prepared while "sub" is a real folder. The link put in its place afterwards has the same
    // path, so the plan hash still matches, and the change shows up only when the folder is
    // resolved again at the start.
    auto in_sub = prepare(world.state, kConversation, "key-sub", BackgroundCommandDraft{"Run", {"true"}, "sub", {}});
    ASSERT_TRUE(in_sub);
    std::filesystem::remove(world.workspace / "sub");
    std::filesystem::create_directories(world.root / "elsewhere");
    std::filesystem::create_directory_symlink(world.root / "elsewhere", world.workspace / "sub");
    const auto& cmd = *in_sub->find("command");
    EXPECT_EQ(start(world.state, kConversation, cmd.find("id")->as_string(), cmd.find("planHash")->as_string(), true)
                  .error(),
              CommandError("COMMAND_WORKSPACE_CHANGED", "工作区位置发生变化，请重新准备命令"));

    // A planned command stops without ever running; stopping again changes nothing.
    auto cancelled = stop(world.state, kConversation, planned.id);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(status_of(*cancelled), "cancelled");
    EXPECT_FALSE(cancelled->find("finishedAt")->is_null());
    // Compares the whole record, finishedAt included: the second stop finds a cancelled command
    // and changes nothing.
    EXPECT_EQ(*stop(world.state, kConversation, planned.id), *cancelled);
    // Cancelled, it will not run: a start, confirmed or not, answers the record as it is, and
    // a decline finds it no longer waiting; neither changes it.
    for (const bool confirmed : {true, false}) {
        auto again = start(world.state, kConversation, planned.id, planned.hash, confirmed);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *cancelled) << confirmed;
    }
    EXPECT_EQ(stop(world.state, kConversation, planned.id, "planned").error(),
              CommandError("COMMAND_STATE_CHANGED", "命令已不在等待确认，请查看它现在的状态"));
    // Read afresh, to show that neither the repeated starts nor the refused decline changed the
    // row. Single fields are compared because get adds the output, so the whole records would
    // differ.
    const auto after = *get(world.state, kConversation, planned.id);
    EXPECT_EQ(status_of(after), "cancelled");
    EXPECT_EQ(*after.find("finishedAt"), *cancelled->find("finishedAt"));
    EXPECT_EQ(write(world.state, kConversation, planned.id, "x", false).error(),
              CommandError("COMMAND_NOT_RUNNING", "命令尚未运行或已结束，请刷新状态"));
    EXPECT_EQ(active_count(world.state), 0u);

    // A moved workspace folder.
    auto other = prepare_command(world, {"true"}, "key-moved");
    // The command was prepared while the folder still stood, so the refusal comes from the start's
    // own look at the workspace.
    std::filesystem::rename(world.workspace, world.root / "moved");
    EXPECT_EQ(start(world.state, kConversation, other.id, other.hash, true).error(),
              CommandError("WORKSPACE_READ_FAILED", "工作区不存在"));
}

// The card's decline (a stop of a command that still waits) and the panel's approval of the
// same command, at once, many times over: one outcome each time, in the record and in both
// answers; a decline that comes second is refused as no longer waiting, a start that comes
// second answers the cancelled record.
TEST(Start, ADeclineAndAnApprovalOfTheSameCommandGiveOneOutcome) {
    World world("decline-race");
    // A started command fails at once: the race is about who moves it first, not about its run.
    ::setenv("TELLAN_CODEX_EXE", "/nonexistent/codex", 1);
    const CommandError waiting_no_more("COMMAND_STATE_CHANGED", "命令已不在等待确认，请查看它现在的状态");
    int approvals = 0;
    int declines = 0;
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        auto planned = prepare_command(world, {"true"}, "race-" + std::to_string(round));
        std::atomic<int> ready = 0;
        // Both threads count themselves in and spin until the count is 2, so that start and stop
        // set out at nearly the same moment. Without this the thread created first would tend to
        // win, and the other order would hardly be tried.
        const auto together = [&] {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
        };
        // Placeholders that the threads overwrite. Each thread writes its own variable and the
        // test reads both after the joins, so no lock is needed.
        Result<json::Value> started = std::unexpected(CommandError{});
        Result<json::Value> stopped = std::unexpected(CommandError{});
        std::thread panel([&] {
            together();
            started = start(world.state, kConversation, planned.id, planned.hash, true);
        });
        std::thread card([&] {
            together();
            stopped = stop(world.state, kConversation, planned.id, "planned");
        });
        panel.join();
        card.join();
        // A cancelled command passes at the first read; an approved one is waited for until its
        // run has failed.
        const auto record = wait_for(world, planned.id, [](const json::Value& r) { return status_of(r) != "queued" && status_of(r) != "running"; });
        // A start refuses neither way: it queues the command or answers it cancelled.
        ASSERT_TRUE(started) << started.error();
        // The answer of the start tells who came first. Queued means the approval won, so the
        // decline must have been refused, and the record must show a start time and the failure
        // caused by the missing engine.
        if (status_of(*started) == "queued") {
            ++approvals;
            ASSERT_FALSE(stopped);
            EXPECT_EQ(stopped.error(), waiting_no_more);
            EXPECT_FALSE(record.find("startedAt")->is_null());
            EXPECT_EQ(status_of(record), "failed");
        } else {
            ++declines;
            ASSERT_TRUE(stopped) << stopped.error();
            // The start came second: it answers the cancelled record unchanged.
            EXPECT_EQ(*started, *stopped);
            EXPECT_EQ(status_of(*stopped), "cancelled");
            EXPECT_EQ(status_of(record), "cancelled");
            // Queueing sets startedAt and no later step clears it, so a null here shows that the
            // late start did not queue the command even for a moment.
            EXPECT_TRUE(record.find("startedAt")->is_null());
        }
    }
    // How the 60 rounds divide is left open, since thread scheduling decides it.
    EXPECT_EQ(approvals + declines, 60);
    // A run still under way could look up the engine after the variable is cleared and find
    // another one.
    wait_idle(world);
    ::unsetenv("TELLAN_CODEX_EXE");
}

TEST(Start, ARunThatCannotReachItsEngineEndsFailedWithTheReason) {
    struct Case {
        const char* codex;  // TELLAN_CODEX_EXE
        const char* node;   // TELLAN_CODEX_NODE
        CommandError error;
    };
    // The cases get further one by one: no engine, then an engine without Node.js, then /bin/false
    // in its place, which does start but exits at once without saying anything.
    const Case cases[] = {
        {"/nonexistent/codex", "", {"CODEX_UNAVAILABLE", "未找到配套 Codex 引擎"}},
        {TELLAN_TEST_CODEX_EXE, "/nonexistent/node", {"COMMAND_RUNTIME_MISSING", "后台命令需要配套的 Node 和 Codex 运行环境"}},
        {TELLAN_TEST_CODEX_EXE, "/bin/false", {"COMMAND_ENGINE_EXITED", "后台命令连接已中断，请核对文件和执行记录"}},
    };
    // An engine that ends at once may be seen to exit before its connection is seen to close.
    const CommandError exited{"COMMAND_ENGINE_EXITED", "命令进程已退出，请刷新状态"};
    World world("unreachable", WorkspacePermission::fullAccess);
    int n = 0;
    for (const auto& c : cases) {
        ::setenv("TELLAN_CODEX_EXE", c.codex, 1);
        // An empty entry means that the variable is removed, not that it is set to an empty value.
        if (*c.node) ::setenv("TELLAN_CODEX_NODE", c.node, 1);
        else ::unsetenv("TELLAN_CODEX_NODE");
        auto planned = prepare_command(world, {"true"}, "key-" + std::to_string(n++));
        // Full access: no confirmation needed.
        auto queued = start(world.state, kConversation, planned.id, planned.hash, false);
        ASSERT_TRUE(queued) << queued.error();
        // The start itself succeeds although the engine cannot be reached: that is found out by
        // the background run, and the reason lands in the record.
        EXPECT_EQ(status_of(*queued), "queued");
        auto done = wait_for(world, planned.id, final_status);
        EXPECT_EQ(status_of(done), "failed") << c.error.code;
        const auto error = json::to_text(*done.find("error"));
        // Where COMMAND_ENGINE_EXITED is expected, either of its two messages passes; the other
        // codes have one permitted text. Comparing the serialized form also catches extra fields.
        if (c.error.code != exited.code || error != json::to_text(json::object({{"code", exited.code}, {"message", exited.message}}))) {
            EXPECT_EQ(error, json::to_text(json::object({{"code", c.error.code}, {"message", c.error.message}})));
        }
        // The next case changes the environment variables, so this run must be gone first.
        wait_idle(world);
        EXPECT_EQ(active_count(world.state), 0u);
    }
    ::unsetenv("TELLAN_CODEX_NODE");
}

TEST_F(RealEngine, LargeOutputIsCutAtTheCapAndTheExitCodeIsKept) {
    World world("large");
    // Sends 300,000 bytes to stdout, more than the cap, then a short line to stderr, and exits
    // with 3. One run thus shows that cutting stdout costs neither the other stream nor the exit
    // code.
    auto planned = prepare_command(world, {"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x; echo oops >&2; exit 3"});
    auto queued = start(world.state, kConversation, planned.id, planned.hash, true);
    ASSERT_TRUE(queued) << queued.error();
    // A repeated start starts nothing.
    EXPECT_NE(status_of(*start(world.state, kConversation, planned.id, planned.hash, true)), "planned");
    auto done = wait_for(world, planned.id, final_status);
    // A program that ran to its end still counts as failed when its exit code is not 0.
    ASSERT_EQ(status_of(done), "failed") << json::to_text(done);
    EXPECT_EQ(done.find("exitCode")->as_u64(), 3u);
    EXPECT_TRUE(done.find("outputTruncated")->as_bool());
    EXPECT_EQ(done.find("stdout")->as_string(), std::string(kOutputCap, 'x'));
    EXPECT_EQ(done.find("stderr")->as_string(), "oops\n");
    EXPECT_TRUE(std::filesystem::exists(world.app().data_dir / "background-commands" / planned.id /
                                        "managed-command-host.mjs"));
    wait_idle(world);
    EXPECT_EQ(active_count(world.state), 0u);
}

TEST_F(RealEngine, InputReachesTheCommandAndClosingItEndsTheRead) {
    World world("stdin");
    // The shell takes one line and then cat reads until the end of input, so the command cannot
    // complete unless closing stdin really reaches it.
    auto planned = prepare_command(world, {"sh", "-c", "read line; echo got:$line; cat"});
    ASSERT_TRUE(start(world.state, kConversation, planned.id, planned.hash, true));
    // Input needs a running process, so the test waits until the command has left the queue.
    auto running = wait_for(world, planned.id, [](const json::Value& r) { return status_of(r) != "queued"; });
    ASSERT_EQ(status_of(running), "running") << json::to_text(running);
    // 64 KiB is 65,536 bytes, so this is the smallest input over the limit. It is refused as a
    // whole: the stdout checked below holds nothing of it.
    EXPECT_EQ(write(world.state, kConversation, planned.id, std::string(65537, 'a'), false).error(),
              CommandError("COMMAND_INPUT_INVALID", "单次命令输入不能超过 64 KiB"));
    auto first = write(world.state, kConversation, planned.id, "abc\n", false);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(json::to_text(*first), R"({"accepted":true,"commandId":")" + planned.id + R"(","stdinClosed":false})");
    // No input together with the close flag shuts stdin without sending a byte.
    auto closing = write(world.state, kConversation, planned.id, std::nullopt, true);
    ASSERT_TRUE(closing) << closing.error();
    EXPECT_TRUE(closing->find("stdinClosed")->as_bool());
    auto done = wait_for(world, planned.id, final_status);
    EXPECT_EQ(status_of(done), "completed") << json::to_text(done);
    EXPECT_EQ(done.find("stdout")->as_string(), "got:abc\n");
    wait_idle(world);
    EXPECT_EQ(write(world.state, kConversation, planned.id, "late", false).error().code, "COMMAND_NOT_RUNNING");
}

TEST_F(RealEngine, AStopEndsARunningCommandCancelled) {
    World world("stop");
    // The echoed word proves that the shell is up before the stop arrives; a stop during the
    // queueing would test another path. The sleep keeps the command alive long enough to be
    // stopped.
    auto planned = prepare_command(world, {"sh", "-c", "echo begun; sleep 60"});
    ASSERT_TRUE(start(world.state, kConversation, planned.id, planned.hash, true));
    auto begun = wait_for(world, planned.id, [](const json::Value& r) { return r.find("stdout")->as_string() != ""; });
    ASSERT_EQ(status_of(begun), "running") << json::to_text(begun);
    auto stopping = stop(world.state, kConversation, planned.id);
    ASSERT_TRUE(stopping) << stopping.error();
    // The stop answers before the process has ended. The later cancelled is written by
    // finish_command, which puts a stop request above the exit code.
    EXPECT_EQ(status_of(*stopping), "stopping");
    auto done = wait_for(world, planned.id, final_status);
    EXPECT_EQ(status_of(done), "cancelled") << json::to_text(done);
    wait_idle(world);
    EXPECT_EQ(active_count(world.state), 0u);
}

TEST_F(RealEngine, TheSandboxKeepsWritesInsideTheWorkspace) {
    World world("sandbox");
    auto outside = world.root / "outside";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directory_symlink(outside, world.workspace / "link");
    // The && ties the writes together: the second runs if the first succeeded. The failed status
    // therefore comes with inside.txt present, which shows that the write through the link was
    // refused and not the one in the workspace.
    auto planned = prepare_command(world, {"sh", "-c", "echo in > inside.txt && echo out > link/escaped.txt"});
    ASSERT_TRUE(start(world.state, kConversation, planned.id, planned.hash, true));
    auto done = wait_for(world, planned.id, final_status);
    EXPECT_EQ(status_of(done), "failed") << json::to_text(done);
    EXPECT_TRUE(std::filesystem::exists(world.workspace / "inside.txt"));
    EXPECT_FALSE(std::filesystem::exists(outside / "escaped.txt"));
    wait_idle(world);
}

// The command's runtime is given the bridge token here, so that neither the host's allow-listed
// environment nor the runtime's own exclude may let it through.
TEST_F(RealEngine, ACommandDoesNotSeeTheBridgeToken) {
    World world("environment");
    ::setenv("TELLAN_CODEX_BRIDGE_TOKEN", "bridge-token-value", 1);
    auto planned = prepare_command(world, {"env"});
    ASSERT_TRUE(start(world.state, kConversation, planned.id, planned.hash, true));
    auto done = wait_for(world, planned.id, final_status);
    ::unsetenv("TELLAN_CODEX_BRIDGE_TOKEN");
    const std::string output = done.find("stdout")->as_string();
    EXPECT_EQ(status_of(done), "completed") << json::to_text(done);
    // A positive check first: an empty output would pass the two tests for absence that follow.
    EXPECT_NE(output.find("PATH="), std::string::npos) << output;
    EXPECT_EQ(output.find("TELLAN_CODEX_BRIDGE_TOKEN"), std::string::npos) << output;
    // The value is searched for as well, in case it came through under another name.
    EXPECT_EQ(output.find("bridge-token-value"), std::string::npos) << output;
    wait_idle(world);
}

TEST_F(RealEngine, ACommandReadsTheWorkspaceButNeitherTheDataFolderNorTheUsersSecrets) {
    World world("confined");
    std::ofstream(world.workspace / "notes.txt") << "workspace-notes";
    std::ofstream(world.app().data_dir / "ledger-secret.txt") << "data-folder-secret";
    std::filesystem::create_directories(world.root / "home" / ".ssh");
    std::ofstream(world.root / "home" / ".ssh" / "id_test") << "ssh-private-key";
    // The parts are joined by semicolons, so a refused cat does not keep the later ones from
    // running, and a single run answers for readable and unreadable places alike. For
    // /etc/hostname the content is thrown away and a fixed word reports success.
    const std::string script = "cat notes.txt; cat " + (world.app().data_dir / "ledger-secret.txt").string() +
                               "; cat " + (world.root / "home" / ".ssh" / "id_test").string() +
                               "; cat /etc/hostname >/dev/null && echo system-readable"
                               "; t=$(mktemp) && echo temporary > \"$t\" && cat \"$t\"";
    auto planned = prepare_command(world, {"sh", "-c", script});
    ASSERT_TRUE(start(world.state, kConversation, planned.id, planned.hash, true));
    auto done = wait_for(world, planned.id, final_status);
    const std::string output = done.find("stdout")->as_string();
    EXPECT_NE(output.find("workspace-notes"), std::string::npos) << json::to_text(done);
    EXPECT_NE(output.find("system-readable"), std::string::npos) << json::to_text(done);
    // Temporary files go to the command's own folder, since the shared one is out of reach.
    EXPECT_NE(output.find("temporary"), std::string::npos) << json::to_text(done);
    // The marker texts are unique to their files, so finding one in stdout would mean that the
    // file was read.
    EXPECT_EQ(output.find("data-folder-secret"), std::string::npos) << output;
    EXPECT_EQ(output.find("ssh-private-key"), std::string::npos) << output;
    // The file name in the error output shows that cat did try the file and failed, so the missing
    // text above is not due to a script that ended early.
    EXPECT_NE(done.find("stderr")->as_string().find("ledger-secret.txt"), std::string::npos) << json::to_text(done);
    wait_idle(world);
}

}  // namespace
}  // namespace tellan::background_commands
