// The credential store on the Secret Service (libsecret), one item per service and user.
#include "tellan/platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace tellan::platform {

namespace {

// The null name ends the attribute list. The names and string types here must match the "target"
// and "user" pairs that the calls below pass as variadic arguments, since the compiler can't check
// those.
const SecretSchema* credential_schema() {
    // SECRET_SCHEMA_NONE keeps the schema name in the item's "xdg:schema" attribute, so items
    // of other programs with the same attribute names never match.
    static const SecretSchema schema = {
        "dev.tellan-agent.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. A null
// error, or one without text, gives the general message.
CredentialError take_error(GError* error) {
    CredentialError out{CredentialError::Kind::Unavailable, "credential store unavailable"};
    if (error) {
        if (error->message && *error->message) out.message = error->message;
        g_error_free(error);
    }
    return out;
}

// Each call blocks until the Secret Service answers. An absent item is reported as NoEntry and any
// error from the library as Unavailable, so callers can tell "nothing stored" from "can't look".
class SecretServiceStore final : public CredentialStore {
public:
    CredentialResult<std::string> read(std::string_view service, std::string_view user) override {
        // A string_view need not end in a null, while the library takes C strings, hence the
        // copies.
        const std::string target(service), name(user);
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(credential_schema(), nullptr, &error, "target",
                                                                target.c_str(), "user", name.c_str(), nullptr);
        // The error has to be tested first: the lookup returns null both when it fails and when
        // nothing matches.
        if (error) return std::unexpected(take_error(error));
        if (!value)
            return std::unexpected(
                CredentialError{CredentialError::Kind::NoEntry, "no matching entry found in secure storage"});
        gsize length = 0;
        const gchar* data = secret_value_get(value, &length);
        // Copies by length, so null bytes inside the secret survive, and does so before the unref,
        // because the bytes belong to the value.
        std::string secret(data ? data : "", data ? length : 0);
        secret_value_unref(value);
        return secret;
    }

    CredentialResult<void> write(std::string_view service, std::string_view user, std::string_view secret) override {
        const std::string target(service), name(user);
        const std::string label = name + "@" + target;
        // The library copies the secret with its explicit length. Our reference is dropped after
        // the store call, whether or not it succeeded.
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GError* error = nullptr;
        const gboolean ok =
            secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                              nullptr, &error, "target", target.c_str(), "user", name.c_str(), nullptr);
        secret_value_unref(value);
        if (!ok || error) return std::unexpected(take_error(error));
        return {};
    }

    CredentialResult<void> remove(std::string_view service, std::string_view user) override {
        const std::string target(service), name(user);
        GError* error = nullptr;
        // False means either a failure or that no item matched; only the error tells them apart.
        const gboolean removed = secret_password_clear_sync(credential_schema(), nullptr, &error, "target",
                                                            target.c_str(), "user", name.c_str(), nullptr);
        if (error) return std::unexpected(take_error(error));
        if (!removed)
            return std::unexpected(
                CredentialError{CredentialError::Kind::NoEntry, "no matching entry found in secure storage"});
        return {};
    }
};

// A non-empty address is accepted without trying to connect, so a true result doesn't promise that
// a Secret Service answers.
bool has_session_bus() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    // A user bus at the standard place is found by the bus library without the variable.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        struct stat st {};
        std::string bus = std::string(runtime) + "/bus";
        return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }
    return false;
}

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

// Returns null without a session bus, so the caller must check the pointer before use.
std::unique_ptr<CredentialStore> make_session_store() {
    if (!has_session_bus()) return nullptr;
    return make_secret_service_store();
}

}  // namespace tellan::platform
