// The JSON text writer: compact text, or pretty text with a two-space step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/json/value.hpp"

namespace tellan::json {

// Appends a JSON string (quotes included) with the program's escapes.
void append_string(std::string& out, std::string_view s);
// Appends a float as the shortest decimal that reads back to the same value; null when not finite.
void append_float(std::string& out, double d);
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);

class Writer {
public:
    explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

    void null() {
        before_value();
        out_ += "null";
    }
    void boolean(bool b) {
        before_value();
        out_ += b ? "true" : "false";
    }
    void u64(std::uint64_t v) {
        before_value();
        append_u64(out_, v);
    }
    void i64(std::int64_t v) {
        before_value();
        append_i64(out_, v);
    }
    void f64(double d) {
        before_value();
        append_float(out_, d);
    }
    void string(std::string_view s) {
        before_value();
        append_string(out_, s);
    }
    // Text that is already valid JSON.
    void raw(std::string_view json) {
        before_value();
        out_ += json;
    }

    void begin_object() { open('{', false); }
    void key(std::string_view k) {
        Level& l = levels_.back();
        if (l.count++ > 0) out_ += ',';
        if (pretty_) newline(levels_.size());
        append_string(out_, k);
        out_ += pretty_ ? ": " : ":";
        after_key_ = true;
    }
    void end_object() { close('}'); }
    void begin_array() { open('[', true); }
    void end_array() { close(']'); }

    void value(const Value& v);

private:
    struct Level {
        bool array;
        std::size_t count;
    };

    void before_value() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (levels_.empty()) return;
        Level& l = levels_.back();
        if (l.count++ > 0) out_ += ',';
        if (pretty_) newline(levels_.size());
    }
    void open(char c, bool array) {
        before_value();
        out_ += c;
        levels_.push_back({array, 0});
    }
    void close(char c) {
        std::size_t count = levels_.back().count;
        levels_.pop_back();
        if (pretty_ && count > 0) newline(levels_.size());
        out_ += c;
    }
    void newline(std::size_t level) {
        out_ += '\n';
        out_.append(level * 2, ' ');
    }

    std::string& out_;
    bool pretty_;
    bool after_key_ = false;
    std::vector<Level> levels_;
};

}  // namespace tellan::json
