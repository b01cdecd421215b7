// Connection strings of saved SQL connections, as DBHub reads them: the authentication
// modes a kind accepts, the SQLite or GeoPackage file inside the workspace, and the DSN
// itself. The DSN holds the password: callers wipe it when done.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/records/stored_connections.hpp"

namespace tellan::sql_connections {

// The trimmed Windows domain for "windowsDomain" on SQL Server, none for "password";
// INPUT_AUTH_MODE or INPUT_AUTH_CONFIG otherwise.
Result<std::optional<std::string>> check_sql_auth_mode(std::string_view kind, std::string_view auth_mode,
                                                       const std::optional<std::string>& domain);

// The canonical path of a database file given relative to the workspace folder.
Result<std::filesystem::path> resolve_sqlite_file(const std::filesystem::path& root, std::string_view rel);

// kind://user:password@host:port/database?sslmode=disable|require, or sqlite:///path.
Result<std::string> build_sql_dsn(const records::SqlConnection& connection, std::string_view password);

}  // namespace tellan::sql_connections
