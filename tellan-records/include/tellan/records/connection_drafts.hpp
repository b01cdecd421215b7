// Connection drafts as the web view and the agent send them: PostgreSQL, SQL, 3D Tiles and
// online-service connections. The readers check form only; the members marked secret go to
// the credential store, never into a stored record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/json/record.hpp"

namespace tellan::records {

// Carries connection settings between JSON and plain value structs, one struct for each sort of
// connection. Each struct is paired with a constexpr `json_record` overload, picked by its
// `json::tag` type, that binds JSON keys to member pointers and sets how unknown keys and left-out
// members are treated. A new member therefore has to be added in both places. No rule here ties
// one member to another, so a draft can read without error and still hold a combination that
// cannot be used.
struct DatabaseDraft {
    std::string name;
    std::string host;
    // The type limits this to 0 to 65535. A port sent as 0 looks the same as this initial value.
    std::uint16_t port = 0;
    std::string database;
    std::string user;
    std::string password;  // secret
    std::string sslMode;
    std::optional<std::string> sslRootCert;
    std::optional<std::string> sslClientCert;
    std::optional<std::string> sslClientKey;          // secret
    std::optional<std::string> sslClientKeyPassword;  // secret
    std::optional<std::string> sslClientBundle;       // secret
    friend bool operator==(const DatabaseDraft&, const DatabaseDraft&) = default;
};
constexpr auto json_record(json::tag<DatabaseDraft>) {
    using namespace json::decl;
    using D = DatabaseDraft;
    // With `skipping`, a key that no field claims is passed over; the other three records here
    // refuse it. Field order is also the position in the array form, so reordering changes what
    // such input means.
    return record<D>("DatabaseDraft", skipping, field("name", &D::name), field("host", &D::host),
                     field("port", &D::port), field("database", &D::database), field("user", &D::user),
                     field("password", &D::password), field("sslMode", &D::sslMode),
                     field("sslRootCert", &D::sslRootCert), field("sslClientCert", &D::sslClientCert),
                     field("sslClientKey", &D::sslClientKey), field("sslClientKeyPassword", &D::sslClientKeyPassword),
                     field("sslClientBundle", &D::sslClientBundle));
}

struct SqlConnectionDraft {
    std::string name;
    std::string kind;
    std::optional<std::string> host;
    // Unlike the plain port of `DatabaseDraft`, an absent port stays distinct from 0.
    std::optional<std::uint16_t> port;
    std::optional<std::string> database;
    std::optional<std::string> user;
    std::optional<std::string> relativePath;
    std::optional<std::string> sslMode;
    // Not optional, but defaulted in the record: a draft without the key and one with "" both end
    // up with empty text.
    std::string password;  // secret
    std::optional<std::string> sslRootCert;
    std::optional<std::string> sslClientCert;
    std::optional<std::string> sslClientKey;          // secret
    std::optional<std::string> sslClientKeyPassword;  // secret
    std::optional<std::string> sslClientBundle;       // secret
    bool clientCertificate = false;
    // A draft that leaves `authMode` off keeps this value, so changing it changes what such drafts
    // mean.
    std::string authMode = "password";
    std::optional<std::string> domain;
    friend bool operator==(const SqlConnectionDraft&, const SqlConnectionDraft&) = default;
};
constexpr auto json_record(json::tag<SqlConnectionDraft>) {
    using namespace json::decl;
    using D = SqlConnectionDraft;
    // `rejecting` makes a misspelt key such as "sslmode" an error instead of a silently lost
    // setting.
    return record<D>("SqlConnectionDraft", rejecting, field("name", &D::name), field("kind", &D::kind), field("host", &D::host),
                     field("port", &D::port), field("database", &D::database), field("user", &D::user),
                     field("relativePath", &D::relativePath), field("sslMode", &D::sslMode),
                     field("password", &D::password).defaulted(), field("sslRootCert", &D::sslRootCert),
                     field("sslClientCert", &D::sslClientCert), field("sslClientKey", &D::sslClientKey),
                     field("sslClientKeyPassword", &D::sslClientKeyPassword),
                     field("sslClientBundle", &D::sslClientBundle),
                     field("clientCertificate", &D::clientCertificate).defaulted(),
                     field("authMode", &D::authMode).defaulted(), field("domain", &D::domain));
}

// A 3D Tiles connection: names the secrets it needs, never their values.
struct ConnectionDraft {
    std::string name;
    std::string kind;  // "direct", "mvt" or "cesiumIon"
    // Independent of `assetId`: the reader takes both, either or neither, whatever `kind` says.
    std::optional<std::string> tilesetUrl;
    std::optional<std::uint64_t> assetId;
    std::vector<std::string> requiredHeaders;
    std::vector<std::string> requiredQuery;
    friend bool operator==(const ConnectionDraft&, const ConnectionDraft&) = default;
};
constexpr auto json_record(json::tag<ConnectionDraft>) {
    using namespace json::decl;
    using D = ConnectionDraft;
    // A "headers" object with values is refused as an unknown key, which keeps this draft to names
    // only.
    return record<D>("ConnectionDraft", rejecting, field("name", &D::name), field("kind", &D::kind),
                     field("tilesetUrl", &D::tilesetUrl), field("assetId", &D::assetId),
                     field("requiredHeaders", &D::requiredHeaders).defaulted(),
                     field("requiredQuery", &D::requiredQuery).defaulted());
}

struct OnlineConnectionDraft {
    std::string name;
    std::string url;
    // Names are compared byte for byte, so "Accept" and "accept" are two entries.
    std::map<std::string, std::string> headers;  // secret values
    friend bool operator==(const OnlineConnectionDraft&, const OnlineConnectionDraft&) = default;
};
constexpr auto json_record(json::tag<OnlineConnectionDraft>) {
    using namespace json::decl;
    using D = OnlineConnectionDraft;
    // Leaving `headers` off gives an empty map, the same as sending {}.
    return record<D>("Draft", rejecting, field("name", &D::name), field("url", &D::url),
                     field("headers", &D::headers).defaulted());
}

}  // namespace tellan::records
