// The account services' managed state: where the identity service and the gateway are, the
// account's tokens in the OS credential store, and the locks that serialise changes of them
// across threads and processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/platform/credential_store.hpp"

namespace tellan::services {

// Build settings: the maker's origin and the payment provider's checkout hosts.
#ifndef TELLAN_SERVICES_DEFAULT_ORIGIN
#define TELLAN_SERVICES_DEFAULT_ORIGIN "https://account.tellan-agent.invalid"
#endif
inline constexpr std::string_view kDefaultOrigin = TELLAN_SERVICES_DEFAULT_ORIGIN;

inline constexpr std::string_view kServicesFileName = "agent-services.json";
inline constexpr std::string_view kCredentialService = "dev.tellan-agent.desktop";
inline constexpr const char* kIdentityOriginVariable = "TELLAN_AGENT_IDENTITY_ORIGIN";
inline constexpr const char* kGatewayOriginVariable = "TELLAN_AGENT_GATEWAY_ORIGIN";

struct ServiceConfig {
    std::string identityOrigin;
    std::string gatewayOrigin;
};

constexpr auto json_record(json::tag<ServiceConfig>) {
    using namespace json::decl;
    return record<ServiceConfig>("ServiceConfig", skipping, field("identityOrigin", &ServiceConfig::identityOrigin),
                                 field("gatewayOrigin", &ServiceConfig::gatewayOrigin));
}

// The signed-in account's credentials, stored as compact JSON in this key order.
struct Tokens {
    std::string identity_origin;
    std::string access_token;
    std::string refresh_token;
    std::string user_id;
    std::uint64_t access_expires_at = 0;

    friend bool operator==(const Tokens&, const Tokens&) = default;
};

constexpr auto json_record(json::tag<Tokens>) {
    using namespace json::decl;
    return record<Tokens>("Tokens", skipping, field("identity_origin", &Tokens::identity_origin),
                          field("access_token", &Tokens::access_token),
                          field("refresh_token", &Tokens::refresh_token), field("user_id", &Tokens::user_id),
                          field("access_expires_at", &Tokens::access_expires_at));
}

struct SignInFlow {
    bool active = false;
    std::uint64_t generation = 0;
    std::optional<std::string> last_error;
};

// The flow and the lock that guards it.
struct FlowCell {
    std::mutex lock;
    SignInFlow flow;
};

// Opens a URL in the user's default browser; the error is the opener's own text.
using BrowserOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

// The last resolved origins and what they were resolved from: the services file's bytes or,
// without the file, the two variables.
struct ServiceConfigCache {
    struct Source {
        std::optional<std::string> file;
        std::optional<std::string> identity_variable, gateway_variable;
        friend bool operator==(const Source&, const Source&) = default;
    };
    std::mutex lock;
    std::optional<Source> source;
    ServiceConfig config;
};

// The signed-in user id and tokens last read from the credential store, with the account's
// change mark read before them (see account_change_mark) and when they were read.
struct SignedInCache {
    std::mutex lock;
    bool valid = false;
    std::string identity_origin;
    std::string mark;
    std::chrono::steady_clock::time_point read_at;
    std::optional<std::string> user_id;  // none: signed out
    std::optional<Tokens> tokens;        // the user's, as stored
};

class ServiceState {
public:
    ServiceState(std::filesystem::path services_file, std::shared_ptr<platform::CredentialStore> store,
                 BrowserOpener open_browser);

    const std::filesystem::path& services_file() const { return services_file_; }
    // agent-services.credentials.lock beside the services file.
    std::filesystem::path credentials_lock_file() const;
    platform::CredentialStore& store() const { return *store_; }
    FlowCell& flow() const { return *flow_; }
    std::mutex& credential_lock() const { return *credential_lock_; }
    const BrowserOpener& open_browser() const { return open_browser_; }
    ServiceConfigCache& config_cache() const { return *config_cache_; }
    SignedInCache& signed_in_cache() const { return *signed_in_cache_; }

private:
    std::filesystem::path services_file_;
    std::shared_ptr<platform::CredentialStore> store_;
    std::shared_ptr<FlowCell> flow_ = std::make_shared<FlowCell>();
    std::shared_ptr<std::mutex> credential_lock_ = std::make_shared<std::mutex>();
    std::shared_ptr<ServiceConfigCache> config_cache_ = std::make_shared<ServiceConfigCache>();
    std::shared_ptr<SignedInCache> signed_in_cache_ = std::make_shared<SignedInCache>();
    BrowserOpener open_browser_;
};

// The origins from the services file, else the two variables, else the default. Both are read
// on every call; only the parsing of unchanged bytes is skipped.
Result<ServiceConfig> resolve_service_config(const ServiceState& state);
Result<std::string> normalize_service_origin(std::string_view text);
std::string account_key(std::string_view identity_origin);

// No tokens when nothing is stored for the origin.
Result<std::optional<Tokens>> load_account_tokens(const ServiceState& state, std::string_view identity_origin);
Result<void> store_account_tokens(const ServiceState& state, const Tokens& tokens);
Result<void> delete_account_tokens(const ServiceState& state, std::string_view identity_origin);

// An exclusive flock held until destroyed; the descriptor is close-on-exec, so no child
// process keeps it.
class FileLock {
public:
    FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock();
    // Blocks until the lock is granted; the error is the system's text.
    static std::expected<FileLock, std::string> acquire(const std::filesystem::path& file);

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

using AccountLock = FileLock;

// "Tellan Agent/auth-locks" under $XDG_STATE_HOME (default ~/.local/state).
std::optional<std::filesystem::path> account_lock_folder();
Result<AccountLock> lock_account(std::string_view identity_origin);

// The account's change mark beside its lock: a new random text each time this program stores
// or removes the account's tokens, from whichever data folder or process (one is made when
// none is there). None when it can be neither read nor made.
std::optional<std::string> account_change_mark(std::string_view identity_origin);

// Seconds since 1970 by the system clock; 0 before 1970.
std::uint64_t unix_now_secs();

}  // namespace tellan::services
