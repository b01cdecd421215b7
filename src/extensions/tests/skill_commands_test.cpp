/*
 * Runs the account commands on stored skills: import, list, read, preview, switch and remove,
 * together with the revision digest and the apps that plug-ins register. State lives in a store on
 * disk, which the tests either fill through commands or load, edit and write back before the next
 * call. The same command is often run for two accounts, since ownership decides what is seen,
 * changed or refused. Built-in skills, GIS connectors and plug-in skills have rules of their own,
 * each covered by a test.
 */
#include <gtest/gtest.h>

#include "extensions/skill_commands.hpp"
#include "extensions_fixture.hpp"

namespace tellan::extensions {
namespace {

class SkillCommands : public ::testing::Test, protected testing::StoreFolder {
protected:
    // Keeps the order of the view, so comparisons also pin that the built-in skill comes first.
    std::vector<std::string> names(const ExtensionsView& view) {
        std::vector<std::string> out;
        for (const auto& s : view.skills) out.push_back(s.name);
        return out;
    }
    // Ids are created on import, so tests find them by name. The result is empty if the account
    // does not see such a skill.
    std::string id_of(const ExtensionsView& view, const std::string& name) {
        for (const auto& s : view.skills)
            if (s.name == name) return s.id;
        return {};
    }
};

TEST_F(SkillCommands, ImportedSkillsBelongToTheirAccountAndStartDisabled) {
    auto folder = testing::write_skill_folder(dir, "pdf-tools", "d", {{"run.py", "x"}});
    auto alice = skill_import(state, as("alice"), folder.string());
    ASSERT_TRUE(alice) << alice.error();
    EXPECT_EQ(names(*alice), (std::vector<std::string>{"tellan-source-creator", "pdf-tools"}));
    EXPECT_FALSE(alice->skills[1].enabled);
    // Importing the same folder twice is an error, unlike staging the same remote skill again,
    // which gives back the stored one.
    EXPECT_EQ(skill_import(state, as("alice"), folder.string()).error(), CommandError("SKILL_EXISTS", "此 Skill 已导入"));
    auto bob = skill_import(state, as("bob"), folder.string());
    ASSERT_TRUE(bob);
    // The built-in skill plus one record for each account: the same folder is stored twice, under
    // different ids, so neither account's switch touches the other's copy.
    EXPECT_EQ(load().skills.size(), 3u);
    EXPECT_NE(id_of(*alice, "pdf-tools"), id_of(*bob, "pdf-tools"));
    EXPECT_EQ(names(extensions_list(state, as("carol")).value()), (std::vector<std::string>{"tellan-source-creator"}));

    // The name of the built-in skill counts as taken for alice, although she never imported it.
    auto builtin_named = testing::write_skill_folder(dir / "b", "tellan-source-creator");
    EXPECT_EQ(skill_import(state, as("alice"), builtin_named.string()).error().code, "SKILL_EXISTS");
    // The folder is read before the sign-in is asked for.
    EXPECT_EQ(skill_import(state, signed_out(), (dir / "none").string()).error().code, "INVALID_SKILL");
    // The same signed-out caller with a readable folder gets as far as the account check, which
    // shows the order of the two.
    EXPECT_EQ(skill_import(state, signed_out(), folder.string()).error().code, "AUTH_REQUIRED");
}

// Reading goes by name and needs the switch; preview goes by id and only needs the skill to be
// visible to the account.
TEST_F(SkillCommands, ReadingNeedsTheSkillSwitchedOnAndPreviewDoesNot) {
    auto folder = testing::write_skill_folder(dir, "pdf-tools");
    auto id = id_of(skill_import(state, as("alice"), folder.string()).value(), "pdf-tools");
    EXPECT_EQ(skill_read(state, as("alice"), "pdf-tools").error(), CommandError("SKILL_NOT_ENABLED", "此 Skill 未启用"));
    EXPECT_NE(skill_preview(state, as("alice"), id)->find("name: pdf-tools"), std::string::npos);
    ASSERT_TRUE(skill_set_enabled(state, as("alice"), id, true));
    EXPECT_NE(skill_read(state, as("alice"), "pdf-tools")->find("Run it."), std::string::npos);

    // For bob, alice's skill does not exist: preview reports it missing, and reading by name gives
    // the same code as a skill that is switched off.
    EXPECT_EQ(skill_preview(state, as("bob"), id).error(), CommandError("SKILL_NOT_FOUND", "未找到该 Skill"));
    EXPECT_EQ(skill_read(state, as("bob"), "pdf-tools").error().code, "SKILL_NOT_ENABLED");
    EXPECT_EQ(skill_set_enabled(state, as("bob"), id, false).error(),
              CommandError("SKILL_NOT_FOUND", "未找到当前账号的 Skill"));
    EXPECT_EQ(skill_remove(state, as("bob"), id).error(), CommandError("SKILL_NOT_FOUND", "未找到当前账号的 Skill"));
    // An id nobody has gets the general message, while the two checks above, with another
    // account's id, get the one about the current account. The code is the same for both.
    EXPECT_EQ(skill_set_enabled(state, as("alice"), "nothing", true).error(), CommandError("SKILL_NOT_FOUND", "未找到该 Skill"));
}

TEST_F(SkillCommands, TheBuiltInSkillIsSwitchedForEveryoneButNeverRemoved) {
    // The refusal comes before the account is looked at, since a signed-out caller gets this code
    // and not AUTH_REQUIRED.
    EXPECT_EQ(skill_remove(state, signed_out(), "builtin-source-creator").error(),
              CommandError("BUILTIN_SKILL", "内置技能可以停用"));
    // There is one shared record with one switch, so alice's change is what bob sees next.
    ASSERT_TRUE(skill_set_enabled(state, as("alice"), "builtin-source-creator", false));
    EXPECT_FALSE(extensions_list(state, as("bob"))->skills[0].enabled);
    EXPECT_EQ(skill_read(state, as("bob"), "tellan-source-creator").error().code, "SKILL_NOT_ENABLED");
    // Removing an id nobody has answers the listing as it is.
    EXPECT_EQ(skill_remove(state, as("alice"), "nothing")->skills.size(), 1u);
}

// The skill and the connector gis-import-tools act as a pair: switching or removing the skill does
// the same to the connector and its settings.
TEST_F(SkillCommands, AGisSkillTakesItsConnectorAlong) {
    records::ExtensionStore store = load();
    store.skills.push_back({"gis-import", "gis-import", "d", "c", true});
    store.connectors.push_back({"gis-import-tools", "GIS", "", true, records::ConnectorTransport::stdio});
    // An unrelated connector as a control: it has to stay enabled and survive the removal.
    store.connectors.push_back({"other", "Other", "https://a.example/mcp", true});
    store.connectorSettings["gis-import-tools"].owner = "alice";
    // The commands work on the stored text, so edits to this copy count only once they are
    // written.
    write_text(records::write_extension_store_text(store));

    ASSERT_TRUE(skill_set_enabled(state, as("alice"), "gis-import", false));
    EXPECT_FALSE(load().connectors[0].enabled);
    EXPECT_TRUE(load().connectors[1].enabled);
    ASSERT_TRUE(skill_set_enabled(state, as("alice"), "gis-import", true));
    EXPECT_TRUE(load().connectors[0].enabled);
    ASSERT_TRUE(skill_remove(state, as("alice"), "gis-import"));
    auto after = load();
    ASSERT_EQ(after.connectors.size(), 1u);
    EXPECT_EQ(after.connectors[0].id, "other");
    // The settings entry goes with its connector; left behind, it would keep an owner for an id
    // that is gone.
    EXPECT_TRUE(after.connectorSettings.empty());
}

TEST_F(SkillCommands, TheListingAndRevisionFollowWhatTheAccountSees) {
    EXPECT_EQ(extensions_list(state, signed_out()).error().code, "AUTH_REQUIRED");
    auto view = extensions_list(state, as("alice")).value();
    ASSERT_EQ(view.skills.size(), 1u);
    // The built-in skill has a content digest but no source address, as it did not come from a
    // link.
    EXPECT_TRUE(view.skills[0].contentSha256);
    EXPECT_FALSE(view.skills[0].sourceUrl);
    EXPECT_TRUE(view.connectors.empty());

    // Two calls without a change must agree, or a caller comparing revisions would see changes
    // that never happened. The 64 characters fit a 32-byte digest in hex.
    auto before = extensions_revision(state, "alice").value();
    EXPECT_EQ(before.size(), 64u);
    EXPECT_EQ(extensions_revision(state, "alice").value(), before);
    ASSERT_TRUE(skill_set_enabled(state, as("alice"), "builtin-source-creator", false));
    auto disabled = extensions_revision(state, "alice").value();
    EXPECT_NE(disabled, before);
    // Another account's private connector changes the digest through its settings entry.
    auto store = load();
    store.connectors.push_back({"c1", "C", "https://a.example/mcp", false});
    store.connectorSettings["c1"].owner = "bob";
    write_text(records::write_extension_store_text(store));
    EXPECT_NE(extensions_revision(state, "alice").value(), disabled);
    // Alice's revision has changed although her listing has not, so a new revision means only that
    // the view may differ.
    EXPECT_TRUE(extensions_list(state, as("alice"))->connectors.empty());
    auto bob = extensions_list(state, as("bob")).value();
    ASSERT_EQ(bob.connectors.size(), 1u);
    // Pins the whole text, including the alphabetical key order and the nulls for unset values.
    // Note that disabledTools is an empty list when unset but enabledTools is null. The connector
    // is private because its settings name an owner.
    EXPECT_EQ(json::to_text(bob.connectors[0]),
              R"({"argumentCount":0,"command":null,"enabled":false,"envNames":[],"headerNames":[],"id":"c1","name":"C","oauth":false,"private":true,"queryNames":[],"runtime":{"bearerTokenEnvVar":null,"cwd":null,"disabledTools":[],"enabledTools":null,"envHttpHeaders":{},"envVars":[],"startupTimeoutSec":null,"toolTimeoutSec":null},"transport":"http","url":"https://a.example/mcp"})");
}

// An app gets a route when three steps succeed: the plug-in has a server of the app's name, lists
// that server's connector, and the connector's settings belong to the same account. Each app below
// but the two that pass breaks one step.
TEST_F(SkillCommands, RegisteredAppsComeFromTheAccountsPluginsWithTheirConnectorRoutes) {
    auto store = load();
    records::PluginRecord roads{.id = "p-roads", .owner = "alice", .displayName = "Roads"};
    // The connector c-other is left out here but used as a server in the next line, which makes
    // the "unlisted" case.
    roads.connectorIds = {"c-on", "c-off", "c-bob"};
    roads.mcpServerIds = {{"maps", "c-on"}, {"atlas", "c-off"}, {"foreign", "c-bob"}, {"unlisted", "c-other"}};
    // The third value is the category, not a server name; it comes back as "category" in the JSON
    // below.
    roads.registeredApps = {{"atlas", "app-atlas", std::nullopt},
                            {"foreign", "app-foreign", std::nullopt},
                            {"loose", "app-loose", std::nullopt},
                            {"maps", "app-maps", "maps"},
                            {"unlisted", "app-unlisted", std::nullopt}};
    records::PluginRecord other{.id = "p-other", .owner = "bob", .displayName = "Other"};
    other.registeredApps = {{"solo", "app-solo", std::nullopt}};
    store.plugins = {roads, other};
    for (const auto& [id, enabled, owner] : {std::tuple{"c-on", true, "alice"}, std::tuple{"c-off", false, "alice"},
                                             std::tuple{"c-bob", true, "bob"}, std::tuple{"c-other", true, "alice"}}) {
        // All four connectors exist in the store, so a missing route can only come from the
        // plug-in's lists or from the owner.
        store.connectors.push_back({id, id, "", enabled, records::ConnectorTransport::stdio});
        store.connectorSettings[id].owner = owner;
    }
    write_text(records::write_extension_store_text(store));

    auto alice = extensions_list(state, as("alice")).value();
    // Each app: its name, route, connector and switch, in the plug-ins' and apps' order.
    const std::vector<std::tuple<std::string, std::string, json::Value, bool>> expected = {
        {"atlas", "bundledMcp", json::Value("c-off"), false},
        {"foreign", "unavailable", json::Value(), false},   // the connector's settings are bob's
        {"loose", "unavailable", json::Value(), false},     // no server of its name
        {"maps", "bundledMcp", json::Value("c-on"), true},
        {"unlisted", "unavailable", json::Value(), false},  // the plug-in does not list the connector
    };
    ASSERT_EQ(alice.registeredApps.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [name, route, connector, enabled] = expected[i];
        const auto& app = alice.registeredApps[i];
        EXPECT_EQ(app["name"], json::Value(name)) << i;
        EXPECT_EQ(app["pluginId"], json::Value("p-roads")) << name;
        EXPECT_EQ(app["route"], json::Value(route)) << name;
        EXPECT_EQ(app["connectorId"], connector) << name;
        EXPECT_EQ(app["enabled"], json::Value(enabled)) << name;
        // A reason is given exactly when there is no route.
        EXPECT_EQ(app["reason"].is_null(), route == "bundledMcp") << name;
    }
    EXPECT_EQ(json::to_text(alice.registeredApps[3]),
              R"({"category":"maps","connectorId":"c-on","enabled":true,"name":"maps","pluginId":"p-roads",)"
              R"("pluginName":"Roads","reason":null,"registeredAccountRouteAvailable":false,"registeredId":"app-maps",)"
              R"("route":"bundledMcp"})");

    auto bob = extensions_list(state, as("bob")).value();
    ASSERT_EQ(bob.registeredApps.size(), 1u);
    EXPECT_EQ(bob.registeredApps[0]["registeredId"], json::Value("app-solo"));
    EXPECT_TRUE(extensions_list(state, as("carol"))->registeredApps.empty());
    // Without an account no plug-in belongs to the viewer, so there are no apps at all.
    EXPECT_TRUE(extension_store_for_owner(load(), std::nullopt).registeredApps.empty());
}

// A skill that belongs to a plug-in is changed while it is read: a note with the package folder
// goes in after the metadata, and placeholders become that folder's path. The stored text stays as
// it is.
TEST_F(SkillCommands, APluginSkillIsReadWithItsPackageFolder) {
    const std::string plugin_id = "0b7e2c7a-1f3d-4c55-9a64-2d1e6f0a9b31";
    auto store = load();
    // Holds both spellings of the placeholder, ${PLUGIN_ROOT} and <installed-plugin-root>, and
    // both must be replaced.
    store.skills.push_back({"s-trace", "trace", "d",
                            "---\nname: trace\ndescription: d\n---\n# trace\nRun ${PLUGIN_ROOT}/tool.py or "
                            "<installed-plugin-root>/x.\n",
                            true});
    // The closing line is missing, so there is no end of the metadata after which the note could
    // be placed, and reading fails.
    store.skills.push_back({"s-broken", "broken", "d", "---\nname: broken\ndescription: d\n", true});
    // This one gets no owner entry below, so bob can read it too, although the plug-in is alice's.
    store.skills.push_back({"s-shared", "shared", "d", "---\nname: shared\n---\nUse ${PLUGIN_ROOT}.\n", true});
    store.skillOwners["s-trace"] = "alice";
    store.skillOwners["s-broken"] = "alice";
    records::PluginRecord plugin{.id = plugin_id, .owner = "alice", .displayName = "Roads"};
    plugin.skillIds = {"s-trace", "s-broken", "s-shared"};
    store.plugins = {plugin};
    write_text(records::write_extension_store_text(store));

    // The plug-in's id is itself the folder name. generic_string gives forward slashes on every
    // platform, as the expected text needs.
    const std::string root = (dir / "plugin-packages" / plugin_id).generic_string();
    EXPECT_EQ(skill_read(state, as("alice"), "trace").value(),
              "---\nname: trace\ndescription: d\n---\n\nPlugin package directory: " + root +
                  "\nUse this directory for the plugin's shared scripts and resources. Quote paths containing spaces. "
                  "Keep task files in the user's workspace.\n\n# trace\nRun " + root + "/tool.py or " + root + "/x.\n");
    EXPECT_EQ(skill_read(state, as("alice"), "broken").error(),
              CommandError("PLUGIN_INVALID", "已安装插件的 Skill 元信息不可读"));
    // Only the account's own plug-ins rewrite a skill: bob reads the shared skill as stored.
    EXPECT_NE(skill_read(state, as("alice"), "shared")->find("Plugin package directory: " + root), std::string::npos);
    EXPECT_EQ(skill_read(state, as("bob"), "shared").value(), "---\nname: shared\n---\nUse ${PLUGIN_ROOT}.\n");
    // Preview shows the stored text.
    EXPECT_EQ(skill_preview(state, as("alice"), "s-trace")->find("Plugin package directory"), std::string::npos);

    // The id would become part of a path, so one of the wrong form is refused before any text is
    // given out.
    store.plugins[0].id = "not-an-id";
    write_text(records::write_extension_store_text(store));
    EXPECT_EQ(skill_read(state, as("alice"), "trace").error(), CommandError("PLUGIN_INVALID", "插件标识无效"));
}

}  // namespace
}  // namespace tellan::extensions
