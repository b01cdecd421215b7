// PostGIS layers through the program's own database server (`movrel-pg-mcp-svr`), run as a
// short-lived stdio MCP child for one layer operation: the runtime is verified against the
// digest and configuration built into the program, the connection reaches the child only
// through its environment (a client identity through a lease folder), every statement goes
// through `query_database` wrapped as one Base64 JSON value, and the child ends before the
// answer is returned.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database_tls/client_identity.hpp"
#include "mcp_client/client.hpp"
#include "sql_mcp/child_stderr.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/platform/credential_store.hpp"
#include "tellan/records/input_request.hpp"

namespace tellan::postgis_mcp {

inline constexpr std::string_view kServerExecutable = "movrel-pg-mcp-svr";
inline constexpr std::string_view kServerName = "movrel-postgres-mcp";
inline constexpr std::string_view kServerVersion = "1.1.0";
// The server's configuration: one read-only database `default` without connection fields,
// language-model features off, only query_database, get_schema_info and count_rows on.
extern const std::string_view kServerConfig;
// The digest of the server executable this build ships (empty when it ships none).
extern const std::string_view kServerSha256;

// Where the runtime is and what it must hold.
struct PostgisRuntime {
    std::filesystem::path folder;  // holds the executable and postgres-mcp.yaml
    std::string executable_sha256 = std::string(kServerSha256);
    std::chrono::milliseconds handshake_limit{20'000};
};
// `movrel-runtime` beside the program.
std::optional<PostgisRuntime> shipped_postgis_runtime();

Result<void> postgis_runtime_verify(const PostgisRuntime& runtime);

// One layer operation: a listing without `layer`, else an inspection or a boundary read.
struct LayerOperation {
    std::optional<std::string> layer;
    bool inspect = false;
    std::uint32_t sampleLimit = 5;
    records::Selection selection;
};

// A running server child with its client.
struct PostgisMcpSession {
    std::unique_ptr<mcp::Client> client;
    std::unique_ptr<sql_mcp::ChildStderr> stderr_text;
    std::optional<database_tls::ClientTlsLease> lease;
    std::vector<std::string> tools;
    std::uint32_t tool_calls = 0;
};

// The operation's result with `mcp` set, or {"error": {code, message}}.
json::Value postgis_mcp_run(platform::CredentialStore& credentials, const PostgisRuntime& runtime,
                            const json::Value& connection, const LayerOperation& operation);

Result<json::Value> postgis_layer_operation(PostgisMcpSession& session, const LayerOperation& operation);
Result<json::Value> postgis_query(PostgisMcpSession& session, std::string_view statement);
Result<json::Value> postgis_query_reply_decode(std::string_view text);
CommandError postgis_failure_classify(std::string_view text);
json::Value postgis_runtime_descriptor(const PostgisMcpSession& session);

}  // namespace tellan::postgis_mcp
