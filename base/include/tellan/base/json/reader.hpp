// The JSON text reader: a single-pass tokenizer with exact error texts and positions.
// Record readers drive it directly; `parse` builds a Value with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tellan/base/json/value.hpp"

namespace tellan::json {

// A reading failure. Errors found in text carry the line and column of the fault;
// errors raised by a record reader get their position from the nearest enclosing
// token that the reader finishes (see TextReader::place).
struct Error {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
    bool positioned = false;

    std::string text() const;
};

// Raised on the first reading fault; caught at the public entry points.
struct Failure {
    Error error;
};

[[noreturn]] void raise(std::string message);

// Descriptions of found values for "invalid type" and "invalid value" texts.
std::string describe_string(std::string_view s);
std::string describe_float(double d);
std::string describe(const Value& v);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t count);

[[noreturn]] void invalid_type(std::string_view found, std::string_view expected);
[[noreturn]] void invalid_value(std::string_view found, std::string_view expected);
[[noreturn]] void invalid_length(std::size_t count, std::string_view expected);

struct Number {
    enum Kind { unsigned_integer, signed_integer, floating } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    std::string describe() const;
    Value to_value() const;
};

class TextReader {
public:
    static constexpr int eof = -1;

    explicit TextReader(std::string_view text, int max_depth = 128)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), depth_(max_depth) {}

    // Buffer for strings with escapes; a view from string() is valid until the next read.
    std::string scratch;

    int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : eof; }
    void eat() { ++p_; }
    int next() { return p_ < end_ ? static_cast<unsigned char>(*p_++) : eof; }
    std::size_t index() const { return static_cast<std::size_t>(p_ - begin_); }

    // Skips JSON white space and returns the next byte (or eof) without taking it.
    int skip_ws() {
        while (p_ < end_) {
            char c = *p_;
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++p_;
        }
        return eof;
    }

    // A fault at the byte just taken; a fault at the next byte.
    [[noreturn]] void fail(std::string_view message) const;
    [[noreturn]] void fail_next(std::string_view message) const;
    // Gives an error raised by a record reader the current position, if it has none.
    void place(Error& e) const;
    // After a record reader's fault inside an object or array: the reader takes the
    // white space and the closing bracket that follow before the fault is placed.
    void place_in_object(Error& e);
    void place_in_array(Error& e);

    // Nesting limit: 127 levels of arrays and objects.
    void enter() {
        if (--depth_ == 0) fail_next("recursion limit exceeded");
    }
    void leave() { ++depth_; }

    // Literals after their first byte was taken.
    void ident(const char* rest) {
        for (const char* r = rest; *r; ++r) {
            int c = next();
            if (c == eof) fail("EOF while parsing a value");
            if (c != static_cast<unsigned char>(*r)) fail("expected ident");
        }
    }

    // A string after its opening quote was taken. The view points into the text
    // when the string has no escapes, else into `scratch`.
    std::string_view string(std::string& scratch) {
        const char* start = p_;
        bool high = false;
        while (p_ < end_) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                std::string_view out(start, static_cast<std::size_t>(p_ - start));
                ++p_;
                if (high) check_utf8(out);
                return out;
            }
            if (c == '\\' || c < 0x20) return string_slow(start, scratch, high);
            high |= c >= 0x80;
            ++p_;
        }
        p_ = end_;
        fail("EOF while parsing a string");
    }
    void skip_string();

    // A number whose first byte ('-' or a digit) has not been taken.
    Number number();

    // The value at the current position is passed over, with an explicit stack.
    void skip_value();
    // A whole value into a generic Value (nesting limit applies).
    Value value();

    // The "invalid type" fault for the token ahead: scalars are read (and their own
    // syntax faults win); arrays and objects are named without being entered.
    [[noreturn]] void invalid_type_ahead(std::string_view expected);

    // Object and array punctuation, as the record readers use it.
    // Returns false at the closing brace (not taken); else the key, colon not yet taken.
    bool next_key(bool& first, std::string_view& key, std::string& scratch) {
        int c = skip_ws();
        if (c == '}') return false;
        if (c == ',' && !first) {
            eat();
            c = skip_ws();
        } else if (c == eof) {
            fail_next("EOF while parsing an object");
        } else if (!first) {
            fail_next("expected `,` or `}`");
        }
        first = false;
        if (c == '"') {
            eat();
            key = string(scratch);
            return true;
        }
        if (c == '}') fail_next("trailing comma");
        if (c == eof) fail_next("EOF while parsing a value");
        fail_next("key must be a string");
    }
    void colon() {
        int c = skip_ws();
        if (c == ':') {
            eat();
            return;
        }
        if (c == eof) fail_next("EOF while parsing an object");
        fail_next("expected `:`");
    }
    bool has_element(bool& first) {
        int c = skip_ws();
        if (c == eof) fail_next("EOF while parsing a list");
        if (c == ']') return false;
        if (first) {
            first = false;
            return true;
        }
        if (c == ',') {
            eat();
            c = skip_ws();
            if (c == ']') fail_next("trailing comma");
            if (c == eof) fail_next("EOF while parsing a value");
            return true;
        }
        fail_next("expected `,` or `]`");
    }
    void end_object() {
        int c = skip_ws();
        if (c == '}') {
            eat();
            return;
        }
        if (c == ',') fail_next("trailing comma");
        if (c == eof) fail_next("EOF while parsing an object");
        fail_next("trailing characters");
    }
    void end_array();
    // Only white space may follow the top-level value.
    void finish() {
        if (skip_ws() != eof) fail_next("trailing characters");
    }

private:
    std::string_view string_slow(const char* start, std::string& scratch, bool high);
    void escape(std::string& out);
    void unicode_escape(std::string& out);
    std::uint16_t hex4();
    void check_utf8(std::string_view s) const;
    Value value_nested();
    Error error_at(std::size_t index, std::string_view message) const;

    const char* begin_;
    const char* p_;
    const char* end_;
    int depth_ = 128;
};

// Reads a whole text into a Value; only white space may follow it. At most `max_depth`
// arrays and objects may nest (the limit itself fails).
std::expected<Value, std::string> parse(std::string_view text, int max_depth = 128);

}  // namespace tellan::json
