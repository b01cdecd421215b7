// API token store and its YAML file.
#include "auth/token_store.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <mutex>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"

namespace movrel::auth {
namespace {

// Keeps API tokens as hashes in a map by ID, checks bearer texts against them and moves the map to
// and from YAML. LoadTokenStore and Reload both go through parse, and SaveTokenStore writes what
// Encode returns. One shared mutex guards the map: lookups share it, changes take it alone.
// AddToken, RemoveToken and CleanupExpiredTokens change memory and leave the file as it is; to
// make a change last, run them inside UpdateTokenFile, which works on a store freshly read from
// disk. A running server picks up the new file when its watcher calls Reload.
constexpr std::size_t kMinPrefix = 8;

// A missing key, a null and a nested node all become an empty text. The test for a missing node
// comes first because yaml-cpp throws when such a node is asked for its type.
std::string scalar(const YAML::Node& n) {
    if (!n || n.IsNull() || !n.IsScalar()) return {};
    return n.Scalar();
}

}  // namespace

tellan::Result<std::string> GenerateToken() {
    auto t = RandomBearerText();
    if (!t) return tellan::fail("TOKEN", "failed to generate random token: " + t.error().message);
    return t;
}

std::string HashToken(std::string_view token) { return tellan::sha256_hex(token); }

std::string GetDefaultTokenPath(const std::string& executable_path) {
    return DefaultStorePath(executable_path, "postgres-mcp-tokens.yaml");
}

// Builds a new map and touches no store, so a failure leaves the caller's tokens as they were. One
// unreadable time stamp refuses the whole file. An entry that is not a mapping stays as a token
// with an empty hash, which ValidateToken can't match.
tellan::Result<std::map<std::string, Token>> TokenStore::parse(const std::string& text) {
    std::map<std::string, Token> out;
    try {
        YAML::Node root = YAML::Load(text);
        if (!root || root.IsNull()) return out;
        // Shape errors are thrown as yaml-cpp's own exception type so that they leave through the
        // same catch as syntax errors.
        if (!root.IsMap()) throw YAML::Exception(YAML::Mark::null_mark(), "the top level is not a mapping");
        YAML::Node tokens = root["tokens"];
        if (!tokens || tokens.IsNull()) return out;
        if (!tokens.IsMap()) throw YAML::Exception(tokens.Mark(), "tokens is not a mapping");
        for (const auto& item : tokens) {
            Token t;
            const YAML::Node& rec = item.second;
            if (rec.IsMap()) {
                t.Hash = scalar(rec["hash"]);
                t.Annotation = scalar(rec["annotation"]);
                t.Database = scalar(rec["database"]);
                if (auto e = scalar(rec["expires_at"]); !e.empty()) {
                    auto when = ParseTime(e);
                    // An unreadable expiry has to be an error: left empty, it would turn the token
                    // into one that never expires.
                    if (!when) throw YAML::Exception(rec["expires_at"].Mark(), "invalid expires_at: " + e);
                    t.ExpiresAt = when;
                }
                if (auto c = scalar(rec["created_at"]); !c.empty()) {
                    auto when = ParseTime(c);
                    if (!when) throw YAML::Exception(rec["created_at"].Mark(), "invalid created_at: " + c);
                    t.CreatedAt = *when;
                }
            }
            out[item.first.Scalar()] = std::move(t);
        }
    } catch (const YAML::Exception& e) {
        return tellan::fail("TOKEN_FILE", std::string("failed to parse token file: ") + e.what());
    }
    return out;
}

tellan::Result<std::unique_ptr<TokenStore>> LoadTokenStore(const std::string& path) {
    auto text = tellan::fs::read_file(path);
    if (!text) return tellan::fail("TOKEN_FILE", "open " + path + ": " + text.error());
    auto tokens = TokenStore::parse(*text);
    if (!tokens) return std::unexpected(tokens.error());
    auto store = std::make_unique<TokenStore>();
    // No lock is needed while no other thread knows the store. The path is set here alone, so a
    // default-constructed store has none, and its Reload and StartWatching fail.
    store->tokens_ = std::move(*tokens);
    store->path_ = path;
    return store;
}

std::string TokenStore::Encode() const {
    std::shared_lock lock(mu_);
    if (tokens_.empty()) return "tokens: {}\n";
    std::string out = "tokens:\n";
    for (const auto& [id, t] : tokens_) {
        out += "    " + YAMLQuote(id) + ":\n";
        out += "        hash: " + YAMLQuote(t.Hash) + "\n";
        // "null" stands for no expiry; parse reads it back as an empty text and leaves ExpiresAt
        // unset.
        out += "        expires_at: " + (t.ExpiresAt ? FormatTime(*t.ExpiresAt) : std::string("null")) + "\n";
        out += "        annotation: " + YAMLQuote(t.Annotation) + "\n";
        out += "        created_at: " + FormatTime(t.CreatedAt) + "\n";
        if (!t.Database.empty()) out += "        database: " + YAMLQuote(t.Database) + "\n";
    }
    return out;
}

// Encode takes the store's shared lock, so the caller must not hold that mutex. For
// UpdateTokenFile this means that fn has to release its locks before it returns.
tellan::Result<void> SaveTokenStore(const std::string& path, const TokenStore& store) {
    return WritePrivateFile(path, store.Encode(), "failed to create directory: ", "failed to write token file: ");
}

tellan::Result<void> UpdateTokenFile(const std::string& path,
                                     const std::function<tellan::Result<bool>(TokenStore&)>& fn) {
    return UpdateStoreFile<TokenStore>(path, LoadTokenStore, SaveTokenStore, fn);
}

// Three outcomes: true for a live token, false for an unknown one, an error for an expired one.
// The hash is computed before the lock is taken. Should two entries hold the same hash, the first
// in ID order decides.
tellan::Result<bool> TokenStore::ValidateToken(const std::string& token) const {
    auto hash = HashToken(token);
    auto now = Clock::now();
    std::shared_lock lock(mu_);
    for (const auto& [_, t] : tokens_) {
        if (!ConstantTimeEquals(t.Hash, hash)) continue;
        if (t.Expired(now)) return tellan::fail("TOKEN_EXPIRED", "token has expired");
        return true;
    }
    return false;
}

// Returns a copy, which stays valid after the lock is gone. Expiry is not looked at here; callers
// test Expired themselves.
std::optional<Token> TokenStore::GetTokenByHash(const std::string& hash) const {
    std::shared_lock lock(mu_);
    for (const auto& [_, t] : tokens_) {
        if (ConstantTimeEquals(t.Hash, hash)) return t;
    }
    return std::nullopt;
}

tellan::Result<void> TokenStore::AddToken(const std::string& id, const std::string& hash,
                                          const std::string& annotation, std::optional<TimePoint> expires_at,
                                          const std::string& database) {
    std::unique_lock lock(mu_);
    if (tokens_.contains(id)) return tellan::fail("TOKEN", fmt::format("token with ID '{}' already exists", id));
    tokens_[id] = Token{hash, expires_at, annotation, Clock::now(), database};
    return {};
}

RemoveOutcome TokenStore::RemoveToken(const std::string& arg) {
    std::unique_lock lock(mu_);
    if (tokens_.erase(arg) > 0) return RemoveOutcome::removed;
    // The length rule applies to hash prefixes; an exact ID of any length was already tried above.
    if (arg.size() < kMinPrefix) return RemoveOutcome::not_found;
    auto found = tokens_.end();
    for (auto it = tokens_.begin(); it != tokens_.end(); ++it) {
        if (!it->second.Hash.starts_with(arg)) continue;
        // A second match ends the search before anything is erased, so an ambiguous prefix removes
        // no token.
        if (found != tokens_.end()) return RemoveOutcome::ambiguous;
        found = it;
    }
    if (found == tokens_.end()) return RemoveOutcome::not_found;
    tokens_.erase(found);
    return RemoveOutcome::removed;
}

std::vector<TokenInfo> TokenStore::ListTokens() const {
    auto now = Clock::now();
    std::shared_lock lock(mu_);
    std::vector<TokenInfo> out;
    for (const auto& [id, t] : tokens_) {
        // Twelve hash characters are enough to pass to RemoveToken, which asks for at least eight.
        out.push_back({id, t.Hash.substr(0, 12), t.ExpiresAt, t.Annotation, t.CreatedAt, t.Expired(now), t.Database});
    }
    return out;
}

std::vector<std::string> TokenStore::CleanupExpiredTokens() {
    auto now = Clock::now();
    std::unique_lock lock(mu_);
    std::vector<std::string> hashes;
    for (auto it = tokens_.begin(); it != tokens_.end();) {
        if (it->second.Expired(now)) {
            hashes.push_back(it->second.Hash);
            // erase returns the next entry, so the loop advances by itself in the other branch
            // only.
            it = tokens_.erase(it);
        } else {
            ++it;
        }
    }
    return hashes;
}

// For second 1700000000 the result is "token-1700000000", then "token-1700000000-2" if that is
// taken. The ID is not reserved: the lock ends on return, and AddToken refuses it if another
// caller was faster.
std::string TokenStore::NewTokenID(TimePoint now) const {
    auto base = fmt::format("token-{}", std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    std::shared_lock lock(mu_);
    if (!tokens_.contains(base)) return base;
    for (int n = 2;; ++n) {
        auto id = fmt::format("{}-{}", base, n);
        if (!tokens_.contains(id)) return id;
    }
}

std::size_t TokenStore::Count() const {
    std::shared_lock lock(mu_);
    return tokens_.size();
}

tellan::Result<void> TokenStore::Reload() {
    if (path_.empty()) return tellan::fail("TOKEN", "no path set for token store");
    auto text = tellan::fs::read_file(path_);
    if (!text) return tellan::fail("TOKEN_FILE", "failed to read token file: open " + path_ + ": " + text.error());
    auto tokens = parse(*text);
    if (!tokens) return std::unexpected(tokens.error());
    // Reading and parsing are done before the lock, so token checks wait just for the swap and a
    // broken file leaves the old tokens in force.
    std::unique_lock lock(mu_);
    tokens_ = std::move(*tokens);
    return {};
}

tellan::Result<void> TokenStore::StartWatching() {
    if (path_.empty()) return tellan::fail("TOKEN", "no path set for token store");
    // The callback holds a plain pointer to this store, so the watcher must end first; the
    // destructor sees to that through StopWatching.
    auto w = FileWatcher::New(path_, [this] { return Reload(); });
    if (!w) return std::unexpected(w.error());
    watcher_ = std::move(*w);
    watcher_->Start();
    return {};
}

// May be called repeatedly or without a watcher. mu_ does not guard watcher_, so StartWatching and
// StopWatching must not run at the same time.
void TokenStore::StopWatching() {
    if (watcher_) {
        watcher_->Stop();
        watcher_.reset();
    }
}

}  // namespace movrel::auth
