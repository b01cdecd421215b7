// The component schemas: the records the routes exchange, as they go over the
// wire (members left out when empty are not required, defaults are the ones
// the routes apply).
#include "mcp/protocol.hpp"
#include "openapi/build.hpp"
#include "openapi/openapi.hpp"

namespace movrel::openapi {
namespace {

using build::ArrayOf;
using build::Schema;
using build::SchemaRef;
using build::Strings;
using build::Typed;
using build::With;

// Builds the named schemas that the OpenAPI document offers under its components. A helper per
// larger record returns one finished schema, and buildSchemas stores these next to the short
// records it writes in place, keyed by schema name. Records point at one another by that name
// through SchemaRef, so a key and the references to it have to change together, while the order of
// the entries does not matter to them. Nothing is shared between calls: the trees are put together
// from literals and two server constants, and handed back by value.
json::Value schemaJSONRPCRequest() {
    // The single-value enum pins jsonrpc to "2.0", as OpenAPI 3.0 has no const keyword. The id
    // carries a description but no type, because a 3.0 schema can name just one type and an id may
    // be a string or an integer. As id is required, a notification, which has none, does not match
    // this schema. A method missing from the enum counts as invalid for clients that validate
    // against the document, so the list has to grow with the methods offered.
    return Schema(
        "A JSON-RPC 2.0 request object for the MCP protocol.",
        {
            {"jsonrpc", With(Typed("string", "The JSON-RPC protocol version. Must be \"2.0\"."), "enum", Strings({"2.0"}))},
            {"id", json::object({{"description", "A unique request identifier. Can be a string or integer."}})},
            {"method", With(Typed("string", "The MCP method to invoke."), "enum",
                            Strings({"initialize", "server/discover", "ping", "tools/list", "tools/call",
                                     "resources/list", "resources/read", "prompts/list", "prompts/get",
                                     "movrel/listDatabases", "movrel/selectDatabase"}))},
            {"params", Typed("object", "Optional parameters for the method.")},
        },
        {"jsonrpc", "id", "method"});
}

// Covers success and failure with one schema. Only jsonrpc and id are required, since result and
// error each appear in just one of the two cases; that exactly one of them is present is told by
// their descriptions and not enforced by the schema.
json::Value schemaJSONRPCResponse() {
    // The error member wraps its reference in a one-element allOf because OpenAPI 3.0 ignores
    // keywords that stand beside a $ref. With a bare reference the description next to it would be
    // lost.
    return Schema("A JSON-RPC 2.0 response object.",
                  {
                      {"jsonrpc", With(Typed("string", "The JSON-RPC protocol version."), "enum", Strings({"2.0"}))},
                      {"id", json::object({{"description", "The request identifier that this response corresponds to."}})},
                      {"result", json::object({{"description", "The result of the method invocation. Present on success."}})},
                      {"error", json::object({{"description", "Error information. Present on failure."},
                                              {"allOf", json::array({SchemaRef("RPCError")})}})},
                  },
                  {"jsonrpc", "id"});
}

// Describes one connection in the list of databases. The two members that belong to multi-host
// connections, hosts and target_session_attrs, stay out of the required list because a single-host
// connection leaves them out altogether.
json::Value schemaDatabaseInfo() {
    // Schema of one element of the hosts array, built first so that the member list below stays
    // readable. Inside an element both host and port are required, even though the array itself is
    // optional. It has no description of its own, hence the nullptr.
    auto host = Schema(nullptr,
                       {
                           {"host", Typed("string", "The host name or address.")},
                           {"port", Typed("integer", "The port.")},
                       },
                       {"host", "port"});
    // The top-level host and port remain required for multi-host connections too, so a client that
    // knows nothing of hosts still finds an address in the usual place. The names in the last list
    // must match the member keys letter for letter, as they are plain strings that the compiler
    // cannot compare.
    return Schema(
        "Information about a configured database connection.",
        {
            {"name", Typed("string", "The logical name of the database connection.")},
            {"host", Typed("string", "The database server hostname.")},
            {"port", Typed("integer", "The database server port.")},
            {"database", Typed("string", "The database name.")},
            {"user", Typed("string", "The database user.")},
            {"sslmode", Typed("string", "The SSL mode for the connection.")},
            {"allow_writes", Typed("boolean", "Whether write operations are permitted on this connection.")},
            {"hosts", ArrayOf(std::move(host), "The hosts of a multi-host connection, in order. Absent for a single host.")},
            {"target_session_attrs",
             Typed("string", "The session attributes a multi-host connection looks for. Absent for a single host.")},
        },
        {"name", "host", "port", "database", "user", "sslmode", "allow_writes"});
}

// Describes the body of a compaction call. Only messages is required; a body such as {"messages":
// [...]} stands for a budget of 100000 tokens, a recent window of 10 and keep_anchors false, as
// the default keywords state.
json::Value schemaCompactRequest() {
    // Options is put together in two steps, first the typed and described object, then its
    // properties. No required list is added, so a caller may send any subset of the options, or an
    // empty object.
    auto options = Typed("object", "Advanced compaction options.");
    // With takes the schema by move and its result is assigned back, so options is whole again
    // after this statement. The unit of cache_ttl matters to callers: five minutes is 300000000000
    // nanoseconds, which does not fit in 32 bits.
    options = With(std::move(options), "properties",
                   json::object({
                       {"preserve_tool_results", Typed("boolean", "Keep messages containing tool results.")},
                       {"preserve_schema_info", Typed("boolean", "Keep messages containing schema information.")},
                       {"enable_summarization", Typed("boolean", "Enable rule-based summarisation of dropped messages.")},
                       {"min_important_messages", Typed("integer", "Minimum number of important messages to retain.")},
                       {"token_counter_type", Typed("string", "The token counting strategy to use.")},
                       {"enable_llm_summarization", Typed("boolean", "Enable LLM-based summarisation of dropped messages.")},
                       {"enable_caching", Typed("boolean", "Enable caching of compaction results.")},
                       {"cache_ttl", Typed("integer", "Time to live of cached compaction results, in nanoseconds.")},
                       {"enable_analytics", Typed("boolean", "Enable analytics collection for compaction.")},
                   }));
    // The defaults are written as JSON numbers and a boolean, matching the type declared beside
    // them. They are documentation for the client: changing a value here does not by itself change
    // what a route does, so both places have to be edited together.
    return Schema(
        "Request to compact a chat message history.",
        {
            {"messages", ArrayOf(SchemaRef("ChatMessage"), "The messages to compact.")},
            {"max_tokens", With(Typed("integer", "The maximum token budget for the compacted output."), "default", 100000)},
            {"recent_window", With(Typed("integer", "The number of recent messages to always preserve."), "default", 10)},
            {"keep_anchors", With(Typed("boolean", "Whether to preserve anchor messages during compaction."), "default", false)},
            {"options", std::move(options)},
        },
        {"messages"});
}

// Describes what compaction returns. The summary is left out of the required list, so clients must
// cope with its absence, while the messages, the token estimate and the statistics are promised in
// each reply.
json::Value schemaCompactResponse() {
    // The summary is an inline object rather than a named component, so other schemas cannot refer
    // to it. Its three lists hold plain strings, and as no required list is given, each of its
    // members may be missing.
    auto summary = With(Typed("object", "A summary of the topics discussed in dropped messages."),
                        "properties",
                        json::object({
                            {"topics", ArrayOf(Typed("string"), "Topic keywords extracted from the conversation.")},
                            {"tables", ArrayOf(Typed("string"), "Database tables referenced in the conversation.")},
                            {"tools", ArrayOf(Typed("string"), "Tools used during the conversation.")},
                            {"description", Typed("string", "A prose description of the conversation context.")},
                        }));
    // The counts are integers, but compression_ratio is a number because it is a fraction: going
    // by its description, output size over input size, shrinking 1000 to 250 gives 0.25, and a
    // smaller value means stronger compaction. The object is required in the response, yet its
    // members are not marked as required.
    auto info = With(Typed("object", "Statistics about the compaction operation."), "properties",
                     json::object({
                         {"original_count", Typed("integer", "Number of messages before compaction.")},
                         {"compacted_count", Typed("integer", "Number of messages after compaction.")},
                         {"dropped_count", Typed("integer", "Number of messages dropped during compaction.")},
                         {"anchor_count", Typed("integer", "Number of anchor messages preserved.")},
                         {"tokens_saved", Typed("integer", "Estimated tokens saved by compaction.")},
                         {"compression_ratio", Typed("number", "Ratio of output size to input size.")},
                     }));
    // Both summary and info are moved into the member list, so neither local may be read after
    // this point. The messages use the same ChatMessage schema as the request, which lets a client
    // send a compacted history straight back.
    return Schema("Result of a chat compaction operation.",
                  {
                      {"messages", ArrayOf(SchemaRef("ChatMessage"), "The compacted messages.")},
                      {"summary", std::move(summary)},
                      {"token_estimate", Typed("integer", "Estimated token count of the compacted output.")},
                      {"compaction_info", std::move(info)},
                  },
                  {"messages", "token_estimate", "compaction_info"});
}

// Describes a chat call to a language model. Its messages are LLMMessage records, whose content is
// a list of typed blocks, and not the ChatMessage records of compaction and stored conversations;
// the two are not interchangeable.
json::Value schemaLLMChatRequest() {
    // The json_schema member is a free-form object: the caller supplies a schema of its own there,
    // so this document cannot list its properties.
    auto response_format = With(Typed("object"), "properties",
                                json::object({{"type", Typed("string")}, {"json_schema", Typed("object")}}));
    // Neither mode nor name is required, and mode has no enum, so the document leaves the accepted
    // modes open.
    auto tool_choice =
        With(Typed("object"), "properties", json::object({{"mode", Typed("string")}, {"name", Typed("string")}}));
    // The nullptr stands where other schemas pass a description. Only messages is required;
    // provider and model may be left out, in which case the defaults they would override apply. No
    // default keyword is given for max_tokens or temperature, so a client cannot read their
    // fallback from the document.
    return Schema(nullptr,
                  {
                      {"messages", ArrayOf(SchemaRef("LLMMessage"))},
                      {"tools", ArrayOf(SchemaRef("LLMTool"))},
                      {"system_prompt", Typed("string")},
                      {"max_tokens", Typed("integer")},
                      {"temperature", Typed("number")},
                      {"provider", Typed("string", "Override default provider")},
                      {"model", Typed("string", "Override default model")},
                      {"stop_sequences", ArrayOf(Typed("string"))},
                      {"response_format", std::move(response_format)},
                      {"tool_choice", std::move(tool_choice)},
                      {"tool_descriptions", Typed("string")},
                  },
                  {"messages"});
}

// Describes all kinds of content block with one flat schema instead of a oneOf per kind. The type
// member tells which of the others to look at, and the link is kept by descriptions alone:
// {"type": "text"} without a text member still satisfies the schema.
json::Value schemaLLMContentBlock() {
    // Filled for blocks whose type is tool_use. The input is an open object because its shape
    // depends on the tool called, whose own input_schema describes it.
    auto tool_use = With(Typed("object", "Populated when type=tool_use"), "properties",
                         json::object({{"id", Typed("string")},
                                       {"name", Typed("string")},
                                       {"input", Typed("object")},
                                       {"signature", Typed("string")}}));
    // Image and document blocks share url, data and media_type, so one lambda builds both and the
    // flag adds what differs. It makes a new tree per call, so the two results share no nodes.
    auto media = [](bool document) {
        json::Object p{{"url", Typed("string")}, {"data", Typed("string")}, {"media_type", Typed("string")}};
        // Only a document carries a filename: media(false) yields three properties, media(true)
        // yields four.
        if (document) p["filename"] = Typed("string");
        // The property map is moved into a JSON value here, so any further member has to be added
        // to p before this line. No required list is set, which leaves the choice between url and
        // data to the caller.
        return With(Typed("object"), "properties", json::Value(std::move(p)));
    };
    // Only type is required, since each of the other members applies to some kinds of block and
    // not to others. A tool result is tied to its call by tool_use_id, which answers the id inside
    // the tool_use block.
    return Schema(nullptr,
                  {
                      {"type", With(Typed("string"), "enum",
                                    Strings({"text", "image", "document", "tool_use", "tool_result"}))},
                      {"text", Typed("string")},
                      {"image", media(false)},
                      {"document", media(true)},
                      {"tool_use", std::move(tool_use)},
                      {"tool_use_id", Typed("string", "Populated when type=tool_result")},
                      {"is_error", Typed("boolean", "Populated when type=tool_result")},
                      {"cache_control", With(Typed("object"), "properties", json::object({{"type", Typed("string")}}))},
                  },
                  {"type"});
}

// The short form of a conversation, for lists: it carries a preview in place of the messages, so a
// long history is not sent for each row.
json::Value schemaConversationSummary() {
    // The connection is the one member not required, so a client must handle a summary without it.
    // The date-time format keeps the type a string and asks for RFC 3339 text such as
    // 2024-01-31T12:00:00Z.
    return Schema("A summary of a conversation for list views.",
                  {
                      {"id", Typed("string", "The unique conversation identifier.")},
                      {"title", Typed("string", "The conversation title.")},
                      {"connection", Typed("string", "The database connection name used in the conversation.")},
                      {"created_at", With(Typed("string", "When the conversation was created."), "format", "date-time")},
                      {"updated_at", With(Typed("string", "When the conversation was last updated."), "format", "date-time")},
                      {"preview", Typed("string", "A short preview of the conversation content.")},
                  },
                  {"id", "title", "created_at", "updated_at", "preview"});
}

// The full form of a conversation, with its owner and messages. Provider, model and connection are
// optional here although CreateConversationRequest demands them, so a reader must not assume that
// a conversation it fetches names all three.
json::Value schemaConversation() {
    return Schema("A full conversation object including messages.",
                  {
                      {"id", Typed("string", "The unique conversation identifier.")},
                      {"username", Typed("string", "The username that owns the conversation.")},
                      {"title", Typed("string", "The conversation title.")},
                      {"provider", Typed("string", "The LLM provider used.")},
                      {"model", Typed("string", "The LLM model used.")},
                      {"connection", Typed("string", "The database connection name.")},
                      {"messages", ArrayOf(SchemaRef("ChatMessage"), "The conversation messages.")},
                      {"created_at", With(Typed("string", "When the conversation was created."), "format", "date-time")},
                      {"updated_at", With(Typed("string", "When the conversation was last updated."), "format", "date-time")},
                  },
                  {"id", "username", "title", "messages", "created_at", "updated_at"});
}

// One schema serves both creating and updating, and it asks for all four members in either case,
// so an update sends the whole message list and not just the new messages. Required means present:
// an empty string or an empty array still satisfies the schema, as no minimum length is set. Title
// and timestamps are not part of the request.
json::Value schemaCreateConversationRequest() {
    return Schema("Request to create or update a conversation.",
                  {
                      {"provider", Typed("string", "The LLM provider to use.")},
                      {"model", Typed("string", "The LLM model to use.")},
                      {"connection", Typed("string", "The database connection name.")},
                      {"messages", ArrayOf(SchemaRef("ChatMessage"), "The conversation messages.")},
                  },
                  {"provider", "model", "connection", "messages"});
}

// The message record shared by compaction requests and replies and by stored conversations.
// Because it serves both uses, only role and content are required, and the members that belong to
// stored messages are optional. A change made here shows in all the schemas that refer to
// ChatMessage.
json::Value chatMessage() {
    // The content has no type because it may be a string or an array, which a single OpenAPI 3.0
    // type cannot express. The role is an open string, unlike the role of LLMMessage, which is
    // limited by an enum. The keys are the wire names, so isError keeps its capital letter among
    // the snake_case members.
    return Schema(
        "A single chat message with a role and content.",
        {
            {"role", Typed("string", "The role of the message author (e.g., user, assistant, system).")},
            // Text or a list of content blocks.
            {"content", json::object({{"description", "The text content of the message."}})},
            {"cache_control", json::object({{"description", "A cache hint of a compaction message, passed through unchanged."}})},
            {"timestamp", Typed("string", "When a stored message was written. Absent when empty.")},
            {"provider", Typed("string", "The LLM provider of a stored message. Absent when empty.")},
            {"model", Typed("string", "The LLM model of a stored message. Absent when empty.")},
            {"activity", ArrayOf(Typed("object"), "Activity records of a stored message. Absent when empty.")},
            {"isError", Typed("boolean", "Whether a stored message reports an error. Absent when false.")},
        },
        {"role", "content"});
}

}  // namespace

// Fills one map from schema name to schema and returns it as a JSON value. References are resolved
// by name by whoever reads the finished document, so ListDatabasesResponse may stand before or
// after DatabaseInfo. A name with no entry here would leave a dangling reference that the compiler
// does not notice, and assigning the same key twice would silently keep the later schema.
json::Value buildSchemas() {
    json::Object s;
    s["ErrorResponse"] = Schema("A generic error response.",
                                {{"error", Typed("string", "A human-readable error message.")}}, {"error"});
    // The example values for server and version come from the constants of the protocol header, so
    // the document follows them when they change. An example only illustrates: a status other than
    // "ok" still matches the schema.
    s["HealthResponse"] = Schema(
        "Server health check response.",
        {
            {"status", With(Typed("string", "Health status indicator."), "example", "ok")},
            {"server", With(Typed("string", "The server name."), "example", mcp::kServerName)},
            {"version", With(Typed("string", "The server version."), "example", mcp::kServerVersion)},
        },
        {"status", "server", "version"});
    s["JSONRPCRequest"] = schemaJSONRPCRequest();
    s["JSONRPCResponse"] = schemaJSONRPCResponse();
    // Stored under the exact name that the error member of JSONRPCResponse refers to. The data
    // member has no type, so it admits any JSON value.
    s["RPCError"] = Schema("A JSON-RPC 2.0 error object.",
                           {
                               {"code", Typed("integer", "A numeric error code.")},
                               {"message", Typed("string", "A short description of the error.")},
                               {"data", json::object({{"description", "Additional error data."}})},
                           },
                           {"code", "message"});
    s["DatabaseInfo"] = schemaDatabaseInfo();
    // Both members are required, so the name of the current database is part of the reply even
    // when the list holds a single entry. It is a plain name, to be matched by the client against
    // the name members of the list.
    s["ListDatabasesResponse"] = Schema(
        "Response containing the list of databases and the currently selected database.",
        {
            {"databases", ArrayOf(SchemaRef("DatabaseInfo"), "The available database connections.")},
            {"current", Typed("string", "The name of the currently selected database.")},
        },
        {"databases", "current"});
    s["SelectDatabaseRequest"] = Schema("Request to select a database by name.",
                                        {{"name", Typed("string", "The name of the database to select.")}}, {"name"});
    // Only success is required, which lets one schema describe both outcomes: a client reads
    // success first and then looks for current and message, or for error.
    s["SelectDatabaseResponse"] = Schema(
        "Response after selecting a database.",
        {
            {"success", Typed("boolean", "Whether the database was selected successfully.")},
            {"current", Typed("string", "The name of the now-current database.")},
            {"message", Typed("string", "A human-readable status message.")},
            {"error", Typed("string", "An error message if the operation failed.")},
        },
        {"success"});
    // An anonymous caller is described by the same schema, with authenticated false and no
    // username, so clients must test the flag before reading the name.
    s["UserInfoResponse"] = Schema(
        "User authentication and identity information.",
        {
            {"authenticated", Typed("boolean", "Whether the user is authenticated.")},
            {"username", Typed("string", "The username of the authenticated user. Absent when not authenticated.")},
            {"error", Typed("string", "An error message if user lookup failed.")},
        },
        {"authenticated"});
    s["ChatMessage"] = chatMessage();
    s["CompactRequest"] = schemaCompactRequest();
    s["CompactResponse"] = schemaCompactResponse();
    // The key "default" is an ordinary boolean property of the record here, not the schema keyword
    // of the same name that CompactRequest uses. Being optional, like model, it may be missing
    // from an entry.
    s["ProviderInfo"] = Schema("Information about an LLM provider.",
                               {
                                   {"name", Typed("string", "The provider identifier.")},
                                   {"display_name", Typed("string", "The provider's name for display.")},
                                   {"model", Typed("string", "The default model for this provider.")},
                                   {"default", Typed("boolean", "Whether this provider is the default.")},
                               },
                               {"name", "display_name"});
    s["ProvidersResponse"] = Schema("Response listing available LLM providers.",
                                    {
                                        {"providers", ArrayOf(SchemaRef("ProviderInfo"), "The available LLM providers.")},
                                        {"default_provider", Typed("string", "The name of the default provider.")},
                                    },
                                    {"providers"});
    s["ModelInfo"] = Schema("Information about an LLM model.",
                            {
                                {"name", Typed("string", "The model identifier.")},
                                {"description", Typed("string", "A short description of the model.")},
                            },
                            {"name", "description"});
    // The list holds bare identifier strings, not objects such as ModelInfo.
    s["ModelsResponse"] = Schema("Response listing models for an LLM provider.",
                                 {{"models", ArrayOf(Typed("string"), "The available model identifiers.")}}, {"models"});
    s["LLMChatRequest"] = schemaLLMChatRequest();
    // The reply's content is an array of blocks, so text and tool calls can come together in one
    // answer; a stop_reason of tool_use tells the client to look for the latter. Usage is a bare
    // reference with no description beside it, so it needs no allOf wrapper, and it is optional.
    s["LLMChatResponse"] = Schema(
        nullptr,
        {
            {"content", ArrayOf(SchemaRef("LLMContentBlock"))},
            {"stop_reason", With(Typed("string"), "enum",
                                 Strings({"end_turn", "max_tokens", "stop_sequence", "tool_use", "content_filter", "error"}))},
            {"usage", SchemaRef("LLMTokenUsage")},
        },
        {"content", "stop_reason"});
    // Unlike ChatMessage, the content is a list of blocks even for plain text: a short greeting is
    // sent as [{"type": "text", "text": "Hello"}].
    s["LLMMessage"] = Schema(nullptr,
                             {
                                 {"role", With(Typed("string"), "enum", Strings({"user", "assistant", "system", "tool"}))},
                                 {"content", ArrayOf(SchemaRef("LLMContentBlock"))},
                             },
                             {"role", "content"});
    s["LLMContentBlock"] = schemaLLMContentBlock();
    // The input_schema is an open object since it is itself a schema describing the tool's
    // arguments. The compact_description is optional, while the full description has to be there.
    s["LLMTool"] = Schema(nullptr,
                          {
                              {"name", Typed("string")},
                              {"description", Typed("string")},
                              {"compact_description", Typed("string")},
                              {"input_schema", Typed("object")},
                          },
                          {"name", "description", "input_schema"});
    // No list of required names is passed, so all the counters are optional and a missing one
    // should be read as not reported rather than as zero.
    s["LLMTokenUsage"] = Schema(nullptr, {
                                             {"prompt_tokens", Typed("integer")},
                                             {"completion_tokens", Typed("integer")},
                                             {"total_tokens", Typed("integer")},
                                             {"cache_creation_input_tokens", Typed("integer")},
                                             {"cache_read_input_tokens", Typed("integer")},
                                         });
    s["ConversationSummary"] = schemaConversationSummary();
    s["Conversation"] = schemaConversation();
    s["CreateConversationRequest"] = schemaCreateConversationRequest();
    s["RenameConversationRequest"] = Schema("Request to rename a conversation.",
                                            {{"title", Typed("string", "The new title for the conversation.")}}, {"title"});
    s["SuccessResponse"] = Schema("A generic success response.",
                                  {{"success", Typed("boolean", "Whether the operation succeeded.")}}, {"success"});
    // The count is required beside the flag, so deleting from an empty store is reported as an
    // explicit 0 and not by leaving the member out.
    s["DeleteAllResponse"] = Schema("Response after deleting all conversations.",
                                    {
                                        {"success", Typed("boolean", "Whether the operation succeeded.")},
                                        {"deleted", Typed("integer", "The number of conversations deleted.")},
                                    },
                                    {"success", "deleted"});
    return s;
}

}  // namespace movrel::openapi
