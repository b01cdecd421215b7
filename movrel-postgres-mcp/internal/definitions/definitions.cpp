// Reading and checking the custom definitions file.
#include "definitions/definitions.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "textfmt/textfmt.hpp"

namespace movrel::definitions {
namespace {

constexpr const char* kCode = "DEFINITIONS";

tellan::Result<void> failure(std::string message) { return tellan::fail(kCode, std::move(message)); }

// Wraps the inner failure's message as "prefix: message".
tellan::Result<void> wrap(const std::string& prefix, tellan::Result<void> inner) {
    if (inner) return inner;
    return failure(prefix + ": " + inner.error().message);
}

struct ShapeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const YAML::Node child(const YAML::Node& map, const char* key) {
    if (!map || map.IsNull()) return YAML::Node();
    if (!map.IsMap()) throw ShapeError(fmt::format("line {}: a mapping is expected", map.Mark().line + 1));
    return map[key];
}

std::string text(const YAML::Node& map, const char* key) {
    YAML::Node n = child(map, key);
    if (!n || n.IsNull()) return "";
    if (!n.IsScalar()) throw ShapeError(fmt::format("line {}: {} must be a text", n.Mark().line + 1, key));
    return n.Scalar();
}

bool flag(const YAML::Node& map, const char* key) {
    YAML::Node n = child(map, key);
    if (!n || n.IsNull()) return false;
    bool b = false;
    if (!n.IsScalar() || !YAML::convert<bool>::decode(n, b))
        throw ShapeError(fmt::format("line {}: {} must be a boolean", n.Mark().line + 1, key));
    return b;
}

template <class F>
void each(const YAML::Node& map, const char* key, F f) {
    YAML::Node n = child(map, key);
    if (!n || n.IsNull()) return;
    if (!n.IsSequence()) throw ShapeError(fmt::format("line {}: {} must be a list", n.Mark().line + 1, key));
    for (const auto& item : n) f(item);
}

std::vector<std::string> texts(const YAML::Node& map, const char* key) {
    std::vector<std::string> out;
    each(map, key, [&](const YAML::Node& n) {
        if (!n.IsScalar()) throw ShapeError(fmt::format("line {}: {} must list texts", n.Mark().line + 1, key));
        out.push_back(n.Scalar());
    });
    return out;
}

// A plain scalar takes the core schema's types; a quoted one stays text.
json::Value to_json(const YAML::Node& n) {
    if (!n || n.IsNull()) return json::Value(nullptr);
    if (n.IsSequence()) {
        json::Array a;
        for (const auto& x : n) a.push_back(to_json(x));
        return json::Value(std::move(a));
    }
    if (n.IsMap()) {
        json::Object o;
        for (const auto& kv : n) o[kv.first.Scalar()] = to_json(kv.second);
        return json::Value(std::move(o));
    }
    const std::string& s = n.Scalar();
    if (n.Tag() == "!") return json::Value(s);
    if (s == "true" || s == "True" || s == "TRUE") return json::Value(true);
    if (s == "false" || s == "False" || s == "FALSE") return json::Value(false);
    long long i = 0;
    if (YAML::convert<long long>::decode(n, i) && s.find_first_of(".eE") == std::string::npos) return json::Value(i);
    double d = 0;
    if (YAML::convert<double>::decode(n, d)) return json::Value(d);
    return json::Value(s);
}

std::optional<json::Value> data_of(const YAML::Node& map, const char* key) {
    YAML::Node n = child(map, key);
    if (!n || n.IsNull()) return std::nullopt;
    return to_json(n);
}

ToolProperty property(const YAML::Node& n) {
    ToolProperty p;
    p.type = text(n, "type");
    p.description = text(n, "description");
    p.default_value = data_of(n, "default");
    p.enum_values = texts(n, "enum");
    if (YAML::Node items = child(n, "items"); items && !items.IsNull())
        p.items = std::make_shared<ToolProperty>(property(items));
    return p;
}

Definitions parse(const YAML::Node& root) {
    Definitions d;
    each(root, "prompts", [&](const YAML::Node& n) {
        PromptDefinition p{text(n, "name"), text(n, "description"), {}, {}};
        each(n, "arguments", [&](const YAML::Node& a) {
            p.arguments.push_back({text(a, "name"), text(a, "description"), flag(a, "required"), text(a, "type")});
        });
        each(n, "messages", [&](const YAML::Node& m) {
            YAML::Node c = child(m, "content");
            p.messages.push_back({text(m, "role"),
                                  {text(c, "type"), text(c, "text"), text(c, "data"), text(c, "mimeType"), text(c, "uri")}});
        });
        d.prompts.push_back(std::move(p));
    });
    each(root, "resources", [&](const YAML::Node& n) {
        d.resources.push_back({text(n, "uri"), text(n, "name"), text(n, "description"), text(n, "mimeType"),
                               text(n, "type"), text(n, "sql"), data_of(n, "data")});
    });
    each(root, "tools", [&](const YAML::Node& n) {
        ToolDefinition t;
        t.name = text(n, "name");
        t.description = text(n, "description");
        t.type = text(n, "type");
        YAML::Node schema = child(n, "input_schema");
        t.input_schema.type = text(schema, "type");
        if (YAML::Node props = child(schema, "properties"); props && !props.IsNull()) {
            if (!props.IsMap()) throw ShapeError(fmt::format("line {}: properties must be a mapping", props.Mark().line + 1));
            for (const auto& kv : props) t.input_schema.properties[kv.first.Scalar()] = property(kv.second);
        }
        t.input_schema.required = texts(schema, "required");
        t.sql = text(n, "sql");
        t.language = text(n, "language");
        t.code = text(n, "code");
        t.returns = text(n, "returns");
        t.timeout = text(n, "timeout");
        d.tools.push_back(std::move(t));
    });
    return d;
}

bool word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Names of the "{{name}}" placeholders, in order of appearance.
std::vector<std::string> placeholders(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = text.find("{{"); at != std::string::npos; at = text.find("{{", at + 1)) {
        std::size_t end = at + 2;
        while (end < text.size() && word_char(text[end])) ++end;
        if (end > at + 2 && text.compare(end, 2, "}}") == 0) out.push_back(text.substr(at + 2, end - at - 2));
    }
    return out;
}

tellan::Result<void> validateMessage(const MessageDef& m, const std::set<std::string>& declared) {
    if (m.role != "user" && m.role != "assistant" && m.role != "system")
        return failure(fmt::format("invalid role {} (must be user, assistant, or system)", textfmt::Quote(m.role)));
    const auto& c = m.content;
    if (c.type != "text" && c.type != "image" && c.type != "resource")
        return failure(fmt::format("invalid content type {} (must be text, image, or resource)", textfmt::Quote(c.type)));
    if (c.type == "text") {
        if (c.text.empty()) return failure("text content requires 'text' field");
        for (const auto& name : placeholders(c.text))
            if (!declared.contains(name)) return failure("template references undefined argument: " + name);
    } else if (c.type == "image") {
        if (c.data.empty()) return failure("image content requires 'data' field");
        if (c.mimeType.empty()) return failure("image content requires 'mimeType' field");
    } else if (c.uri.empty()) {
        return failure("resource content requires 'uri' field");
    }
    return {};
}

tellan::Result<void> validatePrompt(const PromptDefinition& p, std::set<std::string>& seen) {
    if (p.name.empty()) return failure("name is required");
    if (!seen.insert(p.name).second) return failure("duplicate prompt name: " + p.name);
    if (p.messages.empty()) return failure("at least one message is required");
    std::set<std::string> declared;
    for (const auto& a : p.arguments) {
        if (a.name.empty()) return failure("argument name is required");
        declared.insert(a.name);
    }
    for (std::size_t i = 0; i < p.messages.size(); ++i)
        if (auto r = wrap(fmt::format("message {}", i), validateMessage(p.messages[i], declared)); !r) return r;
    return {};
}

tellan::Result<void> validateResource(ResourceDefinition& r, std::set<std::string>& seen) {
    if (r.uri.empty()) return failure("uri is required");
    if (r.name.empty()) return failure("name is required");
    if (r.type.empty()) return failure("type is required");
    if (!seen.insert(r.uri).second) return failure("duplicate resource URI: " + r.uri);
    if (r.type != "sql" && r.type != "static")
        return failure(fmt::format("invalid type {} (must be sql or static)", textfmt::Quote(r.type)));
    if (r.mimeType.empty()) r.mimeType = "application/json";
    if (r.type == "sql" && r.sql.empty()) return failure("sql type requires 'sql' field");
    if (r.type == "static" && !r.data) return failure("static type requires 'data' field");
    return {};
}

const std::set<std::string> kPropertyTypes = {"string", "integer", "number", "boolean", "array", "object"};

tellan::Result<void> validateToolProperty(const ToolProperty& p) {
    if (p.type.empty()) return failure("type is required");
    if (!kPropertyTypes.contains(p.type))
        return failure(fmt::format("invalid type {} (must be string, integer, number, boolean, array, or object)",
                                   textfmt::Quote(p.type)));
    if (p.type == "array" && p.items) return wrap("items", validateToolProperty(*p.items));
    return {};
}

tellan::Result<void> validateToolInputSchema(const ToolInputSchema& s) {
    if (!s.type.empty() && s.type != "object")
        return failure(fmt::format("type must be 'object', got {}", textfmt::Quote(s.type)));
    for (const auto& [name, p] : s.properties)
        if (auto r = wrap(fmt::format("property {}", textfmt::Quote(name)), validateToolProperty(p)); !r) return r;
    for (const auto& name : s.required)
        if (!s.properties.contains(name))
            return failure(fmt::format("required property {} not found in properties", textfmt::Quote(name)));
    return {};
}

bool valid_language(const std::string& s) {
    if (s.empty() || !letter(s[0])) return false;
    for (char c : s)
        if (!word_char(c)) return false;
    return true;
}

bool valid_returns(const std::string& s) {
    if (s.empty() || !letter(s[0])) return false;
    for (char c : s)
        if (!word_char(c) && std::string_view(" \t\n\r\f,()[]").find(c) == std::string_view::npos) return false;
    return true;
}

tellan::Result<void> validateToolTypeSpecific(const ToolDefinition& t) {
    if (t.type == "sql") {
        if (t.sql.empty()) return failure("sql type requires 'sql' field");
        return {};
    }
    if (t.language.empty()) return failure(fmt::format("{} type requires 'language' field", t.type));
    if (!valid_language(t.language))
        return failure(fmt::format("invalid language {}: must be alphanumeric (e.g., plpgsql, plpython3u)",
                                   textfmt::Quote(t.language)));
    if (t.code.empty()) return failure(fmt::format("{} type requires 'code' field", t.type));
    if (t.type == "pl-func") {
        if (t.returns.empty()) return failure("pl-func type requires 'returns' field");
        if (!valid_returns(t.returns))
            return failure(fmt::format("invalid returns {}: must be a valid SQL type (e.g., text, jsonb, TABLE(...))",
                                       textfmt::Quote(t.returns)));
    }
    return {};
}

tellan::Result<void> validateTool(const ToolDefinition& t, std::set<std::string>& seen) {
    if (t.name.empty()) return failure("name is required");
    if (!seen.insert(t.name).second) return failure("duplicate tool name: " + t.name);
    if (t.type.empty()) return failure("type is required");
    if (t.type != "sql" && t.type != "pl-do" && t.type != "pl-func")
        return failure(fmt::format("invalid type {} (must be sql, pl-do, or pl-func)", textfmt::Quote(t.type)));
    if (auto r = wrap("input_schema", validateToolInputSchema(t.input_schema)); !r) return r;
    return validateToolTypeSpecific(t);
}

}  // namespace

tellan::Result<void> ValidateDefinitions(Definitions& defs) {
    std::set<std::string> prompts, resources, tools;
    for (std::size_t i = 0; i < defs.prompts.size(); ++i)
        if (auto r = wrap(fmt::format("prompt {}", i), validatePrompt(defs.prompts[i], prompts)); !r) return r;
    for (std::size_t i = 0; i < defs.resources.size(); ++i)
        if (auto r = wrap(fmt::format("resource {}", i), validateResource(defs.resources[i], resources)); !r) return r;
    for (std::size_t i = 0; i < defs.tools.size(); ++i)
        if (auto r = wrap(fmt::format("tool {}", i), validateTool(defs.tools[i], tools)); !r) return r;
    return {};
}

tellan::Result<Definitions> LoadDefinitions(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    if (in) content << in.rdbuf();
    if (!in || in.bad()) {
        return tellan::fail(kCode, fmt::format("failed to read definitions file: open {}: {}", path, std::strerror(errno)));
    }
    std::string ext;
    if (auto dot = path.rfind('.'); dot != std::string::npos && path.find_first_of("/\\", dot) == std::string::npos)
        ext = textfmt::ToLower(path.substr(dot));
    if (ext != ".yaml" && ext != ".yml")
        return tellan::fail(kCode, fmt::format("unsupported file format: {} (expected .yaml or .yml)", ext));
    Definitions defs;
    try {
        YAML::Node root = YAML::Load(content.str());
        if (root && !root.IsNull() && !root.IsMap()) throw ShapeError("the document must be a mapping");
        defs = parse(root);
    } catch (const std::exception& e) {
        return tellan::fail(kCode, std::string("failed to parse YAML: ") + e.what());
    }
    if (auto r = ValidateDefinitions(defs); !r) return tellan::fail(kCode, "validation failed: " + r.error().message);
    return defs;
}

}  // namespace movrel::definitions
