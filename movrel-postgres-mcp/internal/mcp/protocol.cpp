// Writing the MCP records and the result constructors.
#include "mcp/protocol.hpp"

namespace movrel::mcp {

// Builds tool and resource results and writes the MCP records as JSON. The constructors wrap plain
// text in a single content item, and the Write overloads stream a record into a jsontext::Out,
// calling one another for nested records. Optional members are left out when empty or unset, while
// lists that a reader depends on, such as content and messages, are written even when empty. Each
// overload writes one complete object, so a caller can place it after a key or inside an array.
ToolResponse NewToolSuccess(std::string text) { return {{ContentItem{"text", std::move(text)}}, false}; }
// Differs from success in the flag alone: the text still travels as ordinary content, inside a
// result and not a JSON-RPC error.
ToolResponse NewToolError(std::string text) { return {{ContentItem{"text", std::move(text)}}, true}; }

ResourceContent NewResourceSuccess(std::string uri, std::string mime_type, std::string text) {
    return {std::move(uri), std::move(mime_type), {ContentItem{"text", std::move(text)}}};
}

// The empty MIME type makes the writers leave mimeType out, and the record has no error flag, so
// the message text is the one sign of failure.
ResourceContent NewResourceError(std::string uri, std::string message) {
    return {std::move(uri), "", {ContentItem{"text", std::move(message)}}};
}

// The error object is encoded first and then carried as the text of a normal JSON resource, so a
// client has to parse that text to see code and retryable.
ResourceContent NewResourceJSONError(std::string uri, const std::string& message, const std::string& code,
                                     bool retryable) {
    jsontext::Out out(true);
    out.BeginObject();
    out.Key("error");
    out.Bool(true);
    out.Member("message", message);
    out.Member("code", code);
    out.Key("retryable");
    out.Bool(retryable);
    out.EndObject();
    return NewResourceSuccess(std::move(uri), "application/json", out.Take());
}

void Write(jsontext::Out& out, const ContentItem& v) {
    out.BeginObject();
    out.Member("type", v.type);
    out.Member("text", v.text);
    out.EndObject();
}

namespace {

// Works for an item type that has a Write overload; an empty vector gives [].
template <class T>
void write_list(jsontext::Out& out, const std::vector<T>& items) {
    out.BeginArray();
    for (const auto& item : items) Write(out, item);
    out.EndArray();
}

// Keeps unset apart from false: an unset hint writes no member, while false is written as false.
void opt_bool(jsontext::Out& out, const char* key, const std::optional<bool>& v) {
    if (!v) return;
    out.Key(key);
    out.Bool(*v);
}

}  // namespace

void Write(jsontext::Out& out, const ToolResponse& v) {
    out.BeginObject();
    out.Key("content");
    write_list(out, v.content);
    // Written when true only, so a missing isError means success.
    if (v.isError) {
        out.Key("isError");
        out.Bool(true);
    }
    out.EndObject();
}

void Write(jsontext::Out& out, const Tool& v) {
    out.BeginObject();
    out.Member("name", v.name);
    out.Member("description", v.description);
    out.Key("inputSchema");
    out.BeginObject();
    out.Member("type", v.inputSchema.type);
    // Written even when there are no properties, because the default value is an empty object and
    // gives {}.
    out.MemberValue("properties", v.inputSchema.properties);
    if (!v.inputSchema.required.empty()) {
        out.Key("required");
        out.BeginArray();
        for (const auto& r : v.inputSchema.required) out.String(r);
        out.EndArray();
    }
    out.EndObject();
    // Presence of the record decides here, so annotations with no title and no hints still give an
    // empty object.
    if (v.annotations) {
        const auto& a = *v.annotations;
        out.Key("annotations");
        out.BeginObject();
        if (!a.title.empty()) out.Member("title", a.title);
        opt_bool(out, "readOnlyHint", a.readOnlyHint);
        opt_bool(out, "destructiveHint", a.destructiveHint);
        opt_bool(out, "idempotentHint", a.idempotentHint);
        opt_bool(out, "openWorldHint", a.openWorldHint);
        out.EndObject();
    }
    out.EndObject();
}

void Write(jsontext::Out& out, const Resource& v) {
    out.BeginObject();
    out.Member("uri", v.uri);
    out.Member("name", v.name);
    if (!v.description.empty()) out.Member("description", v.description);
    if (!v.mimeType.empty()) out.Member("mimeType", v.mimeType);
    out.EndObject();
}

// Writes mimeType and URI once, at the top level. The server uses this form for trace entries and
// has its own encoder for the answer to resources/read.
void Write(jsontext::Out& out, const ResourceContent& v) {
    out.BeginObject();
    out.Member("uri", v.uri);
    if (!v.mimeType.empty()) out.Member("mimeType", v.mimeType);
    out.Key("contents");
    write_list(out, v.contents);
    out.EndObject();
}

void Write(jsontext::Out& out, const Prompt& v) {
    out.BeginObject();
    out.Member("name", v.name);
    if (!v.description.empty()) out.Member("description", v.description);
    if (!v.arguments.empty()) {
        out.Key("arguments");
        out.BeginArray();
        for (const auto& a : v.arguments) {
            out.BeginObject();
            out.Member("name", a.name);
            if (!a.description.empty()) out.Member("description", a.description);
            // An argument that is not required simply lacks the member.
            if (a.required) {
                out.Key("required");
                out.Bool(true);
            }
            if (!a.type.empty()) out.Member("type", a.type);
            out.EndObject();
        }
        out.EndArray();
    }
    out.EndObject();
}

void Write(jsontext::Out& out, const PromptResult& v) {
    out.BeginObject();
    if (!v.description.empty()) out.Member("description", v.description);
    out.Key("messages");
    out.BeginArray();
    for (const auto& m : v.messages) {
        out.BeginObject();
        out.Member("role", m.role);
        out.Key("content");
        Write(out, m.content);
        out.EndObject();
    }
    out.EndArray();
    out.EndObject();
}

// Connection details without a password, since the record holds none. Every member is written,
// empty or not.
void Write(jsontext::Out& out, const DatabaseInfo& v) {
    out.BeginObject();
    out.Member("name", v.name);
    out.Member("host", v.host);
    out.Key("port");
    out.Int(v.port);
    out.Member("database", v.database);
    out.Member("user", v.user);
    out.Member("sslmode", v.sslmode);
    out.Key("allow_writes");
    out.Bool(v.allow_writes);
    out.EndObject();
}

}  // namespace movrel::mcp
