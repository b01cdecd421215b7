// Small builders shared by the document's parts. Every call makes new
// objects, so no two places of the tree share one.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "tellan/base/json/value.hpp"

namespace movrel::openapi::build {

namespace json = tellan::json;

// {"type": type} with the description when one is given.
inline json::Value Typed(const char* type, const char* description = nullptr) {
    json::Object o{{"type", type}};
    if (description != nullptr) o["description"] = description;
    return o;
}

// The value with one member set (or replaced).
inline json::Value With(json::Value v, std::string_view key, json::Value member) {
    v.as_object()[std::string(key)] = std::move(member);
    return v;
}

inline json::Value Strings(std::initializer_list<const char*> items) {
    json::Array a;
    for (const char* s : items) a.emplace_back(s);
    return a;
}

inline json::Value SchemaRef(std::string_view name) {
    return json::object({{"$ref", "#/components/schemas/" + std::string(name)}});
}

inline json::Value ArrayOf(json::Value items, const char* description = nullptr) {
    return With(Typed("array", description), "items", std::move(items));
}

// A top-level schema: type object, its description when given, the
// properties and the required list when given.
inline json::Value Schema(const char* description, json::Object properties,
                          std::initializer_list<const char*> required = {}) {
    auto s = With(Typed("object", description), "properties", std::move(properties));
    if (required.size() > 0) s = With(std::move(s), "required", Strings(required));
    return s;
}

}  // namespace movrel::openapi::build
