// sources_save and the credentials of a preview request.
#include "source_auth/source_registration.hpp"

#include <exception>
#include <mutex>

#include "tellan/base/digest.hpp"
#include "tellan/base/text.hpp"
#include "tellan/core/imagery/source_template.hpp"
#include "tellan/task_engine/ledger.hpp"

namespace tellan::source_auth {
namespace {

// One registration at a time in this process. A holder that ends by an exception leaves the
// lock poisoned: what it wrote to the store is not known, so later calls are refused.
struct RegistrationLock {
    std::mutex mutex;
    // Read and written only while the mutex is held. Nothing resets it, so refusals last until the
    // process ends.
    bool poisoned = false;
};

RegistrationLock& registration_lock() {
    // Being local to the function, the lock is created once, on first use, and shared by all
    // callers in the process.
    static RegistrationLock lock;
    return lock;
}

class RegistrationGuard {
public:
    explicit RegistrationGuard(RegistrationLock& lock) : lock_(lock), hold_(lock.mutex) {}
    ~RegistrationGuard() {
        // This runs before hold_ releases the mutex, so the next holder sees the flag. Comparing
        // counts detects an exception that began during the guard's life: 0 at entry and 1 here
        // poisons, while 1 and 1 does not. A normal return with an error leaves the lock usable.
        if (std::uncaught_exceptions() > exceptions_) lock_.poisoned = true;
    }
    bool poisoned() const { return lock_.poisoned; }

private:
    RegistrationLock& lock_;
    std::lock_guard<std::mutex> hold_;
    int exceptions_ = std::uncaught_exceptions();
};

std::unexpected<CommandError> command_error(const core::CoreError& e) { return std::unexpected(e.command_error()); }

// Removes a store entry; a failure leaves an unreferenced entry, which is not reported.
void remove_secret(const SourceSecrets& secrets, const std::string& credential_ref) {
    if (auto entry = read_source_token(secrets, credential_ref)) (void)entry->remove();
}

std::string trimmed_token(const std::optional<CredentialInput>& credential) {
    // An absent credential, an absent token and a blank token all become the empty text, which
    // callers read as "no token typed".
    return std::string(text::trim(credential && credential->token ? *credential->token : std::string()));
}

}  // namespace

std::string default_token_parameter(AuthenticationMode mode) {
    switch (mode) {
        case AuthenticationMode::query_token: return "token";
        case AuthenticationMode::bearer_token: return "Authorization";
        case AuthenticationMode::header_token: return "X-API-Key";
    }
    // Reached only by a value outside the enumeration.
    return "token";
}

task_engine::SourceEndpointChecks imagery_endpoint_checks() {
    return {[](const HttpSource& s) -> Result<void> {
                if (auto valid = core::validate_source(s); !valid) return command_error(valid.error());
                return {};
            },
            [](const HttpSource& s) { return core::source_fingerprint(s); }};
}

Result<task_engine::SourceDescriptor> sources_save(const SourceSecrets& secrets, HttpSource endpoint,
                                                   std::uint8_t min_zoom, std::uint8_t max_zoom,
                                                   bool replace_existing,
                                                   const std::optional<CredentialInput>& credential, Clock clock) {
    // Held to the end of the function, so no other registration in this process can change the row
    // between reading the previous binding and removing its secret.
    RegistrationGuard guard(registration_lock());
    if (guard.poisoned()) return fail("SOURCE_CREDENTIAL_STORE", "凭证存储暂不可用");

    auto ledger = task_engine::ledger_open(secrets.ledger_path);
    if (!ledger) return std::unexpected(ledger.error());
    auto registered = task_engine::ledger_source_get(*ledger, endpoint.id);
    if (!registered) return std::unexpected(registered.error());
    std::optional<SourceAuthentication> previous;
    // Copied before the row is replaced; it decides below whether a binding can be kept and which
    // old secret to remove.
    if (*registered) previous = (*registered)->endpoint.authentication;

    std::optional<std::string> new_secret;
    // Three cases: no credential keeps the authentication the endpoint arrived with, provided it
    // matches the ledger; a credential without a mode makes the source public; one with a mode
    // binds it anew or keeps the previous binding.
    if (!credential) {
        if (auto ready = check_source_auth_ready(secrets, endpoint); !ready) return std::unexpected(ready.error());
    } else if (!credential->mode) {
        endpoint.authentication.reset();
    } else {
        const AuthenticationMode mode = *credential->mode;
        const std::string parameter = credential->parameter && !credential->parameter->empty()
                                          ? *credential->parameter
                                          : default_token_parameter(mode);
        auto origin = core::source_primary_url(endpoint);
        if (!origin) return command_error(origin.error());
        std::string token = trimmed_token(credential);
        if (auto valid = validate_source_token_text(token); !valid) return std::unexpected(valid.error());
        // A blank token keeps the stored secret only if mode, parameter and origin are unchanged.
        // Moving the source to another host with a blank token gives a "pending" binding instead,
        // so the old key does not follow it there.
        if (token.empty() && previous && previous->mode == mode && previous->parameter == parameter &&
            previous->origin == *origin) {
            endpoint.authentication = previous;
        } else {
            const bool has_token = !token.empty();
            endpoint.authentication =
                SourceAuthentication{mode, parameter, random_uuid_v4(), has_token ? random_uuid_v4() : "pending", *origin};
            if (has_token) new_secret = std::move(token);
        }
    }

    // Validated before the store is written, so a rejected endpoint leaves no secret behind.
    if (auto valid = core::validate_source(endpoint); !valid) return command_error(valid.error());

    if (new_secret) {
        auto entry = read_source_token(secrets, endpoint.authentication->credentialRef);
        if (!entry) return std::unexpected(entry.error());
        if (!entry->write(*new_secret)) return fail("SOURCE_CREDENTIAL_STORE", "Token 未能保存到本机凭证存储");
    }

    auto descriptor = task_engine::ledger_source_register(*ledger, endpoint, min_zoom, max_zoom, replace_existing,
                                                          clock(), imagery_endpoint_checks());
    if (!descriptor) {
        // Only a secret written by this call is undone. A kept binding still belongs to the
        // existing row, and its secret must stay.
        if (new_secret) remove_secret(secrets, endpoint.authentication->credentialRef);
        return std::unexpected(descriptor.error());
    }
    // An equal reference means the binding was kept, so its secret is still in use. A new
    // reference, or a change to public, leaves the old one without a row.
    if (previous && (!endpoint.authentication || endpoint.authentication->credentialRef != previous->credentialRef))
        remove_secret(secrets, previous->credentialRef);
    return descriptor;
}

Result<std::optional<std::string>> source_request_credentials(const SourceSecrets& secrets, HttpSource& endpoint,
                                                              const std::optional<CredentialInput>& credential) {
    std::optional<std::string> token;
    if (!credential) {
        // This also checks the endpoint against the ledger, so an edited URL cannot draw the
        // stored secret. A public source yields no token.
        auto stored = resolve_source_credential(secrets, endpoint);
        if (!stored) return std::unexpected(stored.error());
        token = std::move(*stored);
    } else if (!credential->mode) {
        endpoint.authentication.reset();
    } else {
        const AuthenticationMode mode = *credential->mode;
        // The parameter downloads would send: registration's default when none is given.
        const std::string parameter = credential->parameter ? *credential->parameter : default_token_parameter(mode);
        std::string typed = trimmed_token(credential);
        if (!typed.empty()) {
            if (auto valid = validate_source_token_text(typed); !valid) return std::unexpected(valid.error());
            auto origin = core::source_primary_url(endpoint);
            if (!origin) return command_error(origin.error());
            // Nothing is stored under this random reference and the binding is not registered, so
            // the token has to be returned directly; resolving this endpoint later would be
            // refused.
            endpoint.authentication = SourceAuthentication{mode, parameter, random_uuid_v4(), "preview", *origin};
            token = std::move(typed);
        } else {
            const auto& auth = endpoint.authentication;
            auto origin = core::source_primary_url(endpoint);
            // With nothing typed, the stored secret serves only if the form still describes the
            // same binding. The origin is tested for failure before it is dereferenced.
            if (!auth || auth->mode != mode || auth->parameter != parameter || !origin || auth->origin != *origin)
                return fail("SOURCE_CREDENTIAL_REQUIRED", "请先填写 Key/Token 再预览");
            auto stored = resolve_source_credential(secrets, endpoint);
            if (!stored) return std::unexpected(stored.error());
            token = std::move(*stored);
        }
    }
    // All three branches meet here, so the endpoint is checked in its final form, together with
    // the token that will be sent.
    if (auto valid = core::validate_source(endpoint, token); !valid) return command_error(valid.error());
    return token;
}

}  // namespace tellan::source_auth
