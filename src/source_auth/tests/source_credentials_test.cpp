// Text check, entry names, binding check, credential status and resolution of source secrets.
#include "source_auth_fixture.hpp"
#include "tellan/base/digest.hpp"

namespace source_auth_test {
namespace {

// The bounds on either side of the limit are both tested: 4096 bytes pass and 4097 fail. U+00A0
// and U+0085 are each two bytes starting with 0xC2, so the check has to tell characters apart and
// not just lead bytes. Empty text passes here; callers treat a blank token as a case of its own.
TEST(SourceTokenText, LengthAndControlCharacters) {
    const std::pair<std::string, bool> cases[] = {
        {std::string(4096, 'k'), true},
        {std::string(4097, 'k'), false},
        {"", true},
        {"key with spaces\xc2\xa0", true},  // U+00A0
        {"line\nbreak", false},
        {"del\x7f", false},
        {"next\xc2\x85line", false},  // U+0085
    };
    for (const auto& [token, passes] : cases) {
        auto r = validate_source_token_text(token);
        EXPECT_EQ(r.has_value(), passes) << token.substr(0, 20);
        if (!r) {
            EXPECT_EQ(r.error(), CommandError("INVALID_SOURCE_AUTH", "Token 格式无效，请检查换行或空格"));
        }
    }
}

TEST(SourceTokenEntry, ReferencesAndNames) {
    // Four spellings are accepted: 32 bare digits, the hyphenated form in either case, that form
    // in braces, and that form after urn:uuid:.
    for (std::string_view ref : {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
                                 "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}",
                                 "urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})
        EXPECT_TRUE(is_uuid_text(ref)) << ref;
    // Braces are refused around bare digits, although both parts are accepted separately. The
    // third text is one digit short, and the last one contains a g.
    for (std::string_view ref : {"", "not-a-uuid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", "{0f1e2d3c4b5a69788796a5b4c3d2e1f0}",
                                 "0f1e2d3c_4b5a_6978_8796_a5b4c3d2e1f0", "0g1e2d3c4b5a69788796a5b4c3d2e1f0"})
        EXPECT_FALSE(is_uuid_text(ref)) << ref;

    // Scope: the first 20 digits of the digest of the path text; the reference exactly as stored.
    const std::string ref = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    // The name is 20 hex digits, a colon and the 36 characters of the reference, 57 in all. The
    // upper case of the reference survives; folding it would make an entry already stored under
    // this name impossible to find.
    EXPECT_EQ(source_token_user("/data/a/ledger.sqlite", ref),
              sha256_hex("/data/a/ledger.sqlite").substr(0, 20) + ":" + ref);
    EXPECT_NE(source_token_user("/data/a/ledger.sqlite", ref), source_token_user("/data/b/ledger.sqlite", ref));
    // A path byte that is not valid UTF-8 is hashed as U+FFFD, the bytes EF BF BD, so such a path
    // still gives a defined name.
    EXPECT_EQ(source_token_user("/data/\xff/ledger.sqlite", ref),
              sha256_hex("/data/\xef\xbf\xbd/ledger.sqlite").substr(0, 20) + ":" + ref);

    platform::MemoryCredentialStore store;
    // Each call has one thing wrong: first a bad reference with a working store, then a good
    // reference without a store.
    EXPECT_TRUE(Fails(read_source_token({"/l", &store}, "nope"), "INVALID_SOURCE_AUTH", "图源凭证引用无效"));
    EXPECT_TRUE(Fails(read_source_token({"/l", nullptr}, ref), "SOURCE_CREDENTIAL_STORE", "无法打开本机凭证存储"));
    // Nothing has been written yet, so success here yields an entry to work with and does not
    // prove that a secret exists.
    auto entry = read_source_token({"/l", &store}, ref);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->service(), "Tellan-Agent-source-tokens");
}

class SourceCredentialTest : public SourceAuthTest {};

// One binding is kept throughout while the entry behind it changes, so each difference in the
// results comes from the store alone.
TEST_F(SourceCredentialTest, StatusAndResolutionOfEachStoredSecret) {
    const HttpSource bound = save(tiles(), typed(AuthenticationMode::query_token, "good-token"));
    const auto& auth = *bound.authentication;
    // Rebuilding the entry name lets the test change the secret directly, without sources_save
    // giving the source a new reference.
    const std::string user = source_token_user(secrets_.ledger_path, auth.credentialRef);
    struct Case {
        std::string name;
        std::optional<std::string> secret;  // none: no entry
        bool unavailable;
        CredentialState state;
        std::string resolved;  // the secret attached, or the code of the failure
    };
    // Status and resolution differ on purpose in two rows. Three spaces count as missing for the
    // status but are resolved unchanged, and a line feed is missing for the status but an
    // INVALID_SOURCE_AUTH failure for the resolution.
    const Case cases[] = {
        {"good", "good-token", false, CredentialState::ready, "good-token"},
        {"spaces only", "   ", false, CredentialState::missing, "   "},
        {"line feed", "a\nb", false, CredentialState::missing, "INVALID_SOURCE_AUTH"},
        {"no entry", std::nullopt, false, CredentialState::missing, "SOURCE_CREDENTIAL_REQUIRED"},
        {"store down", "good-token", true, CredentialState::unavailable, "SOURCE_CREDENTIAL_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store has to work while the row is set up, and is switched off only after the write.
        // The store down row therefore does hold a good token that cannot be read.
        store_.set_unavailable(false);
        (void)store_.remove(kSourceTokenService, user);
        if (c.secret) {
            ASSERT_TRUE(store_.write(kSourceTokenService, user, *c.secret));
        }
        store_.set_unavailable(c.unavailable);

        auto status = source_credential_status(secrets_, bound);
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->state, c.state);
        EXPECT_EQ(status->ready, c.state == CredentialState::ready);
        // The array is indexed by the enumerator's number, so its order must follow
        // CredentialState.
        static constexpr std::string_view names[] = {"ready", "missing", "unavailable"};
        // The revision covers the binding version and the state name, so it changes when either
        // does, even if the source itself is untouched.
        EXPECT_EQ(status->revision, sha256_hex(auth.version + ":" + std::string(names[static_cast<int>(c.state)])));
        EXPECT_EQ(status->errorCode.value_or("null"),
                  c.state == CredentialState::ready     ? "null"
                  : c.state == CredentialState::missing ? "SOURCE_CREDENTIAL_REQUIRED"
                                                        : "SOURCE_CREDENTIAL_UNAVAILABLE");
        // The status must not carry the secret in any member.
        EXPECT_EQ(json::to_text(*status).find(c.secret.value_or("<none>")), std::string::npos);

        auto required = require_source_credential(secrets_, bound);
        // The requirement follows the status, not the resolution: the row with only spaces is
        // refused here although resolving it succeeds.
        EXPECT_EQ(required.has_value(), c.state == CredentialState::ready);
        auto resolved = resolve_source_credential(secrets_, bound);
        // A keyed source wrongly resolved as public would show as <public>, which no row expects.
        EXPECT_EQ(resolved ? resolved->value_or("<public>") : resolved.error().code, c.resolved);
    }
    // The last row left the store unavailable with its token in place, so it must be available
    // again before the entry can be removed.
    store_.set_unavailable(false);
    ASSERT_TRUE(store_.remove(kSourceTokenService, user));
    // Both functions give the same code but different texts: one speaks to a task that can be
    // continued, the other asks for the key to be filled in.
    EXPECT_TRUE(Fails(require_source_credential(secrets_, bound), "SOURCE_CREDENTIAL_REQUIRED",
                      "请先在本机补全此图源的 Key/Token，保存后继续原任务；无需降低分辨率或重复确认范围"));
    EXPECT_TRUE(Fails(resolve_source_credential(secrets_, bound), "SOURCE_CREDENTIAL_REQUIRED",
                      "此图源需要 Key/Token，请在图源管理中填写后再试"));
    // The entry is now gone and the store is down as well; unavailable is reported, since absence
    // cannot be established.
    store_.set_unavailable(true);
    EXPECT_TRUE(Fails(require_source_credential(secrets_, bound), "SOURCE_CREDENTIAL_UNAVAILABLE",
                      "已保存的图源凭据暂时无法读取，请重新保存认证后继续原任务"));
    EXPECT_TRUE(Fails(resolve_source_credential(secrets_, bound), "SOURCE_CREDENTIAL_UNAVAILABLE",
                      "已保存的图源凭据无法读取，请在图源认证入口重新保存后继续"));
}

TEST_F(SourceCredentialTest, PublicPendingAndUnreadableReferences) {
    // A public source needs neither the ledger nor the store.
    const SourceSecrets nowhere{dir_ / "absent" / "ledger.sqlite", nullptr};
    auto status = source_credential_status(nowhere, tiles("public"));
    ASSERT_TRUE(status);
    // Comparing the whole text also fixes the order of the members and shows that errorCode is
    // written as null, not left out.
    EXPECT_EQ(json::to_text(*status), R"({"sourceId":"public","state":"ready","ready":true,"revision":")" +
                                          sha256_hex("public:ready") + R"(","errorCode":null})");
    EXPECT_TRUE(require_source_credential(nowhere, tiles("public")));
    auto none = resolve_source_credential(nowhere, tiles("public"));
    ASSERT_TRUE(none);
    // Success with an empty optional means that no secret is needed, which differs from a failure
    // to find one.
    EXPECT_FALSE(*none);

    // Pending: missing even with a stale entry, and the store is not asked.
    const HttpSource pending = save(tiles(), typed(AuthenticationMode::header_token, std::nullopt));
    ASSERT_EQ(pending.authentication->version, "pending");
    ASSERT_TRUE(store_.write(kSourceTokenService, source_token_user(secrets_.ledger_path, pending.authentication->credentialRef), "stale"));
    // If the store were asked, the state would come out as unavailable instead of missing.
    store_.set_unavailable(true);
    status = source_credential_status(secrets_, pending);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, CredentialState::missing);
    EXPECT_EQ(status->revision, sha256_hex("pending:missing"));
    store_.set_unavailable(false);

    // A reference that is no UUID: unavailable for the status, refused by the resolution.
    {
        auto ledger = task_engine::ledger_open(secrets_.ledger_path);
        HttpSource odd = pending;
        odd.authentication->credentialRef = "not-a-uuid";
        odd.authentication->version = "v1";
        // The odd binding is registered directly in the ledger so that it passes the binding check
        // and the reference itself is what gets judged. Its version is no longer pending, as that
        // would end in missing before the reference is looked at.
        ASSERT_TRUE(task_engine::ledger_source_register(*ledger, odd, 0, 19, true, UtcTime::now(), imagery_endpoint_checks()));
        status = source_credential_status(secrets_, odd);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, CredentialState::unavailable);
        EXPECT_TRUE(Fails(resolve_source_credential(secrets_, odd), "INVALID_SOURCE_AUTH", "图源凭证引用无效"));
    }
}

TEST_F(SourceCredentialTest, BindingMustBeTheRegisteredOneAtItsOrigin) {
    const HttpSource bound = save(tiles(), typed(AuthenticationMode::header_token, "k", "X-Key"));
    // The unedited binding passes, so each refusal below is due to the single edit made to its
    // copy.
    ASSERT_TRUE(check_source_auth_ready(secrets_, bound));
    const std::string mismatch = "图源凭证与此连接不匹配，请重新填写 Token";
    HttpSource parameter_case = bound;
    // The parameter is compared exactly, even though HTTP header names ignore case.
    parameter_case.authentication->parameter = "x-key";
    HttpSource version = bound;
    version.authentication->version = "other";
    HttpSource moved = bound;
    // Only the host changes here; the recorded origin stays, so a stored key cannot follow an
    // edited URL to another server.
    moved.urlTemplate = "https://other.example.com/{z}/{x}/{y}.png";
    HttpSource unregistered = bound;
    unregistered.id = "never-saved";
    for (const auto* copy : {&parameter_case, &version, &moved, &unregistered}) {
        EXPECT_TRUE(Fails(check_source_auth_ready(secrets_, *copy), "INVALID_SOURCE_AUTH", mismatch));
        EXPECT_TRUE(Fails(source_credential_status(secrets_, *copy), "INVALID_SOURCE_AUTH", mismatch));
        EXPECT_TRUE(Fails(resolve_source_credential(secrets_, *copy), "INVALID_SOURCE_AUTH", mismatch));
    }
    HttpSource broken = bound;
    // A template without a scheme has no origin to compare, so the source is reported as invalid
    // instead of as a mismatch.
    broken.urlTemplate = "://{z}/{x}/{y}";
    EXPECT_TRUE(Fails(check_source_auth_ready(secrets_, broken), "INVALID_SOURCE"));
}

}  // namespace
}  // namespace source_auth_test
