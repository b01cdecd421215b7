// What the user and the agent do with SQL connections: test and save a draft, connect from a
// request or a workspace connection file, search a saved connection's objects and run one
// read-only query. Every database access starts its own DBHub child, makes one tool call and
// ends it before answering. The bodies are plain functions so that the agent's tools run the
// same code as the commands.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql_connections/client_unlock.hpp"
#include "sql_connections/sql_store.hpp"
#include "sql_connections/tls_session.hpp"
#include "sql_mcp/sql_mcp.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/records/connection_drafts.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::sql_connections {

using records::SqlConnectionDraft;

// Where DBHub and the Node.js that runs it (the agent runtime's) are found (managed state of the program).
struct SqlRuntimeSource {
    std::vector<std::filesystem::path> dbhub_candidates;
    std::string manifest_sha256;
    std::optional<std::filesystem::path> node;  // the agent runtime's Node.js; none: INPUT_RUNTIME_MISSING
};

// The DBHub runtime this build ships: `dbhub-runtime` in the resource folder or beside the
// executable, with the pinned manifest digest.
SqlRuntimeSource shipped_sql_runtime();

// Everything a body needs, for the signed-in user.
struct SqlEnv {
    SqlStore store;
    std::string user_id;
    // The workspace folder of a conversation (its settings' `directory`), or the settings' error.
    std::function<Result<std::filesystem::path>(std::string_view conversation_id)> workspace_dir;
    SqlRuntimeSource runtime;
    UnlockRuntime unlock;
};

// The environment of the signed-in user from the program's managed state; AUTH_REQUIRED when
// nobody is signed in.
Result<SqlEnv> sql_env_of(const app::ManagedState& state);

// A checked draft turned into a new record, its DSN, its TLS session and the undo of its
// stored secrets, ready to be tested.
struct PreparedSqlConnection {
    std::optional<SqlTlsSession> tls;
    std::filesystem::path folder;
    SqlConnection connection;
    std::string password;
    std::string dsn;
    std::filesystem::path runtime;
    bool committed = false;
    const SqlEnv* env = nullptr;
    PreparedSqlConnection() = default;
    // The moved-from value undoes nothing.
    PreparedSqlConnection(PreparedSqlConnection&& other) noexcept;
    PreparedSqlConnection& operator=(PreparedSqlConnection&&) = delete;
    // Uncommitted, removes the identity file and the password of the new id; wipes the secrets.
    ~PreparedSqlConnection();
};

Result<PreparedSqlConnection> prepare_sql_connection_draft(const SqlEnv& env, std::string_view conversation_id,
                                                           const SqlConnectionDraft& draft);
// Stores the password (network kinds) and appends the record; commits the preparation.
Result<void> persist_sql_connection(PreparedSqlConnection& prepared);

struct OpenedSqlConnection {
    std::filesystem::path runtime;
    std::string dsn;
    std::optional<SqlTlsSession> tls;
    ~OpenedSqlConnection();
    OpenedSqlConnection() = default;
    OpenedSqlConnection(OpenedSqlConnection&&) noexcept = default;
};
Result<OpenedSqlConnection> open_saved_sql_connection(const SqlEnv& env, std::string_view connection_id);

// The texts and size cap of one kind of workspace connection file.
struct ConnectionFileTexts {
    std::string_view denied;      // WORKSPACE_DENIED: not a plain relative path
    std::string_view missing;     // INPUT_NOT_FOUND
    std::string_view outside;     // WORKSPACE_DENIED: out of the workspace or too large
    std::string_view unreadable;  // INPUT_READ_FAILED
    std::string_view not_json;    // INPUT_INVALID
    std::size_t max_bytes = 0;
};
// The JSON of a connection file the user put in the workspace: a plain relative path whose
// canonical file lies inside the canonical workspace and fits the cap. Its text is wiped.
Result<json::Value> read_workspace_connection_file(const std::filesystem::path& workspace, std::string_view rel,
                                                   const ConnectionFileTexts& texts);

// The draft of a connect request: secrets cleared unless a workspace connection file names them.
Result<SqlConnectionDraft> read_sql_connect_request(const SqlEnv& env, std::string_view conversation_id,
                                                    const json::Value& request);

bool is_tls_input_error(std::string_view code);
json::Value sql_runtime_descriptor(const sql_mcp::SqlMcpSession& session);
Result<sql_mcp::SqlMcpSession> start_saved_sql_session(const SqlEnv& env, std::string_view connection_id);

// The bodies of the commands and agent tools of the same names.
Result<json::Value> sql_connection_save(const SqlEnv& env, std::string_view conversation_id, SqlConnectionDraft draft);
Result<json::Value> sql_connection_connect(const SqlEnv& env, std::string_view conversation_id,
                                           const json::Value& request);
Result<json::Value> sql_objects_search(const SqlEnv& env, std::string_view connection_id, const json::Value& request);
Result<json::Value> sql_query(const SqlEnv& env, std::string_view connection_id, std::string_view sql);

}  // namespace tellan::sql_connections
