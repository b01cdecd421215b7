// Database clients (one per configured database of a session, with one pool per
// connection string and its schema metadata), the client manager that keeps
// every session's clients apart, and the database providers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "database/pool.hpp"
#include "mcp/protocol.hpp"

namespace movrel::database {

struct ColumnInfo {
    std::string ColumnName, DataType, IsNullable, Description;
    bool IsPrimaryKey = false, IsUnique = false;
    std::vector<std::string> ForeignKeyRefs;
    bool IsIndexed = false;
    std::string IsIdentity, DefaultValue;
    bool IsVectorColumn = false;
    int VectorDimensions = 0;
    std::string VectorType;
};

struct TableInfo {
    std::string SchemaName, TableName, TableType, Description;
    bool IsPartitioned = false, IsPartition = false;
    std::shared_ptr<const std::vector<ColumnInfo>> Columns = std::make_shared<std::vector<ColumnInfo>>();
};

using Metadata = std::map<std::string, TableInfo>;

struct ConnectionInfo {
    std::string ConnString;
    std::shared_ptr<Pool> pool;
    Metadata metadata;
    bool MetadataLoaded = false;
    std::chrono::system_clock::time_point MetadataLoadedAt;
    // Statements on this connection run read-only whatever the client allows.
    bool read_only = false;
};

class Client {
public:
    Client() = default;
    Client(std::string conn_str, std::optional<config::NamedDatabaseConfig> db_config);
    ~Client();

    tellan::Result<void> Connect();
    // force_read_only makes this connection read-only even on a client that
    // allows writes.
    tellan::Result<void> ConnectTo(const std::string& conn_str, bool force_read_only = false);
    tellan::Result<void> SetDefaultConnection(const std::string& conn_str, bool force_read_only = false);
    std::string GetDefaultConnection() const;
    bool AllowWrites() const;
    // Whether statements on that connection may write.
    bool AllowWritesFor(const std::string& conn_str) const;
    std::string DisplayName() const;
    std::string ConfiguredHost() const;
    std::int64_t ConfiguredPort() const;
    const std::optional<config::NamedDatabaseConfig>& Config() const { return db_config_; }
    void Close();
    bool IsClosed() const;
    std::shared_ptr<Pool> GetPoolFor(const std::string& conn_str) const;
    std::shared_ptr<Pool> GetPool() const { return GetPoolFor(GetDefaultConnection()); }

    // Schema metadata.
    tellan::Result<void> LoadMetadataFor(const std::string& conn_str);
    tellan::Result<void> LoadMetadata() { return LoadMetadataFor(GetDefaultConnection()); }
    Metadata GetMetadataFor(const std::string& conn_str) const;
    Metadata GetMetadata() const { return GetMetadataFor(GetDefaultConnection()); }
    bool IsMetadataLoadedFor(const std::string& conn_str) const;
    bool IsMetadataLoaded() const { return IsMetadataLoadedFor(GetDefaultConnection()); }
    tellan::Result<void> EnsureMetadataFor(const std::string& conn_str);
    tellan::Result<void> EnsureMetadata() { return EnsureMetadataFor(GetDefaultConnection()); }
    std::uint64_t MetadataLoadAttempts() const { return metadata_load_attempts_.load(); }

private:
    struct Reload {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        tellan::Result<void> err;
    };

    mutable std::shared_mutex mu_;
    std::map<std::string, std::shared_ptr<ConnectionInfo>> connections_;
    std::string default_conn_str_;
    std::string initial_conn_str_;
    std::optional<config::NamedDatabaseConfig> db_config_;
    bool closed_ = false;
    std::map<std::string, std::shared_ptr<Reload>> metadata_reloads_;
    std::atomic<std::uint64_t> metadata_load_attempts_{0};
};

using ClientPtr = std::shared_ptr<Client>;

class ClientManager {
public:
    explicit ClientManager(const std::vector<config::NamedDatabaseConfig>& databases);

    tellan::Result<ClientPtr> GetClientForDatabase(const std::string& key, const std::string& name);
    tellan::Result<void> SetCurrentDatabase(const std::string& key, const std::string& name);
    tellan::Result<void> SetCurrentDatabaseAndCloseOthers(const std::string& key, const std::string& name);
    std::string GetCurrentDatabase(const std::string& key) const;
    std::string GetDefaultDatabaseName() const;
    std::optional<config::NamedDatabaseConfig> GetDatabaseConfig(const std::string& name) const;
    std::vector<config::NamedDatabaseConfig> GetDatabaseConfigs() const;
    void UpdateDatabaseConfigs(const std::vector<config::NamedDatabaseConfig>& databases);
    void RemoveClients(const std::vector<std::string>& keys);
    void CloseAll();
    bool IsConnected(const std::string& key, const std::string& name) const;
    tellan::Result<void> SetClientForDatabase(const std::string& key, const std::string& name, ClientPtr client);

private:
    mutable std::shared_mutex mu_;
    std::map<std::string, std::map<std::string, ClientPtr>> clients_;
    std::map<std::string, config::NamedDatabaseConfig> db_configs_;
    std::map<std::string, std::string> current_db_;
    std::string default_db_name_;
};

class StdioDatabaseProvider : public mcp::DatabaseProvider {
public:
    StdioDatabaseProvider(ClientManager& manager, std::string session_key)
        : manager_(manager), session_key_(std::move(session_key)) {}
    tellan::Result<std::pair<std::vector<mcp::DatabaseInfo>, std::string>> ListDatabases(const mcp::Context&) override;
    tellan::Result<void> SelectDatabase(const mcp::Context&, const std::string& name) override;

private:
    ClientManager& manager_;
    std::string session_key_;
};

// Connection string with its password written as "***".
std::string SanitizeConnStr(const std::string& conn_str);

// What a query's text may ask to connect to.
struct QueryContext {
    std::string CleanedQuery;
    std::string ConnectionString;
    bool SetAsDefault = false;
};
QueryContext ParseQueryForConnection(const std::string& query);

// The configured database that a connection string leads to: the same hosts,
// ports, database and user as the entry's own URL, with no other connection
// settings than the usual ones. None when it names anything else.
std::optional<config::NamedDatabaseConfig> MatchConfiguredDatabase(
    const std::string& conn_str, const std::vector<config::NamedDatabaseConfig>& allowed);

// The "[DATABASE] " line logger, level from MOVREL_DB_LOG_LEVEL.
int DBLogLevel();
void DBLog(int level, const std::string& line);

}  // namespace movrel::database
