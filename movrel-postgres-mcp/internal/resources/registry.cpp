/*
 * Answers resource reads by URI from a built-in server information query, registered SQL
 * statements and fixed JSON data. Registration stores a listing entry and a handler under the URI;
 * a read picks the handler, resolves a database client for the caller and then runs the handler
 * with it. With authentication off, callers share the "default" key in the client manager; with it
 * on, the token hash is the key, and the access checker can move a token to another database.
 * Query handlers share one helper, whose empty result is turned into a not-ready answer.
 */
#include "resources/registry.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "jsontext/jsontext.hpp"
#include "tsv/tsv.hpp"

namespace movrel::resources {
namespace {

constexpr const char* kSystemInfoDescription =
    "Returns PostgreSQL version, operating system, and build architecture information. Provides a quick way to "
    "check server version and platform details.";
// The handler reads these five columns by position, so their order and number must change together
// with it.
constexpr const char* kSystemInfoSQL =
    "SELECT version() AS full_version, current_setting('server_version') AS version, "
    "current_setting('server_version_num') AS version_number, current_database() AS database, current_user AS user";

// Keeps the cause's code, so callers can still tell failures apart, and only puts context before
// the message.
tellan::CommandError wrap(const char* text, const tellan::CommandError& cause) {
    return tellan::CommandError{cause.code, fmt::format("{}: {}", text, cause.message)};
}

// This is content rather than a failed Result, so a read during a switch still counts as answered.
mcp::ResourceContent not_ready(const std::string& uri) {
    return mcp::NewResourceJSONError(uri, "Database is switching. Please wait...", "DATABASE_NOT_READY", true);
}

// The statement's rows on the client's default pool, once the schema metadata
// is loaded; none while it cannot be.
tellan::Result<std::optional<database::QueryResult>> run_query(const database::ClientPtr& client,
                                                               const std::string& sql) {
    // Callers must tell three outcomes apart: an error, an empty optional while metadata is
    // unavailable, and rows. Hence they test the Result first and the optional second.
    if (!client->EnsureMetadata()) return std::nullopt;
    auto pool = client->GetPool();
    if (!pool) return tellan::fail("RESOURCE", "no connection pool available");
    // The lease is held until the function returns, so the connection stays acquired while the
    // query runs and its rows are moved out.
    auto lease = pool->Acquire();
    if (!lease) return tellan::fail("RESOURCE", "failed to query: " + lease.error().message);
    auto rows = (*lease)->Query(sql);
    if (!rows) return tellan::fail("RESOURCE", "failed to query: " + rows.error().message);
    return std::optional<database::QueryResult>(std::move(*rows));
}

}  // namespace

// Splits the server's version text by its fixed wording. For "PostgreSQL V on x86_64-pc-linux-gnu,
// compiled by gcc, 64-bit" the architecture is "x86_64-pc-linux-gnu", the system "linux", the
// compiler "gcc" and the bit version "64-bit". When a part is absent, the fields that depend on it
// are left unset and what was found so far is returned.
SystemInfo parseVersionString(const std::string& full, const std::string& version, const std::string& number) {
    SystemInfo s;
    s.PostgreSQLVersion = version;
    s.VersionNumber = number;
    s.FullVersion = full;
    auto on = full.find(" on ");
    if (on == std::string::npos) return s;
    std::string rest = full.substr(on + 4);
    if (auto comma = rest.find(','); comma != std::string::npos) {
        s.Architecture = rest.substr(0, comma);
        std::vector<std::string> parts;
        for (std::size_t start = 0;;) {
            auto dash = s.Architecture.find('-', start);
            // For the last part dash is npos, and substr cuts the oversized count at the end of
            // the string.
            parts.push_back(s.Architecture.substr(start, dash - start));
            if (dash == std::string::npos) break;
            start = dash + 1;
        }
        // The system is the third dash-separated part; an architecture with fewer parts leaves it
        // unset.
        if (parts.size() >= 3) s.OperatingSystem = parts[2];
        rest = rest.substr(comma + 1);
    }
    auto by = rest.find("compiled by ");
    if (by == std::string::npos) return s;
    std::string compiler = rest.substr(by + 12);
    auto comma = compiler.find(',');
    if (comma == std::string::npos) {
        s.Compiler = compiler;
        return s;
    }
    s.Compiler = compiler.substr(0, comma);
    std::string tail = compiler.substr(comma + 1);
    auto bit = tail.find("-bit");
    // The test for zero also protects the bit - 1 below from wrapping around.
    if (bit == std::string::npos || bit == 0) return s;
    // The number starts after the last blank before "-bit". In " 64-bit" the suffix is at 3 and
    // the blank at 0, so 6 characters are taken from position 1.
    auto blank = tail.rfind(' ', bit - 1);
    std::size_t from = blank == std::string::npos ? 0 : blank + 1;
    s.BitVersion = tail.substr(from, bit + 4 - from);
    return s;
}

std::string EncodeSystemInfo(const SystemInfo& s) {
    jsontext::Out out(true, true);
    out.BeginObject();
    out.Member("postgresql_version", s.PostgreSQLVersion);
    out.Member("version_number", s.VersionNumber);
    out.Member("full_version", s.FullVersion);
    out.Member("operating_system", s.OperatingSystem);
    out.Member("architecture", s.Architecture);
    out.Member("compiler", s.Compiler);
    out.Member("bit_version", s.BitVersion);
    out.Member("database", s.Database);
    out.Member("user", s.User);
    out.Member("host", s.Host);
    out.Key("port");
    out.Int(s.Port);
    // The connection name is the only member left out when empty; the other texts are written even
    // if they are blank.
    if (!s.ConnectionName.empty()) out.Member("connection_name", s.ConnectionName);
    out.Key("allow_writes");
    out.Bool(s.AllowWrites);
    out.EndObject();
    return out.Take();
}

ContextAwareHandler PGSystemInfoResource() {
    return [](const mcp::Context&, const database::ClientPtr& client) -> tellan::Result<mcp::ResourceContent> {
        auto rows = run_query(client, kSystemInfoSQL);
        if (!rows) return std::unexpected(rows.error());
        if (!*rows) return not_ready(kSystemInfoURI);
        const auto& result = **rows;
        if (result.rows.empty()) return tellan::fail("RESOURCE", "no system information returned");
        const auto& row = result.rows.front();
        // The width is checked before the row is indexed by position.
        if (row.size() != 5) return tellan::fail("RESOURCE", "failed to scan system info: unexpected columns");
        auto info = parseVersionString(row[0].text, row[1].text, row[2].text);
        info.Database = row[3].text;
        info.User = row[4].text;
        // Host, port, display name and write permission come from the client, not from the query,
        // so they show how the connection was set up.
        info.Host = client->ConfiguredHost();
        info.Port = client->ConfiguredPort();
        info.ConnectionName = client->DisplayName();
        info.AllowWrites = client->AllowWrites();
        return mcp::NewResourceSuccess(kSystemInfoURI, "application/json", EncodeSystemInfo(info));
    };
}

ContextAwareRegistry::ContextAwareRegistry(database::ClientManager& manager, bool auth_enabled,
                                           const auth::DatabaseAccessChecker* access, const config::Config& cfg)
    : manager_(manager), auth_enabled_(auth_enabled), access_(access), cfg_(cfg) {}

std::vector<mcp::Resource> ContextAwareRegistry::List() {
    std::vector<mcp::Resource> out;
    if (cfg_.builtins.resources.IsResourceEnabled("system_info")) {
        out.push_back({kSystemInfoURI, "postgresql_system_info", kSystemInfoDescription, "application/json"});
    }
    for (const auto& [uri, c] : custom_) out.push_back(c.entry);
    // The built-in entry is added first and sorted in with the registered ones, so the listing
    // follows URI order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.uri < b.uri; });
    return out;
}

// Registered resources are looked up before the built-in one, so one registered under the system
// information URI takes its place, even when the built-in is disabled. An unknown URI is a failed
// Result, whereas a disabled built-in or a missing client gives error content.
tellan::Result<mcp::ResourceContent> ContextAwareRegistry::Read(const mcp::Context& ctx, const std::string& uri) {
    const ContextAwareHandler* handler = nullptr;
    static const ContextAwareHandler system_info = PGSystemInfoResource();
    if (auto it = custom_.find(uri); it != custom_.end()) {
        handler = &it->second.handler;
    } else if (uri != kSystemInfoURI) {
        return std::unexpected(mcp::ErrResourceNotFound);
    } else if (!cfg_.builtins.resources.IsResourceEnabled("system_info")) {
        return mcp::NewResourceError(uri, fmt::format("Resource '{}' is not available", uri));
    } else {
        handler = &system_info;
    }
    auto client = getClient(ctx);
    if (!client) return mcp::NewResourceError(uri, "Error: " + client.error().message);
    // The pointer may lead into custom_, so that entry must stay in place until the handler
    // returns. The handler's own failures are passed on as failed Results.
    return (*handler)(ctx, *client);
}

// Chooses the database first and the client second. The current database is looked up under the
// caller's key, and the manager's default name fills in when none is set.
tellan::Result<database::ClientPtr> ContextAwareRegistry::getClient(const mcp::Context& ctx) {
    if (!auth_enabled_) {
        auto db = manager_.GetCurrentDatabase("default");
        if (db.empty()) db = manager_.GetDefaultDatabaseName();
        auto client = manager_.GetClientForDatabase("default", db);
        if (!client) return std::unexpected(wrap("no database connection configured", client.error()));
        return client;
    }
    if (ctx.token_hash.empty()) return tellan::fail("RESOURCE", "no authentication token found in request context");
    auto db = manager_.GetCurrentDatabase(ctx.token_hash);
    // A null checker means no access filtering: the token's current database is used as it stands.
    if (access_ != nullptr) {
        auto accessible = access_->GetAccessibleDatabases(ctx, manager_.GetDatabaseConfigs());
        if (accessible.empty()) {
            if (!ctx.username.empty()) {
                return tellan::fail("RESOURCE", fmt::format("no databases are configured for user '{}' - contact "
                                                            "your administrator",
                                                            ctx.username));
            }
            return tellan::fail("RESOURCE", "no accessible databases for this user");
        }
        // A current database that is unset or no longer accessible is replaced by the first
        // accessible one, and the choice is stored for later requests. With a and b accessible and
        // c current, the token moves to a.
        bool ok = std::any_of(accessible.begin(), accessible.end(), [&](const auto& c) { return c.name == db; });
        if (!ok) {
            db = accessible.front().name;
            (void)manager_.SetCurrentDatabase(ctx.token_hash, db);
        }
    }
    if (db.empty()) db = manager_.GetDefaultDatabaseName();
    auto client = manager_.GetClientForDatabase(ctx.token_hash, db);
    if (!client) return std::unexpected(wrap("no database connection configured for this token", client.error()));
    return client;
}

// The statement is only stored here and runs at each read, so an SQL mistake shows up then and not
// at registration. The MIME type and data arguments are ignored, since the output is always
// tab-separated. Registering a URI again replaces its entry and handler.
tellan::Result<void> ContextAwareRegistry::RegisterSQL(const std::string& uri, const std::string& name,
                                                       const std::string& description, const std::string&,
                                                       const std::string& type, const std::string& sql,
                                                       const std::optional<json::Value>&) {
    if (type != "sql") return tellan::fail("RESOURCE", "resource type must be 'sql', got: " + type);
    if (sql.empty()) return tellan::fail("RESOURCE", "SQL query is required for SQL resource");
    const std::string mime = "text/tab-separated-values";
    ContextAwareHandler handler = [uri, sql, mime](const mcp::Context&,
                                                   const database::ClientPtr& client) -> tellan::Result<mcp::ResourceContent> {
        auto rows = run_query(client, sql);
        if (!rows) return std::unexpected(rows.error());
        if (!*rows) return not_ready(uri);
        // The header line is written even without rows, so an empty result still shows its
        // columns. Columns id and name with one row give two lines, each ended by a newline.
        std::string text = fmt::format("{}\n", fmt::join((*rows)->columns, "\t"));
        for (const auto& row : (*rows)->rows) {
            std::vector<std::string> values;
            for (const auto& cell : row) values.push_back(tsv::FormatValue(cell));
            text += fmt::format("{}\n", fmt::join(values, "\t"));
        }
        return mcp::NewResourceSuccess(uri, mime, std::move(text));
    };
    custom_[uri] = {{uri, name, description, mime}, std::move(handler)};
    return {};
}

// Here the SQL argument is the ignored one, and the caller's MIME type is kept.
tellan::Result<void> ContextAwareRegistry::RegisterStatic(const std::string& uri, const std::string& name,
                                                          const std::string& description, const std::string& mime_type,
                                                          const std::string& type, const std::string&,
                                                          const std::optional<json::Value>& data) {
    if (type != "static") return tellan::fail("RESOURCE", "resource type must be 'static', got: " + type);
    if (!data) return tellan::fail("RESOURCE", "data is required for static resource");
    // The data is encoded once at registration, and each read returns that same text. The handler
    // ignores its client, yet Read resolves one first, so static data also needs a reachable
    // client entry for the caller.
    std::string text = jsontext::EncodeIndent(*data);
    ContextAwareHandler handler = [uri, mime_type, text](const mcp::Context&,
                                                         const database::ClientPtr&) -> tellan::Result<mcp::ResourceContent> {
        return mcp::NewResourceSuccess(uri, mime_type, text);
    };
    custom_[uri] = {{uri, name, description, mime_type}, std::move(handler)};
    return {};
}

}  // namespace movrel::resources
