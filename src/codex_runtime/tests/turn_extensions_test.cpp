// The account's extensions in a turn: where the configuration comes from in each case, and a
// real turn in which Codex lists an imported skill to the model and calls a tool of an HTTP
// connector itself, and a form of a connector's server whose answer stays off the disk.
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <set>
#include <thread>

#include "codex_runtime/turn_extensions.hpp"
#include "extensions/connector_commands.hpp"
#include "extensions/plugin_hooks/runtime_skills.hpp"
#include "extensions/plugin_package/plugin_install.hpp"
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

// A preparer that answers `answer` and, with `mirrors`, makes the skills folder as the real one does.
void install(app::ManagedState& state, Seen& seen, Result<json::Value> answer, bool mirrors = true) {
    state.emplace<TurnExtensions>(TurnExtensions{[&seen, answer, mirrors](const stdfs::path& home, const std::string& owner) {
        ++seen.calls;
        seen.home = home;
        seen.owner = owner;
        if (mirrors) stdfs::create_directories(home / "skills");
        return answer;
    }});
}

TEST(TurnExtensionConfiguration, ComesFromThePreparerOnlyForAnOrdinaryTurnAndLeavesTheHooksNull) {
    const json::Value answer = json::parse(R"({"skillDirectories":["/given/skills"],"selectedSkills":[{"name":"a","path":"/p"}],
        "mcpServers":[{"name":"tellan_road_data","url":"https://roads.example/mcp"}],"pluginHooks":[{"pluginId":"p1"}],
        "skillResourceFolders":["/data/plugin-packages/p1"]})").value();
    struct Case {
        const char* name;
        bool installed;
        bool isolated;
        json::Value answer;
        int calls;
        const char* directories;  // OWN stands for the account's own skills folder; null: the empty form
        const char* servers;
        const char* resources;
        bool mirrors = true;
    };
    const Case cases[] = {
        {"nothing installed", false, false, answer, 0, nullptr, "[]", "[]"},
        {"isolated worker", true, true, answer, 0, nullptr, "[]", "[]"},
        {"ordinary turn", true, false, answer, 1, R"(["/given/skills",OWN])",
         R"([{"name":"tellan_road_data","url":"https://roads.example/mcp"}])", R"(["/data/plugin-packages/p1"])"},
        {"members missing or mistyped", true, false, json::parse(R"({"skillDirectories":"x","mcpServers":null})").value(), 1,
         "[OWN]", "[]", "[]"},
        {"no skills folder made", true, false, answer, 1, R"(["/given/skills"])", nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path home = fresh_dir("extensions-config") / "account-a";
        app::ManagedState state;
        Seen seen;
        if (c.installed) install(state, seen, c.answer, c.mirrors);
        auto configuration = turn_extension_configuration(state, c.isolated, home, "user-1");
        ASSERT_TRUE(configuration) << configuration.error();
        EXPECT_EQ(seen.calls, c.calls);
        if (c.servers) EXPECT_EQ(json::to_text(configuration->mcp_servers), c.servers);
        if (c.resources) EXPECT_EQ(json::to_text(configuration->skill_resource_folders), c.resources);
        if (!c.directories) {
            EXPECT_EQ(json::to_text(configuration->skill_directories), "[]");
            EXPECT_EQ(json::to_text(configuration->selected_skills), "[]");
            EXPECT_FALSE(stdfs::exists(home)) << "nothing is prepared";
            continue;
        }
        EXPECT_EQ(seen.home, home);
        EXPECT_EQ(seen.owner, "user-1");
        // The account's own skills folder follows the preparer's roots, when it was made.
        std::string directories = c.directories;
        if (auto at = directories.find("OWN"); at != std::string::npos)
            directories.replace(at, 3, json::to_text(json::Value((home / "skills").string())));
        EXPECT_EQ(json::to_text(configuration->skill_directories), directories);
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

// A world whose turns get the account's extensions from a real store.
struct ExtensionsWorld : World {
    explicit ExtensionsWorld(const std::string& name) : World(name) {
        extensions->file = root / "data" / "agent-extensions.json";
        extensions->credentials = std::make_shared<platform::MemoryCredentialStore>();
        state.manage(extensions);
        state.emplace<TurnExtensions>(TurnExtensions{[store = extensions](const stdfs::path& home, const std::string& owner) {
            return plugins::runtime_turn_extensions(*store, home, owner);
        }});
    }
    // Imports and enables a skill folder; gives the skill's id.
    std::string skill(const std::string& name, const std::string& description, const std::string& body) {
        const stdfs::path folder = root / name;
        stdfs::create_directories(folder);
        std::ofstream(folder / "SKILL.md") << "---\nname: " << name << "\ndescription: " << description << "\n---\n\n"
                                           << body << "\n";
        EXPECT_TRUE(extensions::skill_import(*extensions, account, folder.string()));
        const auto store = mcp_credentials::extension_store_load(*extensions);
        for (const auto& s : store->skills)
            if (s.name == name) {
                EXPECT_TRUE(extensions::skill_set_enabled(*extensions, account, s.id, true));
                return s.id;
            }
        ADD_FAILURE() << "no skill " << name;
        return "";
    }
    // Adds and enables an HTTP connector; gives the name Codex knows its server by.
    std::string connector(const std::string& url) {
        EXPECT_TRUE(extensions::mcp_add(*extensions, account, {.name = "Road data", .url = url}));
        std::string id = mcp_credentials::extension_store_load(*extensions)->connectors.back().id;
        EXPECT_TRUE(extensions::mcp_set_enabled(*extensions, account, id, true));
        std::ranges::replace(id, '-', '_');
        return "tellan_" + id;
    }

    // Installs a plug-in package of these files, its skills on; gives its installed folder.
    stdfs::path plugin(const std::map<std::string, std::string>& files) {
        const stdfs::path source = root / "plugin-source";
        for (const auto& [name, text] : files) {
            stdfs::create_directories((source / name).parent_path());
            std::ofstream(source / name) << text;
        }
        auto preview = plugins::plugin_preview(account, source.string());
        EXPECT_TRUE(preview) << preview.error();
        auto installed = plugins::plugin_import(*extensions, account, source.string(), (*preview)["sha256"].as_string(),
                                                true, false);
        EXPECT_TRUE(installed) << installed.error();
        return root / "data" / "plugin-packages" / (*installed)["id"].as_string();
    }

    // The MCP server statuses of the inventory Codex gave on the page's channel, by name.
    std::map<std::string, json::Value> inventory_servers(std::uint32_t channel) {
        std::map<std::string, json::Value> out;
        for (const auto& event : pages.events(channel)) {
            const json::Value* type = event.find("type");
            if (!type || !type->is_string() || type->as_string() != "inventory") continue;
            for (const auto& status : event["mcp"]["data"].as_array()) out[status["name"].as_string()] = status;
        }
        return out;
    }

    std::shared_ptr<mcp_credentials::ExtensionState> extensions = std::make_shared<mcp_credentials::ExtensionState>();
    const extensions::AccountLookup account = [this] { return services::current_user_id(*services); };
};

TEST(ExtensionsTurn, CodexListsTheAccountsSkillAndCallsAToolOfItsConnectorItself) {
    if (sandbox_hides_build_tree())
        GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it";
    ExtensionsWorld world("extensions-turn");
    world.bind(kConversation, WorkspacePermission::fullAccess);
    const std::string skill_id =
        world.skill("boundary-roads", "Finds the road network inside a drawn boundary", "Ask for the boundary first.");
    auto peer = mcp::testing::HttpPeer::start();
    const std::string server = world.connector(peer.url());
    const stdfs::path package = world.plugin({
        {"plugin.json", R"({"name":"survey","description":"Survey tools","version":"1.0.0"})"},
        {"skills/plan/SKILL.md", "---\nname: plan\ndescription: Plans a survey.\n---\nRun ${PLUGIN_ROOT}/plan.py.\n"},
        {"plan.py", "print('the survey plan')\n"},
    });

    // The model reads the skill and the plug-in skill's script with commands, and calls the
    // connector's tool in its namespace.
    const stdfs::path mirrored =
        world.root / "data" / "codex-runtime" / ("account-" + sha256_hex("user-1")) / "skills" / "boundary-roads" / "SKILL.md";
    const json::Value calls(json::Array{
        json::object({{"id", "call_read"},
                      {"function", json::object({{"name", "exec_command"},
                                                 {"arguments", json::to_text(json::object({{"cmd", "cat " + mirrored.string()}}))}})}}),
        json::object({{"id", "call_script"},
                      {"function", json::object({{"name", "exec_command"},
                                                 {"arguments", json::to_text(json::object({{"cmd", "cat " + (package / "plan.py").string()}}))}})}}),
        json::object({{"id", "call_echo"},
                      {"namespace", "mcp__" + server},
                      {"function", json::object({{"name", "echo"},
                                                 {"arguments", R"({"message":"roads of the boundary"})"}})}}),
    });
    world.gateway.script_generation({{"generation", generation_record("", json::to_text(calls)), 0}});
    world.gateway.script_generation(text_answer("done"));
    auto ended = world.call("codex_turn", world.turn_args(uuid(40), 1, "find the roads with boundary-roads")).get();
    ASSERT_TRUE(ended.ok) << ended.json;
    EXPECT_EQ(reply_value(ended)["text"].as_string(), "done");

    const std::string first = world.gateway.bodies("POST /api/agent/codex/generations/stream").front();
    EXPECT_NE(first.find("- boundary-roads: Finds the road network inside a drawn boundary (file: "), std::string::npos)
        << "Codex lists the skill the request names to the model";
    // The skill, mirrored into the account home, and the plug-in's package were readable in the
    // sandbox; Codex called the connector's server itself and gave the model its answer.
    const auto outputs = call_outputs(world);
    ASSERT_EQ(outputs.size(), 3u);
    const std::string all = outputs[0] + "\n" + outputs[1] + "\n" + outputs[2];
    EXPECT_NE(all.find("Ask for the boundary first."), std::string::npos) << all;
    EXPECT_NE(all.find("the survey plan"), std::string::npos) << all;
    EXPECT_NE(all.find("Echo: roads of the boundary"), std::string::npos) << all;

    // The next turn reuses the host and resumes the thread, yet sees the skills and connectors
    // as they are now.
    const pid_t host = world.host_pid();
    EXPECT_TRUE(world.inventory_servers(1).contains(server));
    world.skill("coast-lines", "Traces the coastline of a boundary", "Body.");
    ASSERT_TRUE(extensions::skill_set_enabled(*world.extensions, world.account, skill_id, false));
    const std::string connector_id = mcp_credentials::extension_store_load(*world.extensions)->connectors.back().id;
    ASSERT_TRUE(extensions::mcp_set_enabled(*world.extensions, world.account, connector_id, false));
    world.gateway.script_generation(text_answer("again"));
    auto second = world.call("codex_turn", world.turn_args(uuid(42), 2, "and the coast with coast-lines, not boundary-roads")).get();
    ASSERT_TRUE(second.ok) << second.json;
    EXPECT_EQ(world.host_pid(), host);
    // The thread's history keeps the first turn's list; the list given now is the last one.
    const std::string body = world.gateway.bodies("POST /api/agent/codex/generations/stream").back();
    const std::string last = body.substr(body.rfind("<skills_instructions>"));
    EXPECT_NE(last.find("- coast-lines: Traces the coastline of a boundary (file: "), std::string::npos) << last;
    EXPECT_EQ(last.find("- boundary-roads:"), std::string::npos) << "a disabled skill is no longer listed";
    EXPECT_FALSE(stdfs::exists(mirrored.parent_path()));
    EXPECT_FALSE(world.inventory_servers(2).contains(server)) << "a disabled connector is no longer declared";
}

TEST(ExtensionsTurn, AConnectorWhoseServerIsDownLeavesTheTurnToTheRest) {
    if (sandbox_hides_build_tree())
        GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it";
    ExtensionsWorld world("extensions-down");
    const std::string server =
        world.connector("http://127.0.0.1:" + std::to_string(mcp::testing::free_port()) + "/mcp");
    world.gateway.script_generation(text_answer("done"));
    auto ended = world.call("codex_turn", world.turn_args(uuid(43), 1)).get();
    ASSERT_TRUE(ended.ok) << ended.json;
    EXPECT_EQ(reply_value(ended)["text"].as_string(), "done");
    // The page's inventory names the server and why it has no tools.
    const auto servers = world.inventory_servers(1);
    ASSERT_TRUE(servers.contains(server));
    EXPECT_TRUE(servers.at(server)["toolsError"].is_string()) << json::to_text(servers.at(server));
}

// The window fixture's eliciting MCP server: its "sign_in" asks for a user and a password and
// answers with the password's length only. Ends when the value goes.
struct ElicitingServer {
    process::Child child;
    std::string url;

    static ElicitingServer start() {
        process::Launch launch;
        launch.argv = {std::string(TELLAN_TEST_RESOURCE_DIR) + "/tellan-window-fixture", "--elicit"};
        launch.in = process::Stream::Pipe;
        launch.out = process::Stream::Pipe;
        launch.die_with_owner = true;
        auto child = process::Child::start(launch);
        if (!child) throw std::runtime_error(child.error());
        std::string line;
        char c = 0;
        while (::read(child->out(), &c, 1) == 1 && c != '\n') line += c;
        const auto ready = json::parse(line);
        if (!ready || !ready->find("url")) throw std::runtime_error("the eliciting fixture did not start: " + line);
        return ElicitingServer{std::move(*child), (*ready)["url"].as_string()};
    }
    ~ElicitingServer() {
        child.close_in();
        child.stop(std::chrono::seconds(2));
    }
};

// Codex logs a form's answers into its log database, some seconds after they pass: that lives
// in the host's memory folder, linked from the SQLite home, and goes when the host does.
TEST(ExtensionsTurn, AConnectorFormsAnswerStaysOutOfCodexsDatabasesOnDiskAndItsMemoryLogEndsWithTheHost) {
    if (sandbox_hides_build_tree())
        GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it";
    ExtensionsWorld world("extensions-form");
    world.bind(kConversation, WorkspacePermission::fullAccess);
    auto archive = ElicitingServer::start();
    const std::string server = world.connector(archive.url);
    const std::string secret = "pw-6093-form-secret";
    const json::Value calls(json::Array{json::object(
        {{"id", "call_form"},
         {"namespace", "mcp__" + server},
         {"function", json::object({{"name", "sign_in"}, {"arguments", "{}"}})}})});
    world.gateway.script_generation({{"generation", generation_record("", json::to_text(calls)), 0}});
    world.gateway.script_generation(text_answer("signed in"));
    auto turn = world.call("codex_turn", world.turn_args(uuid(44), 1, "sign me in to the archive"));

    // The server's requests answered as the page does: the form filled in, anything else accepted.
    std::set<std::string> answered;
    bool form_answered = false;
    while (turn.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        for (const auto& event : world.pages.events(1)) {
            const json::Value* type = event.find("type");
            if (!type || !type->is_string() || type->as_string() != "request") continue;
            const std::string id = event["requestId"].as_string();
            if (!answered.insert(id).second) continue;
            const json::Value* schema = event["params"].find("requestedSchema");
            const json::Value* fields = schema && schema->is_object() ? schema->find("properties") : nullptr;
            const bool form = fields && fields->is_object() && fields->find("password");
            form_answered = form_answered || form;
            const json::Value content =
                form ? json::object({{"user", "ann"}, {"password", secret}}) : json::object({});
            const json::Value value = json::object({{"action", "accept"}, {"content", content}});
            auto sent = world.call("codex_command",
                                   json::object({{"runId", uuid(44)},
                                                 {"command", json::object({{"type", "response"}, {"requestId", id}, {"value", value}})}}))
                            .get();
            ASSERT_TRUE(sent.ok) << sent.json;
        }
    }
    auto ended = turn.get();
    ASSERT_TRUE(ended.ok) << ended.json;
    EXPECT_EQ(reply_value(ended)["text"].as_string(), "signed in");
    ASSERT_TRUE(form_answered);
    const auto outputs = call_outputs(world);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_NE(outputs[0].find("passwordLength"), std::string::npos) << outputs[0];

    // The log, a link into a private folder on a tmpfs, gets the answer once Codex writes it out.
    const stdfs::path db = conversation_sqlite_home(world);
    const stdfs::path memory = memory_log_folder(db);
    ASSERT_FALSE(memory.empty()) << "logs_2.sqlite is a link";
    EXPECT_TRUE(memory.filename().string().starts_with("tellan-codex-log-")) << memory;
    struct statfs mounted{};
    ASSERT_EQ(::statfs(memory.c_str(), &mounted), 0);
    EXPECT_EQ(static_cast<unsigned long>(mounted.f_type), static_cast<unsigned long>(TMPFS_MAGIC));
    struct stat folder{};
    ASSERT_EQ(::lstat(memory.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    const auto logged_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (files_holding(memory, secret).empty() && std::chrono::steady_clock::now() < logged_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_FALSE(files_holding(memory, secret).empty()) << "Codex logged the answer, in memory";
    // Codex's state stays on disk, and no file of the data folder holds the answer: neither
    // Codex's databases and their logs, nor its rollouts, nor the program's stores.
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(db / "state_5.sqlite")));
    EXPECT_EQ(files_holding(world.root / "data", secret), std::vector<std::string>{});

    // The host stopped (as at sign-out) takes its folder with it.
    codex_state_reset(*world.codex);
    EXPECT_FALSE(stdfs::exists(memory));
    EXPECT_EQ(files_holding(world.root / "data", secret), std::vector<std::string>{});
}

}  // namespace turn_extensions_test
}  // namespace tellan::codex_runtime::testing
