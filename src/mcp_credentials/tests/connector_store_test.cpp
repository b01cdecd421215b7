/*
 * Runs the connector functions against a store file and a credential store supplied by the
 * fixture, checking results by exact error code and message where the text matters. The first
 * tests cover ownership and lookup, the next ones what an OAuth update does to header names and
 * secrets. The lock tests hold the lock file from the test itself while an update runs, which
 * works within one process because each acquire opens the file anew. The last test covers
 * credential failures and the size limit.
 */
#include <gtest/gtest.h>

#include <future>

#include "extension_fixture.hpp"

namespace tellan::mcp_credentials {
namespace {

using namespace std::chrono_literals;
using records::ConnectorSecret;
using records::ConnectorTransport;

class ConnectorStore : public ::testing::Test, protected testing::ExtensionFixture {};

TEST_F(ConnectorStore, ResolveGivesTheOwnersRuntimeSettings) {
    connector("free", "https://a.example/mcp");
    connector("owned", "https://b.example/mcp", ConnectorTransport::http, "alice", ConnectorSecret{});
    auto store = load();
    store.connectorSettings["owned"].runtime.toolTimeoutSec = 9;
    save(store);

    // "free" was set up without an owner and gives default settings to any caller, signed in or
    // not. "owned" answers only to alice; a missing account is refused just like a wrong one.
    EXPECT_EQ(mcp_connector_resolve(state, "free", std::nullopt).value(), records::McpServerSettings{});
    EXPECT_EQ(mcp_connector_resolve(state, "free", "bob").value(), records::McpServerSettings{});
    EXPECT_EQ(mcp_connector_resolve(state, "owned", "alice")->toolTimeoutSec, 9.0);
    for (const auto& who : {std::optional<std::string>("bob"), std::optional<std::string>()})
        EXPECT_EQ(mcp_connector_resolve(state, "owned", who).error(),
                  CommandError("MCP_NOT_FOUND", "未找到当前账号的 MCP 连接器"));
}

TEST_F(ConnectorStore, LookupFindsOnlineConnectorsOfTheAccount) {
    connector("web", "https://a.example/mcp", ConnectorTransport::http, "alice", ConnectorSecret{});
    connector("local", "", ConnectorTransport::stdio);
    EXPECT_EQ(oauth_connector_lookup(state, "web", "alice")->url, "https://a.example/mcp");
    EXPECT_EQ(oauth_connector_lookup(state, "web", "bob").error(), CommandError("MCP_NOT_FOUND", "未找到当前账号的 MCP 连接器"));
    EXPECT_EQ(oauth_connector_lookup(state, "none", "alice").error(), CommandError("MCP_NOT_FOUND", "未找到此 MCP 连接器"));
    EXPECT_EQ(oauth_connector_lookup(state, "local", "alice").error(),
              CommandError("MCP_AUTH_INVALID", "浏览器授权用于在线 MCP 服务"));
    // The temporary stream closes at the end of the statement, so the broken JSON is on disk
    // before the lookup reads it. The error shows that damage is not taken for an empty store.
    std::ofstream(state.file) << "{";
    EXPECT_EQ(oauth_connector_lookup(state, "web", "alice").error(), CommandError("EXTENSIONS_INVALID", "本机扩展设置已损坏"));
}

TEST_F(ConnectorStore, OAuthMarkRewritesHeaderNamesAndDropsStoredAuthorization) {
    ConnectorSecret secret;
    // The lower-case `authorization` exercises the case-insensitive match, and the names are given
    // out of order to show that the stored list is sorted.
    secret.headers = {{"X-B", "b"}, {"authorization", "Bearer old"}, {"X-A", "a"}};
    secret.query = {{"k", "v"}};
    secret.args = {"--x"};
    secret.env = {{"E", "1"}};
    connector("web", "https://a.example/mcp", ConnectorTransport::http, "alice", secret);

    ASSERT_TRUE(connector_oauth_update(state, "web", "alice", true));
    auto meta = load().connectorSettings.at("web");
    EXPECT_TRUE(meta.oauth);
    // The names follow the key order of the header map, with the OAuth label appended after them.
    EXPECT_EQ(meta.headerNames, (std::vector<std::string>{"X-A", "X-B", "Authorization (OAuth)"}));
    auto stored = mcp_secret_load(state, "web").value();
    EXPECT_EQ(stored.headers, (std::map<std::string, std::string>{{"X-A", "a"}, {"X-B", "b"}}));
    EXPECT_EQ(stored.query, secret.query);
    EXPECT_EQ(stored.args, secret.args);
    EXPECT_EQ(stored.env, secret.env);

    // Switching the mark off removes the label, while the header dropped by the first update stays
    // gone.
    ASSERT_TRUE(connector_oauth_update(state, "web", "alice", false));
    meta = load().connectorSettings.at("web");
    EXPECT_FALSE(meta.oauth);
    EXPECT_EQ(meta.headerNames, (std::vector<std::string>{"X-A", "X-B"}));
    EXPECT_EQ(connector_oauth_update(state, "web", "bob", true).error().code, "MCP_NOT_FOUND");
}

TEST_F(ConnectorStore, EntryMissingIsCreatedForTheCallingAccount) {
    // No owner is given, so the update has to create the settings entry itself, and an empty
    // secret with it.
    connector("web", "https://a.example/mcp");
    ASSERT_TRUE(connector_oauth_update(state, "web", "alice", true));
    auto meta = load().connectorSettings.at("web");
    EXPECT_EQ(meta.owner, "alice");
    EXPECT_EQ(meta.headerNames, (std::vector<std::string>{"Authorization (OAuth)"}));
    EXPECT_EQ(mcp_secret_load(state, "web").value(), ConnectorSecret{});
}

TEST_F(ConnectorStore, AnotherHolderOfTheLockIsWaitedForAndARemovalUnderItIsSeen) {
    ConnectorSecret secret;
    secret.headers = {{"Authorization", "Bearer keep"}};
    connector("web", "https://a.example/mcp", ConnectorTransport::http, "alice", secret);
    auto held = FileLock::acquire(dir / "agent-extensions.lock", 1s);
    ASSERT_TRUE(held);
    auto update = std::async(std::launch::async, [&] { return connector_oauth_update(state, "web", "alice", true); });
    // The time also lets the update pass its unlocked lookup and reach the lock. Had the connector
    // vanished before that lookup, the message would be 未找到此 MCP 连接器 instead of the one expected
    // below.
    EXPECT_EQ(update.wait_for(300ms), std::future_status::timeout);
    auto store = load();
    store.connectors.clear();
    save(store);
    held = std::unexpected(FileLock::Failure::open);  // releases the lock
    auto result = update.get();
    EXPECT_EQ(result.error(), CommandError("MCP_NOT_FOUND", "此连接器已移除"));
    // The refusal came before the secret was saved, so the Authorization header that the update
    // meant to drop is still stored.
    EXPECT_EQ(mcp_secret_load(state, "web")->headers.at("Authorization"), "Bearer keep");
}

TEST_F(ConnectorStore, StuckLockHolderEndsTheWaitAndTheSecretIsRestored) {
    // Replaces the default wait of 60 seconds, so the update gives up quickly while the test keeps
    // the lock.
    state.lock_wait = 200ms;
    ConnectorSecret secret;
    secret.headers = {{"Authorization", "Bearer keep"}};
    connector("web", "https://a.example/mcp", ConnectorTransport::http, "alice", secret);
    auto held = FileLock::acquire(dir / "agent-extensions.lock", 1s);
    ASSERT_TRUE(held);
    EXPECT_EQ(connector_oauth_update(state, "web", "alice", true).error(),
              CommandError("EXTENSIONS_LOCK_FAILED", "扩展设置暂时不可写"));
    // The transaction fails before its callback runs, so the new secret was never saved; the undo
    // then writes back the same value that was read at the start.
    EXPECT_EQ(mcp_secret_load(state, "web")->headers.at("Authorization"), "Bearer keep");
    EXPECT_FALSE(load().connectorSettings.at("web").oauth);
}

TEST_F(ConnectorStore, CredentialStoreFailuresKeepTheirMessages) {
    connector("web", "https://a.example/mcp", ConnectorTransport::http, "alice", ConnectorSecret{});
    memory->set_unavailable(true);
    // The failed read of the old secret ends the update, and it is reported as a missing
    // credential.
    EXPECT_EQ(connector_oauth_update(state, "web", "alice", true).error(),
              CommandError("MCP_CREDENTIAL_FAILED", "MCP 凭据缺失，请重新添加连接器"));
    memory->set_unavailable(false);
    ConnectorSecret big;
    // The value alone fills the 49152 bytes, so the key and JSON punctuation around it push the
    // text over the limit.
    big.env["E"] = std::string(49152, 'x');
    EXPECT_EQ(mcp_secret_save(state, "web", big).error(),
              CommandError("MCP_CONFIG_INVALID", "MCP 参数与凭据合计不能超过 48 KiB"));
    EXPECT_TRUE(mcp_secret_delete(state, "never-stored"));
    // Two stores with the same connector id use two entries.
    EXPECT_NE(connector_entry_user(dir / "a/agent-extensions.json", "web"),
              connector_entry_user(dir / "b/agent-extensions.json", "web"));
}

}  // namespace
}  // namespace tellan::mcp_credentials
