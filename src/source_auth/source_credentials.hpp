// The key or token of a registered imagery source. The ledger keeps only the binding (mode,
// parameter, reference, version, origin); the secret lives in the credential store, one entry
// per reference, named by the ledger's path so that two ledgers never share a secret.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/core/imagery_request.hpp"
#include "tellan/platform/credential_store.hpp"

namespace tellan::source_auth {

using core::AuthenticationMode;
using core::HttpSource;
using core::SourceAuthentication;

inline constexpr std::string_view kSourceTokenService = "Tellan-Agent-source-tokens";
inline constexpr std::size_t kMaxTokenBytes = 4096;

// The ledger and the store the secrets of its sources live in; no store: it cannot be reached.
struct SourceSecrets {
    std::filesystem::path ledger_path;
    platform::CredentialStore* store = nullptr;
};

// The credential store of the process, kept in the managed state; none when no store can be
// reached (no session bus).
struct SourceCredentialStore {
    std::shared_ptr<platform::CredentialStore> store;
};

// What the user typed about a source's authentication; absent and null mean the same.
struct CredentialInput {
    std::optional<AuthenticationMode> mode;
    std::optional<std::string> parameter;
    std::optional<std::string> token;
};
constexpr auto json_record(json::tag<CredentialInput>) {
    using namespace json::decl;
    using C = CredentialInput;
    return record<C>("CredentialInput", rejecting, field("mode", &C::mode).defaulted(),
                     field("parameter", &C::parameter).defaulted(), field("token", &C::token).defaulted());
}

enum class CredentialState { ready, missing, unavailable };
constexpr auto json_enum(json::tag<CredentialState>) {
    return json::enumeration<CredentialState>("CredentialState", {{CredentialState::ready, "ready"},
                                                                  {CredentialState::missing, "missing"},
                                                                  {CredentialState::unavailable, "unavailable"}});
}

// The credential status of one registered source; never holds the secret.
struct SourceStatus {
    std::string sourceId;
    CredentialState state = CredentialState::ready;
    bool ready = true;
    std::string revision;                // SHA-256 of "<version or public>:<state>"
    std::optional<std::string> errorCode;  // written as null when ready
};
constexpr auto json_record(json::tag<SourceStatus>) {
    using namespace json::decl;
    using S = SourceStatus;
    return record<S>("SourceStatus", rejecting, field("sourceId", &S::sourceId), field("state", &S::state),
                     field("ready", &S::ready), field("revision", &S::revision), field("errorCode", &S::errorCode));
}

// At most 4096 bytes and no control character; the empty text passes.
Result<void> validate_source_token_text(std::string_view token);

// A UUID in one of its four text forms (plain, hyphenated, braced, "urn:uuid:").
bool is_uuid_text(std::string_view text);

// The store's user name of a reference: a scope made of the ledger's path, a colon, the reference.
std::string source_token_user(const std::filesystem::path& ledger_path, std::string_view credential_ref);

// The credential-store entry of a reference, opened afresh.
Result<platform::CredentialEntry> read_source_token(const SourceSecrets& secrets, std::string_view credential_ref);

// The endpoint's authentication is still the registered one and bound to its primary origin.
Result<void> check_source_auth_ready(const SourceSecrets& secrets, const HttpSource& endpoint);

// Store failures become states; only the binding check fails.
Result<SourceStatus> source_credential_status(const SourceSecrets& secrets, const HttpSource& endpoint);

// For the listings of every source: a binding check that fails makes the source unavailable,
// with the check's code, instead of failing the listing; ledger failures still fail.
Result<SourceStatus> listed_source_status(const SourceSecrets& secrets, const HttpSource& endpoint);

// The credential status of a registered source; SOURCE_UNAUTHORIZED when none has the id.
Result<SourceStatus> check_sources_readiness(const SourceSecrets& secrets, std::string_view source_id);

// Passes only for a ready credential; for plans.
Result<void> require_source_credential(const SourceSecrets& secrets, const HttpSource& endpoint);

// The secret a download sends, read from the store; none for a public source.
Result<std::optional<std::string>> resolve_source_credential(const SourceSecrets& secrets, const HttpSource& endpoint);

}  // namespace tellan::source_auth
