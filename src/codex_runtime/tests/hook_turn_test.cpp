// A real turn with hooks on: the execution policy refuses a built-in tool through its
// lifecycle hook while allowing another; a plug-in's command hook runs with its folders and
// its MCP-tool hook reaches the program once for the one command.
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <sstream>

#include "codex_runtime/plugin_hook_calls.hpp"
#include "turn_world.hpp"

namespace tellan::codex_runtime::testing {
namespace hook_turn_test {

// A file that is missing gives an empty string, so a hook or command that did not run shows up as
// a failed comparison.
std::string read_text(const stdfs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(HookTurn, ThePolicyRefusesABuiltInToolAndAPluginsCommandAndMcpToolHooksRun) {
    if (sandbox_hides_build_tree())
        GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it";
    World world("hooks");
    world.bind(kConversation, WorkspacePermission::fullAccess);
    // A plug-in whose folders hold blanks, quotes and a command substitution.
    const stdfs::path package = world.root / "pkg dir $(touch pwned) 'q'";
    const stdfs::path data = world.root / "data dir \"d\" ;x";
    stdfs::create_directories(package);
    stdfs::create_directories(data);
    // The one entry of the package folder, so the hook's listing has exactly one right answer.
    std::ofstream(package / "marker.txt") << "m";
    // The command names its folders once inside double quotes and twice bare. Both forms have to
    // lead to the real folders, blanks and quotes included: `prompt.json` and `listing.txt` are
    // looked for in the data folder, and the listing must be that of the package folder.
    const json::Value group = json::object(
        {{"pluginId", "0a1b2c3d-0000-4000-8000-00000000abcd"},
         {"pluginName", "Hand-made"},
         {"sha256", std::string(64, 'e')},
         {"groupIndex", 0},
         {"serverBindings", json::object({})},
         {"packageRoot", package.string()},
         {"dataRoot", data.string()},
         {"event", "UserPromptSubmit"},
         {"matcher", json::Value()},
         {"handlers", json::Value(json::Array{json::object(
                          {{"type", "command"},
                           {"command", "cat > \"${PLUGIN_DATA}/prompt.json\"; ls ${CODEX_PLUGIN_ROOT} > ${CLAUDE_PLUGIN_DATA}/listing.txt"},
                           {"timeout", 30}})})}});
    // And an MCP-tool hook before each command, carried to the program's call.
    json::Value mcp_group = group;
    // A second group of the same plug-in and hash, told apart by its index; that index comes back
    // in the target of the call.
    mcp_group["groupIndex"] = 1;
    mcp_group["event"] = "PreToolUse";
    // Matches the command tool under either name. `view_image` falls outside it, so of the model's
    // two calls one sets off this hook.
    mcp_group["matcher"] = "^(Bash|exec_command)$";
    // The handler names the server `tiles`; this binding turns that into the connector the call
    // must carry.
    mcp_group["serverBindings"] = json::object({{"tiles", "connector-1"}});
    mcp_group["handlers"] = json::Value(json::Array{json::object({{"type", "mcp_tool"}, {"server", "tiles"}, {"tool", "lookup"}, {"timeout", 30}})});
    std::vector<std::string> owners;
    std::mutex calls_lock;
    std::vector<PluginHookCall> hook_calls;
    // The first function gives the hook groups for an owner; the second carries out an MCP-tool
    // hook's call and gives the tool's result.
    world.state.emplace<PluginHookSources>(PluginHookSources{
        [&](const std::string& owner) -> Result<json::Value> {
            owners.push_back(owner);
            return json::Value(json::Array{group, mcp_group});
        },
        [&](const PluginHookCall& call) -> Result<json::Value> {
            // Calls arrive on a thread other than the test's, so the list is written and later
            // read under this lock.
            std::lock_guard lock(calls_lock);
            hook_calls.push_back(call);
            return json::object({{"content", json::Value(json::Array{json::object({{"type", "text"}, {"text", "checked"}})})}});
        }});

    // The model views an image (the model takes no images: refused) and runs a command (allowed).
    world.gateway.script_generation(
        {{"generation",
          generation_record("", calls({{"call_view", "view_image", json::object({{"path", "shot.png"}})},
                                       {"call_exec", "exec_command", json::object({{"cmd", "echo ran > ran.txt"}})}})),
          0}});
    // The turn takes two generations: the first asks for the two tools, and this one ends the turn
    // after their outputs have gone back.
    world.gateway.script_generation(text_answer("done"));
    auto reply = world.call("codex_turn", world.turn_args(uuid(70), 70, "hello hooks")).get();
    ASSERT_TRUE(reply.ok) << reply.json;

    const auto outputs = call_outputs(world);
    // The refusal is looked for among all outputs, so the test does not depend on which of the two
    // calls answers first.
    const bool refused = std::ranges::any_of(outputs, [](const std::string& out) {
        return out.find("MODEL_IMAGE_UNSUPPORTED: The selected model does not accept images.") != std::string::npos;
    });
    EXPECT_TRUE(refused) << json::to_text(json::to_value(outputs));
    // The command ran although the other call of the same generation was refused.
    EXPECT_EQ(read_text(world.workspace / "ran.txt"), "ran\n");

    // One entry means the groups were asked for once in the whole turn, not once for each event or
    // tool.
    EXPECT_EQ(owners, std::vector<std::string>{"user-1"});
    // The hook's `cat` copied its standard input here, so this file is the event exactly as the
    // command received it.
    const auto prompt = json::parse(read_text(data / "prompt.json"));
    ASSERT_TRUE(prompt) << read_text(data / "prompt.json");
    EXPECT_EQ((*prompt)["hook_event_name"].as_string(), "UserPromptSubmit");
    EXPECT_NE(json::to_text(*prompt).find("hello hooks"), std::string::npos);
    EXPECT_EQ(read_text(data / "listing.txt"), "marker.txt\n");
    // The command's one hook event made one call, to the reviewed target.
    std::lock_guard lock(calls_lock);
    // Has to stop the test on failure, as the checks below index the first element.
    ASSERT_EQ(hook_calls.size(), 1u);
    // `groupIndex` 1 is the second group, `handlerIndex` 0 its first handler, and `connector-1` is
    // what `serverBindings` gives for `tiles`.
    EXPECT_EQ(hook_calls[0].target, json::object({{"pluginId", "0a1b2c3d-0000-4000-8000-00000000abcd"},
                                                  {"sha256", std::string(64, 'e')},
                                                  {"groupIndex", 1},
                                                  {"handlerIndex", 0},
                                                  {"connectorId", "connector-1"}}));
    // The id is tied to the turn by its uuid; what follows the second colon is left open.
    EXPECT_TRUE(hook_calls[0].execution_id.starts_with("hook:" + uuid(70) + ":")) << hook_calls[0].execution_id;
    EXPECT_EQ(hook_calls[0].owner, "user-1");
    EXPECT_FALSE(hook_calls[0].background);
    const auto events = world.pages.events(70);
    // The type is checked first, so `success` is read on the hook result events alone.
    const bool reported = std::ranges::any_of(events, [](const json::Value& e) {
        const json::Value* type = e.find("type");
        return type && type->is_string() && type->as_string() == "pluginHookMcpResult" && e["success"] == json::Value(true);
    });
    EXPECT_TRUE(reported);
    // `touch pwned` has a relative path, so a shell that expanded the folder name would leave the
    // file in its own working folder; each likely one is looked at.
    for (const auto& folder : {world.root, world.workspace, package, data})
        EXPECT_FALSE(stdfs::exists(folder / "pwned")) << folder;
}

}  // namespace hook_turn_test
}  // namespace tellan::codex_runtime::testing

namespace tellan::codex_runtime::testing {
namespace hook_turn_test {

// Codex gives up on a hook whose call outlives its time-out: the host cancels the program's
// call, which sees its cancel flag.
TEST(HookTurn, AHookCallCodexGivesUpOnIsCancelled) {
    if (sandbox_hides_build_tree())
        GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it";
    World world("hook-cancel");
    world.bind(kConversation, WorkspacePermission::fullAccess);
    // The time-out of 1 second is far below the 30 seconds the call below is ready to wait, so
    // Codex gives up first.
    const json::Value group = json::object(
        {{"pluginId", "0a1b2c3d-0000-4000-8000-00000000abcd"},
         {"pluginName", "Slow"},
         {"sha256", std::string(64, 'e')},
         {"groupIndex", 0},
         {"serverBindings", json::object({{"tiles", "connector-1"}})},
         {"packageRoot", world.root.string()},
         {"dataRoot", world.root.string()},
         {"event", "PreToolUse"},
         {"matcher", "^(Bash|exec_command)$"},
         {"handlers", json::Value(json::Array{json::object({{"type", "mcp_tool"}, {"server", "tiles"}, {"tool", "slow"}, {"timeout", 1}})})}});
    // What the call saw when it returned; the turn may end before the call's thread does.
    auto seen = std::make_shared<std::promise<bool>>();
    std::future<bool> cancelled = seen->get_future();
    // A promise can be set once and throws the second time, so a repeated hook call must not reach
    // it. Promise and flag are shared with the handler because it may outlive this function.
    auto once = std::make_shared<std::once_flag>();
    world.state.emplace<PluginHookSources>(PluginHookSources{
        [&](const std::string&) -> Result<json::Value> { return json::Value(json::Array{group}); },
        [seen, once](const PluginHookCall& call) -> Result<json::Value> {
            // Looks at the flag every 50 ms, at most 600 times, about 30 seconds. That is less
            // than the 40 seconds the test waits, so a call that is not cancelled reports `false`
            // instead of running into that wait.
            for (int i = 0; i < 600 && !call.cancel->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Records the flag itself, not merely that the loop ended, so running out of time is
            // not taken for a cancel.
            std::call_once(*once, [&] { seen->set_value(call.cancel->load()); });
            return fail("PLUGIN_HOOK_CANCELLED", "插件自动化已停止，调用结果可能尚未确认");
        }});
    world.gateway.script_generation(
        {{"generation", generation_record("", calls({{"call_exec", "exec_command", json::object({{"cmd", "true"}})}})), 0}});
    world.gateway.script_generation(text_answer("done"));
    auto reply = world.call("codex_turn", world.turn_args(uuid(71), 71)).get();
    // A hook that timed out does not fail the turn: it still reaches the second script's answer.
    ASSERT_TRUE(reply.ok) << reply.json;
    ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(40)), std::future_status::ready) << "the hook call never returned";
    EXPECT_TRUE(cancelled.get());
}

}  // namespace hook_turn_test
}  // namespace tellan::codex_runtime::testing
