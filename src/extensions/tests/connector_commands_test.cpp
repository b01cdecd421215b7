/*
 * Drives the connector commands against a store file in a temporary folder and an in-memory
 * credential store, then reads both back to see that they agree. A command returns a view of the
 * connectors its account may see, and tests take the id of a new connector from there. load() then
 * gives the stored half, which holds names and settings, while mcp_secret_load and the vault give
 * the secret half. Write failures are forced part-way to show which half is undone. The last test
 * stands apart and compares the registered command table with the vocabulary.
 */
#include <gtest/gtest.h>
#include "app/command_table.hpp"
#include "app/command_vocabulary.hpp"
#include "extensions/connector_commands.hpp"
#include "extensions/extension_commands.hpp"
#include "extensions_fixture.hpp"
#include "mcp_oauth/vault.hpp"
#include "vocabulary_check.hpp"

namespace tellan::extensions {
namespace {

using records::ConnectorSecret;
using records::ConnectorTransport;
using mcp_credentials::mcp_secret_load;

// StoreFolder is inherited as protected so that the test bodies, which derive from this class, can
// use state, memory and load() directly. Googletest builds a new fixture for each test, so no
// store or sign-in record passes from one test to another.
class ConnectorCommands : public ::testing::Test, protected testing::StoreFolder {
protected:
    // The blanks around the name are there to be trimmed: "  Web  " is stored as "Web".
    ConnectorDraft http(const std::string& url) { return {"  Web  ", url}; }
    // A draft for a local program has a command and an empty address. The command is padded to
    // show trimming, and the argument and environment values are distinctive strings that a test
    // can search for in text that must not hold them.
    ConnectorDraft stdio() {
        ConnectorDraft d{" Everything ", ""};
        d.command = "  npx ";
        d.args = std::vector<std::string>{"-y", "server-secret-arg-41"};
        d.env = std::map<std::string, std::string>{{"API_TOKEN", "env-secret-value-42"}};
        return d;
    }
    // A new connector stands last in the view, so this gives the right id just after an add. The
    // view must not be empty.
    std::string only_id(const ExtensionsView& view) {
        return view.connectors.back()["id"].as_string();
    }
    mcp_oauth::OAuthState oauth;
};

// A connector without credentials gets no settings entry, so it has no owner and all three
// accounts here see it. That is also why bob cannot add the address alice has already added.
TEST_F(ConnectorCommands, PlainHttpConnectorsAreSharedAndOneAddressIsAddedOnce) {
    auto view = mcp_add(state, as("alice"), http("https://mcp.example.com/mcp"));
    ASSERT_TRUE(view) << view.error();
    auto store = load();
    ASSERT_EQ(store.connectors.size(), 1u);
    EXPECT_EQ(store.connectors[0].name, "Web");
    // A new connector starts switched off and waits for mcp_set_enabled.
    EXPECT_FALSE(store.connectors[0].enabled);
    EXPECT_TRUE(store.connectorSettings.empty());
    EXPECT_EQ(memory->size(), 0u);
    EXPECT_EQ(mcp_add(state, as("bob"), http("https://mcp.example.com/mcp")).error(),
              CommandError("MCP_EXISTS", "此 MCP 地址已添加"));
    // One trailing slash makes another address, so this add passes and carol sees two connectors.
    EXPECT_TRUE(mcp_add(state, as("bob"), http("https://mcp.example.com/mcp/")));
    EXPECT_EQ(extensions_list(state, as("carol"))->connectors.size(), 2u);
}

// A draft with headers, query values or a local program belongs to the account that adds it. The
// store keeps names and counts, and the values go to the credential store.
TEST_F(ConnectorCommands, PrivateConnectorsKeepOnlyNamesInTheStore) {
    auto draft = http("https://mcp.example.com/mcp");
    draft.headers = std::map<std::string, std::string>{{"X-Api-Key", "header-secret-value-43"}};
    draft.query = std::map<std::string, std::string>{{"key", "query-secret-value-44"}};
    ASSERT_TRUE(mcp_add(state, as("alice"), draft));
    // The duplicate check looks at what the account itself can see. Alice is refused even for a
    // draft without credentials, while bob may add the same address because hers is hidden from
    // him.
    EXPECT_EQ(mcp_add(state, as("alice"), http("https://mcp.example.com/mcp")).error().code, "MCP_EXISTS");
    EXPECT_TRUE(mcp_add(state, as("bob"), draft));
    auto listed = mcp_add(state, as("alice"), stdio());
    ASSERT_TRUE(listed) << listed.error();
    auto id = only_id(*listed);
    auto meta = load().connectorSettings.at(id);
    EXPECT_EQ(meta.command, "npx");
    EXPECT_EQ(meta.envNames, std::vector<std::string>{"API_TOKEN"});
    EXPECT_EQ(meta.argumentCount, 2u);
    EXPECT_EQ(mcp_secret_load(state, id)->args, (std::vector<std::string>{"-y", "server-secret-arg-41"}));

    // Joins three outputs that must stay free of secrets: the store file, the view returned to the
    // caller and the revision text. The view is the one from the last add, when all four secret
    // values had already been given.
    std::string seen = file_text() + json::to_text(json::to_value(*listed)) + extensions_revision(state, "alice").value();
    for (const char* secret : {"server-secret-arg-41", "env-secret-value-42", "header-secret-value-43",
                               "query-secret-value-44"})
        EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
    EXPECT_EQ(extensions_list(state, as("carol"))->connectors.size(), 0u);
}

// The draft is checked before the account. A signed-out caller with an 81-character name hears
// about the name, and with 80 characters, the longest allowed, hears about the sign-in.
TEST_F(ConnectorCommands, EntriesAreCheckedBeforeTheAccountAndNothingIsLeftOnRefusal) {
    auto bad_name = http("https://mcp.example.com/mcp");
    bad_name.name = std::string(81, 'a');
    EXPECT_EQ(mcp_add(state, signed_out(), bad_name).error().code, "INVALID_MCP_NAME");
    bad_name.name = std::string(80, 'a');
    EXPECT_EQ(mcp_add(state, signed_out(), bad_name).error().code, "AUTH_REQUIRED");
    auto with_url = stdio();
    with_url.url = "https://a.example/";
    EXPECT_EQ(mcp_add(state, as("alice"), with_url).error(), CommandError("MCP_CONFIG_INVALID", "本机 MCP 不使用服务网址"));
    // An empty command still counts as a local program draft, so the message speaks of the program
    // and not of a missing address.
    auto empty_command = stdio();
    empty_command.command = "";
    EXPECT_EQ(mcp_add(state, as("alice"), empty_command).error().message, "请输入本机可执行程序，不要包含参数或换行");
    // A working folder belongs to a local program, so it is refused on an HTTP connector.
    auto http_cwd = http("https://mcp.example.com/mcp");
    http_cwd.runtime = records::McpServerSettings{.cwd = "/tmp"};
    EXPECT_EQ(mcp_add(state, as("alice"), http_cwd).error().code, "MCP_CONFIG_INVALID");
    // The refusals above come before the first write: no secret was saved and the store file was
    // not even created.
    EXPECT_EQ(memory->size(), 0u);
    EXPECT_FALSE(fs::exists(state.file));

    // A store that cannot be written takes the new secret back out.
    ASSERT_TRUE(mcp_add_gdal(state, as("alice")));
    // The GDAL connector added before this holds no secret. A count of zero afterwards therefore
    // means that the stdio secret is gone, and the GDAL entry read back below shows that the
    // failed write left the old file whole.
    auto failed = testing::with_failing_writes([&] { return mcp_add(state, as("alice"), stdio()); });
    EXPECT_EQ(failed.error().code, "EXTENSIONS_WRITE_FAILED");
    EXPECT_EQ(memory->size(), 0u);
    // The GDAL connector is shared, so one serves all accounts and bob cannot add a second.
    EXPECT_EQ(mcp_add_gdal(state, as("bob")).error(), CommandError("MCP_EXISTS", "本机 GDAL 已添加"));
    EXPECT_EQ(load().connectors[0].name, "GDAL 格式转换");
}

// A connector of another account and an id that does not exist give the same MCP_NOT_FOUND, so the
// answer does not tell bob that alice has such a connector.
TEST_F(ConnectorCommands, SwitchingFindsOnlyTheAccountsConnectors) {
    auto id = only_id(mcp_add(state, as("alice"), stdio()).value());
    EXPECT_EQ(mcp_set_enabled(state, as("bob"), id, true).error(), CommandError("MCP_NOT_FOUND", "未找到该 MCP 连接器"));
    EXPECT_EQ(mcp_set_enabled(state, as("alice"), "none", true).error().code, "MCP_NOT_FOUND");
    auto view = mcp_set_enabled(state, as("alice"), id, true);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->connectors[0]["enabled"], json::Value(true));
    EXPECT_EQ(mcp_set_enabled(state, signed_out(), id, true).error().code, "AUTH_REQUIRED");
}

// Header values are merged into those already saved, whereas query values replace the whole set. A
// hand-set Authorization header must also be the one source of that header, so setting it clears
// the others.
TEST_F(ConnectorCommands, HeaderCredentialsMergeIgnoringCaseAndAuthorizationEndsOAuth) {
    auto draft = http("https://mcp.example.com/mcp");
    draft.headers = std::map<std::string, std::string>{{"x-api-key", "old"}, {"X-Other", "o"}};
    draft.runtime = records::McpServerSettings{.envHttpHeaders = {{"Authorization", "TOKEN_VAR"}, {"X-Env", "E"}},
                                               .bearerTokenEnvVar = "BEARER"};
    auto id = only_id(mcp_add(state, as("alice"), draft).value());
    // The name matches in any case and the new spelling wins: x-api-key=old and X-Other=o, given
    // X-Api-Key=new, become X-Api-Key=new and X-Other=o. The names in the store have to follow the
    // same change.
    ASSERT_TRUE(mcp_header_credentials_set(state, as("alice"), id, {{"X-Api-Key", "new"}}));
    EXPECT_EQ(mcp_secret_load(state, id)->headers,
              (std::map<std::string, std::string>{{"X-Api-Key", "new"}, {"X-Other", "o"}}));
    EXPECT_EQ(load().connectorSettings.at(id).headerNames, (std::vector<std::string>{"X-Api-Key", "X-Other"}));
    // Two spellings of one name in a single call leave one header, and the later one, x-key,
    // stays.
    ASSERT_TRUE(mcp_header_credentials_set(state, as("alice"), id, {{"X-Key", "1"}, {"x-key", "2"}}));
    EXPECT_EQ(mcp_secret_load(state, id)->headers.count("x-key"), 1u);
    EXPECT_EQ(mcp_secret_load(state, id)->headers.count("X-Key"), 0u);

    // Tokens of an earlier sign-in are dropped with the hand-set Authorization header.
    mcp_oauth::OAuthVault vault{state.file, id, state.credentials};
    // The signed-in state has two halves, tokens in the vault and the oauth mark in the store.
    // Both are set up here so that the test can see both cleared.
    ASSERT_TRUE(mcp_oauth::oauth_vault_write(vault, {{"client", json::object({{"access_token", "t"}})}, std::nullopt}));
    ASSERT_TRUE(mcp_credentials::connector_oauth_update(state, id, "alice", true));
    // The whole name is compared, so X-Authorization does not count as Authorization and the
    // sign-in stays.
    ASSERT_TRUE(mcp_header_credentials_set(state, as("alice"), id, {{"X-Authorization", "x"}}));
    EXPECT_TRUE(load().connectorSettings.at(id).oauth);
    // Lower-case authorization does count. It clears the oauth mark, the bearer variable and the
    // Authorization entry read from the environment, empties the vault, and leaves the unrelated
    // X-Env entry alone.
    ASSERT_TRUE(mcp_header_credentials_set(state, as("alice"), id, {{"authorization", "Bearer mine"}}));
    auto meta = load().connectorSettings.at(id);
    EXPECT_FALSE(meta.oauth);
    EXPECT_FALSE(meta.runtime.bearerTokenEnvVar);
    EXPECT_EQ(meta.runtime.envHttpHeaders, (std::map<std::string, std::string>{{"X-Env", "E"}}));
    EXPECT_EQ(mcp_oauth::oauth_vault_read(vault).value(), std::nullopt);

    EXPECT_EQ(mcp_header_credentials_set(state, as("alice"), id, {{"host", "h"}}).error().message,
              "此请求头由 MCP 协议管理");
    EXPECT_EQ(mcp_header_credentials_set(state, as("bob"), id, {{"X-A", "a"}}).error(),
              CommandError("MCP_NOT_FOUND", "未找到当前账号的 MCP 连接器"));
}

TEST_F(ConnectorCommands, QueryCredentialsReplaceTheQueryAndTakeOverASharedConnector) {
    auto id = only_id(mcp_add(state, as("alice"), http("https://mcp.example.com/mcp")).value());
    auto local = only_id(mcp_add(state, as("alice"), stdio()).value());
    // A local program has no request to carry a query or a header, so both commands refuse it,
    // each with its own message.
    EXPECT_EQ(mcp_query_credentials_set(state, as("alice"), local, {{"k", "v"}}).error(),
              CommandError("MCP_CONFIG_INVALID", "Key 参数用于在线 MCP 服务"));
    EXPECT_EQ(mcp_header_credentials_set(state, as("alice"), local, {{"k", "v"}}).error().message, "Token 用于在线 MCP 服务");
    EXPECT_EQ(mcp_query_credentials_set(state, as("alice"), "none", {}).error(),
              CommandError("MCP_NOT_FOUND", "未找到此 MCP 连接器"));
    EXPECT_EQ(mcp_query_credentials_set(state, as("alice"), id, {{"k", ""}}).error().message, "Key 参数名称或内容无效");

    EXPECT_EQ(extensions_list(state, as("bob"))->connectors.size(), 1u);
    // Bob did not add this connector, but it was shared and now carries his credentials, so he
    // becomes its owner. Alice's list falls from two to one, her local program.
    ASSERT_TRUE(mcp_query_credentials_set(state, as("bob"), id, {{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(load().connectorSettings.at(id).owner, "bob");
    EXPECT_EQ(extensions_list(state, as("alice"))->connectors.size(), 1u);
    // The set is replaced and not merged: a and b are gone and c alone remains, in the secret and
    // in the stored names.
    ASSERT_TRUE(mcp_query_credentials_set(state, as("bob"), id, {{"c", "3"}}));
    EXPECT_EQ(mcp_secret_load(state, id)->query, (std::map<std::string, std::string>{{"c", "3"}}));
    EXPECT_EQ(load().connectorSettings.at(id).queryNames, std::vector<std::string>{"c"});

    // A store that cannot be written gets the earlier secret back.
    auto failed = testing::with_failing_writes([&] { return mcp_query_credentials_set(state, as("bob"), id, {{"d", "4"}}); });
    EXPECT_EQ(failed.error().code, "EXTENSIONS_WRITE_FAILED");
    EXPECT_EQ(mcp_secret_load(state, id)->query, (std::map<std::string, std::string>{{"c", "3"}}));
}

TEST_F(ConnectorCommands, RemovalTakesTheConnectorItsSecretsAndWaitingSignIns) {
    auto id = only_id(mcp_add(state, as("alice"), stdio()).value());
    auto shared = only_id(mcp_add_gdal(state, as("alice")).value());
    EXPECT_EQ(mcp_remove(state, oauth, as("bob"), id).error(), CommandError("MCP_NOT_FOUND", "未找到该 MCP 连接器"));
    EXPECT_EQ(mcp_remove(state, oauth, as("alice"), "none").error().code, "MCP_NOT_FOUND");

    // The test keeps its own pointer to the flag that the sign-in record holds, so it can read the
    // flag whatever becomes of the record.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // A sign-in in the middle of saving blocks the removal, and both connectors stay in the store.
    oauth.records["s1"] = {"alice", id, "", "", std::chrono::steady_clock::now(), "saving", flag};
    EXPECT_EQ(mcp_remove(state, oauth, as("alice"), id).error().code, "MCP_AUTH_BUSY");
    EXPECT_EQ(load().connectors.size(), 2u);
    // A sign-in that is still waiting can be cancelled, so the same removal now gets as far as the
    // store write.
    oauth.records["s1"].state = "waiting";

    auto failed = testing::with_failing_writes([&] { return mcp_remove(state, oauth, as("alice"), id); });
    EXPECT_EQ(failed.error().code, "EXTENSIONS_WRITE_FAILED");
    // The waiting sign-in is cancelled even though the store write fails, but the secret is kept.
    // Deleting the secret before the write succeeded would leave a listed connector that cannot
    // start.
    EXPECT_TRUE(mcp_secret_load(state, id)) << "a connector still listed keeps its secret";
    EXPECT_TRUE(flag->load());

    mcp_oauth::OAuthVault vault{state.file, id, state.credentials};
    // Saves tokens as well, so that the zero count after the removal covers the vault and not just
    // the stdio secret.
    ASSERT_TRUE(mcp_oauth::oauth_vault_write(vault, {{"client", json::object({{"access_token", "t"}})}, std::nullopt}));
    auto view = mcp_remove(state, oauth, as("alice"), id);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->connectors.size(), 1u);
    EXPECT_FALSE(load().connectorSettings.contains(id));
    EXPECT_EQ(memory->size(), 0u);
    // A shared connector has no owner, so bob may remove the one alice added.
    EXPECT_TRUE(mcp_remove(state, oauth, as("bob"), shared));
    EXPECT_TRUE(load().connectors.empty());
    // Nothing of either connector is left beside the store, its lock files included.
    for (const auto& gone : {id, shared}) EXPECT_FALSE(fs::exists(state.file.parent_path() / ("mcp-oauth-" + gone + ".lock"))) << gone;
}

// Compares kind and parameters of each listed command with its vocabulary row. The names are
// written out by hand, so a new command is compared once its name is added here.
TEST(ExtensionCommandTable, EveryCommandMatchesItsVocabularyRow) {
    app::CommandTable table;
    add_extension_commands(table);
    for (const char* name : {"extensions_list", "skill_import", "skill_remove", "skill_set_enabled", "skill_preview",
                             "skill_read", "mcp_add", "mcp_add_gdal", "mcp_set_enabled", "mcp_query_credentials_set",
                             "mcp_header_credentials_set", "mcp_remove", "workspace_skills_list", "workspace_skill_import",
                             "skill_catalog_search", "mcp_registry_search", "skill_source_inspect", "skill_remote_stage"}) {
        const auto* row = app::vocabulary_entry(name);
        // Both pointers are used below, so a missing row or command has to end the test here.
        ASSERT_TRUE(row && table.find(name)) << name;
        ASSERT_TRUE(app::vocabulary_params(*row)) << name;
        EXPECT_EQ(table.find(name)->kind, row->kind) << name;
        EXPECT_TRUE(app::testing::MatchesRow(table.find(name)->params, *app::vocabulary_params(*row))) << name;
    }
}

}  // namespace
}  // namespace tellan::extensions
