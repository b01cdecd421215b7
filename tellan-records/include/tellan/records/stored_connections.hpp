// Saved connections as they are stored and listed: SQL and database connections, online
// services with their secret part kept apart, and 3D Tiles connections with theirs. None of
// the stored forms holds a secret.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/json/record.hpp"

namespace tellan::records {

inline constexpr std::size_t kConnectionsFileMaxBytes = 4 * 1024 * 1024;

// Stored in connections.json of the SQL inputs; the password and client identity never are.
struct SqlConnection {
    std::string id;
    std::string name;
    std::string kind;  // "mysql", "sqlserver", "sqlite", "oracle"
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string database;
    std::optional<std::string> user;
    std::optional<std::string> relativePath;
    std::optional<std::string> fileRoot;
    std::string sslMode;
    std::optional<std::string> sslRootCert;
    bool clientCertificate = false;
    std::string authMode = "password";
    std::optional<std::string> domain;
    friend bool operator==(const SqlConnection&, const SqlConnection&) = default;
};
constexpr auto json_record(json::tag<SqlConnection>) {
    using namespace json::decl;
    using C = SqlConnection;
    return record<C>("Connection", skipping, field("id", &C::id), field("name", &C::name), field("kind", &C::kind),
                     field("host", &C::host), field("port", &C::port), field("database", &C::database),
                     field("user", &C::user), field("relativePath", &C::relativePath), field("fileRoot", &C::fileRoot),
                     field("sslMode", &C::sslMode), field("sslRootCert", &C::sslRootCert),
                     field("clientCertificate", &C::clientCertificate).defaulted(),
                     field("authMode", &C::authMode).defaulted(), field("domain", &C::domain));
}

// Stored in connections.json of the data inputs; the password and the root certificate
// material live in the credential store.
struct DatabaseConnection {
    std::string id;
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::string database;
    std::string user;
    std::string sslMode;
    std::optional<std::string> databaseType;
    std::optional<std::string> sslRootCertPath;
    bool clientCertificate = false;
    friend bool operator==(const DatabaseConnection&, const DatabaseConnection&) = default;
};
constexpr auto json_record(json::tag<DatabaseConnection>) {
    using namespace json::decl;
    using C = DatabaseConnection;
    return record<C>("DatabaseConnection", skipping, field("id", &C::id), field("name", &C::name),
                     field("host", &C::host), field("port", &C::port), field("database", &C::database),
                     field("user", &C::user), field("sslMode", &C::sslMode), field("databaseType", &C::databaseType),
                     field("sslRootCertPath", &C::sslRootCertPath),
                     field("clientCertificate", &C::clientCertificate).defaulted());
}

// An online service connection: `url` without its secret query parameters, and the names of
// the headers whose values are secrets.
struct OnlineConnection {
    std::string id;
    std::string name;
    std::string url;
    std::vector<std::string> headerNames;
    friend bool operator==(const OnlineConnection&, const OnlineConnection&) = default;
};
constexpr auto json_record(json::tag<OnlineConnection>) {
    using namespace json::decl;
    using C = OnlineConnection;
    return record<C>("Connection", skipping, field("id", &C::id), field("name", &C::name), field("url", &C::url),
                     field("headerNames", &C::headerNames));
}

// The secret part of an online connection, kept in the credential store.
struct OnlineConnectionSecret {
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> query;
    friend bool operator==(const OnlineConnectionSecret&, const OnlineConnectionSecret&) = default;
};
constexpr auto json_record(json::tag<OnlineConnectionSecret>) {
    using namespace json::decl;
    using S = OnlineConnectionSecret;
    return record<S>("OnlineConnectionSecret", skipping, field("headers", &S::headers), field("query", &S::query));
}

// Whether a query parameter name holds a secret (ASCII case ignored).
bool is_secret_query_name(std::string_view name);

// A service address split into what may be stored and its secret query parameters (by name
// as written, decoded). None when the address is not an absolute URL.
struct SplitServiceUrl {
    std::string url;
    std::map<std::string, std::string> secret_query;
};
std::optional<SplitServiceUrl> split_secret_query(std::string_view url);

struct Tiles3dConnection {
    std::string id;
    std::string revision;
    std::string name;
    std::string kind;  // "direct", "mvt" or "cesiumIon"
    std::optional<std::string> tilesetUrl;
    std::optional<std::uint64_t> assetId;
    std::vector<std::string> requiredHeaders;
    std::vector<std::string> requiredQuery;
    bool credentialReady = false;
    friend bool operator==(const Tiles3dConnection&, const Tiles3dConnection&) = default;
};
constexpr auto json_record(json::tag<Tiles3dConnection>) {
    using namespace json::decl;
    using C = Tiles3dConnection;
    return record<C>("Connection", skipping, field("id", &C::id), field("revision", &C::revision),
                     field("name", &C::name), field("kind", &C::kind), field("tilesetUrl", &C::tilesetUrl),
                     field("assetId", &C::assetId), field("requiredHeaders", &C::requiredHeaders),
                     field("requiredQuery", &C::requiredQuery).defaulted(),
                     field("credentialReady", &C::credentialReady));
}

// The secret part of a 3D Tiles connection, kept in the credential store.
struct Tiles3dSecrets {
    std::optional<std::string> token;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<std::map<std::string, std::string>> query;
    friend bool operator==(const Tiles3dSecrets&, const Tiles3dSecrets&) = default;
};
constexpr auto json_record(json::tag<Tiles3dSecrets>) {
    using namespace json::decl;
    using S = Tiles3dSecrets;
    return record<S>("Secrets", skipping, field("token", &S::token), field("headers", &S::headers),
                     field("query", &S::query));
}

}  // namespace tellan::records
