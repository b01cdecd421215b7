// read_resource: the MCP resources for clients that can only call tools.
#include <fmt/format.h>

#include "tools/registry.hpp"

namespace movrel::tools {
namespace {

// Gives clients that can call tools but not native resource endpoints a way to list and read MCP
// resources. ReadResourceTool pairs a tool definition, built from the description text, with a
// handler that forwards to the resource provider it was given. A call either formats the
// provider's listing as plain text or passes one URI to Read and hands the contents back as the
// tool's response. The tool keeps no state beyond the provider pointer.
constexpr const char* kReadResourceDescription = R"(Read MCP resources via tool interface (backward compatibility).

<important>
This tool exists for older MCP clients. Modern clients should use the native resources/read endpoint, which is more efficient and follows MCP standards.
</important>

<usecase>
Use read_resource when:
- Your MCP client does not support resources/read
- You want resource content as tool output
- You work in tool-only workflows
- You are testing or debugging resource access
</usecase>

<available_resources>
1. pg://system_info
   - PostgreSQL version, operating system and architecture
   - Connection details: host, port, user, database
   - Platform information for compatibility checks
</available_resources>

<alternatives>
- For schema details use get_schema_info: columns, types, constraints and descriptions; filters schema_name, table_name and vector_tables_only; TSV format for token efficiency
- Native resources/read where the client supports it: a more efficient pull model, better caching, the standard MCP approach
</alternatives>

<usage>
List all resources: read_resource(list=true)
Read one resource: read_resource(uri="pg://system_info")
</usage>)";

}  // namespace

// The handler captures the raw reader pointer, so the provider must outlive the returned tool. A
// null reader is accepted: listing then yields just the heading, and reading reports the resource
// as not found.
Tool ReadResourceTool(mcp::ResourceProvider* reader) {
    mcp::Tool def;
    def.name = "read_resource";
    def.description = kReadResourceDescription;
    def.inputSchema.properties = json::object(
        {{"uri", json::object({{"type", "string"},
                               {"description", "The URI of the resource to read. Example: 'pg://system_info'"}})},
         {"list", json::object({{"type", "boolean"},
                                {"description", "Optional: if true, list all available resources with their full "
                                                "descriptions instead of reading a specific one"}})}});
    Handler handler = [reader](const mcp::Context& ctx, const json::Object& args) -> tellan::Result<mcp::ToolResponse> {
        auto list = args.find("list");
        // Listing wins over uri when both are given. Only a JSON boolean true counts; the string
        // "true" falls through to the uri path.
        if (list != args.end() && list->second.is_bool() && list->second.as_bool()) {
            std::string text = "Available Resources:\n====================\n\n";
            if (reader != nullptr) {
                for (const auto& r : reader->List()) {
                    text += fmt::format("URI: {}\nName: {}\nDescription: {}\nMIME Type: {}\n\n", r.uri, r.name,
                                        r.description, r.mimeType);
                }
            }
            return mcp::NewToolSuccess(std::move(text));
        }
        auto uri = StringArg(args, "uri");
        // StringArg also returns nothing for an empty or non-string uri, so those get this same
        // message.
        if (!uri) {
            return mcp::NewToolError(
                "Error: 'uri' parameter is required. Provide a resource URI (e.g., 'pg://system_info') or use "
                "'list': true to see all available resources.");
        }
        if (reader == nullptr) return mcp::NewToolError("Resource not found: " + *uri);
        auto content = reader->Read(ctx, *uri);
        if (!content) {
            // The not-found code is singled out so that the reply names the URI, with the same
            // wording as for a null reader; other failures pass on the provider's own message.
            if (content.error().code == mcp::ErrResourceNotFound.code) {
                return mcp::NewToolError("Resource not found: " + *uri);
            }
            return mcp::NewToolError("Error reading resource: " + content.error().message);
        }
        mcp::ToolResponse out;
        out.content = std::move(content->contents);
        return out;
    };
    return {std::move(def), std::move(handler)};
}

}  // namespace movrel::tools
