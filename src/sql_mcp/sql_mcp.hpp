// DBHub as the SQL connections' MCP child. Each operation starts its own child with the
// connection string only in the child's environment, checks the server's identity and
// tools, makes its tool call and drops the session, which ends the child.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_client/client.hpp"
#include "sql_mcp/child_stderr.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::sql_mcp {

// DBHub's configuration: one source from TELLAN_DBHUB_DSN, a read-only execute_sql of at
// most 500 rows, and search_objects.
extern const std::string_view kDbhubToml;
inline constexpr std::string_view kDbhubEntry = "node_modules/@bytebase/dbhub/dist/index.js";
inline constexpr std::string_view kServerName = "DBHub MCP Server";
inline constexpr std::string_view kServerVersion = "1.4.0";
inline constexpr std::size_t kReplyMaxBytes = 2'097'152;
// The digest of the manifest of the DBHub runtime this build ships (empty when it ships none).
extern const std::string_view kDbhubManifestSha256;

// Checks a DBHub runtime folder: `manifest.json` with the program's pinned digest (so equal
// to the program's copy byte for byte), `dbhub.toml` equal to the program's text, and every
// file the manifest lists with its digest.
Result<void> sql_mcp_runtime_verify(const std::filesystem::path& folder, std::string_view manifest_sha256,
                                    std::string_view toml = kDbhubToml);

// Compares the stamps (device, inode, size, modification time) of every file listed at the
// last verification of the folder with the files now there; run before each start.
Result<void> sql_mcp_runtime_recheck(const std::filesystem::path& folder);

// The first candidate holding `manifest.json`, verified once per process: later calls answer
// the remembered folder without reading it.
Result<std::filesystem::path> sql_mcp_runtime_prepare(const std::vector<std::filesystem::path>& candidates,
                                                      std::string_view manifest_sha256);

// What a DBHub child is started with. The DSN is a secret: it goes only into the child's
// environment and is wiped here after the start.
struct SqlMcpLaunch {
    std::filesystem::path node;         // the Node.js program
    std::filesystem::path runtime_dir;  // the verified DBHub folder
    std::string dsn;
    std::optional<std::filesystem::path> tls_file;  // TELLAN_DBHUB_TLS_FILE
    std::optional<std::filesystem::path> ca_file;   // NODE_EXTRA_CA_CERTS
    std::chrono::milliseconds handshake_limit{25'000};
};

// One running DBHub child with its client. Dropping it ends the child; `held` keeps what
// must outlive the child (the TLS session folder).
struct SqlMcpSession {
    std::unique_ptr<mcp::Client> client;
    std::unique_ptr<ChildStderr> stderr_text;
    std::uint32_t tool_calls = 0;
    std::shared_ptr<void> held;
    json::Value server_info;
    std::string protocol_version;
};

Result<SqlMcpSession> sql_mcp_run(SqlMcpLaunch launch, std::shared_ptr<void> held = {});

// One call of `execute_sql` or `search_objects`: the reply's `data`, or the classified failure.
Result<json::Value> sql_mcp_call_tool(SqlMcpSession& session, std::string_view tool, const json::Value& arguments,
                                      std::chrono::milliseconds limit = std::chrono::seconds(25));

// A failure text of DBHub or of its child's standard error, with DBHub's code when it has one.
CommandError sql_mcp_error_classify(std::string_view text, std::optional<std::string_view> code);

}  // namespace tellan::sql_mcp
