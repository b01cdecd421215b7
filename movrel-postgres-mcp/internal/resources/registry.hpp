// The MCP resources: pg://system_info about the caller's database server, and
// the SQL and static resources of the definitions file, each read on the
// database client of the caller's session.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auth/access.hpp"
#include "config/config.hpp"
#include "database/client.hpp"
#include "mcp/protocol.hpp"

namespace movrel::resources {

namespace json = tellan::json;

inline constexpr const char* kSystemInfoURI = "pg://system_info";

struct SystemInfo {
    std::string PostgreSQLVersion, VersionNumber, FullVersion, OperatingSystem, Architecture, Compiler, BitVersion;
    std::string Database, User, Host;
    std::int64_t Port = 0;
    std::string ConnectionName;
    bool AllowWrites = false;
};

// The first seven fields from the text of version() and the two settings.
SystemInfo parseVersionString(const std::string& full, const std::string& version, const std::string& number);
// The record as indented JSON, members in declaration order.
std::string EncodeSystemInfo(const SystemInfo& info);

using ContextAwareHandler =
    std::function<tellan::Result<mcp::ResourceContent>(const mcp::Context&, const database::ClientPtr&)>;

class ContextAwareRegistry : public mcp::ResourceProvider {
public:
    // `access` is present only over HTTP with authentication.
    ContextAwareRegistry(database::ClientManager& manager, bool auth_enabled,
                         const auth::DatabaseAccessChecker* access, const config::Config& cfg);

    std::vector<mcp::Resource> List() override;
    tellan::Result<mcp::ResourceContent> Read(const mcp::Context& ctx, const std::string& uri) override;

    tellan::Result<void> RegisterSQL(const std::string& uri, const std::string& name, const std::string& description,
                                     const std::string& mime_type, const std::string& type, const std::string& sql,
                                     const std::optional<json::Value>& data);
    tellan::Result<void> RegisterStatic(const std::string& uri, const std::string& name,
                                        const std::string& description, const std::string& mime_type,
                                        const std::string& type, const std::string& sql,
                                        const std::optional<json::Value>& data);

private:
    struct Custom {
        mcp::Resource entry;
        ContextAwareHandler handler;
    };
    tellan::Result<database::ClientPtr> getClient(const mcp::Context& ctx);

    database::ClientManager& manager_;
    bool auth_enabled_;
    const auth::DatabaseAccessChecker* access_;
    const config::Config& cfg_;
    std::map<std::string, Custom> custom_;
};

// The built-in resource's handler.
ContextAwareHandler PGSystemInfoResource();

}  // namespace movrel::resources
