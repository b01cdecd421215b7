// The database connections of data inputs: records in `data-inputs/<owner key>/
// connections.json` (no secret), passwords in the credential store under
// `Tellan-data-input-postgis`, "<owner key>:<connection id>", the CA bundle as
// `certificates/<id>.pem` and a client identity as `certificates/<id>.client-tls`. A
// connection is saved only after the database answered a listing; whatever was written for
// a refused one is removed again.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postgis_mcp/postgis_mcp.hpp"
#include "sql_connections/client_unlock.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/platform/credential_store.hpp"
#include "tellan/records/connection_drafts.hpp"
#include "tellan/records/input_request.hpp"
#include "tellan/records/stored_connections.hpp"

namespace tellan::data_inputs {

using records::DatabaseConnection;
using records::DatabaseDraft;

inline constexpr std::string_view kPasswordService = "Tellan-data-input-postgis";

// `data-inputs/<SHA-256 of the user id>` in the application-data folder, made (0700); stale
// TLS session folders and staging folders are swept on the way.
Result<std::filesystem::path> data_inputs_folder(const std::filesystem::path& data_dir, std::string_view user_id);

Result<std::vector<DatabaseConnection>> load_data_input_connections(const std::filesystem::path& folder);
Result<void> add_data_input_connection(const std::filesystem::path& folder, const DatabaseConnection& connection);
Result<DatabaseConnection> remove_data_input_connection(const std::filesystem::path& folder, std::string_view id);

// The password entry of a connection; its secret is not touched.
Result<platform::CredentialEntry> data_input_secret_entry(platform::CredentialStore* credentials,
                                                          const std::filesystem::path& folder, std::string_view id);

// The connection's record, its password and, with a client identity, `tlsRoot`.
json::Value data_input_secret_payload(const std::filesystem::path& folder, const DatabaseConnection& connection,
                                      const std::string& password);

// None for a blank text; else the saved file's path, or INPUT_TLS_INVALID for a text that is
// too large, holds a private key or no certificate.
Result<std::optional<std::string>> save_connection_ca_bundle(const std::filesystem::path& folder, std::string_view id,
                                                             const std::optional<std::string>& pem);

bool is_tls_input_error(std::string_view code);

// What the database bodies need, for the signed-in user.
struct DatabaseEnv {
    std::filesystem::path folder;  // the account's data-inputs folder
    platform::CredentialStore* credentials = nullptr;
    postgis_mcp::PostgisRuntime runtime;
    // Where encrypted client keys and bundles are opened.
    sql_connections::UnlockRuntime unlock;
    // The conversation's workspace folder, for credential files.
    std::function<Result<std::filesystem::path>(std::string_view conversation_id)> workspace_dir;
};

// The draft of a connect request: secrets blanked unless a workspace credential file holds them.
Result<DatabaseDraft> connection_draft_from_request(const DatabaseEnv& env, std::string_view conversation_id,
                                                    const json::Value& request);

// The bodies of the commands (and agent tools) of the same names.
Result<json::Value> data_connection_save(const DatabaseEnv& env, DatabaseDraft draft);
Result<json::Value> data_connection_connect(const DatabaseEnv& env, std::string_view conversation_id,
                                            const json::Value& request);
Result<json::Value> data_layer_inspect(const DatabaseEnv& env, std::string_view connection_id, const std::string& layer,
                                       std::uint32_t limit, records::Selection selection);
Result<json::Value> data_connections_list(const DatabaseEnv& env);
Result<void> data_connection_remove(const DatabaseEnv& env, std::string_view connection_id);

// A saved connection read through the database server: the layer when one is named, else
// the listing; the server's failures come back in the answer's `error`.
Result<json::Value> database_layer_read(const DatabaseEnv& env, std::string_view connection_id,
                                        const records::InputRequest& request);

}  // namespace tellan::data_inputs
