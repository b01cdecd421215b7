// The lines the program and the host write to each other, held to their one declaration
// (host/host-lines.json): a line the program writes is built here under a declared type from
// declared members only, and a host line's member is read here by a name its type declares.
// Both are checked when the program is compiled; a line that comes from elsewhere (a page's
// command) is checked when it is written.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codex_runtime/line_declaration.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::codex_runtime {

// A line type named as a template argument, e.g. program_line<"response">.
struct LineName {
    char text[32]{};
    consteval LineName(const char* name) {
        std::size_t size = 0;
        while (name[size]) ++size;
        if (size >= sizeof text) throw "a line type name longer than any declared";
        for (std::size_t i = 0; i < size; ++i) text[i] = name[i];
    }
    constexpr std::string_view view() const { return text; }
};

constexpr const line_declaration::Line* declared_line(std::span<const line_declaration::Line> side,
                                                      std::string_view type) {
    for (const auto& line : side)
        if (line.type == type) return &line;
    return nullptr;
}

constexpr bool declares_member(const line_declaration::Line& line, std::string_view member) {
    for (std::size_t i = line.first; i < line.first + line.count; ++i)
        if (line_declaration::kMembers[i] == member) return true;
    return false;
}

// A member name of one declared line type; any other name does not compile.
template <LineName Type, const auto& Side>
struct DeclaredMember {
    std::string_view name;
    consteval DeclaredMember(const char* member) : name(member) {
        const line_declaration::Line* line = declared_line(Side, Type.view());
        if (!line) throw "a line type the declaration does not list";
        if (!declares_member(*line, name)) throw "a member the declaration does not list for this line type";
    }
};

template <LineName Type>
using ProgramMember = DeclaredMember<Type, line_declaration::kProgram>;
template <LineName Type>
using HostMember = DeclaredMember<Type, line_declaration::kHost>;

template <LineName Type>
struct ProgramField {
    ProgramMember<Type> name;
    json::Value value;
};

// The name of a line type the program writes, e.g. program_line_type<"interrupt">.
template <LineName Type>
    requires(declared_line(line_declaration::kProgram, Type.view()) != nullptr)
inline constexpr std::string_view program_line_type = Type.view();

// A line to the host: {"type": Type, the fields}.
template <LineName Type>
json::Value program_line(std::initializer_list<ProgramField<Type>> fields) {
    json::Object line{{"type", std::string(program_line_type<Type>)}};
    for (const auto& field : fields) line.emplace(std::string(field.name.name), field.value);
    return json::Value(std::move(line));
}

// A member of a host line of type Type (null when absent or when the line is no object).
template <LineName Type>
const json::Value* host_member(const json::Value& line, HostMember<Type> name) {
    return line.is_object() ? line.find(name.name) : nullptr;
}
template <LineName Type>
json::Value* host_member(json::Value& line, HostMember<Type> name) {
    return line.is_object() ? line.find(name.name) : nullptr;
}
// Its text, null when it is not a string.
template <LineName Type>
const std::string* host_text(const json::Value& line, HostMember<Type> name) {
    const json::Value* member = host_member<Type>(line, name);
    return member && member->is_string() ? &member->as_string() : nullptr;
}
// A copy of it, null when absent.
template <LineName Type>
json::Value host_member_or_null(const json::Value& line, HostMember<Type> name) {
    const json::Value* member = host_member<Type>(line, name);
    return member ? *member : json::Value();
}

enum class LineSide { host, program };

// What of a line its side's declaration lacks: the type, or "type.member" for a member the type
// does not declare; nothing for a declared line.
std::optional<std::string> undeclared_line_part(LineSide side, const json::Value& line);

}  // namespace tellan::codex_runtime
