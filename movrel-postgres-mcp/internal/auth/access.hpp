// Which configured databases a request may see and use: API tokens by their
// binding, signed-in users by the entries' user lists.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "auth/token_store.hpp"
#include "config/config.hpp"
#include "mcp/protocol.hpp"

namespace movrel::auth {

class DatabaseAccessChecker {
public:
    // first_database names the first configured database, the binding of a
    // token added without one.
    DatabaseAccessChecker(const TokenStore* tokens, bool auth_enabled, bool is_stdio,
                          std::function<std::string()> first_database = {})
        : tokens_(tokens),
          auth_enabled_(auth_enabled),
          is_stdio_(is_stdio),
          first_database_(std::move(first_database)) {}

    bool CanAccessDatabase(const mcp::Context& ctx, const config::NamedDatabaseConfig& db) const;
    std::string GetBoundDatabase(const mcp::Context& ctx) const;
    std::vector<config::NamedDatabaseConfig> GetAccessibleDatabases(
        const mcp::Context& ctx, const std::vector<config::NamedDatabaseConfig>& dbs) const;

private:
    const TokenStore* tokens_;
    bool auth_enabled_;
    bool is_stdio_;
    std::function<std::string()> first_database_;
};

}  // namespace movrel::auth
