// sources_save: bindings, secrets written before and removed after the row, refusals; and the
// credentials of a preview request.
#include "source_auth_fixture.hpp"

namespace source_auth_test {
namespace {

using task_engine::SourceDescriptor;

class SourcesSaveTest : public SourceAuthTest {
protected:
    Result<SourceDescriptor> call(HttpSource endpoint, const std::optional<CredentialInput>& credential,
                                  bool replace = false, std::uint8_t max_zoom = 19) {
        return sources_save(secrets_, std::move(endpoint), 0, max_zoom, replace, credential);
    }
};

TEST_F(SourcesSaveTest, NewTokenIsStoredOnceAndARepeatWritesNothing) {
    auto first = call(tiles(), typed(AuthenticationMode::query_token, "  tok-1  "));
    ASSERT_TRUE(first) << first.error();
    const HttpSource stored_endpoint = registered("keyed");
    const auto& auth = *stored_endpoint.authentication;
    EXPECT_EQ(auth.parameter, "token");
    EXPECT_EQ(auth.origin, "https://tiles.example.com");
    EXPECT_TRUE(is_uuid_text(auth.credentialRef));
    EXPECT_EQ(first->credentialRefVersion, auth.version);
    EXPECT_TRUE(is_uuid_text(auth.version));
    EXPECT_EQ(stored(stored_endpoint), "tok-1");
    EXPECT_EQ(store_.size(), 1u);

    // The endpoint exactly as registered, no credential: the same descriptor, nothing written.
    auto repeat = call(stored_endpoint, std::nullopt);
    ASSERT_TRUE(repeat) << repeat.error();
    EXPECT_EQ(*repeat, *first);
    EXPECT_EQ(store_.size(), 1u);

    // Empty token, same mode, parameter and origin: the binding and its secret stay.
    auto kept = call(stored_endpoint, typed(AuthenticationMode::query_token, " ", "token"));
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->configRevision, first->configRevision);
    EXPECT_EQ(kept->credentialRefVersion, first->credentialRefVersion);

    // A new token makes the endpoint differ: refused without replace, and no entry is left.
    EXPECT_TRUE(Fails(call(stored_endpoint, typed(AuthenticationMode::query_token, "tok-2")), "SOURCE_EXISTS"));
    EXPECT_EQ(store_.size(), 1u);

    // With replace: the new secret is bound and the replaced one removed.
    auto replaced = call(stored_endpoint, typed(AuthenticationMode::query_token, "tok-2"), true);
    ASSERT_TRUE(replaced) << replaced.error();
    const HttpSource now = registered("keyed");
    EXPECT_NE(now.authentication->credentialRef, auth.credentialRef);
    EXPECT_EQ(stored(now), "tok-2");
    EXPECT_EQ(stored(stored_endpoint), "<none>");
    EXPECT_EQ(store_.size(), 1u);

    // Mode null removes the authentication, and its secret once the row is committed.
    auto removed = call(now, CredentialInput{}, true);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(registered("keyed").authentication);
    EXPECT_FALSE(removed->credentialRefVersion);
    EXPECT_EQ(store_.size(), 0u);
}

TEST_F(SourcesSaveTest, BindingsMadeFromWhatWasTyped) {
    struct Case {
        std::string name;
        CredentialInput credential;
        std::string parameter, version;  // version: "uuid" for a fresh one
    };
    const Case cases[] = {
        {"header default", typed(AuthenticationMode::header_token, "k", ""), "X-API-Key", "uuid"},
        {"bearer default", typed(AuthenticationMode::bearer_token, "k"), "Authorization", "uuid"},
        {"named header", typed(AuthenticationMode::header_token, "k", "X-Map-Key"), "X-Map-Key", "uuid"},
        {"no token", typed(AuthenticationMode::query_token, std::nullopt), "token", "pending"},
        {"blank token", typed(AuthenticationMode::query_token, " \t "), "token", "pending"},
        {"4096 bytes", typed(AuthenticationMode::query_token, std::string(4096, 'k')), "token", "uuid"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "s" + std::to_string(n++);
        auto d = call(tiles(id), c.credential);
        ASSERT_TRUE(d) << d.error();
        const auto auth = registered(id).authentication;
        ASSERT_TRUE(auth);
        EXPECT_EQ(auth->parameter, c.parameter);
        if (c.version == "uuid") {
            EXPECT_TRUE(is_uuid_text(auth->version)) << auth->version;
        } else {
            EXPECT_EQ(auth->version, c.version);
        }
        EXPECT_EQ(d->credentialRefVersion, auth->version);
    }
    EXPECT_EQ(store_.size(), 4u);  // pending bindings have no entry
}

TEST_F(SourcesSaveTest, RefusalsLeaveLedgerAndStoreAsTheyWere) {
    const HttpSource bound = save(tiles(), typed(AuthenticationMode::bearer_token, "tok"));
    const std::string bad_token = "Token 格式无效，请检查换行或空格";
    EXPECT_TRUE(Fails(call(tiles("b"), typed(AuthenticationMode::query_token, std::string(4097, 'k'))),
                      "INVALID_SOURCE_AUTH", bad_token));
    EXPECT_TRUE(Fails(call(tiles("b"), typed(AuthenticationMode::query_token, "two\nlines")), "INVALID_SOURCE_AUTH",
                      bad_token));
    for (auto edit : {+[](SourceAuthentication& a) { a.parameter = "authorization"; },
                      +[](SourceAuthentication& a) { a.version = "forged"; },
                      +[](SourceAuthentication& a) { a.credentialRef = "00000000-0000-4000-8000-000000000000"; },
                      +[](SourceAuthentication& a) { a.mode = AuthenticationMode::header_token; },
                      +[](SourceAuthentication& a) { a.origin = "https://elsewhere.example.com"; }}) {
        HttpSource edited = bound;
        edit(*edited.authentication);
        EXPECT_TRUE(Fails(call(edited, std::nullopt, true), "INVALID_SOURCE_AUTH", "图源凭证与此连接不匹配，请重新填写 Token"));
    }
    // Out-of-range settings are found by the ledger after the secret was written: it is removed again.
    HttpSource slow = tiles("slow");
    slow.minIntervalMs = 60001;
    for (const auto& [endpoint, max_zoom] : {std::pair{tiles("deep"), 23}, std::pair{slow, 19}})
        EXPECT_TRUE(Fails(call(endpoint, typed(AuthenticationMode::query_token, "new-secret"), false,
                               static_cast<std::uint8_t>(max_zoom)),
                          "INVALID_SOURCE", "Invalid source ID, zoom range, or request interval"));
    // Plain HTTP to another machine never carries a key.
    HttpSource plain = tiles("plain");
    plain.urlTemplate = "http://tiles.example.com/{z}/{x}/{y}.png";
    plain.networkPolicy = core::NetworkPolicy::user_trusted_http;
    EXPECT_TRUE(Fails(call(plain, typed(AuthenticationMode::query_token, "k")), "INVALID_SOURCE_AUTH"));
    EXPECT_EQ(store_.size(), 1u);
    EXPECT_EQ(stored(registered("keyed")), "tok");

    // A store that cannot be opened or written.
    store_.set_unavailable(true);
    EXPECT_TRUE(Fails(call(tiles("c"), typed(AuthenticationMode::query_token, "k")), "SOURCE_CREDENTIAL_STORE",
                      "Token 未能保存到本机凭证存储"));
    EXPECT_TRUE(Fails(sources_save({secrets_.ledger_path, nullptr}, tiles("c"), 0, 19, false,
                                   typed(AuthenticationMode::query_token, "k")),
                      "SOURCE_CREDENTIAL_STORE", "无法打开本机凭证存储"));
    // Nothing to store: no store is needed.
    EXPECT_TRUE(sources_save({secrets_.ledger_path, nullptr}, tiles("c"), 0, 19, false, std::nullopt));
}

class PreviewCredentialTest : public SourceAuthTest {};

TEST_F(PreviewCredentialTest, TypedStoredAndMissingSecrets) {
    // A typed token of an unsaved source: used for this request only, never stored.
    HttpSource unsaved = tiles("unsaved");
    auto token = source_request_credentials(secrets_, unsaved, typed(AuthenticationMode::query_token, " typed "));
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->value_or(""), "typed");
    EXPECT_EQ(unsaved.authentication->parameter, "token");
    EXPECT_EQ(unsaved.authentication->version, "preview");
    EXPECT_EQ(unsaved.authentication->origin, "https://tiles.example.com");
    EXPECT_EQ(store_.size(), 0u);

    // The header a download would send, not another one.
    HttpSource header = tiles("header");
    ASSERT_TRUE(source_request_credentials(secrets_, header, typed(AuthenticationMode::header_token, "typed")));
    EXPECT_EQ(header.authentication->parameter, "X-API-Key");

    // An empty parameter given is kept, and validation refuses it.
    HttpSource empty = tiles("empty");
    EXPECT_TRUE(Fails(source_request_credentials(secrets_, empty, typed(AuthenticationMode::header_token, "t", "")),
                      "INVALID_SOURCE_AUTH"));

    // Mode without token over a saved binding with the same mode, parameter and origin: the saved secret.
    HttpSource saved = save(tiles(), typed(AuthenticationMode::header_token, "saved-secret"));
    HttpSource copy = saved;
    token = source_request_credentials(secrets_, copy, typed(AuthenticationMode::header_token, "  "));
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->value_or(""), "saved-secret");
    token = source_request_credentials(secrets_, copy, std::nullopt);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->value_or(""), "saved-secret");

    const std::string type_first = "请先填写 Key/Token 再预览";
    HttpSource moved = saved;
    moved.urlTemplate = "https://other.example.com/{z}/{x}/{y}.png";
    EXPECT_TRUE(Fails(source_request_credentials(secrets_, moved, typed(AuthenticationMode::header_token, std::nullopt)),
                      "SOURCE_CREDENTIAL_REQUIRED", type_first));
    HttpSource other_mode = saved;
    EXPECT_TRUE(Fails(source_request_credentials(secrets_, other_mode, typed(AuthenticationMode::bearer_token, "")),
                      "SOURCE_CREDENTIAL_REQUIRED", type_first));

    // No credential, a pending binding: the saved secret is missing.
    HttpSource pending = save(tiles("pending"), typed(AuthenticationMode::query_token, std::nullopt));
    EXPECT_TRUE(Fails(source_request_credentials(secrets_, pending, std::nullopt), "SOURCE_CREDENTIAL_REQUIRED",
                      "此图源需要 Key/Token，请在图源管理中填写后再试"));

    // No mode: the authentication is dropped and nothing is sent.
    HttpSource dropped = saved;
    token = source_request_credentials(secrets_, dropped, CredentialInput{});
    ASSERT_TRUE(token);
    EXPECT_FALSE(*token);
    EXPECT_FALSE(dropped.authentication);
}

}  // namespace
}  // namespace source_auth_test
