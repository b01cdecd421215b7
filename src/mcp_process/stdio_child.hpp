// Starting the child of a stdio MCP server: node, npm and npx commands resolved to a Node.js
// program and its npm script, the child's environment from nothing, its PATH led by the
// node folder, and the child started on piped streams as an MCP transport.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcp_client/client.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/records/extension_records.hpp"

namespace tellan::mcp_process {

namespace fs = std::filesystem;

struct ResolvedCommand {
    process::Launch command;       // argv only; environment and folder are set later
    std::optional<fs::path> node_dir;  // the folder of the node program that runs it
};

// Which program really starts: a bare node runs the agent runtime's node; npm and npx (bare,
// or named with a folder) run node with the npm script as first argument.
Result<ResolvedCommand> mcp_node_runtime_resolve(const std::string& command, const std::vector<std::string>& args,
                                                 const std::optional<fs::path>& agent_runtime_dir,
                                                 const fs::path& work_dir);

// The node program and the script "npm" or "npx" of a folder: F/node with F/npm/bin/N-cli.js
// (agent runtime layout), or F/node with F/../lib/node_modules/npm/bin/N-cli.js, or Debian's
// /usr/bin/node with /usr/share/nodejs/npm/bin/N-cli.js (installation layouts). Links are
// followed; both must end at regular files.
Result<std::pair<fs::path, fs::path>> npm_script_locate(const fs::path& folder, std::string_view script,
                                                        bool agent_layout);

// The first folder of the program's PATH that holds a complete installation.
std::optional<std::pair<fs::path, fs::path>> path_node_search(std::string_view script);

// The child's environment: PATH, HOME, USER, LOGNAME, LANG, LC_*, TZ, TMPDIR and the XDG
// config, cache and data folders of the program's environment where set, then the settings'
// `envVars` where set, then the secret's values. The bridge secret's variable never passes.
std::vector<std::pair<std::string, std::string>> mcp_child_environment(const records::McpServerSettings& settings,
                                                                      const records::ConnectorSecret& secret);

// Puts `node_dir` in front of the PATH of the command's environment.
Result<void> mcp_stdio_command_resolve(process::Launch& command, const std::optional<fs::path>& node_dir);

// Starts the child on piped input and output (its errors go nowhere), in its own process
// group, killed with the program; the error is the system's text.
std::expected<std::unique_ptr<mcp::Transport>, std::string> mcp_child_spawn(process::Launch command);

// The whole preparation of a connector's stdio child: working folder (the base folder, or
// `cwd` joined to it), resolution, environment and PATH.
Result<process::Launch> mcp_stdio_launch(const std::string& command, const std::vector<std::string>& args,
                                         const records::McpServerSettings& settings,
                                         const records::ConnectorSecret& secret,
                                         const std::optional<fs::path>& agent_runtime_dir, const fs::path& base_dir);

}  // namespace tellan::mcp_process
