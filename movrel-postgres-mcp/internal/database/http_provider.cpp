// Database listing and selection over HTTP.
#include "database/http_provider.hpp"

#include <fmt/format.h>

namespace movrel::database {

// Callers share the one "default" session when authentication is off or the context carries no
// token hash, so a selection made by one of them applies to them all.
std::string HTTPDatabaseProvider::key(const mcp::Context& ctx) const {
    return auth_enabled_ && !ctx.token_hash.empty() ? ctx.token_hash : std::string("default");
}

tellan::Result<std::pair<std::vector<mcp::DatabaseInfo>, std::string>> HTTPDatabaseProvider::ListDatabases(
    const mcp::Context& ctx) {
    auto configs = manager_.GetDatabaseConfigs();
    if (access_ != nullptr) configs = access_->GetAccessibleDatabases(ctx, configs);
    std::vector<mcp::DatabaseInfo> out;
    for (const auto& c : configs) out.push_back({c.name, c.host, c.port, c.database, c.user, c.sslmode, c.allow_writes});
    auto current = manager_.GetCurrentDatabase(key(ctx));
    bool listed = false;
    for (const auto& d : out) listed = listed || d.name == current;
    // A current database that the access filter removed, or that is no longer configured, is
    // reported as the first listed one, or as empty when nothing is listed. Only the reply
    // changes, not the manager's stored selection.
    if (!listed) current = out.empty() ? std::string() : out.front().name;
    return std::make_pair(std::move(out), current);
}

tellan::Result<void> HTTPDatabaseProvider::SelectDatabase(const mcp::Context& ctx, const std::string& name) {
    auto entry = manager_.GetDatabaseConfig(name);
    if (!entry) return tellan::fail("DATABASE", fmt::format("database '{}' not found", name));
    // Checked before the manager is touched, so a refused request leaves the session's current
    // database as it was.
    if (access_ != nullptr && !access_->CanAccessDatabase(ctx, *entry)) {
        return tellan::fail("DATABASE", fmt::format("access denied to database '{}'", name));
    }
    return manager_.SetCurrentDatabaseAndCloseOthers(key(ctx), name);
}

}  // namespace movrel::database
