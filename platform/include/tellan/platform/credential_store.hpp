// The OS credential store: secrets kept under a service name and a user name, in place of the
// Windows Credential Manager's generic credentials. The real store is the Secret Service
// (libsecret); tests use the in-memory twin.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tellan::platform {

struct CredentialError {
    enum class Kind {
        NoEntry,      // nothing is stored under the service and user
        BadName,      // the service or user name cannot name an entry
        Unavailable,  // the store could not be reached, is locked, or refused the operation
    };
    Kind kind = Kind::Unavailable;
    std::string message;  // the store's own text; never holds the secret
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // NoEntry when nothing is stored.
    virtual CredentialResult<std::string> read(std::string_view service, std::string_view user) = 0;
    // Replaces an earlier secret of the same service and user.
    virtual CredentialResult<void> write(std::string_view service, std::string_view user, std::string_view secret) = 0;
    // NoEntry when nothing was stored.
    virtual CredentialResult<void> remove(std::string_view service, std::string_view user) = 0;
};

// One entry of a store, named once and used for reading, writing and deleting.
class CredentialEntry {
public:
    // BadName when the service or user is empty, too long or holds a control character.
    static CredentialResult<CredentialEntry> open(CredentialStore& store, std::string service, std::string user);

    CredentialResult<std::string> read() const { return store_->read(service_, user_); }
    CredentialResult<void> write(std::string_view secret) const { return store_->write(service_, user_, secret); }
    CredentialResult<void> remove() const { return store_->remove(service_, user_); }

    const std::string& service() const { return service_; }
    const std::string& user() const { return user_; }

private:
    CredentialEntry(CredentialStore& store, std::string service, std::string user)
        : store_(&store), service_(std::move(service)), user_(std::move(user)) {}
    CredentialStore* store_;
    std::string service_;
    std::string user_;
};

// The Secret Service on the session bus. Items carry the attributes "target" (the service
// name) and "user", in the default collection. Each call connects on its own, so the store
// can be used from any thread.
std::unique_ptr<CredentialStore> make_secret_service_store();
// The Secret Service when a session bus is there to reach it; none otherwise (without a bus
// the bus library would try to launch one).
std::unique_ptr<CredentialStore> make_session_store();

// Secrets kept in this process only. `set_unavailable(true)` makes every call fail as a
// store that cannot be reached does.
class MemoryCredentialStore final : public CredentialStore {
public:
    MemoryCredentialStore();
    ~MemoryCredentialStore() override;

    CredentialResult<std::string> read(std::string_view service, std::string_view user) override;
    CredentialResult<void> write(std::string_view service, std::string_view user, std::string_view secret) override;
    CredentialResult<void> remove(std::string_view service, std::string_view user) override;

    void set_unavailable(bool unavailable);
    std::size_t size() const;
    // Reads asked of it so far, refused ones included.
    std::size_t reads() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tellan::platform
