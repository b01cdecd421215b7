// Database clients, the client manager and the database providers.
#include "database/client.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>

#include "logging/logging.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::database {
namespace {

// Manages PostgreSQL connections on two levels. A Client maps connection strings to pools and
// decides per pool whether the session is read-only; a ClientManager maps a session key and a
// database name to a Client, connecting on first use and closing clients whose configuration
// changes or goes away. Each class guards its maps with its own mu_, shared for lookups and
// exclusive for changes, and most public methods lock it themselves, so they can't be called with
// it held. The last functions find a connection string inside a query text and match one against
// the configured databases.
constexpr const char* kApplicationName = "Movrel Quillon";
// Sets the session's default, so it applies to the transactions begun after it; it has to run on
// each connection, not once per pool.
constexpr const char* kReadOnlySql = "SET default_transaction_read_only = 'on'";
constexpr const char* kDefaultConnStr = "postgres://localhost/postgres?sslmode=disable";
constexpr auto kDefaultConnectTimeout = std::chrono::seconds(10);

std::unexpected<tellan::CommandError> db_error(std::string message) {
    return tellan::fail("DATABASE", std::move(message));
}

// Read once during program start, so changing the variable later has no effect. Case and
// surrounding spaces don't matter, " Debug " gives 2, and an unset or unknown value gives 0, which
// silences the messages of level 1 and up.
const int g_db_log_level = [] {
    const char* v = std::getenv("MOVREL_DB_LOG_LEVEL");
    if (v == nullptr) return 0;
    auto level = textfmt::ToLower(textfmt::TrimSpace(v));
    if (level == "info") return 1;
    if (level == "debug") return 2;
    if (level == "trace") return 3;
    return 0;
}();

// A null error means success. Both outcomes are logged at level 1, with the connection string
// masked first.
void LogConnection(const std::string& conn_str, Clock::duration elapsed, const std::string* error) {
    auto d = textfmt::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    if (error) {
        DBLog(1, fmt::format("[INFO] Connection failed: connection={}, duration={}, error={}", SanitizeConnStr(conn_str), d, *error));
    } else {
        DBLog(1, fmt::format("[INFO] Connection succeeded: connection={}, duration={}", SanitizeConnStr(conn_str), d));
    }
}

// The values are matched by position, so their order has to follow the fields of
// mcp::DatabaseInfo. Password and certificate settings are left out of what is listed.
mcp::DatabaseInfo info_of(const config::NamedDatabaseConfig& c) {
    return {c.name, c.host, c.port, c.database, c.user, c.sslmode, c.allow_writes};
}

// Decides whether open clients survive a configuration update. A new setting that affects
// connections must be added here, or clients opened with its old value stay in use. The name is
// not compared, since the caller looks both entries up by it.
bool database_config_changed(const config::NamedDatabaseConfig& a, const config::NamedDatabaseConfig& b) {
    return a.host != b.host || a.port != b.port || a.database != b.database || a.user != b.user ||
           a.password != b.password || a.sslmode != b.sslmode || a.sslcert != b.sslcert || a.sslkey != b.sslkey ||
           a.sslrootcert != b.sslrootcert || a.target_session_attrs != b.target_session_attrs ||
           a.allow_writes != b.allow_writes || a.pool_max_conns != b.pool_max_conns ||
           a.pool_min_conns != b.pool_min_conns || a.pool_max_conn_idle_time != b.pool_max_conn_idle_time ||
           a.pool_health_check_period != b.pool_health_check_period ||
           a.pool_max_conn_lifetime != b.pool_max_conn_lifetime || a.connect_timeout != b.connect_timeout ||
           a.metadata_ttl != b.metadata_ttl || a.hosts != b.hosts;
}

// The parsed settings of a connection string, keyword to value.
std::optional<std::map<std::string, std::string>> conninfo(const std::string& conn_str, std::string* error = nullptr) {
    // libpq allocates both the option array and the error text, so each is released here:
    // PQfreemem for the text, PQconninfoFree for the array. The error may be null when memory ran
    // out, hence the fallback message.
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conn_str.c_str(), &err);
    if (opts == nullptr) {
        if (error) *error = err ? textfmt::TrimSpace(err) : "invalid connection string";
        if (err) PQfreemem(err);
        return std::nullopt;
    }
    std::map<std::string, std::string> out;
    // The array ends at a null keyword and lists all the options libpq knows. Those the string
    // didn't set have a null value and are skipped, so the map shows what was given, without
    // defaults.
    for (auto* o = opts; o->keyword != nullptr; ++o) {
        if (o->val != nullptr) out[o->keyword] = o->val;
    }
    PQconninfoFree(opts);
    return out;
}

}  // namespace

int DBLogLevel() { return g_db_log_level; }

void DBLog(int level, const std::string& line) {
    if (g_db_log_level < level) return;
    auto stamp = textfmt::LocalLogStamp();
    textfmt::WriteStderr("[DATABASE] " + stamp + line + "\n");
}

std::string SanitizeConnStr(const std::string& conn_str) {
    // The value is either a quoted text, which may hold spaces and escaped quotes, or a run up to
    // the next space or '&'. Group 1 keeps the separator before the key, so "host=h password='a b'
    // dbname=d" becomes "host=h password=*** dbname=d".
    static const RE2 kv_password("(?i)(^|[\\s&?])password=('(?:[^'\\\\]|\\\\.)*'|[^\\s&]*)");
    std::string out = conn_str;
    auto scheme = out.find("://");
    if (scheme != std::string::npos) {
        auto rest_start = scheme + 3;
        auto at = out.rfind('@');
        if (at != std::string::npos && at >= rest_start) {
            auto colon = out.find(':', rest_start);
            if (colon != std::string::npos && colon < at) {
                out = out.substr(0, colon) + ":***@" + out.substr(at + 1);
            }
        }
    }
    RE2::GlobalReplace(&out, kv_password, "\\1password=***");
    return out;
}

// ---- Client ----------------------------------------------------------------

Client::Client(std::string conn_str, std::optional<config::NamedDatabaseConfig> db_config)
    : default_conn_str_(conn_str), initial_conn_str_(std::move(conn_str)), db_config_(std::move(db_config)) {}

// Destroying the last reference closes the pools, so a client that is dropped after a failed
// connect needs no separate clean-up.
Client::~Client() { Close(); }

tellan::Result<void> Client::Connect() {
    std::string conn_str;
    {
        // The lock covers only the copy, because ConnectTo takes mu_ exclusively itself and the
        // mutex is not recursive.
        std::shared_lock lock(mu_);
        conn_str = default_conn_str_;
    }
    if (conn_str.empty()) {
        // Without a string of its own the client uses its configuration if that names a user, then
        // the environment variable, then the local default.
        if (db_config_ && !db_config_->user.empty()) conn_str = db_config_->BuildConnectionString();
        else if (const char* env = std::getenv("MOVREL_POSTGRES_CONNECTION_STRING"); env && *env) conn_str = env;
        else conn_str = kDefaultConnStr;
        std::unique_lock lock(mu_);
        // The choice is stored before connecting, so a retry after a failure uses the same string
        // instead of choosing again.
        initial_conn_str_ = conn_str;
        default_conn_str_ = conn_str;
    }
    return ConnectTo(conn_str);
}

tellan::Result<void> Client::ConnectTo(const std::string& conn_str, bool force_read_only) {
    // Held until the pool has started, so two callers with the same string can't open two pools;
    // lookups on this client wait meanwhile.
    std::unique_lock lock(mu_);
    auto start = Clock::now();
    if (connections_.contains(conn_str)) return {};
    std::string parse_error;
    // The parsed map is only a check that gives an early, clear error; the pool gets the original
    // string.
    auto parsed = conninfo(conn_str, &parse_error);
    if (!parsed) return db_error("unable to parse connection string: " + parse_error);

    PoolConfig pc;
    // The whole connection string travels as dbname, a place where libpq can accept one. The fixed
    // date and interval styles keep those values in a known text form whatever the server's
    // defaults.
    pc.params = {{"application_name", kApplicationName}, {"options", "-c DateStyle=ISO -c IntervalStyle=postgres"},
                 {"dbname", conn_str}};
    // Gives 4 on a machine with two threads and 16 on one with sixteen; hardware_concurrency may
    // return 0 when it can't tell, which also gives 4. A positive pool_max_conns in the
    // configuration replaces it.
    pc.max_conns = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
    if (DBLogLevel() >= 2) {
        DBLog(2, fmt::format("[DEBUG] Connection details: connection={}, pool_config=max_conns={} min_conns=0 "
                             "max_conn_lifetime=1h0m0s max_conn_idle_time=30m0s health_check_period=1m0s",
                             SanitizeConnStr(conn_str), pc.max_conns));
    }
    if (db_config_) {
        const auto& c = *db_config_;
        if (c.pool_max_conns > 0) pc.max_conns = static_cast<int>(c.pool_max_conns);
        if (c.pool_min_conns > 0) pc.min_conns = static_cast<int>(c.pool_min_conns);
        // An empty text leaves the default in pc untouched. One that can't be parsed ends
        // ConnectTo before a pool exists, and the message names the setting.
        auto duration = [](const std::string& text, const char* name, std::chrono::nanoseconds& out) -> tellan::Result<void> {
            if (text.empty()) return {};
            auto d = textfmt::ParseDuration(text);
            if (!d.ok()) return db_error(fmt::format("invalid {}: {}", name, d.error));
            out = std::chrono::nanoseconds(d.nanos);
            return {};
        };
        if (auto r = duration(c.pool_max_conn_idle_time, "pool_max_conn_idle_time", pc.max_conn_idle_time); !r) return r;
        if (auto r = duration(c.pool_health_check_period, "pool_health_check_period", pc.health_check_period); !r) return r;
        if (auto r = duration(c.pool_max_conn_lifetime, "pool_max_conn_lifetime", pc.max_conn_lifetime); !r) return r;
        // With several hosts, connections are checked every 30 seconds and replaced after 5
        // minutes, but only where the configuration gives no value of its own.
        if (!c.hosts.empty()) {
            if (c.pool_health_check_period.empty()) pc.health_check_period = std::chrono::seconds(30);
            if (c.pool_max_conn_lifetime.empty()) pc.max_conn_lifetime = std::chrono::minutes(5);
        }
    }
    // Writing needs both a configuration that allows it and a caller that doesn't force read-only;
    // a client without a configuration is therefore read-only.
    bool read_only = force_read_only || !db_config_ || !db_config_->allow_writes;
    if (read_only) {
        // DISCARD ALL also resets the session's settings: reassert read-only.
        pc.after_connect_sql = kReadOnlySql;
        pc.reset_statements.push_back(kReadOnlySql);
    }
    pc.connect_timeout = kDefaultConnectTimeout;
    if (db_config_ && !db_config_->connect_timeout.empty()) {
        auto d = textfmt::ParseDuration(db_config_->connect_timeout);
        if (!d.ok()) return db_error("invalid connect_timeout: " + d.error);
        pc.connect_timeout = std::chrono::nanoseconds(d.nanos);
    }
    auto pool = std::make_shared<Pool>(std::move(pc));
    // The pool enters connections_ only after it has started, so a failure leaves no entry behind
    // and the next call tries afresh.
    if (auto r = pool->Start(); !r) {
        LogConnection(conn_str, Clock::now() - start, &r.error().message);
        return db_error("unable to ping database: " + r.error().message);
    }
    auto info = std::make_shared<ConnectionInfo>();
    info->ConnString = conn_str;
    info->pool = std::move(pool);
    // Kept with the pool because it can be stricter than the configuration; AllowWritesFor reads
    // it from here.
    info->read_only = read_only;
    connections_[conn_str] = std::move(info);
    LogConnection(conn_str, Clock::now() - start, nullptr);
    return {};
}

tellan::Result<void> Client::SetDefaultConnection(const std::string& conn_str, bool force_read_only) {
    // The default changes only once the connection works, so a bad string leaves the old default
    // in place. If loading the metadata fails afterwards, the error is returned but the new
    // default stays.
    if (auto r = ConnectTo(conn_str, force_read_only); !r) return r;
    {
        std::unique_lock lock(mu_);
        default_conn_str_ = conn_str;
    }
    if (IsMetadataLoadedFor(conn_str)) return {};
    return LoadMetadataFor(conn_str);
}

std::string Client::GetDefaultConnection() const {
    std::shared_lock lock(mu_);
    return default_conn_str_;
}

bool Client::AllowWrites() const {
    std::shared_lock lock(mu_);
    return db_config_ && db_config_->allow_writes;
}

bool Client::AllowWritesFor(const std::string& conn_str) const {
    std::shared_lock lock(mu_);
    if (!db_config_ || !db_config_->allow_writes) return false;
    auto it = connections_.find(conn_str);
    // The configuration has the first word. For a string with no pool yet its answer stands; for a
    // connected one the pool's own mode decides, so a pool forced read-only gives false.
    return it == connections_.end() || !it->second->read_only;
}

std::string Client::DisplayName() const {
    std::shared_lock lock(mu_);
    if (db_config_ && !db_config_->name.empty()) return db_config_->name;
    // The fallback is masked, so a password in the connection string doesn't end up in the
    // displayed name.
    return SanitizeConnStr(default_conn_str_);
}

std::string Client::ConfiguredHost() const {
    if (!db_config_) return "unix socket";
    // With a host list only its first entry is reported, here and in ConfiguredPort, so the two
    // answers belong together.
    if (!db_config_->hosts.empty()) return db_config_->hosts.front().host;
    if (!db_config_->host.empty()) return db_config_->host;
    return "localhost";
}

std::int64_t Client::ConfiguredPort() const {
    // Port 0 goes with the "unix socket" answer of ConfiguredHost; in a configuration, 0 means
    // unset and is reported as 5432.
    if (!db_config_) return 0;
    if (!db_config_->hosts.empty()) return db_config_->hosts.front().port == 0 ? 5432 : db_config_->hosts.front().port;
    return db_config_->port == 0 ? 5432 : db_config_->port;
}

void Client::Close() {
    std::map<std::string, std::shared_ptr<ConnectionInfo>> connections;
    {
        std::unique_lock lock(mu_);
        closed_ = true;
        // The map is emptied under the lock and the pools are closed after it is released, so a
        // slow close doesn't hold up other callers. A second Close finds nothing left to do.
        connections.swap(connections_);
        metadata_reloads_.clear();
    }
    for (auto& [_, info] : connections) info->pool->Close();
}

bool Client::IsClosed() const {
    std::shared_lock lock(mu_);
    return closed_;
}

std::shared_ptr<Pool> Client::GetPoolFor(const std::string& conn_str) const {
    std::shared_lock lock(mu_);
    auto it = connections_.find(conn_str);
    // Null means no pool for this string. The shared pointer keeps the pool object alive for its
    // holder even after the client closes it and lets go.
    return it == connections_.end() ? nullptr : it->second->pool;
}

// ---- ClientManager -----------------------------------------------------------

ClientManager::ClientManager(const std::vector<config::NamedDatabaseConfig>& databases) {
    for (const auto& db : databases) {
        db_configs_[db.name] = db;
        // The first entry with a name becomes the default. If a name occurs twice, the later entry
        // replaces the earlier one in the map.
        if (default_db_name_.empty() && !db.name.empty()) default_db_name_ = db.name;
    }
}

tellan::Result<ClientPtr> ClientManager::GetClientForDatabase(const std::string& key, const std::string& requested) {
    if (key.empty()) return db_error("token hash is required for authenticated requests");
    std::optional<config::NamedDatabaseConfig> cfg;
    std::string name;
    {
        std::shared_lock lock(mu_);
        // An empty request means the default database; the session's selection in current_db_ is
        // not consulted here.
        name = requested.empty() ? default_db_name_ : requested;
        if (auto s = clients_.find(key); s != clients_.end()) {
            if (auto c = s->second.find(name); c != s->second.end() && !c->second->IsClosed()) return c->second;
        }
        // The entry is copied because the shared lock ends before the client is built.
        if (auto it = db_configs_.find(name); it != db_configs_.end()) cfg = it->second;
    }
    if (!cfg) return db_error(fmt::format("database '{}' not configured", name));
    std::unique_lock lock(mu_);
    // Looked up again because another thread may have connected between the two locks; a
    // shared_mutex can't be upgraded in place. The exclusive lock then stays until the client is
    // stored, so requests for the same key and name don't both connect.
    if (auto s = clients_.find(key); s != clients_.end()) {
        if (auto c = s->second.find(name); c != s->second.end() && !c->second->IsClosed()) return c->second;
    }
    // The empty string makes Connect work out the address itself, from cfg when that names a user.
    auto client = std::make_shared<Client>(std::string(), cfg);
    if (auto r = client->Connect(); !r) {
        return db_error(fmt::format("failed to connect to database '{}': {}", name, r.error().message));
    }
    if (auto r = client->LoadMetadata(); !r) {
        client->Close();
        return db_error(fmt::format("failed to load metadata for database '{}': {}", name, r.error().message));
    }
    // Stored only after the metadata has loaded, so later lookups find a ready client. This also
    // replaces a closed client left under the same name.
    clients_[key][name] = client;
    return client;
}

tellan::Result<void> ClientManager::SetCurrentDatabase(const std::string& key, const std::string& name) {
    if (key.empty()) return db_error("token hash is required");
    std::unique_lock lock(mu_);
    if (!db_configs_.contains(name)) return db_error(fmt::format("database '{}' not configured", name));
    current_db_[key] = name;
    return {};
}

tellan::Result<void> ClientManager::SetCurrentDatabaseAndCloseOthers(const std::string& key, const std::string& name) {
    if (key.empty()) return db_error("token hash is required");
    std::unique_lock lock(mu_);
    // Checked before anything is closed, so an unknown name leaves the session's clients and
    // selection as they were.
    if (!db_configs_.contains(name)) return db_error(fmt::format("database '{}' not configured", name));
    if (auto s = clients_.find(key); s != clients_.end()) {
        for (auto it = s->second.begin(); it != s->second.end();) {
            if (it->first != name) {
                it->second->Close();
                // erase returns the next position; the erased iterator can't be advanced. A client
                // for the chosen name stays open and is reused.
                it = s->second.erase(it);
            } else {
                ++it;
            }
        }
    }
    current_db_[key] = name;
    return {};
}

std::string ClientManager::GetCurrentDatabase(const std::string& key) const {
    std::shared_lock lock(mu_);
    if (auto it = current_db_.find(key); it != current_db_.end() && !it->second.empty()) return it->second;
    // Used both when the session has made no selection and when the stored one is empty.
    return default_db_name_;
}

std::string ClientManager::GetDefaultDatabaseName() const {
    std::shared_lock lock(mu_);
    return default_db_name_;
}

std::optional<config::NamedDatabaseConfig> ClientManager::GetDatabaseConfig(const std::string& name) const {
    std::shared_lock lock(mu_);
    if (auto it = db_configs_.find(name); it != db_configs_.end()) return it->second;
    return std::nullopt;
}

std::vector<config::NamedDatabaseConfig> ClientManager::GetDatabaseConfigs() const {
    std::shared_lock lock(mu_);
    std::vector<config::NamedDatabaseConfig> out;
    for (const auto& [_, c] : db_configs_) out.push_back(c);  // the map keeps names ascending
    return out;
}

// Compares old and new entries by name. Clients of a removed or changed database are closed, while
// those of an unchanged one stay open; a changed one reconnects on its next request. From {a, b}
// to {b with a new port, c}, the clients of both a and b are closed, and c connects when first
// asked for.
void ClientManager::UpdateDatabaseConfigs(const std::vector<config::NamedDatabaseConfig>& databases) {
    std::unique_lock lock(mu_);
    std::map<std::string, config::NamedDatabaseConfig> fresh;
    std::string new_default;
    for (const auto& db : databases) {
        fresh[db.name] = db;
        if (new_default.empty() && !db.name.empty()) new_default = db.name;
    }
    for (const auto& [name, old] : db_configs_) {
        auto it = fresh.find(name);
        if (it == fresh.end()) {
            for (auto& [key, session] : clients_) {
                if (auto c = session.find(name); c != session.end()) {
                    // Requests may still hold this client, so it is closed explicitly; erasing the
                    // entry alone would keep its pools open until the last holder lets go.
                    c->second->Close();
                    session.erase(c);
                    textfmt::WriteStderr(fmt::format("Closed connection to removed database '{}' for token\n", name));
                }
                if (auto cur = current_db_.find(key); cur != current_db_.end() && cur->second == name) {
                    // The new default is empty when the new list names no database;
                    // GetCurrentDatabase then falls back to default_db_name_.
                    cur->second = new_default;
                }
            }
        } else if (database_config_changed(old, it->second)) {
            for (auto& [key, session] : clients_) {
                if (auto c = session.find(name); c != session.end()) {
                    c->second->Close();
                    session.erase(c);
                }
            }
            textfmt::WriteStderr(fmt::format("Closed connections to database '{}' (configuration changed)\n", name));
        }
    }
    // Replaced last, because the loop above needs the old entries to see what changed.
    db_configs_ = std::move(fresh);
    default_db_name_ = new_default;
    textfmt::WriteStderr(fmt::format("Updated database configurations: {} database(s)\n", databases.size()));
}

void ClientManager::RemoveClients(const std::vector<std::string>& keys) {
    std::unique_lock lock(mu_);
    int removed = 0;
    for (const auto& key : keys) {
        auto s = clients_.find(key);
        // Keys without clients are passed over, so the logged number counts sessions actually
        // removed and not the keys given.
        if (s == clients_.end()) continue;
        for (auto& [_, c] : s->second) c->Close();
        clients_.erase(s);
        current_db_.erase(key);
        ++removed;
    }
    if (removed > 0) textfmt::WriteStderr(fmt::format("Removed connections for {} token(s)\n", removed));
}

void ClientManager::CloseAll() {
    std::unique_lock lock(mu_);
    for (auto& [_, session] : clients_) {
        for (auto& [__, c] : session) c->Close();
    }
    // The configurations stay, so a later request can connect again.
    clients_.clear();
    current_db_.clear();
}

bool ClientManager::IsConnected(const std::string& key, const std::string& name) const {
    std::shared_lock lock(mu_);
    auto s = clients_.find(key);
    if (s == clients_.end()) return false;
    auto c = s->second.find(name);
    // Tells whether an open client is held for the pair; the server itself is not contacted.
    return c != s->second.end() && !c->second->IsClosed();
}

tellan::Result<void> ClientManager::SetClientForDatabase(const std::string& key, const std::string& name,
                                                         ClientPtr client) {
    if (key.empty()) return db_error("key is required");
    if (name.empty()) return db_error("database name is required");
    if (!client) return db_error("client cannot be nil");
    std::unique_lock lock(mu_);
    auto& slot = clients_[key][name];
    // A different client already in the slot is closed before it is replaced. Setting the same one
    // again must not close it, hence the comparison. The name is not checked against the
    // configured databases.
    if (slot && slot != client) slot->Close();
    slot = std::move(client);
    return {};
}

// ---- providers ---------------------------------------------------------------

tellan::Result<std::pair<std::vector<mcp::DatabaseInfo>, std::string>> StdioDatabaseProvider::ListDatabases(
    const mcp::Context&) {
    std::vector<mcp::DatabaseInfo> out;
    for (const auto& c : manager_.GetDatabaseConfigs()) out.push_back(info_of(c));
    return std::make_pair(std::move(out), manager_.GetCurrentDatabase(session_key_));
}

tellan::Result<void> StdioDatabaseProvider::SelectDatabase(const mcp::Context&, const std::string& name) {
    // The manager checks the name again under its own lock; this earlier test gives the message
    // "not found". On success the session's other databases are closed, so it holds at most the
    // selected one.
    if (!manager_.GetDatabaseConfig(name)) return db_error(fmt::format("database '{}' not found", name));
    return manager_.SetCurrentDatabaseAndCloseOthers(session_key_, name);
}

// ---- connection strings in query texts -----------------------------------------

QueryContext ParseQueryForConnection(const std::string& query) {
    // An address runs up to the next space or quote. The tail form needs a word such as "at" or
    // "from" before it, and the head form needs "database" or "db" at the very start and more text
    // after the address.
    static const RE2 any_url("(postgres(?:ql)?://[^\\s'\"]+)");
    static const RE2 tail("(?i)\\s+(?:at|from|on|for|in)\\s+(postgres(?:ql)?://[^\\s'\"]+)");
    static const RE2 head("(?i)^(?:database|db)\\s+(postgres(?:ql)?://[^\\s'\"]+)\\s+");
    QueryContext out{query, "", false};
    auto lower = textfmt::ToLower(query);
    if (lower.find("set default") != std::string::npos || lower.find("use database") != std::string::npos ||
        lower.find("switch to") != std::string::npos) {
        out.SetAsDefault = true;
        std::string url;
        if (RE2::PartialMatch(query, any_url, &url)) {
            out.ConnectionString = url;
            out.CleanedQuery.clear();
        }
        return out;
    }
    for (const RE2* re : {&tail, &head}) {
        std::string url;
        if (RE2::PartialMatch(query, *re, &url)) {
            std::string cleaned = query;
            RE2::GlobalReplace(&cleaned, *re, "");
            out.ConnectionString = url;
            out.CleanedQuery = std::string(textfmt::TrimSpace(cleaned));
            return out;
        }
    }
    return out;
}

std::optional<config::NamedDatabaseConfig> MatchConfiguredDatabase(
    const std::string& conn_str, const std::vector<config::NamedDatabaseConfig>& allowed) {
    // Settings that may differ from the entry's own URL; anything else (a
    // service file, a host address, a password file...) could lead elsewhere.
    static const std::set<std::string> kHarmless = {"user", "password", "host", "port", "dbname",
                                                    "sslmode", "sslcert", "sslkey", "sslrootcert",
                                                    "connect_timeout", "target_session_attrs", "application_name"};
    auto given = conninfo(conn_str);
    if (!given) return std::nullopt;
    for (const auto& [k, v] : *given) {
        // An option outside the list is let through only when its value is empty; otherwise the
        // string matches nothing, whatever its host says.
        if (!kHarmless.contains(k) && !v.empty()) return std::nullopt;
    }
    auto field = [](const std::map<std::string, std::string>& m, const char* k, const char* fallback) {
        auto it = m.find(k);
        return it == m.end() || it->second.empty() ? std::string(fallback) : it->second;
    };
    for (const auto& db : allowed) {
        auto own = conninfo(db.BuildConnectionString());
        if (!own) continue;
        // Host, port, database and user must be equal as text, case included; a host list matches
        // only as a whole and in the same order. Password and SSL settings play no part in the
        // match.
        if (field(*given, "host", "") == field(*own, "host", "") &&
            field(*given, "port", "5432") == field(*own, "port", "5432") &&
            field(*given, "dbname", "") == field(*own, "dbname", "") &&
            field(*given, "user", "") == field(*own, "user", "")) {
            // The configured entry is returned, not the given string, so its settings and write
            // permission are what the caller receives. The first match in the list wins.
            return db;
        }
    }
    return std::nullopt;
}

}  // namespace movrel::database
