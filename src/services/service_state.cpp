// Service origins, the stored tokens and the account lock.
#include "services/service_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/text.hpp"

namespace tellan::services {
namespace {

constexpr std::string_view kCodeConfig = "SERVICE_NOT_CONFIGURED";
constexpr std::string_view kCodeUrl = "INVALID_SERVICE_URL";
constexpr std::string_view kCodeStore = "CREDENTIAL_STORE";
// The Windows credential blob that this entry stands for holds at most 1280 UTF-16 code
// units; a longer secret is refused on every platform so that accounts move freely.
constexpr std::size_t kMaxSecretUnits = 1280;

// Every credential-store and account-lock failure carries the one code CREDENTIAL_STORE, so only
// the message tells a caller which step failed.
std::unexpected<CommandError> store_error(std::string_view message) {
    return fail(std::string(kCodeStore), std::string(message));
}

// Load, store and delete all open their entry here, so the three agree on the service name and the
// key derived from the origin.
Result<platform::CredentialEntry> open_entry(const ServiceState& state, std::string_view identity_origin) {
    auto entry = platform::CredentialEntry::open(state.store(), std::string(kCredentialService),
                                                 account_key(identity_origin));
    if (!entry) return store_error("无法访问系统凭据库");
    return std::move(*entry);
}

// Counts from the UTF-8 bytes without converting. A two-byte "é" adds 1 for its lead byte; a
// four-byte emoji starting with 0xF0 adds 1 in each test, so 2.
std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++units;  // one per character start
        if ((c & 0xF8) == 0xF0) ++units;  // characters beyond the BMP take a surrogate pair
    }
    return units;
}

// Shares the folder and the hashed stem of the file lock_account uses, differing only in the
// ending. Hashing the key gives a fixed-length name with no characters special to a path.
std::optional<std::filesystem::path> change_mark_path(std::string_view identity_origin) {
    auto folder = account_lock_folder();
    if (!folder) return std::nullopt;
    return *folder / (sha256_hex(account_key(identity_origin)) + ".changed");
}

// After a store or removal: the next reader of this or any other state reads the store again.
void mark_account_changed(const ServiceState& state, std::string_view identity_origin) {
    {
        // This drops the cache of this state only; the block releases its lock before the file
        // work below.
        auto& cache = state.signed_in_cache();
        std::lock_guard hold(cache.lock);
        cache.valid = false;
    }
    // Other states and processes notice the change by the mark's text, so each change writes a
    // fresh random value rather than touching the file.
    auto path = change_mark_path(identity_origin);
    if (!path || !fs::create_private_directories(path->parent_path()) || !fs::atomic_write(*path, random_uuid_v4())) {
        // A missing mark makes the next reader read the store.
        if (path) {
            std::error_code ignored;
            std::filesystem::remove(*path, ignored);
        }
    }
}

// A variable that is unset or not valid UTF-8 gives the default origin. Any other value is passed
// on and judged by normalize_service_origin.
std::string origin_or_default(const std::optional<std::string>& value) {
    if (!value || !text::valid_utf8(*value)) return std::string(kDefaultOrigin);
    return *value;
}

}  // namespace

ServiceState::ServiceState(std::filesystem::path services_file, std::shared_ptr<platform::CredentialStore> store,
                           BrowserOpener open_browser)
    : services_file_(std::move(services_file)), store_(std::move(store)), open_browser_(std::move(open_browser)) {}

std::filesystem::path ServiceState::credentials_lock_file() const {
    auto path = services_file_;
    path.replace_extension("credentials.lock");
    return path;
}

namespace {

// Copies the value, and keeps an unset variable (none) apart from one set to an empty string.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Depends on nothing but the source, which is what lets resolve_service_config reuse a result for
// an equal source. A services file that is present but broken is an error; it does not fall back
// to the variables.
Result<ServiceConfig> parse_service_config(const ServiceConfigCache::Source& source) {
    ServiceConfig config;
    if (source.file) {
        if (!text::valid_utf8(*source.file)) return fail(std::string(kCodeConfig), "读取服务配置失败");
        auto parsed = json::from_text<ServiceConfig>(*source.file);
        if (!parsed) return fail(std::string(kCodeConfig), "服务配置损坏");
        config = std::move(*parsed);
    } else {
        config.identityOrigin = origin_or_default(source.identity_variable);
        config.gatewayOrigin = origin_or_default(source.gateway_variable);
    }
    // Both origins are normalised whichever source they came from, so later code can append a path
    // such as kTokenPath directly.
    auto identity = normalize_service_origin(config.identityOrigin);
    if (!identity) return std::unexpected(identity.error());
    auto gateway = normalize_service_origin(config.gatewayOrigin);
    if (!gateway) return std::unexpected(gateway.error());
    return ServiceConfig{std::move(*identity), std::move(*gateway)};
}

}  // namespace

Result<ServiceConfig> resolve_service_config(const ServiceState& state) {
    ServiceConfigCache::Source source;
    bool not_found = false;
    // not_found keeps a missing file, which is normal, apart from one that exists but cannot be
    // read, which is reported instead of silently switching to other origins.
    auto text = fs::read_file(state.services_file(), &not_found);
    if (text) {
        source.file = std::move(*text);
    } else if (not_found) {
        source.identity_variable = variable(kIdentityOriginVariable);
        source.gateway_variable = variable(kGatewayOriginVariable);
    } else {
        return fail(std::string(kCodeConfig), "读取服务配置失败");
    }
    auto& cache = state.config_cache();
    {
        // The lock covers the comparison and copy but not the parsing. Two threads may therefore
        // parse the same source at once; both get the same result, and the later one overwrites
        // the cache.
        std::lock_guard hold(cache.lock);
        if (cache.source == source) return cache.config;
    }
    auto config = parse_service_config(source);
    // Errors are not cached: a broken file is parsed again on each call, while the last good entry
    // stays beside the source it belongs to.
    if (config) {
        std::lock_guard hold(cache.lock);
        cache.source = std::move(source);
        cache.config = *config;
    }
    return config;
}

Result<std::string> normalize_service_origin(std::string_view text) {
    auto url = http::parse_url(text);
    if (!url) return fail(std::string(kCodeUrl), "请输入有效的服务地址");
    const bool scheme_ok = url->scheme == "https" || (url->scheme == "http" && http::is_direct_local_host(url->host));
    if (!scheme_ok || url->host.empty() || !url->username.empty() || url->password || url->query || url->fragment ||
        url->path != "/")
        return fail(std::string(kCodeUrl), "服务地址必须是 HTTPS，或本机回环 HTTP");
    return http::url_origin(*url);
}

// The result names the stored credential and, hashed, the lock and mark files. Changing it would
// leave existing sign-ins under a key no longer looked up.
std::string account_key(std::string_view identity_origin) {
    if (identity_origin == kDefaultOrigin) return "tellan-oauth";
    return "tellan-oauth-" + sha256_hex(identity_origin);
}

// A missing entry is a success holding no tokens, meaning signed out. Unreadable or malformed
// entries are errors, so they are not mistaken for signed out.
Result<std::optional<Tokens>> load_account_tokens(const ServiceState& state, std::string_view identity_origin) {
    auto entry = open_entry(state, identity_origin);
    if (!entry) return std::unexpected(entry.error());
    auto secret = entry->read();
    if (!secret) {
        if (secret.error().kind == platform::CredentialError::Kind::NoEntry) return std::optional<Tokens>{};
        return store_error("读取系统凭据失败");
    }
    auto tokens = json::from_text<Tokens>(*secret);
    if (!tokens) return store_error("系统凭据格式错误");
    return std::optional<Tokens>(std::move(*tokens));
}

// Takes no lock itself; store_attempt_tokens shows the expected use, with the credential lock and
// the account lock held around the call.
Result<void> store_account_tokens(const ServiceState& state, const Tokens& tokens) {
    auto entry = open_entry(state, tokens.identity_origin);
    if (!entry) return std::unexpected(entry.error());
    std::string secret = json::to_text(tokens);
    // Checked before the write, so an oversized secret leaves the stored entry and the change mark
    // as they were.
    if (utf16_units(secret) > kMaxSecretUnits) return store_error("保存系统凭据失败");
    const bool written = entry->write(secret).has_value();
    // Marked even when the write failed, so readers go back to the store instead of relying on
    // what they had cached.
    mark_account_changed(state, tokens.identity_origin);
    if (!written) return store_error("保存系统凭据失败");
    return {};
}

// Removing an entry that does not exist succeeds, so the call can be repeated. The mark changes in
// every case once the entry was opened.
Result<void> delete_account_tokens(const ServiceState& state, std::string_view identity_origin) {
    auto entry = open_entry(state, identity_origin);
    if (!entry) return std::unexpected(entry.error());
    auto removed = entry->remove();
    mark_account_changed(state, identity_origin);
    if (!removed && removed.error().kind != platform::CredentialError::Kind::NoEntry)
        return store_error("移除系统凭据失败");
    return {};
}

// Closing the descriptor releases the flock; a moved-from lock holds -1 and closes nothing. The
// file itself stays, since unlinking it could let two processes lock different files under one
// name.
FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& file) {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link; a new file is
    // readable and writable by its owner only.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // A signal can interrupt the wait, which then starts again; any other error ends it.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(err)));
    }
    return FileLock(fd);
}

// A relative or empty XDG_STATE_HOME is ignored in favour of HOME. With neither usable there is no
// folder, and lock_account then fails.
std::optional<std::filesystem::path> account_lock_folder() {
    std::filesystem::path base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
        base = state;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".local" / "state";
    } else {
        return std::nullopt;
    }
    return base / "Tellan Agent" / "auth-locks";
}

// The lock belongs to the account, not to a data folder, so processes with different data folders
// still exclude each other. Each call opens the file anew, so a thread that already holds the lock
// would block forever on a second call.
Result<AccountLock> lock_account(std::string_view identity_origin) {
    auto folder = account_lock_folder();
    if (!folder || !fs::create_private_directories(*folder)) return store_error("无法取得本机授权锁");
    auto lock = FileLock::acquire(*folder / (sha256_hex(account_key(identity_origin)) + ".lock"));
    if (!lock) return store_error("无法取得本机授权锁");
    return std::move(*lock);
}

std::optional<std::string> account_change_mark(std::string_view identity_origin) {
    auto path = change_mark_path(identity_origin);
    if (!path) return std::nullopt;
    bool missing = false;
    auto text = fs::read_file(*path, &missing);
    if (text && !text->empty()) return std::move(*text);
    // A file that exists but is empty or unreadable gives none and is not replaced here.
    if (!missing) return std::nullopt;
    // None yet (or a writer could not leave one): a new one, so that later changes show.
    std::string fresh = random_uuid_v4();
    if (!fs::create_private_directories(path->parent_path()) || !fs::atomic_write(*path, fresh)) return std::nullopt;
    return fresh;
}

// The result is compared with and added to token lifetimes, so a clock set before 1970 is held at
// 0 instead of wrapping to a huge unsigned value.
std::uint64_t unix_now_secs() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
}

}  // namespace tellan::services
