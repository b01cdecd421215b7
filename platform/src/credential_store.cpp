// Entry naming and the in-memory twin of the credential store.
#include "tellan/platform/credential_store.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace tellan::platform {

namespace {

// Windows caps a generic credential's target at 32767 characters and its user at 513; the
// Secret Service has no cap, so the same limits keep names portable between the two.
constexpr std::size_t kMaxServiceBytes = 32767;
constexpr std::size_t kMaxUserBytes = 513;

// Bytes are read as unsigned so that those from 0x80 up, as in UTF-8 names, don't turn negative
// where char is signed and pass for control characters. An embedded NUL counts as a control
// character.
bool has_control(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

CredentialError unavailable() { return {CredentialError::Kind::Unavailable, "credential store unavailable"}; }
CredentialError no_entry() { return {CredentialError::Kind::NoEntry, "no matching entry found in secure storage"}; }

}  // namespace

CredentialResult<CredentialEntry> CredentialEntry::open(CredentialStore& store, std::string service, std::string user) {
    if (service.empty() || service.size() > kMaxServiceBytes || has_control(service))
        return std::unexpected(CredentialError{CredentialError::Kind::BadName, "invalid credential service name"});
    // The limit is in bytes: 171 three-byte characters make 513 and pass, 172 make 516 and give
    // BadName.
    if (user.empty() || user.size() > kMaxUserBytes || has_control(user))
        return std::unexpected(CredentialError{CredentialError::Kind::BadName, "invalid credential user name"});
    return CredentialEntry(store, std::move(service), std::move(user));
}

// Everything here is read and changed under the mutex, which each method takes for its whole run.
struct MemoryCredentialStore::State {
    mutable std::mutex mutex;
    // Keyed by the pair, not a joined string, so ("ab", "c") and ("a", "bc") stay separate
    // entries.
    std::map<std::pair<std::string, std::string>, std::string> items;
    bool unavailable = false;
    std::size_t reads = 0;
};

MemoryCredentialStore::MemoryCredentialStore() : state_(std::make_unique<State>()) {}
MemoryCredentialStore::~MemoryCredentialStore() = default;

CredentialResult<std::string> MemoryCredentialStore::read(std::string_view service, std::string_view user) {
    std::lock_guard lock(state_->mutex);
    // Counted before the checks, so reads that end in Unavailable or NoEntry count too.
    ++state_->reads;
    if (state_->unavailable) return std::unexpected(unavailable());
    auto it = state_->items.find({std::string(service), std::string(user)});
    if (it == state_->items.end()) return std::unexpected(no_entry());
    return it->second;
}

CredentialResult<void> MemoryCredentialStore::write(std::string_view service, std::string_view user,
                                                    std::string_view secret) {
    std::lock_guard lock(state_->mutex);
    if (state_->unavailable) return std::unexpected(unavailable());
    // Adds the entry or replaces the secret already there. Names aren't checked here;
    // CredentialEntry::open does that.
    state_->items[{std::string(service), std::string(user)}] = std::string(secret);
    return {};
}

CredentialResult<void> MemoryCredentialStore::remove(std::string_view service, std::string_view user) {
    std::lock_guard lock(state_->mutex);
    if (state_->unavailable) return std::unexpected(unavailable());
    // Keys are unique, so erase gives 0 or 1; removing the same entry twice gives NoEntry the
    // second time.
    if (state_->items.erase({std::string(service), std::string(user)}) == 0) return std::unexpected(no_entry());
    return {};
}

// Only the flag changes: items stay, and can be read again once it is cleared.
void MemoryCredentialStore::set_unavailable(bool value) {
    std::lock_guard lock(state_->mutex);
    state_->unavailable = value;
}

std::size_t MemoryCredentialStore::reads() const {
    std::lock_guard lock(state_->mutex);
    return state_->reads;
}

// Answers even while the store is set unavailable, and doesn't add to the read count.
std::size_t MemoryCredentialStore::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
}

}  // namespace tellan::platform
