/*
 * Turns a JSON request body into the request types of the llm library. Parse produces the root
 * object, and the other readers pick members out of it through Field, which finds a name, and
 * present, which drops nulls. Absent members give empty values, while a member of the wrong kind
 * throws BadBody, so a caller can wrap a whole run of reads in one try block. Pointers handed out
 * refer into the parsed value, which must stay alive and unchanged while they are used.
 */
#include "llm/proxy/body.hpp"

#include <strings.h>

#include <cmath>

#include <fmt/format.h>

#include "llm/provider/common.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/json/reader.hpp"

namespace llm::proxy::body {

namespace {

// The three numeric kinds share one word, because the name goes into error texts where the JSON
// kind matters and not its storage. Null falls to the default case.
const char* kindName(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::boolean: return "bool";
        case json::Kind::unsigned_integer:
        case json::Kind::signed_integer:
        case json::Kind::floating: return "number";
        case json::Kind::string: return "string";
        case json::Kind::array: return "array";
        case json::Kind::object: return "object";
        default: return "null";
    }
}

// Being noreturn, it can end a function that returns a value, as in Integer. A string in
// max_tokens gives: json: cannot read string into member "max_tokens" of type integer.
[[noreturn]] void wrongType(const json::Value& v, std::string_view key, std::string_view want) {
    throw BadBody{fmt::format("json: cannot read {} into member \"{}\" of type {}", kindName(v), key, want)};
}

// A present, non-null member.
const json::Value* present(const json::Value& obj, std::string_view key) {
    // Field finds the member first and the null test comes second, so an exact name holding null
    // hides a differently cased one: {"model":null,"MODEL":"x"} reads as absent.
    const json::Value* v = Field(obj, key);
    return v && !v->is_null() ? v : nullptr;
}

// The pointer must not be null; callers pass what present returned after testing it.
const json::Value& objectOr(const json::Value* v, std::string_view key) {
    if (!v->is_object()) wrongType(*v, key, "object");
    return *v;
}

std::string bytesOf(const json::Value& obj, std::string_view key) {
    std::string text = String(obj, key);
    // Absent, null and empty text all give no bytes; only text that fails to decode is an error.
    if (text.empty()) return {};
    auto d = tellan::base64::decode(text);
    if (!d) throw BadBody{fmt::format("illegal base64 data in member \"{}\"", key)};
    return *d;
}

// Keeps free-form JSON, such as tool input or a schema, as compact text without interpreting it.
// Empty text means the member was absent or null.
std::string rawOf(const json::Value& obj, std::string_view key) {
    const json::Value* v = present(obj, key);
    return v ? provider::Compact(*v) : std::string();
}

// Each nested part is set only when its member is present. The type is not compared with the
// parts, so a block of type "text" that also has an image keeps both.
ContentBlock block(const json::Value& b) {
    ContentBlock out;
    out.Type = String(b, "type");
    out.Text = String(b, "text");
    if (const json::Value* img = present(b, "image")) {
        const json::Value& o = objectOr(img, "image");
        out.Image = ImageContent{String(o, "url"), bytesOf(o, "data"), String(o, "media_type")};
    }
    if (const json::Value* doc = present(b, "document")) {
        const json::Value& o = objectOr(doc, "document");
        out.Document = DocumentContent{String(o, "url"), bytesOf(o, "data"), String(o, "media_type"), String(o, "filename")};
    }
    if (const json::Value* tu = present(b, "tool_use")) {
        const json::Value& o = objectOr(tu, "tool_use");
        out.ToolUse = ToolUse{String(o, "id"), String(o, "name"), rawOf(o, "input"), String(o, "signature")};
    }
    out.ToolUseID = String(b, "tool_use_id");
    if (const json::Value* e = present(b, "is_error")) {
        if (!e->is_bool()) wrongType(*e, "is_error", "bool");
        out.IsError = e->as_bool();
    }
    if (const json::Value* cc = present(b, "cache_control")) out.CacheControl = CacheControl{String(objectOr(cc, "cache_control"), "type")};
    return out;
}

}  // namespace

json::Value Parse(const std::string& text) {
    json::TextReader r(text);
    // A body of nothing but white space is reported here, before the reader is asked for a value.
    if (r.skip_ws() == json::TextReader::eof) throw BadBody{"EOF"};
    json::Value v;
    try {
        v = r.value();
    } catch (const json::Failure& f) {
        throw BadBody{f.error.text()};
    }
    // A null body becomes an empty object, so each member then reads as absent. Other non-objects,
    // such as [1], are refused.
    if (v.is_null()) return json::Value(json::Object{});
    if (!v.is_object()) wrongType(v, "(body)", "object");
    return v;
}

const json::Value* Field(const json::Value& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    if (const json::Value* v = obj.find(key)) return v;
    // Reached only when no exact name exists: {"Model":"a","model":"b"} gives "b" for "model". The
    // sizes are compared first so that a mere prefix does not match.
    for (const auto& [k, v] : obj.as_object())
        if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) return &v;
    return nullptr;
}

// Callers cannot tell an absent member from an empty string; both give empty text.
std::string String(const json::Value& obj, std::string_view key) {
    const json::Value* v = present(obj, key);
    if (!v) return {};
    if (!v->is_string()) wrongType(*v, key, "string");
    return v->as_string();
}

std::optional<std::int64_t> Integer(const json::Value& obj, std::string_view key) {
    const json::Value* v = present(obj, key);
    if (!v) return std::nullopt;
    if (v->kind() == json::Kind::signed_integer) return v->as_i64();
    // Unsigned values above INT64_MAX and floating values such as 1.5 fall through to the error
    // instead of being wrapped or rounded.
    if (v->kind() == json::Kind::unsigned_integer && v->as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->as_u64());
    wrongType(*v, key, "integer");
}

std::optional<double> Number(const json::Value& obj, std::string_view key) {
    const json::Value* v = present(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_number()) wrongType(*v, key, "number");
    return v->to_f64();
}

std::vector<const json::Value*> Objects(const json::Value& obj, std::string_view key) {
    const json::Value* v = present(obj, key);
    std::vector<const json::Value*> out;
    if (!v) return out;
    if (!v->is_array()) wrongType(*v, key, "array");
    for (const auto& e : v->as_array()) {
        // Null elements are kept in place. Readers given one find no members, so a null message
        // becomes a Message with empty fields.
        if (!e.is_object() && !e.is_null()) wrongType(e, key, "object");
        out.push_back(&e);
    }
    return out;
}

std::vector<std::string> Strings(const json::Value& obj, std::string_view key) {
    const json::Value* v = present(obj, key);
    std::vector<std::string> out;
    if (!v) return out;
    if (!v->is_array()) wrongType(*v, key, "array");
    for (const auto& e : v->as_array()) {
        if (e.is_null()) {
            // A null element becomes an empty string, so the later strings keep their positions.
            out.emplace_back();
            continue;
        }
        if (!e.is_string()) wrongType(e, key, "string");
        out.push_back(e.as_string());
    }
    return out;
}

std::vector<Message> Messages(const json::Value& obj, std::string_view key) {
    std::vector<Message> out;
    for (const json::Value* m : Objects(obj, key)) {
        Message msg;
        msg.Role = String(*m, "role");
        for (const json::Value* b : Objects(*m, "content")) msg.Content.push_back(block(*b));
        out.push_back(std::move(msg));
    }
    return out;
}

std::vector<Tool> Tools(const json::Value& obj, std::string_view key) {
    std::vector<Tool> out;
    for (const json::Value* t : Objects(obj, key))
        out.push_back({String(*t, "name"), String(*t, "description"), String(*t, "compact_description"), rawOf(*t, "input_schema")});
    return out;
}

// No value means the member was absent or null, whereas an empty object gives a ResponseFormat
// with empty fields.
std::optional<ResponseFormat> ResponseFormatOf(const json::Value& obj, std::string_view key) {
    const json::Value* v = present(obj, key);
    if (!v) return std::nullopt;
    const json::Value& o = objectOr(v, key);
    return ResponseFormat{String(o, "type"), rawOf(o, "json_schema")};
}

std::optional<ToolChoice> ToolChoiceOf(const json::Value& obj, std::string_view key) {
    const json::Value* v = present(obj, key);
    if (!v) return std::nullopt;
    const json::Value& o = objectOr(v, key);
    return ToolChoice{String(o, "mode"), String(o, "name")};
}

}  // namespace llm::proxy::body
