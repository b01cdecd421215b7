// The account's extensions in a turn: where the configuration comes from in each case, and a
// real turn in which Codex lists an imported skill to the model and calls a tool of an HTTP
// connector itself.
#include <sys/stat.h>

#include "codex_runtime/turn_extensions.hpp"
#include "extensions/connector_commands.hpp"
#include "extensions/plugin_hooks/runtime_skills.hpp"
#include "extensions/skill_commands.hpp"
#include "mcp_peers.hpp"  // server-everything under TELLAN_MCP_PEERS
#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"
#include "turn_world.hpp"

namespace tellan::codex_runtime::testing {
namespace turn_extensions_test {

struct Seen {
    int calls = 0;
    stdfs::path home;
    std::string owner;
};

void install(app::ManagedState& state, Seen& seen, Result<json::Value> answer) {
    state.emplace<TurnExtensions>(TurnExtensions{[&seen, answer](const stdfs::path& home, const std::string& owner) {
        ++seen.calls;
        seen.home = home;
        seen.owner = owner;
        return answer;
    }});
}

TEST(TurnExtensionConfiguration, ComesFromThePreparerOnlyForAnOrdinaryTurnAndLeavesTheHooksNull) {
    const json::Value answer = json::parse(R"({"skillDirectories":["/given/skills"],"selectedSkills":[{"name":"a","path":"/p"}],
        "mcpServers":[{"name":"tellan_road_data","url":"https://roads.example/mcp"}],"pluginHooks":[{"pluginId":"p1"}]})").value();
    struct Case {
        const char* name;
        bool installed;
        bool isolated;
        json::Value answer;
        int calls;
        const char* directories;  // before the account's own skills folder; null: the empty form
        const char* servers;
    };
    const Case cases[] = {
        {"nothing installed", false, false, answer, 0, nullptr, "[]"},
        {"isolated worker", true, true, answer, 0, nullptr, "[]"},
        {"ordinary turn", true, false, answer, 1, R"(["/given/skills")",
         R"([{"name":"tellan_road_data","url":"https://roads.example/mcp"}])"},
        {"members missing or mistyped", true, false, json::parse(R"({"skillDirectories":"x","mcpServers":null})").value(), 1,
         "[", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path home = fresh_dir("extensions-config") / "account-a";
        app::ManagedState state;
        Seen seen;
        if (c.installed) install(state, seen, c.answer);
        auto configuration = turn_extension_configuration(state, c.isolated, home, "user-1");
        ASSERT_TRUE(configuration) << configuration.error();
        EXPECT_EQ(seen.calls, c.calls);
        EXPECT_TRUE(configuration->plugin_hooks.is_null()) << "the hooks' slot stays empty";
        EXPECT_EQ(json::to_text(configuration->mcp_servers), c.servers);
        if (!c.directories) {
            EXPECT_EQ(json::to_text(configuration->skill_directories), "[]");
            EXPECT_EQ(json::to_text(configuration->selected_skills), "[]");
            EXPECT_FALSE(stdfs::exists(home)) << "nothing is prepared";
            continue;
        }
        EXPECT_EQ(seen.home, home);
        EXPECT_EQ(seen.owner, "user-1");
        const std::string own = json::to_text(json::Value((home / "skills").string()));
        const std::string before = c.directories;
        EXPECT_EQ(json::to_text(configuration->skill_directories), before + (before == "[" ? "" : ",") + own + "]");
        struct stat meta{};
        ASSERT_EQ(::stat(home.c_str(), &meta), 0);
        EXPECT_EQ(meta.st_mode & 0777, 0700u) << "the account home is private";
    }
}

TEST(TurnExtensionConfiguration, APreparerFailureStopsTheTurnBeforeAnyRuntimeFile) {
    app::ManagedState state;
    Seen seen;
    install(state, seen, fail("SKILL_IMPORT_FAILED", "无法准备 Skill 运行目录"));
    EXPECT_EQ(turn_extension_configuration(state, false, fresh_dir("extensions-fail"), "user-1").error(),
              (CommandError{"SKILL_IMPORT_FAILED", "无法准备 Skill 运行目录"}));

    World world("extensions-fail-turn");
    install(world.state, seen, fail("EXTENSIONS_INVALID", "扩展设置文件无效"));
    auto ended = world.call("codex_turn", world.turn_args(uuid(41), 1)).get();
    ASSERT_FALSE(ended.ok);
    EXPECT_NE(ended.json.find("EXTENSIONS_INVALID"), std::string::npos) << ended.json;
    EXPECT_EQ(world.host_pid(), 0) << "no host was started";
    bool written = false;
    for (const auto& entry : stdfs::recursive_directory_iterator(world.root / "data" / "codex-runtime"))
        written = written || entry.path().filename() == "codex-host.mjs";
    EXPECT_FALSE(written);
}

// What the model was given: every request body the gateway received, as text.
std::string model_requests(World& world) {
    std::string all;
    for (const auto& body : world.gateway.bodies("POST /api/agent/codex/generations/stream")) all += body;
    return all;
}

TEST(ExtensionsTurn, CodexListsTheAccountsSkillAndCallsAToolOfItsConnectorItself) {
    if (sandbox_hides_build_tree())
        GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it";
    World world("extensions-turn");
    world.bind(kConversation, WorkspacePermission::fullAccess);
    auto extensions = std::make_shared<mcp_credentials::ExtensionState>();
    extensions->file = world.root / "data" / "agent-extensions.json";
    extensions->credentials = std::make_shared<platform::MemoryCredentialStore>();
    world.state.manage(extensions);
    world.state.emplace<TurnExtensions>(TurnExtensions{[extensions](const stdfs::path& home, const std::string& owner) {
        return plugins::runtime_skills_prepare(*extensions, home, owner);
    }});
    const extensions::AccountLookup account = [&world] { return services::current_user_id(*world.services); };

    const stdfs::path skill = world.root / "boundary-roads";
    stdfs::create_directories(skill);
    std::ofstream(skill / "SKILL.md") << "---\nname: boundary-roads\ndescription: Finds the road network inside a "
                                         "drawn boundary\n---\n\nAsk for the boundary first.\n";
    ASSERT_TRUE(extensions::skill_import(*extensions, account, skill.string()));
    auto peer = mcp::testing::HttpPeer::start();
    ASSERT_TRUE(extensions::mcp_add(*extensions, account, {.name = "Road data", .url = peer.url()}));
    auto store = mcp_credentials::extension_store_load(*extensions);
    ASSERT_TRUE(store);
    std::string skill_id, connector_id;
    for (const auto& s : store->skills)
        if (s.name == "boundary-roads") skill_id = s.id;
    for (const auto& c : store->connectors)
        if (c.url == peer.url()) connector_id = c.id;
    ASSERT_TRUE(extensions::skill_set_enabled(*extensions, account, skill_id, true));
    ASSERT_TRUE(extensions::mcp_set_enabled(*extensions, account, connector_id, true));
    std::string server = "tellan_" + connector_id;
    std::ranges::replace(server, '-', '_');

    // The model reads the skill with a command and calls the connector's tool in its namespace.
    const stdfs::path mirrored =
        world.root / "data" / "codex-runtime" / ("account-" + sha256_hex("user-1")) / "skills" / "boundary-roads" / "SKILL.md";
    const json::Value calls(json::Array{
        json::object({{"id", "call_read"},
                      {"function", json::object({{"name", "exec_command"},
                                                 {"arguments", json::to_text(json::object({{"cmd", "cat " + mirrored.string()}}))}})}}),
        json::object({{"id", "call_echo"},
                      {"namespace", "mcp__" + server},
                      {"function", json::object({{"name", "echo"},
                                                 {"arguments", R"({"message":"roads of the boundary"})"}})}}),
    });
    world.gateway.script_generation({{"generation", generation_record("", json::to_text(calls)), 0}});
    world.gateway.script_generation(text_answer("done"));
    auto ended = world.call("codex_turn", world.turn_args(uuid(40), 1, "find the roads")).get();
    ASSERT_TRUE(ended.ok) << ended.json;
    EXPECT_EQ(reply_value(ended)["text"].as_string(), "done");

    const std::string requests = model_requests(world);
    EXPECT_NE(requests.find("- boundary-roads: Finds the road network inside a drawn boundary (file: "), std::string::npos)
        << "Codex lists the skill to the model";
    const auto outputs = call_outputs(world);
    // The skill, mirrored into the account home, was readable in the sandbox; Codex called the
    // connector's server itself and gave the model its answer.
    ASSERT_EQ(outputs.size(), 2u);
    const std::string all = outputs[0] + "\n" + outputs[1];
    EXPECT_NE(all.find("Ask for the boundary first."), std::string::npos) << all;
    EXPECT_NE(all.find("Echo: roads of the boundary"), std::string::npos) << all;

    // The next turn reuses the host and resumes the thread, yet sees the skills as they are now.
    const pid_t host = world.host_pid();
    const stdfs::path other = world.root / "coast-lines";
    stdfs::create_directories(other);
    std::ofstream(other / "SKILL.md") << "---\nname: coast-lines\ndescription: Traces the coastline of a boundary\n---\n\nBody.\n";
    ASSERT_TRUE(extensions::skill_import(*extensions, account, other.string()));
    for (const auto& s : mcp_credentials::extension_store_load(*extensions)->skills)
        if (s.name == "coast-lines") ASSERT_TRUE(extensions::skill_set_enabled(*extensions, account, s.id, true));
    ASSERT_TRUE(extensions::skill_set_enabled(*extensions, account, skill_id, false));
    world.gateway.script_generation(text_answer("again"));
    auto second = world.call("codex_turn", world.turn_args(uuid(42), 2, "and the coast")).get();
    ASSERT_TRUE(second.ok) << second.json;
    EXPECT_EQ(world.host_pid(), host);
    // The thread's history keeps the first turn's list; the list given now is the last one.
    const std::string body = world.gateway.bodies("POST /api/agent/codex/generations/stream").back();
    const std::string last = body.substr(body.rfind("<skills_instructions>"));
    EXPECT_NE(last.find("- coast-lines: Traces the coastline of a boundary (file: "), std::string::npos) << last;
    EXPECT_EQ(last.find("- boundary-roads:"), std::string::npos) << "a disabled skill is no longer listed";
    EXPECT_FALSE(stdfs::exists(mirrored.parent_path()));
}

}  // namespace turn_extensions_test
}  // namespace tellan::codex_runtime::testing
