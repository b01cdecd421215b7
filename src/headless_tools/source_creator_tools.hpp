// The route of `mcp_call` to the source creator in a run without a window: the skill gate,
// the argument limit, the tool under its time limit and the boundary import of its result.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "app/command_table.hpp"
#include "headless_tools/tool_handlers.hpp"
#include "tellan/base/http/guarded_fetch.hpp"

namespace tellan::online_boundary {
struct BoundaryLibrary;
}
namespace tellan::mcp_credentials {
struct ExtensionState;
}

namespace tellan::headless_tools {

inline constexpr std::size_t kSourceArgumentLimit = 4096;  // bytes of compact JSON
inline constexpr std::chrono::seconds kSourceToolLimit{40};

// One tool of the source creator, run on its own thread: it gets its own copies of the name
// and arguments, since a run past the limit is left to finish alone.
using SourceCreatorTool = std::function<Result<json::Value>(const std::string& tool_name, const json::Value& arguments)>;

// The source creator's tool `tool_name` with lookups in `library`, outside reads through
// `fetch` and the Wayback catalogue cached in `wayback_folder`; SOURCE_TOOL_NOT_FOUND for a
// name the source creator does not offer.
Result<json::Value> run_source_creator_tool(const std::string& tool_name, const json::Value& arguments,
                                            const online_boundary::BoundaryLibrary& library,
                                            const http::GuardedFetchOptions& fetch = {},
                                            const std::filesystem::path& wayback_folder = {});

// The route with its tool and time limit given; the answer is {connectorId, kind, toolName,
// result}.
Result<json::Value> source_creator_route(const ToolCall& c, const std::string& connector_id,
                                         const std::string& tool_name, const json::Value& arguments,
                                         SourceCreatorTool tool, std::chrono::milliseconds limit);

// The web view's `source_creator_call`: the enabling check, the argument limit and the tool
// under its time limit; the tool's answer unchanged.
Result<json::Value> call_source_creator_tool(const mcp_credentials::ExtensionState& state, const std::string& tool_name,
                                            const json::Value& arguments, SourceCreatorTool tool,
                                            std::chrono::milliseconds limit);
Result<json::Value> source_creator_call_command(app::CommandContext& ctx,
                                                app::Managed<mcp_credentials::ExtensionState> state,
                                                std::string toolName, json::Value arguments);

// The web view's `source_thumbnail_metadata`: `inspect_source` of {url, thumbnail: true} under
// the argument and time limits, without the enabling check.
Result<json::Value> source_thumbnail_metadata(const std::string& url, SourceCreatorTool tool,
                                              std::chrono::milliseconds limit);
Result<json::Value> source_thumbnail_metadata_command(app::CommandContext& ctx, std::string url);

// The route of `mcp_call` for the connector `builtin-source-creator`.
Result<json::Value> source_creator_call(const ToolCall& c, const std::string& connector_id,
                                        const std::string& tool_name, const json::Value& arguments);

}  // namespace tellan::headless_tools
