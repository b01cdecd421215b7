// The SQL connections of a signed-in account: records in `sql-inputs/<owner key>/
// connections.json` (at most 200), passwords in the credential store under
// `Tellan-SQL-input`, "<owner key>:<connection id>", client identities in the folder's
// `certificates`. A password whose deletion failed is remembered in the folder and deleted
// by the next list or removal of that account.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/platform/credential_store.hpp"
#include "tellan/records/stored_connections.hpp"

namespace tellan::sql_connections {

using records::SqlConnection;

inline constexpr std::string_view kSqlPasswordService = "Tellan-SQL-input";
inline constexpr std::size_t kMaxSqlConnections = 200;

// Where the stores live and the credential store that keeps their secrets.
struct SqlStore {
    std::filesystem::path data_dir;  // the application-data folder
    platform::CredentialStore* credentials = nullptr;
};

// SHA-256 of the user id as 64 lower-case hexadecimal digits.
std::string owner_key(std::string_view user_id);

// `sql-inputs/<owner key>` in the application-data folder, made (0700) on every call.
Result<std::filesystem::path> sql_inputs_dir(const std::filesystem::path& data_dir, std::string_view user_id);

// The password entry of a connection; its secret is not touched.
Result<platform::CredentialEntry> sql_password_entry(platform::CredentialStore* credentials,
                                                     const std::filesystem::path& owner_folder, std::string_view id);

Result<std::vector<SqlConnection>> load_sql_connections(const std::filesystem::path& owner_folder);
// Appends the record; INPUT_TOO_LARGE when 200 are saved.
Result<void> save_sql_connection(const std::filesystem::path& owner_folder, const SqlConnection& connection);
// Removes every record with the id; INPUT_CONNECTION_NOT_FOUND when there is none.
Result<void> remove_sql_connection(const std::filesystem::path& owner_folder, std::string_view id);
// Deletes the connection's identity file; never fails.
void remove_client_identity_file(const std::filesystem::path& owner_folder, std::string_view id);
// The identity file and the password of a connection whose save did not complete; every
// failure is ignored (a password that stays is deleted later).
void forget_connection_secrets(const SqlStore& store, const std::filesystem::path& owner_folder, std::string_view id);

// The listed view of a record: no file root, no certificate text.
struct SqlConnectionView {
    std::string id;
    std::string name;
    std::string kind;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string database;
    std::optional<std::string> user;
    std::optional<std::string> relativePath;
    std::string sslMode;
    bool customCa = false;
    bool clientCertificate = false;
    std::string authMode;
    std::optional<std::string> domain;
    bool readOnly = true;
};
constexpr auto json_record(json::tag<SqlConnectionView>) {
    using namespace json::decl;
    using V = SqlConnectionView;
    return record<V>("SqlConnectionView", skipping, field("id", &V::id), field("name", &V::name),
                     field("kind", &V::kind), field("host", &V::host), field("port", &V::port),
                     field("database", &V::database), field("user", &V::user),
                     field("relativePath", &V::relativePath), field("sslMode", &V::sslMode),
                     field("customCa", &V::customCa), field("clientCertificate", &V::clientCertificate),
                     field("authMode", &V::authMode), field("domain", &V::domain), field("readOnly", &V::readOnly));
}
SqlConnectionView sql_connection_view(const SqlConnection& connection);

struct SqlConnectionList {
    std::vector<SqlConnectionView> connections;
};
constexpr auto json_record(json::tag<SqlConnectionList>) {
    using namespace json::decl;
    return record<SqlConnectionList>("SqlConnectionList", skipping,
                                     field("connections", &SqlConnectionList::connections));
}

// The bodies of the command and agent tool `sql_connections_list` and of the command
// `sql_connection_remove`, for the signed-in user id.
Result<SqlConnectionList> sql_connections_list(const SqlStore& store, std::string_view user_id);
Result<void> sql_connection_remove(const SqlStore& store, std::string_view user_id, std::string_view id);

// The first saved record with the id, or INPUT_CONNECTION_NOT_FOUND.
Result<SqlConnection> find_sql_connection(const std::filesystem::path& owner_folder, std::string_view id);

}  // namespace tellan::sql_connections
