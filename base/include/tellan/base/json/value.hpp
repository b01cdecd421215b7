// JSON values held in memory. Objects keep their members in ascending byte order of
// their keys; integers are kept apart from floats (non-negative integers as unsigned,
// negative ones as signed).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tellan::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

enum class Kind { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    Value(int v) { set_signed(v); }
    Value(long v) { set_signed(v); }
    Value(long long v) { set_signed(v); }
    Value(unsigned v) : data_(static_cast<std::uint64_t>(v)) {}
    Value(unsigned long v) : data_(static_cast<std::uint64_t>(v)) {}
    Value(unsigned long long v) : data_(static_cast<std::uint64_t>(v)) {}
    Value(double d) : data_(d) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}

    // A signed integer that is not negative is held as unsigned, as the text reader does.
    static Value integer(std::int64_t v) {
        Value out;
        out.set_signed(v);
        return out;
    }

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::null; }
    bool is_bool() const { return kind() == Kind::boolean; }
    bool is_number() const {
        auto k = kind();
        return k == Kind::unsigned_integer || k == Kind::signed_integer || k == Kind::floating;
    }
    bool is_integer() const { return kind() == Kind::unsigned_integer || kind() == Kind::signed_integer; }
    bool is_float() const { return kind() == Kind::floating; }
    bool is_string() const { return kind() == Kind::string; }
    bool is_array() const { return kind() == Kind::array; }
    bool is_object() const { return kind() == Kind::object; }

    bool as_bool() const { return std::get<bool>(data_); }
    std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
    std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
    double as_f64() const { return std::get<double>(data_); }
    // Any number converted to a double.
    double to_f64() const;
    const std::string& as_string() const { return std::get<std::string>(data_); }
    std::string& as_string() { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Object& as_object() { return std::get<Object>(data_); }

    // Object member lookup; null when this is not an object or the key is absent.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Object member access that turns a null value into an object first.
    Value& operator[](std::string_view key);
    const Value& operator[](std::string_view key) const;

    friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

private:
    void set_signed(std::int64_t v) {
        if (v >= 0) data_ = static_cast<std::uint64_t>(v);
        else data_ = v;
    }

    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

// Builds an object from key/value pairs, e.g. object({{"code", "X"}, {"message", ""}}).
inline Value object(std::initializer_list<std::pair<const std::string, Value>> members) {
    return Value(Object(members));
}
inline Value array(std::initializer_list<Value> elements) { return Value(Array(elements)); }

}  // namespace tellan::json
