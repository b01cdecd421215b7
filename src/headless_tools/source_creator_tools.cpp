// The source creator's boundary tools in a run without a window: lookups in the offline
// administrative-boundary library, whose found boundaries are saved in the conversation.
#include "headless_tools/source_creator_tools.hpp"

#include "headless_tools/tool_args.hpp"
#include "headless_tools/workspace_tools.hpp"
#include "online_boundary/boundary_lookup.hpp"

namespace tellan::headless_tools {

Result<json::Value> source_creator_boundary_call(const ToolCall& c, const std::string& tool_name,
                                                 const json::Value& arguments,
                                                 const online_boundary::BoundaryLibrary& library) {
    Result<json::Value> result = std::unexpected(tool_unsupported("mcp_call"));
    if (tool_name == "lookup_boundary") result = online_boundary::lookup_boundary_region(arguments, library);
    else if (tool_name == "lookup_boundaries") result = online_boundary::lookup_boundaries_tool(arguments, library);
    else if (tool_name == "lookup_neighbors") result = online_boundary::lookup_neighbors_tool(arguments, library);
    if (!result) return result;
    return tool_boundary_import(c.state(), c.conversation(), tool_name, std::move(*result));
}

Result<json::Value> source_creator_call(const ToolCall& c, const std::string&, const std::string& tool_name,
                                        const json::Value& arguments) {
    return source_creator_boundary_call(c, tool_name, arguments, online_boundary::boundary_library());
}

}  // namespace tellan::headless_tools
