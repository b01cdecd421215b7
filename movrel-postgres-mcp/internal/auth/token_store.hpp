// The API token store: SHA-256 hashes of bearer tokens with expiry, note and
// database binding, kept in one YAML file that the server watches.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "auth/store_file.hpp"
#include "auth/watcher.hpp"
#include "tellan/base/command_error.hpp"

namespace movrel::auth {

struct Token {
    std::string Hash;
    std::optional<TimePoint> ExpiresAt;
    std::string Annotation;
    TimePoint CreatedAt;
    std::string Database;

    bool Expired(TimePoint now) const { return ExpiresAt && *ExpiresAt < now; }
};

struct TokenInfo {
    std::string ID;
    std::string HashPrefix;
    std::optional<TimePoint> ExpiresAt;
    std::string Annotation;
    TimePoint CreatedAt;
    bool Expired = false;
    std::string Database;
};

enum class RemoveOutcome { removed, not_found, ambiguous };

class TokenStore {
public:
    TokenStore() = default;
    ~TokenStore() { StopWatching(); }

    // Bearer check: valid, or not valid with the error "token has expired".
    tellan::Result<bool> ValidateToken(const std::string& token) const;
    std::optional<Token> GetTokenByHash(const std::string& hash) const;
    tellan::Result<void> AddToken(const std::string& id, const std::string& hash, const std::string& annotation,
                                  std::optional<TimePoint> expires_at, const std::string& database);
    // An exact ID, or a hash prefix of at least 8 characters that fits exactly one token.
    RemoveOutcome RemoveToken(const std::string& id_or_prefix);
    std::vector<TokenInfo> ListTokens() const;
    // Removes expired tokens; their hashes.
    std::vector<std::string> CleanupExpiredTokens();
    // A free ID for a token made at that time: "token-<seconds>", with "-2",
    // "-3"... when the second is taken.
    std::string NewTokenID(TimePoint now) const;
    std::size_t Count() const;

    tellan::Result<void> Reload();
    tellan::Result<void> StartWatching();
    void StopWatching();
    const std::string& Path() const { return path_; }

    // The file's text.
    std::string Encode() const;

    friend tellan::Result<std::unique_ptr<TokenStore>> LoadTokenStore(const std::string& path);

private:
    static tellan::Result<std::map<std::string, Token>> parse(const std::string& text);

    mutable std::shared_mutex mu_;
    std::map<std::string, Token> tokens_;
    std::string path_;
    std::unique_ptr<FileWatcher> watcher_;
};

tellan::Result<std::string> GenerateToken();
std::string HashToken(std::string_view token);
// Reads the file; a missing file is an error here.
tellan::Result<std::unique_ptr<TokenStore>> LoadTokenStore(const std::string& path);
tellan::Result<void> SaveTokenStore(const std::string& path, const TokenStore& store);
// Loads the file as it is now (empty when missing), lets fn change it and
// saves it, under the file's lock, so that two writers never lose each other's
// changes. fn answers whether anything changed; nothing is written otherwise.
tellan::Result<void> UpdateTokenFile(const std::string& path,
                                     const std::function<tellan::Result<bool>(TokenStore&)>& fn);
std::string GetDefaultTokenPath(const std::string& executable_path);

}  // namespace movrel::auth
