// The database provider of HTTP mode: each caller's session is keyed by its
// token hash, and with authentication the access checks decide what it sees.
#pragma once

#include "auth/access.hpp"
#include "database/client.hpp"

namespace movrel::database {

class HTTPDatabaseProvider : public mcp::DatabaseProvider {
public:
    HTTPDatabaseProvider(ClientManager& manager, bool auth_enabled, const auth::DatabaseAccessChecker* access)
        : manager_(manager), auth_enabled_(auth_enabled), access_(access) {}
    tellan::Result<std::pair<std::vector<mcp::DatabaseInfo>, std::string>> ListDatabases(
        const mcp::Context& ctx) override;
    tellan::Result<void> SelectDatabase(const mcp::Context& ctx, const std::string& name) override;

private:
    std::string key(const mcp::Context& ctx) const;
    ClientManager& manager_;
    bool auth_enabled_;
    const auth::DatabaseAccessChecker* access_;
};

}  // namespace movrel::database
