// Source keys in a real Secret Service (run through run-under-keyring).
#include "../source_auth_fixture.hpp"

namespace source_auth_test {
namespace {

TEST_F(SourceAuthTest, KeysLiveInTheSecretService) {
    auto keyring = platform::make_session_store();
    ASSERT_TRUE(keyring) << "no session bus";
    const SourceSecrets secrets{secrets_.ledger_path, keyring.get()};
    ASSERT_TRUE(sources_save(secrets, tiles(), 0, 19, false, typed(AuthenticationMode::bearer_token, "kr-secret-1")));
    const HttpSource first = registered("keyed");

    // Another connection finds it under the service and user the ledger names.
    auto reader = platform::make_session_store();
    EXPECT_EQ(reader->read(kSourceTokenService, source_token_user(secrets.ledger_path, first.authentication->credentialRef))
                  .value_or("<none>"),
              "kr-secret-1");
    auto resolved = resolve_source_credential({secrets.ledger_path, reader.get()}, first);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved->value_or(""), "kr-secret-1");

    // A replacement removes the old item once the new row is in.
    ASSERT_TRUE(sources_save(secrets, first, 0, 19, true, typed(AuthenticationMode::bearer_token, "kr-secret-2")));
    const HttpSource second = registered("keyed");
    EXPECT_EQ(reader->read(kSourceTokenService, source_token_user(secrets.ledger_path, first.authentication->credentialRef))
                  .error()
                  .kind,
              platform::CredentialError::Kind::NoEntry);
    auto status = source_credential_status({secrets.ledger_path, reader.get()}, second);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->ready);
    ASSERT_TRUE(sources_save(secrets, second, 0, 19, true, CredentialInput{}));
    EXPECT_FALSE(reader->read(kSourceTokenService, source_token_user(secrets.ledger_path, second.authentication->credentialRef)));
}

}  // namespace
}  // namespace source_auth_test
