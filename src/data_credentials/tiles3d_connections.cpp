// Saved 3D data connections: checks, the ledger table and the credential store.
#include "data_credentials/tiles3d_connections.hpp"

#include <algorithm>
#include <mutex>

#include "tellan/base/digest.hpp"
#include "tellan/base/http/guarded_fetch.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/base/text.hpp"

namespace tellan::data_credentials {
namespace {

// Keeps an account's 3D connections in two places: a profile as JSON in a SQLite ledger row, and
// the secrets as one JSON text in the credential store, linked by the row's secret_ref. Preparing
// a draft writes the profile with the names of the headers and query values it needs; saving
// merges the values in and stores them under a new reference; resolving joins both halves for a
// caller that holds the current revision. Every operation on the store takes one lock until it
// returns, and rows are looked up by owner, so another account's connection reads as not found. A
// new revision on each stored change lets earlier holders notice it.
constexpr std::string_view kStorage = "三维连接配置暂不可用";
constexpr std::string_view kNotFound = "三维连接不存在或不属于当前账号";
// Counted in bytes, and applied to the access token as well as to header values.
constexpr std::size_t kMaxHeaderValue = 8192;

// One lock around the store, so a save's read-merge-write never interleaves with another.
std::mutex& store_lock() {
    // The mutex is not recursive, so a function that holds it must not call another public store
    // operation; the helpers here leave locking to their callers.
    static std::mutex lock;
    return lock;
}

// The database's own error detail is dropped. Callers branch on the code and not on the message,
// so the codes are part of the contract between these functions.
CommandError storage_error() { return {"DATA_CONNECTION_STORAGE", std::string(kStorage)}; }
CommandError invalid(std::string_view message) { return {"DATA_CONNECTION_INVALID", std::string(message)}; }

Result<sqlite::Database> open_store(const Tiles3dStore& store) {
    sqlite::OpenOptions options;
    options.private_file = true;
    auto db = sqlite::Database::open(store.ledger_path, options);
    if (!db) return std::unexpected(storage_error());
    // Runs on every open and does nothing once the table exists, so no separate setup is needed.
    // secret_ref stays NULL until secrets have been saved.
    if (!db->exec("CREATE TABLE IF NOT EXISTS tiles3d_connections(id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, "
                  "profile_json TEXT NOT NULL, secret_ref TEXT);"
                  "CREATE INDEX IF NOT EXISTS tiles3d_connections_owner ON tiles3d_connections(owner_id);"))
        return std::unexpected(storage_error());
    return std::move(*db);
}

struct StoredRow {
    Tiles3dConnection connection;
    std::optional<std::string> secret_ref;
};

// Tells three outcomes apart: a failed query or unreadable profile is a storage error, no match is
// DATA_CONNECTION_NOT_FOUND, and a match is decoded. Preparing a step relies on that difference to
// choose between insert and update.
Result<StoredRow> get_row(sqlite::Database& db, std::string_view owner, std::string_view id) {
    auto statement = db.prepare("SELECT profile_json,secret_ref FROM tiles3d_connections WHERE owner_id=?1 AND id=?2");
    if (!statement) return std::unexpected(storage_error());
    statement->bind(1, owner).bind(2, id);
    auto row = statement->step();
    if (!row) return std::unexpected(storage_error());
    // The outer result says whether the step ran, the inner value whether it produced a row.
    if (!*row) return fail("DATA_CONNECTION_NOT_FOUND", std::string(kNotFound));
    auto connection = json::from_text<Tiles3dConnection>(statement->column_text(0));
    if (!connection) return std::unexpected(storage_error());
    StoredRow stored{std::move(*connection), std::nullopt};
    if (!statement->is_null(1)) stored.secret_ref = statement->column_text(1);
    return stored;
}

// Credential references start with this hash, which keeps the plain account id out of them. Its
// hex digits contain no ":", so the separator after it is unambiguous.
std::string owner_key(std::string_view owner) { return sha256_hex(owner); }

// Accepts the characters HTTP allows in a header name. Names are later joined to values as "name:
// value", so a colon, space or line break inside one would change the line's meaning: "X-Key"
// passes, "X Key" and "X:Key" do not.
bool http_token(std::string_view name) {
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               extra.find(c) != std::string_view::npos;
    });
}

// Limits names to printable ASCII without the characters that structure or escape a query:
// "api_key" passes, "a=b" and "a b" do not.
bool query_name(std::string_view name) {
    return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b > 0x20 && b < 0x7f && c != '&' && c != '=' && c != '#' && c != '?' && c != '%' && c != '+';
    });
}

bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Without the cast, bytes of UTF-8 text such as 0xE4 would be negative where char is
        // signed, count as below 0x20 and make every Chinese name look like control characters.
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

// Header names are case-insensitive in HTTP, so "AUTHORIZATION" has to match too. Folding only A
// to Z keeps the result independent of the locale.
bool is_authorization(std::string_view name) {
    std::string lower(name);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "authorization";
}

// Whether a backslash stands among the slashes after the scheme or before the end of the
// authority. The URL reader takes it for a slash and ends the host there; libcurl and most
// other readers keep it in the authority and find another host after an "@".
bool backslash_before_path(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view rest = text.substr(colon + 1);
    // Walks over the run of slashes after the scheme; a backslash anywhere in that run is already
    // a match.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
        if (rest.front() == '\\') return true;
        rest.remove_prefix(1);
    }
    // Cuts the authority at the first "/", "?" or "#", or takes the whole rest if there is none. A
    // backslash further on, as in the path "/a\b", is not reported.
    return rest.substr(0, rest.find_first_of("/?#")).find('\\') != std::string_view::npos;
}

Result<void> check_service_address(std::string_view text) {
    auto url = http::parse_url(text);
    // The reader drops tabs and line ends that other readers keep, and reads a backslash as
    // a slash: such an address would be stored as one text and fetched as another.
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty() || has_control(text) ||
        backslash_before_path(text))
        return std::unexpected(invalid("请输入有效的三维服务地址"));
    // Plain http gets past the test above so that it earns this more specific message. Credentials
    // in the address are refused because the profile is stored in the ledger, apart from the
    // credential store.
    if (url->scheme != "https" || !url->username.empty() || url->password ||
        http::query_has_token_key(url->query.value_or("")))
        return std::unexpected(invalid("请输入 HTTPS 地址；Key、Token 和认证信息请填入凭证字段"));
    return {};
}

// An empty value counts as missing, and names must match in case: a required "X-Key" is not met by
// a stored "x-key". With nothing required, empty secrets are complete unless the kind is
// cesiumIon, so an open service is ready at once.
bool credential_complete(const Tiles3dConnection& c, const Tiles3dSecrets& s) {
    for (const auto& name : c.requiredHeaders)
        if (!s.headers || !s.headers->contains(name) || s.headers->at(name).empty()) return false;
    for (const auto& name : c.requiredQuery)
        if (!s.query || !s.query->contains(name) || s.query->at(name).empty()) return false;
    if (c.kind == "cesiumIon" && (!s.token || s.token->empty())) return false;
    return true;
}

Result<Tiles3dSecrets> read_secret(const Tiles3dStore& store, std::string_view owner, const std::string& ref) {
    // A reference must carry the hash of the owner asking for it, so a row pointing at another
    // account's entry is refused before the credential store is read.
    if (!ref.starts_with(owner_key(owner) + ":")) return std::unexpected(invalid("凭证引用无效"));
    if (!store.credentials) return fail("DATA_CREDENTIAL_STORE", "无法打开本机凭据库");
    auto text = store.credentials->read(kTiles3dCredentialTarget, ref);
    if (!text) {
        // The two codes matter to the save: an unavailable store stops it, while a missing or
        // unreadable entry lets the user fill in the secrets again.
        if (text.error().kind == platform::CredentialError::Kind::Unavailable)
            return fail("DATA_CREDENTIAL_STORE", "无法打开本机凭据库");
        return fail("DATA_CREDENTIAL_REQUIRED", "本机凭证不可用，请在三维数据连接中重新填写");
    }
    auto secrets = json::from_text<Tiles3dSecrets>(*text);
    if (!secrets) return fail("DATA_CREDENTIAL_REQUIRED", "本机凭证格式无效，请重新填写");
    return std::move(*secrets);
}

// The row is chosen by id alone, so callers must first have found it through get_row for the
// owner, under the same lock. An empty ref clears the column.
Result<void> write_profile(sqlite::Database& db, const Tiles3dConnection& c, const std::optional<std::string>& ref) {
    auto statement = db.prepare("UPDATE tiles3d_connections SET profile_json=?1,secret_ref=?2 WHERE id=?3");
    if (!statement) return std::unexpected(storage_error());
    statement->bind(1, json::to_text(c));
    if (ref)
        statement->bind(2, *ref);
    else
        statement->bind_null(2);
    statement->bind(3, c.id);
    if (!statement->run()) return std::unexpected(storage_error());
    return {};
}

// The id of a step's connection: UUID-shaped (version 8, name-based) from the owner and the step.
std::string step_connection_id(std::string_view owner, std::string_view step) {
    // The same owner and step give the same id, so preparing a step again finds its earlier row;
    // the owner's hash keeps equal step names of two accounts apart.
    std::string hex = sha256_hex(owner_key(owner) + ":tiles3d-step:" + std::string(step)).substr(0, 32);
    hex[12] = '8';
    // Position 16 opens the fourth group, whose first digit must be 8, 9, a or b in this UUID
    // layout. The character code picks it: '7' is 55, 55 % 4 is 3, giving 'b'.
    hex[16] = "89ab"[hex[16] % 4];
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// Where a connection's secret is sent: the origin of its tileset address, or the ion API (one
// origin for every ion asset). An address that does not parse stands for itself.
std::string secret_address(const Tiles3dConnection& c) {
    // A fixed word serves all ion assets, so changing the asset keeps the token, while moving
    // between ion and a tileset address drops the secrets.
    if (!c.tilesetUrl) return "cesiumIon";
    auto url = http::parse_url(*c.tilesetUrl);
    return url ? http::url_origin(*url) : *c.tilesetUrl;
}

}  // namespace

// The single text form of the secrets: the save compares it to detect a change, measures it
// against the size limit and stores it.
std::string write_tiles3d_secrets_text(const Tiles3dSecrets& secrets) { return json::to_text(secrets); }

// Takes the names of required secrets, never their values. The draft is fully checked before the
// lock is taken or the ledger opened, so a refused draft leaves no trace.
Result<Tiles3dConnection> prepare_tiles3d_connection(const Tiles3dStore& store, std::string_view owner,
                                                     const ConnectionDraft& draft, std::optional<std::string_view> step) {
    if (step && (step->empty() || step->size() > 512 || has_control(*step)))
        return std::unexpected(invalid("桌面步骤标识无效"));
    const std::string name(text::trim(draft.name));
    // The limit counts bytes after trimming, so a name in three-byte UTF-8 characters can hold 53
    // of them.
    if (name.empty() || name.size() > 160 || has_control(name)) return std::unexpected(invalid("请输入连接名称"));
    if (draft.kind != "direct" && draft.kind != "mvt" && draft.kind != "cesiumIon")
        return std::unexpected(invalid("请选择三维连接类型"));
    Tiles3dConnection c;
    c.name = name;
    c.kind = draft.kind;
    if (draft.kind == "cesiumIon") {
        if (!draft.assetId || *draft.assetId == 0) return std::unexpected(invalid("请输入 Cesium Ion Asset ID"));
        // Saving refuses an Authorization value for ion, so requiring one would create a
        // connection that could never become ready.
        if (std::any_of(draft.requiredHeaders.begin(), draft.requiredHeaders.end(), is_authorization))
            return std::unexpected(invalid("Cesium Ion 的认证头由 Access Token 自动生成"));
        c.assetId = draft.assetId;
    } else {
        const std::string url(text::trim(draft.tilesetUrl.value_or("")));
        if (auto checked = check_service_address(url); !checked) return std::unexpected(checked.error());
        c.tilesetUrl = url;
    }
    if (draft.requiredHeaders.size() > kMaxConnectionHeaders) return std::unexpected(invalid("最多可配置 32 个请求头"));
    for (const auto& header : draft.requiredHeaders)
        if (!http_token(header)) return std::unexpected(invalid("请求头名称无效"));
    if (!draft.requiredQuery.empty() && draft.kind != "mvt") return std::unexpected(invalid("此服务不支持查询凭证"));
    if (draft.requiredQuery.size() > 32) return std::unexpected(invalid("查询参数名称无效"));
    for (const auto& q : draft.requiredQuery)
        if (!query_name(q)) return std::unexpected(invalid("查询参数名称无效"));
    c.requiredHeaders = draft.requiredHeaders;
    c.requiredQuery = draft.requiredQuery;
    c.id = step ? step_connection_id(owner, *step) : random_uuid_v4();
    // Renewed even when the draft is unchanged, so a plan made from the earlier revision is
    // refused when it asks for credentials.
    c.revision = random_uuid_v4();
    // Compared with empty secrets, and only after the required names are set: the result is true
    // just when the connection needs none.
    c.credentialReady = credential_complete(c, {});

    std::lock_guard lock(store_lock());
    auto db = open_store(store);
    if (!db) return std::unexpected(db.error());
    if (step) {
        // The step's connection from before keeps its stored secrets for the new draft while
        // they go to the same address; for another they are dropped and asked for again.
        auto before = get_row(*db, owner, c.id);
        if (before) {
            std::optional<std::string> kept = before->secret_ref;
            if (kept && secret_address(before->connection) != secret_address(c)) kept.reset();
            // If the kept entry cannot be read, the reference stays and credentialReady keeps the
            // value worked out without secrets.
            if (kept)
                if (auto secrets = read_secret(store, owner, *kept)) c.credentialReady = credential_complete(c, *secrets);
            if (auto written = write_profile(*db, c, kept); !written) return std::unexpected(written.error());
            // Removed after the row has been written, so a failed write leaves the old row with
            // its secrets intact. A failed removal is ignored, as the row no longer refers to the
            // entry.
            if (before->secret_ref && !kept && store.credentials)
                (void)store.credentials->remove(kTiles3dCredentialTarget, *before->secret_ref);
            return c;
        }
        // Only a missing row may lead to the insert. After any other error the row may exist, and
        // its id would collide.
        if (before.error().code != "DATA_CONNECTION_NOT_FOUND") return std::unexpected(before.error());
    }
    auto insert = db->prepare("INSERT INTO tiles3d_connections(id,owner_id,profile_json,secret_ref) VALUES(?1,?2,?3,NULL)");
    if (!insert) return std::unexpected(storage_error());
    insert->bind(1, c.id).bind(2, owner).bind(3, json::to_text(c));
    if (!insert->run()) return std::unexpected(storage_error());
    return c;
}

// Merges the change into the stored secrets, checks the merged whole, and stores it only if it
// meets every requirement. A connection that needs two headers therefore cannot be saved with one
// of them still missing.
Result<Tiles3dConnection> save_tiles3d_connection(const Tiles3dStore& store, std::string_view owner,
                                                  std::string_view id, const SecretsChange& change) {
    std::lock_guard lock(store_lock());
    auto db = open_store(store);
    if (!db) return std::unexpected(db.error());
    auto row = get_row(*db, owner, id);
    if (!row) return std::unexpected(row.error());
    Tiles3dConnection& c = row->connection;
    Tiles3dSecrets secrets;
    if (row->secret_ref) {
        auto stored = read_secret(store, owner, *row->secret_ref);
        if (stored) {
            secrets = std::move(*stored);
        } else if (stored.error().code != "DATA_CREDENTIAL_REQUIRED") {
            return std::unexpected(stored.error());
        }
    }
    // Taken before the merge, as the reference for the no-change test below.
    const std::string before = write_tiles3d_secrets_text(secrets);

    // Absent keeps the stored token, an empty string clears it, and other text replaces it.
    if (change.token) {
        if (change.token->empty())
            secrets.token.reset();
        else
            secrets.token = *change.token;
    }
    if (change.headers) {
        if (!secrets.headers) secrets.headers.emplace();
        for (const auto& [name, value] : *change.headers) (*secrets.headers)[name] = value;
    }
    // Runs after the additions, so a name that is both set and removed ends up removed.
    if (change.removeHeaders && secrets.headers)
        for (const auto& name : *change.removeHeaders) secrets.headers->erase(name);
    if (change.query) {
        if (!secrets.query) secrets.query.emplace();
        for (const auto& [name, value] : *change.query) (*secrets.query)[name] = value;
    }
    // An emptied map becomes absent, so having no headers has one form when the texts are
    // compared.
    if (secrets.headers && secrets.headers->empty()) secrets.headers.reset();
    if (secrets.query && secrets.query->empty()) secrets.query.reset();

    // These checks cover the merged result, so values stored earlier are tested again along with
    // the new ones.
    if (secrets.token && (has_control(*secrets.token) || secrets.token->size() > kMaxHeaderValue))
        return std::unexpected(invalid("请求头内容不能包含换行"));
    if (secrets.headers) {
        if (secrets.headers->size() > kMaxConnectionHeaders) return std::unexpected(invalid("最多可配置 32 个请求头"));
        for (const auto& [name, value] : *secrets.headers) {
            if (!http_token(name)) return std::unexpected(invalid("请求头名称无效"));
            if (value.find_first_of("\r\n") != std::string::npos) return std::unexpected(invalid("请求头内容不能包含换行"));
            if (has_control(value)) return std::unexpected(invalid("请求头内容不能包含换行"));
            if (value.size() > kMaxHeaderValue) return std::unexpected(invalid("请求头内容过长"));
            if (c.kind == "cesiumIon" && is_authorization(name))
                return std::unexpected(invalid("Cesium Ion 的认证头由 Access Token 自动生成"));
        }
    }
    if (secrets.query) {
        if (c.kind != "mvt") return std::unexpected(invalid("查询凭证仅适用于 MVT 服务"));
        for (const auto& [name, value] : *secrets.query)
            if (!query_name(name) || has_control(value)) return std::unexpected(invalid("查询凭证格式无效"));
    }
    const std::string text = write_tiles3d_secrets_text(secrets);
    if (text.size() > kMaxSecretsText) return std::unexpected(invalid("凭证总长度过大"));
    if (!credential_complete(c, secrets))
        return fail("DATA_CREDENTIAL_REQUIRED", "请填写 Access Token 和连接要求的请求头");
    // Saving the same values again keeps the revision, so existing plans stay valid. Without a
    // stored reference the save goes on even if the text is unchanged.
    if (text == before && row->secret_ref && c.credentialReady) return c;

    if (!store.credentials) return fail("DATA_CREDENTIAL_STORE", "无法打开本机凭据库");
    // A fresh reference leaves the old entry untouched until the row points to the new one. The
    // order is entry, row, then removal of the old entry: if the row cannot be written, the new
    // entry is taken back and the old pair still works.
    const std::string ref = owner_key(owner) + ":" + random_uuid_v4();
    if (!store.credentials->write(kTiles3dCredentialTarget, ref, text))
        return fail("DATA_CREDENTIAL_STORE", "无法打开本机凭据库");
    c.credentialReady = true;
    c.revision = random_uuid_v4();
    if (auto written = write_profile(*db, c, ref); !written) {
        (void)store.credentials->remove(kTiles3dCredentialTarget, ref);
        return std::unexpected(written.error());
    }
    if (row->secret_ref) (void)store.credentials->remove(kTiles3dCredentialTarget, *row->secret_ref);
    return c;
}

// Deletes the row before the secret, so a failed delete leaves the connection usable. The row is
// read first because its secret_ref is gone afterwards.
Result<void> remove_tiles3d_connection(const Tiles3dStore& store, std::string_view owner, std::string_view id) {
    std::lock_guard lock(store_lock());
    auto db = open_store(store);
    if (!db) return std::unexpected(db.error());
    auto row = get_row(*db, owner, id);
    if (!row) return std::unexpected(row.error());
    auto statement = db->prepare("DELETE FROM tiles3d_connections WHERE owner_id=?1 AND id=?2");
    if (!statement) return std::unexpected(storage_error());
    statement->bind(1, owner).bind(2, id);
    if (!statement->run()) return std::unexpected(storage_error());
    if (row->secret_ref && store.credentials) (void)store.credentials->remove(kTiles3dCredentialTarget, *row->secret_ref);
    return {};
}

Result<std::vector<Tiles3dConnection>> list_tiles3d_connections(const Tiles3dStore& store, std::string_view owner) {
    std::lock_guard lock(store_lock());
    auto db = open_store(store);
    if (!db) return std::unexpected(db.error());
    // Newest inserts come first; a step prepared again is updated in place and keeps its position.
    // One unreadable profile fails the whole list instead of being left out.
    auto statement = db->prepare("SELECT profile_json FROM tiles3d_connections WHERE owner_id=?1 ORDER BY rowid DESC");
    if (!statement) return std::unexpected(storage_error());
    statement->bind(1, owner);
    std::vector<Tiles3dConnection> out;
    while (true) {
        auto row = statement->step();
        if (!row) return std::unexpected(storage_error());
        if (!*row) break;
        auto connection = json::from_text<Tiles3dConnection>(statement->column_text(0));
        if (!connection) return std::unexpected(storage_error());
        out.push_back(std::move(*connection));
    }
    return out;
}

// Returns the profile without touching the credential store, so it also works for a connection
// whose secrets are still missing.
Result<Tiles3dConnection> load_tiles3d_connection(const Tiles3dStore& store, std::string_view owner,
                                                  std::string_view id) {
    std::lock_guard lock(store_lock());
    auto db = open_store(store);
    if (!db) return std::unexpected(db.error());
    auto row = get_row(*db, owner, id);
    if (!row) return std::unexpected(row.error());
    return std::move(row->connection);
}

Result<ResolvedConnection> data_connection_credentials(const Tiles3dStore& store, std::string_view owner,
                                                       std::string_view id, std::string_view revision) {
    std::lock_guard lock(store_lock());
    auto db = open_store(store);
    if (!db) return std::unexpected(db.error());
    auto row = get_row(*db, owner, id);
    if (!row) return std::unexpected(row.error());
    // The revision is compared before any secret is read, so a plan built on older settings cannot
    // receive the credentials of the new ones.
    if (row->connection.revision != revision)
        return fail("DATA_CONNECTION_CHANGED", "连接配置已更新，请重新生成下载计划");
    if (!row->connection.credentialReady)
        return fail("DATA_CREDENTIAL_REQUIRED", "请在三维数据连接中填写此连接的凭证");
    // Only the connection is moved out of the row; secret_ref is still valid for the read below.
    ResolvedConnection resolved{std::move(row->connection), {}};
    if (row->secret_ref) {
        auto secrets = read_secret(store, owner, *row->secret_ref);
        if (!secrets) return std::unexpected(secrets.error());
        resolved.secrets = std::move(*secrets);
    }
    // The ready flag in the profile records an earlier state, while the entry is held elsewhere
    // and may have changed, so the secrets just read are checked again.
    if (!credential_complete(resolved.connection, resolved.secrets))
        return fail("DATA_CREDENTIAL_REQUIRED", "本机凭证不完整，请在数据连接中重新填写");
    return resolved;
}

// The presence of a tileset address decides, not the kind. For an ion connection with asset 42 the
// result is the API origin followed by "/v1/assets/42/endpoint".
std::string tiles3d_connection_url(const Tiles3dConnection& connection, std::string_view ion_api_origin) {
    if (connection.tilesetUrl) return *connection.tilesetUrl;
    return std::string(ion_api_origin) + "/v1/assets/" + std::to_string(connection.assetId.value_or(0)) + "/endpoint";
}

}  // namespace tellan::data_credentials
