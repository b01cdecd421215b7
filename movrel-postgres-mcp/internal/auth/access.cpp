// Database access checks.
#include "auth/access.hpp"

#include <algorithm>

namespace movrel::auth {
namespace {

// Decides which configured databases a request reaches. Stdio mode or disabled authentication
// opens them all; otherwise API tokens go by their binding and users by the entry's user list,
// where an empty list admits every named user. The single check and the list filter apply the same
// rules and must be changed together, or a listed database could be refused on selection.
bool user_allowed(const config::NamedDatabaseConfig& db, const std::string& user) {
    return db.available_to_users.empty() ||
           std::find(db.available_to_users.begin(), db.available_to_users.end(), user) != db.available_to_users.end();
}

}  // namespace

std::string DatabaseAccessChecker::GetBoundDatabase(const mcp::Context& ctx) const {
    if (!ctx.is_api_token || ctx.token_hash.empty() || tokens_ == nullptr) return {};
    auto token = tokens_->GetTokenByHash(ctx.token_hash);
    if (!token) return {};
    // A token stored without a database is bound to the first configured one, asked for at each
    // call.
    if (token->Database.empty() && first_database_) return first_database_();
    return token->Database;
}

bool DatabaseAccessChecker::CanAccessDatabase(const mcp::Context& ctx, const config::NamedDatabaseConfig& db) const {
    if (is_stdio_ || !auth_enabled_) return true;
    if (ctx.is_api_token) {
        auto bound = GetBoundDatabase(ctx);
        return bound.empty() || bound == db.name;
    }
    // A request without a user name is refused even for entries with an empty user list.
    if (ctx.username.empty()) return false;
    return user_allowed(db, ctx.username);
}

std::vector<config::NamedDatabaseConfig> DatabaseAccessChecker::GetAccessibleDatabases(
    const mcp::Context& ctx, const std::vector<config::NamedDatabaseConfig>& dbs) const {
    if (is_stdio_ || !auth_enabled_) return dbs;
    if (ctx.is_api_token) {
        auto bound = GetBoundDatabase(ctx);
        if (bound.empty()) return dbs;
        for (const auto& db : dbs) {
            if (db.name == bound) return {db};
        }
        return {};
    }
    if (ctx.username.empty()) return {};
    std::vector<config::NamedDatabaseConfig> out;
    for (const auto& db : dbs) {
        if (user_allowed(db, ctx.username)) out.push_back(db);
    }
    return out;
}

}  // namespace movrel::auth
