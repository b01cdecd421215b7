// The background-command tools: the output excerpt, the refusals of prepare and start, the
// pages, and a real command started by the tool inside the engine's sandbox.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "background_commands/command_store.hpp"
#include "background_commands/commands.hpp"
#include "background_commands/tests/fixture.hpp"  // sandbox_hides_build_tree
#include "headless_tools/background_command_tools.hpp"
#include "headless_fixture.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::headless_tools {
namespace {

namespace bc = background_commands;
using namespace std::chrono_literals;
using testing::shown;

// The calls go through the shared fixture, on the background commands' own process state,
// whose folders lie in the build tree where the agent runtime's sandbox can reach them.
class BackgroundCommandTools : public testing::HeadlessTest {
protected:
    // The base fixture is set up first and is then attached to this world's state, workspace and
    // conversation. Commands made through run_json and commands made directly with bc::prepare on
    // world.state therefore end up in one list, which the paging test below counts on.
    void SetUp() override {
        HeadlessTest::SetUp();
        attach(world.state, world.workspace, bc::testing::kConversation);
    }

    // The running test's name is passed to the world. Reading it in a member initialiser works
    // because gtest sets the current test before it constructs the fixture.
    bc::testing::World world{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// The count n is in units and not in bytes: a unit of one three-byte character repeated 12000
// times gives 36000 bytes. With n at zero the result is empty.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(BackgroundCommandView, KeepsTheLastCharactersOfEachStream) {
    struct Case {
        const char* name;
        std::string out, err;
        std::string expect_out;
        bool truncated;
    };
    // The limit is 12000 characters for a stream, and what goes is the start. "b" followed by
    // 12000 "a" is 12001 characters, so the "b" is dropped. The Chinese row is 12001 characters in
    // 36003 bytes and must keep 12000 of them; a limit counted in bytes would keep about 4000 and
    // could split a character.
    const Case cases[] = {
        {"exactly the limit", repeat("a", 12000), "", repeat("a", 12000), false},
        {"one over", "b" + repeat("a", 12000), "", repeat("a", 12000), true},
        {"characters, not bytes", "中" + repeat("文", 12000), "", repeat("文", 12000), true},
        {"a cut error stream", "short", repeat("e", 12001), "short", true},
    };
    for (const auto& c : cases) {
        auto view = tool_background_command_view(
            json::Value(json::Object{{"id", "c"}, {"stdout", c.out}, {"stderr", c.err}}));
        EXPECT_EQ(view["stdout"].as_string(), c.expect_out) << c.name;
        // One flag serves both streams. In the last row stdout comes back whole as "short" and the
        // flag is still true, because stderr was one character too long.
        EXPECT_EQ(view["outputExcerptTruncated"], json::Value(c.truncated)) << c.name;
    }
}

TEST_F(BackgroundCommandTools, PrepareAndStartRefusalsAndPages) {
    // A cwd key is refused even with the harmless value ".", which is the very folder the accepted
    // command reports below.
    EXPECT_EQ(shown(run_json("background_command_prepare", R"({"title":"t","command":["ls"],"cwd":"."})")),
              "COMMAND_INPUT_INVALID 后台命令参数无效");
    // The command must be an array of arguments; a plain string is refused and not split into
    // words.
    EXPECT_EQ(shown(run_json("background_command_prepare", R"({"title":"t","command":"ls"})")),
              "COMMAND_INPUT_INVALID 后台命令参数无效");
    const auto prepared = run_json("background_command_prepare", R"({"title":"List","command":["ls","-l"]})");
    ASSERT_TRUE(prepared) << shown(prepared);
    // This binds by reference, so prepared stays a named local for as long as the id and the
    // planHash are read from it.
    const auto& command = (*prepared)["command"];
    EXPECT_EQ((*prepared)["permission"], json::Value("confirmEach"));
    EXPECT_EQ(command["cwd"], json::Value("."));
    // A start names the command and repeats the planHash it was prepared with. The doubled braces
    // are fmt's escape for literal JSON braces.
    const std::string start = fmt::format(R"({{"commandId":"{}","planHash":"{}"}})", command["id"].as_string(),
                                          command["planHash"].as_string());
    // A confirm-each workspace never starts a command from a run without a window.
    EXPECT_EQ(run_json("background_command_start", start).error().code, "USER_CONFIRMATION_REQUIRED");
    // The refused start must leave the command as it was, still planned and not failed or
    // cancelled.
    EXPECT_EQ(run_json("background_command_get", fmt::format(R"({{"commandId":"{}"}})", command["id"].as_string()))
                  .value()["status"],
              json::Value("planned"));

    // The loop begins at 1 because one command is already prepared: 1 + 119 gives the total of 120
    // that the pages report.
    for (int i = 1; i < 120; ++i)
        ASSERT_TRUE(bc::prepare(world.state, conversation_, fmt::format("key-{}", i),
                                records::BackgroundCommandDraft{fmt::format("Run {}", i), {"true"}, {}, {}}));
    struct Page {
        const char* args;
        std::size_t count;
        const char* next;
    };
    // A page holds 50 commands. Offset 0 returns 50 and points to 50, offset 100 returns the last
    // 20 with no next offset, and offset 500 lies past the end and gives an empty page instead of
    // an error. The total stays 120 throughout.
    for (const Page& p : {Page{"{}", 50, "50"}, Page{R"({"offset":100})", 20, "null"}, Page{R"({"offset":500})", 0, "null"}}) {
        const auto page = run_json("background_command_list", p.args);
        ASSERT_TRUE(page) << shown(page);
        EXPECT_EQ((*page)["commands"].as_array().size(), p.count) << p.args;
        EXPECT_EQ(json::to_text((*page)["total"]), "120") << p.args;
        EXPECT_EQ(json::to_text((*page)["nextOffset"]), p.next) << p.args;
        // Listed commands carry no output; the quoted key is searched for in the whole page text.
        EXPECT_EQ(json::to_text(*page).find("\"stdout\""), std::string::npos);
    }
    // A negative offset is an input error, unlike one past the end.
    EXPECT_EQ(shown(run_json("background_command_list", R"({"offset":-1})")),
              "TOOL_INPUT_INVALID 参数 offset 无效");

    // The second conversation shares the same workspace, so the refusal below shows that a command
    // belongs to its conversation and not to the folder.
    world.bind("conversation-2", world.workspace, WorkspacePermission::confirmEach);
    EXPECT_EQ(run_json("background_command_get", fmt::format(R"({{"commandId":"{}"}})", command["id"].as_string()),
                       "conversation-2", "ai:run-2:call_1")
                  .error()
                  .code,
              "COMMAND_NOT_FOUND");
}

// A command the user cancelled stays cancelled when the agent starts it afterwards, even where
// the workspace runs the agent's commands without asking: the start answers it as it is.
TEST_F(BackgroundCommandTools, AStartOfACancelledCommandAnswersItUnchanged) {
    for (const auto permission : {WorkspacePermission::confirmEach, WorkspacePermission::fullAccess}) {
        const bool full = permission == WorkspacePermission::fullAccess;
        SCOPED_TRACE(full ? "fullAccess" : "confirmEach");
        world.bind(conversation_, world.workspace, permission);
        // The execution key ends in "each" or "full", so the two passes are separate tool calls
        // although their arguments are identical.
        const auto prepared = run_json("background_command_prepare", R"({"title":"Touch","command":["touch","ran"]})", {},
                                      fmt::format("ai:run-{}:call_{}", conversation_, full ? "full" : "each"));
        ASSERT_TRUE(prepared) << shown(prepared);
        const auto& command = (*prepared)["command"];
        const std::string id = command["id"].as_string();
        // The command has not been started, so stop takes it straight from planned to cancelled.
        const auto cancelled = run_json("background_command_stop", fmt::format(R"({{"commandId":"{}"}})", id));
        ASSERT_TRUE(cancelled) << shown(cancelled);
        ASSERT_EQ((*cancelled)["status"], json::Value("cancelled"));
        const auto started = run_json("background_command_start", fmt::format(R"({{"commandId":"{}","planHash":"{}"}})", id,
                                                                              command["planHash"].as_string()));
        ASSERT_TRUE(started) << shown(started);
        // The whole answers are compared, so a start that changed any other field of the command
        // would fail here too.
        EXPECT_EQ(*started, *cancelled);
        EXPECT_EQ(bc::active_count(world.state), 0u);
        const auto read = run_json("background_command_get", fmt::format(R"({{"commandId":"{}"}})", id));
        ASSERT_TRUE(read) << shown(read);
        EXPECT_EQ((*read)["status"], json::Value("cancelled"));
        // A null startedAt in the stored command shows that it was never run, beyond the status
        // saying so.
        EXPECT_TRUE((*read)["startedAt"].is_null());
    }
}

// The agent runtime installed by the project's npm folder runs the command in its sandbox.
TEST_F(BackgroundCommandTools, AStartedCommandCannotWriteOutsideTheWorkspace) {
    if (bc::testing::sandbox_hides_build_tree()) GTEST_SKIP() << "the agent runtime's sandbox hides this build tree";
    ::setenv("TELLAN_CODEX_EXE", TELLAN_TEST_CODEX_EXE, 1);
    // Full access is needed because a confirm-each workspace refuses the start with
    // USER_CONFIRMATION_REQUIRED, and the sandbox would then never be reached.
    world.bind(conversation_, world.workspace, WorkspacePermission::fullAccess);
    const auto outside = world.root / "outside";
    std::filesystem::create_directories(outside);
    // The link makes link/escaped.txt look like a path inside the workspace while the write would
    // land in the outside folder.
    std::filesystem::create_directory_symlink(outside, workspace_ / "link");
    // The order inside the shell line matters. inside.txt is written first, which proves that the
    // command ran and could write to its workspace; && then tries the link, so the shell's exit
    // status is that of the second write.
    const auto prepared = run_json("background_command_prepare",
                                  R"({"title":"Escape","command":["sh","-c","echo in > inside.txt && echo out > link/escaped.txt"]})");
    ASSERT_TRUE(prepared) << shown(prepared);
    const auto& command = (*prepared)["command"];
    const std::string id = command["id"].as_string();
    const auto started = run_json("background_command_start",
                                 fmt::format(R"({{"commandId":"{}","planHash":"{}"}})", id, command["planHash"].as_string()));
    ASSERT_TRUE(started) << shown(started);
    // The answer to start has no stdout key at all; progress is followed through
    // background_command_get.
    EXPECT_EQ(started->find("stdout"), nullptr);

    json::Value done;
    // The loop polls every 50 ms for up to 60 seconds, with the sleep in the step expression so
    // that a final status breaks out without waiting. done lives outside the loop so that the last
    // answer can be checked and printed after a timeout.
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
        auto got = run_json("background_command_get", fmt::format(R"({{"commandId":"{}"}})", id));
        ASSERT_TRUE(got) << shown(got);
        done = *got;
        const auto status = done["status"].as_string();
        if (status == "completed" || status == "failed" || status == "cancelled") break;
    }
    EXPECT_EQ(done["status"], json::Value("failed")) << json::to_text(done);
    EXPECT_TRUE(std::filesystem::exists(workspace_ / "inside.txt")) << json::to_text(done);
    // The check goes to the real outside folder and not through the link.
    EXPECT_FALSE(std::filesystem::exists(outside / "escaped.txt"));
    // A final status can be visible while the command still counts as active. Waiting for the
    // count to reach zero keeps the world from being torn down under a command that is still
    // finishing.
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         bc::active_count(world.state) != 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
}

}  // namespace
}  // namespace tellan::headless_tools
