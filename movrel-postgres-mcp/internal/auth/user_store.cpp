// User store, bcrypt through libcrypt, sessions.
#include "auth/user_store.hpp"

#include <crypt.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "tellan/base/fs/atomic_write.hpp"

namespace movrel::auth {
namespace {

// Keeps user accounts with bcrypt password hashes, signs users in and hands out session tokens
// valid for 24 hours. AuthenticateUser checks the password and stores a session in the user's
// record; ValidateSessionToken later finds the user by that token. Sessions live in memory alone:
// Encode leaves them out, and Reload carries them over to the records read from the file. A shared
// mutex guards the map, and bcrypt runs outside it, so methods that hash look the user up again
// afterwards. Sign-in results reach the file through SaveSignInState, other changes through
// UpdateUserFile.
constexpr int kBcryptCost = 12;
constexpr std::size_t kBcryptMaxBytes = 72;
constexpr auto kSessionLife = std::chrono::hours(24);

// Missing, null and nested values become an empty text, which parse treats as "not given" for the
// time stamps.
std::string user_scalar(const YAML::Node& n) {
    if (!n || n.IsNull() || !n.IsScalar()) return {};
    return n.Scalar();
}

tellan::CommandError not_found(const std::string& name) {
    return tellan::CommandError("USER", fmt::format("user '{}' not found", name));
}

}  // namespace

tellan::Result<std::string> HashPassword(const std::string& password) {
    // libcrypt cuts longer passwords silently; two passwords that share their
    // first 72 bytes must not both open the account.
    if (password.size() > kBcryptMaxBytes) {
        return tellan::fail("PASSWORD", "failed to hash password: bcrypt: password length exceeds 72 bytes");
    }
    unsigned char rnd[16];
    // bcrypt takes a 16-byte salt, so anything but the full 16 bytes ends the call.
    if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
        return tellan::fail("PASSWORD", std::string("failed to hash password: ") + std::strerror(errno));
    }
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // Writes a setting text that begins with "$2a$12$" and carries the salt. The cost is the
    // exponent of the work, 2^12 = 4096 rounds, so raising it by one doubles the time of a
    // sign-in. It governs new hashes; stored ones keep the cost written in them.
    if (::crypt_gensalt_rn("$2a$", kBcryptCost, reinterpret_cast<const char*>(rnd), sizeof rnd, salt,
                           sizeof salt) == nullptr) {
        return tellan::fail("PASSWORD", std::string("failed to hash password: ") + std::strerror(errno));
    }
    // crypt_data is large, so it goes on the heap instead of the thread's stack. make_unique also
    // zeroes it, as crypt_r expects before its first use.
    auto data = std::make_unique<crypt_data>();
    const char* hash = ::crypt_r(password.c_str(), salt, data.get());
    // libcrypt can report failure by a text that starts with '*' instead of a null pointer, so
    // both are tested.
    if (hash == nullptr || hash[0] == '*') return tellan::fail("PASSWORD", "failed to hash password: crypt failed");
    return std::string(hash);
}

// Hashes the password again with the stored hash as the setting, which supplies method, cost and
// salt, and compares the two texts. Hashes made with another cost therefore still verify. A text
// under seven characters can't even hold a prefix like "$2a$12$" and is refused at once.
bool CheckPassword(const std::string& hash, const std::string& password) {
    if (password.size() > kBcryptMaxBytes || hash.size() < 7 || hash[0] != '$') return false;
    // crypt_r reads a C string and would stop at a zero byte, so "abc", a zero byte and more text
    // would pass as "abc".
    if (password.find('\0') != std::string::npos) return false;
    auto data = std::make_unique<crypt_data>();
    const char* out = ::crypt_r(password.c_str(), hash.c_str(), data.get());
    if (out == nullptr || out[0] == '*') return false;
    return ConstantTimeEquals(out, hash);
}

tellan::Result<std::string> GenerateSessionToken() {
    auto t = RandomBearerText();
    if (!t) return tellan::fail("SESSION", "failed to generate session token: " + t.error().message);
    return t;
}

std::string GetDefaultUserPath(const std::string& executable_path) {
    return DefaultStorePath(executable_path, "postgres-mcp-users.yaml");
}

// Builds a separate map, so a failure changes no store. Fields that are missing or null keep the
// defaults of User; one bad value refuses the whole file.
tellan::Result<std::map<std::string, User>> UserStore::parse(const std::string& text) {
    std::map<std::string, User> out;
    try {
        YAML::Node root = YAML::Load(text);
        if (!root || root.IsNull()) return out;
        if (!root.IsMap()) throw YAML::Exception(YAML::Mark::null_mark(), "the top level is not a mapping");
        YAML::Node users = root["users"];
        if (!users || users.IsNull()) return out;
        if (!users.IsMap()) throw YAML::Exception(users.Mark(), "users is not a mapping");
        for (const auto& item : users) {
            User u;
            const YAML::Node& rec = item.second;
            if (rec.IsMap()) {
                u.Username = user_scalar(rec["username"]);
                u.PasswordHash = user_scalar(rec["password_hash"]);
                u.Annotation = user_scalar(rec["annotation"]);
                // as<bool> throws a YAML::Exception for a text that is no truth value, and the
                // catch below turns it into the parse error. The same holds for the number in
                // failed_attempts.
                if (rec["enabled"] && !rec["enabled"].IsNull()) u.Enabled = rec["enabled"].as<bool>();
                if (rec["failed_attempts"] && !rec["failed_attempts"].IsNull()) {
                    u.FailedAttempts = rec["failed_attempts"].as<std::int64_t>();
                }
                if (auto c = user_scalar(rec["created_at"]); !c.empty()) {
                    auto when = ParseTime(c);
                    if (!when) throw YAML::Exception(rec["created_at"].Mark(), "invalid created_at: " + c);
                    u.CreatedAt = *when;
                }
                if (auto l = user_scalar(rec["last_login"]); !l.empty()) {
                    auto when = ParseTime(l);
                    if (!when) throw YAML::Exception(rec["last_login"].Mark(), "invalid last_login: " + l);
                    u.LastLogin = when;
                }
            }
            out[item.first.Scalar()] = std::move(u);
        }
    } catch (const YAML::Exception& e) {
        return tellan::fail("USER_FILE", std::string("failed to parse user file: ") + e.what());
    }
    return out;
}

tellan::Result<std::unique_ptr<UserStore>> LoadUserStore(const std::string& path) {
    auto text = tellan::fs::read_file(path);
    if (!text) return tellan::fail("USER_FILE", "open " + path + ": " + text.error());
    auto users = UserStore::parse(*text);
    if (!users) return std::unexpected(users.error());
    auto store = std::make_unique<UserStore>();
    store->users_ = std::move(*users);
    store->path_ = path;
    return store;
}

// Writes the fields that parse reads. The session token and its expiry are left out, so a new
// process starts without sessions.
std::string UserStore::Encode() const {
    std::shared_lock lock(mu_);
    if (users_.empty()) return "users: {}\n";
    std::string out = "users:\n";
    for (const auto& [name, u] : users_) {
        out += "    " + YAMLQuote(name) + ":\n";
        out += "        username: " + YAMLQuote(u.Username) + "\n";
        out += "        password_hash: " + YAMLQuote(u.PasswordHash) + "\n";
        out += "        created_at: " + FormatTime(u.CreatedAt) + "\n";
        out += "        last_login: " + (u.LastLogin ? FormatTime(*u.LastLogin) : std::string("null")) + "\n";
        out += std::string("        enabled: ") + (u.Enabled ? "true" : "false") + "\n";
        out += "        annotation: " + YAMLQuote(u.Annotation) + "\n";
        out += fmt::format("        failed_attempts: {}\n", u.FailedAttempts);
    }
    return out;
}

tellan::Result<void> SaveUserStore(const std::string& path, const UserStore& store) {
    return WritePrivateFile(path, store.Encode(), "failed to create directory: ", "failed to write user file: ");
}

// fn works on a separate store loaded from the file, not on the one the server holds. It must
// release the lock of that store before it returns, because saving calls Encode, which locks
// again.
tellan::Result<void> UpdateUserFile(const std::string& path,
                                     const std::function<tellan::Result<bool>(UserStore&)>& fn) {
    return UpdateStoreFile<UserStore>(path, LoadUserStore, SaveUserStore, fn);
}

tellan::Result<void> UserStore::AddUser(const std::string& name, const std::string& password,
                                        const std::string& annotation) {
    {
        // An early check that spares the bcrypt work for a name already taken. It can't replace
        // the one below, since another thread may add the name while no lock is held.
        std::shared_lock lock(mu_);
        if (users_.contains(name)) return tellan::fail("USER", fmt::format("user '{}' already exists", name));
    }
    auto hash = HashPassword(password);
    if (!hash) return std::unexpected(hash.error());
    std::unique_lock lock(mu_);
    if (users_.contains(name)) return tellan::fail("USER", fmt::format("user '{}' already exists", name));
    User u;
    u.Username = name;
    u.PasswordHash = *hash;
    u.CreatedAt = Clock::now();
    u.Enabled = true;
    u.Annotation = annotation;
    users_[name] = std::move(u);
    return {};
}

// An empty password means "keep the old one". For the annotation, nullopt keeps the old text while
// an empty string clears it.
tellan::Result<void> UserStore::UpdateUser(const std::string& name, const std::string& password,
                                           const std::optional<std::string>& annotation) {
    {
        std::shared_lock lock(mu_);
        if (!users_.contains(name)) return std::unexpected(not_found(name));
    }
    std::string hash;
    if (!password.empty()) {
        auto h = HashPassword(password);
        if (!h) return std::unexpected(h.error());
        hash = *h;
    }
    std::unique_lock lock(mu_);
    // The user may have been removed during hashing, so the iterator is looked up under the lock
    // that covers the change.
    auto it = users_.find(name);
    if (it == users_.end()) return std::unexpected(not_found(name));
    if (!hash.empty()) it->second.PasswordHash = hash;
    if (annotation) it->second.Annotation = *annotation;
    return {};
}

// The session is part of the record, so it ends together with the user.
tellan::Result<void> UserStore::RemoveUser(const std::string& name) {
    std::unique_lock lock(mu_);
    if (users_.erase(name) == 0) return std::unexpected(not_found(name));
    return {};
}

tellan::Result<void> UserStore::EnableUser(const std::string& name) {
    std::unique_lock lock(mu_);
    auto it = users_.find(name);
    if (it == users_.end()) return std::unexpected(not_found(name));
    it->second.Enabled = true;
    return {};
}

// The session token stays in the record, but ValidateSessionToken refuses it as long as the user
// is disabled.
tellan::Result<void> UserStore::DisableUser(const std::string& name) {
    std::unique_lock lock(mu_);
    auto it = users_.find(name);
    if (it == users_.end()) return std::unexpected(not_found(name));
    it->second.Enabled = false;
    return {};
}

// Works in three steps: copy the hash under a shared lock, check the password without a lock, then
// record the outcome under an exclusive lock. The last step repeats the tests for existence, hash
// and enabled state, since Reload or another call may have changed the record in between.
tellan::Result<Session> UserStore::AuthenticateUser(const std::string& name, const std::string& password,
                                                    std::int64_t threshold) {
    const auto invalid = tellan::CommandError("AUTH", "invalid username or password");
    const auto disabled = tellan::CommandError("AUTH", "user account is disabled");
    std::string hash;
    {
        std::shared_lock lock(mu_);
        auto it = users_.find(name);
        if (it == users_.end()) return std::unexpected(invalid);
        if (!it->second.Enabled) return std::unexpected(disabled);
        hash = it->second.PasswordHash;
    }
    // bcrypt takes a noticeable time: other requests keep validating meanwhile.
    bool ok = CheckPassword(hash, password);
    // The token is made before the exclusive lock; if the random source fails, the call ends with
    // the record untouched.
    std::optional<std::string> token;
    if (ok) {
        auto t = GenerateSessionToken();
        if (!t) return std::unexpected(t.error());
        token = *t;
    }
    std::unique_lock lock(mu_);
    auto it = users_.find(name);
    if (it == users_.end()) return std::unexpected(invalid);
    User& u = it->second;
    // A success against a hash that has since been replaced doesn't count: the old password must
    // not open the account after a change.
    if (ok && u.PasswordHash != hash) ok = false;  // changed while checking
    if (!ok) {
        ++u.FailedAttempts;
        // With a threshold of 3, the third failure in a row raises the count from 2 to 3 and
        // disables the account; that call still answers "invalid username or password". A
        // threshold of 0 or less turns this off.
        if (threshold > 0 && u.FailedAttempts >= threshold) u.Enabled = false;
        return std::unexpected(invalid);
    }
    if (!u.Enabled) return std::unexpected(disabled);
    auto now = Clock::now();
    // A user has one session: a new sign-in overwrites the token of the previous one, which is
    // then no longer found.
    u.SessionToken = *token;
    u.SessionExpires = now + kSessionLife;
    u.LastLogin = now;
    // A success starts the count afresh, so the threshold applies to consecutive failures.
    u.FailedAttempts = 0;
    return Session{*token, *u.SessionExpires};
}

tellan::Result<std::string> UserStore::ValidateSessionToken(const std::string& token) const {
    auto now = Clock::now();
    std::shared_lock lock(mu_);
    for (const auto& [name, u] : users_) {
        // Users without a session hold an empty token. Skipping them keeps an empty bearer text
        // from matching such a user.
        if (u.SessionToken.empty() || !ConstantTimeEquals(u.SessionToken, token)) continue;
        // A token without an expiry counts as expired. Enabled is read on each request, so
        // disabling a user takes effect before the session runs out.
        if (!u.SessionExpires || *u.SessionExpires < now) return tellan::fail("SESSION", "session has expired");
        if (!u.Enabled) return tellan::fail("SESSION", "user account is disabled");
        return name;
    }
    return tellan::fail("SESSION", "invalid session token");
}

// The result carries neither the password hash nor the session token.
std::vector<UserInfo> UserStore::ListUsers() const {
    std::shared_lock lock(mu_);
    std::vector<UserInfo> out;
    for (const auto& [_, u] : users_) out.push_back({u.Username, u.CreatedAt, u.LastLogin, u.Enabled, u.Annotation});
    return out;
}

// Gives a copy, so the caller can read it without the lock; later changes in the store don't show
// in it.
std::optional<User> UserStore::Get(const std::string& name) const {
    std::shared_lock lock(mu_);
    auto it = users_.find(name);
    if (it == users_.end()) return std::nullopt;
    return it->second;
}

std::size_t UserStore::Count() const {
    std::shared_lock lock(mu_);
    return users_.size();
}

// The file wins for all stored fields, including the failure count and last login, so sign-in
// results last across a reload once SaveSignInState has written them. Users missing from the file
// vanish along with their sessions. An error before the lock leaves the present users in place.
tellan::Result<void> UserStore::Reload() {
    if (path_.empty()) return tellan::fail("USER", "no path set for user store");
    auto text = tellan::fs::read_file(path_);
    if (!text) return tellan::fail("USER_FILE", "failed to read user file: open " + path_ + ": " + text.error());
    auto users = parse(*text);
    if (!users) return std::unexpected(users.error());
    std::unique_lock lock(mu_);
    for (auto& [name, u] : *users) {
        auto old = users_.find(name);
        // The file has no session fields; without this copy, every reload would sign the users
        // out.
        if (old != users_.end() && !old->second.SessionToken.empty()) {
            u.SessionToken = old->second.SessionToken;
            u.SessionExpires = old->second.SessionExpires;
        }
    }
    users_ = std::move(*users);
    return {};
}

// Takes a snapshot of one user from this store and merges its sign-in fields into the file. Get
// releases this store's lock before the file work begins, so requests don't wait for the disk.
tellan::Result<void> UserStore::SaveSignInState(const std::string& path, const std::string& name) const {
    auto current = Get(name);
    if (!current) return {};
    return UpdateUserFile(path, [&](UserStore& file) -> tellan::Result<bool> {
        // This is the mutex of the freshly loaded store. It is released when the callback returns,
        // before saving locks it again in Encode.
        std::unique_lock lock(file.mu_);
        auto it = file.users_.find(name);
        if (it == file.users_.end()) return false;
        User& u = it->second;
        // Compared before the fields are assigned; otherwise it would be false every time and
        // nothing would be written.
        bool changed = u.FailedAttempts != current->FailedAttempts || u.LastLogin != current->LastLogin ||
                       (u.Enabled && !current->Enabled);
        u.FailedAttempts = current->FailedAttempts;
        u.LastLogin = current->LastLogin;
        // The state moves one way, from enabled to disabled. If the file says disabled while
        // memory still says enabled, the file's value stays, so an account switched off there is
        // not switched on again by a sign-in.
        if (!current->Enabled) u.Enabled = false;
        return changed;
    });
}

tellan::Result<void> UserStore::StartWatching() {
    if (path_.empty()) return tellan::fail("USER", "no path set for user store");
    // The callback uses this store through a plain pointer, so the watcher has to be stopped
    // before the store goes away.
    auto w = FileWatcher::New(path_, [this] { return Reload(); });
    if (!w) return std::unexpected(w.error());
    watcher_ = std::move(*w);
    watcher_->Start();
    return {};
}

void UserStore::StopWatching() {
    if (watcher_) {
        watcher_->Stop();
        watcher_.reset();
    }
}

}  // namespace movrel::auth
