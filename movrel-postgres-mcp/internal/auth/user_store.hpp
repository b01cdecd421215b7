// The user store: accounts with bcrypt password hashes in one YAML file, and
// the in-memory sessions that a sign-in opens.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "auth/store_file.hpp"
#include "auth/watcher.hpp"
#include "tellan/base/command_error.hpp"

namespace movrel::auth {

struct User {
    std::string Username;
    std::string PasswordHash;
    TimePoint CreatedAt;
    std::optional<TimePoint> LastLogin;
    bool Enabled = false;
    std::string Annotation;
    std::int64_t FailedAttempts = 0;
    // Never written to the file.
    std::string SessionToken;
    std::optional<TimePoint> SessionExpires;
};

struct UserInfo {
    std::string Username;
    TimePoint CreatedAt;
    std::optional<TimePoint> LastLogin;
    bool Enabled = false;
    std::string Annotation;
};

struct Session {
    std::string token;
    TimePoint expires;
};

class UserStore {
public:
    UserStore() = default;
    ~UserStore() { StopWatching(); }

    tellan::Result<void> AddUser(const std::string& name, const std::string& password, const std::string& annotation);
    // An empty password keeps the hash; an absent annotation keeps the note.
    tellan::Result<void> UpdateUser(const std::string& name, const std::string& password,
                                    const std::optional<std::string>& annotation);
    tellan::Result<void> RemoveUser(const std::string& name);
    tellan::Result<void> EnableUser(const std::string& name);
    tellan::Result<void> DisableUser(const std::string& name);
    // Checks the password (bcrypt runs outside the store's lock), counts
    // failures and locks the account at the threshold (0 or less: never), and
    // opens a 24-hour session on success.
    tellan::Result<Session> AuthenticateUser(const std::string& name, const std::string& password,
                                             std::int64_t lockout_threshold);
    // The session holder's name.
    tellan::Result<std::string> ValidateSessionToken(const std::string& token) const;
    std::vector<UserInfo> ListUsers() const;
    std::optional<User> Get(const std::string& name) const;
    std::size_t Count() const;

    tellan::Result<void> Reload();
    tellan::Result<void> StartWatching();
    void StopWatching();
    const std::string& Path() const { return path_; }
    std::string Encode() const;

    // Writes this user's sign-in state (failed attempts, last sign-in, a
    // lockout) into the file as it is now; other users and fields stay as the
    // file has them, and a user gone from the file or disabled there stays so.
    tellan::Result<void> SaveSignInState(const std::string& path, const std::string& name) const;

    friend tellan::Result<std::unique_ptr<UserStore>> LoadUserStore(const std::string& path);

private:
    static tellan::Result<std::map<std::string, User>> parse(const std::string& text);

    mutable std::shared_mutex mu_;
    std::map<std::string, User> users_;
    std::string path_;
    std::unique_ptr<FileWatcher> watcher_;
};

// bcrypt "$2a$", cost 12; passwords over 72 bytes are refused.
tellan::Result<std::string> HashPassword(const std::string& password);
bool CheckPassword(const std::string& hash, const std::string& password);
tellan::Result<std::string> GenerateSessionToken();

tellan::Result<std::unique_ptr<UserStore>> LoadUserStore(const std::string& path);
tellan::Result<void> SaveUserStore(const std::string& path, const UserStore& store);
// As UpdateTokenFile: read the file as it is now, change, save, under the lock.
tellan::Result<void> UpdateUserFile(const std::string& path,
                                    const std::function<tellan::Result<bool>(UserStore&)>& fn);
std::string GetDefaultUserPath(const std::string& executable_path);

}  // namespace movrel::auth
