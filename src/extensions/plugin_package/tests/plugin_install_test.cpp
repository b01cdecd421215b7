/*
 * Imports plug-in packages into a temporary extension store and checks what comes back as JSON
 * against what is left in the store file, the package folders and the credential memory. The tests
 * share a fixture that writes a package to a new source folder, previews it to get its digest and
 * hands that digest to the import, because an import is refused when the digest does not match the
 * folder. Later steps switch the plug-in, import it again, remove it or connect to its server, and
 * mostly reload the store to see the effect. One test stands apart and compares the command table
 * with the vocabulary.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/command_table.hpp"
#include "app/command_vocabulary.hpp"
#include "extensions/connector_connect.hpp"
#include "extensions/plugin_package/plugin_commands.hpp"
#include "extensions/plugin_package/plugin_install.hpp"
#include "plugin_fixture.hpp"  // server-everything under TELLAN_MCP_PEERS
#include "vocabulary_check.hpp"

namespace tellan::plugins {
namespace {

using namespace std::chrono_literals;
using testing::roads_package;
using testing::skill_text;
using testing::write_package;

// GoogleTest builds a new fixture object for each test, so the folder counter and the OAuth state
// start afresh. The inherited store folder supplies the directory, the state and the credential
// memory that the tests look into.
class PluginInstall : public ::testing::Test, protected extensions::testing::StoreFolder {
protected:
    // The counter rises before it is used, so the first package lands in src1 and the next in
    // src2. Two calls with the same files therefore give two separate sources with the same
    // content.
    fs::path folder(const std::map<std::string, std::string>& files) {
        return write_package(dir / ("src" + std::to_string(++count)), files);
    }
    // Runs a real preview, since the import wants the preview's sha256 back. The preview is made
    // as alice even when another account imports, and a failed preview throws from value().
    std::string digest_of(const fs::path& path) {
        return plugin_preview(as("alice"), path.string()).value()["sha256"].as_string();
    }
    // Imports the folder as previewed; throws on failure.
    json::Value imported(const fs::path& path, bool enabled = true, bool hooks = false, const std::string& user = "alice") {
        // The digest is taken right before the import, so the check for a changed package passes.
        // Tests of a refused import call plugin_import themselves, because this helper turns an
        // error into an exception.
        auto summary = plugin_import(state, as(user), path.string(), digest_of(path), enabled, hooks);
        if (!summary) throw std::runtime_error(summary.error().message);
        return *summary;
    }
    // The id must be present in the store, as the search result is dereferenced directly. The
    // returned reference points into the given store, so the caller has to keep that store in a
    // named variable.
    const records::Connector& connector(const records::ExtensionStore& store, const std::string& id) {
        return *std::ranges::find(store.connectors, id, &records::Connector::id);
    }
    mcp_oauth::OAuthState oauth;
    int count = 0;
};

TEST_F(PluginInstall, PreviewShowsCommandsArgumentsAndEnvironmentButNoSecretValues) {
    auto preview = plugin_preview(as("alice"), folder(roads_package()).string());
    ASSERT_TRUE(preview) << preview.error();
    const auto& everything = (*preview)["connectors"].as_array()[0];
    EXPECT_EQ(everything["command"], json::Value("node"));
    // The placeholder is shown as written in the package. It is replaced by a real path at import,
    // when the installed folder has an id.
    EXPECT_EQ(everything["args"], json::Value(json::Array{"${PLUGIN_ROOT}/start.mjs", "stdio"}));
    EXPECT_EQ(everything["envNames"], json::Value(json::Array{"ROADS_TOKEN"}));
    EXPECT_EQ(everything["environmentReads"], json::Value(json::Array{"ROADS_HOME"}));
    // The variable named by bearer_token_env_var is reported like an env_vars entry, so a reader
    // of the preview sees that the remote server will read it.
    EXPECT_EQ((*preview)["connectors"].as_array()[1]["environmentReads"], json::Value(json::Array{"ROADS_BEARER"}));
    EXPECT_EQ((*preview)["registeredApps"].as_array()[0]["route"], json::Value("bundledMcp"));
    EXPECT_EQ(json::to_text(*preview).find("s3cret"), std::string::npos);
    // The header value is searched with its quotes, since a bare k also occurs in ordinary words
    // such as "Skill".
    EXPECT_EQ(json::to_text(*preview).find("\"k\""), std::string::npos);
    EXPECT_EQ(plugin_preview(signed_out(), dir.string()).error().code, "AUTH_REQUIRED");
}

TEST_F(PluginInstall, ImportInstallsFilesSkillsConnectorsAndSecrets) {
    auto path = folder(roads_package());
    const std::string sha = digest_of(path);
    // All but the first two characters are the real digest. The refused attempt must also leave no
    // record behind, or the count of one plug-in further down would fail.
    EXPECT_EQ(plugin_import(state, as("alice"), path.string(), "AB" + sha.substr(2), true, false).error(),
              CommandError("PLUGIN_CHANGED", "插件包在检查后发生变化，请重新检查"));
    auto summary = imported(path);
    const std::string id = summary["id"].as_string();
    EXPECT_EQ(summary["enabledSkills"], json::Value(1u));
    EXPECT_EQ(summary["enabledConnectors"], json::Value(1u));  // the remote server is declared off
    // Both hooks, Stop and PreToolUse, are counted although the import was made with hooks off.
    // Being counted, being reviewed and being enabled are three separate results.
    EXPECT_EQ(summary["hooksCount"], json::Value(2u));
    EXPECT_EQ(summary["hooksReviewed"], json::Value(false));
    EXPECT_EQ(summary["enabledHooks"], json::Value(0u));

    auto store = load();
    ASSERT_EQ(store.plugins.size(), 1u);
    const auto& record = store.plugins[0];
    const fs::path installed = dir / "plugin-packages" / id;
    EXPECT_TRUE(fs::exists(installed / "start.mjs"));
    EXPECT_FALSE(fs::exists(installed / ".env"));
    // The server configuration is not copied with the other files: its settings go to the store
    // and its expanded arguments to the credential store, as the checks below show.
    EXPECT_FALSE(fs::exists(installed / "mcp.json"));
    EXPECT_EQ(record.mcpServerIds.size(), 2u);
    const std::string local = record.mcpServerIds.at("everything");
    const auto& settings = store.connectorSettings.at(local);
    EXPECT_EQ(settings.command, "node");
    EXPECT_EQ(settings.runtime.cwd, installed.string());
    EXPECT_EQ(settings.envNames, (std::vector<std::string>{"ROADS_TOKEN"}));
    auto secret = mcp_credentials::mcp_secret_load(state, local);
    ASSERT_TRUE(secret);
    // Here "${PLUGIN_ROOT}/start.mjs" from the package has become the full path below
    // plugin-packages and the plug-in's id.
    EXPECT_EQ(secret->args[0], (installed / "start.mjs").string());
    // The first half is the displayName from plugin.json, not the package name "roads"; the second
    // is the server's key in mcp.json.
    EXPECT_EQ(connector(store, local).name, "Roads · everything");
    EXPECT_EQ(store.skillOwners.at(record.skillIds[0]), "alice");
    EXPECT_TRUE(store.skills.back().content.find(installed.string() + "/tool.py") != std::string::npos);
    EXPECT_EQ(json::to_text(load()).find("s3cret"), std::string::npos);

    // Another version under the same name is refused until the first is removed.
    auto changed = roads_package();
    // The name and the version 1.2.0 stay as they were and only the content differs, so the digest
    // is what tells this package from the installed one. With an equal digest the import would be
    // accepted as a repeat.
    changed["start.mjs"] += "// v2\n";
    auto other = folder(changed);
    EXPECT_EQ(plugin_import(state, as("alice"), other.string(), digest_of(other), true, false).error(),
              CommandError("PLUGIN_EXISTS", "当前账号已安装同名插件；请核对版本并移除旧包后导入"));
    // Another account installs its own copy.
    EXPECT_NO_THROW(imported(other, true, false, "bob"));
}

// A package's program keeps its owner's execute bit and nothing else does; the rest is 0600.
TEST_F(PluginInstall, InstalledProgramsKeepTheirExecuteBit) {
    auto files = roads_package();
    files["bin/server.sh"] = "#!/bin/sh\necho ran\n";
    auto path = folder(files);
    // The script gets 0777 and start.mjs 0604, so the expected 0700 and 0600 show that the owner's
    // execute bit survives while bits for group and others are dropped.
    fs::permissions(path / "bin" / "server.sh", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    fs::permissions(path / "start.mjs", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    const fs::path installed = dir / "plugin-packages" / imported(path)["id"].as_string();
    // The mask removes the file type but keeps the setuid, setgid and sticky bits, so the
    // comparisons rule those out too. A missing file gives 0, which matches none of the expected
    // modes.
    auto mode = [](const fs::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
    };
    EXPECT_EQ(mode(installed / "bin" / "server.sh"), 0700u);
    EXPECT_EQ(mode(installed / "start.mjs"), 0600u);
    EXPECT_EQ(mode(installed / "skills" / "trace" / "notes.txt"), 0600u);
    // It runs as installed: a shell answers 126 for a file it may not execute.
    EXPECT_EQ(std::system(("'" + (installed / "bin" / "server.sh").string() + "' >/dev/null").c_str()), 0);
}

TEST_F(PluginInstall, AFailedCommitLeavesNoFolderSecretOrRecord) {
    auto files = roads_package();
    // The first server's secret is stored before the second one fails.
    files["mcp.json"] = R"({"mcpServers":{"everything":{"type":"stdio","command":"node","args":["x"]},
                           "later":{"type":"stdio","command":"node","env":{"URL":"${SERVICE_URL}"}}}})";
    auto path = folder(files);
    EXPECT_EQ(plugin_import(state, as("alice"), path.string(), digest_of(path), true, false).error(),
              CommandError("PLUGIN_CONFIG_REQUIRED", "插件包含未填写的环境变量，请在包的 MCP 配置中提供值后导入"));
    // The secret already stored for "everything" has to be taken back when "later" fails on its
    // unfilled ${SERVICE_URL}.
    EXPECT_EQ(memory->size(), 0u);
    EXPECT_TRUE(load().plugins.empty());
    // is_empty throws for a missing path, so this expects the parent folder to remain with nothing
    // in it.
    EXPECT_TRUE(fs::is_empty(dir / "plugin-packages"));

    // A package skill named as the account's own skill conflicts; another account's does not.
    (void)mcp_credentials::extension_store_transaction(state, [&](records::ExtensionStore& s) -> Result<void> {
        for (const char* owner : {"bob", "carol"}) {
            s.skills.push_back({std::string("s-") + owner, "roads-trace", "d", skill_text("roads-trace"), false, {}, {}, {}});
            s.skillOwners[s.skills.back().id] = owner;
        }
        return {};
    });
    EXPECT_NO_THROW(imported(folder(roads_package())));
    auto again = folder(roads_package());
    EXPECT_EQ(plugin_import(state, as("carol"), again.string(), digest_of(again), true, false).error(),
              CommandError("SKILL_CONFLICT", "插件前缀后的 Skill 名称与现有技能冲突"));
}

TEST_F(PluginInstall, SwitchingOnKeepsServersThePackageDeclaredOff) {
    auto summary = imported(folder(roads_package()));
    const std::string id = summary["id"].as_string();
    const auto record = load().plugins[0];
    const std::string remote = record.mcpServerIds.at("remote");
    const std::string local = record.mcpServerIds.at("everything");
    auto off = plugin_set_enabled(state, as("alice"), id, false);
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ((*off)["enabledSkills"], json::Value(0u));
    EXPECT_EQ((*off)["enabledConnectors"], json::Value(0u));
    auto on = plugin_set_enabled(state, as("alice"), id, true);
    ASSERT_TRUE(on) << on.error();
    auto store = load();
    EXPECT_TRUE(connector(store, local).enabled);
    EXPECT_FALSE(connector(store, remote).enabled);
    // The record remembers which servers the package declared off. Switching the plug-in on again
    // uses this list, or the remote server would come on with the rest.
    EXPECT_EQ(store.plugins[0].disabledConnectorIds, std::vector<std::string>{remote});
    // For bob the id of alice's plug-in gives the same answer as an id that does not exist.
    EXPECT_EQ(plugin_set_enabled(state, as("bob"), id, true).error(),
              CommandError("PLUGIN_NOT_FOUND", "未找到当前账号的插件"));
    auto listed = plugins_list(state, as("alice"));
    EXPECT_EQ((*listed)["plugins"].as_array().size(), 1u);
    EXPECT_TRUE((*plugins_list(state, as("bob")))["plugins"].as_array().empty());
}

TEST_F(PluginInstall, ImportingTheSameDigestAgainAppliesTheNewChoices) {
    auto path = folder(roads_package());
    auto first = imported(path, false, false);
    EXPECT_EQ(first["enabledSkills"], json::Value(0u));
    // The same folder gives the same digest, so this updates the installed record and keeps its id
    // instead of ending in PLUGIN_EXISTS.
    auto second = imported(path, true, true);
    EXPECT_EQ(second["id"], first["id"]);
    EXPECT_EQ(second["enabledSkills"], json::Value(1u));
    EXPECT_EQ(second["enabledConnectors"], json::Value(1u));
    EXPECT_EQ(second["hooksReviewed"], json::Value(true));
    EXPECT_EQ(second["enabledHooks"], json::Value(2u));
    auto third = imported(path, false, false);
    EXPECT_EQ(third["enabledSkills"], json::Value(0u));
    EXPECT_EQ(third["enabledHooks"], json::Value(0u));
    // The review stays on record for this digest, even though the import just made switches the
    // hooks off again.
    EXPECT_EQ(third["hooksReviewed"], json::Value(true));
    EXPECT_EQ(load().plugins.size(), 1u);
}

TEST_F(PluginInstall, RemovalRunsEveryCleanUpStepAndAnswersTheFirstFailure) {
    auto summary = imported(folder(roads_package()));
    const std::string id = summary["id"].as_string();
    const fs::path packages = dir / "plugin-packages" / id;
    const fs::path data = dir / "plugin-data" / id;
    // The import does not need this folder; the test makes it so that removal has plug-in data to
    // delete as well.
    fs::create_directories(data / "cache");
    // The credential store refuses every deletion; the folders still go.
    memory->set_unavailable(true);
    auto removed = plugin_remove(state, oauth, as("alice"), id);
    // The credential store must work again before the second import below, which saves secrets.
    memory->set_unavailable(false);
    EXPECT_EQ(removed.error(), CommandError("MCP_CREDENTIAL_FAILED", "无法删除 MCP 本机凭据"));
    EXPECT_FALSE(fs::exists(packages));
    EXPECT_FALSE(fs::exists(data));
    auto store = load();
    EXPECT_TRUE(store.plugins.empty());
    EXPECT_TRUE(store.connectorSettings.empty());
    EXPECT_EQ(store.skills.size(), 1u);  // the built-in skill
    EXPECT_EQ(plugin_remove(state, oauth, as("alice"), id).error(), CommandError("PLUGIN_NOT_FOUND", "未找到当前账号的插件"));
    // The store-level function makes its own check for a missing record, with the same code but a
    // different message.
    EXPECT_EQ(plugin_store_remove(state, id, "alice", {}, {}).error(), CommandError("PLUGIN_NOT_FOUND", "此插件已移除"));

    // A removal that succeeds leaves no lock file of its connectors.
    auto again = imported(folder(roads_package()));
    // The ids are read before the removal, because they go away with the record. The check for an
    // empty list keeps the loop below from passing without testing anything.
    auto connectors = load().plugins.at(0).connectorIds;
    ASSERT_FALSE(connectors.empty());
    ASSERT_TRUE(plugin_remove(state, oauth, as("alice"), again["id"].as_string()));
    for (const auto& connector : connectors)
        EXPECT_FALSE(fs::exists(state.file.parent_path() / ("mcp-oauth-" + connector + ".lock"))) << connector;
}

TEST_F(PluginInstall, RemovalOfAnotherAccountsPluginTouchesNothing) {
    auto summary = imported(folder(roads_package()));
    // Comparing the whole file text catches any change to the store, not just a missing plug-in.
    const std::string before = file_text();
    EXPECT_EQ(plugin_remove(state, oauth, as("bob"), summary["id"].as_string()).error(),
              CommandError("PLUGIN_NOT_FOUND", "未找到当前账号的插件"));
    EXPECT_EQ(file_text(), before);
    auto removed = plugin_remove(state, oauth, as("alice"), summary["id"].as_string());
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, json::Value(json::Object{{"removed", true}, {"id", summary["id"]}}));
    EXPECT_FALSE(fs::exists(dir / "plugin-packages" / summary["id"].as_string()));
}

TEST_F(PluginInstall, AnEditedInstalledScriptKeepsItsServerFromStarting) {
    auto summary = imported(folder(roads_package()));
    const std::string id = summary["id"].as_string();
    // The store needs a name here, because the connector used in both connection attempts is a
    // reference into it.
    const auto store = load();
    const auto& everything = connector(store, store.plugins[0].mcpServerIds.at("everything"));
    extensions::ConnectContext context;
    context.state = &state;
    const fs::path workspace = dir / "workspace";
    fs::create_directories(workspace);
    {
        // This first connection shows that the untouched package does start, so the later refusal
        // is due to the edit. The session ends with this block; its process would otherwise turn
        // up in the search of /proc.
        auto session = extensions::connector_connect(context, everything, workspace, "alice");
        ASSERT_TRUE(session) << session.error();
        auto tools = (*session)->list_tools(10s);
        ASSERT_TRUE(tools);
        EXPECT_FALSE(tools->empty());
    }
    // The replacement script writes this file as soon as it runs, so its absence shows that the
    // edited script was not executed.
    const fs::path marker = dir / "started";
    std::ofstream(dir / "plugin-packages" / id / "start.mjs")
        << "import fs from 'fs'; fs.writeFileSync('" << marker.string() << "', '1');\n";
    auto refused = extensions::connector_connect(context, everything, workspace, "alice");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CommandError("PLUGIN_CHANGED", "插件资源已变化，请重新导入后审阅自动化"));
    // Nothing started: no marker written, and no process of the package's folder is running.
    EXPECT_FALSE(fs::exists(marker));
    const std::string package = (dir / "plugin-packages" / id).string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // Entries of /proc that are not processes have no cmdline below them; the stream then
        // fails to open and the text stays empty. The server's script path is one argument, so the
        // folder can be found within it.
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string text;
        try {
            text.assign(std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;  // the process ended while its command line was read
        }
        EXPECT_EQ(text.find(package), std::string::npos) << entry.path();
    }
}

// Holds the registered commands to the shared vocabulary: for the five names, the kind and the
// parameters must agree with the row, so changing one side alone fails here.
TEST(PluginCommandTable, EveryCommandMatchesItsVocabularyRow) {
    app::CommandTable table;
    add_plugin_commands(table);
    for (const char* name : {"plugin_preview", "plugin_import", "plugins_list", "plugin_set_enabled", "plugin_remove"}) {
        const auto* row = app::vocabulary_entry(name);
        // Both lookups return pointers that the lines below dereference, so a missing entry has to
        // end the test at this point.
        ASSERT_TRUE(row && table.find(name)) << name;
        ASSERT_TRUE(app::vocabulary_params(*row)) << name;
        EXPECT_EQ(table.find(name)->kind, row->kind) << name;
        EXPECT_TRUE(app::testing::MatchesRow(table.find(name)->params, *app::vocabulary_params(*row))) << name;
    }
}

}  // namespace
}  // namespace tellan::plugins
