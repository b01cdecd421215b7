// MCP records, the provider interfaces through which the server reaches tools,
// resources, prompts and database selection, and the request context.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jsontext/jsontext.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace movrel::mcp {

namespace json = tellan::json;

// Defines the data passed between the MCP server and its providers, and the interfaces it calls
// them through. A provider gets a request's name or URI, most also its Context, and returns a
// record or a tellan::Result error; the server then turns the record into JSON with the matching
// Write overload or Encode. These two constants are the identity the server reports to clients.
inline constexpr const char* kServerName = "movrel-postgres-mcp";
inline constexpr const char* kServerVersion = "1.1.0";

// Values of one request: empty over standard input and output.
struct Context {
    // Passed to the tracing calls as the token of an HTTP request; requests over standard input
    // are traced with an empty one.
    std::string token_hash;
    std::string ip_address;
    std::string username;
    bool is_api_token = false;
    // Names the trace session of an HTTP request. The standard-input loop uses a session id of its
    // own instead.
    std::string tracing_session_id;
    std::string tracing_request_id;
};

struct ContentItem {
    std::string type = "text";
    std::string text;
};

// With isError set, the call itself still succeeds at protocol level and the content tells what
// went wrong.
struct ToolResponse {
    std::vector<ContentItem> content;
    bool isError = false;
};

struct InputSchema {
    std::string type = "object";
    // Starts as an empty object and not null, so a tool without parameters still gets a
    // "properties" object.
    json::Value properties = json::Object{};
    std::vector<std::string> required;
};

struct ToolAnnotations {
    std::string title;
    // Three states each: unset hints are left out of the output, so false has to be set explicitly
    // to be sent.
    std::optional<bool> readOnlyHint, destructiveHint, idempotentHint, openWorldHint;
};

struct Tool {
    std::string name;
    std::string description;
    InputSchema inputSchema;
    std::optional<ToolAnnotations> annotations;
};

struct Resource {
    std::string uri, name, description, mimeType;
};

// One URI and MIME type for all items; the server repeats both on each item when it answers a
// read.
struct ResourceContent {
    std::string uri, mimeType;
    std::vector<ContentItem> contents;
};

struct PromptArgument {
    std::string name, description;
    bool required = false;
    std::string type;
};

struct Prompt {
    std::string name, description;
    std::vector<PromptArgument> arguments;
};

struct PromptMessage {
    std::string role;
    ContentItem content;
};

struct PromptResult {
    std::string description;
    std::vector<PromptMessage> messages;
};

struct DatabaseInfo {
    std::string name, host;
    std::int64_t port = 0;
    std::string database, user, sslmode;
    bool allow_writes = false;
};

// The error a resource provider returns for an unknown URI.
inline const tellan::CommandError ErrResourceNotFound{"RESOURCE_NOT_FOUND", "resource not found"};

// Execute can fail in two ways: a ToolResponse with isError reaches the client as a result, while
// a failed Result becomes a JSON-RPC error.
class ToolProvider {
public:
    virtual ~ToolProvider() = default;
    // The arguments are a null value, not an empty object, when the request has none.
    virtual tellan::Result<ToolResponse> Execute(const Context& ctx, const std::string& name,
                                                 const json::Value& arguments) = 0;
    virtual std::vector<Tool> List() = 0;
    // The listing used for tools/list; the context lets it depend on the caller.
    virtual std::vector<Tool> ListContext(const Context& ctx) = 0;
};

class ResourceProvider {
public:
    virtual ~ResourceProvider() = default;
    virtual std::vector<Resource> List() = 0;
    // For an unknown URI the error must carry the code of ErrResourceNotFound, as the server
    // compares the code alone.
    virtual tellan::Result<ResourceContent> Read(const Context& ctx, const std::string& uri) = 0;
};

class PromptProvider {
public:
    virtual ~PromptProvider() = default;
    // Takes no Context, so a prompt cannot depend on who asks.
    virtual tellan::Result<PromptResult> Execute(const std::string& name,
                                                 const std::map<std::string, std::string>& arguments) = 0;
    virtual std::vector<Prompt> List() = 0;
};

class DatabaseProvider {
public:
    virtual ~DatabaseProvider() = default;
    // The string beside the list is the name of the current database, sent to the client as
    // "current".
    virtual tellan::Result<std::pair<std::vector<DatabaseInfo>, std::string>> ListDatabases(const Context& ctx) = 0;
    virtual tellan::Result<void> SelectDatabase(const Context& ctx, const std::string& name) = 0;
};

ToolResponse NewToolSuccess(std::string text);
ToolResponse NewToolError(std::string text);
ResourceContent NewResourceSuccess(std::string uri, std::string mime_type, std::string text);
ResourceContent NewResourceError(std::string uri, std::string message);
ResourceContent NewResourceJSONError(std::string uri, const std::string& message, const std::string& code,
                                     bool retryable);

// Record writers, members in their declared order.
void Write(jsontext::Out& out, const ContentItem& v);
void Write(jsontext::Out& out, const ToolResponse& v);
void Write(jsontext::Out& out, const Tool& v);
void Write(jsontext::Out& out, const Resource& v);
void Write(jsontext::Out& out, const ResourceContent& v);
void Write(jsontext::Out& out, const Prompt& v);
void Write(jsontext::Out& out, const PromptResult& v);
void Write(jsontext::Out& out, const DatabaseInfo& v);

// Resolves Write by the type of v, so a new record needs its own overload. The html flag goes to
// the Out constructor: answers use true, trace entries false.
template <class T>
std::string Encode(const T& v, bool html = true) {
    jsontext::Out out(html);
    Write(out, v);
    return out.Take();
}

}  // namespace movrel::mcp
