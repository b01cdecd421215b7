/*
 * Turns a saved authorization into JSON text and back, and keeps that text as one entry per store
 * file and connector in the credential store. Read, write and clear each open the entry through
 * vault_entry; load and save are built on read and write and pass on their errors. Text of the
 * wrong shape gives an error, not a partly filled record. None of these calls takes the lock file,
 * so a caller that reads a record and then changes it must hold the lock from oauth_vault_lock
 * across both steps.
 */
#include "mcp_oauth/vault.hpp"

#include <set>

#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/writer.hpp"

namespace tellan::mcp_oauth {
namespace {

// Order in which the known token members are written; write_token_response also uses the list to
// tell which members are extras.
constexpr std::string_view kTokenOrder[] = {"access_token", "token_type", "expires_in", "refresh_token", "scope"};

// Writes null for an absent value, so the member is present either way. An empty string stays an
// empty string and so remains distinct from none when read back.
void write_optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) w.string(*v);
    else w.null();
}

// Two passes: the known members in kTokenOrder as far as they are present, then the rest in the
// object's own order. A response of scope, x-extra, access_token is written as access_token,
// scope, x-extra.
void write_token_response(json::Writer& w, const json::Value& token) {
    w.begin_object();
    for (auto key : kTokenOrder)
        if (const json::Value* v = token.find(key)) {
            w.key(key);
            w.value(*v);
        }
    for (const auto& [key, v] : token.as_object()) {
        // Already written by the first pass; without this skip the member would appear twice, and
        // has_repeated_member would refuse the text on the next read.
        if (std::find(std::begin(kTokenOrder), std::end(kTokenOrder), key) != std::end(kTokenOrder)) continue;
        w.key(key);
        w.value(v);
    }
    w.end_object();
}

// Absent optional members become null and an empty scope list becomes [], both of which
// read_credentials takes back as absent or empty.
void write_credentials(json::Writer& w, const OAuthCredentials& c) {
    w.begin_object();
    w.key("client_id");
    w.string(c.client_id);
    w.key("token_response");
    if (c.token_response) write_token_response(w, *c.token_response);
    else w.null();
    w.key("granted_scopes");
    w.begin_array();
    for (const auto& s : c.granted_scopes) w.string(s);
    w.end_array();
    w.key("token_received_at");
    if (c.token_received_at) w.i64(*c.token_received_at);
    else w.null();
    write_optional_text(w, "issuer", c.issuer);
    w.end_object();
}

// An optional text member: absent or null is none; another type fails.
bool read_optional_text(const json::Value& o, std::string_view key, std::optional<std::string>& out) {
    const json::Value* v = o.find(key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->as_string();
    return true;
}

// Requires access_token and token_type as strings. The other known members may be missing but not
// null: "expires_in":null fails here, unlike a null token_received_at in the surrounding record.
// Unknown members are not checked.
bool valid_token_response(const json::Value& t) {
    if (!t.is_object()) return false;
    const json::Value* access = t.find("access_token");
    const json::Value* type = t.find("token_type");
    if (!access || !access->is_string() || !type || !type->is_string()) return false;
    if (const json::Value* e = t.find("expires_in"); e && !e->is_integer()) return false;
    for (auto key : {"refresh_token", "scope"})
        if (const json::Value* v = t.find(key); v && !v->is_string()) return false;
    return true;
}

// Only client_id is required; other members may be absent or null and then keep their defaults.
// One member of the wrong type rejects the whole record, so a caller does not get credentials with
// a part silently missing.
std::optional<OAuthCredentials> read_credentials(const json::Value& o) {
    if (!o.is_object()) return std::nullopt;
    OAuthCredentials c;
    const json::Value* id = o.find("client_id");
    if (!id || !id->is_string()) return std::nullopt;
    c.client_id = id->as_string();
    if (const json::Value* t = o.find("token_response"); t && !t->is_null()) {
        if (!valid_token_response(*t)) return std::nullopt;
        // Keeps the whole object, unknown members included, so that they survive being written
        // again.
        c.token_response = *t;
    }
    if (const json::Value* s = o.find("granted_scopes"); s && !s->is_null()) {
        if (!s->is_array()) return std::nullopt;
        for (const auto& e : s->as_array()) {
            if (!e.is_string()) return std::nullopt;
            c.granted_scopes.push_back(e.as_string());
        }
    }
    if (const json::Value* at = o.find("token_received_at"); at && !at->is_null()) {
        if (!at->is_integer()) return std::nullopt;
        // A JSON integer may be held as signed or unsigned, so the kind decides which accessor is
        // used.
        c.token_received_at = at->kind() == json::Kind::signed_integer ? at->as_i64() : static_cast<std::int64_t>(at->as_u64());
    }
    if (!read_optional_text(o, "issuer", c.issuer)) return std::nullopt;
    return c;
}

// The three text members must be present as strings, though they may be empty: a client_secret of
// "" is accepted. Only the issuer may be absent or null.
std::optional<ClientIdentity> read_client(const json::Value& o) {
    if (!o.is_object()) return std::nullopt;
    ClientIdentity c;
    for (auto [key, field] : {std::pair{"client_id", &c.client_id}, std::pair{"client_secret", &c.client_secret},
                              std::pair{"redirect_uri", &c.redirect_uri}}) {
        const json::Value* v = o.find(key);
        if (!v || !v->is_string()) return std::nullopt;
        *field = v->as_string();
    }
    if (!read_optional_text(o, "issuer", c.issuer)) return std::nullopt;
    return c;
}

// True when some object of the (valid) JSON text names a member twice; the value reader
// keeps the last one silently, and the stored record must not be read either way.
bool has_repeated_member(std::string_view text) {
    // One open object or array. `expect_key` tells a string in key position from one that is a
    // value; `keys` holds the decoded names seen so far in this object.
    struct Level {
        bool object;
        bool expect_key;
        std::set<std::string> keys;
    };
    std::vector<Level> levels;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            // Moves i to the closing quote, stepping over a backslash together with the character
            // after it, so an escaped quote does not end the string. Brackets and commas inside
            // strings are thus not seen by the branches below.
            std::size_t start = i++;
            while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
            if (!levels.empty() && levels.back().object && levels.back().expect_key) {
                auto key = json::parse(text.substr(start, i - start + 1));
                if (!key || !key->is_string() || !levels.back().keys.insert(key->as_string()).second) return true;
                // The next string at this level is the value. In {"a":"a"} the second "a" is
                // therefore not taken for a repeated key.
                levels.back().expect_key = false;
            }
        } else if (c == '{' || c == '[') {
            // Each nested object gets its own key set, so the same name in an outer and an inner
            // object is no repeat.
            levels.push_back({c == '{', c == '{', {}});
        } else if (c == '}' || c == ']') {
            if (!levels.empty()) levels.pop_back();
        } else if (c == ',' && !levels.empty() && levels.back().object) {
            // A comma in an object means that a key follows; commas in arrays leave the state
            // alone.
            levels.back().expect_key = true;
        }
    }
    return false;
}

// Opens the entry named by the store file and connector id. A vault without a store and an entry
// that cannot be opened give the same error.
VaultOutcome<platform::CredentialEntry> vault_entry(const OAuthVault& vault) {
    if (!vault.store) return std::unexpected(std::string("Vault unavailable"));
    auto entry = platform::CredentialEntry::open(*vault.store, std::string(kOAuthService),
                                                 mcp_credentials::connector_entry_user(vault.file, vault.connector_id));
    if (!entry) return std::unexpected(std::string("Vault unavailable"));
    return std::move(*entry);
}

}  // namespace

// Writes two shapes: with a client, an object holding "credentials" and "client"; without one, the
// credentials members directly at the top level. read_saved_authorization tells them apart by
// those two names.
std::string saved_authorization_text(const SavedAuthorization& saved) {
    std::string out;
    {
        json::Writer w(out);
        if (saved.client) {
            w.begin_object();
            w.key("credentials");
            write_credentials(w, saved.credentials);
            w.key("client");
            w.begin_object();
            w.key("client_id");
            w.string(saved.client->client_id);
            w.key("client_secret");
            w.string(saved.client->client_secret);
            w.key("redirect_uri");
            w.string(saved.client->redirect_uri);
            write_optional_text(w, "issuer", saved.client->issuer);
            w.end_object();
            w.end_object();
        } else {
            write_credentials(w, saved.credentials);
        }
    }
    return out;
}

std::optional<SavedAuthorization> read_saved_authorization(std::string_view text) {
    auto value = json::parse(text);
    // The scan for repeats relies on well-formed JSON, so it runs only after the parse has
    // succeeded.
    if (value && has_repeated_member(text)) return std::nullopt;
    if (!value || !value->is_object()) return std::nullopt;
    const json::Value* creds = value->find("credentials");
    const json::Value* client = value->find("client");
    // If either part fails to read, control goes on to the bare form, which needs a client_id at
    // the top level. A wrapped record with a broken client has none there and is refused as a
    // whole.
    if (creds && client) {
        auto c = read_credentials(*creds);
        auto i = read_client(*client);
        if (c && i) return SavedAuthorization{std::move(*c), std::move(*i)};
    }
    auto bare = read_credentials(*value);
    if (!bare) return std::nullopt;
    return SavedAuthorization{std::move(*bare), std::nullopt};
}

// The issuers are compared as optionals: none equals none, but none differs from an empty string.
// The secret and redirect address play no part.
bool mcp_oauth_target_eq(const ClientIdentity& client, const OAuthCredentials& credentials) {
    return client.client_id == credentials.client_id && client.issuer == credentials.issuer;
}

std::optional<std::int64_t> oauth_unix_now() {
    // The cast drops the fraction towards zero, so a clock less than a second before 1970 gives 0;
    // one at least a second before gives no value.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    if (seconds.count() < 0) return std::nullopt;
    return seconds.count();
}

// Keeps three outcomes apart: an error, success with an empty optional when nothing is stored, and
// success with a record. Callers must check both layers before using the record.
VaultOutcome<std::optional<SavedAuthorization>> oauth_vault_read(const OAuthVault& vault) {
    auto entry = vault_entry(vault);
    if (!entry) return std::unexpected(entry.error());
    auto text = entry->read();
    if (!text) {
        if (text.error().kind == platform::CredentialError::Kind::NoEntry) return std::optional<SavedAuthorization>();
        return std::unexpected(std::string("Vault read failed"));
    }
    auto saved = read_saved_authorization(*text);
    if (!saved) return std::unexpected(std::string("Unreadable credential"));
    return std::optional<SavedAuthorization>(std::move(*saved));
}

VaultResult oauth_vault_write(const OAuthVault& vault, const SavedAuthorization& saved) {
    std::string text = saved_authorization_text(saved);
    // Checked before the entry is opened, so an oversized record leaves the stored one as it was.
    // A text of exactly kMaxCredentialBytes still passes.
    if (text.size() > kMaxCredentialBytes) return std::unexpected(std::string("Credential too large"));
    auto entry = vault_entry(vault);
    if (!entry) return std::unexpected(entry.error());
    if (!entry->write(text)) return std::unexpected(std::string("Vault write failed"));
    return {};
}

VaultResult oauth_vault_clear(const OAuthVault& vault) {
    auto entry = vault_entry(vault);
    if (!entry) return std::unexpected(entry.error());
    auto removed = entry->remove();
    if (!removed && removed.error().kind != platform::CredentialError::Kind::NoEntry)
        return std::unexpected(std::string("Vault delete failed"));
    return {};
}

VaultOutcome<std::optional<OAuthCredentials>> oauth_vault_load(const OAuthVault& vault) {
    auto saved = oauth_vault_read(vault);
    if (!saved) return std::unexpected(saved.error());
    if (!*saved) return std::optional<OAuthCredentials>();
    return std::optional<OAuthCredentials>((*saved)->credentials);
}

VaultResult oauth_vault_save(const OAuthVault& vault, const OAuthCredentials& credentials) {
    auto existing = oauth_vault_read(vault);
    // A failed or unreadable read stops the save. Writing anyway would lose a stored client
    // identity without notice. oauth_vault_write does not read first, so it can replace an
    // unreadable record.
    if (!existing) return std::unexpected(existing.error());
    SavedAuthorization next{credentials, std::nullopt};
    // The old client is carried over only if its id and issuer match the new credentials; new
    // credentials from another issuer are stored bare.
    if (*existing && (*existing)->client && mcp_oauth_target_eq(*(*existing)->client, credentials))
        next.client = (*existing)->client;
    return oauth_vault_write(vault, next);
}

namespace {

// An id that could name another folder never makes a path.
std::optional<fs::path> lock_path(const OAuthVault& vault) {
    // With a slash, "../escape" could lead out of the store's folder; a NUL would cut the path
    // short in system calls that take C strings.
    if (vault.connector_id.find('/') != std::string::npos || vault.connector_id.find('\0') != std::string::npos)
        return std::nullopt;
    // For the id "conn" this is mcp-oauth-conn.lock in the folder of the store file.
    return vault.file.parent_path() / ("mcp-oauth-" + vault.connector_id + ".lock");
}

}  // namespace

void oauth_vault_lock_remove(const OAuthVault& vault) {
    // The error code keeps a failed removal from throwing, and its value is not reported. An id
    // without a valid path removes nothing.
    std::error_code ec;
    if (auto path = lock_path(vault)) fs::remove(*path, ec);
}

VaultOutcome<mcp_credentials::FileLock> oauth_vault_lock(const OAuthVault& vault) {
    auto path = lock_path(vault);
    if (!path) return std::unexpected(std::string("Lock unavailable"));
    auto lock = mcp_credentials::FileLock::acquire(*path, vault.lock_wait);
    // A lock file that cannot be opened is told apart from other failures, such as a holder that
    // outlasts lock_wait.
    if (!lock)
        return std::unexpected(std::string(lock.error() == mcp_credentials::FileLock::Failure::open ? "Lock unavailable"
                                                                                                    : "Lock failed"));
    // Ownership moves to the caller, so the lock lasts as long as the returned value; discarding
    // the result releases it at once.
    return std::move(*lock);
}

}  // namespace tellan::mcp_oauth
