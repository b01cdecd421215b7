// The local account service's own folder: private to the user (0700, its files 0600), made at
// the first start with the account, the key that signs its tokens and the port it listens on,
// and kept across starts so that a signed-in program stays signed in.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "tellan/base/json/record.hpp"

namespace tellan::local_account {

// Whole seconds since 1970 by the system clock.
std::uint64_t unix_seconds();

// The one account of this folder.
struct Account {
    std::string userId;
    std::string nickname;
    std::uint64_t createdAt = 0;
};

constexpr auto json_record(json::tag<Account>) {
    using namespace json::decl;
    return record<Account>("Account", skipping, field("userId", &Account::userId),
                           field("nickname", &Account::nickname), field("createdAt", &Account::createdAt));
}

// The account's current sign-in: its tokens are derived from the key and these numbers, so
// the folder holds no token itself. Every issue or revocation moves `generation` on, which
// makes every earlier token worthless.
struct Session {
    std::uint64_t generation = 0;
    std::uint64_t accessExpiresAt = 0;
    bool signedIn = false;
};

constexpr auto json_record(json::tag<Session>) {
    using namespace json::decl;
    return record<Session>("Session", skipping, field("generation", &Session::generation),
                           field("accessExpiresAt", &Session::accessExpiresAt),
                           field("signedIn", &Session::signedIn));
}

inline constexpr const char* kKeyFile = "signing.key";
inline constexpr const char* kAccountFile = "account.json";
inline constexpr const char* kSessionFile = "session.json";
inline constexpr const char* kServiceFile = "service.json";
inline constexpr const char* kLockFile = "service.lock";

class AccountFolder {
public:
    // Opens the folder, making it and what it lacks: a folder or file of another user, or a
    // link in a file's place, is refused; wider modes are narrowed. The error names the cause.
    static std::expected<AccountFolder, std::string> open(const std::filesystem::path& dir);

    const std::filesystem::path& dir() const { return dir_; }
    const Account& account() const { return account_; }
    // 32 bytes.
    const std::string& key() const { return key_; }
    const Session& session() const { return session_; }
    std::expected<void, std::string> save_session(const Session& session);

    std::optional<std::uint16_t> saved_port() const;
    std::expected<void, std::string> save_port(std::uint16_t port);

private:
    explicit AccountFolder(std::filesystem::path dir) : dir_(std::move(dir)) {}

    std::filesystem::path dir_;
    Account account_;
    std::string key_;
    Session session_;
};

// The port the folder's service took at its last start, if any.
std::optional<std::uint16_t> saved_port(const std::filesystem::path& dir);

// One service a folder: the holder of `service.lock`, released when dropped.
class FolderLock {
public:
    // Takes the lock; without `wait`, none when another process holds it.
    static std::expected<std::optional<FolderLock>, std::string> take(const std::filesystem::path& dir, bool wait);
    FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FolderLock& operator=(FolderLock&&) = delete;
    ~FolderLock();

private:
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace tellan::local_account
