// The token's two homes: the Secret Service entry, or a 0600 file that follows no link.
#include "background_runtime/token_vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "background_runtime/protocol.hpp"

namespace tellan::background_runtime {
namespace {

constexpr std::string_view kOpenFailed = "无法访问本机后台凭据";
constexpr std::string_view kSaveFailed = "无法保存本机后台凭据";
constexpr std::string_view kReadFailed = "本机后台凭据不可用";
constexpr std::size_t kDigits = 64;

std::unexpected<CommandError> credential_error(std::string_view message) {
    return fail("BACKGROUND_CREDENTIAL", std::string(message));
}

// A Secret Service that waits for a prompt nobody can answer (a locked keyring in a session
// without a desktop) would hold the runtime's start and every request for good. A call that
// takes longer counts as a service that is not there; its thread is left to finish alone.
constexpr std::chrono::milliseconds kServiceLimit{3000};

template <class T>
platform::CredentialResult<T> within_limit(std::function<platform::CredentialResult<T>()> call) {
    auto promise = std::make_shared<std::promise<platform::CredentialResult<T>>>();
    auto answer = promise->get_future();
    std::thread([promise, call = std::move(call)] { promise->set_value(call()); }).detach();
    if (answer.wait_for(kServiceLimit) != std::future_status::ready)
        return std::unexpected(platform::CredentialError{platform::CredentialError::Kind::Unavailable,
                                                         "the Secret Service did not answer in time"});
    return answer.get();
}

}  // namespace

TokenVault::TokenVault(std::filesystem::path dir, std::shared_ptr<platform::CredentialStore> store)
    : dir_(std::move(dir)), store_(std::move(store)) {}

std::shared_ptr<platform::CredentialStore> TokenVault::session_store() {
    // Without a bus the file serves instead.
    return platform::make_session_store();
}

Result<void> TokenVault::save(std::string_view digits) const {
    if (store_) {
        auto entry = platform::CredentialEntry::open(*store_, std::string(kCredentialService), credential_user(dir_));
        if (!entry) return credential_error(kOpenFailed);
        auto written = within_limit<void>([store = store_, entry = *entry, secret = std::string(digits)] {
            return entry.write(secret);
        });
        if (written) {
            // A file left from a session without the service would shadow nothing, but it
            // holds a dead token that has no reason to stay.
            ::unlink((dir_ / kTokenFile).c_str());
            return {};
        }
        if (written.error().kind != platform::CredentialError::Kind::Unavailable) return credential_error(kSaveFailed);
        // The bus is there but no Secret Service answers on it: the file serves.
    }
    return save_file(digits);
}

Result<std::string> TokenVault::load() const {
    if (store_) {
        auto entry = platform::CredentialEntry::open(*store_, std::string(kCredentialService), credential_user(dir_));
        if (!entry) return credential_error(kOpenFailed);
        auto secret = within_limit<std::string>([store = store_, entry = *entry] { return entry.read(); });
        if (secret) return *secret;
        if (secret.error().kind == platform::CredentialError::Kind::BadName) return credential_error(kReadFailed);
        // No service on the bus, or no entry: a runtime without the service used the file.
        // When the service answered and there is no file either, the entry itself is missing.
        if (secret.error().kind != platform::CredentialError::Kind::Unavailable) {
            struct stat st {};
            if (::lstat((dir_ / kTokenFile).c_str(), &st) != 0 && errno == ENOENT)
                return credential_error(kReadFailed);
        }
    }
    return load_file();
}

Result<void> TokenVault::save_file(std::string_view digits) const {
    auto path = dir_ / kTokenFile;
    auto tmp = dir_ / (std::string(kTokenFile) + "-" + std::to_string(::getpid()) + ".tmp");
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return credential_error(kSaveFailed);
    bool ok = ::fchmod(fd, 0600) == 0;
    std::string_view rest = digits;
    while (ok && !rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) ok = false;
        else rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // rename replaces a link at the target itself, never what it points to.
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return credential_error(kSaveFailed);
    }
    return {};
}

Result<std::string> TokenVault::load_file() const {
    auto path = dir_ / kTokenFile;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return credential_error(kOpenFailed);
    struct stat st {};
    // A token that others could read, or that another user owns, is not trusted.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        return credential_error(kReadFailed);
    }
    std::string out(kDigits + 1, '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            ::close(fd);
            return credential_error(kReadFailed);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    if (out.size() != kDigits) return credential_error(kReadFailed);
    return out;
}

}  // namespace tellan::background_runtime
