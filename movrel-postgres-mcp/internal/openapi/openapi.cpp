// The document's top level, its shared components and every path.
#include "openapi/openapi.hpp"

#include "mcp/protocol.hpp"
#include "openapi/build.hpp"

#ifndef PGMCP_MAKER_URL
// The #ifndef lets a build pass its own value. BuildSpec is where it is read, as the url of the
// info.contact object.
#define PGMCP_MAKER_URL "https://movrel.example"
#endif
#ifndef PGMCP_LLM_LIBRARY_URL
// Must expand to a string literal, because buildLLMChatStreamPath places it between two literals
// and relies on the preprocessor joining adjacent ones. A pointer variable or a function call here
// would not compile.
#define PGMCP_LLM_LIBRARY_URL "https://movrel.example/movrel-go-llm-lib"
#endif

namespace movrel::openapi {
namespace {

using build::ArrayOf;
using build::SchemaRef;
using build::Strings;
using build::Typed;
using build::With;

// Takes ownership of a finished schema and puts it under the media type key, giving
// {"application/json": {"schema": ...}}. The key is fixed, so a route that answers in another
// format has to build its content object itself, as the streaming chat route does.
json::Value jsonContent(json::Value schema) {
    return json::object({{"application/json", json::object({{"schema", std::move(schema)}})}});
}

// The result carries a content member in each case, so this suits answers with a JSON body. The
// LLM health route, which documents no body, writes its bare description objects by hand instead.
json::Value response(const char* description, json::Value schema) {
    return json::object({{"description", description}, {"content", jsonContent(std::move(schema))}});
}

// The second argument is the name of a component schema, not a schema: "CompactRequest" becomes a
// reference to #/components/schemas/CompactRequest. The body is marked as required. A null
// description leaves that member out, so the object then holds just required and content.
json::Value requestBody(const char* description, const char* schema) {
    json::Object b{{"required", true}, {"content", jsonContent(SchemaRef(schema))}};
    if (description != nullptr) b["description"] = description;
    return b;
}

// The name is the key used in buildParameters, not the header name sent on the wire:
// "AcceptHeader" gives #/components/parameters/AcceptHeader, whose entry in turn names the header
// Accept. The std::string wrapper is needed because two character pointers cannot be joined with
// +.
json::Value parameterRef(const char* name) {
    return json::object({{"$ref", std::string("#/components/parameters/") + name}});
}

// Builds a parameter in full, for use in place or as a shared component. The `in` argument is the
// OpenAPI location, here "query", "path" or "header". OpenAPI demands required = true for a path
// parameter, and this function does not check it.
json::Value parameter(const char* name, const char* in, bool required, const char* description, json::Value schema) {
    return json::object({{"name", name}, {"in", in}, {"required", required}, {"description", description},
                         {"schema", std::move(schema)}});
}

// Adds the two authentication answers to a route's own answers, which must already be a JSON
// object. With {"200"} as input the result holds 200, 401 and 403. Both shared entries use the
// ErrorResponse schema.
json::Value mergeResponses(json::Value responses) {
    auto shared = json::object({
        {"401", response("Missing or invalid authentication token.", SchemaRef("ErrorResponse"))},
        {"403", response("Insufficient permissions.", SchemaRef("ErrorResponse"))},
    });
    // Assignment by key replaces an entry that is already there, so a 401 or 403 passed in by the
    // caller is lost. A route with its own form of either must set it after operation() has
    // returned. Moving out of `shared` is fine because it is a local built anew on each call.
    for (auto& [code, r] : shared.as_object()) responses.as_object()[code] = std::move(r);
    return responses;
}

// An operation; a protected one carries the bearer requirement and the shared
// error responses. `extra` holds description, parameters and request body.
json::Value operation(const char* tag, const char* summary, const char* id, bool protect, json::Object extra,
                      json::Value responses) {
    // The extra members become the base of the operation and the fixed ones are written over them.
    // A tags, summary, operationId or responses key in `extra` would therefore be replaced without
    // notice.
    json::Object op = std::move(extra);
    op["tags"] = Strings({tag});
    op["summary"] = summary;
    // OpenAPI requires operationId to be unique across the whole document, and client generators
    // commonly derive method names from it. Nothing here detects a duplicate, so check the other
    // builders before adding or renaming one.
    op["operationId"] = id;
    // Without protection no security member is written. As BuildSpec sets no document-wide
    // security either, such an operation reads as open to callers without a token. The health,
    // user info and specification routes use this.
    if (protect) {
        // The key BearerAuth has to match the entry under securitySchemes in BuildSpec, or the
        // requirement points at nothing. The empty array is the scope list, which OpenAPI 3.0
        // requires to be empty for an http scheme. The explicit json::Array{} makes it an array
        // and not an empty object.
        op["security"] = json::array({json::object({{"BearerAuth", json::Array{}}})});
        responses = mergeResponses(std::move(responses));
    }
    // Stored after the branch above so that a protected operation gets the merged set. An
    // unprotected one keeps exactly the answers its caller listed.
    op["responses"] = std::move(responses);
    return op;
}

// The revision dates in this text are typed out, as they are in buildMCPPath and buildParameters,
// and are not taken from the version lists in server.hpp. A change to the supported revisions
// means editing these strings as well. The pieces are joined by the preprocessor, so each needs
// its own trailing space.
constexpr const char* kMCPDescription =
    "Accepts a JSON-RPC 2.0 request implementing the Model Context Protocol. Supported methods: initialize, "
    "server/discover, ping, tools/list, tools/call, resources/list, resources/read, prompts/list, prompts/get, "
    "movrel/listDatabases and movrel/selectDatabase. Bearer authentication is required when auth is enabled on the "
    "server. Two protocol revisions share this endpoint. A request whose body carries "
    "_meta.io.modelcontextprotocol/protocolVersion (or, over HTTP, has an MCP-Protocol-Version header) is served under "
    "the current, stateless revision 2026-07-28, which requires the MCP-Protocol-Version and Mcp-Method headers, and "
    "Mcp-Name for tools/call, resources/read and prompts/get, and expects a conforming client to offer both "
    "application/json and text/event-stream in Accept. Any other request is served under the earlier, handshake-based "
    "revision 2024-11-05, which sends none of those headers and negotiates through initialize; initialize exists only "
    "under that earlier revision and is not a method of the current one.";

// The four headers are given by reference, so their wording lives in buildParameters and the keys
// used here must exist there.
json::Value buildMCPPath() {
    json::Object extra{
        {"description", kMCPDescription},
        {"parameters", json::array({parameterRef("MCPProtocolVersionHeader"), parameterRef("McpMethodHeader"),
                                    parameterRef("McpNameHeader"), parameterRef("AcceptHeader")})},
        {"requestBody", requestBody("A JSON-RPC 2.0 request object.", "JSONRPCRequest")},
    };
    // Success, JSON-RPC errors and the early rejections share the JSONRPCResponse schema, so a
    // client can parse 200, 400 and 404 in the same way and tell them apart by the error member.
    // With the two entries that operation() adds, the route ends up documenting 200, 400, 401, 403
    // and 404.
    auto responses = json::object({
        {"200", response("JSON-RPC 2.0 response. This includes a JSON-RPC-level error (for example, a tool's own "
                         "argument validation failure) that is not one of the two rejections documented below.",
                         SchemaRef("JSONRPCResponse"))},
        {"400", response("The request identified itself as the current (2026-07-28) revision -- via body _meta or the "
                         "MCP-Protocol-Version header -- and failed validation before dispatch: a required header is "
                         "missing or does not match the request body (HeaderMismatch, -32020), a required _meta field "
                         "is missing (-32602), or the requested protocol version is not supported "
                         "(UnsupportedProtocolVersion, -32022).",
                         SchemaRef("JSONRPCResponse"))},
        {"404", response("The request identified itself as the current (2026-07-28) revision and named a method that "
                         "revision does not recognize (-32601, Method not found). This includes initialize, which "
                         "exists only under the original (2024-11-05) revision.",
                         SchemaRef("JSONRPCResponse"))},
    });
    return json::object({{"post", operation("MCP", "Send an MCP JSON-RPC 2.0 request", "postMCP", true,
                                            std::move(extra), std::move(responses))}});
}

// Lists 200 alone; the 401 and 403 entries come from operation() because the protect argument is
// true. The other protected builders below work the same way.
json::Value buildDatabasesPath() {
    return json::object(
        {{"get", operation("Databases", "List available databases", "listDatabases", true,
                           {{"description", "Returns the list of configured database connections and the currently "
                                            "selected database."}},
                           json::object({{"200", response("A list of available databases.",
                                                          SchemaRef("ListDatabasesResponse"))}}))}});
}

// The selection route answers its refusals with its own answer record.
json::Value buildDatabasesSelectPath() {
    // Kept in a variable, unlike in the other builders, because one response has to be changed
    // after operation() has finished.
    auto op = operation(
        "Databases", "Select a database", "selectDatabase", true,
        {{"description", "Switches the active database connection to the specified database name."},
         {"requestBody", requestBody("The name of the database to select.", "SelectDatabaseRequest")}},
        json::object({
            {"200", response("Database selected successfully.", SchemaRef("SelectDatabaseResponse"))},
            {"400", response("Invalid request body.", SchemaRef("SelectDatabaseResponse"))},
            {"404", response("Database not found.", SchemaRef("SelectDatabaseResponse"))},
        }));
    // This must follow the call above. A 403 placed in that call's response list would be
    // overwritten by mergeResponses with the ErrorResponse form. The 401 entry is left as merged,
    // so it still refers to ErrorResponse while 400, 403 and 404 refer to SelectDatabaseResponse.
    op["responses"]["403"] = response("Insufficient permissions.", SchemaRef("SelectDatabaseResponse"));
    return json::object({{"post", std::move(op)}});
}

json::Value buildChatCompactPath() {
    return json::object(
        {{"post", operation("Chat", "Compact a chat message history", "compactChat", true,
                            {{"description", "Compacts a conversation's message history by removing or summarizing "
                                             "older messages while preserving important context such as anchors and "
                                             "tool results."},
                             {"requestBody", requestBody("The messages to compact along with compaction options.",
                                                         "CompactRequest")}},
                            json::object({{"200", response("Compacted message history.", SchemaRef("CompactResponse"))}}))}});
}

json::Value buildLLMProvidersPath() {
    return json::object(
        {{"get", operation("LLM Proxy", "List LLM providers", "listLLMProviders", true,
                           {{"description", "Returns the configured LLM providers (with each provider's default model) "
                                            "and the overall default provider name."}},
                           json::object({{"200", response("Available LLM providers.", SchemaRef("ProvidersResponse"))}}))}});
}

// The provider is a required query parameter, written in place because buildParameters holds
// header parameters alone. Its name is the exact query key a client sends, as in ?provider=name.
json::Value buildLLMModelsPath() {
    return json::object(
        {{"get", operation("LLM Proxy", "List models for a provider", "listLLMModels", true,
                           {{"description", "Returns the models available for the specified LLM provider."},
                            {"parameters", json::array({parameter("provider", "query", true, "The LLM provider name.",
                                                                  Typed("string"))})}},
                           json::object({{"200", response("Available models for the provider.",
                                                          SchemaRef("ModelsResponse"))}}))}});
}

// The request schema LLMChatRequest is shared with the streaming route below, so a change to that
// component alters the documented input of both.
json::Value buildLLMChatPath() {
    return json::object(
        {{"post", operation("LLM Proxy", "Send a chat request to an LLM", "llmChat", true,
                            {{"description", "Proxies a chat completion request to the specified LLM provider and model. "
                                             "Supports tool definitions for function calling."},
                             {"requestBody", requestBody("The chat request including messages, optional tools, and LLM "
                                                         "provider details.",
                                                         "LLMChatRequest")}},
                            json::object({{"200", response("LLM chat completion response.",
                                                           SchemaRef("LLMChatResponse"))}}))}});
}

// The 200 answer is put together by hand because response() would label it application/json. The
// empty json::Object{} is a media type entry with no schema: the chunk format is described in
// words and by a link instead.
json::Value buildLLMChatStreamPath() {
    auto ok = json::object(
        {{"description", "SSE stream of chat chunks. Each data line is a JSON-encoded llm.StreamChunk; a terminator "
                         "'event: done' or 'event: error' precedes connection close."},
         {"content", json::object({{"text/event-stream", json::Object{}}})}});
    // The null passed to requestBody omits the body's description. PGMCP_LLM_LIBRARY_URL is
    // spliced into the text at compile time, so the link in the served document follows the build
    // setting.
    return json::object(
        {{"post", operation("LLM Proxy", "Streaming chat (SSE) via the LLM proxy", "llmChatStream", true,
                            {{"description", "Returns Server-Sent Events conforming to movrel-go-llm-lib's SSE wire "
                                             "format. See " PGMCP_LLM_LIBRARY_URL " for the full chunk/event schema."},
                             {"requestBody", requestBody(nullptr, "LLMChatRequest")}},
                            json::object({{"200", std::move(ok)}}))}});
}

// The {} argument is an empty set of extra members, so this operation has a summary but no
// description. 200 and 503 carry a description and no content, which documents the status code as
// the result and promises no body.
json::Value buildLLMHealthPath() {
    return json::object({{"get", operation("LLM Proxy", "Check provider connectivity", "llmHealth", true, {},
                                           json::object({
                                               {"200", json::object({{"description", "All providers healthy"}})},
                                               {"503", json::object({{"description", "One or more providers unhealthy"}})},
                                           }))}});
}

json::Value buildConversationsPath() {
    // The schema of the list answer is written in place instead of as a named component, since the
    // GET below is its one user. It is moved into that response, so `list` must not be read
    // afterwards.
    auto list = json::object(
        {{"type", "object"},
         {"properties",
          json::object({{"conversations",
                         ArrayOf(SchemaRef("ConversationSummary"), "The list of conversation summaries.")}})}});
    // One path item holds three methods with different success codes: POST documents 201, GET and
    // DELETE document 200. The paging defaults are built by adding a member to a typed schema,
    // giving {"type": "integer", "default": 50}. They describe the behaviour and do not enforce
    // it, so keep them in step with the handler.
    return json::object({
        {"get", operation("Conversations", "List conversations", "listConversations", true,
                          {{"description", "Returns a paginated list of conversations for the authenticated user."},
                           {"parameters",
                            json::array({parameter("limit", "query", false, "Maximum number of conversations to return.",
                                                   With(Typed("integer"), "default", 50)),
                                         parameter("offset", "query", false, "Number of conversations to skip.",
                                                   With(Typed("integer"), "default", 0))})}},
                          json::object({{"200", response("A paginated list of conversations.", std::move(list))}}))},
        {"post", operation("Conversations", "Create a conversation", "createConversation", true,
                           {{"description", "Creates a new conversation with the specified provider, model, "
                                            "connection, and initial messages."},
                            {"requestBody", requestBody("The conversation to create.", "CreateConversationRequest")}},
                           json::object({{"201", response("Conversation created successfully.",
                                                          SchemaRef("Conversation"))}}))},
        {"delete", operation("Conversations", "Delete all conversations", "deleteAllConversations", true,
                             {{"description", "Deletes all conversations for the authenticated user. Requires the "
                                              "query parameter all=true."},
                              {"parameters",
                               json::array({parameter("all", "query", true,
                                                      "Must be set to true to confirm deletion of all conversations.",
                                                      Typed("boolean"))})}},
                             json::object({{"200", response("All conversations deleted.",
                                                            SchemaRef("DeleteAllResponse"))}}))},
    });
}

// Covers the four methods that act on a single conversation. PUT refers to the same
// CreateConversationRequest schema as the POST on the collection, so a field added there shows up
// in both.
json::Value buildConversationByIDPath() {
    // Fixes what the four methods have in common: the Conversations tag, bearer protection and a
    // single 200 answer. A method that needs another success code or a further response has to
    // call operation() directly.
    auto simple = [](const char* method_summary, const char* id, const char* description, json::Object extra,
                     const char* ok, const char* schema) {
        // Written into `extra` before the move, which spares the callers from repeating a
        // description key. GET and DELETE pass {} and so contribute nothing but this member.
        extra["description"] = description;
        return operation("Conversations", method_summary, id, true, std::move(extra),
                         json::object({{"200", response(ok, SchemaRef(schema))}}));
    };
    // The parameters member sits beside the methods, not inside one, so OpenAPI applies the id to
    // all four. Its name must equal the placeholder in the path key set by buildPaths,
    // /api/conversations/{id}.
    return json::object({
        {"parameters", json::array({parameter("id", "path", true, "The conversation identifier.", Typed("string"))})},
        {"get", simple("Get a conversation", "getConversation",
                       "Returns a single conversation including its full message history.", {},
                       "The requested conversation.", "Conversation")},
        {"put", simple("Update a conversation", "updateConversation",
                       "Replaces the provider, model, connection, and messages of an existing conversation.",
                       {{"requestBody", requestBody("The updated conversation data.", "CreateConversationRequest")}},
                       "Conversation updated successfully.", "Conversation")},
        {"patch", simple("Rename a conversation", "renameConversation", "Updates the title of an existing conversation.",
                         {{"requestBody", requestBody("The new conversation title.", "RenameConversationRequest")}},
                         "Conversation renamed successfully.", "SuccessResponse")},
        {"delete", simple("Delete a conversation", "deleteConversation", "Deletes a single conversation by identifier.",
                          {}, "Conversation deleted successfully.", "SuccessResponse")},
    });
}

// A route appears in the document just when it has an entry here; a builder that is not called
// from this function has no effect. Keys are full paths with the leading slash, and a second
// assignment to the same key would replace the first.
json::Value buildPaths() {
    json::Object p;
    p["/health"] = json::object(
        {{"get", operation("Health", "Check server health", "getHealth", false,
                           {{"description", "Returns the current health status, server name, and version. No "
                                            "authentication is required."}},
                           json::object({{"200", response("Server is healthy.", SchemaRef("HealthResponse"))}}))}});
    p["/mcp/v1"] = buildMCPPath();
    p["/api/databases"] = buildDatabasesPath();
    p["/api/databases/select"] = buildDatabasesSelectPath();
    // Left unprotected because a call without a token is a normal case that gets a 200 answer
    // describing an unauthenticated session. Protecting it would add a 401 that contradicts the
    // description.
    p["/api/user/info"] = json::object(
        {{"get", operation("User", "Get current user information", "getUserInfo", false,
                           {{"description", "Returns authentication status and username. When no bearer token is "
                                            "provided the response indicates an unauthenticated session. This endpoint "
                                            "does not require authentication."}},
                           json::object({{"200", response("User information.", SchemaRef("UserInfoResponse"))}}))}});
    p["/api/chat/compact"] = buildChatCompactPath();
    p["/api/llm/v1/providers"] = buildLLMProvidersPath();
    p["/api/llm/v1/models"] = buildLLMModelsPath();
    p["/api/llm/v1/chat"] = buildLLMChatPath();
    p["/api/llm/v1/chat/stream"] = buildLLMChatStreamPath();
    p["/api/llm/v1/health"] = buildLLMHealthPath();
    p["/api/conversations"] = buildConversationsPath();
    // The text in braces is an OpenAPI template and has to stay equal to the parameter name "id"
    // in buildConversationByIDPath. Renaming one without the other makes the document invalid.
    p["/api/conversations/{id}"] = buildConversationByIDPath();
    // The answer is a whole OpenAPI document, so its schema is a plain object type with a
    // description and no list of properties.
    p["/api/openapi.json"] = json::object(
        {{"get", operation("OpenAPI", "Get the OpenAPI specification", "getOpenAPISpec", false,
                           {{"description", "Returns this OpenAPI 3.0.3 specification as a JSON document. No "
                                            "authentication is required."}},
                           json::object({{"200", response("The OpenAPI specification.",
                                                          Typed("object", "An OpenAPI 3.0.3 specification document."))}}))}});
    return p;
}

// Marks each header as optional, even those a modern request must send. The same endpoint also
// serves legacy requests that omit them, and OpenAPI cannot express a condition of this kind, so
// the description states when the header is required.
json::Value header(const char* name, json::Value schema, const char* description) {
    return parameter(name, "header", false, description, std::move(schema));
}

// The outer keys are what parameterRef points to, and the first argument of header() is the name
// on the wire: McpMethodHeader stands for Mcp-Method. Renaming a key means changing buildMCPPath
// too, while renaming a header touches this function and the texts that mention it.
json::Value buildParameters() {
    return json::object({
        {"MCPProtocolVersionHeader",
         header("MCP-Protocol-Version", With(Typed("string"), "example", "2026-07-28"),
                "Required on a modern (2026-07-28) request; omit entirely for a legacy request. Must equal the request "
                "body's _meta.io.modelcontextprotocol/protocolVersion field, or the request is rejected with 400 and a "
                "HeaderMismatch (-32020) JSON-RPC error.")},
        {"McpMethodHeader",
         header("Mcp-Method", Typed("string"),
                "Required alongside MCP-Protocol-Version on a modern request. Must equal the JSON-RPC request body's "
                "method field, or the request is rejected with 400 and a HeaderMismatch (-32020) JSON-RPC error.")},
        {"McpNameHeader",
         header("Mcp-Name", Typed("string"),
                "Required on a modern tools/call, resources/read, or prompts/get request; not sent for any other "
                "method. Must equal the request body's params.name (tools/call, prompts/get) or params.uri "
                "(resources/read); a value that cannot be sent safely as a plain ASCII header is sent in the Base64 "
                "sentinel form =?base64?<value>?=.")},
        {"AcceptHeader",
         header("Accept", With(Typed("string"), "example", "application/json, text/event-stream"),
                "The Streamable HTTP transport requires a modern (2026-07-28) client to list both application/json "
                "and text/event-stream here, because a conforming server may answer any request with either a single "
                "JSON object or a request-scoped SSE stream. This server always answers with application/json, "
                "implements no streaming method and does not inspect this header, so a request without it is not "
                "rejected; it is documented because a client that also talks to other MCP servers must send it to "
                "stay conforming.")},
    });
}

// Each name must match the tag string passed to operation() exactly, including case and spaces, as
// in "LLM Proxy". A mismatch is not detected and would leave the operation under a tag that has no
// description. The result is an array, so the groups keep the order written here.
json::Value buildTags() {
    json::Array tags;
    // The braced list compiles because each std::pair deduces to the same type, two const char
    // pointers. An entry built from a std::string would break the deduction for the whole loop.
    for (auto [name, description] : {
             std::pair{"Health", "Server health check endpoints."},
             std::pair{"MCP", "Model Context Protocol (JSON-RPC 2.0) endpoints."},
             std::pair{"Databases", "Database listing and selection endpoints."},
             std::pair{"User", "User information endpoints."},
             std::pair{"Chat", "Chat compaction endpoints."},
             std::pair{"LLM Proxy", "LLM provider and chat proxy endpoints."},
             std::pair{"Conversations", "Conversation management endpoints."},
             std::pair{"OpenAPI", "OpenAPI specification endpoint."},
         }) {
        tags.push_back(json::object({{"name", name}, {"description", description}}));
    }
    return tags;
}

}  // namespace

// Assembles the document anew on each call and caches nothing here. References are plain strings
// and are not resolved at this point, so a misspelled schema or parameter name still compiles and
// yields a document with a dangling $ref.
json::Value BuildSpec() {
    json::Object root;
    root["openapi"] = "3.0.3";
    // The version comes from mcp::kServerVersion, so the document follows the server's own
    // constant and needs no separate edit for a release. It is the version of this API, unlike the
    // "openapi" member above, which names the specification format.
    root["info"] = json::object({
        {"title", "Movrel Postgres MCP Server API"},
        {"description", "REST API for the Movrel Postgres MCP Server, providing database management, MCP protocol "
                        "access, LLM proxy, chat compaction, and conversation management."},
        {"version", mcp::kServerVersion},
        {"license", json::object({{"name", "PostgreSQL License"}})},
        {"contact", json::object({{"name", "Movrel"}, {"url", PGMCP_MAKER_URL}})},
    });
    root["paths"] = buildPaths();
    // Holds the targets of the references made by the path builders: schemas for SchemaRef,
    // parameters for parameterRef, and BearerAuth for the security requirement in operation(). The
    // keys of these three maps are therefore part of a contract with the code above.
    root["components"] = json::object({
        {"securitySchemes",
         json::object({{"BearerAuth",
                        json::object({{"type", "http"},
                                      {"scheme", "bearer"},
                                      {"description",
                                       "Bearer token authentication. Required when auth is enabled on the server."},
                                      {"bearerFormat", "token"}})}})},
        {"schemas", buildSchemas()},
        {"parameters", buildParameters()},
    });
    root["tags"] = buildTags();
    return root;
}

}  // namespace movrel::openapi
