// The background-command tools: the output excerpt, the refusals of prepare and start, the
// pages, and a real command started by the tool inside the engine's sandbox.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "background_commands/command_store.hpp"
#include "background_commands/commands.hpp"
#include "background_commands/tests/fixture.hpp"
#include "headless_tools/background_command_tools.hpp"
#include "headless_tools/executor.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::headless_tools {
namespace {

namespace bc = background_commands;
using bc::testing::kConversation;
using bc::testing::World;
using namespace std::chrono_literals;

std::string shown_command(const Result<json::Value>& r) {
    return r ? json::to_text(*r) : r.error().code + " " + r.error().message;
}

Result<json::Value> call_in(World& world, std::string tool, std::string_view args, std::string key = "ai:run-1:call_1") {
    HeadlessToolCall call{json::parse(args).value(), world.state, kConversation, std::move(tool), std::move(key)};
    return headless_tool_execute(call);
}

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
        EXPECT_EQ(view["outputExcerptTruncated"], json::Value(c.truncated)) << c.name;
    }
}

TEST(BackgroundCommandTools, PrepareAndStartRefusalsAndPages) {
    World world("headless-refusals");
    EXPECT_EQ(shown_command(call_in(world, "background_command_prepare", R"({"title":"t","command":["ls"],"cwd":"."})")),
              "COMMAND_INPUT_INVALID 后台命令参数无效");
    EXPECT_EQ(shown_command(call_in(world, "background_command_prepare", R"({"title":"t","command":"ls"})")),
              "COMMAND_INPUT_INVALID 后台命令参数无效");
    const auto prepared = call_in(world, "background_command_prepare", R"({"title":"List","command":["ls","-l"]})");
    ASSERT_TRUE(prepared) << shown_command(prepared);
    const auto& command = (*prepared)["command"];
    EXPECT_EQ((*prepared)["permission"], json::Value("confirmEach"));
    EXPECT_EQ(json::to_text(*prepared).find(world.root.string()), std::string::npos) << shown_command(prepared);
    EXPECT_EQ(command["cwd"], json::Value("."));
    const std::string start = fmt::format(R"({{"commandId":"{}","planHash":"{}"}})", command["id"].as_string(),
                                          command["planHash"].as_string());
    // A confirm-each workspace never starts a command from a run without a window.
    EXPECT_EQ(call_in(world, "background_command_start", start).error().code, "USER_CONFIRMATION_REQUIRED");
    EXPECT_EQ(call_in(world, "background_command_get", fmt::format(R"({{"commandId":"{}"}})", command["id"].as_string()))
                  .value()["status"],
              json::Value("planned"));

    for (int i = 1; i < 120; ++i)
        ASSERT_TRUE(bc::prepare(world.state, kConversation, fmt::format("key-{}", i),
                                records::BackgroundCommandDraft{fmt::format("Run {}", i), {"true"}, {}, {}}));
    struct Page {
        const char* args;
        std::size_t count;
        const char* next;
    };
    for (const Page& p : {Page{"{}", 50, "50"}, Page{R"({"offset":100})", 20, "null"}, Page{R"({"offset":500})", 0, "null"}}) {
        const auto page = call_in(world, "background_command_list", p.args);
        ASSERT_TRUE(page) << shown_command(page);
        EXPECT_EQ((*page)["commands"].as_array().size(), p.count) << p.args;
        EXPECT_EQ(json::to_text((*page)["total"]), "120") << p.args;
        EXPECT_EQ(json::to_text((*page)["nextOffset"]), p.next) << p.args;
        EXPECT_EQ(json::to_text(*page).find("\"stdout\""), std::string::npos);
        EXPECT_EQ(json::to_text(*page).find(world.root.string()), std::string::npos);
    }
    EXPECT_EQ(shown_command(call_in(world, "background_command_list", R"({"offset":-1})")),
              "TOOL_INPUT_INVALID 参数 offset 无效");

    world.bind("conversation-2", world.workspace, WorkspacePermission::confirmEach);
    HeadlessToolCall other{json::parse(fmt::format(R"({{"commandId":"{}"}})", command["id"].as_string())).value(),
                           world.state, "conversation-2", "background_command_get", "ai:run-2:call_1"};
    EXPECT_EQ(headless_tool_execute(other).error().code, "COMMAND_NOT_FOUND");
}

// The agent runtime installed by the project's npm folder runs the command in its sandbox.
TEST(BackgroundCommandTools, AStartedCommandCannotWriteOutsideTheWorkspace) {
    if (bc::testing::sandbox_hides_build_tree()) GTEST_SKIP() << "the agent runtime's sandbox hides this build tree";
    ::setenv("TELLAN_CODEX_EXE", TELLAN_TEST_CODEX_EXE, 1);
    World world("headless-sandbox", WorkspacePermission::fullAccess);
    auto outside = world.root / "outside";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directory_symlink(outside, world.workspace / "link");
    const auto prepared = call_in(world, "background_command_prepare",
                                  R"({"title":"Escape","command":["sh","-c","echo in > inside.txt && echo out > link/escaped.txt"]})");
    ASSERT_TRUE(prepared) << shown_command(prepared);
    const auto& command = (*prepared)["command"];
    const std::string id = command["id"].as_string();
    const auto started = call_in(world, "background_command_start",
                                 fmt::format(R"({{"commandId":"{}","planHash":"{}"}})", id, command["planHash"].as_string()));
    ASSERT_TRUE(started) << shown_command(started);
    EXPECT_EQ(started->find("stdout"), nullptr);

    json::Value done;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
        auto got = call_in(world, "background_command_get", fmt::format(R"({{"commandId":"{}"}})", id));
        ASSERT_TRUE(got) << shown_command(got);
        done = *got;
        const auto status = done["status"].as_string();
        if (status == "completed" || status == "failed" || status == "cancelled") break;
    }
    EXPECT_EQ(done["status"], json::Value("failed")) << json::to_text(done);
    EXPECT_TRUE(std::filesystem::exists(world.workspace / "inside.txt")) << json::to_text(done);
    EXPECT_FALSE(std::filesystem::exists(outside / "escaped.txt"));
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         bc::active_count(world.state) != 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
}

}  // namespace
}  // namespace tellan::headless_tools
