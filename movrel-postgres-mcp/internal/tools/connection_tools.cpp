// list_database_connections and select_database_connection: the databases a
// session may switch to and the switch itself.
#include <fmt/format.h>

#include "jsontext/jsontext.hpp"
#include "tools/registry.hpp"

namespace movrel::tools {
namespace {

constexpr const char* kListDescription = R"(List available database connections that you can switch to. Use this tool instead of checking connection parameters by hand: it shows all configured databases with their status.

Returns the database connections configured for this session and the active database. Use it before select_database_connection.

Each entry has:
- name: the connection name (give it to select_database_connection)
- database: the PostgreSQL database name
- host, port: the first configured host and port for multi-host configurations
- hosts: (optional) the host and port pairs of a multi-host configuration
- target_session_attrs: (optional) the session attributes a multi-host connection asks for
- allow_writes: whether the connection allows writes
- status: "connected" or "unavailable"

The response says which database is active. Databases with status "unavailable" are connected on demand when selected.)";

constexpr const char* kSelectDescription = R"(Switch to a different database connection for subsequent queries. Use this tool instead of reconnecting through psql: it manages the connection lifecycle and keeps the session state.

Call list_database_connections first to see the connections available. After switching, all later database tools (query_database, get_schema_info and the others) work on the new database.

IMPORTANT: switching may change the available schemas, tables and permissions. Examine the schema again after switching.)";

std::int64_t port_or_default(std::int64_t p) { return p == 0 ? 5432 : p; }

std::string session_key(const mcp::Context& ctx) { return ctx.token_hash.empty() ? "default" : ctx.token_hash; }

std::vector<config::NamedDatabaseConfig> accessible(const mcp::Context& ctx, database::ClientManager& manager,
                                                    const auth::DatabaseAccessChecker* access) {
    auto all = manager.GetDatabaseConfigs();
    if (access != nullptr) all = access->GetAccessibleDatabases(ctx, all);
    std::erase_if(all, [](const auto& db) { return !db.IsAllowedForLLMSwitching(); });
    return all;
}

}  // namespace

void populateHostFields(json::Object& o, const config::NamedDatabaseConfig& db) {
    if (db.hosts.empty()) {
        o["host"] = db.host;
        o["port"] = port_or_default(db.port);
        return;
    }
    o["host"] = db.hosts.front().host;
    o["port"] = port_or_default(db.hosts.front().port);
    json::Array hosts;
    for (const auto& h : db.hosts) hosts.push_back(json::object({{"host", h.host}, {"port", port_or_default(h.port)}}));
    o["hosts"] = std::move(hosts);
    if (!db.target_session_attrs.empty()) o["target_session_attrs"] = db.target_session_attrs;
}

Tool ListDatabaseConnectionsTool(database::ClientManager& manager, const auth::DatabaseAccessChecker* access) {
    mcp::Tool def;
    def.name = "list_database_connections";
    def.description = kListDescription;
    def.inputSchema.properties = json::Object{};
    Handler handler = [&manager, access](const mcp::Context& ctx,
                                         const json::Object&) -> tellan::Result<mcp::ToolResponse> {
        auto key = session_key(ctx);
        auto list = accessible(ctx, manager, access);
        auto current = manager.GetCurrentDatabase(key);
        if (current.empty()) current = manager.GetDefaultDatabaseName();
        bool listed = std::any_of(list.begin(), list.end(), [&](const auto& db) { return db.name == current; });
        json::Array entries;
        for (const auto& db : list) {
            json::Object o{{"name", db.name}, {"database", db.database}, {"allow_writes", db.allow_writes}};
            populateHostFields(o, db);
            o["status"] = manager.IsConnected(key, db.name) ? "connected" : "unavailable";
            entries.push_back(std::move(o));
        }
        json::Object out{{"databases", std::move(entries)}, {"current", listed ? current : std::string()}};
        return mcp::NewToolSuccess(jsontext::EncodeIndent(json::Value(std::move(out))));
    };
    return {std::move(def), std::move(handler)};
}

Tool SelectDatabaseConnectionTool(const config::Config& cfg, database::ClientManager& manager,
                                  const auth::DatabaseAccessChecker* access) {
    mcp::Tool def;
    def.name = "select_database_connection";
    def.description = kSelectDescription;
    def.inputSchema.properties = json::object(
        {{"name", json::object({{"type", "string"},
                                {"description", "Name of the database connection to switch to (from "
                                                "list_database_connections)"}})}});
    def.inputSchema.required = {"name"};
    Handler handler = [&cfg, &manager, access](const mcp::Context& ctx,
                                               const json::Object& args) -> tellan::Result<mcp::ToolResponse> {
        auto name = StringArg(args, "name");
        if (!name) return mcp::NewToolError("Missing or invalid 'name' parameter");
        // Unknown and forbidden names get the same answer.
        auto refused = mcp::NewToolError(fmt::format("Access denied to database '{}'", *name));
        const auto* db = cfg.GetDatabaseByName(*name);
        if (db == nullptr) return refused;
        if (access != nullptr) {
            if (ctx.is_api_token) {
                auto bound = access->GetBoundDatabase(ctx);
                if (!bound.empty() && bound != *name) return refused;
            } else if (!access->CanAccessDatabase(ctx, *db)) {
                return refused;
            }
        }
        if (!db->IsAllowedForLLMSwitching()) return refused;
        auto key = session_key(ctx);
        if (auto client = manager.GetClientForDatabase(key, *name); !client) {
            return mcp::NewToolError(
                fmt::format("Failed to connect to database '{}': {}", *name, client.error().message));
        }
        if (auto r = manager.SetCurrentDatabase(key, *name); !r) {
            return mcp::NewToolError(fmt::format("Failed to switch database: {}", r.error().message));
        }
        json::Object out{{"success", true},
                         {"message", "Switched to database: " + *name},
                         {"current", *name},
                         {"database", db->database},
                         {"allow_writes", db->allow_writes}};
        populateHostFields(out, *db);
        return mcp::NewToolSuccess(jsontext::EncodeIndent(json::Value(std::move(out))));
    };
    return {std::move(def), std::move(handler)};
}

}  // namespace movrel::tools
