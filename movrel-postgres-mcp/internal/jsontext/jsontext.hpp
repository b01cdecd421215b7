// JSON writing as the server's outputs need it: members in the order the caller
// writes them, generic objects in ascending key order, optional HTML escaping of
// "<", ">" and "&", and numbers in the shortest form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/json/value.hpp"

namespace movrel::jsontext {

namespace json = tellan::json;

// Appends a quoted JSON string. With html on, "<", ">" and "&" become \u003c,
// \u003e and \u0026. U+2028 and U+2029 are always escaped; invalid UTF-8
// is written as the escape of U+FFFD.
void AppendString(std::string& out, std::string_view s, bool html);
// Shortest decimal that reads back to the same double: plain notation from 1e-6
// up to 1e21, exponent form outside. Not finite: "null".
void AppendFloat(std::string& out, double d);

class Out {
public:
    explicit Out(bool html = true, bool pretty = false) : html_(html), pretty_(pretty) {}

    void Null() { before(); text_ += "null"; }
    void Bool(bool b) { before(); text_ += b ? "true" : "false"; }
    void Int(std::int64_t v) { before(); text_ += std::to_string(v); }
    void Uint(std::uint64_t v) { before(); text_ += std::to_string(v); }
    void Float(double d) { before(); AppendFloat(text_, d); }
    void String(std::string_view s) { before(); AppendString(text_, s, html_); }
    void Value(const json::Value& v);
    void BeginObject() { open('{'); }
    void Key(std::string_view k);
    void EndObject() { close('}'); }
    void BeginArray() { open('['); }
    void EndArray() { close(']'); }

    // Member helpers.
    void Member(std::string_view k, std::string_view v) { Key(k); String(v); }
    void MemberValue(std::string_view k, const json::Value& v) { Key(k); Value(v); }

    const std::string& Text() const { return text_; }
    std::string Take() { return std::move(text_); }

private:
    void before();
    void open(char c);
    void close(char c);
    void newline();

    bool html_;
    bool pretty_;
    bool after_key_ = false;
    std::vector<std::size_t> counts_;
    std::string text_;
};

// Compact text of a generic value (keys ascending).
std::string Encode(const json::Value& v, bool html = true);
// Text indented by two blanks per level.
std::string EncodeIndent(const json::Value& v, bool html = true);

// Object member lookup: the exact name first, else a name equal without regard
// to ASCII letter case.
const json::Value* Field(const json::Value& object, std::string_view name);

}  // namespace movrel::jsontext
