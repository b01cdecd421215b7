// The source creator connector's tools that run here: the three boundary lookups. Its other
// tools answer as the unsupported `mcp_call` until their bodies are wired in.
#pragma once

#include <string>

#include "headless_tools/tool_handlers.hpp"

namespace tellan::online_boundary {
struct BoundaryLibrary;
}

namespace tellan::headless_tools {

Result<json::Value> source_creator_boundary_call(const ToolCall& c, const std::string& tool_name,
                                                 const json::Value& arguments,
                                                 const online_boundary::BoundaryLibrary& library);

// The route of `mcp_call` for the connector `builtin-source-creator`.
Result<json::Value> source_creator_call(const ToolCall& c, const std::string& connector_id,
                                        const std::string& tool_name, const json::Value& arguments);

}  // namespace tellan::headless_tools
