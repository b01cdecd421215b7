// The desktop's plug-in hook sources over a real installed plug-in: the reviewed groups a turn
// receives, and a hook's MCP tool call reaching the plug-in's own server (server-everything).
#include <gtest/gtest.h>

#include <algorithm>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "codex_runtime/plugin_hook_calls.hpp"
#include "desktop_program.hpp"
#include "extensions/plugin_hooks/hook_calls.hpp"
#include "extensions/plugin_package/plugin_install.hpp"
#include "plugin_fixture.hpp"  // server-everything under TELLAN_MCP_PEERS

namespace tellan {
namespace {

// Installs a sample plug-in into a temporary extension store, then runs the program's "plug-in
// hooks" step over a state that shares that store. The step leaves two functions: one lists the
// hook groups of an account, the other carries out a hook's tool call. The test feeds ids from the
// listed groups into a call, so both must agree on plug-in, hash, group index and connector. It
// then switches the hooks off and asks both again.
constexpr const char* kConversation = "7f0e8a52-1c1d-4f7e-9a0b-3c2d1e0f9a11";

TEST(PluginHookSources, AReviewedPluginsGroupsReachTurnsAndItsHookCallsReachItsServer) {
    extensions::testing::StoreFolder store;
    const auto package = plugins::testing::write_package(store.dir / "src", plugins::testing::roads_package());
    // The import is given the hash that the preview computed, which ties the installation to the
    // package contents that were previewed.
    const std::string sha = plugins::plugin_preview(store.as("alice"), package.string()).value()["sha256"].as_string();
    auto summary = plugins::plugin_import(store.state, store.as("alice"), package.string(), sha, true, true);
    ASSERT_TRUE(summary) << summary.error();
    const std::string plugin = (*summary)["id"].as_string();

    app::ManagedState state;
    // The store folder owns this object, so the shared pointer gets a deleter that does nothing.
    // The state is declared after the store and is therefore destroyed before it, which keeps the
    // pointer valid throughout.
    state.manage(std::shared_ptr<mcp_credentials::ExtensionState>(&store.state, [](auto*) {}));
    state.manage(std::make_shared<app::AccountSource>(app::AccountSource{[] { return Result<std::string>("alice"); }}));
    auto app = std::make_shared<app::AppState>();
    app->data_dir = store.dir / "data";
    std::filesystem::create_directories(app->data_dir);
    state.manage(app);
    // canonical() fails on a path that does not exist, so links are resolved in the existing store
    // folder and the new name is appended afterwards.
    const auto workspace = std::filesystem::canonical(store.dir) / "workspace";
    std::filesystem::create_directories(workspace);
    ASSERT_TRUE(app::save_workspace_settings(*app, state, kConversation, workspace.string(), WorkspacePermission::fullAccess));
    auto steps = desktop_setup_steps();
    auto step = std::ranges::find_if(steps.managed_state, [](const auto& s) { return s.name == "plug-in hooks"; });
    ASSERT_NE(step, steps.managed_state.end());
    ASSERT_TRUE(step->run(state, *app));
    const auto& sources = state.get<codex_runtime::PluginHookSources>();

    auto groups = sources.groups("alice");
    ASSERT_TRUE(groups) << groups.error();
    ASSERT_EQ(groups->as_array().size(), 2u);
    // Stays empty unless a PreToolUse group turns up, so the test relies on neither the order of
    // the groups nor a fixed index.
    std::optional<std::uint64_t> pre;
    for (const auto& group : groups->as_array()) {
        EXPECT_EQ(group["pluginId"].as_string(), plugin);
        EXPECT_EQ(group["sha256"].as_string(), sha);
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(group["packageRoot"].as_string()) / "start.mjs"));
        EXPECT_TRUE(std::filesystem::is_directory(group["dataRoot"].as_string()));
        if (group["event"].as_string() == "PreToolUse") pre = group["groupIndex"].as_u64();
    }
    ASSERT_TRUE(pre);
    // An account without the plug-in gets an empty list, not an error; only alice imported it.
    auto others = sources.groups("bob");
    ASSERT_TRUE(others);
    EXPECT_TRUE(others->as_array().empty());

    // The package refers to its server as "everything"; the binding gives the connector id that
    // this name received on installation, and the call must use that id.
    const std::string connector = groups->as_array().front()["serverBindings"]["everything"].as_string();
    codex_runtime::PluginHookCall call{"alice",
                                       kConversation,
                                       "hook:00000000-0000-4000-8000-000000000001:" + std::string(64, 'a'),
                                       json::object({{"pluginId", plugin},
                                                     {"sha256", sha},
                                                     {"groupIndex", *pre},
                                                     {"handlerIndex", 0},
                                                     {"connectorId", connector}}),
                                       json::object({{"message", "hook says hi"}}),
                                       false,
                                       std::make_shared<std::atomic<bool>>(false),
                                       std::make_shared<std::atomic<bool>>(false)};
    auto result = sources.call(call);
    ASSERT_TRUE(result) << result.error();
    // The message went out as the tool's argument, so finding it in the result shows that the call
    // reached the server and its answer came back.
    EXPECT_NE(json::to_text(*result).find("hook says hi"), std::string::npos) << json::to_text(*result);

    // Hooks switched off reach no turn, and their calls are refused.
    ASSERT_TRUE(plugins::plugin_hooks_set_enabled(store.state, store.as("alice"), plugin, sha, false));
    auto off = sources.groups("alice");
    ASSERT_TRUE(off);
    EXPECT_TRUE(off->as_array().empty());
    // A new execution id, ending in b's instead of a's, keeps the refusal from being mistaken for
    // one about a repeated call. Everything else in the call is unchanged, so the switch is what
    // decides.
    call.execution_id = "hook:00000000-0000-4000-8000-000000000001:" + std::string(64, 'b');
    auto refused = sources.call(call);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "PLUGIN_HOOK_DISABLED");
}

}  // namespace
}  // namespace tellan
