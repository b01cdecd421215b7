// The JSON text writer: compact text, or pretty text with a two-space step.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// Writes into `out`; the text is complete once the writer is finished or destroyed.
class Writer {
public:
    explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {
        used_ = out_.size();
        grow(256);
    }
    ~Writer() { finish(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Trims the buffer to the text written; writing may go on afterwards.
    void finish() { out_.resize(used_); }
    // The text written since the buffer was last emptied; `empty_buffer` drops it, so that a
    // long text can be passed on piece by piece while its nesting carries on.
    std::string_view written() const { return {out_.data(), used_}; }
    void empty_buffer() { used_ = 0; }

    void null() {
        before_value();
        put("null", 4);
    }
    void boolean(bool b) {
        before_value();
        if (b) put("true", 4);
        else put("false", 5);
    }
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void f64(double d);
    void string(std::string_view s) {
        before_value();
        put_string(s);
    }
    // Text that is already valid JSON.
    void raw(std::string_view json) {
        before_value();
        put(json.data(), json.size());
    }

    void begin_object() { open('{', false); }
    void key(std::string_view k) {
        Level& l = levels_.back();
        if (l.count++ > 0) put(',');
        if (pretty_) newline(levels_.size());
        put_string(k);
        if (pretty_) put(": ", 2);
        else put(':');
        after_key_ = true;
    }
    // A key known to need no escapes (declared record keys).
    void plain_key(std::string_view k) {
        Level& l = levels_.back();
        if (pretty_) {
            key(k);
            return;
        }
        char* p = reserve(k.size() + 4);
        char* start = p;
        if (l.count++ > 0) *p++ = ',';
        *p++ = '"';
        std::memcpy(p, k.data(), k.size());
        p += k.size();
        *p++ = '"';
        *p++ = ':';
        used_ += static_cast<std::size_t>(p - start);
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

    char* reserve(std::size_t n) {
        if (out_.size() - used_ < n) grow(n);
        return out_.data() + used_;
    }
    void grow(std::size_t n) {
        // The new tail is written before it is read, so it is left uninitialised.
        out_.resize_and_overwrite(std::max(out_.size() * 2, used_ + n), [](char*, std::size_t size) { return size; });
    }
    void put(char c) {
        *reserve(1) = c;
        ++used_;
    }
    void put(const char* s, std::size_t n) {
        std::memcpy(reserve(n), s, n);
        used_ += n;
    }
    void put_string(std::string_view s);

    void before_value() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (levels_.empty()) return;
        Level& l = levels_.back();
        if (l.count++ > 0) put(',');
        if (pretty_) newline(levels_.size());
    }
    void open(char c, bool array) {
        before_value();
        put(c);
        levels_.push_back({array, 0});
    }
    void close(char c) {
        std::size_t count = levels_.back().count;
        levels_.pop_back();
        if (pretty_ && count > 0) newline(levels_.size());
        put(c);
    }
    void newline(std::size_t level) {
        char* p = reserve(1 + level * 2);
        *p = '\n';
        std::memset(p + 1, ' ', level * 2);
        used_ += 1 + level * 2;
    }

    std::string& out_;
    std::size_t used_ = 0;
    bool pretty_;
    bool after_key_ = false;
    std::vector<Level> levels_;
};

}  // namespace tellan::json
