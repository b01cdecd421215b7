// Text check, entries, binding check, status and resolution of source secrets.
#include "source_auth/source_credentials.hpp"

#include <algorithm>
#include <cctype>

#include "tellan/base/digest.hpp"
#include "tellan/base/text.hpp"
#include "tellan/core/imagery/source_template.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace tellan::source_auth {
namespace {

// Guards the secret of an imagery source by comparing the endpoint it is given with the ledger row
// of the same id before the credential store is read for that endpoint. binding_refusal makes that
// comparison; check_source_auth_ready turns its refusal into an error, while listed_source_status
// turns it into a status. Once the binding holds, either bound_source_status reduces the store's
// answer to a state, or resolve_source_credential hands out the secret itself. Both reach the
// store through read_source_token, which needs the same ledger path that was used when the secret
// was written.
constexpr std::string_view kBadToken = "Token 格式无效，请检查换行或空格";
constexpr std::string_view kMismatch = "图源凭证与此连接不匹配，请重新填写 Token";

bool hex_digits(std::string_view s) {
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The size test comes first, so the fixed indexes below stay in range. The groups are 8, 4, 4, 4
// and 12 digits long, which puts the hyphens at 8, 13, 18 and 23. Version and variant digits are
// not examined.
bool hyphenated_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i : {8u, 13u, 18u, 23u})
        if (s[i] != '-') return false;
    return hex_digits(s.substr(0, 8)) && hex_digits(s.substr(9, 4)) && hex_digits(s.substr(14, 4)) &&
           hex_digits(s.substr(19, 4)) && hex_digits(s.substr(24));
}

// All five fields must agree. sources_save draws a fresh reference and version for each new
// binding, so an endpoint copied before the key was replaced no longer matches.
bool same_binding(const SourceAuthentication& a, const SourceAuthentication& b) {
    return a.mode == b.mode && a.parameter == b.parameter && a.credentialRef == b.credentialRef &&
           a.version == b.version && a.origin == b.origin;
}

std::string status_revision(std::string_view label, CredentialState state) {
    // Indexed by the enum's value, so the order must follow CredentialState. A ready public source
    // hashes "public:ready".
    static constexpr std::string_view names[] = {"ready", "missing", "unavailable"};
    std::string input(label);
    input += ':';
    input += names[static_cast<int>(state)];
    return sha256_hex(input);
}

}  // namespace

// The limit counts bytes, not characters. Since empty text passes, callers that need a token must
// test for emptiness themselves.
Result<void> validate_source_token_text(std::string_view token) {
    if (token.size() > kMaxTokenBytes || text::has_control_char(token)) return fail("INVALID_SOURCE_AUTH", std::string(kBadToken));
    return {};
}

// The lengths tell the forms apart: 32 is plain digits, 38 is 36 plus two braces, and the
// "urn:uuid:" prefix takes 9 characters. Whatever is left goes to hyphenated_uuid, which rejects a
// wrong length.
bool is_uuid_text(std::string_view text) {
    if (text.size() == 32) return hex_digits(text);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return hyphenated_uuid(text.substr(1, 36));
    if (text.starts_with("urn:uuid:")) return hyphenated_uuid(text.substr(9));
    return hyphenated_uuid(text);
}

std::string source_token_user(const std::filesystem::path& ledger_path, std::string_view credential_ref) {
    // The path is hashed as it is spelled, so opening the same ledger through another path, or
    // after moving it, looks for different entries. With 20 hash digits and the colon, a
    // 36-character reference gives a user name of 57 characters.
    std::string user = sha256_hex(text::replace_invalid_utf8(ledger_path.string())).substr(0, 20);
    user += ':';
    user += credential_ref;
    return user;
}

Result<platform::CredentialEntry> read_source_token(const SourceSecrets& secrets, std::string_view credential_ref) {
    // Checked before the store is touched, so a malformed reference never becomes part of an entry
    // name.
    if (!is_uuid_text(credential_ref)) return fail("INVALID_SOURCE_AUTH", "图源凭证引用无效");
    if (!secrets.store) return fail("SOURCE_CREDENTIAL_STORE", "无法打开本机凭证存储");
    auto entry = platform::CredentialEntry::open(*secrets.store, std::string(kSourceTokenService),
                                                 source_token_user(secrets.ledger_path, credential_ref));
    if (!entry) return fail("SOURCE_CREDENTIAL_STORE", "无法打开本机凭证存储");
    return std::move(*entry);
}

namespace {

// Ledger failures as the error; a binding that does not hold as the refusal inside.
Result<std::optional<CommandError>> binding_refusal(const SourceSecrets& secrets, const HttpSource& endpoint) {
    const std::optional<CommandError> holds;
    const std::optional<CommandError> mismatch = CommandError("INVALID_SOURCE_AUTH", std::string(kMismatch));
    // A public endpoint has nothing to protect and passes without the ledger being opened, even
    // when its id is not registered.
    if (!endpoint.authentication) return holds;
    auto ledger = task_engine::ledger_open(secrets.ledger_path);
    if (!ledger) return std::unexpected(ledger.error());
    auto registered = task_engine::ledger_source_get(*ledger, endpoint.id);
    if (!registered) return std::unexpected(registered.error());
    // An unknown id, a source registered as public and a changed binding all end in the same
    // refusal.
    if (!*registered || !(*registered)->endpoint.authentication ||
        !same_binding(*(*registered)->endpoint.authentication, *endpoint.authentication))
        return mismatch;
    auto origin = core::source_primary_url(endpoint);
    if (!origin) return std::optional(origin.error().command_error());
    // The origin is computed again from the endpoint's own address. Comparing bindings alone would
    // miss an endpoint that kept its authentication but had its URL edited.
    if (endpoint.authentication->origin != *origin) return mismatch;
    // The stored secret goes only where the registered source sends requests: a description
    // that names the source's id with another host (a further "{s}" label) gets none.
    auto registered_origins = core::source_request_origins((*registered)->endpoint);
    auto origins = core::source_request_origins(endpoint);
    if (!registered_origins || !origins) return mismatch;
    // A subset is enough: with registered origins A and B, an endpoint using only A holds, while
    // one using A and C is refused.
    for (const auto& o : *origins)
        if (std::find(registered_origins->begin(), registered_origins->end(), o) == registered_origins->end())
            return mismatch;
    return holds;
}

// The state of a binding that holds, read from the store; store failures become states.
SourceStatus bound_source_status(const SourceSecrets& secrets, const HttpSource& endpoint) {
    // A source without authentication keeps these two starting values and so reports ready.
    auto state = CredentialState::ready;
    std::string label = "public";
    if (const auto& auth = endpoint.authentication) {
        label = auth->version;
        // sources_save sets this version when it binds a mode without a token. No secret was
        // written for it, so the store is not asked.
        if (auth->version == "pending") {
            state = CredentialState::missing;
        } else if (auto entry = read_source_token(secrets, auth->credentialRef); !entry) {
            state = CredentialState::unavailable;
        } else if (auto secret = entry->read(); !secret) {
            state = secret.error().kind == platform::CredentialError::Kind::NoEntry ? CredentialState::missing
                                                                                   : CredentialState::unavailable;
        } else if (text::trim(*secret).empty() || !validate_source_token_text(*secret)) {
            state = CredentialState::missing;
        }
    }
    SourceStatus status;
    status.sourceId = endpoint.id;
    status.state = state;
    status.ready = state == CredentialState::ready;
    status.revision = status_revision(label, state);
    if (state == CredentialState::missing) status.errorCode = "SOURCE_CREDENTIAL_REQUIRED";
    if (state == CredentialState::unavailable) status.errorCode = "SOURCE_CREDENTIAL_UNAVAILABLE";
    return status;
}

}  // namespace

Result<void> check_source_auth_ready(const SourceSecrets& secrets, const HttpSource& endpoint) {
    auto refusal = binding_refusal(secrets, endpoint);
    if (!refusal) return std::unexpected(refusal.error());
    // Both levels become plain errors here; callers that must tell a refusal from a ledger failure
    // use binding_refusal directly.
    if (*refusal) return std::unexpected(std::move(**refusal));
    return {};
}

Result<SourceStatus> source_credential_status(const SourceSecrets& secrets, const HttpSource& endpoint) {
    if (auto ready = check_source_auth_ready(secrets, endpoint); !ready) return std::unexpected(ready.error());
    return bound_source_status(secrets, endpoint);
}

Result<SourceStatus> listed_source_status(const SourceSecrets& secrets, const HttpSource& endpoint) {
    auto refusal = binding_refusal(secrets, endpoint);
    if (!refusal) return std::unexpected(refusal.error());
    if (!*refusal) return bound_source_status(secrets, endpoint);
    SourceStatus status;
    status.sourceId = endpoint.id;
    status.state = CredentialState::unavailable;
    status.ready = false;
    // Dereferencing is sound because binding_refusal only refuses endpoints that carry
    // authentication.
    status.revision = status_revision(endpoint.authentication->version, CredentialState::unavailable);
    status.errorCode = std::move((*refusal)->code);
    return status;
}

Result<SourceStatus> check_sources_readiness(const SourceSecrets& secrets, std::string_view source_id) {
    auto ledger = task_engine::ledger_open(secrets.ledger_path);
    if (!ledger) return std::unexpected(ledger.error());
    auto registered = task_engine::ledger_source_get(*ledger, source_id);
    if (!registered) return std::unexpected(registered.error());
    if (!*registered) return fail("SOURCE_UNAUTHORIZED", "图源尚未登记，请选择可用图源");
    // The stored endpoint still goes through the full check, which reads the row again and
    // compares the binding's origin with the stored URL.
    return source_credential_status(secrets, (*registered)->endpoint);
}

Result<void> require_source_credential(const SourceSecrets& secrets, const HttpSource& endpoint) {
    auto status = source_credential_status(secrets, endpoint);
    if (!status) return std::unexpected(status.error());
    if (status->state == CredentialState::missing)
        return fail("SOURCE_CREDENTIAL_REQUIRED",
                    "请先在本机补全此图源的 Key/Token，保存后继续原任务；无需降低分辨率或重复确认范围");
    if (status->state == CredentialState::unavailable)
        return fail("SOURCE_CREDENTIAL_UNAVAILABLE", "已保存的图源凭据暂时无法读取，请重新保存认证后继续原任务");
    return {};
}

Result<std::optional<std::string>> resolve_source_credential(const SourceSecrets& secrets, const HttpSource& endpoint) {
    // The binding is confirmed before the store is read, so a mismatched endpoint never obtains
    // the secret.
    if (auto ready = check_source_auth_ready(secrets, endpoint); !ready) return std::unexpected(ready.error());
    if (!endpoint.authentication) return std::optional<std::string>{};
    auto entry = read_source_token(secrets, endpoint.authentication->credentialRef);
    if (!entry) return std::unexpected(entry.error());
    auto secret = entry->read();
    if (!secret) {
        // A "pending" binding also ends here when the store can be read, because nothing was
        // written under its reference.
        if (secret.error().kind == platform::CredentialError::Kind::NoEntry)
            return fail("SOURCE_CREDENTIAL_REQUIRED", "此图源需要 Key/Token，请在图源管理中填写后再试");
        return fail("SOURCE_CREDENTIAL_UNAVAILABLE", "已保存的图源凭据无法读取，请在图源认证入口重新保存后继续");
    }
    if (auto valid = validate_source_token_text(*secret); !valid) return std::unexpected(valid.error());
    return std::optional<std::string>(std::move(*secret));
}

}  // namespace tellan::source_auth
