/*
 * Checks the saved record's text form, the match between a client and its credentials, and the
 * vault calls over a fixture store that can be switched to failing. The text tests need no store.
 * The Vault tests build separate OAuthVault values over one store and file, so two values with the
 * same id reach the same record and lock file. The lock test depends on real waits of 200 ms and
 * 150 ms.
 */
#include <gtest/gtest.h>

#include <future>

#include "extension_fixture.hpp"
#include "mcp_oauth/oauth_state.hpp"
#include "mcp_oauth/vault.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::mcp_oauth {
namespace {

using namespace std::chrono_literals;

OAuthCredentials credentials(std::string client, std::optional<std::string> issuer) {
    OAuthCredentials c;
    c.client_id = std::move(client);
    // The members stand in a different order from the one the writer uses, and x-extra is one it
    // has no fixed place for, so the text test sees both the reordering and the trailing extras.
    c.token_response = json::parse(R"({"scope":"a b","x-extra":1,"token_type":"bearer","access_token":"AT","expires_in":60,"refresh_token":"RT"})").value();
    c.granted_scopes = {"a", "b"};
    c.token_received_at = 1700000000;
    c.issuer = std::move(issuer);
    return c;
}

TEST(SavedAuthorizationText, WritesMembersInTheirOrderAndReadsBothForms) {
    SavedAuthorization bare{credentials("c1", "https://as.example")};
    EXPECT_EQ(saved_authorization_text(bare),
              R"({"client_id":"c1","token_response":{"access_token":"AT","token_type":"bearer","expires_in":60,"refresh_token":"RT","scope":"a b","x-extra":1},"granted_scopes":["a","b"],"token_received_at":1700000000,"issuer":"https://as.example"})");
    EXPECT_EQ(read_saved_authorization(saved_authorization_text(bare)), bare);
    // This client has no issuer, so the round trip also covers a client issuer written as null.
    SavedAuthorization configured{credentials("c1", std::nullopt), ClientIdentity{"c1", "s", "http://127.0.0.1:1/callback", {}}};
    EXPECT_TRUE(saved_authorization_text(configured).starts_with(R"({"credentials":{"client_id":"c1",)"));
    EXPECT_EQ(read_saved_authorization(saved_authorization_text(configured)), configured);

    // `configured` is only compared when the text was readable.
    struct Case {
        const char* text;
        bool readable;
        bool configured;
    };
    // The third text lacks redirect_uri, so the client fails; the bare reading then finds no
    // client_id at the top level and fails too. A name repeated in one object is refused even
    // inside token_response, while repeated scope values in an array are accepted.
    const Case cases[] = {
        {R"({"client_id":"only"})", true, false},
        {R"({"credentials":{"client_id":"c"},"client":{"client_id":"c","client_secret":"","redirect_uri":"r"}})", true, true},
        {R"({"credentials":{"client_id":"c"},"client":{"client_id":"c","client_secret":""}})", false, false},
        {R"({"client_id":"c"} x)", false, false},
        {R"({"client_id":7})", false, false},
        {R"({"client_id":"a","client_id":"b"})", false, false},
        {R"({"client_id":"a","token_response":{"access_token":"x","token_type":"bearer","scope":"s","scope":"t"}})", false, false},
        {R"({"client_id":"a","granted_scopes":["x","x"],"issuer":"i\"s"})", true, false},
    };
    for (const auto& c : cases) {
        auto r = read_saved_authorization(c.text);
        EXPECT_EQ(r.has_value(), c.readable) << c.text;
        if (r) {
            EXPECT_EQ(r->client.has_value(), c.configured) << c.text;
        }
    }
    // Members missing from the text come back as empty values, not as a failed reading.
    auto only = read_saved_authorization(R"({"client_id":"only"})").value();
    EXPECT_FALSE(only.credentials.token_response);
    EXPECT_TRUE(only.credentials.granted_scopes.empty());
    EXPECT_FALSE(only.credentials.token_received_at);
    EXPECT_FALSE(only.credentials.issuer);
}

// An absent issuer matches only another absent one: no issuer against an empty string is a
// mismatch, as two different ids are.
TEST(TargetEq, ComparesClientAndIssuer) {
    ClientIdentity client{"c", "s", "r", std::nullopt};
    EXPECT_TRUE(mcp_oauth_target_eq(client, credentials("c", std::nullopt)));
    EXPECT_FALSE(mcp_oauth_target_eq(client, credentials("c", "")));
    EXPECT_FALSE(mcp_oauth_target_eq(client, credentials("d", std::nullopt)));
    client.issuer = "i";
    EXPECT_TRUE(mcp_oauth_target_eq(client, credentials("c", "i")));
    EXPECT_FALSE(mcp_oauth_target_eq(client, credentials("c", std::nullopt)));
}

class Vault : public ::testing::Test, protected mcp_credentials::testing::ExtensionFixture {
protected:
    // Each call makes a new value over the same store and file, with the default lock_wait; only
    // the id tells records apart.
    OAuthVault vault(std::string id = "conn") { return OAuthVault{state.file, std::move(id), memory}; }
};

TEST_F(Vault, SaveKeepsAMatchingClientAndDropsAnotherOne) {
    auto v = vault();
    ClientIdentity client{"c", "secret", "http://127.0.0.1:9/callback", "https://as.example"};
    ASSERT_TRUE(oauth_vault_write(v, {credentials("c", "https://as.example"), client}));
    EXPECT_EQ(oauth_vault_load(v).value(), credentials("c", "https://as.example"));

    // A refresh changes the token but neither the client id nor the issuer, so the saved client
    // stays. The save after it changes the issuer, and the client is dropped.
    auto refreshed = credentials("c", "https://as.example");
    refreshed.token_response->as_object()["access_token"] = "AT2";
    ASSERT_TRUE(oauth_vault_save(v, refreshed));
    EXPECT_EQ(oauth_vault_read(v).value()->client, client);
    ASSERT_TRUE(oauth_vault_save(v, credentials("c", "https://other.example")));
    EXPECT_FALSE(oauth_vault_read(v).value()->client);

    ASSERT_TRUE(oauth_vault_clear(v));
    EXPECT_FALSE(oauth_vault_read(v).value());
    // Clearing a connector that has no entry succeeds.
    EXPECT_TRUE(oauth_vault_clear(vault("never")));
}

TEST_F(Vault, FailuresKeepTheStoredRecord) {
    auto v = vault();
    ASSERT_TRUE(oauth_vault_write(v, {credentials("c", std::nullopt)}));
    auto big = credentials("c", std::nullopt);
    // The padding alone is as long as the limit, so the JSON around it pushes the text over.
    big.token_response->as_object()["padding"] = std::string(kMaxCredentialBytes, 'x');
    EXPECT_EQ(oauth_vault_write(v, {big}).error(), "Credential too large");
    EXPECT_EQ(oauth_vault_load(v).value(), credentials("c", std::nullopt));
    memory->set_unavailable(true);
    EXPECT_EQ(oauth_vault_read(v).error(), "Vault read failed");
    EXPECT_EQ(oauth_vault_write(v, {credentials("d", std::nullopt)}).error(), "Vault write failed");
    // A save reads before it writes, so with the store unavailable it reports the read error,
    // where a plain write reports the write error.
    EXPECT_EQ(oauth_vault_save(v, credentials("d", std::nullopt)).error(), "Vault read failed");
    memory->set_unavailable(false);
    // Goes straight to the store under the vault's own service and user name, since the vault's
    // writer could not produce such broken text.
    ASSERT_TRUE(memory->write(kOAuthService, mcp_credentials::connector_entry_user(state.file, "conn"), "{oops"));
    EXPECT_EQ(oauth_vault_read(v).error(), "Unreadable credential");
}

TEST_F(Vault, LockSerialisesOneConnectorAndGivesUpOnAStuckHolder) {
    auto first = oauth_vault_lock(vault());
    ASSERT_TRUE(first);
    EXPECT_TRUE(oauth_vault_lock(vault("other")));  // another connector is not held up
    // Has to run on its own thread, because the call blocks while `first` holds the lock. Still
    // waiting after 200 ms shows that it is held up, so the default lock_wait must be longer than
    // that.
    auto second = std::async(std::launch::async, [&] { return oauth_vault_lock(vault()).has_value(); });
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    // Assigning an error destroys the lock held in `first`, which releases it and lets the second
    // thread finish.
    first = std::unexpected(std::string("released"));
    EXPECT_TRUE(second.get());

    auto held = oauth_vault_lock(vault());
    auto quick = vault();
    // With `held` still alive, the short wait runs out and gives "Lock failed". The id with a
    // slash below fails earlier, before any file is tried, with "Lock unavailable".
    quick.lock_wait = 150ms;
    EXPECT_EQ(oauth_vault_lock(quick).error(), "Lock failed");
    EXPECT_TRUE(fs::exists(dir / "mcp-oauth-conn.lock"));
    EXPECT_EQ(oauth_vault_lock(vault("../escape")).error(), "Lock unavailable");
}

}  // namespace
}  // namespace tellan::mcp_oauth
